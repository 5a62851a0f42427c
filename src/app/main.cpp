/*
 * Collects the start arguments, hands them to the command-line class and returns its status.
 */
#include <string>
#include <vector>

#include "app/cli.h"
#include "wakelore/core/memtune.h"

int main(int argc, char** argv) {
  wakelore::tuneMemoryForLargeTables();
  std::vector<std::string> args(argv, argv + argc);
  return wakelore::app::WakeloreCli(std::move(args)).run();
}
