/*
 * Turns CSV exports into tables indexed by time, and holds the date and time parsing behind that.
 * readCSV reads the columns, has parseDateTime replace the time columns with an instant index,
 * then renames and scales the rest through colNameMapping. parseDateTime finds or is given the
 * columns and a format name, and picks between number conversion, parseDateCol and parseTimeCol. A
 * cell without a usable date becomes kNaT, while a clock cell that cannot be read throws. The
 * table is changed only once the times have been parsed and checked, so a failure there leaves its
 * columns in place.
 */
#include "wakelore/input/csvgeneric.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/parallel.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/sniff.h"
#include "wakelore/core/hygiene.h"
#include "wakelore/input/parse_context.h"

namespace wakelore {

namespace csvgeneric {

// The mapping is built once, on the first call, and that one object is handed out by reference
// from then on.
const ColumnMapping& colNameMapping() {
  static const ColumnMapping mapping = [] {
    // Sources in metres per second use this factor, so 10 m/s becomes about 19.44 knots. The
    // factor belongs to a whole group, which is why a target such as SOG has one group for knots
    // and another for m/s.
    constexpr double kMs = 1.9438444924406046;  // metres per second -> knots
    struct Group {
      const char* target;
      double factor;
      std::vector<const char*> sources;
    };
    // Similar source names can have different targets: "stw" goes to BoatSpeed, but "speed through
    // water m/s" goes to STW. When adding a name, choose the group by both target and unit.
    const std::vector<Group> groups = {
        {"Lat", 1.0, {"lat", "latitude", "gpslat", "latitude_deg"}},
        {"Lon", 1.0, {"lon", "lng", "longitude", "gpslon", "longitude_deg"}},
        {"BoatSpeed", 1.0, {"bs", "bsp", "boatspeed", "boat_speed", "stw"}},
        {"BoatSpeed", kMs, {"boat speed m/s"}},
        {"COG", 1.0, {"course", "cog"}},
        {"SOG", 1.0, {"sog", "sog_kts"}},
        {"SOG", kMs, {"speed over ground m/s"}},
        {"TWA", 1.0, {"twa", "true wind angle ?"}},
        {"TWS", 1.0, {"tws"}},
        {"TWS", kMs, {"true wind speed m/s"}},
        {"TWD", 1.0, {"twd"}},
        {"TWD_Mag", 1.0, {"true wind direction ?m"}},
        {"AWA", 1.0, {"apparent wind angle ?", "awa_degrees"}},
        {"AWS", 1.0, {"aws_kts"}},
        {"AWS", kMs, {"apparent wind speed m/s"}},
        {"Heading", 1.0, {"heading", "hdg", "hdg_true"}},
        {"Heading_Mag", 1.0, {"heading ?m"}},
        {"COG_Mag", 1.0, {"course over ground ?m"}},
        {"Course_Mag", 1.0, {"course ?m"}},
        {"Heel", 1.0, {"heel", "roll", "heel ?"}},
        {"Trim", 1.0, {"pitch", "trim ?"}},
        {"VMG", 1.0, {"vmg", "PerfVMG"}},
        {"VMG", kMs, {"velocity made good m/s"}},
        {"ROT", 1.0, {"rot(d/m)", "RateofTurn", "rate of turn ?/sec"}},
        {"Rudder", 1.0, {"rudder", "rudderangle", "rudder angle ?"}},
        {"Leeway", 1.0, {"lwy", "signed leeway angle ?"}},
        {"TargetBoatSpeed", 1.0, {"targetbs", "BsTgt", "targetbsp", "targetboatspeed"}},
        {"TargetBoatSpeed", kMs, {"target boat speed m/s"}},
        {"TargetTWA", 1.0, {"targettwa", "TWAtgt", "target twa ?"}},
        {"TargetAWA", 1.0, {"targetawa"}},
        {"TargetVMG", 1.0, {"targetvmg"}},
        {"TargetHeel", 1.0, {"HeelTgt"}},
        {"TargetTrim", 1.0, {"PitchTgt"}},
        {"TargetRudder", 1.0, {"RudTgt"}},
        {"TargetForestay", 1.0, {"FsyTgt"}},
        {"TargetRake", 1.0, {"RakeTgt"}},
        {"PolarBoatSpeed", 1.0, {"polarbs", "polarbsp", "polarboatspeed"}},
        {"PolarBoatSpeed", kMs, {"polar speed m/s"}},
        {"LatBow", 1.0, {"bow position latitude"}},
        {"LonBow", 1.0, {"bow position longitude"}},
        {"Depth", 1.0, {"depth m"}},
        {"STW", kMs, {"speed through water m/s"}},
        {"MagneticVariation", 1.0, {"magnetic variation ?"}},
        {"SeaTemperature", 1.0, {"sea temperature ?c"}},
        {"CurrentDirection", 1.0, {"tide set ?m"}},
        {"CurrentSpeed", kMs, {"tide rate m/s"}},
        {"VMGPercOfTarget", 1.0, {"vmg performance %"}},
        {"BoatSpeedPercOfPolar", 1.0, {"polar performance %"}},
        {"BelowLine", 1.0, {"distance behind start line m"}},
    };
    ColumnMapping m;
    for (const auto& g : groups)
      for (const char* s : g.sources) m.add({s, g.target, g.factor});
    return m;
  }();
  return mapping;
}

LogTable readCSV(const FileHandle& handle, ParseContext* context, const ParseOptions& options) {
  CsvReadOptions read;
  // No column may become the index during reading, because parseDateTime has to find the time
  // columns among the ordinary ones.
  read.indexCol.kind = IndexCol::Never;
  LogTable table = readCSVAutoFormat(handle, read);
  ParseDateTimeArgs args;
  args.context = context;
  args.handle = &handle;
  // This runs before the renaming, so detection and its messages work with the file's own column
  // names, and the time columns are gone by the time the mapping is applied.
  parseDateTime(table, options, args);
  applyMapping(table, colNameMapping(), {.trimColumnNames = true}, context, &handle);
  // Has to follow applyMapping, since names such as "latitude" or "gpslat" become Lat and Lon only
  // there.
  geo::sanitizeLatLon(table);
  return table;
}

}  // namespace csvgeneric

namespace {

constexpr Nanos kNanosPerDay = 86400 * kNanosPerSecond;
// Plausible times: 2000-01-01 01:00 to 2041-01-01 01:00 UTC.
constexpr Nanos kEarliest = 946688400 * kNanosPerSecond;
constexpr Nanos kLatest = 2240614800 * kNanosPerSecond;

// A number of units (seconds, milliseconds, days) as nanoseconds. The fraction
// is rounded to whole microseconds: a double holding seconds since 1970 carries
// no finer digits, and clock times stored as fractions of a day are not exact.
// Missing when not finite or out of range.
Nanos unitsToNanos(double v, Nanos unit) {
  if (!std::isfinite(v)) return kNaT;
  // Whole units and fraction are converted apart, so large counts lose no precision in a double
  // multiplication. Rounding down keeps the fraction positive for times before 1970: -0.5 s splits
  // into -1 and 0.5, giving -1e9 + 5e8 = -5e8 ns.
  double whole = std::floor(v);
  // The bound lies just under the 64-bit limit of about 9.223e18, leaving room for the fraction,
  // which adds at most one unit (8.64e13 ns for a day).
  if (std::fabs(whole) * static_cast<double>(unit) > 9.2e18) return kNaT;
  auto micros = std::llround((v - whole) * static_cast<double>(unit) / 1000.0);
  return static_cast<Nanos>(whole) * unit + micros * 1000;
}

std::string quoteText(std::string_view s) { return fmt::format("'{}'", s); }

// A cell as shown in messages: numbers in their shortest form, texts quoted
// when `quoted`, missing text as None.
std::string cellText(const Column& c, std::size_t row, bool quoted) {
  // An empty table has no first row to show, so messages print None for it.
  if (row >= c.size()) return "None";
  if (c.isNumeric()) return formatShortest(c.numbers()[row]);
  const auto& v = c.texts()[row];
  if (!v) return "None";
  return quoted ? quoteText(*v) : *v;
}

std::string listText(const std::vector<std::string>& items) { return "[" + fmt::format("{}", fmt::join(items, ", ")) + "]"; }

// Tests whether a text begins with digit groups of the given lengths, with one of . - _ / between
// them. What follows is ignored, so "2023-05-14 10:00" fits {4, 2, 2}. The separators need not be
// alike.
bool matchesDigitsLayout(std::string_view s, std::initializer_list<int> groups) {
  std::size_t i = 0;
  bool first = true;
  for (int n : groups) {
    if (!first) {
      if (i >= s.size() || (s[i] != '.' && s[i] != '-' && s[i] != '_' && s[i] != '/')) return false;
      ++i;
    }
    first = false;
    for (int k = 0; k < n; ++k, ++i)
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

Nanos dateFromDigits(double v, DateOrder order) {
  // The upper bound also keeps the year small enough for the int conversion further down.
  if (!std::isfinite(v) || v < 0 || v > 1e9) return kNaT;
  // Dates arrive as plain numbers and are cut apart by division: as YMD, 20230514 gives 2023, 5
  // and 14. In the other orders the year is the last four digits, so 14052023 gives 14, 5 and
  // 2023. A lost leading zero does no harm there: 1052023 still gives 1, 5 and 2023.
  auto d = static_cast<long long>(v);
  long long year, month, day;
  if (order == DateOrder::YMD) {
    year = d / 10000;
    month = (d / 100) % 100;
    day = d % 100;
  } else {
    long long first = d / 1000000, second = (d / 10000) % 100;
    year = d % 10000;
    // Only MDY puts the month first; DMY and Auto both read the leading digits as the day.
    day = order == DateOrder::MDY ? second : first;
    month = order == DateOrder::MDY ? first : second;
  }
  auto t = civilToNanos(static_cast<int>(year), static_cast<unsigned>(month), static_cast<unsigned>(day));
  return t ? *t : kNaT;
}

// Hours, minutes and seconds separated by colons, with an optional fraction.
std::optional<Nanos> parseClockDuration(std::string_view s) {
  s = trimSpace(s);
  std::size_t c1 = s.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  std::size_t c2 = s.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  // Accepts digits only, so signs, blanks and empty parts are refused. The length cap keeps the
  // sum from overflowing.
  auto whole = [](std::string_view d, std::size_t maxLen) -> std::optional<long long> {
    if (d.empty() || d.size() > maxLen) return std::nullopt;
    long long v = 0;
    for (char ch : d) {
      if (ch < '0' || ch > '9') return std::nullopt;
      v = v * 10 + (ch - '0');
    }
    return v;
  };
  // Hours may have up to six digits and are not limited to 23, as the result is a duration.
  // Minutes and seconds stop at 59, so a leap second written as 60 is refused.
  auto h = whole(s.substr(0, c1), 6);
  auto m = whole(s.substr(c1 + 1, c2 - c1 - 1), 2);
  std::string_view secText = s.substr(c2 + 1);
  std::size_t dot = secText.find('.');
  auto sec = whole(secText.substr(0, dot), 2);
  if (!h || !m || !sec || *m > 59 || *sec > 59) return std::nullopt;
  Nanos frac = 0;
  if (dot != std::string_view::npos) {
    std::string_view f = secText.substr(dot + 1);
    if (f.empty() || f.size() > 9) return std::nullopt;
    auto digits = whole(f, 9);
    if (!digits) return std::nullopt;
    frac = *digits;
    // The fraction is padded to nine digits to count nanoseconds: ".5" is read as 5 and multiplied
    // by ten eight times, giving 500000000.
    for (std::size_t k = f.size(); k < 9; ++k) frac *= 10;
  }
  return ((*h * 60 + *m) * 60 + *sec) * kNanosPerSecond + frac;
}

}  // namespace

void indexByDateTimeTexts(LogTable& table, const std::string& column, const FileHandle& handle, ParseContext* context,
                          const ParseOptions& options) {
  // Giving both format and column makes parseDateTime skip detection. The "dateformat" option
  // still applies.
  ParseDateTimeArgs args;
  args.timeFormat = "string";
  args.timeColumns = std::vector<std::string>{column};
  args.context = context;
  args.handle = &handle;
  parseDateTime(table, options, args);
}

// Gives one instant per row, with kNaT for cells that are missing, unreadable or hold a time
// without a date. It does not throw for such cells, so the caller must check whether anything was
// parsed.
std::vector<Nanos> parseDateCol(const Column& column, DateOrder order) {
  std::vector<Nanos> out(column.size(), kNaT);
  if (column.isNumeric()) {
    const auto& v = column.numbers();
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = dateFromDigits(v[i], order);
    return out;
  }
  const auto& texts = column.texts();
  if (order == DateOrder::Auto) {
    // The first text present settles the order for the whole column. Two digits, two digits, four
    // digits is taken as day first, so month-first dates need the order passed in. If neither
    // layout fits, Auto is handed on to parseDateTimeText for each cell.
    auto first = std::find_if(texts.begin(), texts.end(), [](const auto& t) { return t.has_value(); });
    if (first != texts.end()) {
      std::string_view s = **first;
      if (matchesDigitsLayout(s, {2, 2, 4}))
        order = DateOrder::DMY;
      else if (matchesDigitsLayout(s, {4, 2, 2}))
        order = DateOrder::YMD;
      if (order != DateOrder::Auto) message(fmt::format("Detected date format {} from '{}'", dateOrderName(order), excerpt(s)));
    }
  }
  // Logs repeat the same text (a date column) or share one layout: the last
  // result is reused for a repeated text.
  const std::string* lastText = nullptr;
  Nanos lastValue = kNaT;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i]) continue;
    if (lastText && *lastText == *texts[i]) {
      out[i] = lastValue;
      continue;
    }
    auto p = parseDateTimeText(*texts[i], order);
    lastValue = (p && p->hasDate) ? p->value : kNaT;
    lastText = &*texts[i];
    out[i] = lastValue;
  }
  return out;
}

