// The two views of a check's result on standard output: the listing, which
// decodes the source as lspci prints a device's VPD, and the JSON.
#ifndef CHECK_OUTPUT_H
#define CHECK_OUTPUT_H

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"

namespace check {

struct Result {
  Decoded source;
  std::string otherSource; // the --compare source's name
  Findings otherFindings;  // its findings, each shown with its name
  std::vector<Mismatch> mismatches;

  // 0 valid and as meant, 1 invalid or not as meant.
  int status() const;
  // The source's findings, then those of the --compare source, each with
  // the name that prefixes it (empty for the first source's).
  template <typename Visit> void forEachFinding(Visit visit) const {
    for (const Finding &finding : source.findings)
      visit(finding, std::string_view());
    for (const Finding &finding : otherFindings)
      visit(finding, std::string_view(otherSource));
  }
};

std::string listing(const Result &result);
std::string json(const Result &result);
// The same written to stream as they are made, in pieces of a bounded size,
// so that a source of many fields is never held whole a second time.
void writeListing(const Result &result, std::FILE *stream);
void writeJson(const Result &result, std::FILE *stream);
// The JSON of a source that could not be checked: its name and the reason.
std::string jsonError(std::string_view source, std::string_view error);

} // namespace check

#endif
