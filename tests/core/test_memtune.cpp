#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "wakelore/core/memtune.h"

using namespace wakelore;

// Only the whole pages inside the range go back (and read as zeros after);
// the bytes of the partial pages at either end belong to neighbours and stay.
TEST(MemTune, ReleasePagesTouchesOnlyWholePagesInside) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* m = ::mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* p = static_cast<unsigned char*>(m);
  std::memset(p, 0xAB, 4 * page);
  releasePages(p + 100, 2 * page + 50);  // whole pages inside: only the second
  for (std::size_t i : {std::size_t{0}, std::size_t{99}, std::size_t{100}, page - 1}) EXPECT_EQ(p[i], 0xAB) << i;
  for (std::size_t i : {page, page + 1, 2 * page - 1}) EXPECT_EQ(p[i], 0) << i;
  for (std::size_t i : {2 * page, 2 * page + 150, 4 * page - 1}) EXPECT_EQ(p[i], 0xAB) << i;
  releasePages(p + 1, page);  // less than a whole page inside: nothing
  EXPECT_EQ(p[1], 0xAB);
  EXPECT_EQ(p[page - 1], 0xAB);
  ::munmap(m, 4 * page);
}
