#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "wakelore/core/logtable.h"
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

// Columns laid out in one mapping keep their values through moves, growth
// outside the scope, shrinking and the freeing of a neighbour, and each
// buffer goes back the way it came (a carved buffer freed as heap memory, or
// the other way round, is caught by the sanitizer build).
TEST(MemTune, ColumnMappingHoldsColumnsLikeTheHeap) {
  const std::size_t big = kOwnMappingMinBytes / sizeof(double) + 3;
  NumericData kept;
  {
    const ColumnsInOneMapping together(4 * big * sizeof(double));
    NumericData v(big);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i) * 0.5;
    EXPECT_TRUE(detail::releaseOwnMapping(nullptr) == false);
    NumericData small(8, 1.0);  // below the size: from the heap
    EXPECT_EQ(small[7], 1.0);
    kept = std::move(v);
  }
  ASSERT_EQ(kept.size(), big);
  kept.push_back(-1.0);  // grows into a heap buffer; the mapping goes
  kept.resize(big / 3);
  kept.shrink_to_fit();
  for (std::size_t i = 0; i < kept.size(); i += 997) EXPECT_EQ(kept[i], static_cast<double>(i) * 0.5) << i;
  NumericData copy;
  {
    const ColumnsInOneMapping together(2 * big * sizeof(double) + 128);
    copy = NumericData(big, 2.0);
    NumericData second = copy;  // beside the first in the mapping
    EXPECT_EQ(second.back(), 2.0);
    NumericData third(big, 3.0);  // beyond what was asked for: from the heap
    EXPECT_EQ(third.back(), 3.0);
    NumericData().swap(second);  // freed while the scope lives: its pages go, its neighbour's stay
    EXPECT_EQ(copy.back(), 2.0);
  }
  EXPECT_EQ(copy.front(), 2.0);
  EXPECT_EQ(copy.back(), 2.0);
}
