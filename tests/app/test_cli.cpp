// End-to-end runs of the built program: dispatch, option parsing, version and getFileTypes.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "wakelore/pipeline/versioninfo.h"

namespace fs = std::filesystem;
using wakelore::testutil::readFile;
using wakelore::testutil::runCli;
using wakelore::testutil::TempDir;

namespace {

// The two literals are joined at compile time, so the macro has to expand to a string literal, not
// to an expression.
const std::string kSample = WAKELORE_SOURCE_DIR "/examples/sample.nmea";

// Tests compare this text byte for byte, as the start of both the error output and the help
// output. A new command, a changed order or different column spacing must be made here as well as
// in the program.
const std::string kTopUsage =
    "usage: wakelore-cli <command> [<args>]\n"
    "\n"
    "    Supported commands:\n"
    "    convert         Convert log files\n"
    "    scrape          Scrape event data\n"
    "    kmlSplit        Split data from KML folders\n"
    "    mapping         Print file column mappings\n"
    "    twdDetect       Apply TWD detection\n"
    "    getFileTypes    Print file types\n"
    "    process         Process files and metadata\n"
    "    version         Show version information\n";

// Shared by the help test and the table of usage errors, which both need an exact match, including
// the wrapped second line and its indentation.
const std::string kGetFileTypesUsage =
    "usage: wakelore-cli getFileTypes [-h] [-o O] [--outFormat {text,json}]\n"
    "                                 file [file ...]\n";

// Splits on newlines and drops them. A final newline adds no empty element, so "a\n" and "a" both
// give one line, while blank lines in the middle are kept. Empty text gives an empty vector. A
// test that cares about the final newline must look at the raw text.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives an empty string when there are no lines, because back() on an empty vector is undefined.
std::string lastLine(const std::string& text) {
  auto all = lines(text);
  return all.empty() ? "" : all.back();
}

}  // namespace

// Usage errors exit with 2, whereas failures while working on files exit with 1 in the tests
// below. Standard output must stay empty so that a pipe never receives the usage text.
TEST(Dispatch, MissingOrWrongCommandIsAUsageError) {
  auto none = runCli({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, kTopUsage + "wakelore-cli: error: the following arguments are required: command\n");

  // Command names are case-sensitive.
  auto wrongCase = runCli({"Convert", "a.csv"});
  EXPECT_EQ(wrongCase.status, 2);
  EXPECT_EQ(wrongCase.out, "");
  EXPECT_EQ(wrongCase.err, kTopUsage +
                               "wakelore-cli: error: argument command: invalid choice: 'Convert' (choose from "
                               "'convert', 'scrape', 'kmlSplit', 'mapping', 'twdDetect', 'getFileTypes', "
                               "'process', 'version')\n");
}

TEST(Dispatch, HelpGoesToStandardOutputWithStatusZero) {
  // "--he" stands for any unambiguous beginning of a long option: it must act exactly like
  // "--help".
  for (const char* flag : {"-h", "--help", "--he"}) {
    SCOPED_TRACE(flag);
    auto r = runCli({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kTopUsage +
                         "\nBoat log file utility\n"
                         "\npositional arguments:\n"
                         "  {convert,scrape,kmlSplit,mapping,twdDetect,getFileTypes,process,version}\n"
                         "                        Subcommand to run\n"
                         "\noptions:\n"
                         "  -h, --help            show this help message and exit\n");
  }
  auto sub = runCli({"getFileTypes", "--help"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_EQ(sub.out, kGetFileTypesUsage +
                         "\nPrint file types\n"
                         "\npositional arguments:\n"
                         "  file                  input files\n"
                         "\noptions:\n"
                         "  -h, --help            show this help message and exit\n"
                         "  -o O                  output to file, or '-' for stdout (default)\n"
                         "  --outFormat {text,json}\n"
                         "                        output format\n");
}

// Each row must fail with status 2 and the sub-command's own usage, not the top-level one. The row
// with "-o" followed by "--outFormat" shows that an option name is not swallowed as the value of
// the option before it, and "JSON" shows that choices are case-sensitive.
TEST(Dispatch, SubCommandUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"getFileTypes"}, "the following arguments are required: file"},
      {{"getFileTypes", "a", "--bogus", "b"}, "unrecognized arguments: --bogus"},
      {{"getFileTypes", "--outFormat", "xml", "a"},
       "argument --outFormat: invalid choice: 'xml' (choose from 'text', 'json')"},
      {{"getFileTypes", "--outFormat", "JSON", "a"},
       "argument --outFormat: invalid choice: 'JSON' (choose from 'text', 'json')"},
      {{"getFileTypes", "a", "-o"}, "argument -o: expected one argument"},
      {{"getFileTypes", "-o", "--outFormat", "json", "a"}, "argument -o: expected one argument"},
      {{"getFileTypes", "--help=yes"}, "argument -h/--help: ignored explicit argument 'yes'"},
  };
  for (const auto& c : cases) {
    // The first row has only the command name, so its label falls back to args[0]; reading args[1]
    // there would run past the end.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    auto r = runCli(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kGetFileTypesUsage + "wakelore-cli getFileTypes: error: " + c.error + "\n");
  }
  // Stands outside the table because the loop prefixes the getFileTypes usage to each expected
  // error.
  auto version = runCli({"version", "extra"});
  EXPECT_EQ(version.status, 2);
  EXPECT_EQ(version.err, "usage: wakelore-cli version [-h]\nwakelore-cli version: error: unrecognized arguments: extra\n");
}

// The expected text carries a zero offset, so the result must not depend on the time zone of the
// machine. 1723735394 is 55394 seconds after midnight UTC, which is 15:23:14. Zero must come out
// as the epoch itself, not as a missing date.
TEST(Version, BuildDateIsWrittenInUtc) {
  EXPECT_EQ(wakelore::formatBuildDate(1723735394), "2024-08-15 15:23:14+00:00");
  EXPECT_EQ(wakelore::formatBuildDate(0), "1970-01-01 00:00:00+00:00");
}

TEST(Version, PrintsFourLines) {
  auto r = runCli({"version"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = lines(r.out);
  // An ASSERT rather than an EXPECT, since the checks below index got[0] to got[3] and must not
  // run on a shorter vector.
  ASSERT_EQ(got.size(), 4u) << r.out;
  // regex_match has to cover the whole line, so trailing text fails too. A build without git data
  // prints the fixed sentence instead of a seven-digit id and date, and both forms are accepted.
  EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(wakelore - [0-9a-f]{7} \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\+00:00\))")) ||
              got[0] == "wakelore - unknown revision (built outside git)")
      << got[0];
  EXPECT_TRUE(std::regex_match(got[1], std::regex(R"((GCC|Clang) - \d+\.\d+\.\d+ \(\S+, 64 bit\))"))) << got[1];
  EXPECT_TRUE(std::regex_match(got[2], std::regex(R"(HDF5 - \d+\.\d+\.\d+)"))) << got[2];
  // Accepts two or more number groups, so both "1.3" and "1.2.13" match.
  EXPECT_TRUE(std::regex_match(got[3], std::regex(R"(zlib - \d+\.\d+(\.\d+)*)"))) << got[3];
  // The same pairs the library returns, joined by " - ".
  auto info = wakelore::get_version_info();
  ASSERT_EQ(info.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i], info[i].first + " - " + info[i].second);
}

