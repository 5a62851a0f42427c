/*
 * Checks how repeated warnings are cut off and how long input is shortened for display. The
 * warning tests run their code under stdoutOf and search the captured text. A WarningScope applies
 * the limit while it lives and prints the left-over counts when it ends, so it has to be destroyed
 * inside the captured function.
 */
#include <gtest/gtest.h>

#include <string>

#include "testutil.h"
#include "wakelore/core/messages.h"

namespace wakelore {
namespace {

using testutil::stdoutOf;

// Lines of `text` that begin with `prefix`.
std::size_t countOf(const std::string& text, const std::string& prefix) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    if (text.compare(at, prefix.size(), prefix) == 0) ++n;
    // Without this break, npos + 1 would wrap to 0 and the loop would start over.
    if (text.find('\n', at) == std::string::npos) break;
  }
  return n;
}

TEST(Warnings, EachKindIsCutAfterItsLimitAndCountedAtTheEnd) {
  const std::string out = stdoutOf([] {
    WarningScope scope;
    // Warnings count as one kind by their format string, not their final text: 25 calls show
    // records 0 to 19 and leave 5 for the summary.
    for (int i = 0; i < 25; ++i) warn("Warning: bad record {} in {:.1f} {{x}}", i, 1.5);
    for (int i = 0; i < 3; ++i) warn("Warning: other {}", i);
    message("progress is never cut");
  });
  EXPECT_EQ(countOf(out, "Warning: bad record"), kWarningsShownPerKind);
  EXPECT_NE(out.find("Warning: bad record 19 in 1.5 {x}\n"), std::string::npos);
  EXPECT_EQ(out.find("Warning: bad record 20 "), std::string::npos);
  EXPECT_EQ(countOf(out, "Warning: other"), 3u);
  // The count comes last, after everything the run printed.
  const std::string tail = "progress is never cut\n... and 5 more like \"Warning: bad record ... in ... {x}\"\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

TEST(Warnings, EveryScopeCountsAfreshAndNoneMeansNoLimit) {
  auto many = [] {
    for (int i = 0; i < 30; ++i) warn("Warning: again {}", i);
  };
  // No scope is alive here, so all 30 lines appear.
  EXPECT_EQ(countOf(stdoutOf(many), "Warning: again"), 30u);
  for (int run = 0; run < 2; ++run) {
    const std::string out = stdoutOf([&] {
      WarningScope scope;
      many();
    });
    EXPECT_EQ(countOf(out, "Warning: again"), kWarningsShownPerKind) << out;
    EXPECT_NE(out.find("... and 10 more like \"Warning: again ...\""), std::string::npos) << out;
  }
}

TEST(Warnings, EchoedInputIsShortAndKeepsWholeCharacters) {
  EXPECT_FALSE(echoInput("short").clipped);
  EXPECT_EQ(echoInput("short").text, "short");
  EXPECT_EQ(excerpt(std::string(kMaxEchoedChars, 'a')), std::string(kMaxEchoedChars, 'a'));
  EXPECT_EQ(excerpt(std::string(1'000'000, 'a')), std::string(kMaxEchoedChars, 'a') + "...");
  // A two-byte character across the limit is left out whole.
  const std::string text = std::string(kMaxEchoedChars - 1, 'a') + "\xc3\xa9" + "tail";
  const EchoedInput shown = echoInput(text);
  EXPECT_TRUE(shown.clipped);
  EXPECT_EQ(shown.text, std::string(kMaxEchoedChars - 1, 'a'));
}

}  // namespace
}  // namespace wakelore
