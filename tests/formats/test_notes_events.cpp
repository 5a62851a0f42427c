// Race information from note-taking sources: the notes app's JSON export and KND event XML.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/formats/boatnotes.h"
#include "wakelore/formats/knd.h"
#include "wakelore/input/handles.h"

namespace wakelore {
namespace {

using ::testing::HasSubstr;

// Sail names are matched against exportSails after trimming, so " J2 " in the list and " J2" in
// the property meet. Of the four comma-separated pieces in "A3, J2,,Storm" only J2 reaches the
// event: A3 is not listed, one piece is empty, and Storm has the type Trysail.
TEST(Boatnotes, SailsAndNotesBecomeEvents) {
  // 645192000 s after 2001-01-01T00:00:00Z is 2021-06-12T12:00:00Z.
  BytesFileHandle h(R"({
    "exportSails": [{"sailName": " J2 ", "sailType": "HeadSail"}, {"sailName": "Storm", "sailType": "Trysail"}],
    "exportEvents": [
      {"eventType": "Sails", "eventTimestamp": 645192000, "eventDesc": "hoist", "eventProperty": "A3, J2,,Storm"},
      {"eventType": {"type": "Mark"}, "eventTimestamp": 645192060.5, "eventDesc": "Windward",
       "eventProperty": "Offset", "eventValue": 0.1},
      {"eventType": "Note", "eventTimestamp": 645192030, "eventDesc": "wind up", "eventProperty": "TWS"}
    ]})");
  // captureStdout passes on the value the lambda returns, so the parsed result is still available
  // while the reader's printing stays out of the test log.
  RaceInfo r = testutil::captureStdout([&] { return boatnotes::readJson(h); });
  const Json& e = r["events"];
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0]["eventType"], "SailsUp");
  EXPECT_EQ(e[0]["time"], "2021-06-12T12:00:00.000000Z");
  EXPECT_EQ(e[0]["sails"], Json::parse(R"([{"type": "Jib", "name": "J2"}])"));
  EXPECT_EQ(e[0]["comment"], "hoist");
  EXPECT_FALSE(e[0].contains("userEntry"));
  EXPECT_EQ(e[1]["comment"], "Note: wind up; TWS");  // sorted by time
  // An eventValue joins the property with an equals sign, giving "Offset=0.1". The note above has
  // a property but no value, so its "TWS" stands alone after the semicolon.
  EXPECT_EQ(e[2]["comment"], "Mark: Windward; Offset=0.1");
  // The stamp is 60.5 s after the first event's noon, so the fraction of a second has to survive
  // the conversion.
  EXPECT_EQ(e[2]["time"], "2021-06-12T12:01:00.500000Z");

  // An event without eventTimestamp cannot be placed in time and fails the whole read instead of
  // being dropped.
  BytesFileHandle missing(R"({"exportEvents": [{"eventType": "Note", "eventDesc": "x"}]})");
  EXPECT_THROW(testutil::captureStdout([&] { return boatnotes::readJson(missing); }), FileFormatError);
  BytesFileHandle notJson("[1, 2");
  EXPECT_THROW(testutil::captureStdout([&] { return boatnotes::readJson(notJson); }), FileFormatError);
}

// The sail list holds one item without a name, and it leaves out J2, which the events nevertheless
// hoist. Sails are separated by semicolons, with empty places kept, as in "M1;;;A2".
const char* kKnd = R"(<?xml version="1.0"?>
<daysail>
  <saillist><item name="M1" sailtype="Mainsail"/><item name="A2" sailtype="Asym Gennaker"/><item sailtype="Jib"/></saillist>
  <events>
    <event type="DayStart" date="2021-06-12" time="09:00:00" comments=" "/>
    <event type="SailsUp" date="2021-06-12" time="09:05:00" attribute="M1;J2;;"/>
    <event type="SailsUp" date="2021-06-12" time="09:10:00" attribute="M1;J2;;" comments="same again"/>
    <event type="SailsUp" date="2021-06-12" time="09:20:00" attribute="M1;;;A2"/>
    <event type="SailsUp" date="2021-06-12" time="09:25:00" attribute="M1;J2"/>
    <event type="ManualEntry" date="2021-06-12" time="10:00:00" attribute="Reef 1"/>
    <event type="MiscEvent" date="2021-06-12" time="10:30:00"/>
    <event type="MiscEvent" date="not a" time="date" comments="lost"/>
    <event type="DayStop" date="2021-06-12" time="17:00:00" comments="home"/>
  </events>
</daysail>)";

// Each SailsUp row states the full set of sails, and the reader reports the differences. Going
// from M1 and J2 to M1 and A2 at 09:20 local gives SailsDown for J2 and SailsUp for A2 at 07:20
// UTC. The unchanged set at 09:10 leaves only its comment, while the two-place attribute at 09:25
// and the MiscEvent without a comment leave nothing.
TEST(Knd, EventsAndSailChangesInTheChosenZone) {
  WAKELORE_REQUIRE_TZDATA();
  BytesFileHandle h(std::string("\xEF\x01\x02", 3) + kKnd);
  ParseOptions opts;
  opts.values["inputTimeZone"] = "Europe/Paris";  // UTC+2 in June
  std::string out;
  RaceInfo r = testutil::captureStdout([&] { return knd::readEventsXml(h, opts); }, &out);
  EXPECT_THAT(out, HasSubstr("Interpreting KND Event XML files in timezone Europe/Paris"));
  EXPECT_THAT(out, HasSubstr("Warning: skipping 3 invalid bytes ("));
  EXPECT_THAT(out, HasSubstr("not a date"));
  std::vector<std::string> seen;
  // Characters 11 to 15 of the ISO time are the hours and minutes, so each event shrinks to a
  // string such as "07:05 SailsUp" and order, time and type are compared together.
  for (const Json& e : r["events"]) seen.push_back(e["time"].get<std::string>().substr(11, 5) + " " + e["eventType"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"07:00 StartSailing", "07:05 SailsUp", "07:10 Comment", "07:20 SailsDown",
                                            "07:20 SailsUp", "08:00 Comment", "15:00 StopSailing", "15:00 SailsDown"}));
  const Json& e = r["events"];
  // A comment of blanks only counts as no comment and becomes null, not an empty string.
  EXPECT_TRUE(e[0]["comment"].is_null());
  EXPECT_EQ(e[1]["sails"], Json::parse(R"([{"type": "Main", "name": "M1"}, {"type": "Jib", "name": "J2"}])"));
  EXPECT_EQ(e[2]["comment"], "same again");
  EXPECT_EQ(e[3]["sails"], Json::parse(R"([{"type": "Jib", "name": "J2"}])"));
  EXPECT_EQ(e[4]["sails"], Json::parse(R"([{"type": "Spinnaker", "name": "A2"}])"));
  EXPECT_EQ(e[5]["comment"], "Reef 1");
  EXPECT_EQ(e[6]["comment"], "home");
  // The end of the day takes down whatever is still up, here M1 and A2, in an event that follows
  // StopSailing at the same time.
  EXPECT_EQ(e[7]["sails"].size(), 2u);

  // The first 300 characters end inside the event list, so the root element is never closed and
  // the XML cannot be parsed.
  BytesFileHandle broken(std::string(kKnd).substr(0, 300));
  EXPECT_THROW(testutil::captureStdout([&] { return knd::readEventsXml(broken); }), FileFormatError);
}

}  // namespace
}  // namespace wakelore
