// createVPD: builds the PCI Vital Product Data of a network adapter and writes
// it as the binary image "VPDfile.bin" and the text report "VPDInfo.txt".
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vpd.h"

extern char **environ;

namespace {

// Owns one file descriptor and closes it on every path.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd(fd) {}
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  ~FileDescriptor() {
    if (fd >= 0)
      ::close(fd);
  }
  int get() const { return fd; }
  // Closes now, for a caller that must know whether closing succeeded.
  bool close() {
    const int closed = ::close(fd);
    fd = -1;
    return closed == 0;
  }

private:
  int fd;
};

// A new file beside its target that replaces the target only once it is
// complete and closed; otherwise it is removed, so a failed write leaves the
// earlier file exactly as it was and no temporary file behind.
class ReplacementFile {
public:
  explicit ReplacementFile(const char *sTarget)
      : sTarget(sTarget), file(createTempFile(sTarget, sTempName)) {}
  ReplacementFile(const ReplacementFile &) = delete;
  ReplacementFile &operator=(const ReplacementFile &) = delete;
  ~ReplacementFile() {
    if (sTempName[0] != '\0' && !bCommitted)
      ::unlink(sTempName);
  }

  bool writeAll(const void *data, size_t nSize) {
    const auto *p = static_cast<const char *>(data);
    while (file.get() >= 0 && nSize > 0) {
      const ssize_t n = ::write(file.get(), p, nSize);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      p += n;
      nSize -= static_cast<size_t>(n);
    }
    return file.get() >= 0;
  }

  bool commit() {
    if (file.get() < 0 || ::fchmod(file.get(), creationMode()) != 0 || !file.close())
      return false;
    bCommitted = std::rename(sTempName, sTarget) == 0;
    return bCommitted;
  }

private:
  // Leaves sTempName empty when no file was created.
  static int createTempFile(const char *sTarget, char (&sTempName)[PATH_MAX]) {
    const int n = std::snprintf(sTempName, sizeof sTempName, "%s.XXXXXX", sTarget);
    const int fd = n > 0 && static_cast<size_t>(n) < sizeof sTempName ? ::mkostemp(sTempName, O_CLOEXEC) : -1;
    if (fd < 0)
      sTempName[0] = '\0';
    return fd;
  }

  // The mode a file created the ordinary way would get, not mkostemp's 0600.
  static mode_t creationMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
  }

  const char *sTarget;
  char sTempName[PATH_MAX] = {};
  FileDescriptor file;
  bool bCommitted = false;
};

// Appends formatted text to a fixed buffer and remembers whether it all fit.
class TextBuffer {
public:
  template <typename... Args> void append(const char *format, Args... args) {
    const size_t nFree = sizeof text - nUsed;
    const int n = std::snprintf(text + nUsed, nFree, format, args...);
    if (n < 0 || static_cast<size_t>(n) >= nFree)
      bOverflow = true;
    else
      nUsed += static_cast<size_t>(n);
  }
  bool complete() const { return !bOverflow; }
  const char *data() const { return text; }
  size_t size() const { return nUsed; }

private:
  char text[1024] = {};
  size_t nUsed = 0;
  bool bOverflow = false;
};

struct Keyword {
  char sName[3];
  size_t nTagOffset; // the name's two bytes, then the length byte, then the data
  uint8_t nDataWidth;
};

