#pragma once
// Ordered block work on a few threads: blocks are produced in parallel and
// consumed strictly in order on the calling thread, with a bounded number of
// blocks in flight so memory stays small whatever the input size.
#include <cstddef>
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wakelore {

// Threads worth using for CPU work on this machine (at least 1).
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

// Calls body(begin, end) over [0, count) cut into one range per core, all
// on threads when count is at least minPerThread twice over, else on the
// calling thread. For element-wise work whose elements are independent.
template <class Body>
void parallelFor(std::size_t count, std::size_t minPerThread, Body body) {
  std::size_t parts = std::min<std::size_t>(workerThreads(), count / (minPerThread ? minPerThread : 1));
  if (parts < 2) {
    body(std::size_t{0}, count);
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(parts - 1);
  for (std::size_t k = 1; k < parts; ++k) pool.emplace_back(body, count * k / parts, count * (k + 1) / parts);
  body(std::size_t{0}, count / parts);
  for (auto& t : pool) t.join();
}

}  // namespace wakelore
