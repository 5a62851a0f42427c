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

// Column buffers of this size or more can come from a mapping of their own
// (see ColumnsInOneMapping).
inline constexpr std::size_t kOwnMappingMinBytes = std::size_t{1} << 20;

// While one lives, the column buffers of kOwnMappingMinBytes or more that
// this thread makes, up to `bytes` in all, are laid one after another in one
// mapping of their own rather than in the heap. For many large buffers made
// one after another and filled on all cores afterwards: the heap's allocator
// writes a header just past each block it hands out, so each such buffer
// would fault in a fresh large page on the calling thread, one after another
// (on a virtual machine whose host backs memory lazily, 2 ms each, where the
// same faults taken on all cores side by side cost a tenth of that). In the
// mapping they are touched first by the threads that fill them, and
// neighbours share the large page between them as they would in the heap. A
// buffer freed hands its pages back; the mapping goes with its last buffer.
class ColumnsInOneMapping {
 public:
  explicit ColumnsInOneMapping(std::size_t bytes);
  ~ColumnsInOneMapping();
  ColumnsInOneMapping(const ColumnsInOneMapping&) = delete;
  ColumnsInOneMapping& operator=(const ColumnsInOneMapping&) = delete;

 private:
  std::size_t outerBytes_;
  void* outerMapping_;
};

namespace detail {
// Room for a buffer of `bytes` in this thread's mapping for columns (see
// ColumnsInOneMapping), else nullptr.
void* ownMappingFor(std::size_t bytes);
// Gives back `data` when it came from ownMappingFor; false otherwise.
bool releaseOwnMapping(void* data) noexcept;
}  // namespace detail

}  // namespace wakelore
