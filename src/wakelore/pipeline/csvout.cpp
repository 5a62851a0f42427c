#include "wakelore/pipeline/csvout.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <unordered_map>

#include <fmt/format.h>

#include "wakelore/core/atomicfile.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/numfmt.h"
#include "wakelore/core/textfield.h"
#include "wakelore/core/parallel.h"
#include "wakelore/core/time.h"

namespace wakelore {

namespace {

bool startsOrEndsWith(const std::string& lower, std::string_view part) {
  // The size test has to come first: for a name shorter than the part, the unsigned subtraction
  // would wrap and compare would throw.
  return lower.size() >= part.size() &&
         (lower.compare(0, part.size(), part) == 0 || lower.compare(lower.size() - part.size(), part.size(), part) == 0);
}

bool isLatLonName(const std::string& name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return startsOrEndsWith(lower, "lat") || startsOrEndsWith(lower, "lon");
}

int fixedDecimals(const std::string& name) {
  if (isLatLonName(name)) return 9;
  if (name == "GPS time") return 6;
  return 3;
}

// The decimals follow the smallest non-zero step between neighbouring values, with NaNs skipped: a
// step of 0.05 gives ceil(1.30) = 2, a step of 10 gives -1, clamped to 0.
int autoDecimals(const std::string& name, const NumericData& v) {
  double minStep = INFINITY;
  double prev = NAN, first = NAN;
  for (double x : v) {
    if (std::isnan(x)) continue;
    if (std::isnan(first)) first = x;
    if (!std::isnan(prev)) {
      double d = std::fabs(x - prev);
      // Infinities drop out here: infinity minus a number is not below the starting INFINITY, and
      // infinity minus infinity is NaN.
      if (d != 0 && !std::isnan(d) && d < minStep) minStep = d;
    }
    prev = x;
  }
  if (std::isfinite(minStep)) {
    double d = std::ceil(-std::log10(minStep));
    return static_cast<int>(std::clamp(d, 0.0, 15.0));
  }
  if (!std::isnan(first)) {
    if (!std::isfinite(first)) return fixedDecimals(name);
    auto roundTo = [](double x, int d) { return std::nearbyint(x * std::pow(10.0, d)) / std::pow(10.0, d); };
    double ref = roundTo(first, 15);
    // Without any step, the fewest decimals that round to the same value as 15 decimals win. For
    // 12.5, 0 decimals give 12 and 1 gives 12.5, so the result is 1.
    for (int d = 0; d < 15; ++d)
      if (roundTo(first, d) == ref) return d;
  }
  return fixedDecimals(name);
}

// Writes the field at p (room for 2 * size + 2) and returns the end.
char* writeCsvField(char* p, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::copy(text.begin(), text.end(), p);
  *p++ = '"';
  for (char c : text) {
    if (c == '"') *p++ = '"';
    *p++ = c;
  }
  *p++ = '"';
  return p;
}

std::string withThousands(double v) { return formatThousands(v); }

}  // namespace

double convertToSeconds(Nanos t) {
  if (t == kNaT) return NAN;
  Nanos micros = t / 1000;
  // Integer division truncates towards zero, so negative times are stepped down to the floor, here
  // and again for the seconds. -1 ns becomes -1 microsecond, then -1 s plus 999999 microseconds,
  // which is -0.000001.
  if (t % 1000 < 0) --micros;
  Nanos secs = micros / 1'000'000;
  Nanos rest = micros % 1'000'000;
  if (rest < 0) {
    rest += 1'000'000;
    --secs;
  }
  return static_cast<double>(secs) + static_cast<double>(rest) / 1e6;
}

int csvColumnDecimals(const std::string& name, const Column* column, const std::string& precision) {
  if (column && column->isText()) return 0;
  if (precision.empty() || precision == "fixed") return fixedDecimals(name);
  if (precision == "auto") return column ? autoDecimals(name, column->numbers()) : fixedDecimals(name);
  if (precision == "native") return 15;
  int n = 0;
  auto res = std::from_chars(precision.data(), precision.data() + precision.size(), n);
  // The whole text must be consumed: "3x" parses as 3 but leaves the x, and is rejected.
  if (res.ec != std::errc() || res.ptr != precision.data() + precision.size())
    throw WakeloreError("Invalid output precision: " + precision);
  return n;
}

void assertNoDupeColumns(const LogTable& t) {
  std::unordered_map<std::string, int> seen;
  std::vector<std::string> dupes;
  // A name is listed once per repeat after its first use, so columns A, B, A, A report ['A', 'A'].
  for (const auto& c : t.columns)
    if (seen[c.name]++ > 0) dupes.push_back(c.name);
  if (!dupes.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < dupes.size(); ++i) list += (i ? ", '" : "'") + dupes[i] + "'";
    throw WakeloreError("Cannot output duplicate columns: " + list + "]");
  }
}

