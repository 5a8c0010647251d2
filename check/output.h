// The two views of a check's result on standard output: the listing, which
// decodes the source as lspci prints a device's VPD, and the JSON.
#ifndef CHECK_OUTPUT_H
#define CHECK_OUTPUT_H

#include <string>
#include <vector>

#include "check.h"

namespace check {

struct Result {
  Decoded source;
  std::vector<Finding> otherFindings; // of the --compare source, each naming it
  std::vector<Mismatch> mismatches;

  // 0 valid and as meant, 1 invalid or not as meant.
  int status() const;
  // The source's findings, then those of the --compare source.
  std::vector<const Finding *> findings() const;
};

std::string listing(const Result &result);
std::string json(const Result &result);

} // namespace check

#endif
