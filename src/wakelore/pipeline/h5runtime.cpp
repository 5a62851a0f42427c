#include "wakelore/pipeline/h5runtime.h"

#include <initializer_list>
#include <mutex>

#include "wakelore/core/errors.h"
#include "wakelore/core/sharedlib.h"

// Set by the build from the HDF5 library it was configured with.
#ifndef WAKELORE_HDF5_SONAME
#define WAKELORE_HDF5_SONAME "libhdf5_serial.so.103"
#endif
#ifndef WAKELORE_HDF5_PATH
#define WAKELORE_HDF5_PATH ""
#endif
#ifndef WAKELORE_BLOSC_SONAME
#define WAKELORE_BLOSC_SONAME "libblosc.so.1"
#endif
#ifndef WAKELORE_BLOSC_PATH
#define WAKELORE_BLOSC_PATH ""
#endif

namespace wakelore {

namespace {

// HDF5 from `names`, or nothing with the reason in `why`.
std::unique_ptr<Hdf5Library> openLibrary(std::initializer_list<std::string> names, std::string& why) {
  void* blosc = openSharedLibrary({WAKELORE_BLOSC_SONAME, WAKELORE_BLOSC_PATH}, why);
  if (!blosc) return nullptr;
  void* handle = openSharedLibrary(names, why);
  if (!handle) return nullptr;
  const std::string name = *names.begin();
  auto lib = std::make_unique<Hdf5Library>();
  auto symbolIn = [&](void* from, const std::string& fromName, const char* symbolName) {
    return sharedSymbol(from, fromName, symbolName, why);
  };
  auto symbol = [&](const char* symbolName) { return symbolIn(handle, name, symbolName); };
#define WAKELORE_HDF5_RESOLVE(member)                                           \
  lib->member = reinterpret_cast<decltype(lib->member)>(symbol("H5" #member)); \
  if (!lib->member) return nullptr;
  WAKELORE_HDF5_FUNCTIONS(WAKELORE_HDF5_RESOLVE)
#undef WAKELORE_HDF5_RESOLVE
#define WAKELORE_HDF5_RESOLVE(member)                                                       \
  lib->member = reinterpret_cast<decltype(lib->member)>(symbolIn(blosc, "Blosc", #member)); \
  if (!lib->member) return nullptr;
  WAKELORE_BLOSC_FUNCTIONS(WAKELORE_HDF5_RESOLVE)
#undef WAKELORE_HDF5_RESOLVE

  // The interface differs between minor versions: refuse a library other than
  // the one the headers describe instead of calling it with the wrong layout.
  unsigned major = 0, minor = 0, release = 0;
  if (lib->get_libversion(&major, &minor, &release) < 0) {
    why = name + " does not report its version";
    return nullptr;
  }
  lib->version = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
  if (major != H5_VERS_MAJOR || minor != H5_VERS_MINOR) {
    why = name + " is version " + lib->version + ", this program needs " + std::to_string(H5_VERS_MAJOR) + "." +
          std::to_string(H5_VERS_MINOR);
    return nullptr;
  }
  std::string noChunkWrites;  // not a reason to refuse the library: chunks then go through its filter
  lib->Dwrite_chunk =
      reinterpret_cast<decltype(lib->Dwrite_chunk)>(sharedSymbol(handle, name, "H5Dwrite_chunk", noChunkWrites));
  if (lib->open() < 0) {
    why = name + " cannot be initialised";
    return nullptr;
  }
  // The predefined ids are globals the library fills in when it is initialised.
#define WAKELORE_HDF5_RESOLVE(member, global)            \
  if (const void* p = symbol(#global); p)               \
    lib->member = *static_cast<const hid_t*>(p);         \
  else                                                   \
    return nullptr;
  WAKELORE_HDF5_IDS(WAKELORE_HDF5_RESOLVE)
#undef WAKELORE_HDF5_RESOLVE
  return lib;
}

[[noreturn]] void unavailable(const std::string& why) {
  throw WakeloreError("HDF5 support is not available: " + why);
}

}  // namespace

std::unique_ptr<Hdf5Library> loadHdf5Library(const std::string& name) {
  std::string why;
  auto lib = openLibrary({name}, why);
  if (!lib) unavailable(why);
  return lib;
}

const Hdf5Library* tryHdf5Library(std::string* why) {
  static std::once_flag once;
  static std::unique_ptr<Hdf5Library> lib;
  static std::string error;
  std::call_once(once, [] {
    // The file found at build time, when the library name alone is not found.
    lib = openLibrary({WAKELORE_HDF5_SONAME, WAKELORE_HDF5_PATH}, error);
  });
  if (!lib && why) *why = error;
  return lib.get();
}

const Hdf5Library& hdf5Library() {
  std::string why;
  const Hdf5Library* lib = tryHdf5Library(&why);
  if (!lib) unavailable(why);
  return *lib;
}

}  // namespace wakelore
