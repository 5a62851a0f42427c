// The Bravo log writer: the log text and its XML variable description.
//
// Every decision about the columns (their order, their output names, their
// decimals, ddmm conversion) is made once, in `planColumns`, before anything is
// written, so the description always describes the log beside it.
#include <cmath>
#include <set>

#include <date/date.h>
#include <fmt/format.h>

#include "wakelore/core/atomicfile.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/parallel.h"
#include "wakelore/core/textfield.h"
#include "wakelore/formats/bravo.h"

namespace wakelore::bravojjl {

namespace {

// One row of the output variable table; empty fields take the defaults.
struct OutVar {
  std::string_view metric, outName, type, cls, units, decimals, description;
};

constexpr OutVar kOutMapping[] = {
    {"jjlDATE", "jjlDATE", "TRawVariable", "date", "YYYYMMDD", "0", "Sailsys local date"},
    {"jjlTIME", "jjlTIME", "TRawVariable", "time", "HHMMSS.SSS", "3", "Sailsys local time"},
    {"AWA", "AWA", "", "circ180", "deg", "1", "Apparent Wind Angle"},
    {"AWS", "AWS", "", "", "kts", "1", "Apparent Wind Speed"},
    {"BoatSpeed", "BS", "", "", "kts", "2", "Boat Speed"},
    {"COG", "COG", "", "circ360", "deg", "0", "Course Over Ground"},
    {"Forestay", "Forestay", "", "", "T", "1", "Forestay"},
    {"Heading", "Hdg", "", "circ360", "deg", "1", "Heading"},
    {"Heading_Mag", "Heading_Mag", "", "circ360", "deg", "1", "Magnetic Heading"},
    {"Heel", "Heel", "", "circ180", "deg", "1", "Heel"},
    {"Leeway", "Lwy", "", "circ180", "deg", "2", "Leeway"},
    {"Lat", "Lat", "", "position", "ddmm.m", "7", "Latitude"},
    {"Lon", "Lon", "", "position", "ddmm.m", "7", "Longitude"},
    {"Rake", "RakeDeg", "", "linear", "deg", "1", "Rake Angle"},
    {"ROT", "ROT", "", "", "", "1", "Rate Of Turn"},
    {"Rudder", "Rudder", "", "circ180", "deg", "1", "Rudder"},
    {"SOG", "SOG", "", "", "kts", "2", "Speed Over Ground"},
    {"TargetBoatSpeed", "TargetBs", "", "", "kts", "2", "Target Boat Speed"},
    {"TargetTWA", "TargetTWA", "", "circ180", "deg", "1", "Target True Wind Angle"},
    {"TargetVMG", "TargetVmg", "", "", "kts", "2", "Target VMG"},
    {"Trim", "Trim", "", "circ180", "deg", "1", "Trim"},
    {"TimeToGun", "TimeToGun", "", "duration", "sec", "1", "Time to gun / start countdown"},
    {"TWA", "TWA", "", "circ180", "deg", "1", "True Wind Angle"},
    {"TWD", "TWD", "", "circ360", "deg", "0", "True Wind Direction"},
    {"TWS", "TWS", "", "", "kts", "1", "True Wind Speed"},
    {"VMG", "VMG", "", "", "kts", "2", "VMG"},
};

const OutVar* outRow(std::string_view metric) {
  for (const auto& row : kOutMapping)
    if (row.metric == metric) return &row;
  return nullptr;
}

// How one column is written.
struct PlannedColumn {
  const Column* column = nullptr;
  std::string outName;
  std::string type = "TFinalVar", cls = "linear", units, description;
  int decimals = 2;
  bool fixedDecimals = false;  // jjlDATE and jjlTIME: never stripped
  bool ddmm = false;           // values go out as ddmm.mmmm
  int rank = 0;                // who keeps a contested output name: lower first
};

bool isPosition(std::string_view name) {
  for (auto p : positionColumns())
    if (p == name) return true;
  return false;
}

PlannedColumn describe(const Column& c) {
  PlannedColumn p;
  p.column = &c;
  p.outName = c.name;
  std::string_view key = c.name;
  std::string suffix;
  const OutVar* row = outRow(key);
  if (!row && key.ends_with("_Abs")) {
    row = outRow(key.substr(0, key.size() - 4));
    suffix = " (Absolute)";
    p.rank = 2;
  }
  if (row) {
    p.outName = row->outName;
    if (!row->type.empty()) p.type = row->type;
    if (!row->cls.empty()) p.cls = row->cls;
    p.units = row->units;
    if (!row->decimals.empty()) p.decimals = std::stoi(std::string(row->decimals));
    p.description = std::string(row->description) + suffix;
    if (p.rank == 0 && p.outName != c.name) p.rank = 1;
  }
  p.fixedDecimals = c.name == "jjlDATE" || c.name == "jjlTIME";
  if (isPosition(c.name)) {
    p.units = "ddmm.m";
    p.decimals = 7;
    p.ddmm = true;
  } else if (isLatLonColumn(c.name)) {
    // Other positions stay in decimal degrees, but keep their precision.
    p.decimals = 7;
  }
  return p;
}

// An XML element name: characters outside letters, digits, "_", "-" and "."
// become "_", and a name that cannot start an element gets "_" in front.
std::string xmlName(std::string_view name) {
  std::string out;
  for (char ch : name) {
    const auto u = static_cast<unsigned char>(ch);
    out += std::isalnum(u) || ch == '_' || ch == '-' || ch == '.' ? ch : '_';
  }
  if (out.empty() || std::isdigit(static_cast<unsigned char>(out[0])) || out[0] == '-' || out[0] == '.')
    out.insert(out.begin(), '_');
  return out;
}

// Gives every column a distinct output name. A column already named as its
// output name keeps it first, then renamed columns, then "_Abs" columns
// described by their base row; a column that finds its name taken falls back to
// its own name, then to that name with "_2", "_3", ... appended.
void settleOutputNames(std::vector<PlannedColumn>& plan) {
  std::vector<std::size_t> order(plan.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return plan[a].rank < plan[b].rank; });
  std::set<std::string> taken;
  for (auto i : order) {
    PlannedColumn& p = plan[i];
    const std::string wanted = xmlName(p.outName);
    std::string name = wanted;
    if (taken.count(name)) name = xmlName(p.column->name);
    for (int k = 2; taken.count(name); ++k) name = fmt::format("{}_{}", xmlName(p.column->name), k);
    if (name != wanted)
      warn("Warning: Bravo output name {} is taken, writing column {} as {}", wanted, p.column->name, name);
    p.outName = name;
    taken.insert(name);
  }
}

// ---------------------------------------------------------------- dates

struct Civil {
  int year, month, day, hour, minute, second;
  Nanos subsecond;  // nanoseconds within the second
};

Civil civilOf(Nanos t) {
  using namespace std::chrono;
  const auto tp = sys_time<nanoseconds>(nanoseconds(t));
  const auto day = floor<days>(tp);
  const date::year_month_day ymd{day};
  const Nanos inDay = (tp - day).count();
  const Nanos secs = inDay / kNanosPerSecond;
  return {int(ymd.year()),          int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(secs / 3600),
          int(secs / 60 % 60),      int(secs % 60),             inDay % kNanosPerSecond};
}

// jjlDATE and jjlTIME from the index.
std::pair<Column, Column> dateTimeColumns(const LogTable& t) {
  NumericData dates, times;
  dates.reserve(t.rows());
  times.reserve(t.rows());
  for (Nanos n : t.index) {
    const Civil c = civilOf(n);
    dates.push_back(c.year * 10000.0 + c.month * 100.0 + c.day);
    times.push_back(c.hour * 10000.0 + c.minute * 100.0 + c.second + (c.subsecond / 1000) / 1e6 +
                    (c.subsecond % 1000) / 1e9);
  }
  return {Column("jjlDATE", std::move(dates)), Column("jjlTIME", std::move(times))};
}

// Rows per second over the table's span, rounded half to even, at least 1.
long frequency(const LogTable& t) {
  if (t.rows() < 2 || t.index.back() <= t.index.front()) return 1;
  const double hz = static_cast<double>(t.rows()) / nanosToSeconds(t.index.back() - t.index.front());
  return std::max(1L, std::lrint(hz));
}

// ---------------------------------------------------------------- description

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      case '\t': out += "&#9;"; break;
      default:
        // Other control characters cannot appear in XML 1.0 at all.
        out += static_cast<unsigned char>(ch) < 0x20 ? '?' : ch;
    }
  }
  return out;
}

