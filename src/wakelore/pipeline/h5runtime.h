#pragma once
// The HDF5 library (and Blosc, its compression filter), loaded the first time
// they are needed instead of at program start. Linked in, HDF5 brings some 35
// shared libraries (network, crypto, compression) that every run would pay to
// map and relocate, although only HDF5 input and output use them.
//
// hdf5.h and blosc.h still supply the types and plain constants. Their function
// names and the hdf5.h macros that expand to library globals (H5T_NATIVE_DOUBLE,
// H5P_FILE_ACCESS, H5F_ACC_RDONLY, ...) must not be used outside this unit: go
// through `Hdf5Library` and the constants below. A stray direct call fails to link.
#include <blosc.h>
#include <hdf5.h>

#include <memory>
#include <string>

namespace wakelore {

// The entry points used, by their HDF5 name without the "H5" prefix.
#define WAKELORE_HDF5_FUNCTIONS(X)                                                                              \
  X(Aclose) X(Acreate2) X(Adelete) X(Aexists) X(Aget_space) X(Aget_type) X(Aopen) X(Aread) X(Awrite)           \
  X(Dclose) X(Dcreate2) X(Dget_access_plist) X(Dget_space) X(Dget_type) X(Dopen2) X(Dread) X(Dwrite) X(Eset_auto2) X(Fclose)        \
  X(Fcreate) X(Fflush) X(Fget_file_image) X(Fis_hdf5) X(Fopen) X(Gclose) X(Gcreate2) X(Gget_info) X(Gopen2) X(Ldelete) X(Lexists) X(Lget_name_by_idx) X(Pclose)    \
  X(Pcreate) X(Pget_chunk_cache) X(Pset_chunk) X(Pset_deflate) X(Pset_fapl_core) X(Pset_file_image) X(Pset_filter) X(Sclose) X(Screate)            \
  X(Screate_simple) X(Sget_simple_extent_dims) X(Sget_simple_extent_ndims) X(Sget_simple_extent_npoints) X(Sselect_hyperslab) \
  X(Tclose) X(Tcopy) X(Tequal) X(Tget_class) X(Tget_cset) X(Tget_size) X(Tis_variable_str) X(Tset_cset)        \
  X(Tset_size) X(Tset_strpad) X(Zregister) X(free_memory) X(get_libversion) X(open)

// The Blosc functions the compression filter uses (Blosc comes with HDF5 support only).
#define WAKELORE_BLOSC_FUNCTIONS(X) \
  X(blosc_cbuffer_sizes) X(blosc_decompress_ctx) X(blosc_compress_ctx) X(blosc_compcode_to_compname)

// The predefined types and property classes used: (member, library global).
#define WAKELORE_HDF5_IDS(X)                                                                                    \
  X(T_C_S1, H5T_C_S1_g) X(T_STD_I64LE, H5T_STD_I64LE_g) X(T_STD_B8LE, H5T_STD_B8LE_g)                          \
  X(T_IEEE_F64LE, H5T_IEEE_F64LE_g) X(T_NATIVE_B8, H5T_NATIVE_B8_g) X(T_NATIVE_LLONG, H5T_NATIVE_LLONG_g)      \
  X(T_NATIVE_DOUBLE, H5T_NATIVE_DOUBLE_g) X(P_DATASET_CREATE, H5P_CLS_DATASET_CREATE_ID_g)                     \
  X(P_FILE_ACCESS, H5P_CLS_FILE_ACCESS_ID_g)

struct Hdf5Library {
#define WAKELORE_HDF5_MEMBER(name) decltype(&::H5##name) name = nullptr;
  WAKELORE_HDF5_FUNCTIONS(WAKELORE_HDF5_MEMBER)
#undef WAKELORE_HDF5_MEMBER
#define WAKELORE_HDF5_MEMBER(name) decltype(&::name) name = nullptr;
  WAKELORE_BLOSC_FUNCTIONS(WAKELORE_HDF5_MEMBER)
#undef WAKELORE_HDF5_MEMBER
#define WAKELORE_HDF5_MEMBER(name, global) hid_t name = H5I_INVALID_HID;
  WAKELORE_HDF5_IDS(WAKELORE_HDF5_MEMBER)
#undef WAKELORE_HDF5_MEMBER
  // Writes a chunk already filtered; null in a library too old to have it.
  decltype(&::H5Dwrite_chunk) Dwrite_chunk = nullptr;
  // "major.minor.release" of the loaded library.
  std::string version;
};

// File access flags (hdf5.h's macros for them call into the library).
inline constexpr unsigned kH5AccReadOnly = 0x0000u;
inline constexpr unsigned kH5AccReadWrite = 0x0001u;
inline constexpr unsigned kH5AccTruncate = 0x0002u;

// The process's HDF5 library, loaded on first use and kept to the end.
// Throws WakeloreError "HDF5 support is not available: <reason>" when it cannot
// be loaded (every later call throws the same).
const Hdf5Library& hdf5Library();
// The same, or nothing with the reason in `why`.
const Hdf5Library* tryHdf5Library(std::string* why = nullptr);

// Loads HDF5 from `name` (a library name for the dynamic loader or a path),
// with the Blosc the program was built with, and initialises it. Throws WakeloreError as hdf5Library() does; the library is
// never unloaded.
std::unique_ptr<Hdf5Library> loadHdf5Library(const std::string& name);

// An HDF5 identifier closed with its own close function when it goes out of scope.
struct Hid {
  hid_t id = H5I_INVALID_HID;
  herr_t (*close)(hid_t) = nullptr;
  Hid() = default;
  Hid(hid_t i, herr_t (*c)(hid_t)) : id(i), close(c) {}
  Hid(const Hid&) = delete;
  Hid& operator=(const Hid&) = delete;
  Hid(Hid&& o) noexcept : id(o.id), close(o.close) { o.id = H5I_INVALID_HID; }
  Hid& operator=(Hid&& o) noexcept {
    if (this != &o) {
      if (id >= 0 && close) close(id);
      id = o.id;
      close = o.close;
      o.id = H5I_INVALID_HID;
    }
    return *this;
  }
  ~Hid() {
    if (id >= 0 && close) close(id);
  }
  operator hid_t() const { return id; }
  bool ok() const { return id >= 0; }
};

}  // namespace wakelore
