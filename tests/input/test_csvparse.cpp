#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <cmath>

#include "testutil.h"
#include "wakelore/input/csvparse.h"

using namespace wakelore;

namespace {

LogTable parse(std::string_view text, CsvReadOptions o = {}, bool tolerant = false) {
  return parseDelimitedText(text, o, "test.csv", tolerant);
}

NumericData nums(const LogTable& t, std::string_view name) {
  const auto* v = t.numOrNull(name);
  if (!v) ADD_FAILURE() << "no numeric column " << name;
  return v ? *v : NumericData{};
}

// Compares with NaN equal to NaN.
void expectNums(const LogTable& t, std::string_view name, NumericData want) {
  auto got = nums(t, name);
  ASSERT_EQ(got.size(), want.size()) << name;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got[i])) << name << "[" << i << "]";
    else
      EXPECT_DOUBLE_EQ(got[i], want[i]) << name << "[" << i << "]";
  }
}

TextData texts(std::initializer_list<std::optional<std::string>> v) { return TextData(v); }

}  // namespace

TEST(CsvParse, TypeIsDecidedOverTheWholeFile) {
  std::string text = "a,b,c\n";
  for (int i = 0; i < 3000; ++i) text += std::to_string(i) + ".50,1e3,-" + std::to_string(i) + "\n";
  text += "late text,+2.5, 7 \n";
  auto t = parse(text);
  ASSERT_EQ(t.rows(), 3001u);
  ASSERT_EQ(t.columnNames(), (std::vector<std::string>{"a", "b", "c"}));
  const auto* a = t.textOrNull("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ((*a)[0], "0.50");  // the original text, not a reformatted number
  EXPECT_EQ((*a)[3000], "late text");
  EXPECT_EQ(nums(t, "b")[3000], 2.5);
  EXPECT_EQ(nums(t, "c")[3000], 7);
  EXPECT_EQ(nums(t, "c")[2999], -2999);
  EXPECT_EQ(t.index[3000], 3000);
}

TEST(CsvParse, ReadingOptions) {
  {  // separator, decimal comma, preamble, comments, blank lines, NA markers
    CsvReadOptions o;
    o.sep = ';';
    o.decimal = ',';
    o.skiprows = 2;
    o.comment = '#';
    auto t = parse("preamble\nmore preamble\nx;y;z\n\n1,5;NA;a # note\n# whole comment\n   \n-2,25;n/a;1.5\n;3;\n", o);
    ASSERT_EQ(t.rows(), 3u);
    expectNums(t, "x", {1.5, -2.25, NAN});
    expectNums(t, "y", {NAN, NAN, 3});
    // a point is not the decimal mark here, so "1.5" keeps the column text
    EXPECT_EQ(*t.textOrNull("z"), texts({"a ", "1.5", std::nullopt}));
  }
  {  // quoting: separators, line ends and doubled quotes inside quotes; text after the closing quote
    auto t = parse("n,s\n1,\"a,b\"\n2,\"line\nbreak\"\n3,\"say \"\"hi\"\"\"\n4,\"x\"y\n5,\"7.5\"\n");
    EXPECT_EQ(*t.textOrNull("s"), texts({"a,b", "line\nbreak", "say \"hi\"", "xy", "7.5"}));
    expectNums(t, "n", {1, 2, 3, 4, 5});
    auto q = parse("v\n\"7.5\"\n\"\"\n");
    expectNums(q, "v", {7.5, NAN});
  }
  {  // skipinitialspace lets a quote after blanks start a quoted field
    CsvReadOptions o;
    o.skipinitialspace = true;
    auto t = parse("a, b\n1, \"x,y\"\n", o);
    EXPECT_EQ(t.columnNames(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*t.textOrNull("b"), texts({"x,y"}));
  }
  {  // nrows, usecols, names, no header
    CsvReadOptions o;
    o.nrows = 2;
    o.usecols = std::vector<std::string>{"c", "a"};
    auto t = parse("a,b,c\n1,x,3\n4,y,6\n7,z,9\n", o);
    EXPECT_EQ(t.columnNames(), (std::vector<std::string>{"a", "c"}));
    expectNums(t, "c", {3, 6});
    o.nrows = 0;
    EXPECT_EQ(parse("a,b,c\n1,x,3\n", o).rows(), 0u);

    CsvReadOptions n;
    n.header = false;
    auto h = parse("1,2\n3,4\n", n);
    EXPECT_EQ(h.columnNames(), (std::vector<std::string>{"0", "1"}));
    expectNums(h, "1", {2, 4});
    n.names = std::vector<std::string>{"p", "q"};
    expectNums(parse("1,2\n3,4\n", n), "q", {2, 4});
    CsvReadOptions r;
    r.names = std::vector<std::string>{"p", "q"};  // with a header row: the names replace it
    expectNums(parse("a,b\n1,2\n", r), "p", {1});

    CsvReadOptions bad;
    bad.usecols = std::vector<std::string>{"nope"};
    EXPECT_THROW(parse("a,b\n1,2\n", bad), FileFormatError);
  }
  {  // line ends of every style
    auto t = parse("a,b\r\n1,2\r\n3,4\r5,6");
    expectNums(t, "b", {2, 4, 6});
  }
}

TEST(CsvParse, HeaderNames) {
  // A repeated name takes the first free suffix: names given later in the
  // header are not reserved, names made earlier are.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"a,,a,a.1,a", {"a", "Unnamed: 1", "a.1", "a.1.1", "a.2"}},
      {"x,x,x", {"x", "x.1", "x.2"}},
      {"x,x,x.1,x", {"x", "x.1", "x.1.1", "x.2"}},
      {"x,x.1,x", {"x", "x.1", "x.2"}},
      {"x,x.2,x,x,x", {"x", "x.2", "x.1", "x.3", "x.4"}},
      {"x,x,x.2,x", {"x", "x.1", "x.2", "x.3"}},
      {"x.1,x,x,x.1,x.1", {"x.1", "x", "x.2", "x.1.1", "x.1.2"}},
      {"x,y,x,y,x.1,y.1", {"x", "y", "x.1", "y.1", "x.1.1", "y.1.1"}},
      {",,Unnamed: 0", {"Unnamed: 0", "Unnamed: 1", "Unnamed: 0.1"}},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(parse(std::string(header) + "\n").columnNames(), want) << header;
  EXPECT_THROW(parse(""), FileFormatError);
  EXPECT_THROW(parse("\n\n  \n"), FileFormatError);
  auto empty = parse("x,y\n");
  EXPECT_EQ(empty.rows(), 0u);
  EXPECT_EQ(empty.cols(), 2u);
}

// One name repeated across a whole line (a file read as a single line
// gives such a header) is made unique without searching from ".1" each time.
TEST(CsvParse, ManyRepeatedNames) {
  const std::size_t n = 100000;
  std::string header = "x";
  for (std::size_t i = 1; i < n; ++i) header += ",x";
  const auto names = parse(header + "\n1\n").columnNames();
  ASSERT_EQ(names.size(), n);
  EXPECT_EQ(names[0], "x");
  for (std::size_t i = 1; i < n; ++i) ASSERT_EQ(names[i], "x." + std::to_string(i));
}

TEST(CsvParse, RowsWithAnExtraField) {
  // A trailing separator on every data row: the empty extra field is ignored.
  auto trailing = parse("t,v\n1,10,\n2,20,\n");
  EXPECT_EQ(trailing.columnNames(), (std::vector<std::string>{"t", "v"}));
  expectNums(trailing, "t", {1, 2});
  expectNums(trailing, "v", {10, 20});
  // A real extra field: the first field labels the row and the names line up with the rest.
  auto labelled = parse("t,v\nr1,1,10\nr2,2,20\n");
  EXPECT_EQ(labelled.columnNames(), (std::vector<std::string>{"t", "v"}));
  expectNums(labelled, "v", {10, 20});
  // Never: such rows are dropped (with a warning on standard error), short rows are padded.
  CsvReadOptions never;
  never.indexCol.kind = IndexCol::Never;
  testing::internal::CaptureStderr();
  auto dropped = parse("t,v\n1,10,\n2\n3,30\n4,40,5\n", never);
  std::string err = testing::internal::GetCapturedStderr();
  expectNums(dropped, "t", {2, 3});
  expectNums(dropped, "v", {NAN, 30});
  EXPECT_NE(err.find("test.csv: skipping line 2: expected 2 fields, saw 3"), std::string::npos) << err;
  EXPECT_NE(err.find("skipping line 5"), std::string::npos) << err;
  // A named index column is taken out of the columns.
  CsvReadOptions named;
  named.indexCol = {IndexCol::Named, "t"};
  EXPECT_EQ(parse("t,v\n1,2\n", named).columnNames(), std::vector<std::string>{"v"});
}

TEST(CsvParse, StrictAndTolerantPasses) {
  // An unterminated quote fails the strict pass; the tolerant pass runs it to the end.
  EXPECT_THROW(parse("a,b\n1,\"open\n2,3\n"), CsvParseError);
  auto t = parse("a,b\n1,\"open\n2,3\n", {}, true);
  ASSERT_EQ(t.rows(), 1u);
  EXPECT_EQ(*t.textOrNull("b"), texts({"open\n2,3\n"}));

  // Latin-1 bytes are not UTF-8.
  std::string latin = "Temp \xB0" "C,Caf\xE9\n1,\xE9t\xE9\n";
  EXPECT_THROW(parse(latin), CsvParseError);
  auto repaired = parse(latin, {}, true);
  EXPECT_EQ(repaired.columnNames()[0], "Temp \xEF\xBF\xBD" "C");
  CsvReadOptions l1;
  l1.encoding = TextEncoding::Latin1;
  auto decoded = parse(latin, l1);
  EXPECT_EQ(decoded.columnNames(), (std::vector<std::string>{"Temp \xC2\xB0" "C", "Caf\xC3\xA9"}));
  EXPECT_EQ(*decoded.textOrNull("Caf\xC3\xA9"), texts({"\xC3\xA9t\xC3\xA9"}));
  // A UTF-8 byte-order mark is not part of the first name.
  EXPECT_EQ(parse("\xEF\xBB\xBFx\n1\n").columnNames()[0], "x");
}

TEST(CsvParse, NumbersAndMarkers) {
  struct Case {
    const char* text;
    char decimal;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"1.5", '.', 1.5},    {" -2 ", '.', -2},     {"+3e2", '.', 300},   {"1,5", ',', 1.5},
      {"1.5", ',', {}},     {"1,5,5", ',', {}},    {"1e-999", '.', 0.0}, {"+-1", '.', {}},
      {"0x10", '.', {}},    {"", '.', {}},         {"1_000", '.', {}},   {"12abc", '.', {}},
      // Readings that are no finite number are missing values.
      {"1e999", '.', NAN},  {"-1e999", '.', NAN},  {"inf", '.', NAN},    {"-Infinity", '.', NAN},
      {"INF", ',', NAN},
  };
  for (const auto& c : cases) {
    auto got = parseNumber(c.text, c.decimal);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      if (std::isnan(*c.want))
        EXPECT_TRUE(std::isnan(*got)) << c.text << " gave " << *got;
      else
        EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
  for (const char* na : {"NA", "N/A", "n/a", "#N/A", "NaN", "nan", "null", "NULL"}) EXPECT_TRUE(isNaMarker(na)) << na;
  EXPECT_FALSE(isNaMarker("None"));
  auto t = parse("v\nNULL\n#N/A\n4\n");
  expectNums(t, "v", {NAN, NAN, 4});
  // In a table the column stays numeric, through the tokenizer's own fast path too.
  auto inf = parse("v,w\ninf,1\n-inf,2\n-Infinity,3\n1e999,4\n-1e999,5\n2.5,6\n");
  expectNums(inf, "v", {NAN, NAN, NAN, NAN, NAN, 2.5});
}

TEST(CsvParse, FileAndMemoryGiveTheSameTable) {
  testutil::TempDir dir;
  std::string text = "a;b;c\n";
  for (int i = 0; i < 5000; ++i) text += std::to_string(i) + ";x" + std::to_string(i % 7) + ";" + std::to_string(i * 0.25) + "\n";
  auto path = dir.write("t.csv", text);
  CsvReadOptions o;
  o.sep = ';';
  EXPECT_EQ(parseDelimitedFile(path.string(), o, "t.csv"), parse(text, o));
  EXPECT_THROW(parseDelimitedFile(path.string() + ".missing", o, "x"), WakeloreError);
  // A large file's mapping is handed back as it is counted and parsed, in
  // stretches side by side or, with a quoted field, in one pass; what is
  // read again must be the file, with text columns read in a later pass.
  const char* saved = std::getenv("WAKELORE_THREADS");
  const std::string restore = saved ? saved : "";
  ::setenv("WAKELORE_THREADS", "4", 1);
  for (const bool quoted : {false, true}) {
    // ~20 MB in long rows: split in stretches, and quick to parse.
    const std::string pad = "1234567890." + std::string(52, '5');
    std::string big = "t,x,label,pad\n";
    for (int i = 0; i < 250000; ++i)
      big += std::to_string(i) + "," + std::to_string(i * 0.5) + "," +
             (i == 125000 && quoted ? "\"a\nb\"" : "l" + std::to_string(i % 5)) + "," + pad + "\n";
    auto bigPath = dir.write("big.csv", big);
    const LogTable fromFile = parseDelimitedFile(bigPath.string(), {}, "test.csv");
    EXPECT_EQ(fromFile.rows(), 250000u) << quoted;
    EXPECT_TRUE(fromFile == parse(big)) << quoted;
  }
  if (saved) ::setenv("WAKELORE_THREADS", restore.c_str(), 1);
  else ::unsetenv("WAKELORE_THREADS");
  auto empty = dir.write("empty.csv", "");
  EXPECT_THROW(parseDelimitedFile(empty.string(), o, "empty.csv"), FileFormatError);
}

TEST(CsvParse, NumbersMatchAFullConversion) {
  // Every number the parser reads must be the double a full decimal conversion gives.
  std::uint64_t state = 88172645463325252ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t mant = next() >> (next() % 64);
    int point = static_cast<int>(next() % 24);
    std::string digits = std::to_string(mant);
    std::string text = (next() % 2 ? "-" : "");
    if (point < static_cast<int>(digits.size()))
      text += digits.substr(0, digits.size() - point) + "." + digits.substr(digits.size() - point);
    else
      text += "0." + std::string(point - digits.size(), '0') + digits;
    double want = 0;
    std::from_chars(text.data(), text.data() + text.size(), want);
    auto got = parseNumber(text);
    ASSERT_TRUE(got) << text;
    ASSERT_EQ(*got, want) << text;
    auto t = parse("v\n" + text + "\n");
    ASSERT_EQ(t.num("v")[0], want) << text;
  }
}

// Large unquoted files are parsed in stretches on several cores: the table
// must be the one a single pass gives. The fixture puts the things that depend
// on the whole file into its second half: a column that turns to text there,
// a row with too many fields (told with its line number), a blank line, and a
// trailing separator decided by the last column.
TEST(CsvParse, LargeFileReadsAsOnePass) {
  const std::size_t rows = 700000;  // ~19 MB: large enough to be split
  // Old spreadsheet exports end lines with CR alone.
  for (const std::string eol : {"\n", "\r", "\r\n"}) {
    SCOPED_TRACE(eol == "\n" ? "LF" : eol == "\r" ? "CR" : "CR LF");
    std::string text = "t,x,label,tail" + eol;
    text.reserve(rows * 50);
    for (std::size_t r = 0; r < rows; ++r) {
      text += std::to_string(r) + "," + std::to_string(r * 0.25) + ",";
      text += r == rows - 10 ? "late-text" : std::to_string(r % 7);
      text += ",1.5," + eol;
      if (r == rows - 20) text += eol + "1,2,3,4,,6" + eol;
    }
    testing::internal::CaptureStderr();
    LogTable t = parse(text);
    std::string notes = testing::internal::GetCapturedStderr();
    EXPECT_EQ(notes, "test.csv: skipping line " + std::to_string(rows - 20 + 4) + ": expected 5 fields, saw 6\n");
    ASSERT_EQ(t.rows(), rows);
    ASSERT_EQ(t.columnNames(), (std::vector<std::string>{"t", "x", "label", "tail"}));
    const auto& x = t.num("x");
    for (std::size_t r = 0; r < rows; r += 997) ASSERT_EQ(x[r], r * 0.25) << r;
    EXPECT_EQ(x[rows - 1], (rows - 1) * 0.25);
    const TextData* labels = t.textOrNull("label");
    ASSERT_NE(labels, nullptr);
    const TextData& label = *labels;
    EXPECT_EQ(label[3], "3");
    EXPECT_EQ(label[rows - 10], "late-text");
    EXPECT_EQ(label[rows - 1], std::to_string((rows - 1) % 7));
  }
}

// Each stretch writes its rows straight into the table, after the room the
// stretches before it may need: rows that the first stretch skips leave a gap
// that must close, a last stretch denser than the rest outgrows its guessed
// room, and lone CRs among LF lines make more rows than a stretch has line
// ends. Every case must still give the table of one pass.
TEST(CsvParse, StretchesJoinWithoutGapsOrExtraRows) {
  struct Case {
    const char* what;
    std::size_t blankEvery;   // a blank line after every n-th row of the first half (0: none)
    bool shortSecondHalf;     // second-half rows a third as long
    const char* firstHalfEol;  // from row 100,000 to the middle
  };
  const std::size_t rows = 600000;
  for (const Case& c : {Case{"gaps in the first stretch", 1000, false, "\n"},
                        Case{"denser last stretch", 0, true, "\n"},
                        Case{"lone CRs early", 0, false, "\r"}}) {
    SCOPED_TRACE(c.what);
    std::string text = "t,pad,label\n";
    text.reserve(rows * 48);
    for (std::size_t r = 0; r < rows; ++r) {
      const bool firstHalf = r < rows / 2;
      text += std::to_string(r) + ",";
      text += firstHalf || !c.shortSecondHalf ? "1234567890.123456789012345678901234" : "1";
      text += ",";
      text += r == 7 ? "early-text" : "5";
      text += firstHalf && r >= 100000 ? c.firstHalfEol : "\n";  // the first megabyte decides the line end
      if (firstHalf && c.blankEvery && r % c.blankEvery == 0) text += "\n1,2,3,4\n";
    }
    testing::internal::CaptureStderr();
    LogTable t = parse(text);
    const std::string notes = testing::internal::GetCapturedStderr();
    EXPECT_EQ(notes.empty(), c.blankEvery == 0) << notes.substr(0, 200);
    ASSERT_EQ(t.rows(), rows);
    const NumericData& time = t.num("t");
    for (std::size_t r = 0; r < rows; ++r) ASSERT_EQ(time[r], static_cast<double>(r)) << r;
    const TextData* label = t.textOrNull("label");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ((*label)[7], "early-text");
    EXPECT_EQ((*label)[rows - 1], "5");
    EXPECT_EQ(t.num("pad")[rows - 1], c.shortSecondHalf ? 1.0 : 1234567890.123456789012345678901234);
  }
}

// A quoted field may hold a line end, so cutting such a file at line ends
// would split a row: a large file with quoting still reads as one pass. The
// quoted field spans the middle of the file, where a cut would fall.
TEST(CsvParse, LargeQuotedFileKeepsRowsWhole) {
  const std::size_t half = 600000;
  std::string text = "t,note\n";
  auto addRows = [&](std::size_t from) {
    for (std::size_t r = from; r < from + half; ++r) text += std::to_string(r) + ",row note\n";
  };
  addRows(0);
  std::string lines;
  for (int i = 0; i < 100000; ++i) lines += "line\n";
  text += std::to_string(half) + ",\"" + lines + "\"\n";
  addRows(half + 1);
  LogTable t = parse(text);
  ASSERT_EQ(t.rows(), 2 * half + 1);
  const TextData* note = t.textOrNull("note");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ((*note)[half], lines);
  EXPECT_EQ((*note)[half + 1], "row note");
  EXPECT_EQ(t.num("t")[2 * half], static_cast<double>(2 * half));
}

// Numbers of every length and shape, fields followed by more text or ending
// the data, parse to the very double std::from_chars gives (or to none, where
// the text is no number).
TEST(CsvParse, NumbersOfEveryLengthMatchTheFullConversion) {
  std::mt19937_64 rng(7);
  auto digits = [&](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d += static_cast<char>('0' + rng() % 10);
    return d;
  };
  std::vector<std::string> tokens;
  for (int whole = 0; whole <= 21; ++whole)
    for (int fraction = -1; fraction <= 21; ++fraction) {
      if (whole == 0 && fraction <= 0) continue;
      std::string t = (rng() % 3 == 0 ? "-" : "") + digits(whole);
      if (fraction >= 0) t += "." + digits(fraction);
      tokens.push_back(t);
    }
  for (const char* t : {"0", "00000000", "000000001", "12345678", "123456789", "9007199254740993", "1e5", "12345678e-3",
                        "0.000000000000000000001", "18446744073709551616", "99999999999999999999"})
    tokens.push_back(t);
  constexpr std::size_t kCols = 5;
  std::string csv = "a,b,c,d,e\n";
  std::vector<std::string> cells;
  for (std::size_t i = 0; i < tokens.size() * kCols; ++i) {
    cells.push_back(tokens[(i * 7) % tokens.size()]);
    csv += cells.back();
    csv += (i + 1) % kCols == 0 ? "\n" : ",";
  }
  csv.pop_back();  // the last field ends the data
  const LogTable t = parse(csv);
  ASSERT_EQ(t.rows(), tokens.size());
  int wrong = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    double want = 0;
    const std::string& s = cells[i];
    auto r = std::from_chars(s.data(), s.data() + s.size(), want);
    ASSERT_TRUE(r.ec == std::errc() && r.ptr == s.data() + s.size()) << s;
    const double got = t.columns[i % kCols].numbers()[i / kCols];
    if (std::memcmp(&got, &want, sizeof(double)) != 0) {
      ++wrong;
      ADD_FAILURE() << s << ": " << got << " != " << want;
    }
  }
  EXPECT_EQ(wrong, 0);
}
