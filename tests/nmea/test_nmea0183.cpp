// NMEA 0183 decoding: values checked against numbers worked out by hand from the sentences.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include "wakelore/core/errors.h"
#include "nmea/nmea_test_helpers.h"
#include "testutil.h"
#include "wakelore/nmea/nmea_0183.h"

using namespace wakelore;

namespace {

// Callers rely on the shape '$' + body + '*hh' with no line ending. One test damages the last
// character as a checksum digit, and another cuts the sentence apart by fixed offsets.
std::string sentence(const std::string& body) { return testutil::nmeaSentence(body); }

// 2004-08-07 12:00:00 UTC
constexpr Nanos kT0 = 1091880000LL * kNanosPerSecond;

// A fix without speed, course or variation at 12:00:00 + s.
std::string baseFix(int s) {
  // The seconds are printed as two digits, so s must stay within 0 to 59 for the time to remain a
  // valid hhmmss.
  char body[128];
  std::snprintf(body, sizeof body, "GPRMC,1200%02d.00,A,4231.8291,N,08807.3033,W,,,070804,,", s);
  return sentence(body);
}

// The row counts asserted in this file are counts of distinct fixes, so every table is built with
// these options.
ParseOptions noThinning() { return nmeatest::maxSampleRate(0); }

// Runs a new parser over the lines in order and builds the table, all inside the capture, so
// warnings from both stages land in out. Callers that don't need the text pass no pointer. An
// exception from the parser or the table passes through to the caller, and out must be filled even
// then, because the date range test reads it after a throw.
LogTable decode(const std::vector<std::string>& lines, std::string* out = nullptr) {
  Nmea0183Parser p(nullptr);
  return nmeatest::captureStdout(
      [&] {
        for (const auto& l : lines) p.parseLine(l);
        return p.to_table(noThinning());
      },
      out);
}

}  // namespace

