/*
 * Converts Velocitek records into one table of track points and into start events on the context.
 * Each file is walked in order: a track point appends a row and sets the time that later button
 * and timer events of that file are stamped with. All files append to the same columns, which
 * become a table only after the last file is read. The quaternion conversion that supplies
 * heading, heel and trim stands on its own, outside the reader's namespace.
 */
#include "wakelore/formats/velocitek2020.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "proto/vtk_protocol.pb.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/formats/startevents.h"
#include "wakelore/input/detect.h"
#include "wakelore/input/parse_context.h"
#include "wakelore/nav/geo.h"
#include "wakelore/nav/heading.h"
#include "wakelore/nav/magvar.h"

namespace wakelore {

EulerAngles euler_from_quaternion(double w, double x, double y, double z) {
  constexpr double kTiny = 4.0 * std::numeric_limits<double>::epsilon();
  const double n = w * w + x * x + y * y + z * z;
  if (n < kTiny) return {};
  // Dividing by the squared length makes a separate normalisation needless. For (1, 0, 0, 1), n is
  // 2 and s is 1, so m00 is 0 and m10 is 1, which gives a yaw of 90 degrees.
  const double s = 2.0 / n;
  const double m00 = 1.0 - s * (y * y + z * z);
  const double m10 = s * (x * y + w * z);
  const double m20 = s * (x * z - w * y);
  const double m21 = s * (y * z + w * x);
  const double m22 = 1.0 - s * (x * x + y * y);
  const double m11 = 1.0 - s * (x * x + z * z);
  const double m12 = s * (y * z - w * x);
  // The cosine of the pitch. Near zero, m00, m10, m21 and m22 all vanish and their angles would be
  // rounding noise, so the last return takes the roll from m12 and m11 instead.
  const double c = std::sqrt(m00 * m00 + m10 * m10);
  if (c > kTiny) return {std::atan2(m21, m22), std::atan2(-m20, c), std::atan2(m10, m00)};
  return {std::atan2(-m12, m11), std::atan2(-m20, c), 0.0};
}

namespace velocitek2020 {

namespace {

constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;

// The columns of the track points, in the order they are written.
struct TrackColumns {
  std::vector<Nanos> index;
  NumericData lat, lon, sog, cog, heading, heel, trim;

  // Appends exactly one value to the index and to each column, which keeps them equally long. The
  // returned time is what the caller stamps later events with.
  Nanos add(const vtk::Trackpoint& p) {
    // Both counts are unsigned 32-bit, so the sum stays far inside the index range.
    const Nanos t = static_cast<Nanos>(p.seconds()) * kNanosPerSecond + static_cast<Nanos>(p.centiseconds()) * 10'000'000;
    index.push_back(t);
    // Integer fields carry their scale in their name: 473000000 becomes 47.3 degrees, and a speed
    // of 65 becomes 6.5 knots.
    lat.push_back(p.latitudee7() / 1e7);
    lon.push_back(p.longitudee7() / 1e7);
    sog.push_back(p.sog_knotse1() / 10.0);
    cog.push_back(static_cast<double>(p.cog()));
    const EulerAngles a = euler_from_quaternion(p.q1e3() / 1000.0, p.q2e3() / 1000.0, p.q3e3() / 1000.0,
                                                p.q4e3() / 1000.0);
    // The device's yaw and pitch turn the other way from compass heading and bow-up trim.
    heading.push_back(geo::normalizeAbsoluteAngle(-a.yaw * kDegreesPerRadian));
    heel.push_back(a.roll * kDegreesPerRadian);
    // Adding 0.0 turns the negative zero that a level pitch yields into plain zero.
    trim.push_back(-a.pitch * kDegreesPerRadian + 0.0);
    return t;
  }

  // Callable only on an expiring object, because it moves the columns out and leaves nothing
  // usable behind.
  LogTable table() && {
    LogTable t;
    t.index = std::move(index);
    t.columns = {{"Lat", std::move(lat)},         {"Lon", std::move(lon)},   {"SOG", std::move(sog)},
                 {"COG", std::move(cog)},         {"Heading_Mag", std::move(heading)},
                 {"Heel", std::move(heel)},       {"Trim", std::move(trim)}};
    return t;
  }
};

// Button types other than these two add no event.
void addButtonEvent(ParseContext& context, const vtk::ButtonEvent& e, Nanos at) {
  if (e.type() == vtk::BUTTON_RC) context.addContextEvent(startevents::ping(at, "PingStbd"));
  if (e.type() == vtk::BUTTON_PIN) context.addContextEvent(startevents::ping(at, "PingPort"));
}

void addTimerEvent(ParseContext& context, const vtk::TimerEvent& e, Nanos at) {
  switch (e.type()) {
    case vtk::TIMER_STARTED:
    case vtk::TIMER_TICK: context.addContextEvent(startevents::countdownSync(at, e.seconds())); break;
    // Expiry pins the countdown to zero at this instant and also records the start itself as race
    // information.
    case vtk::TIMER_EXPIRED:
      context.addContextEvent(startevents::countdownSync(at, 0));
      context.addRaceInfoEvent(startevents::raceInfoEvent(at, "Gun"));
      break;
    case vtk::TIMER_STOPPED: context.addContextEvent(startevents::countdownDelete(at)); break;
    default: break;
  }
}

// One file's records: track points become rows, events are stamped with the
// latest track point of this file (none before the first, so they are dropped).
void readHandle(const FileHandle& handle, TrackColumns& track, ParseContext* context) {
  // Kept per file, so an event is never stamped with a time from the file read before.
  std::optional<Nanos> lastTime;
  auto in = handle.getHandle();
  walkVelocitekRecords(in->readAll(), [&](const vtk::Record& r) {
    if (r.has_trackpoint()) {
      // Rows are stored with or without a context; only the events need one.
      lastTime = track.add(r.trackpoint());
    } else if (context && lastTime && r.has_button_event()) {
      addButtonEvent(*context, r.button_event(), *lastTime);
    } else if (context && lastTime && r.has_timer_event()) {
      addTimerEvent(*context, r.timer_event(), *lastTime);
    }
    return true;
  });
}

std::string handlePaths(const std::vector<FileHandlePtr>& handles) {
  std::string out;
  for (const auto& h : handles) out += (out.empty() ? "" : ", ") + h->getName().value_or(h->path);
  return out;
}

}  // namespace

std::vector<vtk::Record> read_vtk(InputStream& in) {
  std::vector<vtk::Record> records;
  walkVelocitekRecords(in.readAll(), [&](const vtk::Record& r) {
    records.push_back(r);
    return true;
  });
  return records;
}

std::vector<LogTable> readFiles(const std::vector<FileHandlePtr>& handles, ParseContext* context,
                                const ParseOptions& /*options*/) {
  TrackColumns track;
  for (const auto& h : handles) readHandle(*h, track, context);
  // Also catches an empty list of handles, which is why handles.back() below has an element to
  // return.
  if (track.index.empty())
    throw FileFormatError(fmt::format("{}: no track points found in the Velocitek records", handlePaths(handles)));
  // Rows still stand in reading order here, one file after the other.
  LogTable table = std::move(track).table();
  geo::sanitizeDf(table);
  geo::dropHeadingIfInvalid(table, 10.0, &handles.back()->context, geo::getMagneticVariation);
  std::vector<LogTable> out;
  out.push_back(std::move(table));
  return out;
}

}  // namespace velocitek2020

}  // namespace wakelore
