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

// The name in the directory that starts with prefix, or "".
std::string nameStartingWith(const WorkDir &dir, const std::string &prefix) {
  for (const auto &[name, content] : dir.all())
    if (name.starts_with(prefix))
      return name;
  return "";
}

// A call of a generate's replacement held back by strace, the run killed in
// it: the commit record's rename, or the exchange of the report or of the
// image with its target.
struct HeldRename {
  std::string name;
  std::string syscall;
  unsigned nth;        // among the run's calls of syscall
  bool bRecordInPlace; // while the call is held
  bool bNewReport;     // while the call is held, VPDInfo.txt is the new one
  const Files &after;  // once the next run has recovered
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
  env.wrapper = delayCall(c.syscall, 3'000'000, c.nth);
  const pid_t tracer = start(dir, {"/SN=NEW"}, env, out);
  const pid_t tool = tracee(tracer);
  ASSERT_GT(tool, 0);
  const std::string newReport = kNewPair.at("VPDInfo.txt");
  ASSERT_TRUE(waitUntil([&] {
    const bool bRecord = dir.read(".VPDcommit").has_value();
    const bool bNewReport = dir.read("VPDInfo.txt") == newReport;
    return inRename(tool) && bRecord == c.bRecordInPlace && bNewReport == c.bNewReport;
  })) << "the run never reached "
      << c.syscall << " " << c.nth;
  if (c.bRecordInPlace) {
    // The record names each staged file with the new file's length and sum,
    // whichever of the files it has already exchanged.
    const std::string reportTemp = nameStartingWith(dir, ".createVPD-VPDInfo.txt-");
    const std::string imageTemp = nameStartingWith(dir, ".createVPD-VPDfile.bin-");
    EXPECT_EQ(dir.read(".VPDcommit"), commitRecord({{reportTemp, "VPDInfo.txt", newReport},
                                                    {imageTemp, "VPDfile.bin", kNewPair.at("VPDfile.bin")}}));
  }
  ::kill(tool, SIGKILL);
  waitFor(tracer);
  EXPECT_FALSE(leftovers(dir).empty()) << "the killed run left nothing to recover";
  if (c.bNewReport) {
    EXPECT_EQ(withoutLeftovers(dir.all()),
              with(kInputs, {{"VPDInfo.txt", newReport}, {"VPDfile.bin", kOldPair.at("VPDfile.bin")}}))
        << "killed between the exchanges, the pair on the disk is mixed";
  }

  expectRecoveringRun(dir);
  EXPECT_EQ(dir.all(), with(kInputs, c.after));
}

