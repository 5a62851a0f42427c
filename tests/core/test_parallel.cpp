#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>
#include <string>
#include <thread>

#include "wakelore/core/parallel.h"

using namespace wakelore;

// Blocks come back in order whatever thread made them and however long each
// took, with one thread or several, and with more blocks than slots in flight.
TEST(OrderedBlocks, KeepsOrder) {
  for (unsigned threads : {1u, 2u, 4u}) {
    std::string joined;
    orderedBlocks(
        200, threads,
        [](std::size_t b, std::string& buffer) {
          for (std::size_t i = 0; i < b % 7; ++i) std::this_thread::yield();  // uneven work
          std::string text = std::to_string(b) + ";";
          if (buffer.size() < text.size()) buffer.resize(text.size() + b % 3);  // left-over bytes stay
          text.copy(buffer.data(), text.size());
          return text.size();
        },
        [&](std::string_view out) { joined += out; });
    std::string want;
    for (int b = 0; b < 200; ++b) want += std::to_string(b) + ";";
    EXPECT_EQ(joined, want) << threads;
  }
}

// A failure on either side stops the work and reaches the caller.
TEST(OrderedBlocks, FailuresReachTheCaller) {
  std::size_t consumed = 0;
  EXPECT_THROW(orderedBlocks(
                   100, 2,
                   [](std::size_t b, std::string& buffer) {
                     if (b == 37) throw std::runtime_error("bad block");
                     buffer = "x";
                     return buffer.size();
                   },
                   [&](std::string_view) { ++consumed; }),
               std::runtime_error);
  EXPECT_LE(consumed, 37u);
  EXPECT_THROW(orderedBlocks(
                   100, 2,
                   [](std::size_t, std::string& buffer) {
                     buffer = "x";
                     return buffer.size();
                   },
                   [](std::string_view) { throw std::runtime_error("disk full"); }),
               std::runtime_error);
}

// Ranges cover [0, count) once each; a failure in a range on another thread
// reaches the caller instead of ending the program.
TEST(ParallelFor, CoversEachElementOnceAndPassesFailuresOn) {
  std::vector<int> seen(250001, 0);
  parallelFor(seen.size(), 1000, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) ++seen[i];
  });
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(seen.size()));
  EXPECT_THROW(parallelFor(seen.size(), 1000,
                           [&](std::size_t, std::size_t e) {
                             if (e == seen.size()) throw std::runtime_error("last range");
                           }),
               std::runtime_error);
}
