#include "wakelore/core/signalcleanup.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace wakelore {

namespace {

// The handler may run on any thread at any moment, so it reads only fixed
// storage, through lock-free flags, and calls only async-signal-safe functions.
constexpr int kSlots = 16;
constexpr std::size_t kPathBytes = 4096;

struct Slot {
  std::atomic<bool> taken{false};  // owned by a guard
  std::atomic<bool> live{false};   // `path` is complete and to be removed
  char path[kPathBytes];
};

Slot slots[kSlots];
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void removeWatchedAndReraise(int sig) {
  const int savedErrno = errno;
  for (auto& s : slots)
    if (s.live.load(std::memory_order_acquire)) ::unlink(s.path);
  // End the way the signal would have ended us, so the caller sees which one it was.
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered as soon as the handler returns
  errno = savedErrno;
}

// Signals that the process ignores (nohup, a background job) stay ignored;
// the check is repeated for each guard, as the disposition may have changed.
void installHandlers() {
  struct sigaction action {};
  action.sa_handler = removeWatchedAndReraise;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  action.sa_flags = SA_RESTART;
  for (int sig : kSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL) ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace

RemoveOnSignal::RemoveOnSignal(const std::string& path) {
  installHandlers();
  if (path.size() >= kPathBytes || path.find('\0') != std::string::npos) return;
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (!slots[i].taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].live.store(true, std::memory_order_release);
    slot_ = i;
    return;
  }
}

RemoveOnSignal::~RemoveOnSignal() {
  if (slot_ < 0) return;
  slots[slot_].live.store(false, std::memory_order_release);
  slots[slot_].taken.store(false, std::memory_order_release);
}

}  // namespace wakelore
