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

}  // namespace wakelore
