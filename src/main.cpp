// createVPD's entry point; the program itself is runCreateVPD, which the unit
// tests and the fuzz targets call too.
#include "createVPD.h"

int main(int argc, char *argv[]) {
  return runCreateVPD(argc, argv);
}
