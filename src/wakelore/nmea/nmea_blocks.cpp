#include "wakelore/nmea/nmea_blocks.h"

#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace wakelore::nmea {

#if defined(__linux__)

void* acquireBlock(bool huge) {
  // Map twice the size and keep the aligned half: only an aligned 2 MiB range
  // can be backed by one huge page.
  const std::size_t span = 2 * kBlockBytes;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<char*>(raw);
  const auto address = reinterpret_cast<std::uintptr_t>(base);
  const std::size_t head = (kBlockBytes - address % kBlockBytes) % kBlockBytes;
  if (head > 0) ::munmap(base, head);
  ::munmap(base + head + kBlockBytes, span - head - kBlockBytes);
  char* block = base + head;
#ifdef MADV_HUGEPAGE
  if (huge) ::madvise(block, kBlockBytes, MADV_HUGEPAGE);  // a hint: without huge pages the block works the same
#else
  (void)huge;
#endif
  return block;
}

void releaseBlock(void* block) noexcept { ::munmap(block, kBlockBytes); }

#else

void* acquireBlock(bool) {
  void* p = std::aligned_alloc(kBlockBytes, kBlockBytes);
  if (!p) throw std::bad_alloc();
  return p;
}

void releaseBlock(void* block) noexcept { std::free(block); }

#endif

}  // namespace wakelore::nmea
