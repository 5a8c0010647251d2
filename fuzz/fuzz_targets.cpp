// Fuzz targets, one per input that comes from outside: the command line, the
// value files "baseMAC.dat" and "FWVersion.dat", an earlier "VPDInfo.txt", the
// dump "vpd_vtl_dump.txt" and the device name. Each is built as its own binary
// with FUZZ_TARGET_<NAME> defined, and runs in a private working directory,
// since the tool reads and writes fixed names in the current one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "createVPD.h"
#include "plumbing/descriptors.h"
#include "plumbing/messages.h"
#include "plumbing/staged_file.h"
#include "vpd.h"

using plumbing::FileDescriptor;
using plumbing::StagedFile;

namespace {

void writeFile(const char *name, const uint8_t *data, size_t size) {
  FILE *f = std::fopen(name, "wb");
  if (f == nullptr)
    std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size)
    std::abort();
  std::fclose(f);
}

void writeFile(const char *name, const char *text) {
  writeFile(name, reinterpret_cast<const uint8_t *>(text), std::strlen(text));
}

// A private working directory under TMPDIR (which fuzz/run.sh owns and
// removes), and standard output sent away: the tool prints every message there.
void enterScratchDirectory() {
  const char *tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/createVPD-fuzz-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr || ::chdir(dir.c_str()) != 0)
    std::abort();
  const int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, STDOUT_FILENO);
  ::close(devNull);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  plumbing::setProgramName("createVPD");
  plumbing::setTemporaryPrefix(sCreateVPDPrefix);
  enterScratchDirectory();
  writeFile(sBaseMACFileName, "MAC Address: 02A0B1C2D3E0\n");
  writeFile(sFWVersionFileName, "FW Version: 2.42.5000\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
#if defined(FUZZ_TARGET_COMMAND_LINE)
  // Arguments separated by zero bytes; without VTL_DEV_NAME the run ends in
  // the driver, so every path of the parsing and the decision is reached and
  // no file is touched.
  ::unsetenv("VTL_DEV_NAME");
  std::vector<std::string> args{"createVPD"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  std::vector<char *> argv;
  for (std::string &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  runCreateVPD(static_cast<int>(args.size()), argv.data());
#elif defined(FUZZ_TARGET_VALUE_FILES)
  // "baseMAC.dat" up to the first zero byte, "FWVersion.dat" after it; a
  // whole generate run reads both and writes both outputs.
  const auto *split = static_cast<const uint8_t *>(std::memchr(data, 0, size));
  const size_t nMAC = split ? static_cast<size_t>(split - data) : size;
  writeFile(sBaseMACFileName, data, nMAC);
  writeFile(sFWVersionFileName, data + nMAC, size - nMAC);
  ::setenv("VTL_DEV_NAME", "fuzz", 1);
  VPD_DATA_INFO dataInfo{};
  std::memcpy(dataInfo.PartNumStr, "PN-FUZZ", 7);
  dataInfo.PortsStr[0] = static_cast<char>(size % 3 == 0 ? '1' : size % 3 == 1 ? '2' : '4');
  doVPD(0, 1, 0, 0, dataInfo);
#elif defined(FUZZ_TARGET_REPORT)
  // An earlier report imported, then a generate from it.
  writeFile(sBaseMACFileName, "MAC Address: 02A0B1C2D3E0\n");
  writeFile(sFWVersionFileName, "FW Version: 2.42.5000\n");
  writeFile(sInfoFileName, data, size);
  ::setenv("VTL_DEV_NAME", "fuzz", 1);
  VPD_DATA_INFO dataInfo{};
  doVPD(0, 0, 0, 1, dataInfo);
#elif defined(FUZZ_TARGET_DUMP)
  // A device dump parsed into the default image, and that image reported.
  writeFile(sDumpFileName, data, size);
  VPD vpdInfo;
  const MAC_ADDR MACAddr[nMaxLAN] = {};
  initVPD(&vpdInfo, "", 0, VPD_DATA_INFO{}, MACAddr);
  const FileDescriptor dump(::open(sDumpFileName, O_RDONLY | O_CLOEXEC));
  StagedFile report(sInfoFileName);
  if (readVPDInfoFrVTL_DUMP(&vpdInfo, dump.get()) && printPVD(&vpdInfo, report))
    report.replaceTarget();
#elif defined(FUZZ_TARGET_DEVICE_NAME)
  // VTL_DEV_NAME as the dump trims it.
  std::string name(reinterpret_cast<const char *>(data), size);
  name = name.c_str();
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  const char *trimmed = trim_white_space(buffer.data());
  if (trimmed < buffer.data() || trimmed > buffer.data() + name.size())
    std::abort();
  auto isTrimmed = [](char c) { return std::strchr(" \t\n\v\f\r", c) != nullptr; };
  if (*trimmed != '\0' && (isTrimmed(trimmed[0]) || isTrimmed(trimmed[std::strlen(trimmed) - 1])))
    std::abort();
#else
#error "define one FUZZ_TARGET_<NAME>"
#endif
  return 0;
}
