/*
 * Tests the two GeoRacing readers, one for binary minute blocks and one for JSON positions, which
 * both return one table per actor. For the binary form, helpers build a block from a list of
 * actors and a number of sample slots, and a file handle supplies the name from which the reader
 * takes the date. Latitude grows with the slot number, so a latitude in a result tells which slot
 * was read. The tests cover slot and time arithmetic, skipped samples, damaged files and error
 * messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/time.h"
#include "wakelore/formats/georacing.h"
#include "wakelore/input/handles.h"

namespace wakelore {
namespace {

using ::testing::HasSubstr;

// A block stores just a minute of the day, so the date has to come from the file name, which this
// handle supplies.
class NamedBytes : public BytesFileHandle {
 public:
  NamedBytes(std::string bytes, std::string name) : BytesFileHandle(std::move(bytes)), name_(std::move(name)) {}
  std::optional<std::string> getName() const override { return name_; }

 private:
  std::string name_;
};

// Writes the low n bytes of v, highest first, as the block and actor headers need; the sample
// coordinates are little-endian instead.
void be(std::string& s, unsigned v, int n) {
  for (int i = n - 1; i >= 0; --i) s += char((v >> (8 * i)) & 0xFF);
}

struct Actor {
  unsigned id;
  // Read as signed 16 bits. A positive n means one sample every n seconds, so 60 / n slots a
  // minute; a negative one means that many samples per second: 65532 is -4, giving 240 slots.
  unsigned interval;  // as stored
  // First and last slot in use, counted from the actor's own first slot. Each is written as one
  // byte, so values must stay below 256.
  unsigned first, last;
};

// A minute block: header, actor headers, then `slots` samples of 39 bytes,
// each holding latitude 50 + slot / 1000 and longitude -1 (marker 1), unless
// the slot is listed in `invalid` (marker 0) or `zero` (position 0, 0).
std::string block(unsigned minute, const std::vector<Actor>& actors, std::size_t slots,
                  std::vector<std::size_t> invalid = {}, std::vector<std::size_t> zero = {}, int sizeDelta = 0) {
  std::string s;
  s += char(2);
  be(s, unsigned(actors.size()), 2);
  be(s, minute, 2);
  // The header and each actor header take 9 bytes. sizeDelta falsifies the stored size alone; the
  // bytes that follow stay the same.
  be(s, unsigned(9 + 9 * actors.size() + 39 * slots + sizeDelta), 4);
  for (const Actor& a : actors) {
    be(s, a.id, 4);
    s += char(1);
    be(s, a.interval, 2);
    s += char(a.first);
    s += char(a.last);
  }
  for (std::size_t i = 0; i < slots; ++i) {
    // The marker is at byte 0, longitude at 9 and latitude at 17; the rest stays zero.
    std::string sample(39, '\0');
    sample[0] = std::find(invalid.begin(), invalid.end(), i) == invalid.end() ? 1 : 0;
    bool atZero = std::find(zero.begin(), zero.end(), i) != zero.end();
    double lon = atZero ? 0 : -1, lat = atZero ? 0 : 50 + double(i) / 1000;
    std::memcpy(&sample[9], &lon, 8);  // little-endian host, as the file stores them
    std::memcpy(&sample[17], &lat, 8);
    s += sample;
  }
  return s;
}

std::vector<LogTable> readBinary(const std::string& bytes, std::string* out = nullptr,
                                 const std::string& name = "2019_06_15_positions.bin") {
  std::vector<FileHandlePtr> handles{std::make_shared<NamedBytes>(bytes, name)};
  return testutil::captureStdout([&] { return georacing::readBinaryHandles(handles); }, out);
}

TEST(GeoRacing, SlotsAndTimesFollowTheSampleInterval) {
  struct Case {
    unsigned interval;
    unsigned index;
    const char* time;  // minute 600 of 2019-06-15 is 10:00
  };
  for (const Case& c : {Case{2, 10, "2019-06-15T10:00:20.000000Z"}, Case{1, 59, "2019-06-15T10:00:59.000000Z"},
                        Case{65535, 3, "2019-06-15T10:00:03.000000Z"},
                        Case{65532, 5, "2019-06-15T10:00:01.250000Z"}}) {
    SCOPED_TRACE(c.interval);
    // First and last are the same slot, so one sample is read. Slot 10 at interval 2 lies at 20 s,
    // and slot 5 at four per second at 1.25 s.
    auto tables = readBinary(block(600, {{7, c.interval, c.index, c.index}}, c.index + 1));
    ASSERT_EQ(tables.size(), 1u);
    ASSERT_EQ(tables[0].rows(), 1u);
    EXPECT_EQ(formatIsoMicros(tables[0].index[0]), c.time);
    EXPECT_DOUBLE_EQ(tables[0].num("Lat")[0], 50 + c.index / 1000.0);
    EXPECT_EQ(tables[0].attrs.actorId, "7");
    EXPECT_EQ(tables[0].attrs.name, "7");
    EXPECT_TRUE(tables[0].attrs.avoidJoin && tables[0].attrs.avoidMerge);
  }
}

TEST(GeoRacing, ActorsTakeTheirSlotsInTurn) {
  // Actor 1 (interval 2) owns 30 slots, actor 2 (-4) the next 240; actor 1 uses only 0..1.
  std::string b = block(0, {{1, 2, 0, 1}, {2, 65532, 0, 2}}, 30 + 3, {1}, {31});
  auto tables = readBinary(b);
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].rows(), 1u);  // slot 1 has marker 0
  ASSERT_EQ(tables[1].rows(), 2u);  // slot 31 lies at 0, 0
  EXPECT_DOUBLE_EQ(tables[1].num("Lat")[0], 50.030);
  EXPECT_DOUBLE_EQ(tables[1].num("Lat")[1], 50.032);
  // The dropped sample does not shift the later one: the actor's slot 2 at four per second is
  // still 0.5 s.
  EXPECT_EQ(formatIsoMicros(tables[1].index[1]), "2019-06-15T00:00:00.500000Z");

  // An actor with interval 0 is reported; the next one starts at its slot.
  std::string out;
  tables = readBinary(block(0, {{1, 0, 0, 0}, {2, 1, 0, 0}}, 1), &out);
  // The number is the place in the actor list, not the id, which is 1 here.
  EXPECT_THAT(out, HasSubstr("Error reading actor 0"));
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].attrs.actorId, "2");
  EXPECT_DOUBLE_EQ(tables[0].num("Lat")[0], 50);

  // Blocks of one file and of several files continue the same actor.
  tables = readBinary(block(0, {{5, 60, 0, 0}}, 1) + block(1, {{5, 60, 0, 0}}, 1));
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(formatIsoMicros(tables[0].index[1]), "2019-06-15T00:01:00.000000Z");
}

TEST(GeoRacing, BadFilesFailWithAClearMessage) {
  struct Case {
    std::string bytes, name, error;
  };
  std::string v3 = block(0, {{1, 1, 0, 0}}, 1);
  // The first byte of a block is its version.
  v3[0] = 3;
  // The falsified sizes are 0 for one actor and 66 - 49 = 17 for two, whose headers alone need 27
  // bytes. The packet log fails at its first byte, 0x10, read as version 16.
  const Case cases[] = {
      {block(0, {{1, 1, 0, 0}}, 1), "positions.bin", "Georacing: require date in positions.bin filename (error: "},
      {block(0, {{1, 1, 0, 0}}, 1), "2019_02_30_positions.bin", "2019-2-30 is no date"},
      {v3, "2019_06_15_b.bin", "Only numVersion=2 is supported, got 3"},
      {block(0, {{1, 1, 0, 0}}, 1, {}, {}, -(9 + 9 + 39)), "2019_06_15_b.bin", "too small for its 1 actors"},
      {block(0, {{1, 1, 0, 0}, {2, 1, 0, 0}}, 1, {}, {}, -(9 + 39 + 1)), "2019_06_15_b.bin", "too small"},
      // A DLE-framed packet log from other equipment
      {std::string("\x10\xb1\x00\x01\x00\x03\x10\x03\x10\xb3\x00\x00\x10\x03", 14), "2019_06_15_b.bin",
       "Only numVersion=2 is supported, got 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      readBinary(c.bytes, nullptr, c.name);
      // Reached when nothing was thrown. An exception of another type passes the catch and fails
      // the test too.
      ADD_FAILURE() << "no error";
    } catch (const WakeloreError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
  // A file cut inside a block keeps the samples before the cut.
  std::string out;
  std::string b = block(0, {{1, 1, 0, 5}}, 6);
  // The full block has 18 + 6 * 39 = 252 bytes. The 202 left hold 184 bytes of samples, which is
  // four whole ones and part of a fifth that is dropped.
  auto tables = readBinary(b.substr(0, b.size() - 50), &out);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].rows(), 4u);
  EXPECT_THAT(out, HasSubstr("the file ends inside the block at byte 0"));
}

TEST(GeoRacing, JsonPositionsBecomeOneTablePerActor) {
  std::string json = R"([
    {"time": "2019-06-15T10:00:00.000000Z", "positions": [{"id": 11, "lt": 47.5, "lg": -3.25}, {"id": 12, "lt": 47.6, "lg": -3.5}]},
    {"time": "2019-06-15T10:00:05.000000Z", "positions": [{"id": 11, "lt": 47.51, "lg": -3.26}]}
  ])";
  std::vector<FileHandlePtr> handles{std::make_shared<BytesFileHandle>(json)};
  auto tables = georacing::readJsonHandles(handles);
  // Positions are grouped by id across the time entries: 11 occurs in both and gets two rows, 12
  // in one.
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].attrs.actorId, "11");
  EXPECT_EQ(tables[0].num("Lat"), (NumericData{47.5, 47.51}));
  EXPECT_EQ(tables[0].num("Lon"), (NumericData{-3.25, -3.26}));
  EXPECT_EQ(formatIsoMicros(tables[0].index[1]), "2019-06-15T10:00:05.000000Z");
  EXPECT_EQ(tables[1].rows(), 1u);

  // In turn: an object where an array is expected, a time that cannot be read, and a position
  // without coordinates.
  for (std::string bad : {std::string(R"({"time": 1})"), std::string(R"([{"time": "x", "positions": []}])"),
                          std::string(R"([{"time": "2019-06-15T10:00:00Z", "positions": [{"id": 1}]}])")}) {
    std::vector<FileHandlePtr> hs{std::make_shared<BytesFileHandle>(bad)};
    try {
      georacing::readJsonHandles(hs);
      ADD_FAILURE() << bad;
    } catch (const FileFormatError& e) {
      EXPECT_THAT(e.what(), HasSubstr("temporary data: "));
    }
  }
}

}  // namespace
}  // namespace wakelore
