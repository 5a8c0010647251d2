// Fuzz targets of checkVPD, one per kind of input it reads: the bytes of an
// image and the text of a report. Each decodes and checks the input under
// both rule sets, compares it with itself, and renders both views; the JSON
// must parse back whatever the bytes were.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "check.h"
#include "output.h"
#include "safe_io.h"

const char *const sProgramName = "checkVPD";

namespace {

void checkAndRender(const std::string &data) {
  for (const check::Rules rules :
       {check::Rules{true, false}, check::Rules{false, false}, check::Rules{true, true}}) {
    check::Result result;
    result.source = check::checkSource("fuzz", data, rules);
    result.mismatches = check::compareSources(result.source, result.source);
    if (!result.mismatches.empty())
      std::abort(); // a source always agrees with itself
    for (const check::Mismatch &m : check::checkExpectations(result.source, {{"SN", "x"}, {"ID", ""}}))
      result.mismatches.push_back(m);
    (void)check::listing(result);
    const nlohmann::json json = nlohmann::json::parse(check::json(result));
    if (json.at("valid") != result.source.valid())
      std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
#if defined(FUZZ_TARGET_CHECK_IMAGE)
  checkAndRender(input);
#elif defined(FUZZ_TARGET_CHECK_REPORT)
  // Always a report: the text after the report's first label.
  checkAndRender("ID\t\t\t:\t" + input);
#else
#error "define one FUZZ_TARGET_<NAME>"
#endif
  return 0;
}
