// createVPD: builds the PCI Vital Product Data of a network adapter and writes
// it as the binary image "VPDfile.bin" and the text report "VPDInfo.txt".
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "createVPD.h"
#include "plumbing/child.h"
#include "plumbing/descriptors.h"
#include "plumbing/mac.h"
#include "plumbing/messages.h"
#include "plumbing/staged_file.h"
#include "plumbing/workdir.h"
#include "vpd.h"

using plumbing::InputFile;
using plumbing::printErrno;
using plumbing::printReason;
using plumbing::StagedFile;
using plumbing::WorkingDirectory;

namespace {

// Appends text to a fixed buffer and remembers whether it all fit. The
// report's formats hold only "%s", each replaced by the next value: done by
// hand, since the tool starts once per adapter and printf's machinery would
// be a fifth of a run's instructions.
class TextBuffer {
public:
  template <typename... Values> void append(const char *format, Values... values) {
    const char *const texts[] = {values...};
    size_t nNext = 0;
    for (const char *p = format; *p != '\0'; ++p) {
      if (p[0] == '%' && p[1] == 's' && nNext < sizeof...(values)) {
        appendText(texts[nNext++]);
        ++p;
      } else {
        appendChar(*p);
      }
    }
  }
  bool complete() const { return !bOverflow; }
  const char *data() const { return text; }
  size_t size() const { return nUsed; }

private:
  void appendChar(char c) {
    if (nUsed + 1 < sizeof text)
      text[nUsed++] = c;
    else
      bOverflow = true;
  }
  void appendText(const char *value) {
    const size_t n = std::strlen(value);
    if (n < sizeof text - nUsed) {
      std::memcpy(text + nUsed, value, n);
      nUsed += n;
    } else {
      bOverflow = true;
    }
  }

  char text[1024] = {};
  size_t nUsed = 0;
  bool bOverflow = false;
};

void writeKeywordHeaders(VPD &v) {
  auto *image = reinterpret_cast<uint8_t *>(&v);
  for (const Keyword &keyword : kKeywords) {
    std::memcpy(image + keyword.nTagOffset, keyword.sName, 2);
    image[keyword.nTagOffset + 2] = keyword.nDataWidth;
  }
}

template <size_t N> void setLength16(uint8_t (&field)[N], size_t nLength) {
  static_assert(N == 2);
  field[0] = static_cast<uint8_t>(nLength & 0xFF);
  field[1] = static_cast<uint8_t>(nLength >> 8);
}

template <size_t N> void fillText(uint8_t (&field)[N], const char *text) {
  BufferCopy(reinterpret_cast<const uint8_t *>(text), field, static_cast<int>(N));
}

// An operator value that was not given leaves its field as zero bytes.
template <size_t N> void fillGivenText(uint8_t (&field)[N], const char *value) {
  if (value[0] != '\0')
    fillText(field, value);
}

void fillMACText(uint8_t (&field)[plumbing::nMacDigits], const MAC_ADDR &mac) {
  char digits[plumbing::nMacDigits];
  plumbing::formatMac(plumbing::macFromGroups(mac), digits);
  std::memcpy(field, digits, sizeof field);
}

} // namespace

namespace {

// What a run clears before it writes: createVPD's own temporary files, and a
// generate's commit record.
constexpr plumbing::TemporaryFiles kLeftovers[] = {{sCreateVPDPrefix, kOutputFiles}};
constexpr plumbing::RecoveryPlan kRecoveryPlan = {kLeftovers, sCreateVPDPrefix, kGeneratedFiles};

// The one message of every output file that cannot be written whole.
uint8_t reportWriteFailure(const char *sFileName) {
  sayFormatted("Error writing file %s.\n", sFileName);
  return 0;
}

// The data goes whole into the file beside the target and onto the disk; the
// target itself is replaced later, together with the run's other outputs.
uint8_t stageFile(StagedFile &file, const void *data, size_t nSize) {
  if (file.writeAll(data, nSize) && file.sync())
    return 1;
  return reportWriteFailure(file.target());
}

template <size_t N> bool replaceFiles(WorkingDirectory &dir, StagedFile *const (&files)[N]) {
  if (const StagedFile *failed = dir.replaceTargets(files, N))
    return reportWriteFailure(failed->target());
  return true;
}

} // namespace

// The image is nSize whole 16-bit words and one odd last byte.
void clearVPD(void *buffer, unsigned int nSize) {
  std::memset(buffer, 0xFF, 2 * size_t{nSize} + 1);
}

void zeroVPD(void *buffer, unsigned int nSize) {
  std::memset(buffer, 0x00, 2 * size_t{nSize} + 1);
}

