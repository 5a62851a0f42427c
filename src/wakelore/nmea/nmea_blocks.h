#pragma once
// Append-only record storage for the NMEA accumulator.
//
// A log of a few megabytes gives hundreds of thousands of decoded values.
// Kept in one growing vector they would be copied at every doubling and touch
// twice the memory they need; here they go into fixed blocks that never move.
// The blocks are 2 MiB, aligned and, from the second block on (or from the
// first when a large input is announced), marked for transparent huge pages
// where the system offers them: one page fault then maps a whole block, where
// 4 KiB pages would fault 512 times (each fault costs microseconds, much more
// than the decoding of the values it holds on a virtual machine). A small
// input only touches the few 4 KiB pages it fills.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace wakelore::nmea {

// Uninitialised memory of kBlockBytes, aligned to kBlockBytes, backed by huge
// pages when `huge` and the system allows; freed with releaseBlock.
inline constexpr std::size_t kBlockBytes = std::size_t{2} << 20;
void* acquireBlock(bool huge);
void releaseBlock(void* block) noexcept;

template <class T>
class BlockArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static_assert((kBlockBytes / sizeof(T) & (kBlockBytes / sizeof(T) - 1)) == 0,
                "the element size must divide the block into a power of two");

 public:
  static constexpr std::size_t kPerBlock = kBlockBytes / sizeof(T);

  BlockArray() = default;
  BlockArray(const BlockArray&) = delete;
  BlockArray& operator=(const BlockArray&) = delete;
  BlockArray(BlockArray&& o) noexcept
      : blocks_(std::move(o.blocks_)), size_(std::exchange(o.size_, 0)), next_(std::exchange(o.next_, nullptr)),
        end_(std::exchange(o.end_, nullptr)), hugeFirst_(o.hugeFirst_) {
    o.blocks_.clear();
  }
  BlockArray& operator=(BlockArray&& o) noexcept {
    if (this != &o) {
      release();
      blocks_ = std::move(o.blocks_);
      o.blocks_.clear();
      size_ = std::exchange(o.size_, 0);
      next_ = std::exchange(o.next_, nullptr);
      end_ = std::exchange(o.end_, nullptr);
      hugeFirst_ = o.hugeFirst_;
    }
    return *this;
  }
  ~BlockArray() { release(); }

  // Backs the first block by huge pages as well (for inputs known to be large).
  void preferHugePages() { hugeFirst_ = true; }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push_back(const T& value) {
    if (next_ == end_) grow();
    *next_++ = value;
    ++size_;
  }
  // The last element (size() > 0): the one just before the next free place.
  T& back() { return next_[-1]; }
  const T& back() const { return next_[-1]; }

  T& operator[](std::size_t i) { return blocks_[i / kPerBlock][i % kPerBlock]; }
  const T& operator[](std::size_t i) const { return blocks_[i / kPerBlock][i % kPerBlock]; }

  // Drops the elements from position n on (n <= size()); the blocks stay for reuse.
  void truncate(std::size_t n) {
    if (n >= size_) return;
    size_ = n;
    if (n == 0) {
      next_ = end_ = nullptr;
      if (!blocks_.empty()) place(0);
      return;
    }
    place((n - 1) / kPerBlock);
  }

  // Frees the blocks that hold only elements before position i, for a reader
  // that has passed them and wants their memory for what it builds from them.
  // Those elements must not be read again, and only clear() may follow.
  void releaseBefore(std::size_t i) {
    const std::size_t whole = i / kPerBlock < blocks_.size() ? i / kPerBlock : blocks_.size();
    for (std::size_t b = 0; b < whole; ++b)
      if (blocks_[b]) {
        releaseBlock(blocks_[b]);
        blocks_[b] = nullptr;
      }
  }

  // Frees every block.
  void clear() {
    release();
    blocks_.clear();
    size_ = 0;
    next_ = end_ = nullptr;
  }

  // Calls f(element) for every element in order.
  template <class F>
  void forEach(F&& f) const {
    std::size_t left = size_;
    for (std::size_t b = 0; left > 0; ++b) {
      const std::size_t k = left < kPerBlock ? left : kPerBlock;
      const T* p = blocks_[b];
      for (std::size_t i = 0; i < k; ++i) f(p[i]);
      left -= k;
    }
  }

 private:
  // Makes block b the one being filled, with size_ elements stored in all blocks up to it.
  void place(std::size_t b) {
    next_ = blocks_[b] + (size_ - b * kPerBlock);
    end_ = blocks_[b] + kPerBlock;
  }
  void grow() {
    const std::size_t b = size_ / kPerBlock;
    if (b == blocks_.size()) blocks_.push_back(static_cast<T*>(acquireBlock(b > 0 || hugeFirst_)));
    place(b);
  }
  void release() noexcept {
    for (T* p : blocks_)
      if (p) releaseBlock(p);
  }

  std::vector<T*> blocks_;
  std::size_t size_ = 0;
  T* next_ = nullptr;
  T* end_ = nullptr;
  bool hugeFirst_ = false;
};

}  // namespace wakelore::nmea
