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

}  // namespace wakelore