void initVPD(VPD *vpdInfo, const char *EERomVer, uint16_t nLAN, VPD_DATA_INFO dataInfo,
             const MAC_ADDR MACAddr[nMaxLAN]) {
  VPD &v = *vpdInfo;
  std::memset(&v, 0, sizeof v);

  v.IDTag = 0x82;
  setLength16(v.IDLen, sizeof v.IDStr);
  fillText(v.IDStr, sAdapterID);
  v.VDRTag = 0x90;
  setLength16(v.VDRTagLen, offsetof(VPD, VDWTag) - offsetof(VPD, PNTag));
  writeKeywordHeaders(v);

  fillGivenText(v.PNStr, dataInfo.PartNumStr);
  fillGivenText(v.EEPROMVerStr, EERomVer);
  fillGivenText(v.PCBVerStr, dataInfo.PCBVerStr);
  fillGivenText(v.SerialNumStr, dataInfo.SerialNumStr);
  char sLAN[8];
  std::snprintf(sLAN, sizeof sLAN, "%d", nLAN);
  fillText(v.totalLANNumStr, sLAN);

  // Port 1's address is always written; a port beyond nLAN gets 12 spaces.
  uint8_t(*const macFields[nMaxLAN])[12] = {&v.MACAddr1Str, &v.MACAddr2Str, &v.MACAddr3Str, &v.MACAddr4Str};
  for (int port = 0; port < nMaxLAN; ++port) {
    if (port == 0 || port < nLAN)
      fillMACText(*macFields[port], MACAddr[port]);
    else
      fillText(*macFields[port], "");
  }

  // Bytes 0 to 167 are final and the checksum byte is still zero.
  v.Checksum = makeChecksum(&v);

  v.VDWTag = 0x91;
  setLength16(v.VDWTagLen, offsetof(VPD, End) - offsetof(VPD, NicSlotInfoTag));
  v.NicSlotType = 0;
  v.NicSlotId = 0;
  v.End[0] = 0x78;
  v.End[1] = 0x00;
}

// The burning step takes exactly the first 172 bytes: the image up to and
// including the VPD-W header.
uint8_t printPVDBin(const VPD *vpdInfo, StagedFile &file) {
  return stageFile(file, vpdInfo, offsetof(VPD, NicSlotInfoTag));
}

namespace {

// A field prints up to its first zero byte and never beyond its width.
template <size_t N> void copyField(char (&dest)[N], const uint8_t *field, size_t nWidth) {
  std::memcpy(dest, field, nWidth);
  dest[nWidth] = '\0';
}

} // namespace

uint8_t printPVD(const VPD *vpdInfo, StagedFile &file) {
  const auto *image = reinterpret_cast<const uint8_t *>(vpdInfo);
  char tmp[sizeof(VPD::IDStr) + 1];
  char tag[3];
  TextBuffer report;

  copyField(tmp, vpdInfo->IDStr, sizeof vpdInfo->IDStr);
  report.append(sIDLineFormat, tmp);
  for (const ReportLine &line : kReportLines) {
    copyField(tag, image + line.nTagOffset, 2);
    copyField(tmp, image + line.nValueOffset, line.nValueWidth);
    report.append(line.sFormat, tag, tmp);
  }
  report.append("%s", "\n");

  if (!report.complete())
    return reportWriteFailure(file.target());
  return stageFile(file, report.data(), report.size());
}

// Ports 2 to 4 take the base address plus 1, 2 and 3 as one 48-bit number, so
// that a carry reaches the upper words and no port gets another adapter's
// address. '1' and '2' plan one and two ports; anything else plans four.
uint16_t portCount(char cPorts) {
  return cPorts == '1' ? 1 : cPorts == '2' ? 2 : 4;
}

uint16_t planPortMACAddr(char cPorts, MAC_ADDR MACAddr[nMaxLAN]) {
  const uint16_t nLAN = portCount(cPorts);
  const uint64_t base = plumbing::macFromGroups(MACAddr[0]);
  for (uint16_t port = 1; port < nLAN; ++port)
    plumbing::macToGroups(plumbing::portAddress(base, port), MACAddr[port]);
  return nLAN;
}

