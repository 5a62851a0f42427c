#pragma once
// Memory settings for a program that builds and drops column buffers of many
// megabytes.
#include <cstddef>

namespace wakelore {

// Keeps freed buffers in the heap for reuse (no return to the system between
// steps) and backs the heap with large pages where the system offers them:
// each first touch of fresh memory costs a page fault, and on virtual
// machines those dominate the cost of large conversions. Call once, early.
void tuneMemoryForLargeTables();

// Asks for large (2 MB) pages over the whole 2 MB pages inside
// [data, data + bytes): for buffers filled front to back right after they are
// made, where one fault then maps 512 ordinary pages. A hint only.
void adviseHugePages(const void* data, std::size_t bytes);

// Hands the whole pages inside [data, data + bytes) back to the system before
// a buffer is freed: the heap keeps freed buffers for reuse, but their pages
// would stay resident, and the next buffer touched for the first time would
// take fresh ones. Given back, they are the ones the system hands out next.
// The contents are lost (they read as zeros).
void releasePages(void* data, std::size_t bytes);

// Sets a flag of this thread for the life of the scope, then puts back what
// it was: scopes nest.
template <bool& (*Flag)(), bool Value>
class ThreadFlagScope {
 public:
  ThreadFlagScope() : before_(Flag()) { Flag() = Value; }
  ~ThreadFlagScope() { Flag() = before_; }
  ThreadFlagScope(const ThreadFlagScope&) = delete;
  ThreadFlagScope& operator=(const ThreadFlagScope&) = delete;

 private:
  bool before_;
};

// Whether column buffers this thread makes get mappings of their own (see
// OwnMappingsForLargeBuffers).
inline bool& ownMappingsWanted() {
  thread_local bool on = false;
  return on;
}

// Buffers of this size or more made while an OwnMappingsForLargeBuffers
// lives on the thread get mappings of their own.
inline constexpr std::size_t kOwnMappingMinBytes = std::size_t{1} << 20;

// While one lives, column buffers this thread makes of kOwnMappingMinBytes or
// more get mappings of their own rather than room in the heap, and go back
// to the system when freed. For many large buffers made one after another
// and filled on all cores afterwards: the heap's allocator writes a header
// just past each block it hands out, so each such buffer would fault in a
// fresh large page on the calling thread, one after another (on a virtual
// machine whose host backs memory lazily, 2 ms each, where the same faults
// taken on all cores side by side cost a tenth of that). A mapping of its
// own is touched first by the threads that fill it.
using OwnMappingsForLargeBuffers = ThreadFlagScope<ownMappingsWanted, true>;

namespace detail {
// A buffer of `bytes` with a mapping of its own when this thread asks for
// one (see OwnMappingsForLargeBuffers), else nullptr.
void* ownMappingFor(std::size_t bytes);
// Unmaps `data` when it came from ownMappingFor; false otherwise.
bool releaseOwnMapping(void* data) noexcept;
}  // namespace detail

}  // namespace wakelore
