#include "wakelore/core/memtune.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define WAKELORE_SANITIZED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define WAKELORE_SANITIZED_HEAP 1
#endif

namespace wakelore {

void tuneMemoryForLargeTables() {
#if !defined(WAKELORE_SANITIZED_HEAP) && defined(__GLIBC__)
  constexpr std::size_t kMB = std::size_t{1} << 20;
  // Column buffers (8 MB per million rows) come from the heap rather than
  // from fresh mappings, and freed ones stay there for the next step.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(32 * kMB));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(1024 * kMB));
  // One heap for every thread, so that buffers built on worker threads come
  // from (and return to) the same large-page heap as the rest.
  mallopt(M_ARENA_MAX, 1);
  // Grow the heap once by a large reserve (address space only: pages are
  // backed when touched) and ask for large pages over it.
  constexpr std::size_t kReserve = 1024 * kMB;
  mallopt(M_TOP_PAD, static_cast<int>(kReserve));
  void* start = sbrk(0);
  void* volatile probe = std::malloc(256 * 1024);  // volatile: the pair must not be optimised away
  std::free(probe);
  mallopt(M_TOP_PAD, static_cast<int>(64 * kMB));
  void* end = sbrk(0);
  if (start == reinterpret_cast<void*>(-1) || end == reinterpret_cast<void*>(-1)) return;
  adviseHugePages(start, static_cast<std::size_t>(static_cast<char*>(end) - static_cast<char*>(start)));
#endif
}

namespace {

// madvise over the whole granules inside [data, data + bytes): advice must
// never reach the bytes just outside, which belong to someone else.
void adviseInside(const void* data, std::size_t bytes, std::uintptr_t granule, int advice) {
  auto b = (reinterpret_cast<std::uintptr_t>(data) + granule - 1) & ~(granule - 1);
  auto e = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(granule - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, advice);
}

}  // namespace

void adviseHugePages(const void* data, std::size_t bytes) {
  adviseInside(data, bytes, std::uintptr_t{2} << 20, MADV_HUGEPAGE);
}

void releasePages(void* data, std::size_t bytes) {
  adviseInside(data, bytes, static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)), MADV_DONTNEED);
}

namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;

struct OwnMapping {
  void* data;
  std::size_t bytes;
};

// Unmapping a mapping of columns takes a fifth of a millisecond per column,
// and the end of a run drops dozens: a thread of its own unmaps them, off the
// path of the thread that frees them. What it has not reached when the
// process ends goes with the process. A forked child, without the thread,
// unmaps itself.
class Unmapper {
 public:
  static Unmapper& instance() {
    static Unmapper* u = new Unmapper;  // never destroyed: its thread may outlive static destructors
    return *u;
  }

  void unmap(OwnMapping m) noexcept {
    bool queued = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (start()) {
        try {
          queue_.push_back(m);
          queued = true;
        } catch (...) {  // no room to queue it: unmapped here
        }
      }
    }
    if (queued)
      wake_.notify_one();
    else
      ::munmap(m.data, m.bytes);
  }

 private:
  // Under mutex_: whether the thread runs in this process.
  bool start() noexcept {
    if (running_ && pid_ == ::getpid()) return true;
    if (running_) return false;  // a forked child
    try {
      std::thread([this] { run(); }).detach();
    } catch (...) {
      return false;
    }
    running_ = true;
    pid_ = ::getpid();
    return true;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      const OwnMapping m = queue_.back();
      queue_.pop_back();
      lock.unlock();
      ::munmap(m.data, m.bytes);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<OwnMapping> queue_;
  bool running_ = false;
  pid_t pid_ = 0;
};

// One mapping that columns are carved from, front to back.
struct ColumnMapping {
  char* base = nullptr;
  std::size_t length = 0;
  std::size_t used = 0;
  std::size_t live = 0;  // buffers in it not yet freed
  bool open = true;      // a scope may still carve from it
};

struct CarvedBuffer {
  void* data;
  std::size_t bytes;
  ColumnMapping* mapping;
};

// The buffers carved so far and not yet freed: few and large, so a list
// under a lock is enough.
std::mutex& carvedLock() {
  static std::mutex m;
  return m;
}
std::vector<CarvedBuffer>& carved() {
  static std::vector<CarvedBuffer>* list = new std::vector<CarvedBuffer>;  // outlives every table
  return *list;
}

// This thread's wish for a mapping of columns, and the mapping once made.
struct ColumnWish {
  std::size_t bytes = 0;
  ColumnMapping* mapping = nullptr;
};
ColumnWish& columnWish() {
  thread_local ColumnWish wish;
  return wish;
}

// A mapping of `bytes` (whole large pages) that starts on a large-page
// boundary, with large pages asked for over all of it; nullptr on failure.
char* mapLargePages(std::size_t bytes) {
  void* raw = ::mmap(nullptr, bytes + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kLargePage - 1) & ~(kLargePage - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + bytes + kLargePage;
  if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
  adviseHugePages(reinterpret_cast<void*>(aligned), bytes);
  return reinterpret_cast<char*>(aligned);
}

// Under carvedLock: frees a mapping nothing can carve from or lives in.
void dropIfDone(ColumnMapping* m) {
  if (m->open || m->live > 0) return;
  Unmapper::instance().unmap({m->base, m->length});
  delete m;
}

}  // namespace

ColumnsInOneMapping::ColumnsInOneMapping(std::size_t bytes)
    : outerBytes_(columnWish().bytes), outerMapping_(columnWish().mapping) {
  columnWish() = {bytes, nullptr};
}

ColumnsInOneMapping::~ColumnsInOneMapping() {
  ColumnWish& wish = columnWish();
  if (wish.mapping) {
    const std::lock_guard<std::mutex> lock(carvedLock());
    wish.mapping->open = false;
    dropIfDone(wish.mapping);
  }
  wish = {outerBytes_, static_cast<ColumnMapping*>(outerMapping_)};
}

namespace detail {

void* ownMappingFor(std::size_t bytes) {
  ColumnWish& wish = columnWish();
  if (wish.bytes == 0 || bytes < kOwnMappingMinBytes) return nullptr;
  const std::size_t room = (bytes + 63) / 64 * 64;  // each buffer starts on a cache line
  const std::lock_guard<std::mutex> lock(carvedLock());
  try {
    carved().reserve(carved().size() + 1);
    if (!wish.mapping) {
      const std::size_t length = (wish.bytes + kLargePage - 1) / kLargePage * kLargePage;
      char* base = mapLargePages(length);
      if (!base) return nullptr;
      wish.mapping = new ColumnMapping{base, length};
    }
  } catch (...) {
    return nullptr;
  }
  ColumnMapping* m = wish.mapping;
  if (room > wish.bytes - std::min(wish.bytes, m->used)) return nullptr;  // more than was wished for: from the heap
  void* data = m->base + m->used;
  m->used += room;
  ++m->live;
  carved().push_back({data, bytes, m});
  return data;
}

bool releaseOwnMapping(void* data) noexcept {
  const std::lock_guard<std::mutex> lock(carvedLock());
  auto& list = carved();
  const auto it = std::find_if(list.begin(), list.end(), [&](const CarvedBuffer& b) { return b.data == data; });
  if (it == list.end()) return false;
  const CarvedBuffer b = *it;
  *it = list.back();
  list.pop_back();
  --b.mapping->live;
  if (b.mapping->open || b.mapping->live > 0)
    releasePages(b.data, b.bytes);  // the pages it shares with neighbours stay
  dropIfDone(b.mapping);
  return true;
}

}  // namespace detail

}  // namespace wakelore