namespace {

unsigned int clearOperation(WorkingDirectory &dir, VPD &vpdInfo, unsigned int nVpdSizeW) {
  zeroVPD(&vpdInfo, nVpdSizeW);
  StagedFile image(sBinFileName);
  if (!printPVDBin(&vpdInfo, image) || !replaceFiles(dir, {&image}))
    return 1;
  std::puts("Empty VPD is saved in file VPDfile.bin.");
  return 0;
}

// Both files are written and on the disk before either replaces its target,
// and they replace them under a commit record; so a failure leaves both old
// files, and a run killed between the renames is finished by the next run:
// no new image stays beside an old report.
unsigned int generateOperation(WorkingDirectory &dir, VPD &vpdInfo, MAC_ADDR MACAddr[nMaxLAN], char *EERomVer,
                               uint16_t &nLAN, const VPD_DATA_INFO &dataInfo) {
  if (!getMACAddrFrFile(sBaseMACFileName, MACAddr[0], portCount(dataInfo.PortsStr[0]))) {
    sayLine("Failed to get Base MAC address.");
    return 1;
  }
  nLAN = planPortMACAddr(dataInfo.PortsStr[0], MACAddr);
  if (!getEEPROMVerFrFile(sFWVersionFileName, EERomVer)) {
    sayLine("Failed to get Firmware Version.");
    return 1;
  }
  initVPD(&vpdInfo, EERomVer, nLAN, dataInfo, MACAddr);
  StagedFile report(sInfoFileName);
  if (!printPVD(&vpdInfo, report))
    return 1;
  StagedFile image(sBinFileName);
  if (!printPVDBin(&vpdInfo, image) || !replaceFiles(dir, {&report, &image}))
    return 1;
  std::puts(" VPD is saved in file VPDfile.bin.");
  return 0;
}

} // namespace

// A value read from a text file ends at the line end: neither a carriage
// return nor a newline ever reaches a VPD field. The rest of the field is zero
// bytes; a value of full width keeps all its characters.
void copyLineValue(const char *value, char *field, size_t nWidth) {
  const size_t n = std::min(std::strcspn(value, "\r\n"), nWidth);
  std::memcpy(field, value, n);
  std::memset(field + n, 0, nWidth - n);
}

namespace {

// Whether a piece of a line holds the marker or a label anywhere, a NUL byte
// in it or not.
template <typename Labels>
bool holdsMarkerOrLabel(std::string_view piece, const char *sMarker, const Labels &labels) {
  if (piece.find(sMarker) != std::string_view::npos)
    return true;
  for (const auto &label : labels)
    if (piece.find(label.sLabel) != std::string_view::npos)
      return true;
  return false;
}

// Hands every line of a text file to applyLine, a longer line in pieces of at
// most 79 characters, so memory stays the same whatever the file's size. The
// file is correct when any piece holds the marker, some piece holds a label,
// no line that holds the marker or a label holds a NUL byte (which would cut
// its value short unseen), and every value it ends with is printable; values
// are applied either way. A read error is never taken for the end of the
// file.
template <typename Labels, typename ApplyLine, typename ValuesPrintable>
uint8_t scanMarkedFile(InputFile &file, const char *sMarker, const Labels &labels, const char *sNoLabel,
                       ApplyLine applyLine, ValuesPrintable valuesPrintable) {
  const char *sFileName = file.name();
  if (!file.isOpen()) {
    sayFormatted("Error reading file %s.\n", sFileName);
    return 0;
  }
  uint8_t bCorrectFile = 0;
  bool bAnyLabel = false, bLineHasNul = false, bLineHasLabel = false;
  size_t nLine = 1, nNulLine = 0;
  char line[nLineBufferSize];
  size_t nLength = 0;
  InputFile::Read read;
  while ((read = file.readLine(line, nLength)) == InputFile::Read::Line) {
    const bool bMarker = std::strstr(line, sMarker) != nullptr;
    if (bMarker)
      bCorrectFile = 1;
    const bool bLabel = applyLine(line);
    bAnyLabel = bAnyLabel || bLabel;
    const std::string_view piece(line, nLength);
    const bool bNul = piece.find('\0') != std::string_view::npos;
    bLineHasNul = bLineHasNul || bNul;
    bLineHasLabel =
        bLineHasLabel || bMarker || bLabel || (bNul && holdsMarkerOrLabel(piece, sMarker, labels));
    if (piece.back() == '\n') {
      if (bLineHasNul && bLineHasLabel && nNulLine == 0)
        nNulLine = nLine;
      ++nLine;
      bLineHasNul = bLineHasLabel = false;
    }
  }
  if (bLineHasNul && bLineHasLabel && nNulLine == 0)
    nNulLine = nLine;
  if (read == InputFile::Read::Error) {
    sayFormatted("Error reading file %s.\n", sFileName);
    return 0;
  }
  if (nNulLine != 0) {
    char sReason[48];
    std::snprintf(sReason, sizeof sReason, "line %zu holds a NUL byte", nNulLine);
    printReason(sFileName, sReason);
  } else if (bCorrectFile && !bAnyLabel) {
    printReason(sFileName, sNoLabel);
  }
  if (!bCorrectFile || !bAnyLabel || nNulLine != 0 || !valuesPrintable()) {
    sayFormatted("%s is not a correct VPD file.\n", sFileName);
    return 0;
  }
  return 1;
}

// Every field that a table of a file's labels fills holds printable text.
template <typename Labels> bool labelledFieldsPrintable(const void *record, const Labels &labels) {
  for (const auto &label : labels)
    if (!isPrintableText(static_cast<const char *>(record) + label.nOffset, label.nWidth))
      return false;
  return true;
}

struct ImportLabel {
  const char *sKey;
  const char *sLabel;
  size_t nOffset;
  size_t nWidth;
  const char *sNotFound;
};

// Tested on every line in this order, which is not the report's line order.
constexpr ImportLabel kImportLabels[] = {
    {"PN", "Part Number\t\t-\tTag: PN  String: ", offsetof(VPD_DATA_INFO, PartNumStr),
     sizeof(VPD_DATA_INFO::PartNumStr), "Import - Part Number not found."},
    {"SN", "Serial Number\t\t-\tTag: SN  String: ", offsetof(VPD_DATA_INFO, SerialNumStr),
     sizeof(VPD_DATA_INFO::SerialNumStr), "Import - Serial Number not found."},
    {"V1", "PCB Version\t\t-\tTag: V1  String: ", offsetof(VPD_DATA_INFO, PCBVerStr),
     sizeof(VPD_DATA_INFO::PCBVerStr), "Import - PCB not found."},
};

// A line holding a key takes the value behind its label; a line holding the
// key without the label is reported and tested for the next key. True when a
// label was found.
bool importLine(const char *line, VPD_DATA_INFO &dataInfo) {
  auto *fields = reinterpret_cast<char *>(&dataInfo);
  for (const ImportLabel &import : kImportLabels) {
    if (std::strstr(line, import.sKey) == nullptr)
      continue;
    if (const char *label = std::strstr(line, import.sLabel)) {
      copyLineValue(label + std::strlen(import.sLabel), fields + import.nOffset, import.nWidth);
      return true;
    }
    sayLine(import.sNotFound);
  }
  return false;
}

} // namespace

