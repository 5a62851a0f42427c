#include "app/cli.h"

#include <cstdio>

namespace wakelore::app {

int WakeloreCli::run() {
  std::fprintf(stderr, "wakelore-cli: not available yet\n");
  return 1;
}

}  // namespace wakelore::app
