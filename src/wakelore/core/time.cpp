#include "wakelore/core/time.h"

#include <chrono>
#include <cstdio>

namespace wakelore {

std::string formatIsoMicros(Nanos t) {
  using namespace std::chrono;
  if (t == kNaT) return "NaT";
  // Floor to whole days so instants before 1970 format correctly.
  Nanos day = t / (86400 * kNanosPerSecond);
  if (t % (86400 * kNanosPerSecond) < 0) --day;
  Nanos rest = t - day * 86400 * kNanosPerSecond;
  year_month_day ymd{sys_days{days{day}}};
  long long secs = rest / kNanosPerSecond;
  long long micros = (rest % kNanosPerSecond) / 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600, (secs / 60) % 60,
                secs % 60, micros);
  return buf;
}

}  // namespace wakelore