INSTANTIATE_TEST_SUITE_P(Generate, HeldRenames,
                         testing::ValuesIn(std::vector<HeldRename>{
                             {.name = "BeforeTheRecordIsInPlace",
                              .syscall = "rename",
                              .nth = 1,
                              .bRecordInPlace = false,
                              .bNewReport = false,
                              .after = kOldPair},
                             {.name = "BeforeTheFirstRename",
                              .syscall = "renameat2",
                              .nth = 1,
                              .bRecordInPlace = true,
                              .bNewReport = false,
                              .after = kNewPair},
                             {.name = "BetweenTheRenames",
                              .syscall = "renameat2",
                              .nth = 2,
                              .bRecordInPlace = true,
                              .bNewReport = true,
                              .after = kNewPair},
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

// A replacement that fails undoes those before it: the run ends with the old
// pair in place and nothing of its own left.
TEST(FailedRename, LeavesTheOldPairAndNothingElse) {
  if (!haveStrace())
    GTEST_SKIP() << "needs /usr/bin/strace (Debian: strace)";
  const struct {
    unsigned nth; // the exchange that fails
    std::string target;
  } exchanges[] = {{.nth = 1, .target = "VPDInfo.txt"}, {.nth = 2, .target = "VPDfile.bin"}};
  for (const auto &e : exchanges) {
    WorkDir dir;
    dir.putAll(with(kInputs, kOldPair));
    Environment env;
    env.wrapper = injectFault("renameat2", "EIO", e.nth);
    const Result failed = run(dir, {"/SN=NEW"}, env);
    EXPECT_EQ(failed.status, 1) << e.target;
    EXPECT_EQ(failed.out, kBanner + kMACLine + kVersionLine + "Error writing file " + e.target + ".\n");
    EXPECT_EQ(failed.err, "createVPD: " + e.target + ": Input/output error\n");
    EXPECT_EQ(dir.all(), with(kInputs, kOldPair)) << e.target;
  }
}

// A replacement that fails, and whose undo fails too, leaves the record for
// the next run, which finishes it; a recovery that fails keeps the record for
// the run after.
TEST(FailedRename, IsFinishedByTheNextRun) {
  if (!haveStrace())
    GTEST_SKIP() << "needs /usr/bin/strace (Debian: strace)";
  WorkDir dir;
  dir.putAll(with(kInputs, kOldPair));
  Environment env;
  env.wrapper = injectFaultFrom("renameat2", "EIO", 2);
  const Result failed = run(dir, {"/SN=NEW"}, env);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, kBanner + kMACLine + kVersionLine + "Error writing file VPDfile.bin.\n");
  EXPECT_EQ(failed.err, "createVPD: VPDfile.bin: Input/output error\n"
                        "createVPD: VPDInfo.txt: holds this run's file, and could not be put back\n"
                        "createVPD: VPDfile.bin: still holds the file from before; the next run in this "
                        "directory installs this run's\n");
  EXPECT_EQ(leftovers(dir).size(), 3u) << "the record and both staged files";

  const Files before = dir.all();
  const StandInTools notRoot(1, std::nullopt);
  Environment recovering = notRoot.environment("vna0");
  recovering.wrapper = injectFault("renameat", "EIO", 1);
  const Result again = run(dir, {"/D"}, recovering);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, kBanner + "Error writing file VPDfile.bin.\n");
  EXPECT_EQ(again.err, "createVPD: VPDfile.bin: Input/output error\n");
  EXPECT_EQ(dir.all(), before);

  expectRecoveringRun(dir);
  EXPECT_EQ(dir.all(), with(kInputs, kNewPair));
}

TEST(CommitRecord, BuilderMatchesKnownHashes) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325u);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cu);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8u);
  EXPECT_EQ(
      commitLine({.tempName = ".createVPD-VPDfile.bin-abcdef", .target = "VPDfile.bin", .content = "a"}),
      ".createVPD-VPDfile.bin-abcdef VPDfile.bin 1 af63dc4c8601ec8c\n");
}

// A record that a killed run could have left, with both staged files as it
// staged them.
const std::string kReportTemp = ".createVPD-VPDInfo.txt-abcdef", kImageTemp = ".createVPD-VPDfile.bin-abcdef";
const CommitEntry kReportEntry = {
    .tempName = kReportTemp, .target = "VPDInfo.txt", .content = kNewPair.at("VPDInfo.txt")};
const CommitEntry kImageEntry = {
    .tempName = kImageTemp, .target = "VPDfile.bin", .content = kNewPair.at("VPDfile.bin")};
const std::string kRecord = commitRecord({kReportEntry, kImageEntry});
const Files kStaged = {{kReportTemp, kNewPair.at("VPDInfo.txt")}, {kImageTemp, kNewPair.at("VPDfile.bin")}};

// A record is finished by the next run that takes the lock, whichever of its
// replacements were done: a staged file that still holds the recorded bytes
// goes in, and one that does not is taken as installed when its target holds
// them.
struct FinishedRecord {
  std::string name;
  Files before; // besides the inputs and the record
};

void PrintTo(const FinishedRecord &c, std::ostream *os) {
  *os << c.name;
}

