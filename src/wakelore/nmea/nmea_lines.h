#pragma once
// Reading helpers shared by the NMEA log readers: lines of a handle's content
// and buffered bytes of a binary log.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "wakelore/input/handles.h"

namespace wakelore::nmea {

inline std::string displayName(const FileHandle& h) { return h.getName().value_or(h.path); }

// Calls f(line) for every "\n"-terminated line of the handle's content (and
// a last unterminated one), with bytes outside ASCII dropped.
template <class F>
void forEachLine(const FileHandle& handle, F&& f) {
  auto stream = handle.getHandle();
  constexpr std::size_t kChunk = 1 << 16;
  std::vector<char> buffer(2 * kChunk);  // grows only for lines longer than a chunk
  std::string ascii;
  std::size_t kept = 0;  // bytes of an unfinished line at the front of the buffer
  auto emit = [&](const char* begin, const char* end, bool plain) {
    const std::string_view line(begin, static_cast<std::size_t>(end - begin));
    if (plain) return f(line);
    ascii.clear();
    for (char c : line)
      if (static_cast<unsigned char>(c) < 0x80) ascii += c;
    f(std::string_view(ascii));
  };
  while (true) {
    if (buffer.size() - kept < kChunk) buffer.resize(std::max(2 * buffer.size(), kept + kChunk));
    const std::size_t got = stream->read(buffer.data() + kept, kChunk);
    const char* const begin = buffer.data();
    const char* const end = begin + kept + got;
    // Logs are plain ASCII nearly always: check a whole chunk at once.
    std::uint64_t high = 0;
    const char* p = begin;
    for (; end - p >= 8; p += 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      high |= word;
    }
    for (; p != end; ++p) high |= static_cast<unsigned char>(*p);
    const bool allPlain = (high & 0x8080808080808080ULL) == 0;
    auto plain = [&](const char* b, const char* e) {
      return allPlain || std::all_of(b, e, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    const char* start = begin;
    const char* scan = begin + kept;  // the kept bytes hold no line end
    while (const void* nl = scan == end ? nullptr : std::memchr(scan, '\n', static_cast<std::size_t>(end - scan))) {
      const char* const lineEnd = static_cast<const char*>(nl);
      emit(start, lineEnd, plain(start, lineEnd));
      start = scan = lineEnd + 1;
    }
    kept = static_cast<std::size_t>(end - start);
    if (got == 0) {
      if (kept > 0) emit(start, end, plain(start, end));
      return;
    }
    std::memmove(buffer.data(), start, kept);
  }
}

inline std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Buffered reading of a handle's content, byte by byte or in runs.
class ByteReader {
 public:
  explicit ByteReader(const FileHandle& handle) : stream_(handle.getHandle()), buffer_(1 << 16) {}
  // Copies up to n bytes to dst; returns how many there were.
  std::size_t read(std::uint8_t* dst, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (pos_ == end_ && !refill()) break;
      const std::size_t take = std::min(n - got, end_ - pos_);
      std::memcpy(dst + got, buffer_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    offset_ += got;
    return got;
  }
  // The next byte, or -1 at the end.
  int get() {
    if (pos_ == end_ && !refill()) return -1;
    ++offset_;
    return buffer_[pos_++];
  }
  // The next n bytes (n at most the buffer's size) without consuming them:
  // fewer only where the input ends first. They stay in place until the next peek.
  std::span<const std::uint8_t> peek(std::size_t n) {
    if (end_ - pos_ < n) topUp();
    return {buffer_.data() + pos_, std::min(n, end_ - pos_)};
  }
  // Consumes n bytes of the last peek.
  void skip(std::size_t n) {
    pos_ += n;
    offset_ += static_cast<std::int64_t>(n);
  }
  // Bytes consumed so far.
  std::int64_t offset() const { return offset_; }

 private:
  // Moves the unconsumed bytes to the front and fills the rest of the buffer
  // as far as the input goes.
  void topUp() {
    const std::size_t kept = end_ - pos_;
    std::memmove(buffer_.data(), buffer_.data() + pos_, kept);
    pos_ = 0;
    end_ = kept;
    while (end_ < buffer_.size()) {
      const std::size_t got = stream_->read(reinterpret_cast<char*>(buffer_.data() + end_), buffer_.size() - end_);
      if (got == 0) break;
      end_ += got;
    }
  }
  bool refill() {
    pos_ = 0;
    end_ = stream_->read(reinterpret_cast<char*>(buffer_.data()), buffer_.size());
    return end_ > 0;
  }
  std::unique_ptr<InputStream> stream_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0, end_ = 0;
  std::int64_t offset_ = 0;
};

}  // namespace wakelore::nmea
