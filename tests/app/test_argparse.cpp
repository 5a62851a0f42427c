// The option parser on its own, with a parser shaped like the larger
// sub-commands (many options, typed values, choices, flags, a required option).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/argparse.h"

using namespace wakelore::app;

namespace {

// The declaration order matters: usage, help and the list of missing arguments are all expected in
// this order. -r is the only required option, so successful parses below have to supply it.
ArgumentParser bigParser() {
  ArgumentParser p("wakelore-cli convert", "Convert log files");
  p.positional("file").nargs(Nargs::OneOrMore).help("one or more input files");
  p.option({"-o"}).help("output file");
  p.option({"--boatLength"}).type(ArgType::Float).help("length of boat in meters");
  p.option({"--gpsOffset"}).type(ArgType::Float).help("offset of the GPS position relative to boat (0=stern, 1=bow)");
  p.option({"--outFormat"}).choices({"csv", "hdf5", "json", "jsonl", "bravo", "bincols"});
  p.option({"--outRate"}).type(ArgType::Int);
  p.option({"--timeAdjustSeconds"}).type(ArgType::Float);
  p.option({"--inputTimeZone"}).help("Time zone identifier of time zone in which to interpret all files");
  p.option({"--inputTimeZoneRaceInfo"}).help("Time zone identifier of time zone in which to interpret race info files");
  p.flag({"--printRaceInfo"});
  p.option({"--outPrecision"}).choices({"fixed", "auto", "native"}).defaultValue("fixed");
  p.option({"-r", "--req"}).required().help(
      "a required option with a long help text that needs to be wrapped over more than a single line of the help "
      "output");
  return p;
}

// Continuation lines are indented by 28 columns, the length of "usage: wakelore-cli convert ". The
// first line ends at column 65; adding --gpsOffset would take it to 89, so it wraps. Required -r
// stands without brackets, and the positional comes last although it was declared first.
const std::string kBigUsage =
    "usage: wakelore-cli convert [-h] [-o O] [--boatLength BOATLENGTH]\n"
    "                            [--gpsOffset GPSOFFSET]\n"
    "                            [--outFormat {csv,hdf5,json,jsonl,bravo,bincols}]\n"
    "                            [--outRate OUTRATE]\n"
    "                            [--timeAdjustSeconds TIMEADJUSTSECONDS]\n"
    "                            [--inputTimeZone INPUTTIMEZONE]\n"
    "                            [--inputTimeZoneRaceInfo INPUTTIMEZONERACEINFO]\n"
    "                            [--printRaceInfo]\n"
    "                            [--outPrecision {fixed,auto,native}] -r REQ\n"
    "                            file [file ...]\n";

// Returns what follows the usage text of bigParser, so it suits only parsers of that shape. The
// checks are EXPECTs because the fatal ASSERT forms can't be used in a function that returns a
// value. "(no error)" equals none of the expected messages, so an accepted command line fails the
// caller's comparison.
std::string errorOf(const ArgumentParser& p, const std::vector<std::string>& args) {
  try {
    p.parse(args);
  } catch (const UsageError& e) {
    EXPECT_EQ(e.status(), 2);
    EXPECT_EQ(e.text().rfind(kBigUsage, 0), 0u) << e.text();
    return e.text().substr(kBigUsage.size());
  }
  return "(no error)";
}

}  // namespace