class FinishedRecords : public testing::TestWithParam<FinishedRecord> {};

TEST_P(FinishedRecords, LeaveTheNewPairAndNothingElse) {
  WorkDir dir;
  dir.putAll(with(with(kInputs, GetParam().before), {{".VPDcommit", kRecord}}));
  expectRecoveringRun(dir);
  EXPECT_EQ(dir.all(), with(kInputs, kNewPair));
}

INSTANTIATE_TEST_SUITE_P(Recovery, FinishedRecords,
                         testing::ValuesIn(std::vector<FinishedRecord>{
                             {.name = "NeitherReplaced", .before = with(kOldPair, kStaged)},
                             {.name = "ReportExchanged",
                              .before = {{"VPDInfo.txt", kNewPair.at("VPDInfo.txt")},
                                         {kReportTemp, kOldPair.at("VPDInfo.txt")},
                                         {"VPDfile.bin", kOldPair.at("VPDfile.bin")},
                                         {kImageTemp, kNewPair.at("VPDfile.bin")}}},
                             {.name = "BothExchanged",
                              .before = {{"VPDInfo.txt", kNewPair.at("VPDInfo.txt")},
                                         {kReportTemp, kOldPair.at("VPDInfo.txt")},
                                         {"VPDfile.bin", kNewPair.at("VPDfile.bin")},
                                         {kImageTemp, kOldPair.at("VPDfile.bin")}}},
                             {.name = "ReportRenamedIntoPlace",
                              .before = {{"VPDInfo.txt", kNewPair.at("VPDInfo.txt")},
                                         {kImageTemp, kNewPair.at("VPDfile.bin")}}},
                             {.name = "NoOldPair", .before = kStaged},
                         }),
                         [](const auto &info) { return info.param.name; });

// A record that is not of this program's form, names other files, or whose
// files are neither staged nor installed is not followed: the run fails, says
// why, and changes nothing, so that an operator finds what was there.
struct RefusedRecord {
  std::string name;
  Files before;             // besides the inputs and the old pair
  std::string failed;       // the file the run says it failed to write
  std::string err;          // its reason
  bool bSecondName = false; // the record has another name, a hard link
};

void PrintTo(const RefusedRecord &c, std::ostream *os) {
  *os << c.name;
}

class RefusedRecords : public testing::TestWithParam<RefusedRecord> {};

