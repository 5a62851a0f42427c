#pragma once
// Files that must not outlive an interrupted run: temporary outputs being
// written. While a guard lives, Ctrl-C, SIGTERM or SIGHUP removes its file
// before the program ends with that signal, as it would have without us.
#include <cstddef>
#include <string>

namespace wakelore {

class RemoveOnSignal {
 public:
  // Watches `path` (a path longer than the registry holds, or more files at
  // once than it holds, goes unwatched: the run still removes it on error).
  explicit RemoveOnSignal(const std::string& path);
  ~RemoveOnSignal();  // stops watching; the file itself is left as it is
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

  bool watching() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

}  // namespace wakelore