TEST(ArgParse, HelpLayout) {
  const auto p = bigParser();
  EXPECT_EQ(p.formatUsage(), kBigUsage);
  // Help texts start at column 24. "-r REQ, --req REQ" ends at column 19 and shares its line with
  // the text, while "--gpsOffset GPSOFFSET" ends at 23, too close to the text, and gets a line of
  // its own. Options declared without help show only their heading.
  EXPECT_EQ(p.formatHelp(), kBigUsage +
                                "\nConvert log files\n"
                                "\npositional arguments:\n"
                                "  file                  one or more input files\n"
                                "\noptions:\n"
                                "  -h, --help            show this help message and exit\n"
                                "  -o O                  output file\n"
                                "  --boatLength BOATLENGTH\n"
                                "                        length of boat in meters\n"
                                "  --gpsOffset GPSOFFSET\n"
                                "                        offset of the GPS position relative to boat (0=stern,\n"
                                "                        1=bow)\n"
                                "  --outFormat {csv,hdf5,json,jsonl,bravo,bincols}\n"
                                "  --outRate OUTRATE\n"
                                "  --timeAdjustSeconds TIMEADJUSTSECONDS\n"
                                "  --inputTimeZone INPUTTIMEZONE\n"
                                "                        Time zone identifier of time zone in which to\n"
                                "                        interpret all files\n"
                                "  --inputTimeZoneRaceInfo INPUTTIMEZONERACEINFO\n"
                                "                        Time zone identifier of time zone in which to\n"
                                "                        interpret race info files\n"
                                "  --printRaceInfo\n"
                                "  --outPrecision {fixed,auto,native}\n"
                                "  -r REQ, --req REQ     a required option with a long help text that needs to\n"
                                "                        be wrapped over more than a single line of the help\n"
                                "                        output\n");
  try {
    // Arguments are handled from left to right, so the bad number is reported before -h is
    // reached. Swapping the two, as below, gives help instead.
    p.parse({"a", "--boatLength", "x", "-h"});
    FAIL() << "expected an error";
  } catch (const UsageError& e) {
    EXPECT_EQ(e.status(), 2);  // the bad value comes first
  }
  try {
    // Help also travels as a UsageError, told apart by status 0. It ends the parse at once:
    // neither the bad value after it nor the missing -r is reported.
    p.parse({"a", "-h", "--boatLength", "x"});
    FAIL() << "expected help";
  } catch (const UsageError& e) {
    EXPECT_EQ(e.status(), 0);
    EXPECT_EQ(e.text(), p.formatHelp());
  }
}

TEST(ArgParse, Values) {
  const auto p = bigParser();
  // The smallest valid command line. Options left out read as absent or false, except
  // outPrecision, which has a default.
  auto none = p.parse({"a.csv", "-r", "x"});
  EXPECT_EQ(none.list("file"), std::vector<std::string>{"a.csv"});
  EXPECT_FALSE(none.has("o"));
  EXPECT_FALSE(none.optNum("boatLength"));
  EXPECT_FALSE(none.optInteger("outRate"));
  EXPECT_FALSE(none.flag("printRaceInfo"));
  EXPECT_EQ(none.str("outPrecision"), "fixed");
  // Asking with the wrong type or an undeclared name is a mistake in the program, not in the
  // user's input, hence logic_error rather than UsageError.
  EXPECT_THROW(none.num("outRate"), std::logic_error);  // declared as a whole number
  EXPECT_THROW(none.has("noSuchOption"), std::logic_error);

  // Packs the accepted spellings into one line. "-5" is a value because no declared option looks
  // like a negative number, "-rx" carries its value attached, and "--outPrec" is a prefix that
  // fits only one option. The blanks around 0.25 are ignored, "-" alone is an ordinary value, and
  // after "--" even "-c" is a file.
  auto all = p.parse({"a", "--boatLength", "1e3", "--outRate", "+5", "--timeAdjustSeconds", "-5", "b", "-rx",
                      "--gpsOffset= 0.25 ", "--outPrec=native", "--printRaceInfo", "-o", "-", "--", "-c"});
  // The positionals are gathered in order although options stand between "a" and "b".
  EXPECT_EQ(all.list("file"), (std::vector<std::string>{"a", "b", "-c"}));
  EXPECT_EQ(all.num("boatLength"), 1000.0);
  EXPECT_EQ(all.integer("outRate"), 5);
  EXPECT_EQ(all.num("timeAdjustSeconds"), -5.0);
  EXPECT_EQ(all.num("gpsOffset"), 0.25);
  EXPECT_EQ(all.str("req"), "x");
  EXPECT_EQ(all.str("outPrecision"), "native");
  EXPECT_EQ(all.str("o"), "-");
  EXPECT_TRUE(all.flag("printRaceInfo"));

  // "-.5" and "-1e400" count as negative numbers too, not as options. A float beyond the range of
  // double becomes infinite, whereas the Errors test expects an oversized integer to be rejected.
  auto special = p.parse({"a", "-r", "x", "--boatLength", "-.5", "--timeAdjustSeconds", "-1e400"});
  EXPECT_EQ(special.num("boatLength"), -0.5);
  EXPECT_TRUE(std::isinf(special.num("timeAdjustSeconds")));
}

