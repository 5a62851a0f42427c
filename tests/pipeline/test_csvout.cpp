/*
 * Pins down how numbers turn into text and how tables turn into CSV files. The number tests call
 * the formatters directly, first on hand-picked values and then against std::to_chars over
 * thousands of readings. The table tests build small logs in memory, write them into a temporary
 * directory and compare the bytes or the file names that come out. Rounding a table and choosing a
 * column's decimals are checked on their own, without writing a file.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>

#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/pipeline/csvout.h"

using namespace wakelore;
using testutil::TempDir;

TEST(NumberText, ShortestAndFixed) {
  // The shortest form has just enough digits to read back as the same double. Whole values keep
  // ".0", so 12 prints as "12.0", while very large or small magnitudes switch to an exponent: 1e16
  // gives "1e+16", but -0.0001 stays positional.
  struct Case {
    double v;
    const char* shortest;
  } cases[] = {{12.0, "12.0"},         {0.1, "0.1"},       {1e-05, "1e-05"},   {0.30000000000000004, "0.30000000000000004"},
               {1723735394.5, "1723735394.5"}, {1e16, "1e+16"}, {-0.0001, "-0.0001"}, {123456.0, "123456.0"}};
  for (const auto& c : cases) EXPECT_EQ(formatShortest(c.v), c.shortest) << c.v;

  // With the last argument true, trailing zeros and a bare point are dropped, so 3.000 becomes
  // "3"; with false the padding stays, as in "2.500".
  EXPECT_EQ(formatFloat(12.5, 3, true), "12.5");
  EXPECT_EQ(formatFloat(3.0, 3, true), "3");
  // A negative value that rounds to zero must lose its sign: -0.000 would otherwise be trimmed to
  // "-0".
  EXPECT_EQ(formatFloat(-0.0001, 3, true), "0");
  // Without decimals there is no point, so the zeros of 100 are significant and must survive the
  // trimming.
  EXPECT_EQ(formatFloat(100, 0, true), "100");
  EXPECT_EQ(formatFloat(-0.3, 0, true), "0");
  EXPECT_EQ(formatFloat(47.123456789012, 9, true), "47.123456789");
  EXPECT_EQ(formatFloat(kNaN, 3, true), "");
  EXPECT_EQ(formatFloat(2.5, 3, false), "2.500");
  EXPECT_EQ(formatThousands(1234567.4), "1,234,567");
  EXPECT_EQ(formatThousands(999), "999");
}

// Fixed text must be the correctly rounded decimal of the binary value: the
// exact rounding of the general formatter, for values that sit just beside a
// half (0.0005 is stored slightly above it, 0.0015 slightly below), exact
// ties (halves to even), huge values and a spread of ordinary readings.
TEST(NumberText, FixedMatchesCorrectRounding) {
  // The buffer has to hold the longest case, 6.02e23 with 20 decimals: 24 digits, the point and 20
  // more.
  auto reference = [](double v, int d) {
    char buf[kFixedMaxChars];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, d).ptr);
  };
  std::vector<double> values = {0.0005, 0.0015, 0.0025, 2.0625, 0.5, 1.5, 2.5, -2.5, -0.0,     1e-300,
                                4503599627370495.5, 9007199254740993.0, 1e17, 1e22, 123.4565, 47.1234567895,
                                -3.1999987, 0.1, 1e-7, 6.02e23};
  // A constant seed repeats the same readings on each run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> reading(-400.0, 400.0);
  for (int i = 0; i < 20000; ++i) values.push_back(reading(rng));
  // Each value is a whole thousandth plus half of one, moved one double towards zero. From 12.345
  // that gives a number just beside 12.3455, where rounding to three decimals is easiest to get
  // wrong.
  for (int i = 0; i < 2000; ++i) values.push_back(std::nextafter(std::round(reading(rng) * 1000) / 1000 + 0.0005, 0.0));
  // Zeros may go only when there is a point, which also stops the loop. For -0.0 at three decimals
  // the steps are "-0.000", "-0.", "-0" and finally "0".
  auto stripped = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s == "-0" ? std::string("0") : s;
  };
  for (double v : values)
    for (int d : {0, 1, 3, 6, 9, 15, 17, 20}) {
      // Untrimmed text keeps the sign of a negative zero, as to_chars prints -0.0 at one decimal
      // as "-0.0".
      ASSERT_EQ(formatFloat(v, d, false), reference(v, d)) << v << " " << d;
      ASSERT_EQ(formatFloat(v, d, true), stripped(reference(v, d))) << v << " " << d;
    }
}

TEST(CsvOutput, ColumnDecimals) {
  Column halves("X", NumericData{0.0, 0.5, 1.0, 1.5});
  Column constant("X", NumericData{3.25, 3.25});
  Column whole("X", NumericData{10, 20, 30});
  // Readings 0.015 apart get two decimals although 0.015 itself needs three, so "auto" does not
  // promise to write each value in full. The missing value in between must not upset the choice.
  Column step15("X", NumericData{0, 0.015, kNaN, 0.03});
  EXPECT_EQ(csvColumnDecimals("X", &halves, "auto"), 1);
  EXPECT_EQ(csvColumnDecimals("X", &constant, "auto"), 2);
  EXPECT_EQ(csvColumnDecimals("X", &whole, "auto"), 0);
  EXPECT_EQ(csvColumnDecimals("X", &step15, "auto"), 2);
  // With no column data, only the name and the precision setting can decide.
  EXPECT_EQ(csvColumnDecimals("Lat", nullptr, "fixed"), 9);
  EXPECT_EQ(csvColumnDecimals("MkLon", nullptr, "fixed"), 9);
  EXPECT_EQ(csvColumnDecimals("GPS time", nullptr, "fixed"), 6);
  EXPECT_EQ(csvColumnDecimals("BoatSpeed", nullptr, ""), 3);
  EXPECT_EQ(csvColumnDecimals("BoatSpeed", nullptr, "native"), 15);
  EXPECT_EQ(csvColumnDecimals("BoatSpeed", nullptr, "4"), 4);
}

namespace {
// The missing latitude and note must become empty cells, and the comma and quotes in the first
// note force CSV quoting.
LogTable sample() {
  LogTable t;
  t.index = {1723735394'500000000LL, 1723735395'500000000LL};
  t.set("Lat", {47.123456789012, kNaN});
  t.set("BoatSpeed", {7.0, 7.1});
  t.setText("Note", {std::string("a,\"b\""), std::nullopt});
  return t;
}
}  // namespace

TEST(CsvOutput, WritesFixedAndNative) {
  TempDir dir;
  std::vector<LogTable> segs{sample()};
  std::string out = (dir / "out.csv").string();
  writeCsvSegments(segs, out, OutputOptions{"fixed", "csv"});
  EXPECT_EQ(testutil::readFile(out),
            "SecondsSince1970,ISODateTimeUTC,Lat,BoatSpeed,Note\n"
            "1723735394.5,2024-08-15T15:23:14.500000Z,47.123456789,7,\"a,\"\"b\"\"\"\n"
            "1723735395.5,2024-08-15T15:23:15.500000Z,,7.1,\n");

  std::vector<LogTable> segs2{sample()};
  writeCsvSegments(segs2, out, OutputOptions{"native", "csv"});
  // Native precision writes the shortest exact form, so the latitude keeps all twelve decimals and
  // 7.0 its ".0".
  EXPECT_NE(testutil::readFile(out).find(",47.123456789012,7.0,"), std::string::npos);
}

TEST(CsvOutput, SegmentNamesAndDuplicates) {
  TempDir dir;
  // Two unnamed segments cannot share one file, so each gets its number before the extension and
  // the plain name is not used.
  std::vector<LogTable> segs{sample(), sample()};
  std::string out = (dir / "out.csv").string();
  writeCsvSegments(segs, out);
  EXPECT_TRUE(std::filesystem::exists(dir / "out.1.csv"));
  EXPECT_TRUE(std::filesystem::exists(dir / "out.2.csv"));
  EXPECT_FALSE(std::filesystem::exists(dir / "out.csv"));

  std::vector<LogTable> named{sample()};
  named[0].attrs.name = "Boat7";
  writeCsvSegments(named, out);
  EXPECT_TRUE(std::filesystem::exists(dir / "out.Boat7.csv"));

  LogTable dup = sample();
  // Appended straight to the column list, so that the table holds two columns of one name.
  dup.columns.push_back(Column("BoatSpeed", NumericData{1, 2}));
  std::vector<LogTable> dups{dup};
  try {
    writeCsvSegments(dups, (dir / "dup.csv").string());
    FAIL() << "expected an error";
  } catch (const WakeloreError& e) {
    EXPECT_STREQ(e.what(), "Cannot output duplicate columns: ['BoatSpeed']");
  }
  // nothing half-written
  for (auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find("dup"), std::string::npos) << entry.path();
}

TEST(CsvOutput, RoundTableHalvesToEven) {
  LogTable t;
  t.index = {0, 1, 2, 3, 4, 5};
  // 0.125, 0.375 and 2.625 are exact in binary: x 100 gives true ties, which
  // go to the even hundredth; the others are plain roundings.
  t.set("BoatSpeed", {0.125, 0.375, -0.125, 2.625, 0.0126, -7.0049});
  // 2.625 x 100 is 262.5, a tie that goes to the even 262 and gives 2.62, while 37.5 goes up to
  // 38. -7.0049 is no tie: -700.49 rounds to -700.
  LogTable r = roundTable(t, "2");
  EXPECT_EQ(r.num("BoatSpeed"), (NumericData{0.12, 0.38, -0.12, 2.62, 0.01, -7.0}));
  EXPECT_EQ(roundTable(t, "native"), t);
}
