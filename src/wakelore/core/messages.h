#pragma once
// Progress and warning messages: whole lines on standard output, buffered.
// Text from a file is never used as a format string: format first, then pass the result.
//
// A damaged or hostile file must not flood the output, so warnings are bounded:
// - text from a file is echoed through `echoInput`, at most kMaxEchoedChars bytes of it;
// - while a `WarningScope` is open (the front end opens one per command), only the
//   first kWarningsShownPerKind warnings of each kind are printed; the others are
//   counted, and closing the scope prints one line per such kind:
//   "... and N more like "<kind>"".
// A warning's kind is its message template: the format string given to `warn`, with
// every replacement field shown as "..." in the closing count.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace wakelore {

inline constexpr std::size_t kMaxEchoedChars = 200;
inline constexpr std::size_t kWarningsShownPerKind = 20;
// Follows an echo that was cut short.
inline constexpr std::string_view kClipMark = "...";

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

// The part of file text a message may echo: at most kMaxEchoedChars bytes, never
// ending inside a UTF-8 sequence. `clipped` tells whether anything was left out
// (the caller then appends kClipMark after its own quoting or escaping).
struct EchoedInput {
  std::string_view text;
  bool clipped = false;
};
EchoedInput echoInput(std::string_view text);
// The echoed part as it is, followed by kClipMark when it was cut.
std::string excerpt(std::string_view text);

// Counts a warning of `kind` and tells whether it is to be printed (always,
// outside a WarningScope).
bool admitWarning(std::string_view kind);

// Prints a warning whose kind is its format string; one past the limit is only
// counted, without being formatted.
template <class... Args>
void warn(fmt::format_string<Args...> kind, Args&&... args) {
  const fmt::string_view text = kind;
  if (admitWarning(std::string_view(text.data(), text.size()))) message(fmt::format(kind, std::forward<Args>(args)...));
}

// Bounds the warnings of one command run (see above). Scopes do not nest.
class WarningScope {
 public:
  WarningScope();
  ~WarningScope();  // prints the counts of the warnings left out
  WarningScope(const WarningScope&) = delete;
  WarningScope& operator=(const WarningScope&) = delete;
};

}  // namespace wakelore
