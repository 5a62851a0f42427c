#include "wakelore/pipeline/jsonl.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "wakelore/core/errors.h"
#include "wakelore/core/json.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/hygiene.h"

namespace wakelore::jsonl {

namespace {

constexpr Nanos kNanosPerDay = 86400 * kNanosPerSecond;

Nanos floorDiv(Nanos a, Nanos b) {
  Nanos q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

double median(std::vector<double>& v) {
  std::size_t n = v.size();
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2), v.end());
  double hi = v[n / 2];
  if (n % 2) return hi;
  double lo = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2));
  return (lo + hi) / 2;
}

// Each metric's values binned from `origin` in steps of `step` (median per bin).
Series binMedians(Series s, Nanos origin, Nanos step) {
  std::vector<std::size_t> order(s.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return s.index[a] < s.index[b]; });
  Series out;
  std::vector<double> bin;
  Nanos current = kNaT;
  auto flush = [&] {
    if (bin.empty()) return;
    out.index.push_back(current);
    out.values.push_back(median(bin));
    bin.clear();
  };
  for (std::size_t i : order) {
    Nanos b = origin + floorDiv(s.index[i] - origin, step) * step;
    if (b != current) {
      flush();
      current = b;
    }
    if (!std::isnan(s.values[i])) bin.push_back(s.values[i]);
  }
  flush();
  return out;
}

}  // namespace

LogTable readJsonl(const std::vector<FileHandlePtr>& handles, ParseContext* /*context*/, const ParseOptions& options) {
  std::map<std::string, Series> metrics;
  std::vector<std::string> order;  // metrics in order of first appearance
  for (const auto& h : handles) {
    h->context.setUtc();
    const std::string name = h->getName().value_or(h->path);
    auto in = h->getHandle();
    std::string pending, chunk(1 << 16, '\0');
    std::size_t lineNumber = 0;
    auto handleLine = [&](std::string_view line) {
      ++lineNumber;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" \t") == std::string_view::npos) return;
      Json obj;
      try {
        obj = parseJsonInput(line);
      } catch (const std::exception& e) {  // a syntax error, or nesting too deep
        rethrowIfOutOfMemory();
        warn("Traceback: {} line {}: {}", name, lineNumber, excerpt(e.what()));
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
        auto [pos, added] = metrics.try_emplace(it.key());
        if (added) order.push_back(it.key());
        pos->second.index.push_back(stamp);
        pos->second.values.push_back(it.value().get<double>());
      }
    };
    for (std::size_t n; (n = in->read(chunk.data(), chunk.size())) > 0;) {
      pending.append(chunk.data(), n);
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
        handleLine(std::string_view(pending).substr(start, nl - start));
      pending.erase(0, start);
    }
    if (!pending.empty()) handleLine(pending);
  }

  double rateMs = options.get<double>("outputRate", 500.0);
  Nanos first = INT64_MAX;
  for (const auto& [name, s] : metrics)
    for (Nanos t : s.index) first = std::min(first, t);
  Nanos origin = first == INT64_MAX ? 0 : floorDiv(first, kNanosPerDay) * kNanosPerDay;
  Nanos step = static_cast<Nanos>(std::llround(rateMs * 1e6));
  for (auto& [name, s] : metrics) {
    if (rateMs > 0 && step > 0)
      s = binMedians(std::move(s), origin, step);
    else
      geo::sanitizeDf(s, true);
  }

  LogTable out;
  for (const auto& [name, s] : metrics) out.index.insert(out.index.end(), s.index.begin(), s.index.end());
  std::sort(out.index.begin(), out.index.end());
  out.index.erase(std::unique(out.index.begin(), out.index.end()), out.index.end());
  for (const auto& name : order) {
    const Series& s = metrics[name];
    NumericData col(out.rows(), kNaN);
    for (std::size_t i = 0; i < s.size(); ++i) {
      auto pos = std::lower_bound(out.index.begin(), out.index.end(), s.index[i]);
      col[static_cast<std::size_t>(pos - out.index.begin())] = s.values[i];
    }
    out.columns.emplace_back(name, std::move(col));
  }
  return out;
}

}  // namespace wakelore::jsonl
