// The firmware tools as children of a dump (/D), run through the built binary
// with stand-ins: what vtlburn leaves behind is waited for, signalled and
// holds the directory's lock; a helper that vst leaves holds none of
// createVPD's descriptors; a terminal's job control acts on createVPD and
// the tool as one job; and the files a run replaces keep their ACLs. Also
// what checkVPD, which only reads, links of the shared plumbing.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "harness.h"

using namespace harness;
using namespace std::chrono_literals;

namespace {

const std::string kMarker = "VPD-KEYWORD    DESCRIPTION             VALUE\n";
const std::string kPNLine = "PN             Part Number             VNA-2P25-0100\n";
const std::string kSNLine = "SN             Serial Number           VT26120001234\n";
const std::string kVALine = "VA             N/A                     2\n";
const std::string kV2Line = "V2             N/A                     02A0B1C2D3E0\n";
const std::string kDump = kMarker + kPNLine + kSNLine + kVALine + kV2Line;

// Stand-ins whose scripts a test writes whole.
class Tools {
public:
  explicit Tools(const std::string &vtlburnBody, const std::string &vstBody = "echo 'vst: start'\n") {
    script("vst", vstBody);
    script("vtlburn", vtlburnBody);
  }
  Environment environment() const {
    Environment env = deviceName("vna0");
    env.pathPrefix = bin.path().string();
    return env;
  }

private:
  void script(const std::string &name, const std::string &body) const {
    bin.put(name, "#!/bin/sh\n" + body);
    ::chmod((bin.path() / name).c_str(), 0755);
  }