uint8_t readVPDInfoFrDUMP_FILE(VPD_DATA_INFO *dataInfo) {
  InputFile report(sInfoFileName);
  return scanMarkedFile(
      report, sAdapterID, kImportLabels, "no part number, PCB version or serial number line",
      [dataInfo](const char *line) { return importLine(line, *dataInfo); },
      [dataInfo] { return labelledFieldsPrintable(dataInfo, kImportLabels); });
}

namespace {

struct DumpLabel {
  const char *sLabel;
  size_t nOffset;
  size_t nWidth;
  bool bRequired; // a listing without it is no dump of an adapter
};

// A keyword in a column of 15 characters, then its description in one of 24;
// tried in this order, and the first one found in a line is its label.
constexpr DumpLabel kDumpLabels[] = {
    {"PN             Part Number             ", offsetof(VPD, PNStr), sizeof(VPD::PNStr), true},
    {"IDTAG          Board Id                ", offsetof(VPD, IDStr), sizeof(VPD::IDStr), false},
    {"SN             Serial Number           ", offsetof(VPD, SerialNumStr), sizeof(VPD::SerialNumStr), true},
    {"V1             N/A                     ", offsetof(VPD, PCBVerStr), sizeof(VPD::PCBVerStr), false},
    {"V0             Misc Info               ", offsetof(VPD, EEPROMVerStr), sizeof(VPD::EEPROMVerStr),
     false},
    {"VA             N/A                     ", offsetof(VPD, totalLANNumStr), sizeof(VPD::totalLANNumStr),
     true},
    {"V2             N/A                     ", offsetof(VPD, MACAddr1Str), sizeof(VPD::MACAddr1Str), true},
    {"V3             N/A                     ", offsetof(VPD, MACAddr2Str), sizeof(VPD::MACAddr2Str), false},
    {"V4             N/A                     ", offsetof(VPD, MACAddr3Str), sizeof(VPD::MACAddr3Str), false},
    {"V5             N/A                     ", offsetof(VPD, MACAddr4Str), sizeof(VPD::MACAddr4Str), false},
};
constexpr size_t nDumpLabelLen = 39;

constexpr bool allDumpLabelsHaveLength(size_t n) {
  for (const DumpLabel &label : kDumpLabels)
    if (std::char_traits<char>::length(label.sLabel) != n)
      return false;
  return true;
}
static_assert(allDumpLabelsHaveLength(nDumpLabelLen));

constexpr char sDumpMarker[] = "VPD-KEYWORD";

// The labels a dump's lines carried, by their place in kDumpLabels.
using DumpLabelsSeen = bool[std::size(kDumpLabels)];

// True when the line carries a label.
bool applyDumpLine(const char *line, VPD &vpdInfo, DumpLabelsSeen &seen) {
  auto *image = reinterpret_cast<char *>(&vpdInfo);
  for (size_t i = 0; i < std::size(kDumpLabels); ++i) {
    const DumpLabel &label = kDumpLabels[i];
    if (const char *found = std::strstr(line, label.sLabel)) {
      copyLineValue(found + nDumpLabelLen, image + label.nOffset, label.nWidth);
      seen[i] = true;
      return true;
    }
  }
  return false;
}

// A listing that lacks the part number, the serial number, the port count or
// the base address holds no adapter's data, whatever else it holds: its
// report would be zeros.
bool hasRequiredDumpLines(const DumpLabelsSeen &seen) {
  for (size_t i = 0; i < std::size(kDumpLabels); ++i) {
    if (kDumpLabels[i].bRequired && !seen[i]) {
      char sReason[80];
      std::snprintf(sReason, sizeof sReason, "no line for %.2s", kDumpLabels[i].sLabel);
      printReason(sDumpFileName, sReason);
      return false;
    }
  }
  return true;
}

} // namespace

