#pragma once
#include <string>
#include <vector>

namespace wakelore::app {

// The command-line front end: one operation per sub-command; `run` dispatches.
class WakeloreCli {
 public:
  explicit WakeloreCli(std::vector<std::string> argv) : argv_(std::move(argv)) {}
  // Returns the process exit status.
  int run();

 private:
  std::vector<std::string> argv_;
};

}  // namespace wakelore::app
