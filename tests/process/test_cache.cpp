// The result cache: keys, the file manager's directory and files, and the
// serialisers of tables and processing states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <set>

#include "testutil.h"
#include "wakelore/core/errors.h"
#include "wakelore/input/parse_context.h"
#include "wakelore/process/cache.h"
#include "wakelore/process/serialization.h"

namespace wakelore::process {
namespace {

namespace fs = std::filesystem;
using testutil::captureStdout;
using testutil::stdoutOf;
using testutil::TempDir;
using ::testing::HasSubstr;

// A key joins an optional prefix, the text or its digest, the kind of value, the marker wltable1
// and, when one was given, the build string, with hyphens between them. The directory need not
// exist, because building a key asks nothing of it.
TEST(CacheKeys, DigestsAndTextKeys) {
  // Published MD5 test vectors (RFC 1321).
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");

  // Members are sorted at each level while arrays keep their order, the accented letter is written
  // as an escape, and a space follows each comma and colon. JSON keys are digests of this text, so
  // changing its spacing or escaping would turn stored values into misses.
  EXPECT_EQ(canonicalJson(Json::parse(R"({"b": 1, "a": [{"d": 2, "c": "\u00e9"}]})")),
            R"({"a": [{"c": "\u00e9", "d": 2}], "b": 1})");

  FileCacheManager plain(std::string("/nonexistent"));
  FileCacheManager built(std::string("/nonexistent"), std::nullopt, std::string("326e1ae"));
  EXPECT_EQ(plain.getValueKey(std::string("abc"), std::string("json")), "abc-json-wltable1");
  EXPECT_EQ(built.getValueKey(std::string("abc"), std::string("json"), std::string("pre")),
            "pre-abc-json-wltable1-326e1ae");
  // Both objects hold the same members in a different order, at the top and inside the array. They
  // must share one key, or equal requests would be stored twice.
  const Json a = Json::parse(R"({"files": [{"path": "x", "mtime": 1}], "parseKwArgs": {}})");
  const Json b = Json::parse(R"({"parseKwArgs": {}, "files": [{"mtime": 1, "path": "x"}]})");
  EXPECT_EQ(built.getValueKey(a, std::string("object")), built.getValueKey(b, std::string("object")));
  EXPECT_EQ(built.getValueKey(a, std::string("object")), md5Hex(canonicalJson(a)) + "-object-wltable1-326e1ae");

  // A text that is not one plain file name never reaches the file system as it is.
  for (const std::string& unsafe : std::vector<std::string>{"../escape", "a/b", ".hidden", "", std::string(200, 'x'), "sp ace"}) {
    SCOPED_TRACE(unsafe);
    // Path separators, a leading dot, a space, an empty text and a text of 200 characters each
    // switch the key to the digest, whose 32 hex digits always form a valid file name.
    EXPECT_EQ(plain.getValueKey(unsafe, std::string("blob")), md5Hex(unsafe) + "-blob-wltable1");
  }
}

TEST(FileCache, MissStoreHitAndReplace) {
  TempDir dir;
  const fs::path cacheDir = dir / "cache";  // does not exist yet
  FileCacheManager cache(cacheDir.string(), std::nullopt, std::string("b1"));
  std::optional<std::string> value;
  // Reading before the directory exists counts as an ordinary miss: it logs a line and gives no
  // value, but does not throw.
  EXPECT_EQ(stdoutOf([&] { value = cache.getBlobValue(std::string("k")); }), "GET[File]: MISS k-blob-wltable1-b1\n");
  EXPECT_FALSE(value);

  std::string out = stdoutOf([&] { cache.setBlobValue(std::string("k"), "first"); });
  EXPECT_THAT(out, HasSubstr("STORE[File]: PUT k-blob-wltable1-b1 in "));
  EXPECT_TRUE(fs::is_directory(cacheDir));
  // Masking with perms::all leaves the nine permission bits, so this demands exactly 0700, with
  // nothing for group or others.
  EXPECT_EQ(fs::status(cacheDir).permissions() & fs::perms::all, fs::perms::owner_all);
  // captureStdout hands back what its callable returns, so a lambda run just for its effects
  // returns a dummy 0.
  captureStdout([&] {
    cache.setBlobValue(std::string("k"), "second");
    value = cache.getBlobValue(std::string("k"));
    return 0;
  });
  EXPECT_EQ(value, "second");
  // Nothing but the value's file: the temporary file was renamed into place.
  std::vector<std::string> names;
  // The iterator also lists names that start with a dot, so a temporary file left by either store
  // would show up here.
  for (const auto& e : fs::directory_iterator(cacheDir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"k-blob-wltable1-b1"}));