// Gives the time since midnight per row, kNaT where the cell is missing or blank. Unlike
// parseDateCol it throws on a cell it cannot read, and parseDateTime relies on that to switch to
// parsing date and time as one text.
std::vector<Nanos> parseTimeCol(const Column& column) {
  std::vector<Nanos> out(column.size(), kNaT);
  if (column.isNumeric()) {
    const auto& v = column.numbers();
    // The whole column is checked before any conversion; NaN passes as a missing value.
    for (double x : v)
      if (!std::isnan(x) && !(x >= 0 && x < 240000))
        throw WakeloreError(fmt::format("Time value {} is neither an HHMMSS number nor a time of day", formatShortest(x)));
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (std::isnan(v[i])) continue;
      // Splits an HHMMSS number: 134507.25 gives 13 hours, leaves 4507.25, then 45 minutes and
      // 7.25 seconds.
      double hours = std::floor(v[i] / 10000);
      double rest = v[i] - hours * 10000;
      double minutes = std::floor(rest / 100);
      double seconds = rest - minutes * 100;
      out[i] = static_cast<Nanos>(hours) * 3600 * kNanosPerSecond + static_cast<Nanos>(minutes) * 60 * kNanosPerSecond +
               static_cast<Nanos>(std::llround(seconds * 1e9));
    }
    return out;
  }
  const auto& texts = column.texts();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i] || trimSpace(*texts[i]).empty()) continue;
    auto d = parseClockDuration(*texts[i]);
    if (!d) throw WakeloreError(fmt::format("Could not parse time of day '{}'", *texts[i]));
    out[i] = *d;
  }
  return out;
}

