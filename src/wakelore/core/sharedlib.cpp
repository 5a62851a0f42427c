/*
 * Loads a library at run time and looks up its symbols, turning the loader's pending error into
 * text for the caller.
 */
#include "wakelore/core/sharedlib.h"

#include <dlfcn.h>

namespace wakelore {

namespace {

std::string lastDlError() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

}  // namespace

void* openSharedLibrary(std::initializer_list<std::string> names, std::string& why) {
  std::string first;
  for (const std::string& name : names) {
    if (name.empty()) continue;
    // Clears any error left by an earlier call, so that the text read after a failure belongs to
    // this dlopen.
    dlerror();
    if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    if (first.empty()) first = lastDlError();
  }
  why = first.empty() ? "no library name" : first;
  return nullptr;
}

void* sharedSymbol(void* library, const std::string& libraryName, const char* symbol, std::string& why) {
  dlerror();
  void* p = dlsym(library, symbol);
  if (!p) why = libraryName + " has no " + symbol + " (" + lastDlError() + ")";
  return p;
}

}  // namespace wakelore
