#pragma once
// Work shared out over the cores: ordered blocks (produced in parallel,
// consumed in order on the calling thread, a bounded number in flight so
// memory stays small whatever the input size) and element-wise ranges.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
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

// Rows of text made a block at a time.
inline constexpr std::size_t kTextBlockRows = 2048;

// row(out, r) appends the text of row r, for rows [0, rows): the rows are
// made a block at a time on all cores and handed to sink(text) in order, so
// a long table is never laid out as text whole.
template <class Row>
void textOfRows(std::size_t rows, const std::function<void(std::string_view)>& sink, Row row) {
  orderedBlocks(
      (rows + kTextBlockRows - 1) / kTextBlockRows, workerThreads(),
      [&](std::size_t b, std::string& buffer) {
        buffer.clear();
        for (std::size_t r = b * kTextBlockRows, end = std::min(rows, r + kTextBlockRows); r < end; ++r)
          row(buffer, r);
        return buffer.size();
      },
      sink);
}

// Rows of element-wise work on a log (a few trigonometric calls each) below
// which a thread of its own does not pay.
inline constexpr std::size_t kRowsPerThread = 100000;

// How many ranges work over [0, count) is cut into: one per core, each of
// at least minPerThread elements, and at least one.
inline std::size_t rangeCount(std::size_t count, std::size_t minPerThread) {
  return std::max<std::size_t>(1, std::min<std::size_t>(workerThreads(), count / (minPerThread ? minPerThread : 1)));
}

namespace detail {
// Runs task(k) for every k in [0, parts) on the calling thread and the
// threads of a pool that lasts the whole run (started as first needed:
// starting threads for every step cost 0.6 ms a step on 15 cores). The pool
// runs one piece of work at a time: one asked for from inside a task, or
// while another runs, is done on the calling thread alone. task must not
// throw.
void runParts(std::size_t parts, const std::function<void(std::size_t)>& task);
}  // namespace detail

// Calls body(begin, end) over [0, count) cut into one range per core, all
// on threads when count is at least minPerThread twice over, else on the
// calling thread. For element-wise work whose elements are independent. The
// first range's exception (in range order) is rethrown here once every range
// has finished.
template <class Body>
void parallelFor(std::size_t count, std::size_t minPerThread, Body body) {
  const std::size_t parts = rangeCount(count, minPerThread);
  if (parts < 2) {
    body(std::size_t{0}, count);
    return;
  }
  std::vector<std::exception_ptr> errors(parts);
  detail::runParts(parts, [&](std::size_t k) {
    try {
      body(count * k / parts, count * (k + 1) / parts);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  });
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

// Calls body(range, begin, end) for each of `parts` ranges of [0, count)
// (rangeCount's), side by side; for work whose ranges each keep a result of
// their own (indexed by `range`) to be joined in order.
template <class Body>
void parallelRanges(std::size_t count, std::size_t parts, Body body) {
  parallelFor(parts, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) body(k, count * k / parts, count * (k + 1) / parts);
  });
}

// part(begin, end) over the ranges of [0, count) side by side, the results
// folded by combine(sofar, next) in range order starting from init: the
// result is the serial one whenever combine is exact (minimum, maximum, a
// count), whatever the number of cores.
template <class T, class Part, class Combine>
T reduceRanges(std::size_t count, std::size_t minPerThread, T init, Part part, Combine combine) {
  const std::size_t parts = rangeCount(count, minPerThread);
  std::vector<std::optional<T>> results(parts);
  parallelRanges(count, parts,
                 [&](std::size_t k, std::size_t begin, std::size_t end) { results[k].emplace(part(begin, end)); });
  for (auto& r : results) init = combine(std::move(init), std::move(*r));
  return init;
}

}  // namespace wakelore
