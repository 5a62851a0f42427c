#include "wakelore/core/parallel.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace wakelore {

unsigned workerThreads() {
  // WAKELORE_THREADS overrides the core count: to leave cores to other work,
  // and so that the parallel paths can be run (and tested) on a one-core machine.
  if (const char* text = std::getenv("WAKELORE_THREADS")) {
    unsigned n = 0;
    const char* end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, n);
    if (ec == std::errc() && p == end && n > 0) return std::min(n, 64u);
  }
  // The cores this process may run on (taskset, a container's cpuset), not
  // all the machine's: threads beyond them only take turns.
  unsigned cores = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int n = CPU_COUNT(&allowed);
    if (n > 0) cores = static_cast<unsigned>(n);
  }
  return std::clamp(cores, 1u, kMaxWorkerThreads);
}

void orderedBlocks(std::size_t count, unsigned threads,
                   const std::function<std::size_t(std::size_t, std::string&)>& produce,
                   const std::function<void(std::string_view)>& consume) {
  auto inOrder = [&] {
    std::string buffer;
    for (std::size_t b = 0; b < count; ++b) {
      std::size_t n = produce(b, buffer);
      consume(std::string_view(buffer).substr(0, n));
    }
  };
  if (threads <= 1 || count <= 1) return inOrder();
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));
  // A block for every thread and a few ahead, so that one slow block does not
  // stall the others; each block in flight holds a buffer, so not two each.
  const std::size_t ring = static_cast<std::size_t>(threads) + std::min(threads, 4u);
  struct Slot {
    std::string buffer;
    std::size_t used = 0;
    bool ready = false;
  };
  std::vector<Slot> slots(ring);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0, consumed = 0;
  bool stop = false;
  std::exception_ptr error;
  auto fail = [&] {
    std::lock_guard lock(mutex);
    if (!error) error = std::current_exception();
    stop = true;
    changed.notify_all();
  };

  auto worker = [&] {
    for (;;) {
      std::size_t b;
      {
        std::unique_lock lock(mutex);
        // A block may start once the block `ring` places before it was consumed:
        // its slot is free then.
        changed.wait(lock, [&] { return stop || next >= count || next < consumed + ring; });
        if (stop || next >= count) return;
        b = next++;
      }
      Slot& slot = slots[b % ring];
      try {
        slot.used = produce(b, slot.buffer);
      } catch (...) {
        fail();
        return;
      }
      {
        std::lock_guard lock(mutex);
        slot.ready = true;
      }
      changed.notify_all();
    }
  };

  std::vector<std::thread> pool;
  pool.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
  } catch (...) {
    // Fewer threads than asked for (address space or process limits): the
    // ones started share the blocks, or this thread does it all.
  }
  if (pool.empty()) return inOrder();
  for (std::size_t b = 0; b < count; ++b) {
    Slot& slot = slots[b % ring];
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return stop || slot.ready; });
      if (stop) break;
    }
    try {
      consume(std::string_view(slot.buffer).substr(0, slot.used));
    } catch (...) {
      fail();
      break;
    }
    {
      std::lock_guard lock(mutex);
      slot.ready = false;
      ++consumed;
    }
    changed.notify_all();
  }
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace wakelore
