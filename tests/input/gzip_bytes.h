/*
 * Deflates a whole string in one call and returns only the bytes written.
 */
#pragma once
// gzip-compresses bytes for tests that need compressed inputs.
#include <zlib.h>

#include <string>

namespace wakelore::testutil {

inline std::string gzipBytes(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits selects a gzip wrapper instead of zlib's.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Worst-case room, computed from the initialised stream, lets one Z_FINISH call finish.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace wakelore::testutil