  Json json = Json::parse(R"({"x": [1, 2.5, "t"]})");
  std::optional<Json> back;
  captureStdout([&] {
    cache.setJsonValue(std::string("j"), json);
    back = cache.getJsonValue(std::string("j"));
    return 0;
  });
  EXPECT_EQ(back, json);

  // Two levels are missing here. A store creates the cache directory itself, as above, but not its
  // parents, so this one has to fail with an error.
  FileCacheManager orphan((dir / "no" / "parent").string());
  EXPECT_THROW(captureStdout([&] {
                 orphan.setBlobValue(std::string("k"), "x");
                 return 0;
               }),
               WakeloreError);
}

// The flush goes by the form of the file names, not by a record of what this manager stored. That
// is why a leftover temporary file and a value from another build go too, although neither was
// written through this manager.
TEST(FileCache, FlushRemovesOnlyTheCachesOwnFiles) {
  TempDir dir;
  FileCacheManager cache(dir.path().string(), std::nullopt, std::string("b1"));
  captureStdout([&] {
    cache.setBlobValue(std::string("one"), "1");
    // A JSON key is stored under its digest, so the flush meets this form of name as well as the
    // readable one.
    cache.setBlobValue(Json{{"k", 2}}, "2", "object");
    return 0;
  });
  dir.write("notes.txt", "mine");
  // This name contains the marker but lacks the form of a key, so a flush that merely searched for
  // the marker would delete a user's file.
  dir.write("photo-wltable1.jpg", "mine too");
  dir.write(".old-blob-wltable1-a0.tmp-Ab12Cd", "left by a crash");
  dir.write("other-blob-wltable1-a0", "another build's value");
  cache.flush_all();
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"notes.txt", "photo-wltable1.jpg"}));

  std::optional<std::string> value;
  captureStdout([&] {
    cache.setBlobValue(std::string("one"), "again");
    value = cache.getBlobValue(std::string("one"));
    return 0;
  });
  EXPECT_EQ(value, "again");
}

TEST(FileCache, DefaultDirectoryIsPrivateAndNeverALink) {
  const std::string suffix = "cachetest" + std::to_string(::getpid());
  FileCacheManager cache(std::nullopt, suffix);
  const fs::path expected = fs::temp_directory_path() / ("wakelore-" + std::to_string(::getpid()) + "-" + suffix);
  EXPECT_EQ(cache.tmpDir(), expected.string());
  // Process ids are reused, so an earlier run may have left a directory at this path, and creating
  // the link below would then fail.
  fs::remove_all(expected);

  TempDir elsewhere;
  // With the link in place, a manager that just checked for an existing directory would follow it
  // and write into the other one.
  fs::create_directory_symlink(elsewhere.path(), expected);
  EXPECT_THAT(
      [&] {
        try {
          captureStdout([&] {
            cache.setBlobValue(std::string("k"), "x");
            return 0;
          });
        } catch (const WakeloreError& e) {
          return std::string(e.what());
        }
        return std::string();
      }(),
      HasSubstr("is a symbolic link"));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  // This removes the link, not the directory it points to. The store that follows uses the same
  // manager, so the earlier refusal must not stick.
  fs::remove(expected);

  captureStdout([&] {
    cache.setBlobValue(std::string("k"), "x");
    return 0;
  });
  struct stat st {};
  // lstat does not follow links, so S_ISDIR proves that the path is a real directory and not a
  // link to one.
  ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(expected);
}

