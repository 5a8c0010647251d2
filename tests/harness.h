// Runs the built createVPD as a user would: in a fresh working directory of
// its own, with a chosen environment, capturing its standard output and exit
// status, and reading back every file it leaves there.
#ifndef CREATEVPD_TESTS_HARNESS_H
#define CREATEVPD_TESTS_HARNESS_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace harness {

// Name to content of every entry in a directory; a directory, a FIFO and a
// symlink show as these marks, which put() turns into such entries.
using Files = std::map<std::string, std::string>;
inline const std::string kDir = "<directory>";
inline const std::string kFifo = "<fifo>";
inline std::string symlinkTo(const std::string &target) {
  return "<symlink>" + target;
}

inline const std::string kBanner = "ZAV Udazeda v1.6\n"
                                   "For Vantorelle Ethernet Controllers\n"
                                   "Copyright (c) Vantorelle. All rights reserved.\n"
                                   "\n";

inline const std::string kHelp = "Options:\n"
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
                                 "\n";

struct Result {
  int status = -1; // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

class WorkDir {
public:
  WorkDir();
  ~WorkDir();
  WorkDir(const WorkDir &) = delete;
  WorkDir &operator=(const WorkDir &) = delete;

  const std::filesystem::path &path() const { return dir; }
  void put(const std::string &name, const std::string &content) const;
  void putAll(const Files &files) const;
  std::optional<std::string> read(const std::string &name) const;
  Files all() const;

private:
  std::filesystem::path dir;
};

struct Environment {
  // nullopt leaves VTL_DEV_NAME unset.
  std::optional<std::string> devName = "vna0";
  // Searched before the system's directories, for stand-in tools.
  std::string pathPrefix;
  // A command the tool runs under, such as strace injecting a fault.
  std::vector<std::string> wrapper;
  // Standard output is captured, unless it is this descriptor (-1: closed).
  std::optional<int> stdoutFd;
  // Signals ignored when the tool starts, as under nohup.
  std::vector<int> ignoredSignals;
  // Standard error is captured, unless it is this descriptor.
  std::optional<int> stderrFd;
  // A process group of its own, as a terminal's job has (start() only).
  bool ownProcessGroup = false;
  // The largest file the tool may write, in bytes (ulimit -f).
  std::optional<unsigned long> fileSizeLimit;
  // Another build of the tool, the user it runs as and that user's groups.
  std::string binary;
  std::optional<unsigned> uid;
  std::vector<unsigned> groups;
  // CREATEVPD_TOOL_TIMEOUT, the firmware tools' longest run; nullopt leaves it unset.
  std::optional<std::string> toolTimeout;
  // Standard error into the same pipe as standard output, as 2>&1 puts it,
  // so that Result::out shows the order of the two (run() only).
  bool bErrorIntoOutput = false;
};

// Starts the tool as run() does, without waiting for it; its standard output
// and error go to files in the directory out. Returns its process id.
int start(const WorkDir &dir, const std::vector<std::string> &args, const Environment &env,
          const WorkDir &out);

inline Environment deviceName(std::optional<std::string> name) {
  Environment env;
  env.devName = std::move(name);
  return env;
}

Result run(const WorkDir &dir, const std::vector<std::string> &args, const Environment &env = {});

// The built tools' paths.
const char *toolPath();
const char *checkToolPath();

// A strace that makes the nth call of syscall fail with error (an errno name)
// where it concerns the path (absolute), or any path when it is empty.
std::vector<std::string> injectFault(const std::string &syscall, const std::string &error, unsigned nth,
                                     const std::string &path = "");
// As injectFault, from the nth call of syscall on: every later call fails too.
std::vector<std::string> injectFaultFrom(const std::string &syscall, const std::string &error, unsigned nth);
// A strace that holds the nth call of the syscalls (a comma-separated set)
// back for the given microseconds before it runs.
std::vector<std::string> delayCall(const std::string &syscalls, unsigned micros, unsigned nth);
bool haveStrace();

// As root, makes env run a copy of binary as the unprivileged user nobody
// (root may read and write anything), the copy kept in tools, and lets
// nobody write dir. A run that could not switch users exits with 126.
// Does nothing when not run as root.
void runAsNobody(Environment &env, const std::string &binary, const WorkDir &tools, const WorkDir &dir);

// Independent builders of what the tool must write, from the byte layout of
// the image and the line format of the report.
struct Image {
  std::string partNumber, pcbVersion, serialNumber, fwVersion;
  unsigned nLAN = 4;
  std::vector<std::string> macs; // 12-digit texts, one per planned port
};
std::string binFile(const Image &image);    // the 172 bytes of VPDfile.bin
std::string fullImage(const Image &image);  // all 179 bytes
std::string reportFile(const Image &image); // VPDInfo.txt

// The report as the dump writes it: each field's raw bytes, as its line shows them.
struct ReportFields {
  std::string id = "Vantorelle Network Adapter";
  std::string partNumber, pcbVersion, serialNumber, fwVersion;
  std::string totalLAN = "0";
  std::string mac1 = "000000000000", mac2 = std::string(12, ' '), mac3 = std::string(12, ' '),
              mac4 = std::string(12, ' ');
};
std::string reportText(const ReportFields &fields);

std::string hexOf(const std::string &bytes);

// The commit record that a run puts down before it replaces a pair: its
// header, then a line "<temporary file> <target> <length> <checksum>" for
// each file, the checksum a 64-bit FNV-1a hash of the file's bytes in 16
// lower-case hex digits.
inline const std::string kCommitHeader = "VPDcommit 2\n";
struct CommitEntry {
  std::string tempName, target, content;
};
uint64_t fnv1a64(const std::string &bytes);
std::string commitLine(const CommitEntry &entry);
std::string commitRecord(const std::vector<CommitEntry> &entries);

} // namespace harness

#endif