std::string segmentFileName(const std::string& outName, const LogTable& segment, std::size_t index,
                            std::size_t count, bool nameAttributeCounts) {
  // With nameAttributeCounts a lone segment that has a name still gets it into the file name. With
  // several segments the name, or else the number from 1, is used whatever the flag says: the
  // unnamed second of three turns "out.csv" into "out.2.csv".
  bool named = nameAttributeCounts && !segment.attrs.name.empty();
  if (count <= 1 && !named) return outName;
  std::string label = !segment.attrs.name.empty() ? segment.attrs.name : std::to_string(index + 1);
  auto dot = outName.rfind('.');
  auto slash = outName.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return outName + "." + label + "." + outName;  // no extension: the whole name is the last part
  return outName.substr(0, dot) + "." + label + outName.substr(dot);
}

namespace {

// What one output column needs per row, resolved once per segment.
struct CsvColumnPlan {
  // Borrowed from the segment's column. A plan sets either numbers or texts, and a null numbers
  // pointer is what sends formatCsvRows to the text branch.
  const double* numbers = nullptr;
  const TextData* texts = nullptr;
  int decimals = 0;
  FixedWriter fixed = nullptr;  // for decimals, when one exists
};

// Writes rows [begin, end) from the start of buf, which is reused from block
// to block (growing only when needed), and returns the number of bytes. Every
// number field fits in the slack kept at the end; text fields are measured.
std::size_t formatCsvRows(const LogTable& segment, const std::vector<CsvColumnPlan>& plan, bool native,
                          std::size_t begin, std::size_t end, std::string& buf) {
  constexpr std::size_t kSlack = 1 + kFixedMaxChars + kShortestMaxChars + kIsoMicrosMaxChars;
  // A first guess of the block's size: the two time fields (48 bytes), then
  // a number of a few digits per column. Every block in flight holds a
  // buffer, so a generous guess costs memory on every core; a short one
  // grows by halves.
  const std::size_t guess = kSlack + (end - begin) * (48 + 8 * plan.size());
  if (buf.size() < guess) buf.resize(guess);
  char* p = buf.data();
  char* limit = buf.data() + buf.size() - kSlack;
  auto grow = [&](std::size_t more) {
    auto used = static_cast<std::size_t>(p - buf.data());
    buf.resize(std::max(buf.size() + buf.size() / 2, used + more + kSlack));
    p = buf.data() + used;
    limit = buf.data() + buf.size() - kSlack;
  };
  // The numbers of a few hundred rows are first laid out row by row: read
  // column by column, every column is one stream the processor fetches ahead,
  // where a row across dozens of columns would outrun its prefetchers.
  constexpr std::size_t kTileRows = 256;
  const std::size_t ncols = plan.size();
  thread_local std::vector<double> tile;
  tile.resize(kTileRows * ncols);
  for (std::size_t r = begin; r < end; ++r) {
    if ((r - begin) % kTileRows == 0) {
      const std::size_t n = std::min(kTileRows, end - r);
      for (std::size_t k = 0; k < ncols; ++k)
        if (const double* src = plan[k].numbers)
          for (std::size_t i = 0; i < n; ++i) tile[i * ncols + k] = src[r + i];
    }
    const double* row = tile.data() + (r - begin) % kTileRows * ncols;
    if (p > limit) grow(0);
    p = writeShortest(p, convertToSeconds(segment.index[r]));
    *p++ = ',';
    p = writeIsoMicros(p, segment.index[r]);
    for (std::size_t k = 0; k < ncols; ++k) {
      const CsvColumnPlan& c = plan[k];
      if (p > limit) grow(0);
      *p++ = ',';
      if (c.numbers) {
        double v = row[k];
        if (c.fixed)
          p = c.fixed(p, v, true);
        else if (!std::isnan(v))
          p = native ? writeShortest(p, v) : writeFloat(p, v, c.decimals, true);
        continue;
      }
      const auto& text = (*c.texts)[r];
      if (!text) continue;
      if (p + 2 * text->size() + 2 > limit) grow(2 * text->size() + 2);
      p = writeCsvField(p, *text);
    }
    *p++ = '\n';
  }
  return static_cast<std::size_t>(p - buf.data());
}

}  // namespace