void parseDateTime(LogTable& table, const ParseOptions& options, const ParseDateTimeArgs& args) {
  std::optional<std::string> format = args.timeFormat;
  std::vector<std::string> names;
  // Format and columns count only as a pair. If either is absent, detection decides both and the
  // one given is not used.
  if (args.timeFormat && args.timeColumns) {
    names = *args.timeColumns;
  } else {
    TimeColumns found = detectTimeColumns(table, args.include, args.exclude);
    format = found.format;
    names = found.columns;
  }
  if (!format || names.empty()) throw WakeloreError("Unable to detect date/time columns in CSV");

  std::string orderText = "AUTO";
  if (auto o = options.opt<std::string>("dateformat")) {
    orderText = *o;
    for (char& c : orderText)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  // An order text that is not recognised falls back to Auto without an error, though messages
  // still show the text as given.
  const DateOrder order = dateOrderFromText(orderText).value_or(DateOrder::Auto);

  // These pointers lead into table.columns, so no column may be added or dropped until the last
  // cell has been read.
  std::vector<const Column*> cols;
  for (const auto& n : names) {
    int k = table.find(n);
    if (k < 0) throw WakeloreError(fmt::format("Time column '{}' is not in the table", n));
    cols.push_back(&table.columns[static_cast<std::size_t>(k)]);
  }
  std::vector<std::string> quotedNames, firstValues;
  for (std::size_t i = 0; i < names.size(); ++i) {
    quotedNames.push_back(quoteText(excerpt(names[i])));
    firstValues.push_back(excerpt(cellText(*cols[i], 0, true)));
  }
  const std::string columnList = listText(quotedNames);
  const std::string firstList = listText(firstValues);
  // Builds the error without throwing it, so each caller can append its own detail.
  auto failure = [&](std::string extra = {}) {
    return WakeloreError(fmt::format("Could not parse date/time columns {} (format: {}/{}, first values: {}{})",
                                     columnList, *format, orderText, firstList, extra));
  };
  auto numbersOf = [&](const Column& c) {
    if (c.isNumeric()) return c.numbers();
    Column converted = columnFromTexts(c.name, c.texts());
    // A text column that does not convert to numbers becomes all NaN. Every time is then kNaT, and
    // the check after parsing reports the failure.
    return converted.isNumeric() ? std::move(converted.numbers()) : NumericData(c.size(), kNaN);
  };

  const std::size_t n = table.rows();
  std::vector<Nanos> times(n, kNaT);
  if (cols.size() == 1) {
    const Column& c = *cols[0];
    message(fmt::format("Attempting to parse time from column '{}' (format: {}/{}, first value: '{}')",
                        excerpt(names[0]), *format, orderText, excerpt(cellText(c, 0, false))));
    if (*format == "seconds" || *format == "milliseconds" || *format == "excel") {
      // A column read as numbers is used where it is, not copied.
      NumericData converted;
      if (!c.isNumeric()) converted = numbersOf(c);
      const NumericData& v = c.isNumeric() ? c.numbers() : converted;
      const bool excel = *format == "excel";
      const Nanos unit = excel ? kNanosPerDay : *format == "seconds" ? kNanosPerSecond : kNanosPerSecond / 1000;
      // Excel days count from 1899-12-30, 25,569 days before 1970.
      const double offset = excel ? 25569.0 : 0.0;
      parallelFor(n, kRowsPerThread, [&](std::size_t b, std::size_t e) {
        // Each range writes only its own elements of the presized vector, so the threads need no
        // lock. As an Excel example, 44927.5 less 25569 is 19358.5 days, which is 2023-01-01
        // 12:00.
        for (std::size_t i = b; i < e; ++i) times[i] = unitsToNanos(v[i] - offset, unit);
      });
    } else if (*format == "string" || *format == "datetime") {
      times = parseDateCol(c, order);
    } else {
      throw WakeloreError(fmt::format("Unknown time column format: {}/{}", columnList, *format));
    }
  } else if (cols.size() == 2 && (*format == "string" || *format == "datetime")) {
    message(fmt::format("Attempting to parse time from columns {} (format: {}/{}, first values: {})", columnList,
                        *format, orderText, firstList));
    if (*format == "string") {
      try {
        std::vector<Nanos> dates = parseDateCol(*cols[0], order);
        std::vector<Nanos> clock = parseTimeCol(*cols[1]);
        for (std::size_t i = 0; i < n; ++i)
          times[i] = (dates[i] == kNaT || clock[i] == kNaT) ? kNaT : dates[i] + clock[i];
      } catch (const WakeloreError& e) {
        message("Could not parse date/time separately");
        message(e.what());
        // One unreadable clock cell brings the whole column pair here, discarding the separate
        // results. Each row is joined as "date time" and parsed again under the same date order.
        TextData joined(n);
        for (std::size_t i = 0; i < n; ++i) {
          std::string a = cellText(*cols[0], i, false), b = cellText(*cols[1], i, false);
          joined[i] = a + " " + b;
        }
        times = parseDateCol(Column("joined", std::move(joined)), order);
      }
    } else {
      std::vector<Nanos> dates = parseDateCol(*cols[0], order);
      for (std::size_t i = 0; i < n; ++i) {
        if (dates[i] == kNaT || !cols[1]->isText() || !cols[1]->texts()[i]) continue;
        auto t = parseDateTimeText(*cols[1]->texts()[i]);
        if (!t) continue;
        // The second column holds a date-time whose own date is dropped, keeping only the time of
        // day. The remainder is negative before 1970, so one day is added: -1 hour becomes 23:00.
        Nanos tod = t->value % kNanosPerDay;
        if (tod < 0) tod += kNanosPerDay;
        times[i] = dates[i] + tod;
      }
    }
  } else {
    throw WakeloreError(fmt::format("Unknown time column format: {}/{}", columnList, *format));
  }

  // The earliest and latest time, a range per core.
  using Span = std::pair<Nanos, Nanos>;
  const auto widen = [](Span s, Nanos t) {
    if (t == kNaT) return s;
    if (s.first == kNaT || t < s.first) s.first = t;
    if (s.second == kNaT || t > s.second) s.second = t;
    return s;
  };
  const auto [lo, hi] = reduceRanges(
      n, kRowsPerThread, Span{kNaT, kNaT},
      [&](std::size_t b, std::size_t e) {
        Span s{kNaT, kNaT};
        for (std::size_t i = b; i < e; ++i) s = widen(s, times[i]);
        return s;
      },
      [&](Span s, Span part) { return widen(widen(s, part.first), part.second); });
  // Some missing times are accepted, but not a table with rows and no time at all. An empty table
  // passes and gets an empty index.
  if (n > 0 && lo == kNaT) throw failure();
  // Fails only if the whole span lies outside the plausible years. A stray 1970 row among times
  // from 2023 does not stop the file.
  if (lo != kNaT && (hi < kEarliest || lo > kLatest))
    throw failure(fmt::format(", parsed: {} - {}", formatIsoMicros(lo), formatIsoMicros(hi)));

  if (args.context) {
    // Notes under "_index" which file columns the index came from, as those columns are about to
    // be dropped. Without a handle, "files" is null.
    Json origins = Json::array();
    for (const auto& name : names) {
      Json files = nullptr;
      if (args.handle) files = Json::array({args.handle->originFileInfo()});
      origins.push_back(Json{{"fileColumn", name}, {"files", files}});
    }
    args.context->columnOrigins["_index"] = Json{{"origins", origins}};
  }
  for (const auto& name : names) table.drop(name);
  table.drop("ISODateTimeUTC");
  // The index keeps the row order of the file and may hold kNaT; nothing is sorted or removed
  // here.
  table.index = std::move(times);
  table.indexKind = IndexKind::Instant;
}

// Throws for a text without a date, where parseDateCol would give kNaT.
Nanos to_date(std::string_view text) {
  auto p = parseDateTimeText(text);
  if (!p || !p->hasDate) throw WakeloreError(fmt::format("Unsupported input format: {}", text));
  return p->value;
}

Nanos to_utc_date(std::string_view text) {
  auto p = parseDateTimeText(text);
  if (!p || !p->hasDate) throw WakeloreError(fmt::format("Unsupported input format: {}", text));
  return p->offsetSeconds ? p->value + *p->offsetSeconds * kNanosPerSecond : p->value;
}

Nanos to_utc_timestamp(double secondsSince1970) { return unitsToNanos(secondsSince1970, kNanosPerSecond); }

// Gives the median step between neighbouring rows in seconds, not a frequency, and NaN when no two
// neighbours both have a time. Steps are taken in index order, so an unsorted index can yield
// negative ones.
double get_median_sample_rate(const std::vector<Nanos>& index) {
  std::vector<Nanos> diffs;
  for (std::size_t i = 1; i < index.size(); ++i)
    if (index[i] != kNaT && index[i - 1] != kNaT) diffs.push_back(index[i] - index[i - 1]);
  if (diffs.empty()) return kNaN;
  std::size_t mid = diffs.size() / 2;
  std::nth_element(diffs.begin(), diffs.begin() + static_cast<std::ptrdiff_t>(mid), diffs.end());
  double upper = static_cast<double>(diffs[mid]);
  if (diffs.size() % 2) return upper / 1e9;
  // With an even count the median is the mean of the two middle steps. nth_element has put the
  // smaller ones before mid, so the largest of those is the other middle: steps of 1, 1, 2 and 5 s
  // give (1 + 2) / 2 = 1.5 s.
  double lower = static_cast<double>(*std::max_element(diffs.begin(), diffs.begin() + static_cast<std::ptrdiff_t>(mid)));
  return (lower + upper) / 2 / 1e9;
}

}  // namespace wakelore