// The dump is read from the descriptor the firmware tool wrote, never reopened
// by name.
uint8_t readVPDInfoFrVTL_DUMP(VPD *vpdInfo, int nDumpFd) {
  InputFile dump(nDumpFd, sDumpFileName);
  DumpLabelsSeen seen = {};
  return scanMarkedFile(
      dump, sDumpMarker, kDumpLabels, "no line carries a label",
      [vpdInfo, &seen](const char *line) { return applyDumpLine(line, *vpdInfo, seen); },
      [vpdInfo, &seen] {
        return labelledFieldsPrintable(vpdInfo, kDumpLabels) && hasRequiredDumpLines(seen);
      });
}

namespace {

bool isTrimmedSpace(char c) {
  return c != '\0' && std::strchr(" \t\n\v\f\r", c) != nullptr;
}

} // namespace

char *trim_white_space(char *str) {
  while (isTrimmedSpace(*str))
    ++str;
  if (*str == '\0')
    return str;
  char *end = str + std::strlen(str);
  while (isTrimmedSpace(end[-1]))
    --end;
  *end = '\0';
  return str;
}

namespace {

// The longest a firmware tool may run, in seconds: CREATEVPD_TOOL_TIMEOUT,
// else 300. Set once by doVPD before anything is touched.
double nToolTimeout = 300;
constexpr char sToolTimeoutVariable[] = "CREATEVPD_TOOL_TIMEOUT";

// A positive number of seconds, as strtod reads it, and nothing else.
bool takeToolTimeout() {
  const char *sValue = std::getenv(sToolTimeoutVariable);
  if (sValue == nullptr) {
    nToolTimeout = 300;
    return true;
  }
  char *end = nullptr;
  errno = 0;
  const double nSeconds = std::strtod(sValue, &end);
  if (end == sValue || *end != '\0' || errno != 0 || !(nSeconds > 0) || nSeconds == HUGE_VAL ||
      std::isspace(static_cast<unsigned char>(sValue[0]))) {
    printReason(sToolTimeoutVariable, "not a number of seconds");
    return false;
  }
  nToolTimeout = nSeconds;
  return true;
}

// Runs a tool to its end and gives its wait status, or nullopt when it could
// not be started or waited for, or ran out of time. Those failures and an end
// by a signal are printed as reasons; what an exit status means is the
// caller's to say.
std::optional<int> runTool(const char *const argv[], int stdoutFd, int lockedFd) {
  const bool bWholeTree = lockedFd >= 0;
  const plumbing::ToolEnd end = plumbing::runTool({.argv = argv,
                                                   .nStdoutFd = stdoutFd,
                                                   .bWholeTree = bWholeTree,
                                                   .nInheritedFd = lockedFd,
                                                   .nTimeoutSeconds = nToolTimeout});
  char sReason[64];
  if (end.nStartError != 0) {
    std::snprintf(sReason, sizeof sReason, "cannot be started: %s", std::strerror(end.nStartError));
    printReason(argv[0], sReason);
    return std::nullopt;
  }
  if (end.nWaitError != 0) {
    printErrno(argv[0], end.nWaitError);
    return std::nullopt;
  }
  if (end.bTimedOut) {
    std::snprintf(sReason, sizeof sReason, "ran longer than %g s", nToolTimeout);
    printReason(argv[0], sReason);
    return std::nullopt;
  }
  if (WIFSIGNALED(end.nStatus)) {
    std::snprintf(sReason, sizeof sReason, "killed by signal %d", WTERMSIG(end.nStatus));
    printReason(argv[0], sReason);
  }
  return end.nStatus;
}

// Only an exit status of 1 from "vst start" means something: the user is not
// root. Every other outcome, a failure to start it or a time-out included,
// lets the dump go on. vst may leave helpers running on purpose: it alone is
// waited for, and its output reaches this process's own through a pipe.
bool vstSaysNotRoot() {
  const char *const argv[] = {"vst", "start", nullptr};
  const std::optional<int> status = runTool(argv, -1, -1);
  plumbing::releaseReasons();
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1;
}

// Has vtlburn write the device's VPD into the dump file's replacement; true
// only when it ran and exited with status 0. Every process it leaves is
// waited for, so nothing writes to the dump once it is read; and each holds
// the directory's lock, so that no other run starts vtlburn on the device
// before they have ended, even when this run is killed first.
bool runVtlburn(const char *sDevName, int nDumpFd, const WorkingDirectory &dir) {
  const char *const argv[] = {"vtlburn", "-d", sDevName, "-vpd", nullptr};
  const std::optional<int> status = runTool(argv, nDumpFd, dir.lockedFd());
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) != 0) {
    char sReason[32];
    std::snprintf(sReason, sizeof sReason, "exited with status %d", WEXITSTATUS(*status));
    printReason(argv[0], sReason);
  }
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// The kernel's limit for one environment string, so a copy of the device name
// always fits.
constexpr size_t nMaxDevNameSize = 131072;