// Each sentence sits between two fixes one second apart that carry no speed, course or variation.
// Its value must therefore come from the sentence itself and land in the row of the first fix.
TEST(Nmea0183, DecodedValuesMatchHandComputedOnes) {
  struct Case {
    std::string body;
    // This is the column after name mapping, not the name in the sentence: HEEL and Roll both end
    // up in Heel, while PITCH keeps its own spelling.
    std::string column;
    double expected;
  };
  // Positions are degrees and minutes run together: 4231.8291 is 42 + 31.8291 / 60 = 42.530485,
  // and W makes the longitude negative. Westerly variation and deviation are negative too. The
  // km/h row expects 5.39957 to within 1e-9, which means a factor of 0.539957; dividing 10 by
  // 1.852 gives about 5.399568 and would fail. SDDBT uses the metre field, and converts feet when
  // that is empty. PIIMU trim and heel change sign.
  const Case cases[] = {
      {"GPRMC,120000.00,A,4231.8291,N,08807.3033,W,5.5,138.92,070804,1.5,W,D", "Lat", 42 + 31.8291 / 60},
      {"GPRMC,120000.00,A,4231.8291,N,08807.3033,W,5.5,138.92,070804,1.5,W,D", "Lon", -(88 + 7.3033 / 60)},
      {"GPRMC,120000.00,A,4231.8291,N,08807.3033,W,5.5,138.92,070804,1.5,W,D", "SOG", 5.5},
      {"GPRMC,120000.00,A,4231.8291,N,08807.3033,W,5.5,138.92,070804,1.5,W,D", "COG", 138.92},
      {"GPRMC,120000.00,A,4231.8291,N,08807.3033,W,5.5,138.92,070804,1.5,W,D", "MagneticVariation", -1.5},
      {"GPRMC,120000.00,A,4231.8291,N,08807.3033,W,5.5,138.92,070804,1.5,W,D", "GpsQuality", 2},
      // Apparent wind of 338 degrees is 22 degrees on the port side.
      {"IIMWV,338,R,10,M,A", "AWA", -22},
      {"IIMWV,338,R,10,M,A", "AWS", 19.438444924406046},
      {"IIMWV,45.5,T,10,K,A", "TWA", 45.5},
      {"IIMWV,45.5,T,10,K,A", "TWS", 5.39957},
      {"SDVHW,231.3,T,229.9,M,6.6,N,12.3,K", "Heading", 231.3},
      {"SDVHW,231.3,T,229.9,M,6.6,N,12.3,K", "BoatSpeed", 6.6},
      // Heading, deviation (1.5 W), variation (1.3 E).
      {"SDHDG,229.8,1.5,W,1.3,E", "Heading_Mag", 229.8},
      {"SDHDG,229.8,1.5,W,1.3,E", "MagneticDeviation", -1.5},
      {"SDHDG,229.8,1.5,W,1.3,E", "MagneticVariation", 1.3},
      {"04HDM,186.5,M", "Heading_Mag", 186.5},
      {"GPHDT,274.07,T", "Heading", 274.07},
      {"WIMWD,10.5,T,8.4,M,12.0,N,6.2,M", "TWD", 10.5},
      {"WIMWD,10.5,T,8.4,M,12.0,N,6.2,M", "TWS", 12.0},
      {"GPVTG,138.92,T,,M,0.17,N,0.3,K", "SOG", 0.17},
      {"IIVDR,45,T,,M,2,M", "CurrentDirection", 45},
      {"IIVDR,45,T,,M,2,M", "CurrentSpeed", 2 * 1.9438444924406046},
      {"IIXDR,A,-3.5,D,HEEL,A,1.2,D,PITCH", "Heel", -3.5},
      {"IIXDR,A,-3.5,D,HEEL,A,1.2,D,PITCH", "PITCH", 1.2},
      // A leftover field at the front is ignored; the front group wins for a repeated name.
      {"IIXDR,X,A,2.9,D,TRIM,A,4.0,D,TRIM,P,1.026,B,BARO", "Trim", 2.9},
      {"IIXDR,X,A,2.9,D,TRIM,A,4.0,D,TRIM,P,1.026,B,BARO", "Baro", 1.026},
      {"YXXDR,A,0.19,D,Pitch,A,0.34,D,Roll", "Heel", 0.34},
      {"SDDBT,18.0,f,5.4,M,3.0,F", "Depth", 5.4},
      {"SDDBT,18.0,f,,M,3.0,F", "Depth", 18.0 * 0.3048},
      {"SDDPT,5.3,0.4,", "Depth", 5.3},
      {"AGRSA,1.26,A,,V", "Rudder", 1.26},
      {"PIIMU,0,2.0,180.5,-3.0", "Trim", -2.0},
      {"PIIMU,0,2.0,180.5,-3.0", "Heading", 180.5},
      {"PIIMU,0,2.0,180.5,-3.0", "Heel", 3.0},
      {"PIHRM,7,120", "HeartRate_7", 120},
      {"PICAD,2,88.5", "Cad_2", 88.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The RMC cases repeat the instant of the first fix, so they must merge into its row rather
    // than add a third one.
    LogTable t = decode({baseFix(0), sentence(c.body), baseFix(1)});
    // An assertion that stops the test is needed here, because the checks below index row 0.
    ASSERT_EQ(t.rows(), 2u);
    EXPECT_EQ(t.index[0], kT0);
    ASSERT_TRUE(t.hasNumeric(c.column)) << c.column;
    EXPECT_NEAR(t.num(c.column)[0], c.expected, 1e-9);
  }
}

// Fields that hold no finite number leave their metric missing; the rest of
// the sentence is still read.
TEST(Nmea0183, NonFiniteFieldsAreMissing) {
  struct Case {
    std::string body, missing, kept;
    double keptValue;
  };
  // The text 1e999 is well formed but too large for a double, so it counts as non-finite like the
  // spelled-out infinities. The last case has its own time, half a second after the first fix, so
  // its values need not be in row 0.
  const Case cases[] = {
      {"IIMWV,inf,R,10,N,A", "AWA", "AWS", 10},
      {"SDVHW,-Infinity,T,,M,6.5,N,,K", "Heading", "BoatSpeed", 6.5},
      {"SDVHW,231.3,T,,M,1e999,N,,K", "BoatSpeed", "Heading", 231.3},
      {"IIXDR,A,NaN,D,HEEL,A,1.5,D,TRIM", "Heel", "Trim", 1.5},
      {"GPRMC,120000.50,A,4231.8291,N,08807.3033,W,INF,12.5,070804,,", "SOG", "COG", 12.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    LogTable t = decode({baseFix(0), sentence(c.body), baseFix(1)});
    // A metric may be missing in two ways: the column does not exist at all, or it exists and
    // holds NaN in each row. Both pass.
    if (const NumericData* v = t.numOrNull(c.missing)) {
      for (double x : *v) EXPECT_TRUE(std::isnan(x)) << c.missing << " " << x;
    }
    ASSERT_TRUE(t.hasNumeric(c.kept));
    const NumericData& kept = t.num(c.kept);
    // The value is looked for in all rows because the row it belongs to differs between the cases.
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](double x) { return std::fabs(x - c.keptValue) < 1e-9; }));
  }
}