// Every keyword field of VPD-R and VPD-W, present in every image whatever its
// value; the length byte is the field's width, not the length of its text.
constexpr Keyword kKeywords[] = {
    {"PN", offsetof(VPD, PNTag), sizeof(VPD::PNStr)},
    {"V0", offsetof(VPD, EEPROMVerTag), sizeof(VPD::EEPROMVerStr)},
    {"V1", offsetof(VPD, PCBVerTag), sizeof(VPD::PCBVerStr)},
    {"SN", offsetof(VPD, SerialNumTag), sizeof(VPD::SerialNumStr)},
    {"VA", offsetof(VPD, totalLANTag), sizeof(VPD::totalLANNumStr)},
    {"V2", offsetof(VPD, MACAddr1Tag), sizeof(VPD::MACAddr1Str)},
    {"V3", offsetof(VPD, MACAddr2Tag), sizeof(VPD::MACAddr2Str)},
    {"V4", offsetof(VPD, MACAddr3Tag), sizeof(VPD::MACAddr3Str)},
    {"V5", offsetof(VPD, MACAddr4Tag), sizeof(VPD::MACAddr4Str)},
    {"RV", offsetof(VPD, ChecksumTag), sizeof(VPD::Checksum)},
    {"VB", offsetof(VPD, NicSlotInfoTag), sizeof(VPD::NicSlotType) + sizeof(VPD::NicSlotId)},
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

void fillMACText(uint8_t (&field)[12], const MAC_ADDR mac) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X%04X%04X", mac[0], mac[1], mac[2]);
  fillText(field, text);
}

} // namespace

namespace {

// The one message of every output file that cannot be written whole.
uint8_t reportWriteFailure(const char *sFileName) {
  std::printf("Error writing file %s.\n", sFileName);
  return 0;
}

} // namespace

uint8_t saveFile(const char *sFileName, const void *data, size_t nSize) {
  ReplacementFile file(sFileName);
  if (file.writeAll(data, nSize) && file.commit())
    return 1;
  return reportWriteFailure(sFileName);
}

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
uint8_t printPVDBin(const VPD *vpdInfo, const char *sFileName) {
  return saveFile(sFileName, vpdInfo, offsetof(VPD, NicSlotInfoTag));
}

namespace {

struct ReportLine {
  const char *sFormat;
  size_t nTagOffset;
  size_t nValueOffset;
  size_t nValueWidth;
};

// The keyword lines of the report, in the report's order (not the image's).
constexpr ReportLine kReportLines[] = {
    {"Part Number\t\t-\tTag: %s  String: %s\n", offsetof(VPD, PNTag), offsetof(VPD, PNStr),
     sizeof(VPD::PNStr)},
    {"PCB Version\t\t-\tTag: %s  String: %s\n", offsetof(VPD, PCBVerTag), offsetof(VPD, PCBVerStr),
     sizeof(VPD::PCBVerStr)},
    {"Serial Number\t\t-\tTag: %s  String: %s\n", offsetof(VPD, SerialNumTag), offsetof(VPD, SerialNumStr),
     sizeof(VPD::SerialNumStr)},
    {"EEPROM Version\t\t-\tTag: %s  String: %s\n", offsetof(VPD, EEPROMVerTag), offsetof(VPD, EEPROMVerStr),
     sizeof(VPD::EEPROMVerStr)},
    {"Total LAN\t\t-\tTag: %s  String: %s\n", offsetof(VPD, totalLANTag), offsetof(VPD, totalLANNumStr),
     sizeof(VPD::totalLANNumStr)},
    {"LAN1 MAC Address\t-\tTag: %s  String: %s\n", offsetof(VPD, MACAddr1Tag), offsetof(VPD, MACAddr1Str),
     sizeof(VPD::MACAddr1Str)},
    {"LAN2 MAC Address\t-\tTag: %s  String: %s\n", offsetof(VPD, MACAddr2Tag), offsetof(VPD, MACAddr2Str),
     sizeof(VPD::MACAddr2Str)},
    {"LAN3 MAC Address\t-\tTag: %s  String: %s\n", offsetof(VPD, MACAddr3Tag), offsetof(VPD, MACAddr3Str),
     sizeof(VPD::MACAddr3Str)},
    {"LAN4 MAC Address\t-\tTag: %s  String: %s\n", offsetof(VPD, MACAddr4Tag), offsetof(VPD, MACAddr4Str),
     sizeof(VPD::MACAddr4Str)},
};

// A field prints up to its first zero byte and never beyond its width.
template <size_t N> void copyField(char (&dest)[N], const uint8_t *field, size_t nWidth) {
  std::memcpy(dest, field, nWidth);
  dest[nWidth] = '\0';
}

} // namespace