std::string descriptionXml(const std::vector<PlannedColumn>& plan, long freq) {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Sailsys>\n  <SailsysLogFile Version=\"1.0\">\n";
  x += "    <Header>\n";
  x += fmt::format("      <Freq Units=\"Hz\" Value=\"{}\"/>\n", freq);
  x += "    </Header>\n";
  x += fmt::format("    <VarsDef Version=\"1.0\" Count=\"{}\">\n", plan.size());
  for (const auto& p : plan)
    x += fmt::format("      <{} Type=\"{}\" Class=\"{}\" Units=\"{}\" Decimals=\"{}\" Description=\"{}\"/>\n",
                     p.outName, xmlEscape(p.type), xmlEscape(p.cls), xmlEscape(p.units), p.decimals,
                     xmlEscape(p.description));
  x += "    </VarsDef>\n  </SailsysLogFile>\n</Sailsys>\n";
  return x;
}

// ---------------------------------------------------------------- log text

void appendCell(std::string& out, const PlannedColumn& p, std::size_t row) {
  const Column& c = *p.column;
  if (c.isText()) {
    if (const auto& v = c.texts()[row]) appendDelimitedField(out, *v, '\t');
    return;
  }
  double v = c.numbers()[row];
  if (std::isnan(v)) return;
  if (p.ddmm) v = toDegreesMinutes(v);
  // The date and time always carry 5 decimals, whatever their description says.
  appendFloat(out, v, p.fixedDecimals ? 5 : p.decimals, !p.fixedDecimals);
}

