/*
 * Checks how a generic CSV log gets its time index: which columns are taken as time, how their
 * texts and numbers become UTC nanoseconds, and what is printed or thrown on the way. The first
 * test goes through csvgeneric::readCSV with a file on disk. The parseDateTime tests build small
 * tables in memory, and the later ones call the column and scalar converters directly.
 * parseDateTime fills the index of the table it is given and removes the time columns it used, so
 * a table serves for one run.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "testutil.h"
#include "wakelore/core/time.h"
#include "wakelore/input/csvgeneric.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/parse_context.h"

using namespace wakelore;
using testutil::TempDir;

namespace {

// The result of civilToNanos is dereferenced unchecked, so pass real calendar dates. The clock
// part is folded into one offset: 12:30 gives (12 * 60 + 30) * 60 = 45000 seconds, to which frac
// adds plain nanoseconds.
Nanos at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, Nanos frac = 0) {
  return *civilToNanos(y, mo, d, ((h * 60 + mi) * 60 + s) * kNanosPerSecond + frac);
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The index is sized from the first column before the columns are moved away. Its entries start at
// zero, so a test sees real times there only after parseDateTime has run.
LogTable tableOf(std::vector<Column> cols) {
  LogTable t;
  t.index.resize(cols.empty() ? 0 : cols[0].size());
  t.columns = std::move(cols);
  return t;
}

TextData texts(std::initializer_list<std::optional<std::string>> v) { return TextData(v); }

ParseOptions withDateFormat(const char* f) {
  ParseOptions o;
  o.set("dateformat", std::string(f));
  return o;
}

using testutil::stdoutOf;

}  // namespace

TEST(GenericCsv, ReadsTheProgramsOwnOutputBack) {
  TempDir dir;
  // The blank before Comment must survive into the warning, the row at 0/0 must vanish, and the
  // empty BoatSpeed must become NaN without costing its row.
  DataFileHandle h(dir.write("own.csv",
                             "SecondsSince1970,ISODateTimeUTC,Lat,Lon,BoatSpeed, Comment\n"
                             "1714564800.5,2024-05-01T12:00:00.500000Z,47.5,8.25,6.1,a\n"
                             "1714564801.5,2024-05-01T12:00:01.500000Z,0,0,6.2,b\n"
                             "1714564802.5,2024-05-01T12:00:02.500000Z,47.6,8.26,,c\n")
                       .string());
  ParseContext ctx;
  LogTable t;
  std::string out = stdoutOf([&] { t = csvgeneric::readCSV(h, &ctx); });
  // ISODateTimeUTC is gone as well, although the index came from SecondsSince1970.
  EXPECT_EQ(t.columnNames(), (std::vector<std::string>{"Lat", "Lon", "BoatSpeed"}));
  ASSERT_EQ(t.rows(), 2u);  // the row at 0/0 is gone
  EXPECT_EQ(t.index[0], at(2024, 5, 1, 12, 0, 0, 500'000'000));
  EXPECT_EQ(t.index[1], at(2024, 5, 1, 12, 0, 2, 500'000'000));
  EXPECT_TRUE(std::isnan(t.num("BoatSpeed")[1]));
  EXPECT_TRUE(contains(out, "Attempting to parse time from column 'SecondsSince1970' (format: seconds/AUTO, first value: '1714564800.5')"))
      << out;
  EXPECT_TRUE(contains(out, "Warning: dropped non-numeric column ' Comment'/'-' (not convertible)")) << out;
  // The index has no column of its own, so its source is recorded under the key "_index".
  EXPECT_EQ(ctx.columnOrigins["_index"]["origins"][0]["fileColumn"], "SecondsSince1970");
  EXPECT_EQ(ctx.columnOrigins["_index"]["origins"][0]["files"][0]["fileName"], h.getName().value());
  EXPECT_EQ(ctx.columnOrigins["BoatSpeed"]["origins"][0]["fileColumn"], "BoatSpeed");
}

TEST(ParseDateTime, DateAndTimeColumns) {
  auto make = [] {
    // A fresh table per run, because parsing takes Date and Time out of it. 01/05/2024 is
    // ambiguous on purpose: 1 May day first, 5 January month first.
    return tableOf({Column("Date", texts({"01/05/2024", "01/05/2024"})), Column("Time", texts({"12:30:00", "12:30:01.25"})),
                    Column("BSP", NumericData{1, 2})});
  };
  auto dmy = make();
  std::string out = stdoutOf([&] { parseDateTime(dmy, {}); });
  EXPECT_TRUE(contains(out, "Attempting to parse time from columns ['Date', 'Time'] (format: string/AUTO, first values: "
                            "['01/05/2024', '12:30:00'])\n"))
      << out;
  EXPECT_TRUE(contains(out, "Detected date format DMY from '01/05/2024'\n")) << out;
  EXPECT_EQ(dmy.index, (std::vector<Nanos>{at(2024, 5, 1, 12, 30), at(2024, 5, 1, 12, 30, 1, 250'000'000)}));
  EXPECT_EQ(dmy.columnNames(), std::vector<std::string>{"BSP"});

  auto mdy = make();
  // The option decides the order here, so the text that was detected as DMY above now gives 5
  // January.
  stdoutOf([&] { parseDateTime(mdy, withDateFormat("mdy")); });
  EXPECT_EQ(mdy.index[0], at(2024, 1, 5, 12, 30));

  // HHMMSS numbers with a fraction of seconds.
  auto hhmmss = tableOf({Column("Date", texts({"2024-05-01"})), Column("Time", NumericData{123456.5})});
  // 123456.5 is cut by decimal places into 12 h, 34 min and 56.5 s.
  stdoutOf([&] { parseDateTime(hhmmss, {}); });
  EXPECT_EQ(hhmmss.index[0], at(2024, 5, 1, 12, 34, 56, 500'000'000));

  // A time that is not h:m:s: the columns are joined and read as one text.
  auto joined = tableOf({Column("date", texts({"2024-05-01"})), Column("utc", texts({"12:30 +02:00"}))});
  // The separate attempt fails on the offset, and the joined text then applies it: 12:30 at +02:00
  // is 10:30 UTC.
  out = stdoutOf([&] { parseDateTime(joined, {}); });
  EXPECT_TRUE(contains(out, "Could not parse date/time separately\nCould not parse time of day '12:30 +02:00'\n")) << out;
  EXPECT_EQ(joined.index[0], at(2024, 5, 1, 10, 30));
}

TEST(ParseDateTime, NumericFormatsAndFailures) {
  auto excel = tableOf({Column("x", NumericData{45413.5, 45413.520833333336})});
  // The name "x" gives no hint, so the values must be recognised as day numbers: .5 is noon and
  // 25/48 is 12:30. The latter has no exact double, so the equality also covers rounding.
  stdoutOf([&] { parseDateTime(excel, {}); });
  EXPECT_EQ(excel.index, (std::vector<Nanos>{at(2024, 5, 1, 12), at(2024, 5, 1, 12, 30)}));

  auto millis = tableOf({Column("t", NumericData{1714564800123.0, kNaN})});
  auto seconds = tableOf({Column("t", NumericData{1714564800.1})});
  // Both columns are called "t", so size tells the units apart: about 1.7e9 is read as seconds,
  // 1.7e12 as milliseconds. A missing number becomes kNaT and keeps its row.
  stdoutOf([&] { parseDateTime(seconds, {}); });
  EXPECT_EQ(seconds.index[0], at(2024, 5, 1, 12, 0, 0, 100'000'000));
  stdoutOf([&] { parseDateTime(millis, {}); });
  EXPECT_EQ(millis.index, (std::vector<Nanos>{at(2024, 5, 1, 12, 0, 0, 123'000'000), kNaT}));

  struct Failure {
    LogTable table;
    ParseDateTimeArgs args;
    std::string message;
  };
  std::vector<Failure> failures;
  failures.push_back({tableOf({Column("a", NumericData{1, 2})}), {}, "Unable to detect date/time columns in CSV"});
  // The column is found by name and its numbers convert, but they land in 1995 and are refused.
  // The message therefore also gives the parsed range.
  failures.push_back({tableOf({Column("SecondsSince1970", NumericData{8.0e8, 8.1e8})}), {},
                      "Could not parse date/time columns ['SecondsSince1970'] (format: seconds/AUTO, first values: "
                      "[800000000.0], parsed: 1995-05-09T06:13:20.000000Z - 1995-09-02T00:00:00.000000Z)"});
  failures.push_back({tableOf({Column("Time", texts({"soon", "later"}))}), {},
                      "Could not parse date/time columns ['Time'] (format: string/AUTO, first values: ['soon'])"});
  // Naming the column skips detection, so the complaint is about the format and not about missing
  // time columns.
  ParseDateTimeArgs weeks;
  weeks.timeFormat = "weeks";
  weeks.timeColumns = std::vector<std::string>{"a"};
  failures.push_back({tableOf({Column("a", NumericData{1})}), weeks, "Unknown time column format: ['a']/weeks"});
  // Taken by non-const reference because parseDateTime needs a table it can change. Messages are
  // compared whole, so any rewording must be made here too.
  for (auto& f : failures) {
    try {
      stdoutOf([&] { parseDateTime(f.table, {}, f.args); });
      ADD_FAILURE() << "no failure for " << f.message;
    } catch (const WakeloreError& e) {
      EXPECT_EQ(std::string(e.what()), f.message);
    }
  }
}

TEST(ParseDateCol, OrdersAndNumbers) {
  const std::vector<std::pair<DateOrder, Nanos>> numeric = {
      {DateOrder::Auto, at(2024, 5, 15)}, {DateOrder::DMY, at(2024, 5, 15)}};
  for (auto [order, want] : numeric) EXPECT_EQ(parseDateCol(Column("d", NumericData{15052024}), order)[0], want);
  // A number loses its leading zero, so seven digits must be read as 05, 15 and 2024.
  EXPECT_EQ(parseDateCol(Column("d", NumericData{5152024}), DateOrder::MDY)[0], at(2024, 5, 15));
  // Month 13 gives kNaT for that row and does not throw.
  EXPECT_EQ(parseDateCol(Column("d", NumericData{20240515, 20241301, kNaN}), DateOrder::YMD),
            (std::vector<Nanos>{at(2024, 5, 15), kNaT, kNaT}));

  // The first text settles the order as YMD. A null, a plain word and a clock time without a date
  // each give kNaT, and the last text must still parse after them.
  Column c("d", texts({"2024.05.03 10:00:00+01:00", std::nullopt, "nonsense", "12:00:00", "2024.05.03 10:00:00+01:00"}));
  std::string out = stdoutOf([&] {
    EXPECT_EQ(parseDateCol(c), (std::vector<Nanos>{at(2024, 5, 3, 9), kNaT, kNaT, kNaT, at(2024, 5, 3, 9)}));
  });
  // Comparing the whole output shows that the detection is reported once, though two texts match.
  EXPECT_EQ(out, "Detected date format YMD from '2024.05.03 10:00:00+01:00'\n");
  // Without a recognisable layout the order stays AUTO: month first.
  EXPECT_EQ(parseDateCol(Column("d", texts({"5/1/24"})))[0], at(2024, 5, 1));
}

TEST(ParseTimeCol, NumbersAndClockTexts) {
  // Results are offsets from midnight, not instants, so 0 is a valid time and differs from kNaT.
  EXPECT_EQ(parseTimeCol(Column("t", NumericData{0, 235959.25, kNaN})),
            (std::vector<Nanos>{0, (23 * 3600 + 59 * 60 + 59) * kNanosPerSecond + 250'000'000, kNaT}));
  // Clock texts may run past a day: 26:00:00 stays 93600 s and is not wrapped to 2:00.
  EXPECT_EQ(parseTimeCol(Column("t", texts({"1:02:03.5", std::nullopt, "26:00:00"}))),
            (std::vector<Nanos>{3723 * kNanosPerSecond + 500'000'000, kNaT, 26 * 3600 * kNanosPerSecond}));
  // Unlike missing values, a time out of range fails the whole column. The number 240000 is
  // refused even though the text 26:00:00 is accepted.
  EXPECT_THROW(parseTimeCol(Column("t", NumericData{240000})), WakeloreError);
  EXPECT_THROW(parseTimeCol(Column("t", texts({"12:61:00"}))), WakeloreError);
}

TEST(TimeOperations, DatesAndMedianInterval) {
  EXPECT_EQ(to_date("2024-05-01T12:00:00.000000Z"), at(2024, 5, 1, 12));
  EXPECT_EQ(to_date("2024-05-01T12:00:00+02:00"), at(2024, 5, 1, 10));
  // to_date applies the offset and gives 10:00, while to_utc_date ignores it and takes the clock
  // reading as UTC.
  EXPECT_EQ(to_utc_date("2024-05-01T12:00:00+02:00"), at(2024, 5, 1, 12));
  try {
    to_date("12:00");
    FAIL();
  } catch (const WakeloreError& e) {
    EXPECT_STREQ(e.what(), "Unsupported input format: 12:00");
  }
  EXPECT_EQ(to_utc_timestamp(1714564800.25), at(2024, 5, 1, 12, 0, 0, 250'000'000));
  // The result is in seconds. Steps of 1, 2 and 1 have the middle value 1; with an even count, as
  // in the next line, the two middle steps 1 and 2 average to 1.5. A single time has no step,
  // hence NaN.
  EXPECT_DOUBLE_EQ(get_median_sample_rate(std::vector<Nanos>{0, kNanosPerSecond, 3 * kNanosPerSecond, 4 * kNanosPerSecond}), 1.0);
  EXPECT_DOUBLE_EQ(get_median_sample_rate(std::vector<Nanos>{0, kNanosPerSecond, 3 * kNanosPerSecond}), 1.5);
  EXPECT_TRUE(std::isnan(get_median_sample_rate(std::vector<Nanos>{5})));
}