TEST_P(RefusedRecords, ChangeNothing) {
  const RefusedRecord &c = GetParam();
  WorkDir dir;
  dir.putAll(with(with(kInputs, kOldPair), c.before));
  if (c.bSecondName) {
    ASSERT_EQ(::link((dir.path() / ".VPDcommit").c_str(), (dir.path() / "record").c_str()), 0);
  }
  const Files before = dir.all();
  const Result result = run(dir, {"/C"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kBanner + "Error writing file " + c.failed + ".\n");
  EXPECT_EQ(result.err, "createVPD: " + c.failed + ": " + c.err + "\n");
  EXPECT_EQ(dir.all(), before);
}

const std::string kNotOurs = "not a commit record of this program, so not followed; kept for an operator";
const std::string kNotTrusted =
    "not a regular file with one name of a user who may finish it, so not followed; kept for an operator";
const std::string kNeither =
    "neither it nor " + kImageTemp +
    " is the file that the commit record .VPDcommit names, so the record is kept for "
    "an operator";

// The image entry's line with its sum changed.
std::string imageLineWithSum(const std::string &sum) {
  return kImageTemp + " VPDfile.bin " + sum + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Recovery, RefusedRecords,
    testing::ValuesIn(std::vector<RefusedRecord>{
        // A record of the earlier form, "<temporary file> <target>" a line,
        // says too little to be finished safely.
        {.name = "LeftByAnEarlierVersion",
         .before = with(kStaged, {{".VPDcommit", kImageTemp + " VPDfile.bin\n"}}),
         .failed = ".VPDcommit",
         .err = "left by an earlier version, whose records cannot be finished safely; kept for an operator"},
        {.name = "TemporaryNameOfNoTarget",
         .before = with(kStaged, {{".VPDcommit", commitRecord({{.tempName = "baseMAC.dat",
                                                                .target = "VPDInfo.txt",
                                                                .content = kInputs.at("baseMAC.dat")},
                                                               kImageEntry})}}),
         .failed = ".VPDcommit",
         .err = kNotOurs},
        {.name = "AnotherProgramsTarget",
         .before = with(kStaged, {{".createVPD-FWVersion.dat-abcdef", "FW Version: 9.9.9\n"},
                                  {".VPDcommit", commitRecord({{.tempName = ".createVPD-FWVersion.dat-abcdef",
                                                                .target = "FWVersion.dat",
                                                                .content = "FW Version: 9.9.9\n"},
                                                               kImageEntry})}}),
         .failed = ".VPDcommit",
         .err = kNotOurs},
        {.name = "TemporaryFileOfTheOtherTarget",
         .before = with(kStaged, {{".VPDcommit", commitRecord({{.tempName = kImageTemp,
                                                                .target = "VPDInfo.txt",
                                                                .content = kNewPair.at("VPDfile.bin")},
                                                               {.tempName = kReportTemp,
                                                                .target = "VPDfile.bin",
                                                                .content = kNewPair.at("VPDInfo.txt")}})}}),
         .failed = ".VPDcommit",
         .err = kNotOurs},
        {.name = "TargetsInTheOtherOrder",
         .before = with(kStaged, {{".VPDcommit", commitRecord({kImageEntry, kReportEntry})}}),
         .failed = ".VPDcommit",
         .err = kNotOurs},
        {.name = "OneTargetOnly",
         .before = with(kStaged, {{".VPDcommit", commitRecord({kImageEntry})}}),
         .failed = ".VPDcommit",
         .err = kNotOurs},
        {.name = "ALineTooMany",
         .before = with(kStaged, {{".VPDcommit", kRecord + commitLine(kImageEntry)}}),
         .failed = ".VPDcommit",
         .err = kNotOurs},
        {.name = "LastLineUnended",
         .before = with(kStaged, {{".VPDcommit", kRecord.substr(0, kRecord.size() - 1)}}),
         .failed = ".VPDcommit",
         .err = kNotOurs},
        {.name = "SumOfFifteenDigits",
         .before = with(kStaged, {{".VPDcommit", kCommitHeader + commitLine(kReportEntry) +
                                                     imageLineWithSum("172 0123456789abcde")}}),
         .failed = ".VPDcommit",
         .err = kNotOurs},
        {.name = "LengthThatIsNoNumber",
         .before = with(kStaged, {{".VPDcommit", kCommitHeader + commitLine(kReportEntry) +
                                                     imageLineWithSum("x 0123456789abcdef")}}),
         .failed = ".VPDcommit",
         .err = kNotOurs},
        {.name = "SymbolicLink",
         .before = with(kStaged, {{"record", kRecord}, {".VPDcommit", symlinkTo("record")}}),
         .failed = ".VPDcommit",
         .err = "a symbolic link, not a commit record of this program; kept"},
        {.name = "Directory",
         .before = with(kStaged, {{".VPDcommit", kDir}}),
         .failed = ".VPDcommit",
         .err = kNotTrusted},
        {.name = "Fifo",
         .before = with(kStaged, {{".VPDcommit", kFifo}}),
         .failed = ".VPDcommit",
         .err = kNotTrusted},
        {.name = "RecordWithASecondName",
         .before = with(kStaged, {{".VPDcommit", kRecord}}),
         .failed = ".VPDcommit",
         .err = kNotTrusted,
         .bSecondName = true},
        // The report could roll forward, but nothing changes before every
        // entry is decided.
        {.name = "StagedImageHoldsOtherBytes",
         .before = {{kReportTemp, kNewPair.at("VPDInfo.txt")}, {kImageTemp, "torn"}, {".VPDcommit", kRecord}},
         .failed = "VPDfile.bin",
         .err = kNeither},
        {.name = "StagedImageMissingAndTheOldOneInPlace",
         .before = {{kReportTemp, kNewPair.at("VPDInfo.txt")}, {".VPDcommit", kRecord}},
         .failed = "VPDfile.bin",
         .err = kNeither},
    }),
    [](const auto &info) { return info.param.name; });

// In a sticky directory, such as a shared /tmp, a record of another user's is
// not followed: that user could have named any file of the running user's.
// Owning one of its targets is not enough either: the record names both, so
// root's staged image from a killed run is never installed beside the old
// report.
struct ForeignRecordCase {
  std::string name;
  std::vector<std::string> givenAway; // the files that another user owns
};

void PrintTo(const ForeignRecordCase &c, std::ostream *os) {
  *os << c.name;
}

class ForeignRecord : public testing::TestWithParam<ForeignRecordCase> {};

TEST_P(ForeignRecord, InAStickyDirectoryIsRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to give files to another user";
  WorkDir dir;
  dir.putAll(with(with(with(kInputs, kOldPair), kStaged), {{".VPDcommit", kRecord}}));
  for (const std::string &name : GetParam().givenAway)
    ASSERT_EQ(::chown((dir.path() / name).c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const Files before = dir.all();
  const Result result = run(dir, {"/C"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kBanner + "Error writing file .VPDcommit.\n");
  EXPECT_EQ(result.err, "createVPD: .VPDcommit: " + kNotTrusted + "\n");
  EXPECT_EQ(dir.all(), before);
}

INSTANTIATE_TEST_SUITE_P(Recovery, ForeignRecord,
                         testing::Values(ForeignRecordCase{.name = "AnotherUsersRecord",
                                                           .givenAway = {".VPDcommit"}},
                                         ForeignRecordCase{.name = "RecordOfTheOwnerOfOneTarget",
                                                           .givenAway = {".VPDcommit", "VPDInfo.txt"}}),
                         [](const auto &info) { return info.param.name; });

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
  // The record's report is in place already; its image is still staged.
  const Files before =
      with(with(kInputs, kOldPair),
           {{".VPDcommit",
             commitRecord(
                 {{.tempName = kReportTemp, .target = "VPDInfo.txt", .content = kOldPair.at("VPDInfo.txt")},
                  kImageEntry})},
            {kImageTemp, kNewPair.at("VPDfile.bin")},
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
  return {{.name = "HUP", .sig = SIGHUP},          {.name = "INT", .sig = SIGINT},
          {.name = "QUIT", .sig = SIGQUIT},        {.name = "PIPE", .sig = SIGPIPE},
          {.name = "ALRM", .sig = SIGALRM},        {.name = "TERM", .sig = SIGTERM},
          {.name = "USR1", .sig = SIGUSR1},        {.name = "USR2", .sig = SIGUSR2},
          {.name = "VTALRM", .sig = SIGVTALRM},    {.name = "PROF", .sig = SIGPROF},
          {.name = "XCPU", .sig = SIGXCPU},        {.name = "IO", .sig = SIGIO},
          {.name = "PWR", .sig = SIGPWR},          {.name = "SYS", .sig = SIGSYS},
          {.name = "RTMIN", .sig = SIGRTMIN},      {.name = "RTMIN1", .sig = SIGRTMIN + 1},
          {.name = "RTMAX1", .sig = SIGRTMAX - 1}, {.name = "RTMAX", .sig = SIGRTMAX},
          {.name = "STKFLT", .sig = SIGSTKFLT},    {.name = "ABRT", .sig = SIGABRT}};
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
  const StandInTools tools(0, listing::kFullDump, true, "kill -HUP $PPID\n");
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
