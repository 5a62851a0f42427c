/*
 * Pins down the exact text the JSON emitter writes and the nesting limit of the JSON reader. The
 * emitter tests build a value in memory and compare the output with literal strings, so a change
 * in spacing, key order, number form or escaping shows up here. Very deep documents are checked by
 * length and by their ends instead. The last tests go the other way, from text through
 * parseJsonInput, and look at which error comes out.
 */
#include "wakelore/core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "wakelore/core/errors.h"

namespace wakelore {
namespace {

TEST(JsonEmitter, CompactFormKeepsKeyOrderAndSeparators) {
  Json doc = Json::object();
  doc["zeta"] = 1;
  doc["alpha"] = Json::array({1.5, "x", nullptr, true, false, Json::object(), Json::array()});
  // The number is 2^64 - 1, which no signed 64-bit integer holds, so it must stay unsigned all the
  // way to the output.
  doc["mid"] = {{"b", -2}, {"a", 18446744073709551615ULL}};
  EXPECT_EQ(dumpJson(doc),
            R"({"zeta": 1, "alpha": [1.5, "x", null, true, false, {}, []], "mid": {"b": -2, "a": 18446744073709551615}})");
}

TEST(JsonEmitter, IndentedForm) {
  Json doc = {{"a", Json::array({1, Json::object({{"b", 2.0}})})}, {"c", Json::array()}};
  EXPECT_EQ(dumpJsonIndented(doc, 2),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": 2.0\n    }\n  ],\n  \"c\": []\n}");
  EXPECT_EQ(dumpJsonIndented(Json(3), 4), "3");
}

TEST(JsonEmitter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Bad UTF-8 gives one U+FFFD for each rejected byte, not one per sequence: the truncated E2 82
  // becomes two. The strings built with a length need it where a NUL would otherwise end them
  // early.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"\xe2\x82\xac", R"("\u20ac")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},  // above U+FFFF: surrogate pair
      // bytes that are not UTF-8: stray continuation, overlong, truncated, encoded surrogate
      {"a\x80z", R"("a\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  // Keys are escaped the same way.
  EXPECT_EQ(dumpJson(Json{{"\xc3\xa9", 1}}), R"({"\u00e9": 1})");
}

TEST(JsonEmitter, DoublesShortestAndAlwaysFloatLooking) {
  struct Case {
    double in;
    const char* out;
  };
  // Fixed notation runs from 0.0001 up to below 1e16; outside that range an exponent of at least
  // two digits is used. Whole numbers in fixed notation get ".0", so that they read back as
  // floating point.
  const Case cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {100000.0, "100000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.2345678901234568e+20, "1.2345678901234568e+20"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {-1.5e-07, "-1.5e-07"},
      {1.9438444924406046, "1.9438444924406046"},
      {123.456, "123.456"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumpJson(Json(c.in)), c.out);
    // Negative zero equals zero in this comparison, so only the string check above guards its
    // sign.
    EXPECT_EQ(std::strtod(c.out, nullptr), c.in) << c.out;  // round trip
  }
}

TEST(JsonEmitter, NonFiniteNumbersAreNull) {
  Json doc = Json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), 2.5});
  EXPECT_EQ(dumpJson(doc), "[null, null, null, 2.5]");
}

TEST(JsonEmitter, PlainJsonAndAppending) {
  nlohmann::json unordered = {{"k", Json::array({1, 2})}};
  EXPECT_EQ(dumpJson(unordered), R"({"k": [1, 2]})");
  std::string out = "[";
  appendJson(out, Json("x"));
  out += ", ";
  appendJsonDouble(out, std::nan(""));
  out += "]";
  EXPECT_EQ(out, R"(["x", null])");
}

TEST(JsonEmitter, DeepNestingDoesNotExhaustTheStack) {
  Json root = Json::array();
  Json* cur = &root;
  const int depth = 200000;
  for (int i = 0; i < depth; ++i) {
    cur->push_back(Json::array());
    // The pointer stays valid because the array holding the element gets no further push_back.
    cur = &(*cur)[0];
  }
  const std::string out = dumpJson(root);
  // There are depth + 1 arrays counting the root, and each gives two brackets: 400002 characters.
  ASSERT_EQ(out.size(), 2u * (depth + 1));
  EXPECT_EQ(out.substr(0, 3), "[[[");
  EXPECT_EQ(out.substr(out.size() - 3), "]]]");
}

template <class J>
void expectDepthLimit() {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_EQ(dumpJson(parseJsonInput<J>(nested(kMaxJsonDepth))).size(), 2u * kMaxJsonDepth);
  // The last input never closes its brackets, yet it must fail with the depth message, so the
  // limit has to act before the end of the text is reached.
  for (const std::string& deep : {nested(kMaxJsonDepth + 1), std::string(100000, '[') + std::string(100000, ']'),
                                   std::string(100000, '[')}) {
    try {
      parseJsonInput<J>(deep);
      ADD_FAILURE() << "accepted " << deep.size() << " bytes";
    } catch (const WakeloreError& e) {
      EXPECT_STREQ(e.what(), "nested deeper than 256 levels");
    }
  }
  // Malformed input within the limit still raises the library's own parse_error.
  EXPECT_THROW(parseJsonInput<J>("{\"a\": [1,"), nlohmann::json::parse_error);
}

TEST(JsonInput, NestingDeeperThanTheLimitIsRefused) {
  expectDepthLimit<Json>();
  expectDepthLimit<nlohmann::json>();
}

}  // namespace
}  // namespace wakelore
