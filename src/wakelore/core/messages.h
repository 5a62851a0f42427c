#pragma once
// Progress and warning messages: whole lines on standard output, buffered.
// Text from a file is never used as a format string: format first, then pass the result.
#include <string_view>

namespace wakelore {

void message(std::string_view line);
// Flushes buffered messages (the front end calls it before writing to standard error).
void flushMessages();

}  // namespace wakelore
