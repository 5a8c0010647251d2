// Runs that are killed, and the runs after them: a run killed at any moment
// leaves, once the next run in the directory holds the lock, both outputs
// old or both new and no temporary file; the cleanup signals end a run, and a
// firmware tool it waits for, without leaving anything behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cases.h"
#include "harness.h"
#include "standin_tools.h"

using namespace harness;
using namespace std::chrono_literals;

namespace {

const Files kOldPair = generated(image("", "", "OLD"));
const Files kNewPair = generated(image("", "", "NEW"));
const std::string kMACLine = " Base MAC Read : 02A0B1C2D3E0\n";
const std::string kVersionLine = " F/W Version Read : 2.42.5000\n";

// The files a run leaves for recovery: the commit record and the temporary
// files.
std::vector<std::string> leftovers(const WorkDir &dir) {
  std::vector<std::string> names;
  for (const auto &[name, content] : dir.all())
    if (name.starts_with(".createVPD-") || name == ".VPDcommit")
      names.push_back(name);
  return names;
}

Files withoutLeftovers(Files files) {
  std::erase_if(files, [](const auto &entry) {
    return entry.first.starts_with(".createVPD-") || entry.first == ".VPDcommit";
  });
  return files;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Polls until done() holds, for at most 10 seconds.
template <typename Done> bool waitUntil(Done done) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (done())
      return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::string readProc(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The tool that strace started, once it runs; strace's own short-lived test
// children are passed over.
pid_t tracee(pid_t tracer) {
  pid_t child = 0;
  waitUntil([&] {
    const std::string path =
        "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
    child = static_cast<pid_t>(std::atoi(readProc(path).c_str()));
    return child > 0 && readProc("/proc/" + std::to_string(child) + "/comm") == "createVPD\n";
  });
  return child;
}

bool inRename(pid_t pid) {
  const int nr = std::atoi(readProc("/proc/" + std::to_string(pid) + "/syscall").c_str());
  return nr == SYS_rename || nr == SYS_renameat || nr == SYS_renameat2;
}

// A run that takes the lock, and with it recovers, then fails at once: vst
// says the user is not root, so it changes nothing of its own.
void expectRecoveringRun(const WorkDir &dir) {
  const StandInTools notRoot(1, std::nullopt);
  const Result result = run(dir, {"/D"}, notRoot.environment("vna0"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kBanner + "vst: start\nPlease log in as root. Exit.\n");
  EXPECT_EQ(result.err, "");
}

// The renames of a generate held back by strace; the run is killed in the
// nth: the commit record's, the report's or the image's.
struct HeldRename {
  std::string name;
  unsigned nth;
  const Files &after; // once the next run has recovered
};

void PrintTo(const HeldRename &c, std::ostream *os) {
  *os << c.name;
}

class HeldRenames : public testing::TestWithParam<HeldRename> {};

TEST_P(HeldRenames, NextRunFindsOneRunsPair) {
  if (!haveStrace())
    GTEST_SKIP() << "needs /usr/bin/strace (Debian: strace)";
  const HeldRename &c = GetParam();
  WorkDir dir, out;
  dir.putAll(with(kInputs, kOldPair));
  Environment env;
  env.wrapper = delayCall("rename,renameat,renameat2", 3'000'000, c.nth);
  const pid_t tracer = start(dir, {"/SN=NEW"}, env, out);
  const pid_t tool = tracee(tracer);
  ASSERT_GT(tool, 0);
  const std::string oldReport = kOldPair.at("VPDInfo.txt");
  ASSERT_TRUE(waitUntil([&] {
    const bool bRecord = dir.read(".VPDcommit").has_value();
    const bool bOldReport = dir.read("VPDInfo.txt") == oldReport;
    const bool bState = c.nth == 1 ? !bRecord : bRecord && bOldReport == (c.nth == 2);
    return inRename(tool) && bState;
  })) << "the run never reached rename "
      << c.nth;
  ::kill(tool, SIGKILL);
  waitFor(tracer);
  EXPECT_FALSE(leftovers(dir).empty()) << "the killed run left nothing to recover";
  if (c.nth == 3) {
    EXPECT_EQ(withoutLeftovers(dir.all()), with(kInputs, {{"VPDInfo.txt", kNewPair.at("VPDInfo.txt")},
                                                          {"VPDfile.bin", kOldPair.at("VPDfile.bin")}}))
        << "killed between the renames, the pair on the disk is mixed";
  }

  expectRecoveringRun(dir);
  EXPECT_EQ(dir.all(), with(kInputs, c.after));
}

INSTANTIATE_TEST_SUITE_P(Generate, HeldRenames,
                         testing::ValuesIn(std::vector<HeldRename>{
                             {"BeforeTheRecordIsInPlace", 1, kOldPair},
                             {"BeforeTheFirstRename", 2, kNewPair},
                             {"BetweenTheRenames", 3, kNewPair},
                         }),
                         [](const auto &info) { return info.param.name; });

// SIGKILL at random moments of a generate, each run followed by one that
// recovers: whatever the moment, the pair comes from one run.
TEST(KilledRuns, NextRunAlwaysFindsOneRunsPair) {
  WorkDir dir, out;
  dir.putAll(kInputs);
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> delayMicros(0, 4000);
  int nKilled = 0;
  for (int i = 0; i < 300; ++i) {
    const pid_t pid = start(dir, {"/SN=RUN-" + std::to_string(i)}, {}, out);
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
    ::kill(pid, SIGKILL);
    const int status = waitFor(pid);
    nKilled += WIFSIGNALED(status);
    expectRecoveringRun(dir);
    const Files files = dir.all();
    for (const auto &[name, content] : files)
      ASSERT_TRUE(kInputs.count(name) || name == "VPDInfo.txt" || name == "VPDfile.bin")
          << name << " is left after run " << i;
    if (files.count("VPDfile.bin")) {
      const std::string serial = serialOfImage(files.at("VPDfile.bin"));
      ASSERT_NE(serial, "") << "VPDfile.bin is not whole after run " << i;
      ASSERT_EQ(serialOfReport(files.at("VPDInfo.txt")), serial) << "a mixed pair after run " << i;
    } else {
      ASSERT_FALSE(files.count("VPDInfo.txt")) << "a report without its image after run " << i;
    }
  }
  EXPECT_GT(nKilled, 0);
}

// A rename that fails leaves the record for the next run, which finishes it;
// a recovery that fails too keeps it for the run after.
TEST(FailedRename, IsFinishedByTheNextRun) {
  if (!haveStrace())
    GTEST_SKIP() << "needs /usr/bin/strace (Debian: strace)";
  WorkDir dir;
  dir.putAll(with(kInputs, kOldPair));
  Environment env;
  env.wrapper = injectFault("rename", "EIO", 3);
  const Result failed = run(dir, {"/SN=NEW"}, env);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, kBanner + kMACLine + kVersionLine + "Error writing file VPDfile.bin.\n");
  EXPECT_EQ(failed.err, "createVPD: VPDfile.bin: Input/output error\n");
  EXPECT_EQ(leftovers(dir).size(), 2u) << "the record and the image's temporary file";

  const Files before = dir.all();
  const StandInTools notRoot(1, std::nullopt);
  Environment recovering = notRoot.environment("vna0");
  recovering.wrapper = injectFault("renameat", "EIO", 2);
  const Result again = run(dir, {"/D"}, recovering);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, kBanner + "Error writing file VPDfile.bin.\n");
  EXPECT_EQ(again.err, "createVPD: VPDfile.bin: Input/output error\n");
  EXPECT_EQ(dir.all(), before);

  expectRecoveringRun(dir);
  EXPECT_EQ(dir.all(), with(kInputs, kNewPair));
}

// Only the record's own form is followed, and only for this program's files.
TEST(Recovery, RecordNamingOtherFilesIsRefused) {
  for (const std::string &record : {std::string("baseMAC.dat VPDfile.bin\n"),
                                    std::string(".createVPD-FWVersion.dat-abcdef FWVersion.dat\n"),
                                    std::string(".createVPD-VPDInfo.txt-abcdef VPDfile.bin\n"),
                                    std::string(".createVPD-VPDInfo.txt-abcdef VPDInfo.txt")}) {
    WorkDir dir;
    const Files before =
        with(kInputs, {{".VPDcommit", record}, {".createVPD-VPDInfo.txt-abcdef", "planted"}});
    dir.putAll(before);
    const Result result = run(dir, {"/C"});
    EXPECT_EQ(result.status, 1) << record;
    EXPECT_EQ(result.out, kBanner + "Error writing file .VPDcommit.\n");
    EXPECT_EQ(result.err, "createVPD: .VPDcommit: not a commit record of this program\n");
    EXPECT_EQ(dir.all(), before);
  }
}

// Leftovers of this program's files and of the record go; every other name
// stays, an operator's backup and another program's file included.
TEST(Recovery, RemovesOnlyItsOwnLeftovers) {
  WorkDir dir;
  const Files kept = with(kInputs, {{"VPDInfo.txt.backup", "operator's"},
                                    {"VPDInfo.txt.AbC123", "operator's"},
                                    {".createVPD-baseMAC.dat-abcdef", "another program's"},
                                    {".createVPD-VPDInfo.txt-abc", "x"},
                                    {".createVPD-VPDInfo.txt-abcdefg", "x"},
                                    {".createVPD-VPDInfo.txt-ab.def", "x"},
                                    {".createVPD-other-abcdef", "x"}});
  dir.putAll(with(kept, {{".createVPD-VPDInfo.txt-AbC123", "x"},
                         {".createVPD-VPDfile.bin-000000", "x"},
                         {".createVPD-vpd_vtl_dump.txt-zzzzzz", "x"},
                         {".createVPD-.VPDcommit-Q1w2E3", "x"}}));
  const Result result = run(dir, {"/C"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(dir.all(), with(kept, {{"VPDfile.bin", kZeroBin}}));
}

// Help, version, bad arguments and a run without a device name take no lock,
// so they recover nothing either.
TEST(Recovery, RunsWithoutTheLockChangeNothing) {
  WorkDir dir;
  const Files before =
      with(with(kInputs, kOldPair), {{".VPDcommit", ".createVPD-VPDfile.bin-abcdef VPDfile.bin\n"},
                                     {".createVPD-VPDfile.bin-abcdef", kNewPair.at("VPDfile.bin")},
                                     {".createVPD-VPDInfo.txt-zzzzzz", "x"}});
  dir.putAll(before);
  for (const auto &[args, env] : {std::pair{std::vector<std::string>{"/V"}, Environment{}},
                                  {{"/X"}, Environment{}},
                                  {{"/?"}, Environment{}},
                                  {{"/C"}, deviceName(std::nullopt)}}) {
    run(dir, args, env);
    EXPECT_EQ(dir.all(), before) << args[0];
  }
  const Result cleared = run(dir, {"/C"});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_EQ(dir.all(),
            with(kInputs, {{"VPDInfo.txt", kOldPair.at("VPDInfo.txt")}, {"VPDfile.bin", kZeroBin}}));
}

struct SignalCase {
  std::string name;
  int sig;
};

void PrintTo(const SignalCase &c, std::ostream *os) {
  *os << c.name;
}

std::vector<SignalCase> cleanupSignals() {
  return {{"HUP", SIGHUP},          {"INT", SIGINT},    {"QUIT", SIGQUIT},   {"PIPE", SIGPIPE},
          {"ALRM", SIGALRM},        {"TERM", SIGTERM},  {"USR1", SIGUSR1},   {"USR2", SIGUSR2},
          {"VTALRM", SIGVTALRM},    {"PROF", SIGPROF},  {"XCPU", SIGXCPU},   {"IO", SIGIO},
          {"PWR", SIGPWR},          {"SYS", SIGSYS},    {"RTMIN", SIGRTMIN}, {"RTMIN1", SIGRTMIN + 1},
          {"RTMAX1", SIGRTMAX - 1}, {"RTMAX", SIGRTMAX}};
}

// A dump whose vtlburn prints the dump, notes its process id and then waits.
class SlowVtlburn {
public:
  explicit SlowVtlburn(const std::string &before = "")
      : tools(0, "VPD-KEYWORD\n", true,
              before + "echo $$ > '" + (side.path() / "pid").string() + "'\nexec sleep 30\n") {}

  // The stand-in's process id, once it is waiting.
  pid_t waitingPid() const {
    pid_t pid = 0;
    waitUntil([&] {
      const std::optional<std::string> text = side.read("pid");
      pid = text && text->ends_with("\n") ? static_cast<pid_t>(std::atoi(text->c_str())) : 0;
      return pid > 0;
    });
    return pid;
  }

  Environment environment() const { return tools.environment("vna0"); }

private:
  WorkDir side;
  StandInTools tools;
};

bool isGone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

const Files kBeforeDump = {{"VPDInfo.txt", "old report"}, {"vpd_vtl_dump.txt", "old dump"}};

// A dump started with a slow vtlburn, for a signal to interrupt.
class InterruptedDump {
public:
  explicit InterruptedDump(const std::string &vtlburnBefore = "", bool bOwnGroup = false)
      : vtlburn(vtlburnBefore) {
    dir.putAll(kBeforeDump);
    Environment env = vtlburn.environment();
    env.ownProcessGroup = bOwnGroup;
    pid = start(dir, {"/D"}, env, out);
    tool = vtlburn.waitingPid();
  }

  // Waits for the run; it must end by sig, with the tool gone and nothing
  // changed. Returns how long the wait took.
  std::chrono::steady_clock::duration expectEndBy(int sig) const {
    const auto begin = std::chrono::steady_clock::now();
    const int status = waitFor(pid);
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(isGone(tool)) << "vtlburn outlived the run";
    EXPECT_EQ(dir.all(), kBeforeDump) << "a temporary file is left, or a file changed";
    return waited;
  }

  const SlowVtlburn vtlburn;
  WorkDir dir, out;
  pid_t pid = -1, tool = 0;
};

class CleanupSignal : public testing::TestWithParam<SignalCase> {
protected:
  // Signals that dump core would leave a core file in the directory.
  static void SetUpTestSuite() {
    const struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
  }
};

TEST_P(CleanupSignal, DuringADumpEndsTheToolThenTheRun) {
  const InterruptedDump dump;
  ASSERT_GT(dump.tool, 0);
  ::kill(dump.pid, GetParam().sig);
  dump.expectEndBy(GetParam().sig);
}

TEST_P(CleanupSignal, DuringAGenerateRemovesTheTemporaryFiles) {
  if (!haveStrace())
    GTEST_SKIP() << "needs /usr/bin/strace (Debian: strace)";
  const int sig = GetParam().sig;
  WorkDir dir, out;
  dir.putAll(with(kInputs, kOldPair));
  Environment env;
  // The report's sync is held back, so the signal comes while its temporary
  // file exists.
  env.wrapper = delayCall("fsync", 300'000, 1);
  const pid_t tracer = start(dir, {"/SN=NEW"}, env, out);
  const pid_t tool = tracee(tracer);
  ASSERT_GT(tool, 0);
  ASSERT_TRUE(waitUntil([&] { return !leftovers(dir).empty(); }));
  ::kill(tool, sig);
  const int status = waitFor(tracer);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
  EXPECT_EQ(dir.all(), with(kInputs, kOldPair));
}

INSTANTIATE_TEST_SUITE_P(Signals, CleanupSignal, testing::ValuesIn(cleanupSignals()),
                         [](const auto &info) { return info.param.name; });

// A signal ignored at start stays ignored, during a dump too.
TEST(SignalIgnoredAtStart, StaysIgnored) {
  const StandInTools tools(0, "VPD-KEYWORD\nPN             Part Number             P1\n", true,
                           "kill -HUP $PPID\n");
  WorkDir dir;
  Environment env = tools.environment("vna0");
  env.ignoredSignals = {SIGHUP};
  const Result result = run(dir, {"/D"}, env);
  EXPECT_EQ(result.status, 0) << result.err;
}

// A tool that does not end on the signal is killed 5 seconds later, while
// the run holds the lock; a second signal kills it at once.
TEST(SignalDuringADump, ToolThatIgnoresItIsKilledAfterFiveSeconds) {
  const InterruptedDump dump("trap '' TERM\n");
  ASSERT_GT(dump.tool, 0);
  ::kill(dump.pid, SIGTERM);
  std::this_thread::sleep_for(1s);
  int status = 0;
  EXPECT_EQ(::waitpid(dump.pid, &status, WNOHANG), 0) << "the run ended before the tool";
  const int held = ::open(dump.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_NE(::flock(held, LOCK_EX | LOCK_NB), 0) << "the lock was freed while the tool ran";
  ::close(held);
  const auto waited = 1s + dump.expectEndBy(SIGTERM);
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 9s);
}

TEST(SignalDuringADump, SecondSignalKillsTheToolAtOnce) {
  const InterruptedDump dump("trap '' TERM\n");
  ASSERT_GT(dump.tool, 0);
  ::kill(dump.pid, SIGTERM);
  std::this_thread::sleep_for(200ms);
  ::kill(dump.pid, SIGTERM);
  EXPECT_LT(dump.expectEndBy(SIGTERM), 3s);
}

// From a terminal the whole process group gets the signal: the tool gets it
// twice, and the run still ends by it, leaving nothing.
TEST(SignalDuringADump, SignalToTheWholeGroupDoesNoHarm) {
  const InterruptedDump dump("", true);
  ASSERT_GT(dump.tool, 0);
  ::kill(-dump.pid, SIGINT);
  dump.expectEndBy(SIGINT);
}

} // namespace
