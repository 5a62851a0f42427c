#pragma once
// Progress and warning messages: whole lines on standard output, buffered.
// Text from a file is never used as a format string: format first, then pass the result.
#include <string_view>

namespace wakelore {

void message(std::string_view line);
// Flushes buffered messages (the front end calls it before writing to standard error).
void flushMessages();

// While one is alive, messages go to standard error instead: reports whose
// result is standard output itself (a listing of file types) keep the remarks
// made while computing it out of that result. Scopes nest.
class MessagesToStderr {
 public:
  MessagesToStderr();
  ~MessagesToStderr();
  MessagesToStderr(const MessagesToStderr&) = delete;
  MessagesToStderr& operator=(const MessagesToStderr&) = delete;

 private:
  bool previous_;
};

}  // namespace wakelore