// Neither GGA nor GLL carries a date, so the row takes its instant from the ZDA sentence before
// it.
TEST(Nmea0183, PositionsFromGgaAndGllTimedByZda) {
  LogTable t = decode({
      sentence("GPZDA,032908.50,07,08,04,00,00"),  // two-digit year
      sentence("GPGGA,032908.379,4231.8291,S,08807.3033,E,2,05,1.6,209.8,M,-34.2,M,0.0,0000"),
  });
  ASSERT_EQ(t.rows(), 1u);
  // The index is 03:29:08.5 from ZDA, not the 08.379 written in the GGA sentence. 1091849348 is
  // 30652 s before kT0.
  EXPECT_EQ(t.index[0], 1091849348LL * kNanosPerSecond + 500'000'000);
  EXPECT_NEAR(t.num("Lat")[0], -(42 + 31.8291 / 60), 1e-12);
  EXPECT_NEAR(t.num("Lon")[0], 88 + 7.3033 / 60, 1e-12);
  EXPECT_EQ(t.num("GpsQuality")[0], 2);

  t = decode({
      sentence("GPZDA,032909,07,08,2004,00,00"),
      sentence("ECGLL,5119.881,N,00125.169,E,032909,A,D"),
      sentence("GPZDA,032910,07,08,2004,00,00"),
      sentence("ECGLL,5119.000,N,00125.000,E,032910,V,N"),  // invalid fix
  });
  // The second ZDA moves the clock on, but the GLL after it is marked V, so neither of them
  // produces a row.
  ASSERT_EQ(t.rows(), 1u);
  EXPECT_EQ(t.index[0], 1091849349LL * kNanosPerSecond);
  EXPECT_NEAR(t.num("Lat")[0], 51 + 19.881 / 60, 1e-12);
  // Longitude has three degree digits: 00125.169 is 1 degree and 25.169 minutes.
  EXPECT_NEAR(t.num("Lon")[0], 1 + 25.169 / 60, 1e-12);
}

TEST(Nmea0183, RmcDateAndInvalidFix) {
  // The RMC date is day, month, year, so 010203 is 1 February 2003. The second sentence is marked
  // V and must add no row, although its date and position are well formed.
  LogTable t = decode({sentence("GPRMC,235959.25,A,0100.000,N,00100.000,E,,,010203,,"),
                       sentence("GPRMC,000000,V,0200.000,N,00200.000,E,,,020203,,")});
  ASSERT_EQ(t.rows(), 1u);
  // 2003-02-01 23:59:59.25
  EXPECT_EQ(t.index[0], 1044143999LL * kNanosPerSecond + 250'000'000);
  // With the invalid fix alone there is no row to build a table from, and that is an error rather
  // than an empty table.
  EXPECT_THROW(decode({sentence("GPRMC,000000,V,0200.000,N,00200.000,E,,,020203,,")}), WakeloreError);
  // Dates that 64-bit nanoseconds cannot hold are damaged lines, not wrapped instants.
  std::string out;
  // Signed 64-bit nanoseconds since 1970 end in the year 2262, so 9999 would overflow. The line is
  // dropped with a warning, and the exception follows because nothing else was given.
  EXPECT_THROW(decode({sentence("GPZDA,120000,01,01,9999,00,00")}, &out), WakeloreError);
  EXPECT_NE(out.find("skipping: date out of range"), std::string::npos) << out;
}