  WorkDir bin;
};

bool isGone(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string readAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One process's state letter from /proc (R, S, T, ...), or '?' once it is gone.
char stateOf(pid_t pid) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

template <typename Done> bool waitUntil(Done done, std::chrono::milliseconds bound = 10s) {
  for (auto deadline = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < deadline;) {
    if (done())
      return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// The value files a generate reads.
void putInputs(const WorkDir &dir) {
  dir.put("baseMAC.dat", "MAC Address: 02A0B1C2D3E0\n");
  dir.put("FWVersion.dat", "FW Version: 2.42.5000\n");
}

bool hasLeftovers(const WorkDir &dir) {
  for (const auto &[name, content] : dir.all())
    if (name.starts_with(".createVPD-") || name == ".VPDcommit")
      return true;
  return false;
}

// What vtlburn leaves behind is part of the dump: a background child that
// writes after vtlburn has exited still reaches the dump, because the run
// waits for it before reading.
TEST(VtlburnsDescendants, AreWaitedForBeforeTheDumpIsRead) {
  const Tools tools("printf '%s' '" + kMarker + kPNLine + "'\n(sleep 0.4; printf '%s' '" + kSNLine + kVALine +
                    kV2Line + "') &\nexit 0\n");
  WorkDir dir;
  const Result result = run(dir, {"/D"}, tools.environment());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(dir.read("vpd_vtl_dump.txt"), kDump);
  const std::optional<std::string> report = dir.read("VPDInfo.txt");
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("String: VT26120001234"), std::string::npos) << *report;
}

// A vtlburn that is a shell wrapper around its program: a signal reaches the
// program too, and the run ends only once the program has.
TEST(VtlburnsDescendants, GetTheSignalAndEndBeforeTheRun) {
  WorkDir side;
  const Tools wrapper("sleep 30 &\necho $! > '" + (side.path() / "program").string() + "'\nwait\n");
  WorkDir dir, out;
  const pid_t pid = start(dir, {"/D"}, wrapper.environment(), out);
  ASSERT_TRUE(waitUntil([&] { return side.read("program").value_or("").ends_with("\n"); }));
  const pid_t program = static_cast<pid_t>(std::atoi(side.read("program")->c_str()));
  ASSERT_GT(program, 0);
  ::kill(pid, SIGTERM);
  const int status = waitFor(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(isGone(program)) << "vtlburn's program outlived the run";
  EXPECT_FALSE(hasLeftovers(dir));
  if (!isGone(program))
    ::kill(program, SIGKILL);
}

// A run killed with SIGKILL cannot wait for vtlburn, but vtlburn holds the
// directory's lock until it ends: the next run waits, so no second vtlburn
// ever reads the same device beside the first.
TEST(VtlburnsDescendants, HoldTheLockWhenTheRunIsKilled) {
  WorkDir side;
  const std::string pidFile = (side.path() / "vtlburn").string();
  const Tools slow("echo $$ > '" + pidFile + "'\nsleep 1\nprintf '%s' '" + kDump + "'\n");
  WorkDir dir, out;
  putInputs(dir);
  const pid_t pid = start(dir, {"/D"}, slow.environment(), out);
  ASSERT_TRUE(waitUntil([&] { return side.read("vtlburn").value_or("").ends_with("\n"); }));
  const pid_t vtlburn = static_cast<pid_t>(std::atoi(side.read("vtlburn")->c_str()));
  ::kill(pid, SIGKILL);
  waitFor(pid);
  ASSERT_FALSE(isGone(vtlburn)) << "vtlburn ended before the test could look";
  const Result next = run(dir, {"/SN=VT26120009999"}, slow.environment());
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(next.err.starts_with("createVPD: waiting for another run in this directory (")) << next.err;
  EXPECT_TRUE(isGone(vtlburn) || stateOf(vtlburn) == 'Z') << "the next run went on while vtlburn ran";
}

// vst may leave a helper running on purpose. It inherits no descriptor of
// createVPD's: a reader of createVPD's output sees its end when createVPD
// ends, not when the helper does.
TEST(VstsHelper, HoldsNoneOfTheRunsDescriptors) {
  WorkDir side;
  const Tools tools("printf '%s' '" + kDump + "'\n", "sleep 30 &\necho $! > '" +
                                                         (side.path() / "helper").string() +
                                                         "'\necho 'vst: start'\nexit 0\n");
  WorkDir dir;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const std::string path = "PATH=" + tools.environment().pathPrefix + ":/usr/bin:/bin";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ends[1], STDOUT_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    const char *argv[] = {toolPath(), "/D", nullptr};
    const char *envp[] = {path.c_str(), "VTL_DEV_NAME=vna0", nullptr};
    if (::chdir(dir.path().c_str()) == 0)
      ::execve(argv[0], const_cast<char *const *>(argv), const_cast<char *const *>(envp));
    ::_exit(127);
  }
  ::close(ends[1]);
  std::string text;
  bool bEnded = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !bEnded && std::chrono::steady_clock::now() < deadline;) {
    struct pollfd fd = {ends[0], POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0)
      continue;
    char buffer[4096];
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    bEnded = n <= 0;
    if (n > 0)
      text.append(buffer, static_cast<size_t>(n));
  }
  ::close(ends[0]);
  const int status = waitFor(pid);
  const std::optional<std::string> helper = side.read("helper");
  if (helper)
    ::kill(static_cast<pid_t>(std::atoi(helper->c_str())), SIGKILL);
  EXPECT_TRUE(bEnded) << "the output was still held open 10 s after the run: " << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << text;
  EXPECT_NE(text.find("vst: start\nProcessing VPD infomation from VST tool ...\n"), std::string::npos)
      << text;
}

// A reader of createVPD's output that stops reading (a stopped terminal, a
// hung logger) does not stop the clock: vst, which writes more than a pipe
// holds, is still ended at its time-out.
TEST(VstsOutput, StalledReaderDoesNotStopTheTimeOut) {
  WorkDir dir, side;
  const Tools tools("printf '%s' '" + kDump + "'\n", "echo $$ > '" + (side.path() / "vst").string() +
                                                         "'\nhead -c 300000 /dev/zero | tr '\\0' x\necho\n");
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const std::string path = "PATH=" + tools.environment().pathPrefix + ":/usr/bin:/bin";
  const std::string errFile = (side.path() / "err").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ends[1], STDOUT_FILENO);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, STDERR_FILENO);
    const char *argv[] = {toolPath(), "/D", nullptr};
    const char *envp[] = {path.c_str(), "VTL_DEV_NAME=vna0", "CREATEVPD_TOOL_TIMEOUT=0.5", nullptr};
    if (::chdir(dir.path().c_str()) == 0)
      ::execve(argv[0], const_cast<char *const *>(argv), const_cast<char *const *>(envp));
    ::_exit(127);
  }
  ::close(ends[1]);
  // Nobody reads for longer than the time-out and its grace; vst has been
  // ended meanwhile.
  std::this_thread::sleep_for(6s);
  const std::optional<std::string> vst = side.read("vst");
  ASSERT_TRUE(vst);
  EXPECT_TRUE(isGone(static_cast<pid_t>(std::atoi(vst->c_str()))))
      << "vst still runs while the output is stalled";
  char buffer[65536];
  while (::read(ends[0], buffer, sizeof buffer) > 0) {
  }
  ::close(ends[0]);
  const int status = waitFor(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(readAll(errFile).find("createVPD: vst: ran longer than 0.5 s\n"), std::string::npos)
      << readAll(errFile);
}

