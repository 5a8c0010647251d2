// createVPD under faults, run through the built binary: special files in
// place of inputs, standard output or error that cannot be written, protected
// outputs and the group a replacement keeps, the file-size limit, injected
// read, write, sync, rename and lock failures, concurrent runs in one
// directory, and runs killed by signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cases.h"
#include "harness.h"
#include "standin_tools.h"

using namespace harness;
namespace fs = std::filesystem;

namespace {

const std::string kMACLine = " Base MAC Read : 02A0B1C2D3E0\n";
const std::string kVersionLine = " F/W Version Read : 2.42.5000\n";
const std::string kNotImported = "Not able to import VPD Infomation.\n";
const Files kOld = {{"VPDInfo.txt", "old report"}, {"VPDfile.bin", "old image"}};

// An input that is not a regular file ends the run at once, as a file that
// cannot be opened, and no output changes.
struct SpecialInputCase {
  std::string name, file;
  std::vector<std::string> args;
  std::string out;
};

const SpecialInputCase kSpecialInputs[] = {
    {.name = "BaseMAC",
     .file = "baseMAC.dat",
     .args = {"/PN=X"},
     .out = "Could not open file baseMAC.dat\n" + kBadMAC},
    {.name = "FWVersion",
     .file = "FWVersion.dat",
     .args = {"/PN=X"},
     .out = kMACLine + "Could not open file FWVersion.dat\nFailed to get Firmware Version.\n"},
    {.name = "Report",
     .file = "VPDInfo.txt",
     .args = {"/I"},
     .out = "Error reading file VPDInfo.txt.\n" + kNotImported},
};

std::vector<Case> specialInputCases() {
  const std::pair<std::string, std::string> kinds[] = {{"Fifo", kFifo},
                                                       {"Directory", kDir},
                                                       {"DevZeroLink", symlinkTo("/dev/zero")},
                                                       {"DevNullLink", symlinkTo("/dev/null")}};
  std::vector<Case> cases;
  for (const SpecialInputCase &input : kSpecialInputs)
    for (const auto &[kind, content] : kinds)
      cases.push_back({.name = input.name + kind,
                       .args = input.args,
                       .before = with(with(kInputs, kOld), {{input.file, content}}),
                       .status = 1,
                       .out = input.out,
                       .err = "createVPD: " + input.file + ": not a regular file\n"});
  cases.push_back({.name = "BaseMACDanglingLink",
                   .args = {"/PN=X"},
                   .before = with(kInputs, {{"baseMAC.dat", symlinkTo("gone")}}),
                   .status = 1,
                   .out = "Could not open file baseMAC.dat\n" + kBadMAC,
                   .err = "createVPD: baseMAC.dat: No such file or directory\n"});
  return cases;
}

class SpecialInput : public testing::TestWithParam<Case> {};

TEST_P(SpecialInput, EndsAtOnceLikeAMissingFile) {
  expectRun(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Inputs, SpecialInput, testing::ValuesIn(specialInputCases()), caseName);

// Standard output that cannot be written makes the status 1 with a reason;
// the files are as the run made them.
struct StdoutCase {
  std::string name;
  std::vector<std::string> args;
  bool bClosed; // else /dev/full
  Files written;
  std::string err;
};

void PrintTo(const StdoutCase &c, std::ostream *os) {
  *os << c.name;
}

class BrokenStdout : public testing::TestWithParam<StdoutCase> {};

TEST_P(BrokenStdout, FailsWithReason) {
  const StdoutCase &c = GetParam();
  WorkDir dir;
  dir.putAll(kInputs);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Environment env;
  env.stdoutFd = c.bClosed ? -1 : full;
  const Result result = run(dir, c.args, env);
  ::close(full);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(dir.all(), with(kInputs, c.written));
}

const std::string kFull = "createVPD: write error: No space left on device\n";
const std::string kClosed = "createVPD: write error: Bad file descriptor\n";

INSTANTIATE_TEST_SUITE_P(
    Output, BrokenStdout,
    testing::ValuesIn(std::vector<StdoutCase>{
        {.name = "GenerateToFullDevice",
         .args = {"/SN=X"},
         .bClosed = false,
         .written = generated(image("", "", "X")),
         .err = kFull},
        {.name = "VersionToFullDevice", .args = {"/V"}, .bClosed = false, .written = {}, .err = kFull},
        {.name = "BadArgumentToFullDevice", .args = {"/X"}, .bClosed = false, .written = {}, .err = kFull},
        {.name = "GenerateWithStdoutClosed",
         .args = {"/SN=X"},
         .bClosed = true,
         .written = generated(image("", "", "X")),
         .err = kClosed},
        {.name = "VersionWithStdoutClosed", .args = {"/V"}, .bClosed = true, .written = {}, .err = kClosed},
        {.name = "ClearWithStdoutClosed",
         .args = {"/C"},
         .bClosed = true,
         .written = {{"VPDfile.bin", kZeroBin}},
         .err = kClosed},
    }),
    [](const auto &info) { return info.param.name; });

TEST(BrokenPipe, IgnoredSigpipeIsAWriteError) {
  WorkDir dir;
  dir.putAll(kInputs);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  Environment env;
  env.stdoutFd = fds[1];
  env.ignoredSignals = {SIGPIPE};
  const Result ignored = run(dir, {"/SN=X"}, env);
  EXPECT_EQ(ignored.status, 1);
  EXPECT_EQ(ignored.err, "createVPD: write error: Broken pipe\n");
  EXPECT_EQ(dir.all(), with(kInputs, generated(image("", "", "X"))));

  env.ignoredSignals = {};
  const Result killed = run(dir, {"/SN=Y"}, env);
  ::close(fds[1]);
  EXPECT_EQ(killed.status, 128 + SIGPIPE);
  EXPECT_EQ(dir.all(), with(kInputs, generated(image("", "", "Y")))) << "no temporary file is left";
}

mode_t modeOf(const WorkDir &dir, const std::string &name) {
  struct stat st;
  EXPECT_EQ(::lstat((dir.path() / name).c_str(), &st), 0) << name;
  return st.st_mode;
}

TEST(Protection, ReplacementKeepsTheOldMode) {
  WorkDir dir;
  dir.putAll(with(kInputs, kOld));
  ::chmod((dir.path() / "VPDInfo.txt").c_str(), 0600);
  ::chmod((dir.path() / "VPDfile.bin").c_str(), 0640);
  const Result result = run(dir, {"/SN=X"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(dir.all(), with(kInputs, generated(image("", "", "X"))));
  EXPECT_EQ(modeOf(dir, "VPDInfo.txt"), S_IFREG | 0600);
  EXPECT_EQ(modeOf(dir, "VPDfile.bin"), S_IFREG | 0640);
}

TEST(Protection, NewFileGetsTheUmaskMode) {
  WorkDir dir;
  dir.putAll(kInputs);
  ASSERT_EQ(run(dir, {"/C"}).status, 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(modeOf(dir, "VPDfile.bin"), S_IFREG | (0666 & ~mask));
}

TEST(Protection, SymlinkAtOutputIsReplacedNotWrittenThrough) {
  WorkDir outside, dir;
  outside.put("precious", "precious content");
  dir.putAll(with(kInputs, {{"VPDfile.bin", symlinkTo((outside.path() / "precious").string())},
                            {"VPDInfo.txt", symlinkTo("/dev/zero")}}));
  const Result result = run(dir, {"/SN=X"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(dir.all(), with(kInputs, generated(image("", "", "X"))));
  EXPECT_EQ(outside.all(), (Files{{"precious", "precious content"}}));
}

// As root a replacement also keeps the old file's owner and group.
TEST(Protection, RootKeepsTheOldOwner) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root can give a file to another owner";
  WorkDir dir;
  dir.putAll(with(kInputs, kOld));
  ASSERT_EQ(::chown((dir.path() / "VPDfile.bin").c_str(), 65534, 65534), 0);
  ASSERT_EQ(run(dir, {"/SN=X"}).status, 0);
  struct stat st;
  ASSERT_EQ(::stat((dir.path() / "VPDfile.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

// A user who is not root keeps the old file's group when they belong to it,
// and cannot give the file a group of which they are no member.
TEST(Protection, GroupMemberKeepsTheOldGroup) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run as another user with chosen groups";
  constexpr unsigned kGroup = 100;
  const struct {
    std::vector<unsigned> groups;
    gid_t expected;
  } runs[] = {{.groups = {kGroup}, .expected = kGroup}, {.groups = {}, .expected = 65534}};
  for (const auto &r : runs) {
    WorkDir tools, dir;
    Environment env;
    runAsNobody(env, toolPath(), tools, dir);
    env.groups = r.groups;
    dir.putAll(with(kInputs, kOld));
    for (const char *name : {"VPDInfo.txt", "VPDfile.bin"}) {
      ASSERT_EQ(::chown((dir.path() / name).c_str(), 0, kGroup), 0);
      ::chmod((dir.path() / name).c_str(), 0666);
    }
    const Result result = run(dir, {"/SN=X"}, env);
    if (result.status == 126)
      GTEST_SKIP() << "cannot run as the user nobody";
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(dir.all(), with(kInputs, generated(image("", "", "X"))));
    for (const char *name : {"VPDInfo.txt", "VPDfile.bin"}) {
      struct stat st;
      ASSERT_EQ(::stat((dir.path() / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_gid, r.expected) << name;
      EXPECT_EQ(st.st_mode, S_IFREG | 0666) << name;
    }
  }
}

// Past the file-size limit a write fails with EFBIG, which is the operation's
// write error: the old files stay, and the run ends with status 1.
TEST(FileSizeLimit, WriteBeyondItIsAWriteError) {
  const struct {
    std::vector<std::string> args;
    std::string out, err;
  } runs[] = {{.args = {"/SN=X"},
               .out = kMACLine + kVersionLine + "Error writing file VPDInfo.txt.\n",
               .err = "createVPD: VPDInfo.txt: File too large\n"},
              {.args = {"/C"},
               .out = "Error writing file VPDfile.bin.\n",
               .err = "createVPD: VPDfile.bin: File too large\n"}};
  for (const auto &r : runs) {
    WorkDir dir;
    dir.putAll(with(kInputs, kOld));
    Environment env;
    env.fileSizeLimit = 0;
    const Result result = run(dir, r.args, env);
    EXPECT_EQ(result.status, 1) << r.args[0];
    EXPECT_EQ(result.out, kBanner + r.out);
    EXPECT_EQ(result.err, r.err);
    EXPECT_EQ(dir.all(), with(kInputs, kOld));
  }
}

// The firmware tools do not inherit the ignored SIGXFSZ: a stand-in that
// writes past the limit is ended by the signal, as it would be on its own.
TEST(FileSizeLimit, ToolsStartWithTheDefaultAction) {
  const StandInTools tools(0, "VPD-KEYWORD\n");
  WorkDir dir;
  dir.put("VPDInfo.txt", "old report");
  Environment env = tools.environment("vna0");
  env.fileSizeLimit = 0;
  const Result result = run(dir, {"/D"}, env);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kBanner + "vst: start\nProcessing VPD infomation from VST tool ...\n"
                                  "vpd_vtl_dump.txt is not a correct VPD file.\n");
  // The stand-in's shell reports its own commands that the signal ended.
  EXPECT_TRUE(
      result.err.ends_with("\ncreateVPD: vtlburn: killed by signal " + std::to_string(SIGXFSZ) + "\n"))
      << result.err;
  EXPECT_EQ(dir.all(), (Files{{"VPDInfo.txt", "old report"}, {"vpd_vtl_dump.txt", ""}}));
}

// A reason that cannot be written to standard error makes the status 1, as a
// lost line of standard output does.
TEST(BrokenStderr, LostReasonMakesTheStatusOne) {
  const StandInTools tools(StandInTools::kKilled, listing::kFullDump);
  WorkDir dir;
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Environment env = tools.environment("vna0");
  env.stderrFd = full;
  const Result result = run(dir, {"/D"}, env);
  ::close(full);
  EXPECT_EQ(result.status, 1) << "vst's end by a signal is reported on standard error, which is full";
  EXPECT_EQ(result.out, kBanner + "vst: start\nProcessing VPD infomation from VST tool ...\n"
                                  "VPD infomation is saved to VPDInfo.txt.\n");
  EXPECT_TRUE(dir.read("VPDInfo.txt").has_value());
}

// A file the user may not write stays as it is, though the directory would
// let the rename through. Root may write anything, so as root the run is made
// as the unprivileged user nobody, with a copy of the tool it can execute.
class ReadOnlyOutput : public testing::Test {
protected:
  void SetUp() override {
    runAsNobody(env, toolPath(), tools, dir);
    dir.putAll(with(kInputs, {{"VPDfile.bin", "old image"}}));
    ::chmod((dir.path() / "VPDfile.bin").c_str(), 0444);
  }

  WorkDir tools, dir;
  Environment env;
};

TEST_F(ReadOnlyOutput, IsNotReplaced) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } runs[] = {{.args = {"/SN=X"}, .out = kMACLine + kVersionLine + "Error writing file VPDfile.bin.\n"},
              {.args = {"/C"}, .out = "Error writing file VPDfile.bin.\n"}};
  for (const auto &r : runs) {
    const Result result = run(dir, r.args, env);
    if (result.status == 126)
      GTEST_SKIP() << "cannot run as the user nobody";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, kBanner + r.out);
    EXPECT_EQ(result.err, "createVPD: VPDfile.bin: Permission denied\n");
    EXPECT_EQ(dir.all(), with(kInputs, {{"VPDfile.bin", "old image"}})) << "neither output is replaced";
    EXPECT_EQ(modeOf(dir, "VPDfile.bin"), S_IFREG | 0444);
  }
}

// Faults injected by strace into one system call of the run: the nth call of
// syscall, where it concerns the file named (or any file). Reads of the inputs
// and the directory's lock are here; the calls that write, sync, rename,
// open and remove files fail in turn in EveryCallFails below.
struct InjectedCase {
  Case c;
  std::string syscall, error;
  unsigned nth;
  std::string file;
};

void PrintTo(const InjectedCase &c, std::ostream *os) {
  *os << c.c.name;
}

class Injected : public testing::TestWithParam<InjectedCase> {};

TEST_P(Injected, FailsWithoutLosingData) {
  if (!haveStrace())
    GTEST_SKIP() << "needs /usr/bin/strace (Debian: strace)";
  const InjectedCase &f = GetParam();
  expectRun(f.c, [&f](const WorkDir &dir, Environment &env) {
    env.wrapper =
        injectFault(f.syscall, f.error, f.nth, f.file.empty() ? "" : (dir.path() / f.file).string());
  });
}

// A report whose marker is in its first block, so that a read error after it
// would once have passed for the end of the file.
const std::string kLongReport = reportFile(image("OLD-PN", "B1", "OLD-SN")) + std::string(8192, '#') + "\n";
const Files kBefore = with(kInputs, {{"VPDInfo.txt", kLongReport}, {"VPDfile.bin", "old image"}});

INSTANTIATE_TEST_SUITE_P(Faults, Injected,
                         testing::ValuesIn(std::vector<InjectedCase>{
                             {.c = {.name = "ReportReadErrorAfterMarker",
                                    .args = {"/I"},
                                    .before = kBefore,
                                    .status = 1,
                                    .out = "Error reading file VPDInfo.txt.\n" + kNotImported,
                                    .err = "createVPD: VPDInfo.txt: Input/output error\n"},
                              .syscall = "pread64",
                              .error = "EIO",
                              .nth = 2,
                              .file = "VPDInfo.txt"},
                             {.c = {.name = "BaseMACReadError",
                                    .args = {"/SN=X"},
                                    .before = kBefore,
                                    .status = 1,
                                    .out = kBadMAC,
                                    .err = "createVPD: baseMAC.dat: Input/output error\n"},
                              .syscall = "pread64",
                              .error = "EIO",
                              .nth = 1,
                              .file = "baseMAC.dat"},
                             {.c = {.name = "FWVersionReadError",
                                    .args = {"/SN=X"},
                                    .before = kBefore,
                                    .status = 1,
                                    .out = kMACLine + "Failed to get Firmware Version.\n",
                                    .err = "createVPD: FWVersion.dat: Input/output error\n"},
                              .syscall = "pread64",
                              .error = "EIO",
                              .nth = 1,
                              .file = "FWVersion.dat"},
                             {.c = {.name = "LockUnsupportedRefusesTheRun",
                                    .args = {"/SN=X"},
                                    .before = kBefore,
                                    .status = 1,
                                    .out = "",
                                    .err = "createVPD: {dir}: cannot be locked (No locks available), so runs "
                                           "in it could interleave; use a "
                                           "working directory on a local file system\n"},
                              .syscall = "flock",
                              .error = "ENOLCK",
                              .nth = 1,
                              .file = ""},
                             {.c = {.name = "LockFailureEndsTheRun",
                                    .args = {"/SN=X"},
                                    .before = kBefore,
                                    .status = 1,
                                    .out = "",
                                    .err = "createVPD: {dir}: cannot be locked: Input/output error\n"},
                              .syscall = "flock",
                              .error = "EIO",
                              .nth = 1,
                              .file = ""},
                         }),
                         [](const auto &info) { return info.param.c.name; });

// Every call of a kind that concerns the working directory fails in turn, as
// SQLite's I/O error tests fail each I/O in turn: the nth such call for n = 1,
// 2, ... until n passes the last one of a clean run, which succeeded. A run
// whose call failed ends with status 1, says on standard output what failed
// and on standard error why, and leaves one run's files: the old ones, or the
// new ones when it says it cannot tell whether it installed them. So it stays
// after the next run in the directory, which recovers whatever the failed run
// left and leaves nothing of it behind. Writes to standard output and error
// are not among the calls: BrokenStdout and BrokenStderr fail those.

// An errno that strace makes a call fail with.
struct InjectedError {
  const char *name;
  int value;
};

constexpr InjectedError kEIO{.name = "EIO", .value = EIO}, kENOSPC{.name = "ENOSPC", .value = ENOSPC},
    kEPERM{.name = "EPERM", .value = EPERM}, kEACCES{.name = "EACCES", .value = EACCES};

// The system calls of one kind, each named as strace knows it; those this
// machine lacks are passed over. Each call fails with each of the errors.
struct CallKind {
  std::string name;
  std::vector<std::string> syscalls;
  std::vector<InjectedError> errors;
};

const CallKind kCallKinds[] = {
    {.name = "write",
     .syscalls = {"write", "pwrite64", "writev", "pwritev", "pwritev2"},
     .errors = {kEIO, kENOSPC}},
    {.name = "fsync", .syscalls = {"fsync", "fdatasync"}, .errors = {kEIO}},
    {.name = "rename", .syscalls = {"rename", "renameat", "renameat2"}, .errors = {kEIO, kEPERM}},
    {.name = "openat", .syscalls = {"open", "openat", "openat2", "creat"}, .errors = {kEACCES, kEIO}},
    {.name = "unlinkat", .syscalls = {"unlink", "unlinkat"}, .errors = {kEIO, kEPERM}},
    {.name = "link", .syscalls = {"link", "linkat"}, .errors = {kEIO, kEPERM}},
};

// Calls whose first arguments are a directory's descriptor and a name in it,
// and those that take names alone; any other call's first argument is the
// descriptor of the file it concerns.
const std::set<std::string> kAtCalls = {"openat", "openat2", "unlinkat", "renameat", "renameat2", "linkat"};
const std::set<std::string> kNameCalls = {"open", "creat", "unlink", "rename", "link"};
const std::set<std::string> kTwoNameCalls = {"rename", "renameat", "renameat2", "link", "linkat"};

// One call as strace recorded it.
struct TracedCall {
  std::string syscall;
  unsigned ordinal = 0;  // among the run's calls of this syscall, from 1, as strace counts for when=
  std::string what = {}; // the call with its names in the working directory; empty for other files
  bool bInjected = false;
};

// The first n arguments of a recorded call: a quoted name as its text, a
// descriptor as the path that -y shows for it, anything else as it stands.
std::vector<std::string> leadingArgs(const std::string &line, size_t n) {
  std::vector<std::string> args;
  size_t pos = line.find('(') + 1;
  while (args.size() < n && pos < line.size()) {
    std::string arg;
    if (line[pos] == '"') {
      for (++pos; pos < line.size() && line[pos] != '"'; ++pos)
        arg += line[pos] == '\\' && pos + 1 < line.size() ? line[++pos] : line[pos];
    } else {
      const size_t end = line.find_first_of(",)", pos);
      arg = line.substr(pos, end - pos);
      const size_t open = arg.find('<');
      if (open != std::string::npos && arg.ends_with('>'))
        arg = arg.substr(open + 1, arg.size() - open - 2);
    }
    args.push_back(arg);
    pos = line.find(", ", pos);
    if (pos == std::string::npos)
      break;
    pos += 2;
  }
  return args;
}

// A name as the directory's listing shows it, a temporary file's random part
// masked, so that a call reads the same in every run; empty when it is not
// the directory or in it.
std::string nameInDirectory(const fs::path &path, const fs::path &dir) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename()) // the directory itself, named as "dir/."
    normal = normal.parent_path();
  if (normal == dir)
    return ".";
  if (normal.parent_path() != dir)
    return "";
  std::string name = normal.filename().string();
  static const std::regex temporary(R"((\.createVPD-.+-)[A-Za-z0-9]{6})");
  return std::regex_replace(name, temporary, "$1XXXXXX");
}

// The calls that a run under tracedBy() made, in their order, each with the
// names it concerns.
std::vector<TracedCall> tracedCalls(const fs::path &log, const fs::path &dir) {
  std::vector<TracedCall> calls;
  std::map<std::string, unsigned> counts;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t paren = line.find('(');
    if (paren == std::string::npos || paren == 0 || !std::islower(static_cast<unsigned char>(line[0])))
      continue;
    TracedCall call{.syscall = line.substr(0, paren), .bInjected = line.ends_with("(INJECTED)")};
    call.ordinal = ++counts[call.syscall];
    const bool bAt = kAtCalls.count(call.syscall), bNames = kNameCalls.count(call.syscall);
    const bool bTwo = kTwoNameCalls.count(call.syscall);
    const std::vector<std::string> args = leadingArgs(line, bAt      ? (bTwo ? 4 : 2)
                                                            : bNames ? (bTwo ? 2 : 1)
                                                                     : 1);
    std::vector<fs::path> paths;
    for (size_t i = 0; i < args.size(); ++i) {
      if (bAt && i % 2 == 0)
        continue;
      const fs::path base = bAt ? fs::path(args[i - 1]) : dir;
      paths.push_back(bAt || bNames ? base / args[i] : fs::path(args[i]));
    }
    std::vector<std::string> names;
    for (const fs::path &path : paths)
      names.push_back(nameInDirectory(path, dir));
    if (!names.empty() && !names[0].empty()) {
      call.what = call.syscall + "(" + names[0];
      for (size_t i = 1; i < names.size(); ++i)
        call.what += ", " + (names[i].empty() ? paths[i].string() : names[i]);
      call.what += ")";
    }
    calls.push_back(call);
  }
  return calls;
}

// A strace that records the syscalls (a comma-separated set) in log, with the
// path of every descriptor, and applies the injection, if any. Only the tool
// is traced, not the firmware tools it starts.
std::vector<std::string> tracedBy(const std::string &syscalls, const fs::path &log,
                                  const std::string &injection = "") {
  std::vector<std::string> wrapper{
      "/usr/bin/strace", "-qq", "-y", "-e", "signal=none", "-o", log.string(), "-e", "trace=" + syscalls};
  if (!injection.empty())
    wrapper.insert(wrapper.end(), {"-e", "inject=" + injection});
  return wrapper;
}

// What a failed run says on standard error when it cannot tell whether it
// installed its files, so that the next run may yet install them.
bool saysItsFilesMayBeInstalled(const std::string &err) {
  return err.find("installs") != std::string::npos || err.find("cannot tell") != std::string::npos;
}

// Whether a line of standard output says what failed, in one of the forms
// that the tool reports a failed file with.
bool saysWhatFailed(const std::string &line) {
  static const std::regex forms(
      R"(Error (writing|reading) file \S+\.|Failed to get .+\.|\S+ is not a correct VPD file\.)");
  return std::regex_match(line, forms);
}

// Whether a reason on standard error is about the working directory itself,
// named as the run found it.
bool namesTheDirectory(const std::string &err, const WorkDir &dir) {
  return err.find("createVPD: " + fs::canonical(dir.path()).string() + ": ") != std::string::npos ||
         err.find("createVPD: .: ") != std::string::npos;
}

std::string lastLine(const std::string &text) {
  const std::string lines = text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
  const size_t newline = lines.rfind('\n');
  return newline == std::string::npos ? lines : lines.substr(newline + 1);
}

bool isLeftover(const std::string &name) {
  return name.starts_with(".createVPD-") || name == ".VPDcommit";
}

std::vector<std::string> leftoversIn(const Files &files) {
  std::vector<std::string> names;
  for (const auto &[name, content] : files)
    if (isLeftover(name))
      names.push_back(name);
  return names;
}

// How a file stands against the run, as a set of these: as before it, as the
// clean run left it (both when the two agree), or neither.
constexpr unsigned kAsBefore = 1, kAsAfter = 2;

unsigned sideOf(const Files &files, const std::string &name, const Files &before, const Files &after) {
  auto valueIn = [&name](const Files &in) {
    const auto found = in.find(name);
    return found == in.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  const std::optional<std::string> value = valueIn(files);
  return (value == valueIn(before) ? kAsBefore : 0) | (value == valueIn(after) ? kAsAfter : 0);
}

const char *sideName(unsigned side) {
  static const char *const names[] = {"neither old nor new", "old", "new", "unchanged"};
  return names[side];
}

const std::string kPair[] = {"VPDInfo.txt", "VPDfile.bin"};

// "old" or "new" for the pair as a whole, or what each of its files is.
std::string pairState(const Files &files, const Files &before, const Files &after) {
  const unsigned report = sideOf(files, kPair[0], before, after),
                 image = sideOf(files, kPair[1], before, after);
  if (report & image & kAsBefore)
    return "old";
  if (report & image & kAsAfter)
    return "new";
  return "mixed: " + kPair[0] + " " + sideName(report) + ", " + kPair[1] + " " + sideName(image);
}

// The files besides the pair and the leftovers that are neither as before the
// run nor as the clean run left them.
std::vector<std::string> strayFiles(const Files &files, const Files &before, const Files &after) {
  std::set<std::string> names;
  for (const Files *in : {&files, &before, &after})
    for (const auto &[name, content] : *in)
      names.insert(name);
  std::vector<std::string> stray;
  for (const std::string &name : names)
    if (name != kPair[0] && name != kPair[1] && !isLeftover(name) && sideOf(files, name, before, after) == 0)
      stray.push_back(name);
  return stray;
}

// An operation that writes files, and the files it starts from.
struct WritingRun {
  std::string name;
  std::vector<std::string> args;
  Files before;
  bool bStandIns = false; // the stand-in firmware tools are on PATH
};

const Files kOlderPair = generated(image("VNA-2P25-0100", "B2", "VT26120001233", 2));
const std::vector<std::string> kGenerateArgs = {"/PN=VNA-2P25-0100", "/PCB=B3", "/SN=VT26120001234",
                                                "/PORTS=2"};
const std::string kDeviceDump = "VPD-KEYWORD    DESCRIPTION             VALUE\n"
                                "PN             Part Number             VNA-2P25-0100\n"
                                "SN             Serial Number           VT26120001234\n"
                                "VA             N/A                     2\n"
                                "V2             N/A                     02A0B1C2D3E0\n";

const WritingRun kWritingRuns[] = {
    {.name = "GenerateOverAnOldPair", .args = kGenerateArgs, .before = with(kInputs, kOlderPair)},
    {.name = "GenerateWithoutAnOldPair", .args = kGenerateArgs, .before = kInputs},
    {.name = "Clear", .args = {"/C"}, .before = with(kInputs, kOlderPair)},
    {.name = "Dump",
     .args = {"/D"},
     .before = with(with(kInputs, kOlderPair), {{"vpd_vtl_dump.txt", "an older dump\n"}}),
     .bStandIns = true},
};

// The loop stops here, so that a run that never succeeds cannot keep it going.
constexpr size_t kMaxFailedCall = 40;

struct FaultLoopCase {
  WritingRun writer;
  CallKind kind;
};

void PrintTo(const FaultLoopCase &c, std::ostream *os) {
  *os << c.writer.name << " " << c.kind.name;
}

std::vector<FaultLoopCase> faultLoopCases() {
  std::vector<FaultLoopCase> cases;
  for (const WritingRun &writer : kWritingRuns)
    for (const CallKind &kind : kCallKinds)
      cases.push_back({.writer = writer, .kind = kind});
  return cases;
}

class EveryCallFails : public testing::TestWithParam<FaultLoopCase> {};

TEST_P(EveryCallFails, LeavesOneRunsFilesNowAndAfterTheNextRun) {
  if (!haveStrace())
    GTEST_SKIP() << "needs /usr/bin/strace (Debian: strace)";
  const auto &[writer, kind] = GetParam();
  const StandInTools tools(0, kDeviceDump), notRoot(1, std::nullopt);
  Environment env = writer.bStandIns ? tools.environment("vna0") : Environment{};
  WorkDir logs;
  const fs::path log = logs.path() / "calls";
  std::string syscalls;
  for (const std::string &syscall : kind.syscalls)
    syscalls += (syscalls.empty() ? "?" : ",?") + syscall;

  // The clean run leaves the new files, and its calls are the ones that fail.
  WorkDir clean;
  clean.putAll(writer.before);
  env.wrapper = tracedBy(syscalls, log);
  const Result succeeded = run(clean, writer.args, env);
  ASSERT_EQ(succeeded.status, 0) << "the clean run failed:\n" << succeeded.out << succeeded.err;
  const Files before = writer.before, after = clean.all();
  ASSERT_EQ(leftoversIn(after), std::vector<std::string>{}) << "left by the clean run";
  std::vector<TracedCall> calls = tracedCalls(log, fs::canonical(clean.path()));
  std::erase_if(calls, [](const TracedCall &call) { return call.what.empty(); });
  if (calls.empty())
    GTEST_SKIP() << "the run makes no " << kind.name << " call on its directory";
  ASSERT_LE(calls.size(), kMaxFailedCall)
      << "the run makes " << calls.size() << " " << kind.name
      << " calls on its directory; the loop fails at most " << kMaxFailedCall;
  const std::string closing = lastLine(succeeded.out);

  for (const InjectedError &error : kind.errors) {
    for (size_t n = 1; n <= calls.size(); ++n) {
      const TracedCall &call = calls[n - 1];
      SCOPED_TRACE(writer.name + ": " + kind.name + " call " + std::to_string(n) + " of " +
                   std::to_string(calls.size()) + ", " + call.what + ", fails with " + error.name);
      WorkDir dir;
      dir.putAll(before);
      env.wrapper = tracedBy(call.syscall, log,
                             call.syscall + ":error=" + error.name + ":when=" + std::to_string(call.ordinal));
      const Result failed = run(dir, writer.args, env);
      const Files left = dir.all();
      const std::vector<TracedCall> made = tracedCalls(log, fs::canonical(dir.path()));
      const auto injected =
          std::find_if(made.begin(), made.end(), [](const TracedCall &c) { return c.bInjected; });
      if (injected == made.end() || injected->what != call.what) {
        ADD_FAILURE() << "the fault landed on " << (injected == made.end() ? "no call" : injected->what)
                      << ": the run went otherwise than the clean run";
        continue;
      }
      SCOPED_TRACE("standard output:\n" + failed.out + "standard error:\n" + failed.err);

      EXPECT_TRUE(failed.out.starts_with(kBanner));
      EXPECT_NE(failed.err.find(std::strerror(error.value)), std::string::npos)
          << "no reason on standard error";
      const std::string pair = pairState(left, before, after);
      // A call that only tidies up after the files are in place and on the
      // disk may fail without failing the run: it warns, and the next run
      // tidies up.
      const bool bTidying = failed.status == 0;
      if (bTidying) {
        EXPECT_EQ(pair, "new") << "a run that succeeded left the pair " << pair;
        EXPECT_NE(failed.err.find("warning: "), std::string::npos) << "a fault that passed unsaid";
      } else {
        EXPECT_EQ(failed.status, 1);
        // A failure at the working directory itself names it on standard
        // error; no file of the run's has a line of its own then.
        EXPECT_TRUE(saysWhatFailed(lastLine(failed.out)) ||
                    (failed.out == kBanner && namesTheDirectory(failed.err, dir)))
            << "the last line of standard output says nothing failed";
        EXPECT_EQ(failed.out.find(closing), std::string::npos) << "it says it succeeded";
      }
      const bool bMayBeInstalled = bTidying || saysItsFilesMayBeInstalled(failed.err);
      EXPECT_TRUE(pair == "old" || (pair == "new" && bMayBeInstalled))
          << "after the failed run the pair is " << pair;
      EXPECT_EQ(strayFiles(left, before, after), std::vector<std::string>{});

      const Result next = run(dir, {"/D"}, notRoot.environment("vna0"));
      EXPECT_TRUE(next.out.ends_with("\nPlease log in as root. Exit.\n"))
          << "the next run did not get past its recovery:\n"
          << next.out << next.err;
      const Files recovered = dir.all();
      const std::string pairAfterNext = pairState(recovered, before, after);
      EXPECT_TRUE(pairAfterNext == "old" || (pairAfterNext == "new" && bMayBeInstalled))
          << "after the next run the pair is " << pairAfterNext;
      EXPECT_EQ(leftoversIn(recovered), std::vector<std::string>{}) << "left after the next run";
      EXPECT_EQ(strayFiles(recovered, before, after), std::vector<std::string>{});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, EveryCallFails, testing::ValuesIn(faultLoopCases()), [](const auto &info) {
  std::string kind = info.param.kind.name;
  kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
  return info.param.writer.name + kind;
});

// Starts the tool in the directory without waiting for it; its standard
// output and error go to /dev/null, or standard error to errFile.
pid_t startTool(const WorkDir &dir, const std::string &arg, const std::string &errFile = "/dev/null") {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::setenv("VTL_DEV_NAME", "vna0", 1);
    if (::chdir(dir.path().c_str()) == 0)
      ::execl(toolPath(), toolPath(), arg.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(Concurrency, RunsInOneDirectoryTakeTurns) {
  constexpr int nRuns = 50;
  WorkDir dir, errs;
  dir.putAll(kInputs);
  for (int round = 0; round < 3; ++round) {
    std::vector<pid_t> pids;
    for (int i = 0; i < nRuns; ++i)
      pids.push_back(startTool(dir, "/SN=SN-" + std::to_string(round) + "-" + std::to_string(i),
                               (errs.path() / std::to_string(i)).string()));
    for (pid_t pid : pids) {
      const int status = waitFor(pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string serial = serialOfImage(dir.read("VPDfile.bin"));
    EXPECT_NE(serial, "");
    EXPECT_EQ(serialOfReport(dir.read("VPDInfo.txt")), serial) << "both files come from one run";
    EXPECT_EQ(dir.all().size(), 4u) << "no temporary file is left";
    // The holder may end before its process is looked up.
    static const std::regex waiting(R"(createVPD: waiting for another run in this directory )"
                                    R"(\((process [0-9]+ holds its lock|the lock's holder is unknown)\)\n)");
    for (const auto &[name, err] : errs.all())
      EXPECT_TRUE(err.empty() || std::regex_match(err, waiting)) << err;
  }
}

TEST(Concurrency, SecondRunWaitsForTheLock) {
  WorkDir dir;
  dir.putAll(kInputs);
  const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Help, version, bad arguments and a run without a device name take no lock.
  for (const auto &[args, env] : {std::pair{std::vector<std::string>{"/V"}, Environment{}},
                                  {{"/X"}, Environment{}},
                                  {{"/?"}, Environment{}},
                                  {{"/C"}, deviceName(std::nullopt)}}) {
    const Result unlocked = run(dir, args, env);
    EXPECT_EQ(unlocked.err, "") << args[0];
  }
  std::atomic<bool> bDone = false;
  Result result;
  std::thread second([&] {
    result = run(dir, {"/SN=X"});
    bDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(bDone) << "the run went on while the directory was locked";
  EXPECT_EQ(dir.all(), kInputs);
  ::close(held);
  second.join();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "createVPD: waiting for another run in this directory (process " +
                            std::to_string(::getpid()) + " holds its lock)\n");
  EXPECT_EQ(dir.all(), with(kInputs, generated(image("", "", "X"))));
}

// The wait for another run's lock is bounded by twice the tools' time-out and
// 30 seconds more, the longest that the other run can take; then the run
// ends with nothing touched.
TEST(Concurrency, WaitForTheLockIsBounded) {
  WorkDir dir;
  dir.putAll(with(kInputs, kOld));
  const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Environment env;
  env.toolTimeout = "0.01";
  const auto begin = std::chrono::steady_clock::now();
  const Result result = run(dir, {"/SN=X"}, env);
  const auto waited = std::chrono::steady_clock::now() - begin;
  ::close(held);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kBanner);
  EXPECT_EQ(result.err, "createVPD: waiting for another run in this directory (process " +
                            std::to_string(::getpid()) +
                            " holds its lock)\ncreateVPD: " + fs::canonical(dir.path()).string() +
                            ": still locked by another run after 30.02 s\n");
  EXPECT_GE(waited, std::chrono::milliseconds(30'020));
  EXPECT_LT(waited, std::chrono::seconds(40));
  EXPECT_EQ(dir.all(), with(kInputs, kOld));
}

// Killed at random moments, a run leaves no temporary file, and the two files
// always come from one run: a kill lands before both renames or after both.
TEST(Signals, KilledRunsLeaveWholeFilesAndNoTemporaryFile) {
  WorkDir dir;
  dir.putAll(kInputs);
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> delayMicros(0, 3000);
  int nKilled = 0;
  for (int i = 0; i < 1000; ++i) {
    const pid_t pid = startTool(dir, "/SN=RUN-" + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
    ::kill(pid, SIGTERM);
    const int status = waitFor(pid);
    nKilled += WIFSIGNALED(status);
    ASSERT_TRUE(WIFSIGNALED(status) ? WTERMSIG(status) == SIGTERM : WEXITSTATUS(status) == 0);
    const Files files = dir.all();
    for (const auto &[name, content] : files)
      ASSERT_TRUE(kInputs.count(name) || name == "VPDInfo.txt" || name == "VPDfile.bin") << name;
    if (files.count("VPDfile.bin")) {
      const std::string serial = serialOfImage(files.at("VPDfile.bin"));
      ASSERT_NE(serial, "") << "VPDfile.bin is not whole after run " << i;
      ASSERT_EQ(serialOfReport(files.at("VPDInfo.txt")), serial) << "after run " << i;
    } else {
      ASSERT_FALSE(files.count("VPDInfo.txt")) << "a report without its image after run " << i;
    }
  }
  EXPECT_GT(nKilled, 0);
}

} // namespace