TEST(GetFileTypes, TextWritesOneLinePerInputInOrder) {
  TempDir dir;
  auto empty = dir.write("empty.log", "");
  auto junk = dir.write("junk.bin", std::string("\x01\x02\x03 no known layout \xff\xfe\n"));
  // The empty file is passed twice on purpose: repeated inputs are each reported, not merged.
  auto r = runCli({"getFileTypes", empty.string(), kSample, junk.string(), empty.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = lines(r.out);
  ASSERT_EQ(got.size(), 4u) << r.out;
  EXPECT_EQ(got[0], "empty");
  EXPECT_EQ(got[1], "txt.nmea");
  // rfind with position 0 can match only at the start, so this is a prefix test. Whatever follows
  // "unknown" is left open.
  EXPECT_EQ(got[2].rfind("unknown", 0), 0u) << got[2];
  EXPECT_EQ(got[3], "empty");
  // Checked on the raw output because lines() hides a missing final newline.
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(GetFileTypes, RemarksMadeWhileDetectingGoToStandardError) {
  TempDir dir;
  // An Expedition-like header over a time column that is not numeric: detection
  // remarks on it and settles on an unknown type.
  auto odd = dir.write("odd.csv", "UTC,BSP,Leeway\nnoon,5.1,2\nlater,5.2,2\n").string();
  // Both formats are run because a remark mixed into standard output would add a line to the text
  // form and break the single line of the JSON form.
  for (const std::string format : {"text", "json"}) {
    SCOPED_TRACE(format);
    auto r = runCli({"getFileTypes", "--outFormat", format, odd, kSample});
    ASSERT_EQ(r.status, 0) << r.err;
    auto got = lines(r.out);
    if (format == "text") {
      ASSERT_EQ(got.size(), 2u) << r.out;
      EXPECT_EQ(got[0].rfind("unknown", 0), 0u) << got[0];
      EXPECT_EQ(got[1], "txt.nmea");
    } else {
      ASSERT_EQ(got.size(), 1u) << r.out;
      EXPECT_EQ(got[0].rfind("[{\"filePath\": ", 0), 0u) << got[0];
    }
    EXPECT_NE(r.err.find("is not numeric"), std::string::npos) << r.err;
  }
}

TEST(GetFileTypes, JsonIsOneLineInInputOrder) {
  TempDir dir;
  auto b = dir.write("b.log", "");
  // Read from disk, so editing the sample does not break the expected JSON.
  auto sampleSize = std::to_string(fs::file_size(kSample));
  // "-o -" names standard output explicitly and must behave as if the option were absent.
  auto r = runCli({"getFileTypes", "--outFormat", "json", "-o", "-", b.string(), kSample});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"filePath\": \"" + b.string() + "\", \"fileType\": \"empty\", \"fileSize\": 0}, " +
                       "{\"filePath\": \"" + kSample + "\", \"fileType\": \"txt.nmea\", \"fileSize\": " +
                       sampleSize + "}]\n");

  // Non-ASCII characters of a path are escaped.
  dir.write("b\xc3\xb8" "at.log", "");
  auto escaped = runCli({"getFileTypes", "--outFormat", "json", (dir / "b\xc3\xb8" "at.log").string()});
  ASSERT_EQ(escaped.status, 0) << escaped.err;
  // The folder part is inserted unescaped, so this comparison holds only while the temporary path
  // itself needs no JSON escaping.
  EXPECT_EQ(escaped.out, "[{\"filePath\": \"" + dir.path().string() +
                             "/b\\u00f8at.log\", \"fileType\": \"empty\", \"fileSize\": 0}]\n");
}

TEST(GetFileTypes, OptionSpellingsAreEquivalent) {
  TempDir dir;
  auto a = dir.write("a.log", "").string();
  const std::string expected = "[{\"filePath\": \"" + a + "\", \"fileType\": \"empty\", \"fileSize\": 0}]\n";
  // Covers a value joined by "=", a shortened option name, options after the file, and a value
  // glued to a short option, with "--" ending the options before the file name.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"getFileTypes", "--outFormat=json", a},
           {"getFileTypes", "--outF", "json", a},
           {"getFileTypes", a, "--outFormat", "json"},
           {"getFileTypes", "-o-", "--outFormat", "json", "--", a},
       }) {
    SCOPED_TRACE(args[1]);
    auto r = runCli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
  }
}

