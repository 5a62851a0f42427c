#include "wakelore/core/messages.h"

#include <atomic>
#include <cstdio>

namespace wakelore {

namespace {
std::atomic<bool> toStderr{false};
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

}  // namespace wakelore