TEST(Nmea0183, DamagedLinesAreReportedAndSkipped) {
  std::string good = sentence("GPHDT,100.0,T");
  std::string bad = good;
  // The last checksum digit is swapped for a different one that is still valid hex, so the line
  // fails on the comparison and not on its format.
  bad[bad.size() - 1] = bad[bad.size() - 1] == '0' ? '1' : '0';
  std::string out;
  LogTable t = decode({baseFix(0), bad, "# comment\x1b[31m", "$GPHD", baseFix(1), "$GPHDT,101.0,T", baseFix(2)}, &out);
  unsigned sum = 0;
  // The checksum is the XOR of the characters between '$' and '*'.
  for (char c : std::string("GPHDT,100.0,T")) sum ^= static_cast<unsigned char>(c);
  // This is the damaged value read from the line. The warning prints the computed sum first and
  // this one second, both in decimal.
  const unsigned expected = std::stoul(bad.substr(bad.size() - 2), nullptr, 16);
  EXPECT_NE(out.find("Warning: error parsing record '" + bad + "', skipping: Invalid NMEA 0183 checksum (" +
                     std::to_string(sum) + " != " + std::to_string(expected) + ")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("skipping: NMEA 0183 data missing $"), std::string::npos);
  EXPECT_NE(out.find("'$GPHD', skipping: NMEA 0183 too short"), std::string::npos);
  // Control characters of an echoed line are escaped.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_NE(out.find("\\x1b[31m"), std::string::npos);
  // The bad line gave nothing; the line without a checksum is accepted.
  ASSERT_EQ(t.rows(), 3u);
  // Had the damaged heading been accepted, 100.0 would stand here, since its line comes between
  // the first and second fix.
  EXPECT_TRUE(std::isnan(t.num("Heading")[0]));
  EXPECT_EQ(t.num("Heading")[1], 101.0);
}

TEST(Nmea0183, TimeStampWrapperGivesRecordedTime) {
  // The boat speed arrives 1.5 s after the first fix by the logger's clock, so
  // it belongs to the second fix, not to the first as its order alone would say.
  std::string out;
  // The fix is rewrapped by offset: substr(1, 5) is GPRMC, and the rest starts after the comma at
  // 6 and loses the three characters '*hh', hence size - 10. The wrapper counts milliseconds: 1000
  // matches 12:00:00 and 3000 matches 12:00:02, so 2500 is 12:00:01.5, half a second before the
  // second fix.
  LogTable t = decode({"$PISTE,1000," + baseFix(0).substr(1, 5) + "," + baseFix(0).substr(7, baseFix(0).size() - 10),
                       "$PISTE,2500,SDVHW,,T,,M,6.6,N,,K", "$PISTE,3000,GPRMC,120002.00,A,4231.8291,N,08807.3033,W,,,070804,,"},
                      &out);
  EXPECT_NE(out.find("(1 sentence chunks)"), std::string::npos) << out;
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_EQ(t.index[1], kT0 + 2 * kNanosPerSecond);
  EXPECT_TRUE(std::isnan(t.num("BoatSpeed")[0]));
  EXPECT_EQ(t.num("BoatSpeed")[1], 6.6);
}

TEST(Nmea0183, AdrenaNavigationSentencesMarksAndRaces) {
  std::string varXdr = "VarXdr";
  for (const char* name : {"Bsp_targ", "tgtTwa"}) {
    varXdr += std::string(",a,") + name;
    // Each declared field takes eight places: a type, a name and six more, which are filler here.
    for (int k = 0; k < 6; ++k) varXdr += ",x";
  }
  // Builds a PANAV sentence of 50 comma-separated fields, where f[i] is field i after the sentence
  // name and unset ones stay empty. Fields 46 and 48 hold the values of the two names declared in
  // varXdr, in that order.
  auto nav = [](const char* when, double bsp) {
    std::vector<std::string> f(50, "");
    f[0] = when;
    f[2] = "4700.000";
    f[3] = "N";
    f[4] = "00300.000";
    f[5] = "W";
    f[7] = "6.5";
    // std::to_string writes six decimals, and 6.200000 parses back to the same double as 6.2, so
    // the exact comparison below holds.
    f[11] = std::to_string(bsp);
    f[46] = "7.25";
    f[48] = "42";
    std::string body = "PANAV";
    for (const auto& x : f) body += "," + x;
    return sentence(body);
  };
  // The parser is driven directly instead of through decode because raceInfo is read from it after
  // the table is built.
  Nmea0183Parser p(nullptr);
  testing::internal::CaptureStdout();
  // The custom names are declared before the navigation sentences that carry their values. This
  // line, Anno and Seg have neither '$' nor checksum.
  p.parseLine(varXdr);
  p.parseLine(sentence("PAWPA,4700.600,N,00300.000,W,L,Pin"));
  p.parseLine(sentence("PAWPA,4700.600,N,00259.400,W,C,Committee"));
  // This mark has no readable position, so it must not be counted among the marks.
  p.parseLine(sentence("PAWPA,xx,x,,,9,Ignored"));
  p.parseLine("Anno,a;b;2024-05-01 10:00:00;d;Start soon");
  p.parseLine("Seg,Race 1;2024-05-01 10:05:00;2024-05-01 11:05:30");
  p.parseLine(nav("01/05/2024 10:05:00", 6.0));
  p.parseLine(nav("01/05/2024 10:05:01", 6.2));
  LogTable t = p.to_table(noThinning());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Found 2 custom Adrena fields"), std::string::npos);
  ASSERT_EQ(t.rows(), 2u);
  // The navigation date is day first: 01/05/2024 is 1 May, and the index is 10:05:00 UTC on that
  // day.
  EXPECT_EQ(t.index[0], 1714557900LL * kNanosPerSecond);
  EXPECT_NEAR(t.num("Lon")[0], -3.0, 1e-12);
  EXPECT_EQ(t.num("SOG")[0], 6.5);
  EXPECT_EQ(t.num("BoatSpeed")[1], 6.2);
  EXPECT_EQ(t.num("TargetBsp")[0], 7.25);
  EXPECT_EQ(t.num("TargetTwa")[0], 42);

  const auto& ri = p.raceInfo();
  ASSERT_EQ(ri["races"].size(), 1u);
  const auto& race = ri["races"][0];
  EXPECT_EQ(race["raceType"], "Race");
  EXPECT_EQ(race["time"], "2024-05-01T10:05:00.000000Z");
  // From 10:05:00 to 11:05:30 is 1 h 0 min 30 s, or 3630 s.
  EXPECT_EQ(race["raceDuration"], 3630.0);
  EXPECT_EQ(race["name"], "Race 1");
  // Only the start line: marks "1" and "3" are absent.
  ASSERT_EQ(race["course"]["elements"].size(), 1u);
  const auto& line = race["course"]["elements"][0];
  EXPECT_EQ(line["type"], "StartLine");
  EXPECT_NEAR(line["coord1"]["lat"].get<double>(), 47.01, 1e-12);
  // Both ends of the line lie at latitude 47.01, so the longitude tells them apart: 2 degrees 59.4
  // minutes west belongs to the mark sent with C.
  EXPECT_NEAR(line["coord2"]["lon"].get<double>(), -(2 + 59.4 / 60), 1e-12);
  EXPECT_EQ(ri["marks"].size(), 2u);
  ASSERT_EQ(ri["events"].size(), 1u);
  EXPECT_EQ(ri["events"][0]["comment"], "Start soon");
  EXPECT_EQ(ri["events"][0]["time"], "2024-05-01T10:00:00.000000Z");
}

TEST(Nmea0183, NumbersReadExactlyAsTheStandardParserDoes) {
  // Plain decimals take a shortcut; every text must still give the standard
  // parser's value to the last bit, or nothing where it gives nothing or no
  // finite number.
  auto standard = [](std::string_view text) -> std::optional<double> {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // std::from_chars refuses a leading plus, so one is removed first. As a result '+-1' reads as
    // -1, and parseDouble must agree.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Parsing has to reach the end of the text: '0x10' stops after the 0 and '12a' after the 12,
    // so both give nothing. The words inf and nan do parse, and the finite check rejects them.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  };
  std::vector<std::string> texts = {"0.1", "0.3", "2.675", "-0", "-0.0", ".5", "5.", "-.5", "+.5", " 12.5 ", "\t7\t",
                                    "007", "4807.038", "-4807.038", "123456789012345", "1234567890123456",
                                    "12345678901234.5", "0.000000000000001", "0.0000000000000001", "999999999999999",
                                    "1e3", "1E-5", "inf", "nan", "0x10", "", ".", "-", "+", "1.2.3", "12a", "--1", "+-1"};
  std::uint64_t state = 12345;
  // The seed is fixed, so each run tests the same texts. The unsigned product wraps modulo 2^64,
  // and the callers shift down to the high bits because the low bits of such a generator repeat
  // quickly.
  auto next = [&] { return state = state * 6364136223846793005ULL + 1442695040888963407ULL; };
  for (int i = 0; i < 20000; ++i) {
    // Up to 17 digits with the point anywhere, sometimes signed.
    const int digits = 1 + static_cast<int>(next() >> 60) % 17, point = static_cast<int>(next() >> 59) % (digits + 1);
    std::string t = next() >> 63 ? "-" : "";
    for (int d = 0; d < digits; ++d) {
      // With point at 0 the text starts with '.', and with point equal to digits the test never
      // matches, which leaves a whole number.
      if (d == point) t += '.';
      t += static_cast<char>('0' + (next() >> 58) % 10);
    }
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    const auto expected = standard(t), got = parseDouble(t);
    ASSERT_EQ(got.has_value(), expected.has_value()) << t;
    if (!got) continue;
    if (std::isnan(*expected)) {
      EXPECT_TRUE(std::isnan(*got)) << t;
    } else {
      // Comparing the bits also catches a lost sign of zero, since -0.0 == 0.0 holds for doubles.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*expected)) << t;
    }
  }
}

TEST(Nmea0183, NumberConversions) {
  EXPECT_FALSE(nmeaMinToDecimal("", "N"));
  EXPECT_FALSE(nmeaMinToDecimal("4231", "N"));
  // Zero degrees and 30 minutes is half a degree. The sign comes from W, as the digits have none.
  EXPECT_NEAR(*nmeaMinToDecimal("00030.0", "W"), -0.5, 1e-15);
  EXPECT_FALSE(nmeaSpeedToKnots("3", "X"));
  // The target marker moves to the front of the name, or becomes PercOfTarget at the end when it
  // has a percent sign. Its case does not matter.
  EXPECT_EQ(normalizeAdrenaFieldName("Heel_Target"), "TargetHeel");
  EXPECT_EQ(normalizeAdrenaFieldName("Bsp_TARG%"), "BspPercOfTarget");
  EXPECT_EQ(getTalkerModel("VW"), "Speed Log, Water Mechanical");
  EXPECT_EQ(getTalkerModel("PL"), "Proprietary Device");
  EXPECT_EQ(getTalkerModel("U3"), "User configured talker identifier");
  EXPECT_EQ(getTalkerModel("02"), "Unknown Device");
  EXPECT_EQ(talkerMnemonics.size(), 86u);
  // The second argument is the length of one unit in nanoseconds, so a count of milliseconds
  // passes 1'000'000. The results are compared exactly, down to the last nanosecond.
  EXPECT_EQ(parseDecimalNanos("1700000000123", 1'000'000), 1700000000123LL * 1'000'000);
  EXPECT_EQ(parseDecimalNanos("12.000000001", kNanosPerSecond), 12'000'000'001LL);
  EXPECT_FALSE(parseDecimalNanos("abc", kNanosPerSecond));
}
