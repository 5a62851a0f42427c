#pragma once
// Work shared out over the cores: ordered blocks (produced in parallel,
// consumed in order on the calling thread, a bounded number in flight so
// memory stays small whatever the input size) and element-wise ranges.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wakelore {

// Beyond this many threads a conversion gains little and each one's buffers
// still cost memory.
inline constexpr unsigned kMaxWorkerThreads = 16;

// Threads worth using for CPU work on this machine (at least 1): the cores it
// may run on, at most kMaxWorkerThreads, or the whole number in the
// environment variable WAKELORE_THREADS.
unsigned workerThreads();

// Calls produce(block, buffer) for blocks 0..count-1 on up to `threads`
// threads and consume(view) for each block in order on the calling thread,
// where view is the first n bytes of the buffer and n what produce returned.
// Buffers are reused from block to block and keep their size (their bytes are
// left over from earlier blocks), so producers that write through data()
// never pay for clearing memory they are about to overwrite. The first
// exception from either side stops the work and is rethrown here after every
// thread has finished.
void orderedBlocks(std::size_t count, unsigned threads,
                   const std::function<std::size_t(std::size_t block, std::string& buffer)>& produce,
                   const std::function<void(std::string_view bytes)>& consume);

// Rows of element-wise work on a log (a few trigonometric calls each) below
// which a thread of its own does not pay.
inline constexpr std::size_t kRowsPerThread = 100000;

// Calls body(begin, end) over [0, count) cut into one range per core, all
// on threads when count is at least minPerThread twice over, else on the
// calling thread. For element-wise work whose elements are independent. The
// first range's exception (in range order) is rethrown here once every range
// has finished.
template <class Body>
void parallelFor(std::size_t count, std::size_t minPerThread, Body body) {
  std::size_t parts = std::min<std::size_t>(workerThreads(), count / (minPerThread ? minPerThread : 1));
  if (parts < 2) {
    body(std::size_t{0}, count);
    return;
  }
  std::vector<std::exception_ptr> errors(parts);
  auto run = [&](std::size_t k) {
    try {
      body(count * k / parts, count * (k + 1) / parts);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(parts - 1);
  std::size_t next = 1;
  try {
    for (; next < parts; ++next) pool.emplace_back(run, next);
  } catch (...) {
    // No further thread could be started (address space or process limits):
    // the calling thread takes the ranges left over.
  }
  for (; next < parts; ++next) run(next);
  run(0);
  for (auto& t : pool) t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace wakelore
