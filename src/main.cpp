// createVPD's entry point: the process's signal handlers, then the program
// itself, runCreateVPD, which the unit tests and the fuzz targets call too.
#include "createVPD.h"
#include "plumbing/signals.h"

int main(int argc, char *argv[]) {
  plumbing::installCleanupHandlers();
  return runCreateVPD(argc, argv);
}
