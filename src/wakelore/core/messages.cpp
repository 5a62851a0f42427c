#include "wakelore/core/messages.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace wakelore {

namespace {
std::atomic<bool> toStderr{false};


// The warnings counted by the open scope: how many of each kind, and the kinds
// in the order they first came.
struct WarningCounts {
  using Seen = std::map<std::string, std::size_t, std::less<>>;
  std::mutex lock;
  bool open = false;
  Seen seen;
  std::vector<Seen::const_iterator> order;
};

WarningCounts& counts() {
  static WarningCounts c;
  return c;
}

// A format string as readers of the output see it: replacement fields as "...".
std::string kindText(std::string_view kind) {
  std::string out;
  for (std::size_t i = 0; i < kind.size(); ++i) {
    const char c = kind[i];
    if ((c == '{' || c == '}') && i + 1 < kind.size() && kind[i + 1] == c) {
      out += c;
      ++i;
    } else if (c == '{') {
      const auto close = kind.find('}', i);
      if (close == std::string_view::npos) break;
      out += kClipMark;
      i = close;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void message(std::string_view line) {
  std::FILE* out = toStderr.load(std::memory_order_relaxed) ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
}

void flushMessages() { std::fflush(stdout); }

MessagesToStderr::MessagesToStderr() {
  // Lines already buffered for standard output come first.
  std::fflush(stdout);
  previous_ = toStderr.exchange(true);
}

MessagesToStderr::~MessagesToStderr() { toStderr.store(previous_); }

EchoedInput echoInput(std::string_view text) {
  if (text.size() <= kMaxEchoedChars) return {text, false};
  std::size_t cut = kMaxEchoedChars;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return {text.substr(0, cut), true};
}

std::string excerpt(std::string_view text) {
  const EchoedInput shown = echoInput(text);
  std::string out(shown.text);
  if (shown.clipped) out += kClipMark;
  return out;
}

bool admitWarning(std::string_view kind) {
  WarningCounts& c = counts();
  std::lock_guard guard(c.lock);
  if (!c.open) return true;
  auto it = c.seen.find(kind);
  if (it == c.seen.end()) {
    it = c.seen.emplace(std::string(kind), 0).first;
    c.order.push_back(it);
  }
  return ++it->second <= kWarningsShownPerKind;
}

WarningScope::WarningScope() {
  WarningCounts& c = counts();
  std::lock_guard guard(c.lock);
  c.open = true;
  c.order.clear();
  c.seen.clear();
}

WarningScope::~WarningScope() {
  WarningCounts& c = counts();
  std::lock_guard guard(c.lock);
  try {
    for (const auto& k : c.order)
      if (k->second > kWarningsShownPerKind)
        message(fmt::format("... and {} more like \"{}\"", k->second - kWarningsShownPerKind, kindText(k->first)));
  } catch (...) {
    // Out of memory while the run ends: the counts are the least of it.
  }
  c.open = false;
  c.order.clear();
  c.seen.clear();
}

}  // namespace wakelore