// Why a name is no device's: empty, something vtlburn could take for an
// option, or holding a byte that no terminal or tool should get raw; nullptr
// for a usable name.
const char *devNameFault(const char *sDevName) {
  if (sDevName[0] == '\0')
    return "empty, or only white space";
  if (sDevName[0] == '-')
    return "begins with '-', which vtlburn would take for an option";
  if (!isPrintableText(sDevName, SIZE_MAX))
    return "holds a byte that is not printable ASCII";
  return nullptr;
}

// The device name without white space at either end, or nullptr with the
// reason printed.
const char *takeDevName(const char *envVal) {
  static char sDevName[nMaxDevNameSize];
  if (std::strlen(envVal) >= sizeof sDevName) {
    printReason("VTL_DEV_NAME", "longer than any environment string");
    return nullptr;
  }
  std::strcpy(sDevName, envVal);
  const char *sTrimmed = trim_white_space(sDevName);
  if (const char *sFault = devNameFault(sTrimmed)) {
    printReason("VTL_DEV_NAME", sFault);
    return nullptr;
  }
  return sTrimmed;
}

// The dump file takes whatever vtlburn printed, whatever became of it, so the
// operator can read it; only a complete dump from a tool that succeeded
// becomes the report.
unsigned int dumpOperation(WorkingDirectory &dir, VPD &vpdInfo, MAC_ADDR MACAddr[nMaxLAN],
                           const char *EERomVer, uint16_t nLAN, const VPD_DATA_INFO &dataInfo,
                           const char *envVal) {
  if (vstSaysNotRoot()) {
    sayLine("Please log in as root. Exit.");
    return 1;
  }
  std::puts("Processing VPD infomation from VST tool ...");

  const char *sDevName = takeDevName(envVal);
  if (sDevName == nullptr) {
    sayLine(" Could not get the VTL_DEV_NAME.");
    return 1;
  }

  StagedFile dump(sDumpFileName);
  if (!dump.isOpen()) {
    reportWriteFailure(sDumpFileName);
    return 1;
  }
  const bool bBurned = runVtlburn(sDevName, dump.fd(), dir);
  // What vtlburn wrote reaches the disk like any output before it replaces
  // the old dump; vtlburn's own failure is told after the line that names
  // the dump.
  plumbing::holdReasons();
  if (!stageFile(dump, nullptr, 0) || !replaceFiles(dir, {&dump}))
    return 1;
  if (!bBurned) {
    sayFormatted("%s is not a correct VPD file.\n", sDumpFileName);
    return 1;
  }
  plumbing::releaseReasons();

  initVPD(&vpdInfo, EERomVer, nLAN, dataInfo, MACAddr);
  if (!readVPDInfoFrVTL_DUMP(&vpdInfo, dump.fd()))
    return 1;
  StagedFile report(sInfoFileName);
  if (!printPVD(&vpdInfo, report) || !replaceFiles(dir, {&report}))
    return 1;
  std::printf("VPD infomation is saved to %s.\n", sInfoFileName);
  return 0;
}

