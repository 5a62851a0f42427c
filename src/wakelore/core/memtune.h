#pragma once
// Process-wide memory settings for a program that builds and drops column
// buffers of many megabytes.

namespace wakelore {

// Keeps freed buffers in the heap for reuse (no return to the system between
// steps) and backs the heap with large pages where the system offers them:
// each first touch of fresh memory costs a page fault, and on virtual
// machines those dominate the cost of large conversions. Call once, early.
void tuneMemoryForLargeTables();

}  // namespace wakelore
