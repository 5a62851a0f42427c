#include "wakelore/core/messages.h"

#include <cstdio>

namespace wakelore {

void message(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

void flushMessages() { std::fflush(stdout); }

}  // namespace wakelore
