// The kmlSplit command: one CSV file per KML folder.
#include "app/argparse.h"
#include "app/cli.h"
#include "wakelore/pipeline/kmlsplit.h"

namespace wakelore::app {

int WakeloreCli::kmlSplit() {
  ArgumentParser p(subProg("kmlSplit"), "Split KML folders");
  p.positional("file").help("input file");
  p.option({"-o"}).required().help("output directory");
  const ParsedArgs a = p.parse(subArgs());
  wakelore::kmlSplit(a.str("file"), a.str("o"));
  return 0;
}

}  // namespace wakelore::app