LogTable mixedTable() {
  LogTable t;
  // The first stamp has a fraction down to single nanoseconds. A double holding seconds since 1970
  // could not keep it, so a serialiser has to carry whole nanoseconds.
  t.index = {1718360100LL * kNanosPerSecond + 123456789, 1718360101LL * kNanosPerSecond, 1718360102LL * kNanosPerSecond};
  t.columns.emplace_back("SOG", NumericData{1.5, kNaN, -0.0});
  t.columns.emplace_back("Sail", TextData{std::string("J1"), std::nullopt, std::string("")});
  t.columns.emplace_back("Lat", NumericData{50.1, 50.2, 1e-300});
  t.attrs.name = "race 1";
  t.attrs.avoidMerge = true;
  t.attrs.uuid = "u-1";
  return t;
}

// An ASSERT that fails in here leaves this helper alone, and the calling test goes on with its
// next check. The assertions on column count and kind come first because the loops index and read
// the columns on the strength of them.
void expectSameTable(const LogTable& got, const LogTable& want) {
  EXPECT_EQ(got.index, want.index);
  EXPECT_EQ(got.columnNames(), want.columnNames());
  EXPECT_EQ(got.attrs, want.attrs);
  ASSERT_EQ(got.cols(), want.cols());
  for (std::size_t c = 0; c < want.cols(); ++c) {
    ASSERT_EQ(got.columns[c].isText(), want.columns[c].isText());
    if (want.columns[c].isText()) {
      EXPECT_EQ(got.columns[c].texts(), want.columns[c].texts());
      continue;
    }
    for (std::size_t r = 0; r < want.rows(); ++r) {
      double g = got.columns[c].numbers()[r], w = want.columns[c].numbers()[r];
      // NaN is unequal to itself, so comparing the vectors whole would fail on equal tables. The
      // sign bit is checked apart because -0.0 == 0.0 holds and would hide a lost sign.
      if (std::isnan(w)) {
        EXPECT_TRUE(std::isnan(g));
      } else {
        EXPECT_EQ(std::signbit(g), std::signbit(w));
        EXPECT_EQ(g, w);
      }
    }
  }
}

TEST(Serialization, TablesRoundTripInEveryForm) {
  const HDFSerialization lz4("blosc:lz4", 9), zlib("zlib", 5), none;
  const ObjectSerialization object;
  EXPECT_EQ(lz4.formatKey(), "HDFSerialization(complib=blosc:lz4complevel=9)");
  EXPECT_EQ(none.text(), "HDFSerialization(complib=zlib complevel=0)");
  EXPECT_EQ(object.formatKey(), "ObjectSerialization()");
  LogTable big;
  // 100,000 rows with an 8-byte stamp and an 8-byte number each make the 1.6 million bytes that
  // the size check below refers to.
  for (int i = 0; i < 100000; ++i) big.index.push_back(i * kNanosPerSecond);
  big.columns.emplace_back("AWA", NumericData(100000, 12.5));
  for (const TableSerializer* s : std::initializer_list<const TableSerializer*>{&lz4, &zlib, &none, &object}) {
    SCOPED_TRACE(s->text());
    expectSameTable(s->deserialize(s->serialize(mixedTable())), mixedTable());
    expectSameTable(s->deserialize(s->serialize(LogTable())), LogTable());
    expectSameTable(s->deserialize(s->serialize(big)), big);
  }
  // LZ4 at level 9 shrinks a constant column far below its 1.6 MB.
  EXPECT_LT(lz4.serialize(big).size(), 200000u);
  // The image is an HDF5 file: the signature opens it.
  EXPECT_EQ(lz4.serialize(mixedTable()).substr(0, 8), std::string("\x89HDF\r\n\x1a\n"));
}

