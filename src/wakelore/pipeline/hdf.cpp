#include "wakelore/pipeline/hdf.h"

#include <blosc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "wakelore/core/atomicfile.h"
#include "wakelore/core/errors.h"
#include "wakelore/core/messages.h"
#include "wakelore/core/parallel.h"
#include "wakelore/input/handles.h"
#include "wakelore/pipeline/context.h"
#include "wakelore/pipeline/csvout.h"
#include "wakelore/pipeline/h5runtime.h"
#include "wakelore/pipeline/jsonout.h"

namespace wakelore {

namespace {

// The registered HDF5 id of the Blosc filter. It is stored with each compressed dataset and
// readers look the filter up by it, so changing it would make the files unreadable elsewhere.
constexpr H5Z_filter_t kBloscFilter = 32001;
constexpr unsigned kBloscFilterRevision = 2;
// The top of Blosc's range of 0 to 9: the smallest output for the most work.
constexpr unsigned kBloscLevel = 9;
constexpr unsigned kBloscLz4 = 1;  // BLOSC_LZ4 compressor code

// The filter function in the layout every Blosc-aware HDF5 reader uses:
// cd_values = {revision, blosc version, type size, chunk bytes, level, shuffle, compressor}.
size_t bloscFilter(unsigned flags, size_t cdNelmts, const unsigned cdValues[], size_t nbytes, size_t* bufSize,
                   void** buf) {
  // Runs inside HDF5, so the library is loaded; nothing may be thrown from here.
  const Hdf5Library* h5 = tryHdf5Library();
  // Zero is how a filter tells HDF5 that it failed. On each failing path below, *buf stays as it
  // was and still belongs to HDF5.
  if (!h5) return 0;
  // HDF5 sets this flag when a chunk is read, so this branch decompresses and the rest of the
  // function compresses.
  if (flags & H5Z_FLAG_REVERSE) {
    size_t outBytes = 0, compressed = 0, blockSize = 0;
    // The sizes are taken from the Blosc header at the start of the chunk, so the header must be
    // there in full before it is parsed.
    if (nbytes < BLOSC_MIN_HEADER_LENGTH) return 0;
    h5->blosc_cbuffer_sizes(*buf, &outBytes, &compressed, &blockSize);
    // A header that claims more compressed bytes than arrived belongs to a truncated or damaged
    // chunk, and decompressing it would read past the buffer.
    if (compressed > nbytes || outBytes == 0) return 0;
    void* out = std::malloc(outBytes);
    if (!out) return 0;
    // The context variant keeps no global Blosc state, so blosc_init is not needed. The last
    // argument limits it to one thread.
    int n = h5->blosc_decompress_ctx(*buf, out, outBytes, 1);
    if (n <= 0) {
      std::free(out);
      return 0;
    }
    // The filter takes over the input buffer and gives HDF5 a new one in exchange. The old one is
    // released only after success, so that a failure leaves HDF5 with a valid buffer.
    std::free(*buf);
    *buf = out;
    *bufSize = outBytes;
    return static_cast<size_t>(n);
  }
  // Parameters beyond those stored with the dataset take defaults: type size 1, level 5, byte
  // shuffle and the blosclz compressor.
  size_t typeSize = cdNelmts > 2 ? cdValues[2] : 1;
  int level = cdNelmts > 4 ? static_cast<int>(cdValues[4]) : 5;
  int shuffle = cdNelmts > 5 ? static_cast<int>(cdValues[5]) : 1;
  const char* compressor = "blosclz";
  if (cdNelmts > 6) {
    const char* name = nullptr;
    // The stored compressor is a number, while the compress call wants a name. A code unknown to
    // the loaded Blosc fails the chunk instead of falling back to another compressor.
    if (h5->blosc_compcode_to_compname(static_cast<int>(cdValues[6]), &name) < 0 || !name) return 0;
    compressor = name;
  }
  // Blosc accepts element sizes from 1 to 255. A larger one, say 300, is handled as single bytes,
  // which costs compression but loses no data.
  if (typeSize == 0 || typeSize > BLOSC_MAX_TYPESIZE) typeSize = 1;
  // Incompressible data grows by the Blosc header, so the output buffer needs this much more than
  // the input.
  size_t outSize = nbytes + BLOSC_MAX_OVERHEAD;
  void* out = std::malloc(outSize);
  if (!out) return 0;
  // The 0 lets Blosc pick its block size, and the 1 keeps it to a single thread.
  int n = h5->blosc_compress_ctx(level, shuffle, typeSize, nbytes, *buf, out, outSize, compressor, 0, 1);
  if (n <= 0) {
    std::free(out);
    return 0;
  }
  std::free(*buf);
  *buf = out;
  *bufSize = outSize;
  return static_cast<size_t>(n);
}

// The two ones declare that both an encoder and a decoder are present. The null callbacks mean
// HDF5 will not fill in parameters per dataset, so setBloscCompression has to supply the type size
// and chunk size itself.
const H5Z_class2_t kBloscClass = {
    H5Z_CLASS_T_VERS, kBloscFilter, 1, 1, "blosc", nullptr, nullptr, bloscFilter,
};

[[noreturn]] void fail(const std::string& file, const std::string& what) {
  throw WakeloreError("HDF5 file " + file + ": " + what);
}

// Returns the id unchanged when it is valid, so that a create call can be checked and wrapped in a
// Hid within one expression.
hid_t check(hid_t id, const std::string& file, const std::string& what) {
  if (id < 0) fail(file, what);
  return id;
}

void checkStatus(herr_t status, const std::string& file, const std::string& what) {
  if (status < 0) fail(file, what);
}

// ---- attributes --------------------------------------------------------------------

void setStringAttr(hid_t obj, const char* name, const std::string& value) {
  const Hdf5Library& h5 = hdf5Library();
  // An attribute's type and size are fixed when it is created, so a new value means deleting the
  // old attribute and creating another.
  if (h5.Aexists(obj, name) > 0) h5.Adelete(obj, name);
  Hid type(h5.Tcopy(h5.T_C_S1), h5.Tclose);
  // The type is exactly as long as the text, 5 bytes for "GROUP". HDF5 refuses a string type of
  // size zero, so an empty text takes one null byte.
  h5.Tset_size(type, std::max<size_t>(1, value.size()));
  h5.Tset_strpad(type, H5T_STR_NULLTERM);
  // Text attributes in UTF-8, so that readers hand them back as text, not bytes.
  h5.Tset_cset(type, H5T_CSET_UTF8);
  Hid space(h5.Screate(H5S_SCALAR), h5.Sclose);
  Hid attr(h5.Acreate2(obj, name, type, space, H5P_DEFAULT, H5P_DEFAULT), h5.Aclose);
  // Awrite reads as many bytes as the type is long, so the buffer is brought to the same length,
  // including the one byte of an empty text.
  std::string buf = value;
  buf.resize(std::max<size_t>(1, value.size()), '\0');
  if (attr.ok()) h5.Awrite(attr, type, buf.data());
}

void setIntAttr(hid_t obj, const char* name, long long value) {
  const Hdf5Library& h5 = hdf5Library();
  if (h5.Aexists(obj, name) > 0) h5.Adelete(obj, name);
  Hid space(h5.Screate(H5S_SCALAR), h5.Sclose);
  // Stored as little-endian 64-bit on every platform; HDF5 converts from the native form during
  // the write.
  Hid attr(h5.Acreate2(obj, name, h5.T_STD_I64LE, space, H5P_DEFAULT, H5P_DEFAULT), h5.Aclose);
  if (attr.ok()) h5.Awrite(attr, h5.T_NATIVE_LLONG, &value);
}

// A flag as PyTables stores numpy booleans (an 8-bit bit field).
void setBoolAttr(hid_t obj, const char* name, bool value) {
  const Hdf5Library& h5 = hdf5Library();
  if (h5.Aexists(obj, name) > 0) h5.Adelete(obj, name);
  Hid space(h5.Screate(H5S_SCALAR), h5.Sclose);
  Hid attr(h5.Acreate2(obj, name, h5.T_STD_B8LE, space, H5P_DEFAULT, H5P_DEFAULT), h5.Aclose);
  unsigned char v = value ? 1 : 0;
  if (attr.ok()) h5.Awrite(attr, h5.T_NATIVE_B8, &v);
}

// Stores the values as a one-dimensional attribute. writeEmptyArray uses it for the real shape of
// an array, one value per dimension.
void setIntArrayAttr(hid_t obj, const char* name, const std::vector<long long>& values) {
  const Hdf5Library& h5 = hdf5Library();
  if (h5.Aexists(obj, name) > 0) h5.Adelete(obj, name);
  hsize_t n = values.size();
  Hid space(h5.Screate_simple(1, &n, nullptr), h5.Sclose);
  Hid attr(h5.Acreate2(obj, name, h5.T_STD_I64LE, space, H5P_DEFAULT, H5P_DEFAULT), h5.Aclose);
  if (attr.ok()) h5.Awrite(attr, h5.T_NATIVE_LLONG, values.data());
}

// A string attribute of any HDF5 string form; nothing when absent or not text.
std::optional<std::string> getStringAttr(hid_t obj, const char* name) {
  const Hdf5Library& h5 = hdf5Library();
  if (h5.Aexists(obj, name) <= 0) return std::nullopt;
  Hid attr(h5.Aopen(obj, name, H5P_DEFAULT), h5.Aclose);
  if (!attr.ok()) return std::nullopt;
  Hid type(h5.Aget_type(attr), h5.Tclose);
  if (h5.Tget_class(type) != H5T_STRING) return std::nullopt;
  Hid space(h5.Aget_space(attr), h5.Sclose);
  // An attribute holding several strings is treated as not being a text, because the reads below
  // have room for one.
  if (h5.Sget_simple_extent_npoints(space) != 1) return std::nullopt;
  if (h5.Tis_variable_str(type) > 0) {
    Hid mem(h5.Tcopy(h5.T_C_S1), h5.Tclose);
    h5.Tset_size(mem, H5T_VARIABLE);
    // HDF5 does not convert between ASCII and UTF-8 strings, so the memory type takes the
    // character set of the stored one; with a fixed choice, files using the other set could not be
    // read.
    h5.Tset_cset(mem, h5.Tget_cset(type));
    char* p = nullptr;
    if (h5.Aread(attr, mem, &p) < 0 || !p) return std::nullopt;
    std::string s(p);
    // The text was allocated inside the HDF5 library and has to be released by the same library,
    // after it has been copied into s.
    h5.free_memory(p);
    return s;
  }
  size_t size = h5.Tget_size(type);
  // The size comes from the file, so it is limited to 1 MiB before a buffer of that size is
  // allocated.
  if (size == 0 || size > (1u << 20)) return std::nullopt;
  std::string buf(size, '\0');
  Hid mem(h5.Tcopy(h5.T_C_S1), h5.Tclose);
  h5.Tset_size(mem, size);
  h5.Tset_cset(mem, h5.Tget_cset(type));
  if (h5.Aread(attr, mem, buf.data()) < 0) return std::nullopt;
  // Cuts the padding at the first null byte. A text that fills its whole width is kept entire,
  // since c_str supplies the terminator.
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

std::optional<long long> getIntAttr(hid_t obj, const char* name) {
  const Hdf5Library& h5 = hdf5Library();
  if (h5.Aexists(obj, name) <= 0) return std::nullopt;
  Hid attr(h5.Aopen(obj, name, H5P_DEFAULT), h5.Aclose);
  if (!attr.ok()) return std::nullopt;
  Hid type(h5.Aget_type(attr), h5.Tclose);
  auto cls = h5.Tget_class(type);
  if (cls != H5T_INTEGER && cls != H5T_ENUM && cls != H5T_BITFIELD) return std::nullopt;
  Hid space(h5.Aget_space(attr), h5.Sclose);
  if (h5.Sget_simple_extent_npoints(space) != 1) return std::nullopt;
  if (cls != H5T_INTEGER) {
    // Booleans: a bit field (PyTables) or an enum (other writers); any set bit is true.
    size_t size = h5.Tget_size(type);
    unsigned char raw[16] = {};
    // Read in the stored type itself, without conversion, so the buffer must hold the whole
    // element. A raw byte of 1 or of 4 gives 1 either way; zero bytes give 0.
    if (size == 0 || size > sizeof raw || h5.Aread(attr, type, raw) < 0) return std::nullopt;
    return std::any_of(raw, raw + size, [](unsigned char b) { return b != 0; }) ? 1 : 0;
  }
  long long v = 0;
  if (h5.Aread(attr, h5.T_NATIVE_LLONG, &v) < 0) return std::nullopt;
  return v;
}

std::vector<long long> getIntArrayAttr(hid_t obj, const char* name) {
  const Hdf5Library& h5 = hdf5Library();
  if (h5.Aexists(obj, name) <= 0) return {};
  Hid attr(h5.Aopen(obj, name, H5P_DEFAULT), h5.Aclose);
  Hid type(h5.Aget_type(attr), h5.Tclose);
  if (h5.Tget_class(type) != H5T_INTEGER) return {};
  Hid space(h5.Aget_space(attr), h5.Sclose);
  hssize_t n = h5.Sget_simple_extent_npoints(space);
  // The result is at most 16 values, enough for an array shape. Longer attributes come back empty,
  // just like absent ones, and arrayShape then uses the dataset's own extent.
  if (n < 0 || n > 16) return {};
  std::vector<long long> v(static_cast<size_t>(n));
  if (h5.Aread(attr, h5.T_NATIVE_LLONG, v.data()) < 0) return {};
  return v;
}

// ---- the file being written ----------------------------------------------------

// Whether every key at the top of the HDF5 file `path` is one of `keys`.
bool holdsOnlyKeys(const std::string& path, const std::vector<std::string>& keys) {
  const Hdf5Library& h5 = hdf5Library();
  Hid f(h5.Fopen(path.c_str(), kH5AccReadOnly, H5P_DEFAULT), h5.Fclose);
  if (!f.ok()) return false;
  H5G_info_t info{};
  if (h5.Gget_info(f, &info) < 0) return false;
  for (hsize_t i = 0; i < info.nlinks; ++i) {
    const ssize_t length = h5.Lget_name_by_idx(f, ".", H5_INDEX_NAME, H5_ITER_INC, i, nullptr, 0, H5P_DEFAULT);
    if (length < 0) return false;
    std::string name(static_cast<std::size_t>(length) + 1, '\0');
    if (h5.Lget_name_by_idx(f, ".", H5_INDEX_NAME, H5_ITER_INC, i, name.data(), name.size(), H5P_DEFAULT) < 0)
      return false;
    name.resize(static_cast<std::size_t>(length));
    if (std::find(keys.begin(), keys.end(), name) == keys.end()) return false;
  }
  return true;
}

// Opens `path` for adding on a copy (or creates it) and renames the copy into place on commit.
// An existing file whose keys are all among `rewritten` (the keys this write
// puts there) is not copied but made afresh: it would keep nothing of the
// old file, and the space of the replaced keys would stay in it unused.
class HdfWriteFile {
 public:
  explicit HdfWriteFile(std::string path, const std::vector<std::string>& rewritten = {})
      : path_(std::move(path)), out_(path_) {
    const Hdf5Library& h5 = hdf5Library();
    registerBloscFilter();
    namespace fs = std::filesystem;
    const std::string& temp = out_.tempPath();
    std::error_code ec;
    const bool exists = fs::exists(out_.target(), ec);
    if (exists && h5.Fis_hdf5(out_.target().c_str()) <= 0) fail(path_, "exists and is not an HDF5 file");
    const bool afresh = !exists || (!rewritten.empty() && holdsOnlyKeys(out_.target(), rewritten));
    if (!afresh) {
      ec = out_.copyFrom(out_.target());
      if (ec) fail(path_, "cannot be copied for writing: " + ec.message());
      file_ = Hid(h5.Fopen(temp.c_str(), kH5AccReadWrite, H5P_DEFAULT), h5.Fclose);
      if (!file_.ok()) fail(path_, "cannot be opened for writing");
    } else {
      file_ = Hid(h5.Fcreate(temp.c_str(), kH5AccTruncate, H5P_DEFAULT, H5P_DEFAULT), h5.Fclose);
      if (!file_.ok()) fail(path_, "cannot be created");
      out_.recreatedByLibrary();
      // The root attributes PyTables writes; generic readers ignore them.
      setStringAttr(file_, "CLASS", "GROUP");
      setStringAttr(file_, "PYTABLES_FORMAT_VERSION", "2.1");
      setStringAttr(file_, "TITLE", "");
      setStringAttr(file_, "VERSION", "1.0");
    }
  }
  HdfWriteFile(const HdfWriteFile&) = delete;
  HdfWriteFile& operator=(const HdfWriteFile&) = delete;
  // The library lets go of the copy before it is removed.
  ~HdfWriteFile() { file_ = Hid(); }

  hid_t id() const { return file_; }
  const std::string& path() const { return path_; }
  // After each large piece written: its write-out can start.
  void wrote() const { out_.libraryWrote(); }

  // Must be the last step: without it the new content never replaces the target. The flush comes
  // first because closing through Hid drops the status, so a failed write has to surface here. The
  // file is closed before the rename, so that the library holds nothing open on the copy.
  // Afterwards id() is invalid and no more keys can be written.
  void commit() {
    const Hdf5Library& h5 = hdf5Library();
    if (h5.Fflush(file_, H5F_SCOPE_GLOBAL) < 0) fail(path_, "cannot be written");
    file_ = Hid();
    out_.commit();
  }

 private:
  std::string path_;
  mutable AtomicFile out_;  // names, guards and renames the copy the library writes; starts its write-out
  // Declared after out_ and therefore destroyed before it. This keeps the close ahead of the
  // removal of the copy even when the constructor throws and the destructor body does not run.
  Hid file_;
};

// Creates the group for a key, dropping an old group of the same name with its contents, so that
// no arrays of an earlier write remain under the key. The returned Hid owns the group, and arrays
// are added while it is open.
Hid newKeyGroup(const HdfWriteFile& f, const std::string& key, const char* pandasType) {
  const Hdf5Library& h5 = hdf5Library();
  if (h5.Lexists(f.id(), key.c_str(), H5P_DEFAULT) > 0) h5.Ldelete(f.id(), key.c_str(), H5P_DEFAULT);
  Hid g(check(h5.Gcreate2(f.id(), key.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), f.path(),
              "cannot create key " + key),
        h5.Gclose);
  setStringAttr(g, "CLASS", "GROUP");
  setStringAttr(g, "TITLE", "");
  setStringAttr(g, "VERSION", "1.0");
  // The reading side goes by this value: readFrame accepts only "frame" and readMetadataIn only
  // "series".
  setStringAttr(g, "pandas_type", pandasType);
  setStringAttr(g, "pandas_version", "0.15.2");
  setStringAttr(g, "encoding", "UTF-8");
  setStringAttr(g, "errors", "strict");
  return g;
}

// Puts the PyTables and pandas attributes on a dataset. The chunked argument must agree with how
// the dataset was created, because PyTables calls chunked arrays CARRAY and contiguous ones ARRAY.
// Index arrays get a kind, which readFrame uses to find the unit of the index, and transposed
// tells it which dimension holds the rows.
void leafAttrs(hid_t d, bool chunked, const char* kind, const std::optional<std::string>& name, bool transposed) {
  setStringAttr(d, "CLASS", chunked ? "CARRAY" : "ARRAY");
  setStringAttr(d, "VERSION", chunked ? "1.1" : "2.4");
  setStringAttr(d, "TITLE", "");
  setStringAttr(d, "FLAVOR", "numpy");
  setBoolAttr(d, "transposed", transposed);
  if (kind) setStringAttr(d, "kind", kind);
  if (name) setStringAttr(d, "name", *name);
}

// Rows per compressed chunk: about 256 KB of them.
hsize_t chunkRowsFor(const std::vector<hsize_t>& dims, std::size_t typeSize) {
  // Bytes of one row: the element size times all dimensions but the first. Five columns of doubles
  // make 40 bytes, so a chunk has 262144 / 40 = 6553 rows; one column of doubles gives 32768. A
  // row wider than 256 KB divides to 0 and is raised to one row per chunk.
  hsize_t rowBytes = typeSize;
  for (size_t i = 1; i < dims.size(); ++i) rowBytes *= dims[i];
  const hsize_t rows = std::max<hsize_t>(1, (256 * 1024) / std::max<hsize_t>(1, rowBytes));
  // HDF5 rejects a chunk larger than a dataset of fixed size, so a short table is a single chunk
  // of its own height.
  return std::min(dims[0], rows);
}

// An empty array is stored as one placeholder element with its real shape and
// type in attributes, which is how pandas stores and recognises it.
void writeEmptyArray(const HdfWriteFile& f, hid_t group, const char* name, hid_t fileType, hid_t memType,
                     const std::vector<hsize_t>& dims, const char* kind, const std::optional<std::string>& indexName,
                     bool transposed) {
  const Hdf5Library& h5 = hdf5Library();
  // The placeholder keeps the number of dimensions: an array of 0 rows and 3 columns is stored as
  // 1 by 1.
  std::vector<hsize_t> one(dims.size(), 1);
  Hid space(h5.Screate_simple(static_cast<int>(one.size()), one.data(), nullptr), h5.Sclose);
  Hid d(check(h5.Dcreate2(group, name, fileType, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), f.path(),
              std::string("cannot create ") + name),
        h5.Dclose);
  long long zero[2] = {0, 0};
  h5.Dwrite(d, h5.T_NATIVE_LLONG, H5S_ALL, H5S_ALL, H5P_DEFAULT, zero);
  // Marked as neither chunked nor transposed, whatever the caller asked for, since the real
  // orientation goes into the shape attribute below.
  leafAttrs(d, false, kind, indexName, false);
  setStringAttr(d, "value_type", h5.Tequal(memType, h5.T_NATIVE_DOUBLE) > 0 ? "float64" : "int64");
  std::vector<long long> shape(dims.begin(), dims.end());
  // For transposed data the shape is given in pandas' own order, items before rows: dims of {0, 3}
  // are recorded as {3, 0}.
  if (transposed) std::reverse(shape.begin(), shape.end());
  setIntArrayAttr(d, "shape", shape);
}

// The dataset of a non-empty array, chunked and Blosc-compressed when `compress`.
Hid createArray(const HdfWriteFile& f, hid_t group, const char* name, hid_t fileType, const std::vector<hsize_t>& dims,
                bool compress) {
  const Hdf5Library& h5 = hdf5Library();
  Hid space(h5.Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr), h5.Sclose);
  Hid dcpl(h5.Pcreate(h5.P_DATASET_CREATE), h5.Pclose);
  if (compress) {
    const size_t typeSize = h5.Tget_size(fileType);
    std::vector<hsize_t> chunk = dims;
    // Only the row dimension is divided; each chunk spans the full width of the table. This relies
    // on dims having no zero, which is why callers send empty arrays to writeEmptyArray first.
    chunk[0] = chunkRowsFor(dims, typeSize);
    hsize_t chunkBytes = typeSize;
    for (hsize_t d : chunk) chunkBytes *= d;
    h5.Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data());
    // The filter gets the byte size of a full chunk. With 100000 rows of 5 doubles the chunk is
    // 6553 by 5, which is 262120 bytes.
    checkStatus(setBloscCompression(dcpl, typeSize, chunkBytes, kBloscLevel), f.path(), "cannot set compression");
  }
  return Hid(check(h5.Dcreate2(group, name, fileType, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), f.path(),
                   std::string("cannot create ") + name),
             h5.Dclose);
}

// A numeric array (1-D or 2-D row major), Blosc-compressed when `compress`.
void writeArray(const HdfWriteFile& f, hid_t group, const char* name, hid_t fileType, hid_t memType,
                const void* data, std::vector<hsize_t> dims, bool compress, const char* kind,
                const std::optional<std::string>& indexName, bool transposed) {
  const Hdf5Library& h5 = hdf5Library();
  if (std::any_of(dims.begin(), dims.end(), [](hsize_t d) { return d == 0; }))
    return writeEmptyArray(f, group, name, fileType, memType, dims, kind, indexName, transposed);
  Hid d = createArray(f, group, name, fileType, dims, compress);
  checkStatus(h5.Dwrite(d, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), f.path(),
              std::string("cannot write ") + name);
  f.wrote();
  leafAttrs(d, compress, kind, indexName, transposed);
}

// Writes the array d of `dims` (rows first) a slab of `step` rows at a time,
// from row `from` on: fill(first, count, out) lays rows [first, first + count)
// out row-major in out. Only one slab is ever in memory, however long the
// array; with `step` the chunk height, each compressed chunk is written once.
template <class T, class Fill>
void writeRowsInSlabs(const HdfWriteFile& f, hid_t d, hid_t memType, const std::vector<hsize_t>& dims, hsize_t step,
                      const char* name, Fill fill, hsize_t from = 0) {
  const Hdf5Library& h5 = hdf5Library();
  hsize_t width = 1;
  for (std::size_t i = 1; i < dims.size(); ++i) width *= dims[i];
  std::vector<T> buffer(step * width);
  Hid fileSpace(h5.Dget_space(d), h5.Sclose);
  std::vector<hsize_t> start(dims.size(), 0), extent = dims;
  for (hsize_t first = from; first < dims[0]; first += step) {
    const hsize_t count = std::min<hsize_t>(step, dims[0] - first);
    fill(first, count, buffer.data());
    start[0] = first;
    extent[0] = count;
    Hid memSpace(h5.Screate_simple(static_cast<int>(extent.size()), extent.data(), nullptr), h5.Sclose);
    checkStatus(h5.Sselect_hyperslab(fileSpace, H5S_SELECT_SET, start.data(), nullptr, extent.data(), nullptr),
                f.path(), std::string("cannot select rows of ") + name);
    checkStatus(h5.Dwrite(d, memType, memSpace, fileSpace, H5P_DEFAULT, buffer.data()), f.path(),
                std::string("cannot write ") + name);
    f.wrote();
  }
}

// Threads that compress chunks ahead of the write. Two halve the write of a
// long log; each one more holds its own chunks and the compressor's work
// buffers (a third added 3 MiB to the peak of a 1,000,000-row log, for 10 %
// more speed).
constexpr unsigned kCompressingThreads = 2;

bool chunksCompressedAhead = true;

// How many of the dataset's last chunks of `chunkBytes` its chunk cache
// keeps until the dataset is closed when the library writes them.
std::size_t chunksKeptInCache(hid_t d, std::size_t chunkBytes) {
  const Hdf5Library& h5 = hdf5Library();
  Hid access(h5.Dget_access_plist(d), h5.Pclose);
  std::size_t slots = 0, bytes = 0;
  double w0 = 0;
  if (!access.ok() || h5.Pget_chunk_cache(access, &slots, &bytes, &w0) < 0) return 0;
  return std::min(slots, bytes / std::max<std::size_t>(1, chunkBytes));
}

// The array d of `dims` (rows first), made by createArray with compression,
// laid out as by writeRowsInSlabs with `step` its chunk height. The chunks
// are compressed on several cores, a few ahead of the one written, and
// handed to the library compressed, in order: the write no longer waits for
// compression on one core. The file holds the bytes the library's own
// filter would have written, in the same places: the last chunks, which the
// library would keep in its cache until the dataset is closed (placing the
// dataset's header before them), and an edge chunk, which it pads, still go
// through it. A library without the entry point for compressed chunks
// compresses them all itself.
template <class T, class Fill>
void writeCompressedRows(const HdfWriteFile& f, hid_t d, hid_t memType, const std::vector<hsize_t>& dims,
                         hsize_t step, const char* name, Fill fill) {
  const Hdf5Library& h5 = hdf5Library();
  const char* compressor = nullptr;
  Hid fileType(h5.Dget_type(d), h5.Tclose);
  if (!chunksCompressedAhead || !h5.Dwrite_chunk || h5.Tget_size(fileType) != sizeof(T) ||
      h5.blosc_compcode_to_compname(static_cast<int>(kBloscLz4), &compressor) < 0 || !compressor)
    return writeRowsInSlabs<T>(f, d, memType, dims, step, name, fill);
  hsize_t width = 1;
  for (std::size_t i = 1; i < dims.size(); ++i) width *= dims[i];
  const std::size_t chunkValues = static_cast<std::size_t>(step * width);
  const std::size_t chunkBytes = chunkValues * sizeof(T);
  const std::size_t chunks = static_cast<std::size_t>((dims[0] + step - 1) / step);
  const std::size_t whole = static_cast<std::size_t>(dims[0] / step);
  const std::size_t ahead = std::min(whole, chunks - std::min(chunks, chunksKeptInCache(d, chunkBytes)));
  const auto compress = [&](std::size_t c, std::string& out) -> std::size_t {
    thread_local std::vector<T> raw;
    raw.resize(chunkValues);
    fill(c * step, step, raw.data());
    if (out.size() < chunkBytes + BLOSC_MAX_OVERHEAD) out.resize(chunkBytes + BLOSC_MAX_OVERHEAD);
    const int n = h5.blosc_compress_ctx(static_cast<int>(kBloscLevel), 1, sizeof(T), chunkBytes, raw.data(),
                                        out.data(), out.size(), compressor, 0, 1);
    if (n <= 0) fail(f.path(), std::string("cannot compress ") + name);
    return static_cast<std::size_t>(n);
  };
  std::vector<hsize_t> offset(dims.size(), 0);
  const auto write = [&](std::string_view bytes) {
    checkStatus(h5.Dwrite_chunk(d, H5P_DEFAULT, 0, offset.data(), bytes.size(), bytes.data()), f.path(),
                std::string("cannot write ") + name);
    f.wrote();
    offset[0] += step;
  };
  orderedBlocks(ahead, std::min(workerThreads(), kCompressingThreads), compress, write);
  writeRowsInSlabs<T>(f, d, memType, dims, step, name, fill, static_cast<hsize_t>(ahead) * step);
}

}  // namespace