// createVPD started with its standard output closed: vst still writes to a
// pipe of its own, so its write cannot fail and be taken for "not root"; the
// dump goes on, and the lost copy of vst's output fails the run at its end.
TEST(VstsOutput, IsWrittenWhenTheRunsOutputIsClosed) {
  const Tools tools("printf '%s' '" + kDump + "'\n", "echo 'vst: start' || exit 1\nexit 0\n");
  WorkDir dir;
  Environment env = tools.environment();
  env.stdoutFd = -1;
  const Result result = run(dir, {"/D"}, env);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.ends_with("createVPD: write error: Bad file descriptor\n")) << result.err;
  EXPECT_TRUE(dir.read("VPDInfo.txt")) << "the dump stopped at vst";
}

// A parent that ignores SIGCHLD passes that on; the run sets it back, so the
// tools can still be waited for.
TEST(SignalChildIgnoredAtStart, StillWaitsForTheTools) {
  const Tools tools("printf '%s' '" + kDump + "'\n");
  WorkDir dir;
  Environment env = tools.environment();
  env.ignoredSignals = {SIGCHLD};
  const Result result = run(dir, {"/D"}, env);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(dir.read("VPDInfo.txt"));
}

// createVPD under a pseudo-terminal, as an operator runs it, with a vtlburn
// that asks the terminal for a line.
class OnATerminal {
public:
  explicit OnATerminal(const Tools &tools) {
    const Environment env = tools.environment();
    const std::string path = "PATH=" + env.pathPrefix + ":/usr/bin:/bin";
    pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      if (::chdir(dir.path().c_str()) != 0)
        ::_exit(127);
      const char *argv[] = {toolPath(), "/D", nullptr};
      const char *envp[] = {path.c_str(), "VTL_DEV_NAME=vna0", nullptr};
      ::execve(argv[0], const_cast<char *const *>(argv), const_cast<char *const *>(envp));
      ::_exit(127);
    }
  }
  OnATerminal(const OnATerminal &) = delete;
  OnATerminal &operator=(const OnATerminal &) = delete;
  ~OnATerminal() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0)
      ::close(master);
  }
  void type(const std::string &keys) const {
    ASSERT_EQ(::write(master, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  // Reads what the terminal shows now, for at most 10 ms.
  void drain() {
    char buffer[1024];
    struct pollfd fd = {master, POLLIN, 0};
    if (::poll(&fd, 1, 10) > 0) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0)
        shown.append(buffer, static_cast<size_t>(n));
    }
  }
  // Reads what the terminal shows until text appears; false after 10 s.
  bool awaitText(const std::string &text) {
    return waitUntil([&] {
      drain();
      return shown.find(text) != std::string::npos;
    });
  }
  // The run's wait status once it has ended or stopped; nullopt after 10 s.
  std::optional<int> awaitChange(int flags = 0) {
    int status = 0;
    pid_t changed = 0;
    waitUntil([&] {
      drain();
      changed = ::waitpid(pid, &status, WNOHANG | flags);
      return changed == pid;
    });
    if (changed != pid)
      return std::nullopt;
    if (!WIFSTOPPED(status))
      pid = -1;
    return status;
  }

  WorkDir dir;
  pid_t pid = -1;
  int master = -1;
  std::string shown;
};