// Takes part number, PCB version and serial number from the earlier report,
// in place of the command line's, on the way into the generate operation.
bool importStep(VPD_DATA_INFO &dataInfo) {
  if (!readVPDInfoFrDUMP_FILE(&dataInfo)) {
    sayLine("Not able to import VPD Infomation.");
    return false;
  }
  std::printf("Importing VPD infomation from %s.\n", sInfoFileName);
  return true;
}

} // namespace

unsigned int doVPD(uint8_t bClearVPD, uint8_t bNewVPD, uint8_t bDumpVPD, uint8_t bImportVPD,
                   VPD_DATA_INFO dataInfo) {
  VPD vpdInfo;
  MAC_ADDR MACAddr[nMaxLAN] = {};
  char EERomVer[12] = {};
  uint16_t nLAN = 0;
  const unsigned int nVpdSizeW = sizeof(VPD) / 2;
  static_assert(sizeof(VPD) / 2 == 89);

  const char *envVal = std::getenv("VTL_DEV_NAME");
  if (envVal == nullptr) {
    sayLine(" Could not get the VTL_DEV_NAME.");
    return 1;
  }
  if (!takeToolTimeout())
    return 1;
  // One run at a time in a directory, from here to the end of the process.
  // The other run may be waiting on its tools, vst and then vtlburn, each for
  // the time-out and the grace after it. A run killed or cut off during its
  // renames is finished before anything else happens.
  WorkingDirectory dir(2 * nToolTimeout + 30);
  if (!dir.isUsable())
    return 1;
  // The directory itself has no line of its own: its reason says what failed.
  if (const char *sFailed = dir.recover(kRecoveryPlan)) {
    if (std::strcmp(sFailed, ".") != 0)
      reportWriteFailure(sFailed);
    return 1;
  }
  clearVPD(&vpdInfo, nVpdSizeW);

  if (bClearVPD)
    return clearOperation(dir, vpdInfo, nVpdSizeW);
  if (bDumpVPD && !bNewVPD)
    return dumpOperation(dir, vpdInfo, MACAddr, EERomVer, nLAN, dataInfo, envVal);
  if (bImportVPD && !importStep(dataInfo))
    return 1;
  return generateOperation(dir, vpdInfo, MACAddr, EERomVer, nLAN, dataInfo);
}

void ShowVersion() {
  std::printf("%s\n%s\n%s\n\n", "ZAV Udazeda v1.6", "For Vantorelle Ethernet Controllers",
              "Copyright (c) Vantorelle. All rights reserved.");
}

void ShowHelp() {
  std::fputs("Options:\n"
             "  /HELP or /?\n"
             "    Displays command line help.\n"
             "  /V\n"
             "    Show version.\n"
             "  /PN=PartNumber\n"
             "    Write Part Number (16 digit max) to VPD structure.\n"
             "  /PCB=PCBVersion\n"
             "    Write PCB Version (6 digit max) to VPD structure.\n"
             "  /SN=SerialNumber\n"
             "    Write Serial Number (20 digit max) to VPD structure.\n"
             "\n",
             stdout);
}

