#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <utility>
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

// The thread count comes from WAKELORE_THREADS when it holds a whole number,
// so the parallel paths run (and are tested) on a one-core machine too.
TEST(ParallelFor, ThreadCountFromTheEnvironment) {
  const char* saved = std::getenv("WAKELORE_THREADS");
  const std::string restore = saved ? saved : "";
  for (const auto& [value, ranges] : std::vector<std::pair<std::string, std::size_t>>{{"3", 3}, {"1", 1}, {"5", 5}}) {
    ::setenv("WAKELORE_THREADS", value.c_str(), 1);
    EXPECT_EQ(workerThreads(), static_cast<unsigned>(ranges));
    std::mutex m;
    std::vector<std::pair<std::size_t, std::size_t>> seen;
    parallelFor(300000, 1000, [&](std::size_t b, std::size_t e) {
      std::lock_guard lock(m);
      seen.emplace_back(b, e);
    });
    EXPECT_EQ(seen.size(), ranges) << value;
  }
  for (const char* bad : {"0", "many", "-2", ""}) {
    ::setenv("WAKELORE_THREADS", bad, 1);
    EXPECT_GE(workerThreads(), 1u) << bad;
    EXPECT_LE(workerThreads(), kMaxWorkerThreads) << bad;
  }
  if (saved) ::setenv("WAKELORE_THREADS", restore.c_str(), 1);
  else ::unsetenv("WAKELORE_THREADS");
}

// Without WAKELORE_THREADS the count follows the cores this process may run
// on, not all the machine's: under taskset or a container's cpuset, more
// threads would only take turns.
TEST(ParallelFor, ThreadCountFollowsTheAllowedCores) {
  const char* saved = std::getenv("WAKELORE_THREADS");
  const std::string restore = saved ? saved : "";
  ::unsetenv("WAKELORE_THREADS");
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &before)) cpus.push_back(c);
  for (std::size_t want : {std::size_t{1}, std::size_t{2}}) {
    if (cpus.size() < want) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < want; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof(some), &some), 0);
    EXPECT_EQ(workerThreads(), static_cast<unsigned>(want));
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(workerThreads(), std::min<unsigned>(static_cast<unsigned>(cpus.size()), kMaxWorkerThreads));
  if (saved) ::setenv("WAKELORE_THREADS", restore.c_str(), 1);
}

// Runs both kinds of parallel work with room for one more thread's stack but
// not two, and exits 0 when the results are right.
[[noreturn]] void workWithRoomForOneThread() {
  std::vector<int> seen(200000, 0);
  std::string joined;
  joined.reserve(100);
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  rlimit limit{};
  limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (12u << 20);
  limit.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(8);
  orderedBlocks(
      20, 4,
      [](std::size_t b, std::string& buffer) {
        buffer = std::to_string(b) + ";";
        return buffer.size();
      },
      [&](std::string_view out) { joined += out; });
  parallelFor(seen.size(), 1000, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) ++seen[i];
  });
  const bool ok = std::count(seen.begin(), seen.end(), 1) == static_cast<long>(seen.size()) && joined.size() == 50 &&
                  joined.substr(0, 6) == "0;1;2;";
  std::_Exit(ok ? 0 : 1);
}

// When threads cannot be started (here: no address space left for their
// stacks), the work is done by those that could, or on the calling thread,
// instead of ending the program.
TEST(Parallel, WorksOnWhenThreadsCannotStart) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator does not run under an address-space limit";
#endif
  // A fresh process: stacks cached from the threads of earlier tests would be reused.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(workWithRoomForOneThread(), testing::ExitedWithCode(0), "");
}