const std::string kAsking = "echo 'burn? ' >&2\nread answer\nprintf '%s' '" + kDump + "'\n";

// A run on the terminal whose vtlburn is asking its question.
class OnATerminalTheTool : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_GT(terminal.pid, 0);
    ASSERT_TRUE(terminal.awaitText("burn? ")) << terminal.shown;
  }

  const Tools tools{kAsking};
  OnATerminal terminal{tools};
};

TEST_F(OnATerminalTheTool, ReadsTheOperatorsAnswer) {
  terminal.type("yes\n");
  const std::optional<int> status = terminal.awaitChange();
  ASSERT_TRUE(status) << "the run is still there: " << terminal.shown;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << terminal.shown;
  EXPECT_TRUE(terminal.dir.read("VPDInfo.txt"));
}

// Ctrl-Z stops createVPD and the tool as one job, and a shell's fg (SIGCONT to
// the job) continues both; Ctrl-C ends both, and nothing is left.
TEST_F(OnATerminalTheTool, StopsContinuesAndEndsWithTheRun) {
  terminal.type("\x1a");
  const std::optional<int> stopped = terminal.awaitChange(WUNTRACED);
  ASSERT_TRUE(stopped && WIFSTOPPED(*stopped)) << terminal.shown;
  ::kill(-terminal.pid, SIGCONT);
  terminal.type("\x03");
  const std::optional<int> ended = terminal.awaitChange();
  ASSERT_TRUE(ended) << "the run is still there: " << terminal.shown;
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGINT) << *ended << terminal.shown;
  EXPECT_FALSE(hasLeftovers(terminal.dir));
  EXPECT_FALSE(terminal.dir.read("VPDInfo.txt"));
}

// checkVPD reads and never writes: it links the plumbing's messages and
// inputs, and nothing of its child processes, signals or recovery.
TEST(Linking, CheckVPDCarriesNoChildSignalOrRecoveryCode) {
  const auto symbols = [](const char *binary) {
    std::string text;
    if (FILE *nm = ::popen(("nm -C '" + std::string(binary) + "' 2>&1").c_str(), "r")) {
      char buffer[4096];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, nm)) > 0;)
        text.append(buffer, n);
      ::pclose(nm);
    }
    return text;
  };
  const std::string checker = symbols(checkToolPath()), creator = symbols(toolPath());
  const char *kForbidden[] = {
      "posix_spawn", "__spawni",         "plumbing::runTool", "plumbing::installCleanupHandlers",
      "signalfd",    "WorkingDirectory", "StagedFile",        "registerTemporary"};
  for (const char *symbol : kForbidden)
    EXPECT_EQ(checker.find(symbol), std::string::npos) << symbol;
  // The same look finds them where they are.
  EXPECT_NE(creator.find("posix_spawn"), std::string::npos);
  EXPECT_NE(creator.find("WorkingDirectory"), std::string::npos);
}

// An access ACL in the kernel's form: user::rw-, user:<uid>:r--, group::r--,
// mask::r--, other::---.
std::string aclGranting(uid_t uid) {
  std::string acl("\x02\0\0\0", 4);
  const auto entry = [&acl](uint16_t tag, uint16_t perm, uint32_t id) {
    const char bytes[8] = {char(tag & 0xFF), char(tag >> 8),       char(perm & 0xFF),     char(perm >> 8),
                           char(id & 0xFF),  char(id >> 8 & 0xFF), char(id >> 16 & 0xFF), char(id >> 24)};
    acl.append(bytes, sizeof bytes);
  };
  entry(0x01, 6, 0xFFFFFFFF);
  entry(0x02, 4, uid);
  entry(0x04, 4, 0xFFFFFFFF);
  entry(0x10, 4, 0xFFFFFFFF);
  entry(0x20, 0, 0xFFFFFFFF);
  return acl;
}

