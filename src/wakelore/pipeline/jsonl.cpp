#include "wakelore/pipeline/jsonl.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "wakelore/core/errors.h"
#include "wakelore/core/time.h"
#include "wakelore/core/json.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/hygiene.h"

namespace wakelore::jsonl {

namespace {

constexpr Nanos kNanosPerDay = 86400 * kNanosPerSecond;

double median(std::vector<double>& v) {
  std::size_t n = v.size();
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2), v.end());
  double hi = v[n / 2];
  if (n % 2) return hi;
  double lo = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2));
  return (lo + hi) / 2;
}

// Values of one metric in time order, as they were read.
struct Readings {
  std::vector<Nanos> times;
  NumericData values;
};

struct Records {
  std::map<std::string, Readings> metrics;
  std::vector<std::string> order;  // metrics in order of first appearance
};

// Where a line starts: its number from 1, for people, and its byte offset,
// so a file cut short says exactly where it ends.
struct LinePlace {
  std::uint64_t number, byte;
};

// Adds one line's readings; lines that are not JSON are reported and skipped,
// objects without a time or a record are ignored.
void addLine(std::string_view line, std::string_view name, LinePlace at, Records& records) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  Json obj;
  try {
    obj = parseJsonInput(line);
  } catch (const std::exception& e) {
    // A syntax error, nesting too deep, or a number beyond the double range
    // (1e999, where the parser gives nothing of the line).
    rethrowIfOutOfMemory();
    warn("Traceback: {} line {} (byte {}): {}", name, at.number, at.byte, excerpt(e.what()));
    return;
  }
  if (!obj.is_object() || !obj.contains("t") || !obj.contains("r")) return;
  const Json& t = obj["t"];
  const Json& r = obj["r"];
  if (!t.is_number() || !r.is_object()) return;
  double secs = t.get<double>();
  if (!std::isfinite(secs) || std::fabs(secs) > 9.2e9) return;
  Nanos stamp = static_cast<Nanos>(std::llround(secs * 1e6)) * 1000;
  for (auto it = r.begin(); it != r.end(); ++it) {
    if (!it.value().is_number()) continue;
    auto [pos, added] = records.metrics.try_emplace(it.key());
    if (added) records.order.push_back(it.key());
    pos->second.times.push_back(stamp);
    pos->second.values.push_back(it.value().get<double>());
  }
}

