// Reading an installed adapter's VPD (/D), run through the built binary with
// stand-ins for the firmware tools first on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "cases.h"
#include "harness.h"
#include "standin_tools.h"

using namespace harness;
using namespace std::string_literals;

namespace {

// The 39-character labels of the dump, as the firmware tool prints them.
const std::string kPN = "PN             Part Number             ";
const std::string kID = "IDTAG          Board Id                ";
const std::string kSN = "SN             Serial Number           ";
const std::string kV1 = "V1             N/A                     ";
const std::string kV0 = "V0             Misc Info               ";
const std::string kVA = "VA             N/A                     ";
const std::string kV2 = "V2             N/A                     ";
const std::string kV3 = "V3             N/A                     ";
const std::string kV4 = "V4             N/A                     ";
const std::string kV5 = "V5             N/A                     ";
const std::string kMarker = "VPD-KEYWORD    DESCRIPTION             VALUE\n";

const std::string kFullDump = "Reading VPD of the device\n" + kMarker +           //
                              kID + "Vantorelle Network Adapter\n" +              //
                              kPN + "VNA-2P25-0100\n" + kSN + "VT26120001234\n" + //
                              kV0 + "2.42.5000\n" + kV1 + "B3\n" + kVA + "2\n" +  //
                              kV2 + "02A0B1C2D3E0\n" + kV3 + "02A0B1C2D3E1\n" +   //
                              kV4 + "            \n" + kV5 + "            \n" + "RV  checksum  0x3c\n";

ReportFields fullDumpReport() {
  ReportFields f;
  f.partNumber = "VNA-2P25-0100";
  f.serialNumber = "VT26120001234";
  f.fwVersion = "2.42.5000";
  f.pcbVersion = "B3";
  f.totalLAN = "2";
  f.mac1 = "02A0B1C2D3E0";
  f.mac2 = "02A0B1C2D3E1";
  return f;
}

ReportFields fieldsWith(void (*change)(ReportFields &)) {
  ReportFields f;
  change(f);
  return f;
}

const std::string kVstLine = "vst: start\n";
const std::string kProcessing = "Processing VPD infomation from VST tool ...\n";
const std::string kSaved = "VPD infomation is saved to VPDInfo.txt.\n";
const std::string kNotCorrect = "vpd_vtl_dump.txt is not a correct VPD file.\n";
const std::string kNoLabel = "createVPD: vpd_vtl_dump.txt: no line carries a label\n";
const std::vector<std::string> kDefaultArgs = {"-d", "vna0", "-vpd"};

struct DumpCase {
  std::string name;
  std::optional<int> vstStatus = 0;            // nullopt: no vst on PATH
  std::optional<std::string> dump = kFullDump; // nullopt: no vtlburn on PATH
  std::optional<std::string> devName = "vna0";
  std::vector<std::string> args = {"/D"};
  Files before = {};
  int status = 0;
  std::string out = kVstLine + kProcessing + kSaved;
  Files written = {};                                                 // besides the dump file
  std::optional<std::vector<std::string>> vtlburnArgs = kDefaultArgs; // nullopt: never run
  bool bExecutable = true;
  // The run creates or empties the dump file, which then holds what vtlburn printed.
  bool bDumpFileWritten = true;
  std::string err = {};
  std::string vtlburnEnd = {};
};

void PrintTo(const DumpCase &c, std::ostream *os) {
  *os << c.name;
}

class Dump : public testing::TestWithParam<DumpCase> {};

TEST_P(Dump, GivesStatusOutputAndFiles) {
  const DumpCase &c = GetParam();
  const StandInTools tools(c.vstStatus, c.dump, c.bExecutable, c.vtlburnEnd);
  Files written = c.written;
  if (c.bDumpFileWritten)
    written["vpd_vtl_dump.txt"] = c.dump && c.bExecutable ? *c.dump : "";
  expectRun(Case{c.name, c.args, c.before, c.status, c.out, written, c.err, tools.environment(c.devName)});
  EXPECT_EQ(tools.vtlburnArgs(), c.bExecutable ? c.vtlburnArgs : std::nullopt);
}

DumpCase success(std::string name, std::string dump, ReportFields report) {
  DumpCase c;
  c.name = std::move(name);
  c.dump = std::move(dump);
  c.written = {{"VPDInfo.txt", reportText(report)}};
  return c;
}

DumpCase failure(std::string name, std::string out) {
  DumpCase c;
  c.name = std::move(name);
  c.status = 1;
  c.out = std::move(out);
  return c;
}

template <typename Change> DumpCase tweak(DumpCase c, Change change) {
  change(c);
  return c;
}

// A device name that names no device ends the dump before vtlburn runs.
DumpCase badDeviceName(std::string name, std::string devName) {
  DumpCase c = failure(std::move(name), kVstLine + kProcessing + " Could not get the VTL_DEV_NAME.\n");
  c.devName = std::move(devName);
  c.before = {{"VPDInfo.txt", "old report"}, {"vpd_vtl_dump.txt", "old dump"}};
  c.vtlburnArgs = std::nullopt;
  c.bDumpFileWritten = false;
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Device, Dump,
    testing::ValuesIn(std::vector<DumpCase>{
        success("FullDump", kFullDump, fullDumpReport()),
        tweak(success("PortCountIsIgnored", kFullDump, fullDumpReport()),
              [](DumpCase &c) {
                c.args = {"/PORTS=1", "/D"}; // the dump takes no port count
              }),
        tweak(success("ImportFlagIsIgnored", kFullDump, fullDumpReport()),
              [](DumpCase &c) {
                c.args = {"/D", "/I"};
                c.out = kImportConflict + kVstLine + kProcessing + kSaved;
              }),
        tweak(failure("NotRoot", kVstLine + "Please log in as root. Exit.\n"),
              [](DumpCase &c) {
                c.vstStatus = 1;
                c.before = {{"VPDInfo.txt", "old"}, {"vpd_vtl_dump.txt", "old dump"}};
                c.vtlburnArgs = std::nullopt;
                c.bDumpFileWritten = false;
              }),
        tweak(success("VstStatusTwoGoesOn", kFullDump, fullDumpReport()),
              [](DumpCase &c) { c.vstStatus = 2; }),
        tweak(success("VstKilledGoesOn", kFullDump, fullDumpReport()),
              [](DumpCase &c) {
                c.vstStatus = StandInTools::kKilled;
                c.err = "createVPD: vst: killed by signal 9\n";
              }),
        tweak(success("VstMissingGoesOn", kFullDump, fullDumpReport()),
              [](DumpCase &c) {
                c.vstStatus = std::nullopt;
                c.out = kProcessing + kSaved;
                c.err = "createVPD: vst: No such file or directory\n";
              }),
        tweak(success("DeviceNameTrimmed", kFullDump, fullDumpReport()),
              [](DumpCase &c) { c.devName = " \t\n\v\f\rvna0 \t\r\n"; }),
        tweak(success("DeviceNameWithInnerBlankIsOneArgument", kFullDump, fullDumpReport()),
              [](DumpCase &c) {
                c.devName = "  vna0 port 1  ";
                c.vtlburnArgs = {{"-d", "vna0 port 1", "-vpd"}};
              }),
        tweak(success("ShellCharactersRunNothing", kFullDump, fullDumpReport()),
              [](DumpCase &c) {
                c.devName = "x; touch pwned";
                c.vtlburnArgs = {{"-d", "x; touch pwned", "-vpd"}};
              }),
        tweak(success("CommandSubstitutionRunsNothing", kFullDump, fullDumpReport()),
              [](DumpCase &c) {
                c.devName = "$(touch pwned) `touch pwned2` | touch pwned3 > out";
                c.vtlburnArgs = {{"-d", "$(touch pwned) `touch pwned2` | touch pwned3 > out", "-vpd"}};
              }),
        badDeviceName("EmptyDeviceName", ""),
        badDeviceName("WhiteSpaceOnlyDeviceName", " \t "),
        badDeviceName("DeviceNameThatIsAnOption", "-rf"),
        badDeviceName("DeviceNameThatIsAnOptionAfterBlanks", "  --help"),
        badDeviceName("DeviceNameWithTab", "vna\t0"),
        badDeviceName("DeviceNameWithEscape", "vna0\x1b[2J"),
        badDeviceName("DeviceNameWithHighByte", "vna0\xc3\xa9"),
        tweak(failure("NoDeviceName", " Could not get the VTL_DEV_NAME.\n"),
              [](DumpCase &c) {
                c.devName = std::nullopt;
                c.vtlburnArgs = std::nullopt;
                c.bDumpFileWritten = false;
              }),
        tweak(success("ImageFileNeverTouched", kFullDump, fullDumpReport()),
              [](DumpCase &c) {
                c.before = {{"VPDfile.bin", "old image"}, {"VPDInfo.txt", std::string(5000, 'o')}};
              }),
        tweak(failure("VtlburnMissing", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                c.dump = std::nullopt;
                c.vtlburnArgs = std::nullopt;
                c.before = {{"vpd_vtl_dump.txt", kFullDump}, {"VPDInfo.txt", "old"}};
                c.err = "createVPD: vtlburn: No such file or directory\n";
              }),
        tweak(failure("VtlburnNotExecutable", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                c.bExecutable = false;
                c.before = {{"vpd_vtl_dump.txt", kFullDump}};
                c.err = "createVPD: vtlburn: Permission denied\n";
              }),
        tweak(failure("VtlburnFailingAfterPartialListing", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                c.dump = kMarker + kPN + "VNA-2P25-0100\n";
                c.vtlburnEnd = "exit 1\n";
                c.before = {{"VPDInfo.txt", "old report"}};
                c.err = "createVPD: vtlburn: exited with status 1\n";
              }),
        tweak(failure("VtlburnKilledAfterFullListing", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                c.vtlburnEnd = "kill -SEGV $$\n";
                c.before = {{"VPDInfo.txt", "old report"}};
                c.err = "createVPD: vtlburn: killed by signal 11\n";
              }),
        tweak(failure("ControlCharacterInValueFails", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                c.dump = kMarker + kPN + "VNA-1\n" + kSN + "VT\x1b]0;x\x07\n";
                c.before = {{"VPDInfo.txt", "old report"}};
              }),
        tweak(failure("HighByteInValueFails", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) { c.dump = kMarker + kID + "Vantorelle \xa0\n"; }),
        tweak(failure("TabInValueFails", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) { c.dump = kMarker + kV1 + "B\t3\n"; }),
        tweak(success("ControlCharacterOverwrittenByLaterLineIsFine", kFullDump, fullDumpReport()),
              [](DumpCase &c) { c.dump = kSN + "VT\x01\n" + kFullDump; }),
        tweak(success("ControlCharacterBeyondFieldWidthIsNeverTaken", kFullDump, fullDumpReport()),
              [](DumpCase &c) { c.dump = kFullDump + kVA + "2\x1b\n"; }),
        tweak(failure("DumpWithoutMarkerFails", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                c.dump = kPN + "VNA-1\n" + kSN + "S1\n";
                c.before = {{"VPDInfo.txt", "old"}};
              }),
        tweak(failure("EmptyDumpFails", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) { c.dump = ""; }),
        tweak(failure("DumpFileCannotBeReplaced",
                      kVstLine + kProcessing + "Error writing file vpd_vtl_dump.txt.\n"),
              [](DumpCase &c) {
                c.before = {{"vpd_vtl_dump.txt", kDir}, {"VPDInfo.txt", "old report"}};
                c.bDumpFileWritten = false;
                c.err = "createVPD: vpd_vtl_dump.txt: Is a directory\n";
              }),
        tweak(failure("ReportCannotBeWritten", kVstLine + kProcessing + "Error writing file VPDInfo.txt.\n"),
              [](DumpCase &c) {
                c.before = {{"VPDInfo.txt", kDir}};
                c.err = "createVPD: VPDInfo.txt: Is a directory\n";
              }),
        success("MarkerAnywhereInLine", "x VPD-KEYWORD x\n" + kPN + "P1\n",
                fieldsWith([](ReportFields &f) { f.partNumber = "P1"; })),
        tweak(failure("MarkerAloneFails", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                c.dump = "VPD-KEYWORD";
                c.before = {{"VPDInfo.txt", "old report"}};
                c.err = kNoLabel;
              }),
        tweak(failure("MarkerWithOtherLinesOnlyFails", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                c.dump = kMarker + "RV  checksum  0x3c\n";
                c.err = kNoLabel;
              }),
        success("OneLabelIsEnough", kMarker + kV1 + "B1\n",
                fieldsWith([](ReportFields &f) { f.pcbVersion = "B1"; })),
        tweak(failure("NulInAValueLineFails", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                c.dump = kMarker + kPN + "VNA\0-2P25\n"s + kSN + "S1\n";
                c.before = {{"VPDInfo.txt", "old report"}};
                c.err = "createVPD: vpd_vtl_dump.txt: line 2 holds a NUL byte\n";
              }),
        tweak(failure("NulInTheMarkerLineFails", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                c.dump = kPN + "P1\n" + "\0"s + kMarker;
                c.err = "createVPD: vpd_vtl_dump.txt: line 2 holds a NUL byte\n";
              }),
        tweak(failure("NulBeforeALabelFails", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                c.dump = kMarker + kPN + "P1\n" + "x\0"s + kSN + "S1\n";
                c.err = "createVPD: vpd_vtl_dump.txt: line 3 holds a NUL byte\n";
              }),
        success("NulInAnotherLineIsIgnored", kMarker + "RV  checksum \0\n"s + kPN + "P1\n",
                fieldsWith([](ReportFields &f) { f.partNumber = "P1"; })),
        success("NoSerialNumberLineLeavesItEmpty", kMarker + kPN + "P1\n" + kV1 + "B1\n",
                fieldsWith([](ReportFields &f) {
                  f.partNumber = "P1";
                  f.pcbVersion = "B1";
                })),
        success("ValuesEndAtLineEnd", kMarker + kPN + "P1\r\n" + kSN + "S 1 \n" + kV0 + "\n",
                fieldsWith([](ReportFields &f) {
                  f.partNumber = "P1";
                  f.serialNumber = "S 1 ";
                })),
        success("ValuesCutAtFieldWidth",
                kMarker + kV1 + "ABCDEFGH\n" + kVA + "42\n" + kV2 + "0123456789ABCDEF\n" + kPN +
                    "ABCDEFGHIJ0123456789\n",
                fieldsWith([](ReportFields &f) {
                  f.pcbVersion = "ABCDEF";
                  f.totalLAN = "4";
                  f.mac1 = "0123456789AB";
                  f.partNumber = "ABCDEFGHIJ0123456789";
                })),
        success("LabelAtEndOfFile", kMarker + kSN, ReportFields{}),
        success("LastLineWins", kPN + "FIRST\n" + kMarker + kPN + "LAST\n",
                fieldsWith([](ReportFields &f) { f.partNumber = "LAST"; })),
        success("FirstLabelInTableOrderWins", kMarker + kSN + kPN + "X",
                fieldsWith([](ReportFields &f) { f.partNumber = "X"; })),
        success("LabelAnywhereInLine", kMarker + "  " + kV3 + "02A0B1C2D3E1\n",
                fieldsWith([](ReportFields &f) { f.mac2 = "02A0B1C2D3E1"; })),
        success("LabelsAreExact",
                kMarker + "pn             Part Number             lower\n" + "PN" + std::string(12, ' ') +
                    "Part Number" + std::string(14, ' ') + "shifted\n" + kV1 + "B1\n",
                fieldsWith([](ReportFields &f) { f.pcbVersion = "B1"; })),
        success("BoardIdReplacesIdentifier", kMarker + kID + "Other Board\n",
                fieldsWith([](ReportFields &f) { f.id = "Other Board"; })),
        success("LabelSplitAcross79CharacterReadsIsNotFound",
                kMarker + std::string(60, 'x') + kPN + "P1\n" + kV1 + "B1\n",
                fieldsWith([](ReportFields &f) { f.pcbVersion = "B1"; })),
        success("LongDumpReadInPieces", std::string(79 * 20000, 'x') + kPN + "P1\n" + kMarker,
                fieldsWith([](ReportFields &f) { f.partNumber = "P1"; })),
    }),
    [](const auto &info) { return info.param.name; });

// The dump file is replaced by a new file, never written through a link: a
// link to another user's file leaves that file alone, a link to a device
// cannot hang the run.
TEST(DumpFile, LinkInItsPlaceIsReplaced) {
  const StandInTools tools(0, kFullDump);
  WorkDir outside;
  outside.put("precious", "another user's file");
  for (const std::string &target : {(outside.path() / "precious").string(), std::string("/dev/zero")}) {
    WorkDir dir;
    dir.put("vpd_vtl_dump.txt", symlinkTo(target));
    const Result result = run(dir, {"/D"}, tools.environment("vna0"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kBanner + kVstLine + kProcessing + kSaved);
    EXPECT_EQ(dir.all(),
              (Files{{"vpd_vtl_dump.txt", kFullDump}, {"VPDInfo.txt", reportText(fullDumpReport())}}));
  }
  EXPECT_EQ(outside.all(), (Files{{"precious", "another user's file"}}));
}

// With standard output closed, the tool's own lines cannot land in the dump
// file, and the lost lines make the status 1.
TEST(DumpFile, ClosedStandardOutputNeverReachesIt) {
  const StandInTools tools(0, kFullDump);
  WorkDir dir;
  Environment env = tools.environment("vna0");
  env.stdoutFd = -1;
  const Result result = run(dir, {"/D"}, env);
  EXPECT_EQ(result.status, 1);
  // The stand-in vst complains of its closed standard output first.
  EXPECT_TRUE(result.err.ends_with("\ncreateVPD: write error: Bad file descriptor\n")) << result.err;
  EXPECT_EQ(dir.all(),
            (Files{{"vpd_vtl_dump.txt", kFullDump}, {"VPDInfo.txt", reportText(fullDumpReport())}}));
}

// The run's lock on its directory is never handed to the firmware tools.
TEST(DumpFile, ToolsDoNotHoldTheDirectory) {
  const StandInTools tools(0, kFullDump);
  WorkDir dir;
  ASSERT_EQ(run(dir, {"/D"}, tools.environment("vna0")).status, 0);
  const std::optional<std::string> fds = tools.vtlburnFds();
  ASSERT_TRUE(fds);
  EXPECT_EQ(fds->find(dir.path().string() + "\n"), std::string::npos) << *fds;
  EXPECT_NE(fds->find(dir.path().string() + "/.createVPD-vpd_vtl_dump.txt-"), std::string::npos)
      << "vtlburn writes into the new dump file: " << *fds;
}

// Faults injected by strace into the dump: the nth call of syscall, where it
// concerns the dump file (or any file). Its writes, syncs, renames and opens
// fail in turn in fault_tests' EveryCallFails.
struct DumpFaultCase {
  std::string name, syscall, error;
  unsigned nth;
  bool bOnDumpFile;
  std::string out, err;
  std::optional<std::string> dumpFile; // what vpd_vtl_dump.txt holds afterwards, if it is there
  bool bVtlburnRan;
};

void PrintTo(const DumpFaultCase &c, std::ostream *os) {
  *os << c.name;
}

class DumpFault : public testing::TestWithParam<DumpFaultCase> {};

TEST_P(DumpFault, WritesNoReport) {
  if (!haveStrace())
    GTEST_SKIP() << "needs /usr/bin/strace (Debian: strace)";
  const DumpFaultCase &c = GetParam();
  const StandInTools tools(0, kFullDump);
  WorkDir dir;
  dir.putAll({{"VPDInfo.txt", "old report"}});
  Environment env = tools.environment("vna0");
  env.wrapper =
      injectFault(c.syscall, c.error, c.nth, c.bOnDumpFile ? (dir.path() / "vpd_vtl_dump.txt").string() : "");
  const Result result = run(dir, {"/D"}, env);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kBanner + kVstLine + kProcessing + c.out);
  EXPECT_EQ(result.err, c.err);
  Files after{{"VPDInfo.txt", "old report"}};
  if (c.dumpFile)
    after["vpd_vtl_dump.txt"] = *c.dumpFile;
  EXPECT_EQ(dir.all(), after);
  EXPECT_EQ(tools.vtlburnArgs().has_value(), c.bVtlburnRan);
}

INSTANTIATE_TEST_SUITE_P(Faults, DumpFault,
                         testing::ValuesIn(std::vector<DumpFaultCase>{
                             // The second process the run creates is vtlburn.
                             {"ProcessThatCannotBeCreated", "clone3", "EAGAIN", 2, false, kNotCorrect,
                              "createVPD: vtlburn: Resource temporarily unavailable\n", "", false},
                             {"ReadErrorInTheDump", "pread64", "EIO", 1, true,
                              "Error reading file vpd_vtl_dump.txt.\n",
                              "createVPD: vpd_vtl_dump.txt: Input/output error\n", kFullDump, true},
                         }),
                         [](const auto &info) { return info.param.name; });

} // namespace
