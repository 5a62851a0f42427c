// File type detection. The tests run in a fixed order and the first match
// decides: several later tests would also match files an earlier one claims.
#include "wakelore/input/detect.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "proto/vtk_protocol.pb.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/input/detect_text.h"
#include "wakelore/input/handles.h"
#include "wakelore/input/sniff.h"

namespace wakelore {

namespace {

// A gzip stream can decompress to another gzip stream (even to itself), so
// nesting is bounded; deeper content counts as not unpackable.
constexpr int kMaxGzipNesting = 8;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }
unsigned char byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Built at compile time, with true for the bytes that make content binary. Bytes from 128 up count
// as text, so UTF-8 and single-byte encodings pass, while 0, 11 and 127 are binary.
constexpr std::array<bool, 256> makeBinaryTable() {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) {
    bool text = b == 7 || b == 8 || b == 9 || b == 10 || b == 12 || b == 13 || b == 27 || (b >= 32 && b != 127);
    t[static_cast<std::size_t>(b)] = !text;
  }
  return t;
}
constexpr auto kBinaryByte = makeBinaryTable();

bool allBytes(std::string_view h, char value) {
  return std::all_of(h.begin(), h.end(), [value](char c) { return c == value; });
}

// A non-owning stream over the header, for unpacking gzip data in place.
class ViewStream : public InputStream {
 public:
  explicit ViewStream(std::string_view v) : v_(v) {}
  // Hands out at most n bytes and drops them from the front of the view, so the next call
  // continues where this one stopped; 0 marks the end. The viewed bytes must outlive the stream.
  std::size_t read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, v_.size());
    std::memcpy(buf, v_.data(), k);
    v_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view v_;
};

std::string detectImpl(std::string_view header, int depth);

// Unpacks the header and types what is inside, so a gzipped GPX file gives "gz.xml.gpx". The depth
// grows by one per layer; at the limit, or when unpacking fails, that layer answers plain "gz".
std::string detectGzip(std::string_view h, int depth) {
  if (depth >= kMaxGzipNesting) return "gz";
  std::string inner;
  try {
    auto gz = makeGzipStream(std::make_unique<ViewStream>(h), "gzip header");
    // The unpacked part is capped at the length of the packed header, which bounds the work per
    // layer however strongly the data is compressed.
    inner = gz->readUpTo(h.size());
  } catch (const std::exception&) {
    rethrowIfOutOfMemory();
    return "gz";
  }
  return "gz." + detectImpl(inner, depth + 1);
}

// The two bytes after the version form a big-endian count that must lie in 1..49: 02 00 05 gives 5
// and passes, 02 05 00 gives 1280 and does not.
bool isGeoRacingHeader(std::string_view h) {
  if (h.size() < 9 || byteAt(h, 0) != 0x02) return false;
  unsigned version = byteAt(h, 0);
  unsigned actors = (byteAt(h, 1) << 8) | byteAt(h, 2);
  return version == 2 && actors > 0 && actors < 50;
}

std::string detectBinary(std::string_view h, int depth) {
  if (h.size() >= 2 && byteAt(h, 0) == 0x1f && byteAt(h, 1) == 0x8b) return detectGzip(h, depth);
  if (startsWith(h, std::string_view("PK\x03\x04", 4))) {
    // Member names stand uncompressed in a zip archive, so they can be found without unpacking.
    // The first match decides: an archive with both ".xml" and "content.json" is "zip.xlsx".
    if (contains(h, ".xml")) return "zip.xlsx";
    if (contains(h, "Index/Document.iwa")) return "unknown.numbers";
    if (contains(h, "content.json")) return "unknown.quorlplayer";
    if (contains(h, ".sail2")) return "unknown.quorlplayer2";
    return "zip";
  }
  if (contains(h, "YDVR v04")) return "ydvr4";
  if (startsWith(h, "\x89HDF\r\n\x1a\n")) return "hdf5";
  if (startsWith(h, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return "binary.msoffice";
  if (h.size() >= 12 && h.substr(8, 4) == ".FIT") return "fit";
  if (isVelocitek2020Format(h)) return "velocitek2020";
  switch (vakarosHeaderKind(h)) {
    case VakarosHeader::Supported: return "vakaros";
    case VakarosHeader::Prerelease: return "unknown.vakaros.prerelease";
    case VakarosHeader::None: break;
  }
  // The length is given because the 16-byte signature ends in a zero byte, which a plain literal
  // would lose.
  if (startsWith(h, std::string_view("SQLite format 3\0", 16))) return "sqlite";
  if (isGeoRacingHeader(h)) return "binary.georacing";
  if (isVirtualEyeHeader(h)) return "binary.virtualeye";
  if (startsWith(h, "\x1b\x01\x03") || contains(h, "\x1b\x0a\x1b\x01")) return "binary.ebl";
  if (contains(h, "Standard Jet DB")) return "unknown.expedition.mdb";
  return "unknown.binary";
}

std::string detectImpl(std::string_view header, int depth) {
  if (header.empty()) return "empty";
  // 0xff counts as text in the byte table, so without this test such a header would reach the text
  // rules.
  if (allBytes(header, '\xff')) return "unknown.ff";
  if (allBytes(header, '\0')) return "unknown.00";
  // Searched before the binary test, so that control bytes in such a log cannot send it to
  // detectBinary.
  if (contains(header, "<END OF STARTUP MESSAGE>") || contains(header, "MAXIMET")) return "csv.maximet";
  if (isBinaryString(header)) return detectBinary(header, depth);
  return detectTextHeader(header);
}

}  // namespace

bool isBinaryString(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](char c) { return kBinaryByte[static_cast<unsigned char>(c)]; });
}

