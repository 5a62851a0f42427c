#pragma once
#include <string>
#include <vector>

namespace wakelore::app {

// The command-line front end: reads argument 1 as the sub-command's name and
// hands arguments 2 onwards to that sub-command's own option parser.
class WakeloreCli {
 public:
  // `argv` is the whole argument vector; element 0 is the name the program was started by.
  explicit WakeloreCli(std::vector<std::string> argv) : argv_(std::move(argv)) {}

  // Dispatches and returns the process exit status: 0 on success, 1 when the
  // command fails, 2 for usage errors. Never throws.
  int run();

  // One operation per sub-command; each parses arguments 2 onwards and
  // returns the exit status (failures are thrown and reported by `run`).
  int convert();
  int scrape();
  int kmlSplit();
  int mapping();
  int twdDetect();
  int getFileTypes();
  int process();
  int version();

 private:
  std::vector<std::string> argv_;

  // The start name without its folder, e.g. "wakelore-cli".
  std::string progName() const;
  // The program name of a sub-command's parser: "wakelore-cli getFileTypes".
  std::string subProg(const std::string& command) const;
  // Arguments 2 onwards.
  std::vector<std::string> subArgs() const;
};

}  // namespace wakelore::app
