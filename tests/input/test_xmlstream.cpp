// Times in XML tracks: ISO 8601 with offsets, and dates that 64-bit
// nanoseconds cannot hold, which are no time rather than a wrapped one.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "wakelore/input/xmlstream.h"

using namespace wakelore;

namespace {

TEST(XmlDateTime, IsoTimesAndDatesOutOfRange) {
  constexpr Nanos k2022_01_08_10h = Nanos{1641636000} * kNanosPerSecond;
  const struct {
    const char* text;
    std::optional<Nanos> want;
  } cases[] = {
      {"2022-01-08T10:00:00Z", k2022_01_08_10h},
      {" 2022-01-08T11:30:00+01:30\n", k2022_01_08_10h},
      {"2022-01-08T10:00:00.25Z", k2022_01_08_10h + 250'000'000},
      {"1010-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      // Inside the range as written, beyond it once the offset is taken off.
      {"2262-04-11T23:00:00-01:00", std::nullopt},
      {"2022-02-30T10:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parseXmlDateTime(c.text);
    EXPECT_EQ(got ? std::optional<Nanos>(got->value) : std::nullopt, c.want) << c.text;
  }
}

}  // namespace
