// Fuzz targets of checkVPD, one per kind of input it reads: the bytes of an
// image and the text of a report. Each decodes and checks the input under
// both rule sets, compares it with itself, and renders both views; the JSON
// must parse back whatever the bytes were. A third builds createVPD's image
// of random valid values, which must pass with them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.h"
#include "output.h"
#include "plumbing/messages.h"
#if defined(FUZZ_TARGET_CHECK_GENERATED)
#include "createVPD.h"
#endif

#if !defined(FUZZ_TARGET_CHECK_GENERATED) // createVPD names itself
#endif

namespace {

[[maybe_unused]] void checkAndRender(const std::string &data) {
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

#if defined(FUZZ_TARGET_CHECK_GENERATED)
// Values of the widths createVPD takes, of printable characters without
// blanks (a blank at the end is padding); a base address that is neither
// zero nor a group address and leaves room for the ports in its first octet.
class Values {
public:
  Values(const uint8_t *data, size_t size) : data(data), size(size) {}
  std::string text(size_t nMax) {
    const size_t n = 1 + byte() % nMax;
    std::string text;
    for (size_t i = 0; i < n; ++i)
      text += static_cast<char>('!' + byte() % ('~' - '!' + 1));
    return text;
  }
  uint8_t byte() { return pos < size ? data[pos++] : 0; }

private:
  const uint8_t *data;
  size_t size, pos = 0;
};

void checkGenerated(const uint8_t *data, size_t size) {
  Values values(data, size);
  VPD_DATA_INFO info{};
  const std::string pn = values.text(sizeof info.PartNumStr), pcb = values.text(sizeof info.PCBVerStr),
                    sn = values.text(sizeof info.SerialNumStr);
  // FWVersion.dat's version, which createVPD cuts to 10 characters.
  const std::string fw = values.text(sizeof(VPD::EEPROMVerStr) - 1);
  std::memcpy(info.PartNumStr, pn.data(), pn.size());
  std::memcpy(info.PCBVerStr, pcb.data(), pcb.size());
  std::memcpy(info.SerialNumStr, sn.data(), sn.size());
  const uint16_t nLAN = std::vector<uint16_t>{1, 2, 4}[values.byte() % 3];
  uint64_t base = 0;
  for (int i = 0; i < 6; ++i)
    base = base << 8 | values.byte();
  base &= ~(uint64_t{1} << 40);                                 // not a group address
  base = std::min(base, (base | uint64_t{0xFF'FFFF'FFFF}) - 3); // the ports stay in the first octet
  if (base == 0)
    base = 0x02A0'B1C2'D3E0;
  MAC_ADDR macs[nMaxLAN];
  for (int port = 0; port < nMaxLAN; ++port)
    for (int word = 0; word < 3; ++word)
      macs[port][word] = static_cast<uint16_t>((base + port) >> (32 - 16 * word));
  VPD vpd;
  initVPD(&vpd, fw.c_str(), nLAN, info, macs);
  const std::string image(reinterpret_cast<const char *>(&vpd), sizeof vpd);
  const std::vector<check::Expectation> expected = {
      {"PN", pn}, {"V1", pcb}, {"SN", sn}, {"V0", fw}, {"VA", std::to_string(nLAN)}};
  const check::Decoded whole = check::checkSource("image", image, {});
  const check::Decoded burn = check::checkSource("burn", image.substr(0, offsetof(VPD, NicSlotInfoTag)), {});
  for (const check::Decoded *decoded : {&whole, &burn})
    if (!decoded->valid() || !check::checkExpectations(*decoded, expected).empty())
      std::abort();
  if (!check::compareSources(burn, whole).empty())
    std::abort();
}
#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
#if defined(FUZZ_TARGET_CHECK_IMAGE)
  checkAndRender(input);
#elif defined(FUZZ_TARGET_CHECK_GENERATED)
  checkGenerated(data, size);
#elif defined(FUZZ_TARGET_CHECK_REPORT)
  // Always a report: the text after the report's first label.
  checkAndRender("ID\t\t\t:\t" + input);
#else
#error "define one FUZZ_TARGET_<NAME>"
#endif
  return 0;
}