// The command line.
namespace {

struct CommandLineFlags {
  uint8_t bPartNumber = 0;
  uint8_t bPCB = 0;
  uint8_t bSerialNum = 0;
  uint8_t bClearVPD = 0;
  uint8_t bDumpVPD = 0;
  uint8_t bImportVPD = 0;
  uint8_t bShowHelp = 0;
  uint8_t bShowVersion = 0;
  uint8_t bBadCommandLine = 0;
};

struct Option {
  const char *sUpper;              // accepted spelling at the start of the argument
  const char *sLower;              // the lower-case spelling, if there is one
  uint8_t CommandLineFlags::*flag; // set once accepted; none for the port count
  size_t nValueOffset;             // the field in VPD_DATA_INFO a value goes to
  size_t nValueWidth;              // its width, which is also the longest value; 0: no value
};

constexpr size_t nNoValue = 0;

// Selected by the text right after the prefix; the first row it begins with
// decides, so /PNX=7 is a part number and /Pn=1 is nothing.
constexpr Option kOptions[] = {
    {"HELP", nullptr, &CommandLineFlags::bShowHelp, 0, nNoValue},
    {"?", nullptr, &CommandLineFlags::bShowHelp, 0, nNoValue},
    {"V", "v", &CommandLineFlags::bShowVersion, 0, nNoValue},
    {"PN", "pn", &CommandLineFlags::bPartNumber, offsetof(VPD_DATA_INFO, PartNumStr),
     sizeof(VPD_DATA_INFO::PartNumStr)},
    {"PCB", "pcb", &CommandLineFlags::bPCB, offsetof(VPD_DATA_INFO, PCBVerStr),
     sizeof(VPD_DATA_INFO::PCBVerStr)},
    {"PORTS", "ports", nullptr, offsetof(VPD_DATA_INFO, PortsStr), sizeof(VPD_DATA_INFO::PortsStr)},
    {"SN", "sn", &CommandLineFlags::bSerialNum, offsetof(VPD_DATA_INFO, SerialNumStr),
     sizeof(VPD_DATA_INFO::SerialNumStr)},
    {"C", "c", &CommandLineFlags::bClearVPD, 0, nNoValue},
    {"D", "d", &CommandLineFlags::bDumpVPD, 0, nNoValue},
    {"I", "i", &CommandLineFlags::bImportVPD, 0, nNoValue},
};

bool startsWith(const char *text, const char *prefix) {
  return prefix != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

const Option *findOption(const char *text) {
  for (const Option &option : kOptions)
    if (startsWith(text, option.sUpper) || startsWith(text, option.sLower))
      return &option;
  return nullptr;
}

// The value is what follows the last '='; it must be 1 to the field's width
// long, and replaces the field's earlier value whole.
bool takeValue(const char *arg, const Option &option, VPD_DATA_INFO &dataInfo) {
  const char *equals = std::strrchr(arg, '=');
  if (equals == nullptr)
    return false;
  const char *value = equals + 1;
  const size_t n = std::strlen(value);
  if (n == 0 || n > option.nValueWidth || !isPrintableText(value, n))
    return false;
  char *field = reinterpret_cast<char *>(&dataInfo) + option.nValueOffset;
  std::memset(field, 0, option.nValueWidth);
  std::memcpy(field, value, n);
  return true;
}

// Only the options given before the clear or import option count.
bool valuesOrDumpGiven(const CommandLineFlags &flags) {
  return flags.bSerialNum || flags.bPCB || flags.bPartNumber || flags.bDumpVPD;
}

// Handles one argument that begins with a prefix and has an option character;
// false when the argument is bad.
bool acceptOption(const char *arg, CommandLineFlags &flags, VPD_DATA_INFO &dataInfo) {
  const Option *option = findOption(arg + 1);
  if (option == nullptr)
    return false;
  if (option->nValueWidth != nNoValue && !takeValue(arg, *option, dataInfo))
    return false;
  if (option->flag != nullptr)
    flags.*(option->flag) = 1;

  if (option->flag == &CommandLineFlags::bClearVPD && valuesOrDumpGiven(flags)) {
    std::puts("Error: ClearVPD can not be used the same time with other arguments.\n");
    return false;
  }
  if (option->flag == &CommandLineFlags::bImportVPD && (flags.bClearVPD || valuesOrDumpGiven(flags)))
    std::puts("Error: ImportVPD can not be used the same time with other arguments.\n");
  return true;
}

int runCommandLine(int argc, char *argv[]) {
  VPD_DATA_INFO DataInfo;
  std::memset(&DataInfo, 0, sizeof DataInfo);
  ShowVersion();
  if (argc == 1) {
    ShowHelp();
    return 0;
  }

  CommandLineFlags flags;
  const char *sBadCommandLine = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (arg[0] != '/' && arg[0] != '-') {
      flags.bShowHelp = 1;
      continue;
    }
    if (arg[1] == '\0')
      continue;
    if (!acceptOption(arg, flags, DataInfo)) {
      flags.bBadCommandLine = 1;
      sBadCommandLine = arg;
    }
  }

  if (flags.bShowHelp) {
    std::puts("Help.");
    ShowHelp();
    return 0;
  }
  if (flags.bShowVersion) {
    ShowVersion();
    return 0;
  }
  if (flags.bBadCommandLine) {
    std::printf("Error: Bad command line parameter \"%s\"\n\n", sBadCommandLine);
    return 1;
  }
  const uint8_t bNewVPD = flags.bPartNumber || flags.bPCB || flags.bSerialNum;
  return static_cast<int>(doVPD(flags.bClearVPD, bNewVPD, flags.bDumpVPD, flags.bImportVPD, DataInfo));
}

} // namespace

int runCreateVPD(int argc, char *argv[]) {
  plumbing::setProgramName("createVPD");
  plumbing::setTemporaryPrefix(sCreateVPDPrefix);
  plumbing::holdReasons();
  plumbing::fillStandardDescriptors();
  return plumbing::finishStandardOutput(runCommandLine(argc, argv));
}