std::optional<std::string> aclOf(const std::string &path, const char *name = "system.posix_acl_access") {
  char buffer[256];
  const ssize_t n = ::getxattr(path.c_str(), name, buffer, sizeof buffer);
  return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, static_cast<size_t>(n)));
}

// The burn station's user may read the image through an ACL entry of its
// own; a replacement keeps it, as it keeps the mode and group.
TEST(Replacement, KeepsTheOldFilesAccessACL) {
  WorkDir dir;
  putInputs(dir);
  dir.put("VPDfile.bin", "old image");
  dir.put("VPDInfo.txt", "old report");
  const std::string acl = aclGranting(65534);
  const std::string image = (dir.path() / "VPDfile.bin").string();
  if (::setxattr(image.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "this file system keeps no ACLs: " << std::strerror(errno);
  const Result result = run(dir, {"/SN=VT26120001234"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(aclOf(image), acl);
  EXPECT_EQ(aclOf((dir.path() / "VPDInfo.txt").string()), std::nullopt) << "the report had none";
}

// A new file gets what creating it in that directory gives: the directory's
// default ACL among it.
TEST(Replacement, GivesANewFileTheDirectorysDefaultACL) {
  WorkDir dir;
  putInputs(dir);
  const std::string acl = aclGranting(65534);
  if (::setxattr(dir.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "this file system keeps no ACLs: " << std::strerror(errno);
  const Result result = run(dir, {"/SN=VT26120001234"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::optional<std::string> given = aclOf((dir.path() / "VPDfile.bin").string());
  ASSERT_TRUE(given) << "the new image has no ACL";
  EXPECT_NE(given->find(std::string("\x02\0\x04\0\xFE\xFF\0\0", 8)), std::string::npos)
      << "the default's entry for the burn station's user is missing";
}

// The dump's replacement has the old dump's protection from the moment it
// exists, not only once vtlburn is done writing into it.
TEST(Replacement, IsProtectedWhileTheToolWritesIntoIt) {
  const Tools tools("stat -c '%a' \"$PWD\"/.createVPD-vpd_vtl_dump.txt-* >&2\nprintf '%s' '" + kDump + "'\n");
  WorkDir dir;
  dir.put("vpd_vtl_dump.txt", "old dump");
  ASSERT_EQ(::chmod((dir.path() / "vpd_vtl_dump.txt").c_str(), 0600), 0);
  const Result result = run(dir, {"/D"}, tools.environment());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "600\n");
}

// A time-out too large for the clock still leaves the wait for the lock
// bounded by it, not over at once.
TEST(LockWait, OfAHugeTimeOutStillWaits) {
  WorkDir dir, out;
  putInputs(dir);
  const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Environment env = deviceName("vna0");
  env.toolTimeout = "1e300";
  const pid_t pid = start(dir, {"/SN=VT26120001234"}, env, out);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0)
      << "the run gave up at once: " << out.read("err").value_or("");
  ::close(held);
  const int status = waitFor(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << out.read("err").value_or("");
}

// A leftover with a temporary file's name that is not ours to remove, such
// as a directory, is passed over with a warning, and the run goes on.
TEST(Leftovers, ThatAreNotOursAreSkippedWithAWarning) {
  WorkDir dir;
  putInputs(dir);
  dir.put(".createVPD-VPDfile.bin-AAAAAA", kDir);
  const Result result = run(dir, {"/SN=VT26120001234"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err,
            "createVPD: warning: .createVPD-VPDfile.bin-AAAAAA: not removed (Is a directory); going on\n");
  EXPECT_EQ(dir.all().at(".createVPD-VPDfile.bin-AAAAAA"), kDir);
  EXPECT_TRUE(dir.read("VPDfile.bin"));
}

} // namespace
