#include "wakelore/pipeline/h5runtime.h"

#include <dlfcn.h>

#include <mutex>

#include "wakelore/core/errors.h"

// Set by the build from the HDF5 library it was configured with.
#ifndef WAKELORE_HDF5_SONAME
#define WAKELORE_HDF5_SONAME "libhdf5_serial.so.103"
#endif
#ifndef WAKELORE_HDF5_PATH
#define WAKELORE_HDF5_PATH ""
#endif

namespace wakelore {

namespace {

std::string lastDlError() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

// The library from `name`, or nothing with the reason in `why`.
std::unique_ptr<Hdf5Library> openLibrary(const std::string& name, std::string& why) {
  dlerror();
  // Local binding keeps HDF5's own dependencies from resolving our symbols and ours from its.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    why = lastDlError();
    return nullptr;
  }
  auto symbol = [&](const char* symbolName) -> void* {
    dlerror();
    void* p = dlsym(handle, symbolName);
    if (!p) why = name + " has no " + symbolName + " (" + lastDlError() + ")";
    return p;
  };
  auto lib = std::make_unique<Hdf5Library>();
#define WAKELORE_HDF5_RESOLVE(member)                                           \
  lib->member = reinterpret_cast<decltype(lib->member)>(symbol("H5" #member)); \
  if (!lib->member) return nullptr;
  WAKELORE_HDF5_FUNCTIONS(WAKELORE_HDF5_RESOLVE)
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
  auto lib = openLibrary(name, why);
  if (!lib) unavailable(why);
  return lib;
}

const Hdf5Library* tryHdf5Library(std::string* why) {
  static std::once_flag once;
  static std::unique_ptr<Hdf5Library> lib;
  static std::string error;
  std::call_once(once, [] {
    lib = openLibrary(WAKELORE_HDF5_SONAME, error);
    // The file the build linked against, when the library name alone is not found.
    std::string path = WAKELORE_HDF5_PATH;
    std::string ignored;
    if (!lib && !path.empty() && path != WAKELORE_HDF5_SONAME) lib = openLibrary(path, ignored);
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
