// The mapping command: how the columns of the input files map to metrics.
#include "app/argparse.h"
#include "app/cli.h"
#include "wakelore/pipeline/mapping.h"

namespace wakelore::app {

int WakeloreCli::mapping() {
  ArgumentParser p(subProg("mapping"), "Show column name mapping for input files");
  p.positional("file").nargs(Nargs::OneOrMore).help("one or more input files");
  const ParsedArgs a = p.parse(subArgs());
  wakelore::mapping(a.list("file"));
  return 0;
}

}  // namespace wakelore::app