uint8_t printPVD(const VPD *vpdInfo, const char *sFileName) {
  const auto *image = reinterpret_cast<const uint8_t *>(vpdInfo);
  char tmp[sizeof(VPD::IDStr) + 1];
  char tag[3];
  TextBuffer report;

  copyField(tmp, vpdInfo->IDStr, sizeof vpdInfo->IDStr);
  report.append("ID\t\t\t:\t%s\n", tmp);
  for (const ReportLine &line : kReportLines) {
    copyField(tag, image + line.nTagOffset, 2);
    copyField(tmp, image + line.nValueOffset, line.nValueWidth);
    report.append(line.sFormat, tag, tmp);
  }
  report.append("%s", "\n");

  if (!report.complete())
    return reportWriteFailure(sFileName);
  return saveFile(sFileName, report.data(), report.size());
}

// Ports 2 to 4 take the base address plus 1, 2 and 3 as one 48-bit number, so
// that a carry reaches the upper words and no port gets another adapter's
// address. '1' and '2' plan one and two ports; anything else plans four.
uint16_t planPortMACAddr(char cPorts, MAC_ADDR MACAddr[nMaxLAN]) {
  const uint16_t nLAN = cPorts == '1' ? 1 : cPorts == '2' ? 2 : 4;
  const uint64_t base = uint64_t{MACAddr[0][0]} << 32 | uint64_t{MACAddr[0][1]} << 16 | MACAddr[0][2];
  for (uint16_t port = 1; port < nLAN; ++port) {
    const uint64_t mac = (base + port) & 0xFFFF'FFFF'FFFF;
    MACAddr[port][0] = static_cast<uint16_t>(mac >> 32);
    MACAddr[port][1] = static_cast<uint16_t>(mac >> 16);
    MACAddr[port][2] = static_cast<uint16_t>(mac);
  }
  return nLAN;
}