TEST(Serialization, DamagedBytesFailCleanly) {
  const ObjectSerialization object;
  const HDFSerialization lz4("blosc:lz4", 9);
  const std::string good = object.serialize(mixedTable());
  // Each proper prefix is tried, from no bytes at all to one byte short, so a length or count cut
  // off anywhere must be noticed and not read past the end.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_THROW(object.deserialize(std::string_view(good).substr(0, cut)), WakeloreError);
  }
  const std::string image = lz4.serialize(mixedTable());
  // The cuts give no bytes, one byte less than the 8-byte HDF5 signature, and an image whose
  // signature is whole but whose contents stop halfway.
  for (std::size_t cut : {std::size_t{0}, std::size_t{7}, image.size() / 2})
    EXPECT_THROW(lz4.deserialize(std::string_view(image).substr(0, cut)), WakeloreError);
  // These bytes are complete but belong to the other table form, so the HDF5 reader must refuse
  // them as well.
  EXPECT_THROW(lz4.deserialize(good), WakeloreError);
}

TEST(Serialization, StatesKeepPolarsRaceInfoAndContext) {
  ProcessState state(std::vector<LogTable>{mixedTable(), LogTable()});
  auto polar = std::make_shared<PolarData>();
  polar->bspIndexed = std::vector<PolarPoint>{{6, 45, 5.5}, {10, 150, 8}};
  // The NaN target at 10 must come back as a key with a missing value; dropping the pair would
  // shorten the series.
  polar->upwindTwa = TargetSeries::fromPairs({{6, 44}, {10, kNaN}}, "t");
  polar->downwindModels.set("BoatSpeed", TargetSeries::fromPairs({{6, 6.5}}, "t"));
  state.polarData = polar;
  state.parsedRaceInfo = Json::parse(R"({"races": [], "events": [{"time": "2024-06-14T10:15:00.000000Z"}]})");
  ParseOptions options;
  options.set("boatLength", 12.0);
  state.parseContext = std::make_shared<ParseContext>(options);
  state.parseContext->utcoffset = 120;
  state.parseContext->fileStats = Json::parse(R"([{"fileName": "a.csv"}])");

  const ObjectSerialization tables;
  ProcessState back = deserializeState(serializeState(state, tables), tables);
  ASSERT_EQ(back.dfs.size(), 2u);
  expectSameTable(back.dfs[0], mixedTable());
  // An empty table keeps its place in the list, so the positions of the tables in a state survive
  // the round trip.
  EXPECT_TRUE(back.dfs[1].empty());
  ASSERT_TRUE(back.polarData);
  EXPECT_EQ(back.polarData->bspIndexed, polar->bspIndexed);
  ASSERT_TRUE(back.polarData->upwindTwa);
  EXPECT_EQ(back.polarData->upwindTwa->keys(), (std::vector<double>{6, 10}));
  EXPECT_TRUE(std::isnan(back.polarData->upwindTwa->values()[1]));
  EXPECT_EQ(back.polarData->downwindModels, polar->downwindModels);
  EXPECT_EQ(back.parsedRaceInfo, state.parsedRaceInfo);
  ASSERT_TRUE(back.parseContext);
  EXPECT_EQ(back.parseContext->utcoffset, 120);
  EXPECT_EQ(back.parseContext->fileStats, state.parseContext->fileStats);
  EXPECT_EQ(back.parseContext->parseKwArgs.values, options.values);
  // The timestamp has to be carried over from the stored context, not made anew when the state is
  // read.
  EXPECT_EQ(back.parseContext->parseTimestamp, state.parseContext->parseTimestamp);

  // A state written with one table form is not read with another.
  EXPECT_THROW(deserializeState(serializeState(state, tables), HDFSerialization()), WakeloreError);
}

}  // namespace
}  // namespace wakelore::process