// Several cases are near misses of accepted input. "--out" fits three options where "--outPrec"
// fits one. "--boatLength=" passes an empty text, which is a bad float, while "--boatLength
// --outRate" has no value at all because a declared option isn't taken as one. A choice containing
// an apostrophe is shown in double quotes.
TEST(ArgParse, Errors) {
  const auto p = bigParser();
  struct Case {
    std::vector<std::string> args;
    // Only the part after "error: ", without the newline; the loop below adds both.
    std::string message;
  } cases[] = {
      {{}, "the following arguments are required: file, -r/--req"},
      {{"a"}, "the following arguments are required: -r/--req"},
      {{"a", "-r", "x", "--out", "csv"}, "ambiguous option: --out could match --outFormat, --outRate, --outPrecision"},
      {{"a", "-r", "x", "--outRate", "5.0"}, "argument --outRate: invalid int value: '5.0'"},
      {{"a", "-r", "x", "--outRate", "99999999999999999999"}, "argument --outRate: invalid int value: '99999999999999999999'"},
      {{"a", "-r", "x", "--boatLength", "abc"}, "argument --boatLength: invalid float value: 'abc'"},
      {{"a", "-r", "x", "--boatLength="}, "argument --boatLength: invalid float value: ''"},
      {{"a", "-r", "x", "--boatLength", "--outRate", "3"}, "argument --boatLength: expected one argument"},
      {{"a", "-r", "x", "--outFormat", "gpx"},
       "argument --outFormat: invalid choice: 'gpx' (choose from 'csv', 'hdf5', 'json', 'jsonl', 'bravo', 'bincols')"},
      {{"a", "-r", "x", "--outFormat", "it's"},
       "argument --outFormat: invalid choice: \"it's\" (choose from 'csv', 'hdf5', 'json', 'jsonl', 'bravo', 'bincols')"},
      {{"a", "-r", "x", "--printRaceInfo=1"}, "argument --printRaceInfo: ignored explicit argument '1'"},
      {{"a", "-r", "x", "-z", "--zz=1"}, "unrecognized arguments: -z --zz=1"},
  };
  for (const auto& c : cases) {
    // Every case runs through the same comparison, so the trace is what tells which one failed.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(errorOf(p, c.args), "wakelore-cli convert: error: " + c.message + "\n");
  }
}

// Shows how arguments are shared out when a positional of open length stands between fixed ones.
TEST(ArgParse, PositionalCounts) {
  ArgumentParser p("prog");
  p.positional("first");
  p.positional("middle").nargs(Nargs::ZeroOrMore);
  p.positional("last").type(ArgType::Int);
  p.positional("extra").nargs(Nargs::Optional);
  EXPECT_EQ(p.formatUsage(), "usage: prog [-h] first [middle ...] last [extra]\n");

  // "first" and "last" must get one argument each, so "middle" takes the two between them. It is
  // served before "extra", which is left with nothing.
  auto four = p.parse({"a", "b", "c", "7"});
  EXPECT_EQ(four.str("first"), "a");
  EXPECT_EQ(four.list("middle"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(four.integer("last"), 7);
  EXPECT_FALSE(four.has("extra"));

  // With two arguments the required positionals use both, and "middle" is an empty list rather
  // than an error.
  auto two = p.parse({"a", "7"});
  EXPECT_TRUE(two.list("middle").empty());
  EXPECT_EQ(two.integer("last"), 7);

  try {
    p.parse({"a"});
    FAIL() << "expected an error";
  } catch (const UsageError& e) {
    // "a" goes to "first", so only "last" is reported; "middle" and "extra" may be empty and
    // aren't listed.
    EXPECT_EQ(e.text(), p.formatUsage() + "prog: error: the following arguments are required: last\n");
  }
  // A parser that declares a negative-number option reads such texts as options.
  ArgumentParser neg("prog");
  // Declaring -1 changes how "-1" is read throughout this parser: it now takes "v" as its value,
  // and x stays empty. The value is looked up under the name without its dash.
  neg.option({"-1"});
  neg.positional("x").type(ArgType::Float).nargs(Nargs::Optional);
  EXPECT_EQ(neg.parse({"-1", "v"}).str("1"), "v");
  ArgumentParser pos("prog");
  pos.positional("x").type(ArgType::Float);
  // The same text without such an option is a plain number for the positional.
  EXPECT_EQ(pos.parse({"-1"}).num("x"), -1.0);
}
