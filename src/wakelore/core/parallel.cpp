#include "wakelore/core/parallel.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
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

namespace detail {

namespace {

// Threads that wait for parts of work and take them one at a time, with the
// thread that asked for the work taking its share.
class WorkerPool {
 public:
  void run(std::size_t parts, const std::function<void(std::size_t)>& task) {
    // Work asked for from inside a task (the asking thread holds submit_
    // then) or while other work runs stays on this thread.
    if (insideTask) return runHere(parts, task);
    std::unique_lock<std::mutex> one(submit_, std::try_to_lock);
    if (!one.owns_lock()) return runHere(parts, task);
    addWorkers(parts - 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task_ = &task;
      parts_ = parts;
      next_.store(0, std::memory_order_relaxed);
      finished_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    const std::size_t did = takeParts(task, parts);
    std::unique_lock<std::mutex> lock(mutex_);
    finished_ += did;
    // Every part done, and no worker still holding on to the task.
    done_.wait(lock, [&] { return finished_ == parts && active_ == 0; });
    task_ = nullptr;
  }

 private:
  static thread_local bool insideTask;

  static void runHere(std::size_t parts, const std::function<void(std::size_t)>& task) {
    for (std::size_t k = 0; k < parts; ++k) task(k);
  }

  std::size_t takeParts(const std::function<void(std::size_t)>& task, std::size_t parts) {
    const bool was = insideTask;
    insideTask = true;
    std::size_t did = 0;
    for (std::size_t k; (k = next_.fetch_add(1, std::memory_order_relaxed)) < parts; ++did) task(k);
    insideTask = was;
    return did;
  }

  // Starts threads until there are `wanted`; where no more can start (process
  // or address-space limits), those there are share the work.
  void addWorkers(std::size_t wanted) {
    while (workers_ < wanted) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        return;
      }
      ++workers_;
    }
  }

  void serve() {
    std::uint64_t seen = 0;
    for (;;) {
      const std::function<void(std::size_t)>* task = nullptr;
      std::size_t parts = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        if (!task_) continue;  // woke after that work was over
        task = task_;
        parts = parts_;
        ++active_;
      }
      const std::size_t did = takeParts(*task, parts);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ += did;
        --active_;
      }
      done_.notify_one();
    }
  }

  std::mutex submit_;  // held by the thread whose work runs
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::size_t workers_ = 0;  // only changed under submit_
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t parts_ = 0, finished_ = 0, active_ = 0;
  std::uint64_t generation_ = 0;
  std::atomic<std::size_t> next_{0};
};

thread_local bool WorkerPool::insideTask = false;

// The pool of this process. It is never destroyed: its threads wait on it
// until the process ends. A child made by fork has none of the parent's
// threads, so it gets a pool of its own.
WorkerPool& workerPool() {
  static std::mutex guard;
  static WorkerPool* pool = nullptr;
  static pid_t owner = 0;
  std::lock_guard<std::mutex> lock(guard);
  if (!pool || owner != ::getpid()) {
    pool = new WorkerPool();
    owner = ::getpid();
  }
  return *pool;
}

}  // namespace

void runParts(std::size_t parts, const std::function<void(std::size_t)>& task) { workerPool().run(parts, task); }

}  // namespace detail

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
