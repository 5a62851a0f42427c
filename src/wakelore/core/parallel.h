#pragma once
// Ordered block work on a few threads: blocks are produced in parallel and
// consumed strictly in order on the calling thread, with a bounded number of
// blocks in flight so memory stays small whatever the input size.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace wakelore {

// Threads worth using for CPU work on this machine (at least 1).
unsigned workerThreads();

// Calls produce(block, out) for blocks 0..count-1 on up to `threads` threads
// (out arrives empty) and consume(out) for each block in order on the calling
// thread. The first exception from either side stops the work and is rethrown
// here after every thread has finished.
void orderedBlocks(std::size_t count, unsigned threads,
                   const std::function<void(std::size_t block, std::string& out)>& produce,
                   const std::function<void(std::string_view out)>& consume);

}  // namespace wakelore