void compressHdfChunksAhead(bool on) { chunksCompressedAhead = on; }

namespace {

// The columns as one compressed row-major block of doubles, written a chunk
// of rows at a time: only one chunk is ever laid out row by row in memory,
// however long the table.
void writeColumnsAsBlock(const HdfWriteFile& f, hid_t group, const char* name,
                         const std::vector<const NumericData*>& columns, std::size_t rows) {
  const Hdf5Library& h5 = hdf5Library();
  const std::vector<hsize_t> dims{rows, columns.size()};
  if (rows == 0 || columns.empty())
    return writeEmptyArray(f, group, name, h5.T_IEEE_F64LE, h5.T_NATIVE_DOUBLE, dims, nullptr, std::nullopt, true);
  Hid d = createArray(f, group, name, h5.T_IEEE_F64LE, dims, true);
  const std::size_t cols = columns.size();
  writeCompressedRows<double>(f, d, h5.T_NATIVE_DOUBLE, dims, chunkRowsFor(dims, sizeof(double)), name,
                              [&](hsize_t first, hsize_t count, double* out) {
                                for (std::size_t c = 0; c < cols; ++c) {
                                  const double* v = columns[c]->data() + first;
                                  for (hsize_t r = 0; r < count; ++r) out[r * cols + c] = v[r];
                                }
                              });
  leafAttrs(d, true, nullptr, std::nullopt, true);
}

// A 1-D array of n values of type T, value(i) each, made a slab at a time:
// the values are never all laid out at once.
template <class T, class Value>
void writeValuesInSlabs(const HdfWriteFile& f, hid_t group, const char* name, std::size_t n, hid_t fileType,
                        hid_t memType, bool compress, const char* kind, const std::optional<std::string>& indexName,
                        bool transposed, Value value) {
  const std::vector<hsize_t> dims{n};
  if (n == 0) return writeEmptyArray(f, group, name, fileType, memType, dims, kind, indexName, transposed);
  Hid d = createArray(f, group, name, fileType, dims, compress);
  const auto fill = [&](hsize_t first, hsize_t count, T* out) {
    for (hsize_t i = 0; i < count; ++i) out[i] = value(first + i);
  };
  if (compress)
    writeCompressedRows<T>(f, d, memType, dims, chunkRowsFor(dims, sizeof(T)), name, fill);
  else
    writeRowsInSlabs<T>(f, d, memType, dims, chunkRowsFor(dims, sizeof(T)), name, fill);
  leafAttrs(d, compress, kind, indexName, transposed);
}

// Names as a fixed-length byte-string array (the form pandas uses for string indexes).
void writeStringArray(const HdfWriteFile& f, hid_t group, const char* name, const std::vector<std::string>& values) {
  const Hdf5Library& h5 = hdf5Library();
  // Starts at 1 because a string type of size zero is not allowed, even when the names are all
  // empty.
  size_t width = 1;
  for (const auto& v : values) width = std::max(width, v.size());
  // Filled with nulls, so that shorter names are padded by the copying alone: "Lat" and "TWS10"
  // give width 5, with two nulls after "Lat".
  std::string buf(values.size() * width, '\0');
  for (size_t i = 0; i < values.size(); ++i) std::memcpy(buf.data() + i * width, values[i].data(), values[i].size());
  Hid type(h5.Tcopy(h5.T_C_S1), h5.Tclose);
  h5.Tset_size(type, width);
  // Null padding lets the longest name use its full width without a terminator.
  h5.Tset_strpad(type, H5T_STR_NULLPAD);
  writeArray(f, group, name, type, type, buf.data(), {values.size()}, false, "string", std::nullopt, false);
}

// A JSON text as a pandas series of its bytes, one 64-bit integer each, made
// a slab at a time: eight times the text would not be laid out whole.
void writeMetadataTextIn(const HdfWriteFile& f, const std::string& text, const std::string& key) {
  Hid g = newKeyGroup(f, key, "series");
  setStringAttr(g, "index_variety", "regular");
  const Hdf5Library& h5 = hdf5Library();
  // The index of the series simply counts from 0 to the number of bytes minus one.
  writeValuesInSlabs<long long>(f, g, "index", text.size(), h5.T_STD_I64LE, h5.T_NATIVE_LLONG, false, "integer",
                                std::nullopt, false, [](hsize_t i) { return static_cast<long long>(i); });
  // The detour through unsigned char keeps bytes above 127 positive: 0xC3 is stored as 195. As a
  // negative number it would be turned down by readMetadataIn, which accepts only 0 to 255.
  writeValuesInSlabs<long long>(
      f, g, "values", text.size(), h5.T_STD_I64LE, h5.T_NATIVE_LLONG, false, nullptr, std::nullopt, true,
      [&text](hsize_t i) { return static_cast<long long>(static_cast<unsigned char>(text[i])); });
}

void writeMetadataIn(const HdfWriteFile& f, const Json& value, const std::string& key) {
  writeMetadataTextIn(f, dumpJson(value), key);
}

// The numeric columns of the table as a pandas frame.
void writeFrameIn(const HdfWriteFile& f, const LogTable& table, const std::string& key) {
  const Hdf5Library& h5 = hdf5Library();
  // Both lists are filled in step, so position i means the same column in axis0, block0_items and
  // the block itself. The pointers refer into the table, which must not change until the frame is
  // written.
  std::vector<std::string> names;
  std::vector<const NumericData*> columns;
  for (const auto& c : table.columns)
    if (c.isNumeric()) {
      names.push_back(c.name);
      columns.push_back(&c.numbers());
    }
  const size_t rows = table.rows();
  Hid g = newKeyGroup(f, key, "frame");
  setStringAttr(g, "axis0_variety", "regular");
  setStringAttr(g, "axis1_variety", "regular");
  setIntAttr(g, "ndim", 2);
  // All numeric columns share one block of doubles. A table without any gets no block at all, and
  // readFrame then returns just its index.
  setIntAttr(g, "nblocks", columns.empty() ? 0 : 1);
  writeStringArray(f, g, "axis0", names);
  // Seconds since 1970, converted a slab at a time rather than as one more column-length copy.
  writeValuesInSlabs<double>(f, g, "axis1", rows, h5.T_IEEE_F64LE, h5.T_NATIVE_DOUBLE, true, "float",
                             std::string("SecondsSince1970"), false,
                             [&table](hsize_t i) { return convertToSeconds(table.index[i]); });
  if (!columns.empty()) {
    setStringAttr(g, "block0_items_variety", "regular");
    writeColumnsAsBlock(f, g, "block0_values", columns, rows);
    writeStringArray(f, g, "block0_items", names);
  }
}

// ---- reading ------------------------------------------------------------------------

struct HdfReadFile {
  Hid file;
  // Used in error messages only; for an image in memory it is a display name, not a path.
  std::string name;
};

HdfReadFile openForReading(const std::string& fileName) {
  const Hdf5Library& h5 = hdf5Library();
  // Without the filter registered, the file would open but its compressed chunks could not be
  // decoded.
  registerBloscFilter();
  // Zero means the HDF5 signature is absent, and a negative result that the file could not be
  // examined; both are reported alike.
  if (h5.Fis_hdf5(fileName.c_str()) <= 0) fail(fileName, "is not an HDF5 file");
  Hid f(h5.Fopen(fileName.c_str(), kH5AccReadOnly, H5P_DEFAULT), h5.Fclose);
  if (!f.ok()) fail(fileName, "cannot be opened");
  return {std::move(f), fileName};
}

HdfReadFile openImage(const std::string& bytes, const std::string& displayName) {
  const Hdf5Library& h5 = hdf5Library();
  registerBloscFilter();
  Hid fapl(h5.Pcreate(h5.P_FILE_ACCESS), h5.Pclose);
  // The core driver keeps the file in memory and grows it in steps of 1 MiB; the final 0 means
  // nothing is written back to disk.
  h5.Pset_fapl_core(fapl, 1 << 20, 0);
  // The HDF5 signature alone takes 8 bytes, so anything shorter is refused without asking the
  // library. The cast is needed only because the C function takes a non-const pointer; the library
  // makes its own copy of the bytes.
  if (bytes.size() < 8 || h5.Pset_file_image(fapl, const_cast<char*>(bytes.data()), bytes.size()) < 0)
    fail(displayName, "is not an HDF5 file");
  // The name is a mere label here, since the content comes from the image set on fapl.
  Hid f(h5.Fopen("in-memory", kH5AccReadOnly, fapl), h5.Fclose);
  if (!f.ok()) fail(displayName, "is not an HDF5 file");
  return {std::move(f), displayName};
}

// The shape of a stored array, honouring the placeholder form of empty arrays.
std::vector<hsize_t> arrayShape(hid_t d, bool& placeholder) {
  const Hdf5Library& h5 = hdf5Library();
  placeholder = false;
  auto shape = getIntArrayAttr(d, "shape");
  if (!shape.empty()) {
    bool zero = std::any_of(shape.begin(), shape.end(), [](long long v) { return v == 0; });
    // The attribute counts only when it contains a zero, which marks the placeholder. In other
    // cases the extent of the dataset itself decides.
    if (zero) {
      placeholder = true;
      return std::vector<hsize_t>(shape.begin(), shape.end());
    }
  }
  Hid space(h5.Dget_space(d), h5.Sclose);
  int nd = h5.Sget_simple_extent_ndims(space);
  // An unusable extent gives an empty list. Callers need no separate test for it, because they
  // compare the number of dimensions with 1 or 2 and reject the rest.
  if (nd < 0 || nd > 8) return {};
  std::vector<hsize_t> dims(static_cast<size_t>(nd));
  h5.Sget_simple_extent_dims(space, dims.data(), nullptr);
  return dims;
}

// True for integers and floats, the classes that HDF5 can convert to double or 64-bit integers on
// reading. Strings, bit fields and enums are excluded.
bool isNumericType(hid_t d) {
  const Hdf5Library& h5 = hdf5Library();
  Hid type(h5.Dget_type(d), h5.Tclose);
  auto cls = h5.Tget_class(type);
  return cls == H5T_INTEGER || cls == H5T_FLOAT;
}

// Reads the whole dataset with conversion to double. Because H5S_ALL selects everything, expected
// must equal the element count of the dataset, or the read would overrun the buffer; callers take
// it from arrayShape. Zero skips the read.
std::vector<double> readDoubles(const HdfReadFile& f, hid_t d, hsize_t expected, const std::string& what) {
  const Hdf5Library& h5 = hdf5Library();
  std::vector<double> out(expected);
  if (expected && h5.Dread(d, h5.T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0)
    fail(f.name, "cannot read " + what);
  return out;
}

Hid openDataset(const HdfReadFile& f, hid_t group, const std::string& key, const char* name) {
  const Hdf5Library& h5 = hdf5Library();
  // Asking for the link first separates a part that is missing from one that is present but cannot
  // be opened.
  if (h5.Lexists(group, name, H5P_DEFAULT) <= 0) fail(f.name, "key " + key + " has no " + name);
  Hid d(h5.Dopen2(group, name, H5P_DEFAULT), h5.Dclose);
  if (!d.ok()) fail(f.name, "key " + key + ": cannot open " + name);
  return d;
}

std::vector<std::string> readNames(const HdfReadFile& f, hid_t group, const std::string& key, const char* name) {
  const Hdf5Library& h5 = hdf5Library();
  Hid d = openDataset(f, group, key, name);
  bool placeholder = false;
  auto dims = arrayShape(d, placeholder);
  if (dims.size() != 1) fail(f.name, "key " + key + ": " + name + " is not a list of names");
  // Returned before the type is looked at, as the single element of a placeholder is not a name.
  if (placeholder) return {};
  Hid type(h5.Dget_type(d), h5.Tclose);
  if (h5.Tget_class(type) != H5T_STRING) fail(f.name, "key " + key + ": " + name + " does not hold names");
  std::vector<std::string> out;
  if (h5.Tis_variable_str(type) > 0) {
    // HDF5 allocates each variable-length string and stores its address here. The loop below
    // copies every string and gives its memory back to the library.
    std::vector<char*> ptrs(dims[0], nullptr);
    Hid mem(h5.Tcopy(h5.T_C_S1), h5.Tclose);
    h5.Tset_size(mem, H5T_VARIABLE);
    h5.Tset_cset(mem, h5.Tget_cset(type));
    if (h5.Dread(d, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, ptrs.data()) < 0) fail(f.name, "cannot read " + key);
    for (char* p : ptrs) {
      out.emplace_back(p ? p : "");
      if (p) h5.free_memory(p);
    }
    return out;
  }
  size_t width = h5.Tget_size(type);
  if (width == 0 || width > (1u << 20)) fail(f.name, "key " + key + ": bad name width");
  std::string buf(dims[0] * width, '\0');
  Hid mem(h5.Tcopy(h5.T_C_S1), h5.Tclose);
  h5.Tset_size(mem, width);
  // With HDF5's default null-terminated form, a name that fills the width would lose its last
  // character to the terminator: "TWS10" at width 5 would come back as "TWS1".
  h5.Tset_strpad(mem, H5T_STR_NULLPAD);
  h5.Tset_cset(mem, h5.Tget_cset(type));
  if (h5.Dread(d, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf.data()) < 0) fail(f.name, "cannot read " + key);
  for (size_t i = 0; i < dims[0]; ++i) {
    std::string s = buf.substr(i * width, width);
    // Drops the padding after the name.
    s.resize(std::strlen(s.c_str()));
    out.push_back(std::move(s));
  }
  return out;
}

LogTable readFrame(const HdfReadFile& f, const std::string& key) {
  const Hdf5Library& h5 = hdf5Library();
  if (h5.Lexists(f.file, key.c_str(), H5P_DEFAULT) <= 0) fail(f.name, "has no key " + key);
  Hid g(h5.Gopen2(f.file, key.c_str(), H5P_DEFAULT), h5.Gclose);
  if (!g.ok()) fail(f.name, "key " + key + " is not a group");
  auto type = getStringAttr(g, "pandas_type");
  // A missing attribute compares unequal too, so a group without pandas_type is refused along with
  // a series.
  if (type != "frame") fail(f.name, "key " + key + " does not hold a table");

  std::vector<std::string> columns = readNames(f, g, key, "axis0");
  Hid axis1 = openDataset(f, g, key, "axis1");
  bool placeholder = false;
  auto idims = arrayShape(axis1, placeholder);
  if (idims.size() != 1) fail(f.name, "key " + key + ": the index is not one-dimensional");
  hsize_t rows = placeholder ? 0 : idims[0];
  if (!isNumericType(axis1)) fail(f.name, "key " + key + ": the index is not numeric");
  // The kind sets the unit of the index: datetime64 values are nanoseconds already, "integer"
  // means whole seconds, and anything else, including no kind at all, is read as seconds in
  // floating point.
  std::string kind = getStringAttr(axis1, "kind").value_or("");
  LogTable out;
  out.index.resize(rows);
  if (kind.rfind("datetime64", 0) == 0 || kind == "integer") {
    std::vector<long long> raw(rows);
    if (rows && h5.Dread(axis1, h5.T_NATIVE_LLONG, H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data()) < 0)
      fail(f.name, "cannot read the index of " + key);
    // Compared by prefix, so that forms with a unit such as "datetime64[ns]" count as well.
    bool nanos = kind.rfind("datetime64", 0) == 0;
    for (hsize_t i = 0; i < rows; ++i)
      out.index[i] = nanos ? raw[i] : raw[i] * kNanosPerSecond;
  } else {
    auto secs = readDoubles(f, axis1, rows, "the index of " + key);
    for (hsize_t i = 0; i < rows; ++i) {
      double s = secs[i];
      // 9.2e9 seconds is just below the limit of about 9.22e18 nanoseconds in a signed 64-bit
      // integer. Values beyond it, NaN and infinities become kNaT, so the row stays but has no
      // time.
      if (!std::isfinite(s) || std::fabs(s) > 9.2e9) {
        out.index[i] = kNaT;
        continue;
      }
      // Whole microseconds, as the seconds were written.
      out.index[i] = static_cast<Nanos>(std::llround(s * 1e6)) * 1000;
    }
  }

  long long nblocks = getIntAttr(g, "nblocks").value_or(0);
  // The count comes from the file and drives the loop below, so an absurd value is rejected first.
  if (nblocks < 0 || nblocks > 100000) fail(f.name, "key " + key + ": bad block count");
  // One slot per name in axis0. Blocks may deliver their columns in another order, and the slots
  // bring them back into that of axis0.
  std::vector<std::optional<NumericData>> byColumn(columns.size());
  for (long long b = 0; b < nblocks; ++b) {
    std::string items = "block" + std::to_string(b) + "_items";
    std::string valuesName = "block" + std::to_string(b) + "_values";
    Hid d = openDataset(f, g, key, valuesName.c_str());
    if (!isNumericType(d)) continue;  // text and object blocks are not numeric metrics
    std::vector<std::string> names = readNames(f, g, key, items.c_str());
    bool empty = false;
    auto dims = arrayShape(d, empty);
    // The flag says which dimension holds the rows. When it is absent, the array is taken as items
    // first.
    bool transposed = getIntAttr(d, "transposed").value_or(0) != 0;
    if (dims.size() != 2) fail(f.name, "key " + key + ": " + valuesName + " is not two-dimensional");
    hsize_t nRows = transposed ? dims[0] : dims[1];
    hsize_t nItems = transposed ? dims[1] : dims[0];
    if (empty) {
      if (!transposed) std::swap(nRows, nItems);
      nRows = rows;
    }
    if (nRows != rows || nItems != names.size())
      fail(f.name, "key " + key + ": " + valuesName + " does not match its index and names");
    std::vector<double> v = empty ? std::vector<double>() : readDoubles(f, d, rows * nItems, valuesName);
    for (hsize_t i = 0; i < nItems; ++i) {
      auto pos = std::find(columns.begin(), columns.end(), names[i]);
      if (pos == columns.end()) fail(f.name, "key " + key + ": column " + names[i] + " is not in axis0");
      NumericData col(rows);
      // The same cell sits in different places in the two layouts. With 10 rows and 3 items, row 2
      // of item 1 is v[7] when transposed and v[12] otherwise.
      for (hsize_t r = 0; r < rows; ++r) col[r] = transposed ? v[r * nItems + i] : v[i * rows + r];
      byColumn[static_cast<size_t>(pos - columns.begin())] = std::move(col);
    }
  }
  // Slots still empty belong to columns that no numeric block supplied, such as text columns; they
  // are left out of the table.
  for (size_t c = 0; c < columns.size(); ++c)
    if (byColumn[c]) out.columns.emplace_back(columns[c], std::move(*byColumn[c]));
  return out;
}

std::optional<Json> readMetadataIn(const HdfReadFile& f, const std::string& key) {
  const Hdf5Library& h5 = hdf5Library();
  // Each mismatch here returns nothing rather than throwing, so the existence and open checks are
  // made directly instead of through openDataset.
  if (h5.Lexists(f.file, key.c_str(), H5P_DEFAULT) <= 0) return std::nullopt;
  Hid g(h5.Gopen2(f.file, key.c_str(), H5P_DEFAULT), h5.Gclose);
  if (!g.ok() || getStringAttr(g, "pandas_type") != "series") return std::nullopt;
  if (h5.Lexists(g, "values", H5P_DEFAULT) <= 0) return std::nullopt;
  Hid d(h5.Dopen2(g, "values", H5P_DEFAULT), h5.Dclose);
  if (!d.ok() || !isNumericType(d)) return std::nullopt;
  bool empty = false;
  auto dims = arrayShape(d, empty);
  if (dims.size() != 1) return std::nullopt;
  std::vector<long long> v(empty ? 0 : dims[0]);
  if (!v.empty() && h5.Dread(d, h5.T_NATIVE_LLONG, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()) < 0) return std::nullopt;
  std::string text(v.size(), '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    // A value outside the byte range cannot come from a text stored one byte per integer, so the
    // series is not metadata.
    if (v[i] < 0 || v[i] > 255) return std::nullopt;
    text[i] = static_cast<char>(v[i]);
  }
  try {
    // Text that is not valid JSON counts as absent metadata. Exceptions other than the two caught
    // here pass on to the caller.
    return parseJsonInput(text);
  } catch (const Json::parse_error&) {
    return std::nullopt;
  } catch (const WakeloreError&) {
    return std::nullopt;
  }
}

// `metadata`, when given, is the segment's race information as JSON text.
void writeSegmentIn(const HdfWriteFile& f, LogTable& segment, const std::string* metadata, size_t index) {
  auto started = std::chrono::steady_clock::now();
  // Runs before the text columns are erased, so their names are checked for duplicates too.
  assertNoDupeColumns(segment);
  // Only numbers are stored; the text columns leave the segment as they always did, without a copy of the rest.
  std::erase_if(segment.columns, [](const Column& c) { return !c.isNumeric(); });
  // The index goes straight into the key names: segment 0 becomes log0 and meta0.
  writeFrameIn(f, segment, "log" + std::to_string(index));
  if (metadata) writeMetadataTextIn(f, *metadata, "meta" + std::to_string(index));
  // Covers writing into the temporary copy, not the flush and rename that follow in commit.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  message(fmt::format("Wrote {} records to {} in {:.3f} sec", segment.rows(), f.path(), secs));
}

}  // namespace

// Registers the filter once per process. The writing and reading paths both call it before they
// open a file, and later calls do nothing more than test the flag.
void registerBloscFilter() {
  const Hdf5Library& h5 = hdf5Library();
  static std::once_flag once;
  std::call_once(once, [&h5] {
    // Errors are reported through our own messages, not HDF5's stack dumps.
    h5.Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    h5.Zregister(&kBloscClass);
  });
}

herr_t setBloscCompression(hid_t dcpl, std::size_t typeSize, std::size_t chunkBytes, unsigned level) {
  const Hdf5Library& h5 = hdf5Library();
  // The order is the one bloscFilter reads. A single long column of doubles has type size 8 and
  // chunk bytes 262144; the 1 after the level selects byte shuffle. Entries 0, 1 and 3 are not
  // used by bloscFilter itself but belong to the common layout.
  unsigned cd[7] = {kBloscFilterRevision, BLOSC_VERSION_FORMAT, static_cast<unsigned>(typeSize),
                    static_cast<unsigned>(chunkBytes), level, 1, kBloscLz4};
  // Optional means that HDF5 stores a chunk uncompressed when the filter fails on it, instead of
  // failing the write.
  return h5.Pset_filter(dcpl, kBloscFilter, H5Z_FLAG_OPTIONAL, 7, cd);
}

// Returns a copy with only the numeric columns and leaves the segment alone, unlike
// writeSegmentIn, which removes the text columns from the segment it is given.
LogTable prepareDfForHdfWrite(const LogTable& segment) {
  LogTable out;
  out.index = segment.index;
  out.indexKind = segment.indexKind;
  out.attrs = segment.attrs;
  for (const auto& c : segment.columns)
    if (c.isNumeric()) out.columns.push_back(c);
  return out;
}

// Adds or replaces a single key; other keys of an existing file are carried over by the copy that
// HdfWriteFile makes.
void writeHdfMetadata(const Json& value, const std::string& fileName, const std::string& key) {
  HdfWriteFile f(fileName);
  writeMetadataIn(f, value, key);
  f.commit();
}

std::optional<Json> readHdfMetadata(const std::string& fileName, const std::string& key) {
  hdf5Library();  // a missing library is reported, not taken for a file without the key
  try {
    auto f = openForReading(fileName);
    return readMetadataIn(f, key);
  } catch (const std::exception&) {
    // Running out of memory says nothing about the file, so it is passed on and not reported as a
    // missing key.
    rethrowIfOutOfMemory();
    return std::nullopt;
  }
}

// Adds one segment to the file, or replaces the one with the same index. The segment loses its
// text columns on the way. Without writeMetadata, a meta key already in the file for this index
// stays as it is. Each call copies and renames the whole file, so for several segments
// writeHdfSegments does less work.
void writeHdfSegment(LogTable& segment, const RaceInfo& raceInfo, const std::string& fileName, std::size_t index,
                     bool writeMetadata) {
  HdfWriteFile f(fileName);
  const std::string metadata = writeMetadata ? dumpJson(raceInfo) : std::string();
  writeSegmentIn(f, segment, writeMetadata ? &metadata : nullptr, index);
  f.commit();
}

void writeHdfSegments(std::vector<LogTable>& segments, const RaceInfo* raceInfo, const std::string& fileName,
                      const ParseContext* context, const Json* boat) {
  std::vector<std::string> keys{"meta"};
  if (context) keys.push_back("parseContext");
  for (std::size_t i = 0; i < segments.size(); ++i) {
    keys.push_back("log" + std::to_string(i));
    keys.push_back("meta" + std::to_string(i));
  }
  HdfWriteFile f(fileName, keys);
  for (size_t i = 0; i < segments.size(); ++i) {
    message(fmt::format("Output #{} metrics: {}", i + 1, joinedNames(segments[i])));
    // As text the race information takes a fraction of the room of its records.
    const std::string metadata = dumpJson(segmentRaceInfo(segments[i], raceInfo, boat));
    writeSegmentIn(f, segments[i], &metadata, i);
  }
  writeMetadataIn(f, Json{{"segmentCount", segments.size()}}, "meta");
  if (context) writeMetadataIn(f, contextToJson(*context), "parseContext");
  f.commit();
}

LogTable readHdfFrame(const std::string& fileName, const std::string& key) {
  auto f = openForReading(fileName);
  return readFrame(f, key);
}

// Works like readHdfFrame but on bytes already in memory, for files that have no path of their
// own; displayName stands in for the path in error messages.
LogTable readHdfFrameFromBytes(const std::string& bytes, const std::string& key, const std::string& displayName) {
  auto f = openImage(bytes, displayName);
  return readFrame(f, key);
}

std::optional<LogTable> readStoredSegment(FileHandle& handle) {
  std::string name = handle.nameOrEmpty().empty() ? handle.path : handle.nameOrEmpty();
  // A file with a path of its own is read in place, and its errors go to the caller. In both cases
  // only the first segment, log0, is returned.
  if (handle.isPathReadableDirectly()) return readHdfFrame(handle.path, "log0");
  // One damaged member of an archive does not spoil the rest of the run.
  try {
    return readHdfFrameFromBytes(handle.readAll(), "log0", name);
  } catch (const std::exception& e) {
    message(std::string("Could not read HDF from ZIP: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace wakelore
