/*
 * Checks how delimited text becomes a LogTable and how its columns are put in order afterwards.
 * The reading tests cover guessing the layout, retrying broken input and cutting lines into a
 * bounded number of fields, using files on disk or bytes in memory. The mapping tests start from
 * tables built by hand and follow renaming, scaling, conversion to numbers and the merging of
 * equal names. Renaming can itself create equal names, so merging has to see the names that
 * mapping produced. Many tests capture standard output, because the printed notes are part of the
 * checked behaviour.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "testutil.h"
#include "wakelore/input/csvutils.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/parse_context.h"

using namespace wakelore;
using testutil::TempDir;

namespace {

struct Captured {
  LogTable table;
  std::string out;
};

// The callable must return a LogTable, which is passed through while its printed text goes to out.
// This is why callers that change a table in place still end with "return t": that hands back a
// copy, and the changed original can be checked as well.
template <class F>
Captured capture(F&& f) {
  Captured c;
  c.table = testutil::captureStdout(std::forward<F>(f), &c.out);
  return c;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The length is read before the columns are moved away. The index just counts 0, 1, 2 and so on,
// as these tests are about columns and not about times.
LogTable tableOf(std::vector<Column> cols) {
  LogTable t;
  t.index.resize(cols.empty() ? 0 : cols[0].size());
  for (std::size_t i = 0; i < t.index.size(); ++i) t.index[i] = static_cast<Nanos>(i);
  t.columns = std::move(cols);
  return t;
}

}  // namespace

TEST(ReadCsv, AutoFormatSniffsSeparatorDecimalAndPreamble) {
  TempDir dir;
  // Each data row holds three commas but two semicolons, so picking the most frequent character as
  // separator would go wrong. The commas have to be recognised as decimal marks.
  DataFileHandle semi(dir.write("semi.csv", "a;b;c\n1,5;2,5;3,5\n4,0;5,0;6,0\n").string());
  auto r = capture([&] { return readCSVAutoFormat(semi); });
  EXPECT_TRUE(contains(r.out, "Detected CSV with sep=\";\", decimal=\",\", encoding=utf8, skipLines=0\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "Read 2 rows x 3 columns in ")) << r.out;
  EXPECT_EQ(r.table.num("b"), (NumericData{2.5, 5.0}));

  // Neither preamble line contains a tab, while the header and the rows have ten fields each. The
  // sniffer must find the header on the third line and report two lines to skip.
  std::string table = "logger v1\nexported today\n";
  table += "c1\tc2\tc3\tc4\tc5\tc6\tc7\tc8\tc9\tc10\n";
  for (int i = 0; i < 5; ++i) table += "1\t2\t3\t4\t5\t6\t7\t8\t9\t" + std::to_string(i) + "\n";
  DataFileHandle pre(dir.write("pre.txt", table).string());
  auto p = capture([&] { return readCSVAutoFormat(pre); });
  EXPECT_TRUE(contains(p.out, "sep=\"\\t\", decimal=\".\", encoding=utf8, skipLines=2")) << p.out;
  EXPECT_EQ(p.table.num("c10"), (NumericData{0, 1, 2, 3, 4}));

  // The same table exported with CR line ends (old spreadsheets): sniffed and read as rows.
  std::string crTable = table;
  std::replace(crTable.begin(), crTable.end(), '\n', '\r');
  DataFileHandle cr(dir.write("cr.txt", crTable).string());
  auto c = capture([&] { return readCSVAutoFormat(cr); });
  EXPECT_TRUE(contains(c.out, "sep=\"\\t\", decimal=\".\", encoding=utf8, skipLines=2")) << c.out;
  EXPECT_EQ(c.table.num("c10"), (NumericData{0, 1, 2, 3, 4}));

  // A caller's option wins over the sniffed one.
  CsvReadOptions o;
  // Only the decimal mark is forced and the semicolon is still sniffed. With a point as the mark,
  // "2,5" is no number, so column b stays text.
  o.decimal = '.';
  auto forced = capture([&] { return readCSVAutoFormat(semi, o); });
  EXPECT_EQ(forced.table.textOrNull("b")->at(0), "2,5");
}

TEST(ReadCsv, Latin1AndUtf8NamesBecomeTheSameAscii) {
  TempDir dir;
  std::string rows;
  for (int i = 0; i < 25; ++i) rows += std::to_string(i) + ";" + std::to_string(i) + "\n";
  // The literal is split before "C" because C is a hex digit and would otherwise be read as part
  // of the \xB0 escape.
  DataFileHandle latin(dir.write("l.csv", "TWA \xB0;Temp \xB0" "C\n" + rows).string());
  DataFileHandle utf8(dir.write("u.csv", "TWA \xC2\xB0;Temp \xC2\xB0" "C\n" + rows).string());
  auto l = capture([&] { return readCSVAutoFormat(latin); });
  auto u = capture([&] { return readCSVAutoFormat(utf8); });
  EXPECT_TRUE(contains(l.out, "encoding=latin1")) << l.out;
  EXPECT_TRUE(contains(u.out, "encoding=utf8")) << u.out;
  // The degree sign is one byte in Latin-1 and two in UTF-8, yet both names get a single question
  // mark. Replacement must go by character, not by byte, or the two files would end up with
  // different column names.
  EXPECT_EQ(l.table.columnNames(), (std::vector<std::string>{"TWA ?", "Temp ?C"}));
  EXPECT_EQ(u.table.columnNames(), l.table.columnNames());
  EXPECT_TRUE(contains(u.out, "Warning: renaming non-ascii column 'TWA \xC2\xB0' to 'TWA ?'\n")) << u.out;
}

TEST(ReadCsv, StreamsRetryAndMaxCols) {
  // Content that is not a plain file goes through the handle's stream; a strict
  // failure is retried with the tolerant parser.
  BytesFileHandle bytes("a,b\n1,\"never closed\n");
  CsvReadOptions o;
  o.sep = ',';
  auto r = capture([&] { return readCSV(bytes, o); });
  EXPECT_TRUE(contains(r.out, "tolerant parser after CsvParseError: temporary data: quoted field starting on line 2 is never closed"))
      << r.out;
  // The tolerant pass lets the open quote run to the end of the data, so the final line end
  // becomes part of the value.
  EXPECT_EQ(r.table.textOrNull("b")->at(0), "never closed\n");

  BytesFileHandle free("t,kind,comment\n1,x,a,b,c\n2,y\n\n3.5,z,\n");
  // With three columns, all text after the second comma belongs to the last one, so free text may
  // contain separators.
  auto m = readCSVMaxCols(free, 3);
  // The blank line counts as a row here, whereas parseDelimitedText skips blank lines. The short
  // row "2,y" is kept too, and its comment is missing.
  ASSERT_EQ(m.rows(), 4u);
  EXPECT_EQ(m.textOrNull("comment")->at(0), "a,b,c");
  EXPECT_EQ(m.textOrNull("comment")->at(1), std::nullopt);
  EXPECT_TRUE(std::isnan(m.num("t")[2]));  // a blank line is a row of missing values
  EXPECT_EQ(m.num("t")[3], 3.5);
  BytesFileHandle empty("");
  try {
    readCSVMaxCols(empty, 3);
    FAIL();
  } catch (const FileFormatError& e) {
    EXPECT_TRUE(contains(e.what(), "Expected header line"));
  }
}

TEST(SplitBoundedLine, QuotesAsTheCsvReaderReadsThemAndAVerbatimLastField) {
  struct Case {
    std::string line;
    std::size_t maxFields;
    std::vector<std::string> fields;
  };
  // Splitting stops once maxFields - 1 fields have been cut, and the rest is kept as it stands. So
  // "b,c" loses its quotes as the second of three fields, while "c, d" keeps them as the third. An
  // open quote takes the rest of the line, and a trailing separator yields one more empty field.
  for (const Case& c : std::vector<Case>{
           {"a,\"b,c\",d", 3, {"a", "b,c", "d"}},
           {"a,\"b,c\",d,e", 3, {"a", "b,c", "d,e"}},
           {"a,b,\"c, d\"", 3, {"a", "b", "\"c, d\""}},  // the last field as written
           {"\"x\"\"y\",z", 5, {"x\"y", "z"}},
           {"\"q\"tail,x", 5, {"qtail", "x"}},
           {"say \"hi, there\",x", 5, {"say \"hi", " there\"", "x"}},  // a quote inside a field is text
           {"\"never closed, at all", 3, {"never closed, at all"}},
           {"a,", 5, {"a", ""}},
           {"", 3, {""}},
           {"a,b", 1, {"a,b"}},
       }) {
    EXPECT_EQ(splitBoundedLine(c.line, ',', c.maxFields), c.fields) << c.line << " / " << c.maxFields;
  }
}

TEST(ApplyMapping, RenamesScalesConvertsAndMerges) {
  // Keys are matched without regard to case. Two of them lead to BoatSpeed, which forces a merge,
  // and the third value of an entry is the factor its numbers are multiplied by.
  const ColumnMapping mapping = {
      {"sog_kts", "SOG"}, {"bs", "BoatSpeed"}, {"bsp", "BoatSpeed"}, {"tws m/s", "TWS", 1.9438444924406046},
      {"lat", "Lat"},
  };
  // The two text columns differ in one point: depth holds a readable number and is converted,
  // while Comment has none and is dropped.
  auto t = tableOf({
      Column(" SOG_KTS ", NumericData{5, 6, 7}),
      Column("bs", NumericData{1, kNaN, 3}),
      Column("Comment", TextData{std::string("x"), std::nullopt, std::string("y")}),
      Column("TWS m/s", NumericData{10, 0, 1}),
      Column("depth", TextData{std::string("1.5"), std::nullopt, std::string(" ")}),
      Column("bsp", NumericData{9, 8, kNaN}),
      Column(" other ", NumericData{0, 0, 0}),
  });
  ParseContext ctx;
  // The handle is here for its name, which ends up in the recorded origins; the table does not
  // come from it.
  BytesFileHandle file("");
  auto r = capture([&] {
    applyMapping(t, mapping, {.trimColumnNames = true}, &ctx, &file);
    return t;
  });
  // BoatSpeed stands last because a merged column is placed after those that needed no merging.
  EXPECT_EQ(t.columnNames(), (std::vector<std::string>{"SOG", "TWS", "depth", "other", "BoatSpeed"}));
  EXPECT_EQ(t.num("TWS")[0], 19.438444924406046);
  // The earlier column wins and the later one fills its gaps: {1, NaN, 3} with {9, 8, NaN} gives
  // {1, 8, 3}.
  EXPECT_EQ(t.num("BoatSpeed"), (NumericData{1, 8, 3}));
  EXPECT_EQ(t.num("depth")[0], 1.5);
  EXPECT_TRUE(contains(r.out, "Warning: dropped non-numeric column 'Comment'/'-' (not convertible)\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "Warning: converted non-numeric column 'depth'/'-' to numeric\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "Merging duplicate column name: BoatSpeed\n")) << r.out;
  // Origins: the later of two sources mapped to one name wins; the factor only when it scales.
  const Json& o = ctx.columnOrigins;
  EXPECT_EQ(o["TWS"]["origins"][0]["fileColumn"], "TWS m/s");
  EXPECT_EQ(o["TWS"]["factor"], 1.9438444924406046);
  EXPECT_EQ(o["BoatSpeed"]["origins"][0]["fileColumn"], "bsp");
  EXPECT_FALSE(o["BoatSpeed"].contains("factor"));
  // Origins keep the name exactly as the file has it, blanks included, although the column itself
  // is trimmed.
  EXPECT_EQ(o["SOG"]["origins"][0]["fileColumn"], " SOG_KTS ");
  EXPECT_EQ(o["other"]["origins"][0]["fileColumn"], " other ");
  EXPECT_EQ(o["depth"]["origins"][0]["fileColumn"], "depth");
  EXPECT_FALSE(o.contains("Comment"));
  EXPECT_EQ(o["depth"]["origins"][0]["files"][0]["fileName"], "temporary data");

  // dropUnmapped keeps only mapped columns.
  auto u = tableOf({Column("bs", NumericData{1}), Column("x", NumericData{2})});
  applyMapping(u, mapping, {.dropUnmapped = true});
  EXPECT_EQ(u.columnNames(), std::vector<std::string>{"BoatSpeed"});
}

TEST(ApplyMapping, RequiredPositionMustBeNumeric) {
  const ColumnMapping mapping = {{"latitude", "Lat"}};
  // Latitude is strict because it is mapped to Lat, and Lon because it already has that exact
  // name. A single unreadable value such as "12,5" is enough to fail, and the message quotes the
  // name from the file, not the mapped one.
  for (const char* name : {"Latitude", "Lon"}) {
    auto t = tableOf({Column(name, TextData{std::string("12.5"), std::string("12,5")})});
    try {
      capture([&] {
        applyMapping(t, mapping);
        return t;
      });
      FAIL() << name;
    } catch (const FileFormatError& e) {
      // Only the text up to "ValueError: " is compared, which leaves the detail after it free to
      // change.
      EXPECT_TRUE(contains(e.what(), std::string("Values in the '") + name +
                                         "' column cannot be parsed as numbers, but this column is required; make "
                                         "sure a point (.) is used as the decimal separator (ValueError: "))
          << e.what();
    }
  }
  // Unmapped and not exactly Lat/Lon: lenient.
  auto t = tableOf({Column("lat ", TextData{std::string("12.5"), std::string("12,5")})});
  capture([&] {
    applyMapping(t, {});
    return t;
  });
  // Trimming was not asked for, so the name keeps its blank and misses the strict rule. The
  // unreadable value becomes NaN and the column survives.
  EXPECT_EQ(t.num("lat ")[0], 12.5);
  EXPECT_TRUE(std::isnan(t.num("lat ")[1]));
}

TEST(ResolveDuplicateNames, MergesEachGroupInOrderOfFirstAppearance) {
  auto t = tableOf({
      Column("b", NumericData{kNaN, 2}),
      Column("a", NumericData{1, kNaN}),
      Column("c", NumericData{0, 0}),
      Column("a", TextData{std::string("x"), std::string("y")}),
      Column("b", NumericData{5, 6}),
  });
  capture([&] {
    resolveDuplicateNames(t);
    return t;
  });
  // The column without a duplicate comes first, then the merged groups in order of first
  // appearance: b before a.
  EXPECT_EQ(t.columnNames(), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(t.num("b"), (NumericData{5, 2}));
  // Merging numbers with text makes the whole column text. The number 1 is written as "1.0", and
  // the gap in the second row is filled with "y".
  EXPECT_EQ(*t.textOrNull("a"), (TextData{std::string("1.0"), std::string("y")}));
}

// Names that only collide once trimmed (a header with a blank after every
// name) make as many groups as there are names: each merged in one pass.
TEST(ResolveDuplicateNames, ManyGroups) {
  const std::size_t groups = 100000;
  std::vector<Column> cols;
  for (std::size_t i = 0; i < groups; ++i) {
    // The first column of a pair is empty and the second holds the group's number, so a correct
    // value proves that the two were really merged and not mixed up with another group.
    cols.emplace_back("c" + std::to_string(i), NumericData{kNaN});
    cols.emplace_back("c" + std::to_string(i), NumericData{static_cast<double>(i)});
  }
  auto t = tableOf(std::move(cols));
  auto r = capture([&] {
    resolveDuplicateNames(t);
    return t;
  });
  ASSERT_EQ(t.cols(), groups);
  for (std::size_t i = 0; i < groups; i += 997) {
    EXPECT_EQ(t.columns[i].name, "c" + std::to_string(i));
    EXPECT_EQ(t.columns[i].numbers(), NumericData{static_cast<double>(i)});
  }
  EXPECT_TRUE(contains(r.out, "Merging duplicate column name: c99999\n"));
}

TEST(IsLatLonColumn, PrefixesAndSuffixes) {
  // Case is ignored, and lat or lon may begin or end the name. "Plate" has "lat" in the middle, so
  // a plain substring search would wrongly accept it, and "la" covers a name shorter than what is
  // looked for.
  for (const char* yes : {"Lat", "LONGITUDE", "gpslat", "BoatLon", "latitude_deg"}) EXPECT_TRUE(isLatLonColumn(yes)) << yes;
  for (const char* no : {"Plate", "SOG", "", "la"}) EXPECT_FALSE(isLatLonColumn(no)) << no;
}

TEST(ReadCsv, RealInstrumentLogWithShortRows) {
  WAKELORE_REQUIRE_SAMPLES();
  DataFileHandle h((testutil::samplesDir() / "expedition" / "exp_2022May31_dense_v11.15.csv").string());
  CsvReadOptions o;
  o.sep = ',';
  o.verbose = false;
  LogTable t = readCSV(h, o);
  ASSERT_GT(t.rows(), 1000u);
  ASSERT_TRUE(t.hasNumeric("Utc"));
  ASSERT_TRUE(t.hasNumeric("Lat"));
  // Rows end after their last value; every present time is a day number of 2022.
  std::size_t times = 0;
  // 44562 is 1 January 2022 and 44927 is 1 January 2023, counted in days. Missing times are
  // skipped, so the count afterwards makes sure the loop did check something.
  for (double v : t.num("Utc"))
    if (!std::isnan(v)) {
      ++times;
      EXPECT_GT(v, 44562);
      EXPECT_LT(v, 44927);
    }
  EXPECT_GT(times, 1000u);
  // The version line is a one-field row; the third data row is file line 4.
  EXPECT_EQ(t.textOrNull("!Boat")->at(0), "!v11.15.0");
  // The version row has a single field, so its other columns are padded with missing values and it
  // still takes row 0.
  EXPECT_TRUE(std::isnan(t.num("Utc")[0]));
  // Day 44712 is 31 May 2022, in agreement with the file name, and the fraction .427042 is about
  // 10:14:56.
  EXPECT_EQ(t.num("Utc")[2], 44712.427042);
  EXPECT_EQ(t.num("Lat")[2], 38.5327885);
  EXPECT_EQ(t.num("Lon")[2], -28.6249581);
}