std::string preamble(const LogTable& t) {
  const std::string dashes = "#" + std::string(60, '-') + "\r\n";
  const Nanos first = t.empty() ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()
                                : t.index.front();
  const Civil c = civilOf(first);
  return dashes +
         fmt::format("#-- File created {:02d}/{:02d}/{:04d} at {:02d}:{:02d}:{:02d}\r\n", c.day, c.month, c.year,
                     c.hour, c.minute, c.second) +
         dashes;
}

// Writes the log a block of rows at a time, made on all cores: a long table
// never sits in memory as one text.
void writeLog(AtomicFile& file, const LogTable& t, const std::vector<PlannedColumn>& plan) {
  std::string head = preamble(t);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (i) head += '\t';
    head += plan[i].outName;
  }
  head += "\r\n";
  file.write(head);
  textOfRows(t.rows(), [&file](std::string_view text) { file.write(text); }, [&](std::string& out, std::size_t r) {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (i) out += '\t';
      appendCell(out, plan[i], r);
    }
    out += "\r\n";
  });
}

}  // namespace

void writeBravo(const std::string& fileName, const LogTable& table) {
  auto [date, time] = dateTimeColumns(table);
  std::vector<PlannedColumn> plan = {describe(date), describe(time)};
  for (const auto& c : table.columns)
    if (c.name != "jjlDATE" && c.name != "jjlTIME") plan.push_back(describe(c));
  settleOutputNames(plan);
  // Both files are complete in their temporary form before either replaces an old one.
  AtomicFile xml(fileName + ".xml");
  xml.write(descriptionXml(plan, frequency(table)));
  AtomicFile log(fileName);
  writeLog(log, table, plan);
  log.commit();
  xml.commit();
}

}  // namespace wakelore::bravojjl