void writeCsvSegment(LogTable& segment, const std::string& outName, std::size_t index, std::size_t count,
                     const OutputOptions& options) {
  auto started = std::chrono::steady_clock::now();
  assertNoDupeColumns(segment);
  std::string fileName = segmentFileName(outName, segment, index, count, true);

  // The ISO time text is written straight from the index, not kept in the
  // table: one string per row would cost more than the rest of the output.
  // A column of that name from the input would be written twice.
  segment.drop("ISODateTimeUTC");

  const std::string& precision = options.precision;
  bool native = precision == "native";
  // Built after the drop above, since removing a column could move the ones the plan points at.
  // Decimals come from the entire column, so all blocks format it alike.
  std::vector<CsvColumnPlan> plan;
  plan.reserve(segment.cols());
  for (const Column& c : segment.columns) {
    CsvColumnPlan p;
    if (c.isText()) {
      p.texts = &c.texts();
    } else {
      p.numbers = c.numbers().data();
      if (!native) {
        p.decimals = csvColumnDecimals(c.name, &c, precision);
        p.fixed = fixedWriter(p.decimals);
      }
    }
    plan.push_back(p);
  }

  AtomicFile file(fileName);
  std::string header = "SecondsSince1970,ISODateTimeUTC";
  for (const auto& c : segment.columns) {
    header += ',';
    appendDelimitedField(header, c.name, ',');
  }
  header += '\n';
  file.write(header);

  // Rows are formatted in blocks on all cores and written in order.
  constexpr std::size_t kBlockRows = 4096;
  std::size_t rows = segment.rows();
  // Rounded up: 10000 rows give 3 blocks, the last holding rows 8192 to 9999. No rows give 0
  // blocks and a file with just the header.
  std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  orderedBlocks(
      blocks, workerThreads(),
      [&](std::size_t b, std::string& buf) {
        return formatCsvRows(segment, plan, native, b * kBlockRows, std::min(rows, (b + 1) * kBlockRows), buf);
      },
      [&](std::string_view out) { file.write(out); });
  file.commit();

  // Measured after commit, when the contents are under the final name. A failed size query reports
  // 0 kB and does not fail the finished output.
  std::error_code ec;
  auto size = std::filesystem::file_size(fileName, ec);
  double kb = ec ? 0.0 : static_cast<double>(size) / 1024.0;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  message(fmt::format("Wrote {} records / {} kB to {} in {:.3f} sec", withThousands(static_cast<double>(segment.rows())),
                      withThousands(kb), fileName, secs));
}

void writeCsvSegments(std::vector<LogTable>& segments, const std::string& outName, const OutputOptions& options) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string names;
    // Listed before writing, so an ISODateTimeUTC column from the input still appears here
    // although writeCsvSegment drops it.
    for (std::size_t c = 0; c < segments[i].cols(); ++c) names += (c ? ", " : "") + segments[i].columns[c].name;
    message(fmt::format("Output #{} metrics: {}", i + 1, names));
    writeCsvSegment(segments[i], outName, i, segments.size(), options);
  }
}

std::vector<double> roundingScales(const LogTable& t, const std::string& precision) {
  std::vector<double> scales(t.cols(), std::nan(""));
  if (precision == "native") return scales;
  for (std::size_t c = 0; c < t.cols(); ++c)
    if (!t.columns[c].isText()) scales[c] = std::pow(10.0, csvColumnDecimals(t.columns[c].name, &t.columns[c], precision));
  return scales;
}

LogTable roundTable(const LogTable& t, const std::string& precision) {
  const std::vector<double> scales = roundingScales(t, precision);
  LogTable out = t;
  for (std::size_t c = 0; c < out.cols(); ++c)
    if (!std::isnan(scales[c]))
      for (double& v : out.columns[c].numbers()) v = roundedAt(v, scales[c]);
  return out;
}

}  // namespace wakelore