void walkVelocitekRecords(std::string_view h, const std::function<bool(const vtk::Record&)>& onRecord) {
  vtk::Record record;
  std::size_t pos = 0;
  while (h.size() - pos >= 2) {
    // Low byte first: 05 01 gives 5 + 256 = 261 bytes.
    std::size_t n = byteAt(h, pos) | (static_cast<std::size_t>(byteAt(h, pos + 1)) << 8);
    pos += 2;
    if (n == 0 || h.size() - pos < n) return;
    // Parsing clears the record first, so one object serves every frame; a callback that needs a
    // record later must copy it.
    if (!record.ParseFromArray(h.data() + pos, static_cast<int>(n))) return;
    pos += n;
    if (!onRecord(record)) return;
  }
}

// The first hardware description ends the walk and decides by its model id, whatever was counted
// before it. Without one, at least six trackpoints are needed.
bool isVelocitek2020Format(std::string_view h) {
  try {
    int trackpoints = 0;
    std::optional<bool> decided;
    walkVelocitekRecords(h, [&](const vtk::Record& record) {
      if (record.has_hardware_description()) {
        decided = record.hardware_description().model_id() > 0;
        return false;
      }
      if (record.has_trackpoint()) ++trackpoints;
      return true;
    });
    return decided ? *decided : trackpoints > 5;
  } catch (const std::exception&) {
    rethrowIfOutOfMemory();
    return false;
  }
}

// The accepted second bytes are control bytes outside the text set. They bring such a header to
// detectBinary, although 0xff itself counts as text.
VakarosHeader vakarosHeaderKind(std::string_view h) {
  if (h.size() < 2 || byteAt(h, 0) != 0xff) return VakarosHeader::None;
  switch (byteAt(h, 1)) {
    case 1:
    case 3:
    case 4:
    case 5: return VakarosHeader::Supported;
    case 6: return VakarosHeader::Prerelease;
    default: return VakarosHeader::None;
  }
}

// A doubled DLE is skipped as a pair, so its second half cannot begin an end marker. In 10 41 10
// 10 03 10 03 55 the first 03 is passed over and the 10 03 before 55 matches.
bool isVirtualEyeHeader(std::string_view h) {
  constexpr unsigned char kDle = 0x10, kEtx = 0x03;
  if (h.size() < 2 || byteAt(h, 0) != kDle || byteAt(h, 1) == kDle) return false;
  std::size_t p = 1;
  while (p + 1 < h.size()) {
    if (byteAt(h, p) == kDle && byteAt(h, p + 1) == kDle) {
      p += 2;
    } else if (byteAt(h, p) == kDle && byteAt(h, p + 1) == kEtx) {
      return p + 1 < h.size() - 1;  // the end marker must not be the header's last byte
    } else {
      ++p;
    }
  }
  return false;
}

std::string detectFileHeaderType(std::string_view header) { return detectImpl(header, 0); }

std::string detectFileTypeFromHandle(InputStream& stream) {
  return detectFileHeaderType(stream.readUpTo(kDetectBytes));
}

// Paths are opened as the handles open them, pipes and devices included.
std::string detectFileTypeFromPath(const std::string& path) { return DataFileHandle(path).fileType; }

}  // namespace wakelore
