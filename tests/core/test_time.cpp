/*
 * Checks date parsing, ISO formatting and floor division against tables of hand-set results.
 * Instants are 64-bit counts of nanoseconds, and a helper turns calendar fields into such counts
 * so that expected values read as dates. The parser tests compare the value, the zone offset and
 * the date flag. The formatter and division tests go to the ends of the 64-bit range, where
 * rounding or overflow would show.
 */
#include <gtest/gtest.h>

#include <limits>

#include "wakelore/core/time.h"

using namespace wakelore;

namespace {

// Dereferences the result of civilToNanos unchecked, so the arguments must form a real date inside
// the Nanos range. The fraction is in nanoseconds: .123456 s is passed as 123456000.
Nanos at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, Nanos frac = 0) {
  return *civilToNanos(y, mo, d, ((h * 60 + mi) * 60 + s) * kNanosPerSecond + frac);
}

}  // namespace

TEST(ParseDateTimeText, CommonNotations) {
  struct Case {
    const char* text;
    DateOrder order;
    // The clock reading minus the offset: 12:30 at -0530 is 18:00, with offset -(5 * 3600 + 30 *
    // 60) = -19800.
    Nanos utc;
    // Zero and nullopt differ: Z, GMT and UTC give 0, while text with no zone, or with the zone
    // name CEST, gives nullopt and keeps its clock reading as the value.
    std::optional<int> offset;
  };
  const Case cases[] = {
      {"2024-05-01T12:30:00.123456Z", DateOrder::Auto, at(2024, 5, 1, 12, 30, 0, 123456000), 0},
      {"2024-05-01 12:30:00+02:00", DateOrder::Auto, at(2024, 5, 1, 10, 30), 7200},
      {"2024-05-01T12:30-0530", DateOrder::Auto, at(2024, 5, 1, 18, 0), -19800},
      {"2024-05-01", DateOrder::DMY, at(2024, 5, 1), std::nullopt},
      {"20240501T123000Z", DateOrder::Auto, at(2024, 5, 1, 12, 30), 0},
      {"01/05/2024 12:30:00", DateOrder::DMY, at(2024, 5, 1, 12, 30), std::nullopt},
      {"01/05/2024 12:30:00", DateOrder::MDY, at(2024, 1, 5, 12, 30), std::nullopt},
      {"01/05/2024", DateOrder::Auto, at(2024, 1, 5), std::nullopt},  // month first unless told
      {"25/05/2024", DateOrder::MDY, at(2024, 5, 25), std::nullopt},  // impossible month: swapped
      {"01.05.24 07:08", DateOrder::DMY, at(2024, 5, 1, 7, 8), std::nullopt},
      {"24/05/01", DateOrder::YMD, at(2024, 5, 1), std::nullopt},
      {"2024/05/01 1:02:03.5 PM", DateOrder::DMY, at(2024, 5, 1, 13, 2, 3, 500000000), std::nullopt},
      {"5/1/2024 12:15 AM", DateOrder::Auto, at(2024, 5, 1, 0, 15), std::nullopt},
      {"1 May 2024 12:00 +01:00", DateOrder::Auto, at(2024, 5, 1, 11), 3600},
      {"May 1st, 2024", DateOrder::Auto, at(2024, 5, 1), std::nullopt},
      {"01-Sep-24", DateOrder::Auto, at(2024, 9, 1), std::nullopt},
      {"Wed, 01 May 2024 12:30:00 GMT", DateOrder::Auto, at(2024, 5, 1, 12, 30), 0},
      {"Tue Dec 15 02:15:41 UTC 2026", DateOrder::Auto, at(2026, 12, 15, 2, 15, 41), 0},
      {"2024-05-01 12:30:00 CEST", DateOrder::Auto, at(2024, 5, 1, 12, 30), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parseDateTimeText(c.text, c.order);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->value, c.utc) << c.text << " got " << formatIsoMicros(r->value);
    EXPECT_EQ(r->offsetSeconds, c.offset) << c.text;
    EXPECT_TRUE(r->hasDate) << c.text;
  }
}

TEST(ParseDateTimeText, TimeOnlyAndRejects) {
  auto t = parseDateTimeText("12:34:56.25");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->hasDate);
  // Without a date the value counts from midnight: 45296 s plus a quarter of a second.
  EXPECT_EQ(t->value, (12 * 3600 + 34 * 60 + 56) * kNanosPerSecond + 250000000);

  // Years 1 and 9999 are rejected although the dates exist, since 64-bit nanoseconds around 1970
  // reach only from 1677 to 2262.
  for (const char* bad : {"", "   ", "hello", "12.5", "2024-02-30", "2024-13-01", "25:00", "12:60",
                          "31/31/2024", "May 2024", "0001-01-01", "9999-12-31T23:59:59", "2024-05-01T12:30:00+25:00", "1/2/3/4", "NaN",
                          "2024-05-01 12:30:00 bogus", "13:00 PM", "99999999999999999999"}) {
    EXPECT_FALSE(parseDateTimeText(bad)) << bad;
  }
}

TEST(FormatIsoMicros, BeforeAndAfterEpoch) {
  // Digits below a microsecond are cut, not rounded: 1234567 ns prints as .001234, not .001235.
  EXPECT_EQ(formatIsoMicros(at(2024, 5, 1, 12, 0, 0, 1234567)), "2024-05-01T12:00:00.001234Z");
  EXPECT_EQ(formatIsoMicros(at(1969, 12, 31, 23, 59, 59)), "1969-12-31T23:59:59.000000Z");
  EXPECT_EQ(formatIsoMicros(kNaT), "NaT");
  // The first day an instant can hold starts before the range does.
  EXPECT_EQ(formatIsoMicros(kNaT + 1), "1677-09-21T00:12:43.145224Z");
  EXPECT_EQ(formatIsoMicros(std::numeric_limits<Nanos>::max()), "2262-04-11T23:47:16.854775Z");
}

TEST(FloorDivMod, RoundDownOnBothSidesOfZeroWithoutOverflow) {
  constexpr Nanos kDay = 86400 * kNanosPerSecond;
  struct Case {
    Nanos a, b, quotient, remainder;
  };
  // The quotient rounds towards minus infinity, so a nonzero remainder takes the sign of the
  // divisor: 7 / -2 gives -4 and -1. In the last case -106752 * kDay is below the 64-bit minimum,
  // so a remainder computed as a - quotient * b would overflow.
  for (const Case& c : {Case{7, 2, 3, 1}, Case{-7, 2, -4, 1}, Case{-8, 2, -4, 0}, Case{7, -2, -4, -1},
                        Case{-7, -2, 3, -1}, Case{0, 5, 0, 0},
                        Case{kNaT + 1, kDay, -106752, 763'145'224'193}}) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(floorDiv(c.a, c.b), c.quotient);
    EXPECT_EQ(floorMod(c.a, c.b), c.remainder);
  }
}