void readLines(const FileHandle& handle, Records& records) {
  auto in = handle.getHandle();
  const std::string name = handle.getName().value_or(handle.path);
  std::string pending, chunk(1 << 16, '\0');
  std::uint64_t pendingAt = 0;  // file offset of pending's first byte
  std::uint64_t lineNumber = 1;
  for (std::size_t n; (n = in->read(chunk.data(), chunk.size())) > 0;) {
    pending.append(chunk.data(), n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      addLine(std::string_view(pending).substr(start, nl - start), name, {lineNumber++, pendingAt + start}, records);
    pending.erase(0, start);
    pendingAt += start;
  }
  if (!pending.empty()) addLine(pending, name, {lineNumber, pendingAt}, records);
}

// Bins of `step` from `origin`, numbered from 0. Offsets are taken unsigned: a
// reading lies at or after the origin, and the distance between any two
// instants fits 64 unsigned bits where it may not fit 63.
std::uint64_t binNumber(Nanos t, Nanos origin, Nanos step) {
  return (static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(origin)) / static_cast<std::uint64_t>(step);
}

// A run of consecutive bins, both ends included.
struct BinRange {
  std::uint64_t first, last;
};

// The bins from each metric's first reading to its last, runs that meet or
// overlap joined: the rows of the binned table.
std::vector<BinRange> binRows(const Records& records, Nanos origin, Nanos step) {
  std::vector<BinRange> ranges;
  for (const auto& [name, r] : records.metrics) {
    auto [lo, hi] = std::minmax_element(r.times.begin(), r.times.end());
    ranges.push_back({binNumber(*lo, origin, step), binNumber(*hi, origin, step)});
  }
  std::sort(ranges.begin(), ranges.end(), [](const BinRange& a, const BinRange& b) { return a.first < b.first; });
  std::vector<BinRange> rows;
  for (const BinRange& r : ranges) {
    if (!rows.empty() && r.first <= rows.back().last + 1)
      rows.back().last = std::max(rows.back().last, r.last);
    else
      rows.push_back(r);
  }
  return rows;
}

// More values than this (rows times metrics) come from times spread far apart
// (a corrupt "t"), not from a log; such input is refused instead of exhausting memory.
constexpr std::uint64_t kMaxBinnedValues = std::uint64_t{1} << 28;

std::string handleNames(const std::vector<FileHandlePtr>& handles) {
  std::string names;
  for (std::size_t i = 0; i < handles.size(); ++i) names += (i ? ", " : "") + handles[i]->nameOrEmpty();
  return names;
}

// Each metric's median per bin over the union of the metrics' bin ranges; bins
// without readings of a metric are missing in its column.
LogTable binnedTable(const Records& records, Nanos step, const std::vector<FileHandlePtr>& handles) {
  Nanos first = INT64_MAX;
  for (const auto& [name, r] : records.metrics) first = std::min(first, *std::min_element(r.times.begin(), r.times.end()));
  const Nanos origin = floorDiv(first, kNanosPerDay) * kNanosPerDay;
  const std::vector<BinRange> ranges = binRows(records, origin, step);

  std::uint64_t rows = 0;
  for (const BinRange& r : ranges) rows += r.last - r.first + 1;
  if (rows > kMaxBinnedValues / records.metrics.size())
    throw FileFormatError(fmt::format("{}: the record times span {} intervals of {} ms, too many rows to build",
                                      handleNames(handles), rows, nanosToSeconds(step) * 1000));

  LogTable out;
  out.index.reserve(rows);
  std::vector<std::uint64_t> rowBins;  // the bin number of every row, ascending
  rowBins.reserve(rows);
  for (const BinRange& r : ranges)
    for (std::uint64_t b = r.first; b <= r.last; ++b) {
      rowBins.push_back(b);
      out.index.push_back(static_cast<Nanos>(static_cast<std::uint64_t>(origin) + b * static_cast<std::uint64_t>(step)));
    }

  for (const auto& name : records.order) {
    const Readings& r = records.metrics.at(name);
    std::vector<std::pair<std::uint64_t, double>> binned(r.times.size());
    for (std::size_t i = 0; i < binned.size(); ++i) binned[i] = {binNumber(r.times[i], origin, step), r.values[i]};
    std::stable_sort(binned.begin(), binned.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    NumericData col(out.rows(), kNaN);
    std::vector<double> bin;
    for (std::size_t i = 0; i < binned.size();) {
      std::size_t j = i;
      bin.clear();
      for (; j < binned.size() && binned[j].first == binned[i].first; ++j) bin.push_back(binned[j].second);
      auto row = std::lower_bound(rowBins.begin(), rowBins.end(), binned[i].first) - rowBins.begin();
      col[static_cast<std::size_t>(row)] = median(bin);
      i = j;
    }
    out.columns.emplace_back(name, std::move(col));
  }
  return out;
}

// Each metric sanitised on its own (sorted, one value per time stamp), over the
// union of all time stamps.
LogTable unbinnedTable(Records& records) {
  LogTable out;
  std::vector<Series> series;
  for (const auto& name : records.order) {
    Readings& r = records.metrics.at(name);
    Series s{std::move(r.times), std::move(r.values)};
    geo::sanitizeDf(s, true);
    out.index.insert(out.index.end(), s.index.begin(), s.index.end());
    series.push_back(std::move(s));
  }
  std::sort(out.index.begin(), out.index.end());
  out.index.erase(std::unique(out.index.begin(), out.index.end()), out.index.end());
  for (std::size_t m = 0; m < series.size(); ++m) {
    const Series& s = series[m];
    NumericData col(out.rows(), kNaN);
    for (std::size_t i = 0; i < s.size(); ++i) {
      auto pos = std::lower_bound(out.index.begin(), out.index.end(), s.index[i]);
      col[static_cast<std::size_t>(pos - out.index.begin())] = s.values[i];
    }
    out.columns.emplace_back(records.order[m], std::move(col));
  }
  return out;
}

}  // namespace

LogTable readJsonl(const std::vector<FileHandlePtr>& handles, ParseContext* /*context*/, const ParseOptions& options) {
  Records records;
  for (const auto& h : handles) {
    h->context.setUtc();
    readLines(*h, records);
  }
  if (records.metrics.empty()) return LogTable();
  const double rateMs = options.get<double>("outputRate", 500.0);
  const Nanos step = rateMs > 0 ? static_cast<Nanos>(std::llround(rateMs * 1e6)) : 0;
  return step > 0 ? binnedTable(records, step, handles) : unbinnedTable(records);
}

}  // namespace wakelore::jsonl