TEST(GetFileTypes, OutputFileIsReplacedWhole) {
  TempDir dir;
  auto in = dir.write("in.log", "");
  // Longer than the new content, so writing over it without truncating would leave an old tail
  // behind and fail the comparison.
  auto out = dir.write("types.txt", "an older and much longer content\nsecond line\n");
  auto r = runCli({"getFileTypes", "-o", out.string(), in.string(), kSample});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile(out), "empty\ntxt.nmea\n");
  // Nothing but the input and the output is left in the folder.
  std::size_t entries = 0;
  // Counts in.log and types.txt; a leftover temporary file would make it three. The sample lies
  // outside this folder.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(GetFileTypes, UnreadableInputWritesNothing) {
  TempDir dir;
  auto good = dir.write("good.log", "");
  fs::create_directory(dir / "folder");
  // Two kinds of bad input: a path that does not exist and one that is a folder.
  for (const std::string& bad : {(dir / "missing.log").string(), (dir / "folder").string()}) {
    SCOPED_TRACE(bad);
    // The good file comes first, so its result is already known when the bad one fails. It still
    // must not reach the output file.
    auto fresh = runCli({"getFileTypes", "-o", (dir / "new.txt").string(), good.string(), bad});
    EXPECT_EQ(fresh.status, 1);
    EXPECT_EQ(fresh.out, "");
    EXPECT_NE(fresh.err.find(bad), std::string::npos) << fresh.err;
    EXPECT_FALSE(fs::exists(dir / "new.txt"));

    // An existing output file keeps its content.
    auto old = dir.write("old.txt", "old\n");
    auto kept = runCli({"getFileTypes", "--outFormat", "json", "-o", old.string(), bad, good.string()});
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(readFile(old), "old\n");

    // The same rule for standard output: the line for the good file may not be printed until every
    // input has been read.
    auto toStdout = runCli({"getFileTypes", good.string(), bad});
    EXPECT_EQ(toStdout.status, 1);
    EXPECT_EQ(toStdout.out, "");
  }
}

TEST(GetFileTypes, UnwritableOutputFails) {
  TempDir dir;
  auto in = dir.write("in.log", "");
  auto r = runCli({"getFileTypes", "-o", (dir / "no-such-folder" / "out.txt").string(), in.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err, "");
  // The failure must be reported as an ordinary error, without the word "Unexpected" in its last
  // line. Empty error output would pass this check as well, which is why the line above rules it
  // out first.
  EXPECT_EQ(lastLine(r.err).find("Unexpected"), std::string::npos) << r.err;
}