namespace {

unsigned int clearOperation(VPD &vpdInfo, unsigned int nVpdSizeW) {
  zeroVPD(&vpdInfo, nVpdSizeW);
  if (!printPVDBin(&vpdInfo, sBinFileName))
    return 1;
  std::puts("Empty VPD is saved in file VPDfile.bin.");
  return 0;
}

// The report is written first; when it fails, the image file is not written
// either, so no new image appears without its report.
unsigned int generateOperation(VPD &vpdInfo, MAC_ADDR MACAddr[nMaxLAN], char *EERomVer, uint16_t &nLAN,
                               const VPD_DATA_INFO &dataInfo) {
  if (!getMACAddrFrFile(sBaseMACFileName, MACAddr[0])) {
    std::puts("Failed to get Base MAC address.");
    return 1;
  }
  nLAN = planPortMACAddr(dataInfo.PortsStr[0], MACAddr);
  if (!getEEPROMVerFrFile(sFWVersionFileName, EERomVer)) {
    std::puts("Failed to get Firmware Version.");
    return 1;
  }
  initVPD(&vpdInfo, EERomVer, nLAN, dataInfo, MACAddr);
  if (!printPVD(&vpdInfo, sInfoFileName) || !printPVDBin(&vpdInfo, sBinFileName))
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

// Hands every line of a text file to applyLine, a longer line in pieces of at
// most 79 characters, so memory stays the same whatever the file's size. The
// file is correct when any piece holds the marker; values are applied either
// way. A read error ends the reading like the end of the file.
template <typename ApplyLine>
uint8_t scanMarkedFile(const char *sFileName, const char *sMarker, ApplyLine applyLine) {
  InputFile file(sFileName);
  if (!file.isOpen()) {
    std::printf("Error reading file %s.\n", sFileName);
    return 0;
  }
  uint8_t bCorrectFile = 0;
  char line[nLineBufferSize];
  while (file.readLine(line)) {
    if (std::strstr(line, sMarker) != nullptr)
      bCorrectFile = 1;
    applyLine(line);
  }
  if (!bCorrectFile) {
    std::printf("%s is not a correct VPD file.\n", sFileName);
    return 0;
  }
  return 1;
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
// key without the label is reported and tested for the next key.
void importLine(const char *line, VPD_DATA_INFO &dataInfo) {
  auto *fields = reinterpret_cast<char *>(&dataInfo);
  for (const ImportLabel &import : kImportLabels) {
    if (std::strstr(line, import.sKey) == nullptr)
      continue;
    if (const char *label = std::strstr(line, import.sLabel)) {
      copyLineValue(label + std::strlen(import.sLabel), fields + import.nOffset, import.nWidth);
      return;
    }
    std::puts(import.sNotFound);
  }
}

} // namespace

uint8_t readVPDInfoFrDUMP_FILE(VPD_DATA_INFO *dataInfo) {
  return scanMarkedFile(sInfoFileName, sAdapterID,
                        [dataInfo](const char *line) { importLine(line, *dataInfo); });
}

namespace {

struct DumpLabel {
  const char *sLabel;
  size_t nOffset;
  size_t nWidth;
};

// A keyword in a column of 15 characters, then its description in one of 24;
// tried in this order, and the first one found in a line is its label.
constexpr DumpLabel kDumpLabels[] = {
    {"PN             Part Number             ", offsetof(VPD, PNStr), sizeof(VPD::PNStr)},
    {"IDTAG          Board Id                ", offsetof(VPD, IDStr), sizeof(VPD::IDStr)},
    {"SN             Serial Number           ", offsetof(VPD, SerialNumStr), sizeof(VPD::SerialNumStr)},
    {"V1             N/A                     ", offsetof(VPD, PCBVerStr), sizeof(VPD::PCBVerStr)},
    {"V0             Misc Info               ", offsetof(VPD, EEPROMVerStr), sizeof(VPD::EEPROMVerStr)},
    {"VA             N/A                     ", offsetof(VPD, totalLANNumStr), sizeof(VPD::totalLANNumStr)},
    {"V2             N/A                     ", offsetof(VPD, MACAddr1Str), sizeof(VPD::MACAddr1Str)},
    {"V3             N/A                     ", offsetof(VPD, MACAddr2Str), sizeof(VPD::MACAddr2Str)},
    {"V4             N/A                     ", offsetof(VPD, MACAddr3Str), sizeof(VPD::MACAddr3Str)},
    {"V5             N/A                     ", offsetof(VPD, MACAddr4Str), sizeof(VPD::MACAddr4Str)},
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

void applyDumpLine(const char *line, VPD &vpdInfo) {
  auto *image = reinterpret_cast<char *>(&vpdInfo);
  for (const DumpLabel &label : kDumpLabels) {
    if (const char *found = std::strstr(line, label.sLabel)) {
      copyLineValue(found + nDumpLabelLen, image + label.nOffset, label.nWidth);
      return;
    }
  }
}

} // namespace

uint8_t readVPDInfoFrMLX_DUMP(VPD *vpdInfo) {
  return scanMarkedFile(sDumpFileName, sDumpMarker,
                        [vpdInfo](const char *line) { applyDumpLine(line, *vpdInfo); });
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

// A child started directly, with no command interpreter between, so that an
// argument reaches it as one argument whatever it holds. The owner waits for
// it; one that is never waited for is reaped on the way out.
class ChildProcess {
public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  ~ChildProcess() {
    int status;
    wait(status);
  }

  // Returns 0 once started, else the reason it could not be.
  int start(const char *const argv[], int stdoutFd) {
    // What this process printed so far comes before what the child prints.
    std::fflush(stdout);
    posix_spawn_file_actions_t actions;
    if (const int err = posix_spawn_file_actions_init(&actions))
      return err;
    int err = stdoutFd >= 0 ? posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO) : 0;
    if (err == 0)
      err = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
      pid = -1;
    return err;
  }

  bool wait(int &status) {
    if (pid <= 0)
      return false;
    pid_t ended;
    do
      ended = ::waitpid(pid, &status, 0);
    while (ended < 0 && errno == EINTR);
    pid = -1;
    return ended > 0;
  }

private:
  pid_t pid = -1;
};

// Only an exit status of 1 from "mst start" means something: the user is not
// root. Every other outcome, a failure to start it included, lets the dump go on.
bool mstSaysNotRoot() {
  const char *const argv[] = {"mst", "start", nullptr};
  ChildProcess mst;
  int status = 0;
  return mst.start(argv, -1) == 0 && mst.wait(status) && WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// Has mlxburn write the device's VPD into a freshly emptied dump file. A tool
// that cannot be found or executed leaves that file empty, which the parser
// then rejects; an earlier dump is never read in its place.
bool runMLXBurn(const char *sDevName) {
  const FileDescriptor dumpFile(::open(sDumpFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (dumpFile.get() < 0)
    return reportWriteFailure(sDumpFileName);

  const char *const argv[] = {"mlxburn", "-d", sDevName, "-vpd", nullptr};
  ChildProcess mlxburn;
  const int err = mlxburn.start(argv, dumpFile.get());
  if (err == EAGAIN || err == ENOMEM)
    return false;
  int status = 0;
  return err != 0 || mlxburn.wait(status);
}

// The kernel's limit for one environment string, so a copy of the device name
// always fits.
constexpr size_t nMaxDevNameSize = 131072;

unsigned int dumpOperation(VPD &vpdInfo, MAC_ADDR MACAddr[nMaxLAN], const char *EERomVer, uint16_t nLAN,
                           const VPD_DATA_INFO &dataInfo, const char *envVal) {
  if (mstSaysNotRoot()) {
    std::puts("Please log in as root. Exit.");
    return 1;
  }
  std::puts("Processing VPD infomation from MST tool ...");

  static char sDevName[nMaxDevNameSize];
  if (std::strlen(envVal) >= sizeof sDevName) {
    std::puts(" Could not get the MLX_DEV_NAME.");
    return 1;
  }
  std::strcpy(sDevName, envVal);
  if (!runMLXBurn(trim_white_space(sDevName)))
    return 1;

  initVPD(&vpdInfo, EERomVer, nLAN, dataInfo, MACAddr);
  if (!readVPDInfoFrMLX_DUMP(&vpdInfo) || !printPVD(&vpdInfo, sInfoFileName))
    return 1;
  std::printf("VPD infomation is saved to %s.\n", sInfoFileName);
  return 0;
}

// Takes part number, PCB version and serial number from the earlier report,
// in place of the command line's, on the way into the generate operation.
bool importStep(VPD_DATA_INFO &dataInfo) {
  if (!readVPDInfoFrDUMP_FILE(&dataInfo)) {
    std::puts("Not able to import VPD Infomation.");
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

  const char *envVal = std::getenv("MLX_DEV_NAME");
  if (envVal == nullptr) {
    std::puts(" Could not get the MLX_DEV_NAME.");
    return 1;
  }
  clearVPD(&vpdInfo, nVpdSizeW);

  if (bClearVPD)
    return clearOperation(vpdInfo, nVpdSizeW);
  if (bDumpVPD && !bNewVPD)
    return dumpOperation(vpdInfo, MACAddr, EERomVer, nLAN, dataInfo, envVal);
  if (bImportVPD && !importStep(dataInfo))
    return 1;
  return generateOperation(vpdInfo, MACAddr, EERomVer, nLAN, dataInfo);
}

void ShowVersion() {
  std::printf("%s\n%s\n%s\n\n", "ZAV Udazeda v1.6", "For Mellanox Ethernet Controllers",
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

// The command line. The unit tests build the pieces without it.
#ifndef CREATEVPD_NO_MAIN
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
  if (n == 0 || n > option.nValueWidth)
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

} // namespace

int main(int argc, char *argv[]) {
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
#endif
