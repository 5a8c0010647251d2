// The command line, the operation driver, the generate and clear operations
// and the value files, run through the built binary.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cases.h"
#include "harness.h"

using namespace harness;
using namespace std::string_literals;

namespace {

// Runs the built binary once per table row. Three suites below share this fixture: CommandLine,
// Driver and Generate. A row's .out leaves the opening banner out: the run of /C without a device
// name is listed in Driver as the bare message, while ToolTimeout, which compares the raw output,
// expects kBanner in front of the same message. That is also why a row for /V lists kBanner as its
// output: it is the second copy.
class Run : public testing::TestWithParam<Case> {};

TEST_P(Run, GivesStatusOutputAndFiles) {
  expectRun(GetParam());
}

// Googletest builds the full test name from this, so a Case name must be unique within its suite
// and hold nothing but letters, digits and underscores. The other parameter types use a lambda
// instead, because this function takes a Case.
std::string caseName(const testing::TestParamInfo<Case> &info) {
  return info.param.name;
}

// Ten letters and ten digits, 20 characters: the longest part number and serial number the tool
// takes. FullWidthValues passes it whole, and k20 + "X", at 21, is refused.
const std::string k20 = "ABCDEFGHIJ0123456789";
// Standard error for a generate run in an empty directory. The matching standard output has its
// own lines, so rows that use this set both .out and .err.
const std::string kNoBaseMAC = "createVPD: baseMAC.dat: No such file or directory\n";

// These rows fix the precedence between arguments. Help wins over a version request and over bad
// arguments, on whichever side of them it stands, and ends with status 0. A version request hides
// a bad argument after it. Among several bad arguments the last is named: /A /PN=1 /B reports /B.
// A clear conflict prints its own line when it is met, so /SN=1 /C /Z gives that line and then
// names /Z, not /C. A refused value leaves no trace: an overlong /PN followed by /C reports the
// part number and no conflict.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Run,
    testing::ValuesIn(std::vector<Case>{
        {.name = "NoArgumentsShowsHelpWithoutHelpLine", .args = {}, .before = {}, .status = 0, .out = kHelp},
        {.name = "QuestionMarkIsHelp", .args = {"/?"}, .before = {}, .status = 0, .out = "Help.\n" + kHelp},
        {.name = "QuestionMarkIgnoresTheRest",
         .args = {"/?x"},
         .before = {},
         .status = 0,
         .out = "Help.\n" + kHelp},
        {.name = "DashHELPIsHelp", .args = {"-HELP"}, .before = {}, .status = 0, .out = "Help.\n" + kHelp},
        {.name = "HELPMEIsHelp", .args = {"/HELPME"}, .before = {}, .status = 0, .out = "Help.\n" + kHelp},
        {.name = "LowerCaseHelpIsBad", .args = {"/help"}, .before = {}, .status = 1, .out = bad("/help")},
        {.name = "LoneHIsBad", .args = {"/h"}, .before = {}, .status = 1, .out = bad("/h")},
        {.name = "MixedCaseHelpIsBad", .args = {"/hELP"}, .before = {}, .status = 1, .out = bad("/hELP")},
        {.name = "VersionPrintsBannerTwice", .args = {"/V"}, .before = {}, .status = 0, .out = kBanner},
        {.name = "LowerCaseVersionIgnoresTheRest",
         .args = {"-version"},
         .before = {},
         .status = 0,
         .out = kBanner},
        {.name = "VersionHidesLaterBadArgument",
         .args = {"/V", "/X"},
         .before = {},
         .status = 0,
         .out = kBanner},
        {.name = "HelpBeatsVersion",
         .args = {"/V", "/?"},
         .before = {},
         .status = 0,
         .out = "Help.\n" + kHelp},
        {.name = "ArgumentWithoutPrefixAsksForHelp",
         .args = {"xyz", "/PN="},
         .before = {},
         .status = 0,
         .out = "Help.\n" + kHelp},
        {.name = "EmptyArgumentAsksForHelp",
         .args = {""},
         .before = {},
         .status = 0,
         .out = "Help.\n" + kHelp},
        {.name = "HelpHidesBadArgument",
         .args = {"/X", "/?"},
         .before = {},
         .status = 0,
         .out = "Help.\n" + kHelp},
        {.name = "PartNumberOf21IsBad",
         .args = {"/PN=" + k20 + "X"},
         .before = {},
         .status = 1,
         .out = bad("/PN=" + k20 + "X")},
        {.name = "PCBVersionOf7IsBad",
         .args = {"/PCB=1234567"},
         .before = {},
         .status = 1,
         .out = bad("/PCB=1234567")},
        {.name = "SerialNumberOf21IsBad",
         .args = {"/SN=" + k20 + "X"},
         .before = {},
         .status = 1,
         .out = bad("/SN=" + k20 + "X")},
        {.name = "EmptyValueIsBad", .args = {"/SN="}, .before = {}, .status = 1, .out = bad("/SN=")},
        {.name = "ValueWithoutEqualsIsBad", .args = {"/PN"}, .before = {}, .status = 1, .out = bad("/PN")},
        {.name = "EmptyPortCountIsBad",
         .args = {"/PORTS="},
         .before = {},
         .status = 1,
         .out = bad("/PORTS=")},
        {.name = "PortCountOfTwoCharactersIsBad",
         .args = {"/PORTS=12"},
         .before = {},
         .status = 1,
         .out = bad("/PORTS=12")},
        {.name = "PortCountWithoutEqualsIsBad",
         .args = {"/PORTS"},
         .before = {},
         .status = 1,
         .out = bad("/PORTS")},
        {.name = "LaterBareValueIsBadAfterGoodOne",
         .args = {"/PN=ABC", "/PN="},
         .before = {},
         .status = 1,
         .out = bad("/PN=")},
        {.name = "MixedCasePnIsBad", .args = {"/Pn=1"}, .before = {}, .status = 1, .out = bad("/Pn=1")},
        {.name = "MixedCaseSnIsBad", .args = {"/Sn=1"}, .before = {}, .status = 1, .out = bad("/Sn=1")},
        {.name = "MixedCasePcbIsBad", .args = {"/Pcb=1"}, .before = {}, .status = 1, .out = bad("/Pcb=1")},
        {.name = "PWithoutSpellingIsBad", .args = {"/P=1"}, .before = {}, .status = 1, .out = bad("/P=1")},
        {.name = "SWithoutNIsBad", .args = {"/S=1"}, .before = {}, .status = 1, .out = bad("/S=1")},
        {.name = "DoubledSlashIsBad", .args = {"//X"}, .before = {}, .status = 1, .out = bad("//X")},
        {.name = "DoubledDashIsBad", .args = {"--PN=1"}, .before = {}, .status = 1, .out = bad("--PN=1")},
        {.name = "DoubledDashHelpIsBad", .args = {"--help"}, .before = {}, .status = 1, .out = bad("--help")},
        {.name = "UnlistedOptionCharactersAreBad",
         .args = {"/A"},
         .before = {},
         .status = 1,
         .out = bad("/A")},
        {.name = "DigitIsBad", .args = {"/1"}, .before = {}, .status = 1, .out = bad("/1")},
        {.name = "CharacterAboveLowerVIsBad", .args = {"/x"}, .before = {}, .status = 1, .out = bad("/x")},
        {.name = "LastBadArgumentIsNamed",
         .args = {"/A", "/PN=1", "/B"},
         .before = {},
         .status = 1,
         .out = bad("/B")},
        {.name = "ClearAfterValueConflicts",
         .args = {"/PN=X", "/C"},
         .before = {},
         .status = 1,
         .out = kClearConflict + bad("/C")},
        {.name = "ClearAfterDumpConflicts",
         .args = {"/D", "/c"},
         .before = {},
         .status = 1,
         .out = kClearConflict + bad("/c")},
        {.name = "LaterBadArgumentReplacesClearConflict",
         .args = {"/SN=1", "/C", "/Z"},
         .before = {},
         .status = 1,
         .out = kClearConflict + bad("/Z")},
        {.name = "BadValueDoesNotSetItsFlag",
         .args = {"/PN=" + k20 + "X", "/C"},
         .before = {},
         .status = 1,
         .out = bad("/PN=" + k20 + "X")},
        // PCI VPD text is printable ASCII, 0x20 to 0x7E.
        {.name = "NewlineInSerialNumberIsBad",
         .args = {"/SN=AB\nCD"},
         .before = {},
         .status = 1,
         .out = bad("/SN=AB\nCD")},
        {.name = "EscapeSequenceInPartNumberIsBad",
         .args = {"/PN=\x1b]0;x\x07"},
         .before = {},
         .status = 1,
         .out = bad("/PN=\x1b]0;x\x07")},
        {.name = "TabInPCBVersionIsBad",
         .args = {"/PCB=A\tB"},
         .before = {},
         .status = 1,
         .out = bad("/PCB=A\tB")},
        {.name = "CarriageReturnInSerialNumberIsBad",
         .args = {"/SN=AB\r"},
         .before = {},
         .status = 1,
         .out = bad("/SN=AB\r")},
        {.name = "DeleteInPartNumberIsBad",
         .args = {"/PN=A\x7f"},
         .before = {},
         .status = 1,
         .out = bad("/PN=A\x7f")},
        {.name = "HighByteInSerialNumberIsBad",
         .args = {"/SN=\xc3\xa9"},
         .before = {},
         .status = 1,
         .out = bad("/SN=\xc3\xa9")},
        {.name = "ControlPortCountIsBad",
         .args = {"/PORTS=\x01"},
         .before = {},
         .status = 1,
         .out = bad("/PORTS=\x01")},
    }),
    caseName);

// The order of options decides what happens to a clear. /C first makes later values harmless, and
// a later /I prints a conflict line but the clear still runs with status 0; a value or /D before
// /C is an error, as CommandLine shows; /I before /C is accepted silently. The device name has to
// be set, but may be empty. In GenerateWithoutDeviceNameReadsNothing, baseMAC.dat holds an
// unusable "x": had it been read, a complaint about the address would join the output. Lone
// prefixes are not bad arguments, so that run goes on to generate and fails on the missing file.
INSTANTIATE_TEST_SUITE_P(Driver, Run,
                         testing::ValuesIn(std::vector<Case>{
                             {.name = "ClearWithoutDeviceNameFails",
                              .args = {"/C"},
                              .before = {},
                              .status = 1,
                              .out = " Could not get the VTL_DEV_NAME.\n",
                              .env = deviceName(std::nullopt)},
                             {.name = "GenerateWithoutDeviceNameReadsNothing",
                              .args = {"/PN=X"},
                              .before = {{"baseMAC.dat", "x"}},
                              .status = 1,
                              .out = " Could not get the VTL_DEV_NAME.\n",
                              .env = deviceName(std::nullopt)},
                             {.name = "EmptyDeviceNamePasses",
                              .args = {"/C"},
                              .before = {},
                              .status = 0,
                              .out = kCleared,
                              .written = {{"VPDfile.bin", kZeroBin}},
                              .env = deviceName("")},
                             {.name = "ClearWrites172ZeroBytes",
                              .args = {"/C"},
                              .before = {},
                              .status = 0,
                              .out = kCleared,
                              .written = {{"VPDfile.bin", kZeroBin}}},
                             {.name = "ClearReplacesLongerFileAndLeavesReport",
                              .args = {"/c"},
                              .before = {{"VPDfile.bin", std::string(400, 'x')}, {"VPDInfo.txt", "old"}},
                              .status = 0,
                              .out = kCleared,
                              .written = {{"VPDfile.bin", kZeroBin}}},
                             {.name = "ClearIgnoresLaterValuesAndImport",
                              .args = {"/C", "/PN=X", "/PORTS=1", "/I", "/D"},
                              .before = kInputs,
                              .status = 0,
                              .out = kImportConflict + kCleared,
                              .written = {{"VPDfile.bin", kZeroBin}}},
                             {.name = "ImportAfterClearConflictsButClearRuns",
                              .args = {"/C", "/I"},
                              .before = {},
                              .status = 0,
                              .out = kImportConflict + kCleared,
                              .written = {{"VPDfile.bin", kZeroBin}}},
                             {.name = "ClearAfterImportRuns",
                              .args = {"/I", "/C"},
                              .before = {},
                              .status = 0,
                              .out = kCleared,
                              .written = {{"VPDfile.bin", kZeroBin}}},
                             {.name = "DumpWithValueGenerates",
                              .args = {"/D", "/PN=X"},
                              .before = kInputs,
                              .status = 0,
                              .out = kGenerated,
                              .written = generated(image("X", "", ""))},
                             {.name = "LonePrefixesReachGenerate",
                              .args = {"/", "-"},
                              .before = {},
                              .status = 1,
                              .out = "Could not open file baseMAC.dat\n" + kBadMAC,
                              .err = kNoBaseMAC},
                             {.name = "PortCountAloneGenerates",
                              .args = {"/PORTS=2"},
                              .before = kInputs,
                              .status = 0,
                              .out = kGenerated,
                              .written = generated(image("", "", "", 2))},
                         }),
                         caseName);

// CREATEVPD_TOOL_TIMEOUT, the firmware tools' longest run in seconds, is read
// by every operation that takes the directory, right after the device name:
// a positive number as strtod reads it is taken; anything else ends the run
// with status 1 before anything is touched, a killed run's leftovers
// included. Help, the version and a bad argument never read it.
struct TimeoutCase {
  // The name becomes part of the test name, and value is the exact text put in
  // CREATEVPD_TOOL_TIMEOUT, blanks included.
  std::string name, value;
  // True when the operations must run normally with this value, false when they must stop with the
  // complaint on standard error.
  bool bTaken;
};

// Googletest finds this by argument-dependent lookup when it describes a parameter. Without it, a
// failure would show the struct as raw bytes.
void PrintTo(const TimeoutCase &c, std::ostream *os) {
  *os << c.name;
}

class ToolTimeout : public testing::TestWithParam<TimeoutCase> {};

// Each value is tried in three settings: operations that read the variable, arguments that end the
// run without reading it, and a run that fails earlier for want of a device name. The last two
// expect the same result for good and bad values, which shows the variable played no part in them.
TEST_P(ToolTimeout, IsTakenOrEndsTheRunBeforeAnythingIsTouched) {
  const TimeoutCase &c = GetParam();
  // A directory in which clear, generate and import can each succeed: the input files plus an
  // earlier output pair. The extra dot file stands for what a killed run left behind. Its fate
  // tells the two outcomes apart, since a run that goes ahead removes it and a refused run must
  // leave it.
  const Files before = with(with(kInputs, generated(image("OLD", "", ""))),
                            {{".createVPD-VPDfile.bin-Ab12Cd", "a killed run's"}});
  Environment env;
  // An empty string here is a set but empty variable, which is refused, unlike an empty device
  // name, which passes.
  env.toolTimeout = c.value;
  // One operation of each kind: clear, generate and import. The loop variable is a std::string
  // because it is passed on as an argument, streamed as a trace and, in the loop further down,
  // compared by content.
  for (const std::string op : {"/C", "/SN=NEW", "/I"}) {
    SCOPED_TRACE(op);
    // A fresh directory for each operation, so that the files one of them writes cannot change the
    // result of the next.
    WorkDir dir;
    dir.putAll(before);
    const Result result = run(dir, {op}, env);
    if (c.bTaken) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      // Checked here and not through the full listing, because the operations write different
      // files. The sweep of the leftover is what they have in common.
      EXPECT_FALSE(dir.all().contains(".createVPD-VPDfile.bin-Ab12Cd")) << "the leftover stays";
    } else {
      EXPECT_EQ(result.status, 1);
      // Nothing but the banner: the run stops before an operation prints its first line, and the
      // reason goes to standard error.
      EXPECT_EQ(result.out, kBanner);
      EXPECT_EQ(result.err, "createVPD: CREATEVPD_TOOL_TIMEOUT: not a number of seconds\n");
      // Compares names and contents of the whole directory, so a removed leftover, a rewritten
      // output or a new temporary file would each fail the test.
      EXPECT_EQ(dir.all(), before);
    }
  }
  // The same environment, but these arguments finish before the variable is looked at. Even with a
  // value such as "abc", standard error stays empty and the status is the usual one: 0 for version
  // and help, 1 for the bad argument.
  for (const std::string op : {"/V", "/?", "/X"}) {
    WorkDir dir;
    const Result result = run(dir, {op}, env);
    EXPECT_EQ(result.err, "") << op;
    EXPECT_EQ(result.status, op == "/X" ? 1 : 0) << op;
  }
  // Without a device name, that is all the run says.
  Environment unnamed = env;
  // std::nullopt removes the variable altogether, as opposed to setting it to an empty string. The
  // timeout keeps the value under test, so a bad one would add its complaint here if it were read
  // before the device name.
  unnamed.devName = std::nullopt;
  WorkDir dir;
  const Result result = run(dir, {"/C"}, unnamed);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kBanner + " Could not get the VTL_DEV_NAME.\n");
  EXPECT_EQ(result.err, "");
}

// Several refused rows are texts strtod would at least partly accept, so its result alone is not
// enough. It skips leading blanks, so " 5" reads as 5; it stops at the first character it cannot
// use, so "5s" and "5 " also give 5 with text left over; it understands "inf" and "nan"; and 1e400
// overflows a double. "0" and "-1" are finite numbers but not positive. A looser check in the tool
// would show up in exactly these rows.
INSTANTIATE_TEST_SUITE_P(Values, ToolTimeout,
                         testing::ValuesIn(std::vector<TimeoutCase>{
                             {.name = "Whole", .value = "300", .bTaken = true},
                             {.name = "Fraction", .value = "0.5", .bTaken = true},
                             {.name = "Exponent", .value = "1e2", .bTaken = true},
                             {.name = "Empty", .value = "", .bTaken = false},
                             {.name = "Word", .value = "abc", .bTaken = false},
                             {.name = "Zero", .value = "0", .bTaken = false},
                             {.name = "Negative", .value = "-1", .bTaken = false},
                             {.name = "WithUnit", .value = "5s", .bTaken = false},
                             {.name = "LeadingBlank", .value = " 5", .bTaken = false},
                             {.name = "TrailingBlank", .value = "5 ", .bTaken = false},
                             {.name = "Infinite", .value = "inf", .bTaken = false},
                             {.name = "NotANumber", .value = "nan", .bTaken = false},
                             {.name = "BeyondDouble", .value = "1e400", .bTaken = false},
                         }),
                         [](const auto &info) { return info.param.name; });

// Successful rows give both input files and expect the reader lines, the image and the report
// together. /PNX=7 counts as a part number, and its 7 replaces the one given by /PN=A=B. A shorter
// later value leaves no tail of the earlier one: ABCDEFG and then XY gives XY. Port counts other
// than 1, 2 and 4, such as 3, 0 or x, mean 4, and a run without /PORTS expects the same default
// image as /PORTS=4. The failing rows pin the order of work: base address, firmware version, then
// the outputs. With a directory in the place of either output, neither the report nor the image is
// replaced.
INSTANTIATE_TEST_SUITE_P(
    Generate, Run,
    testing::ValuesIn(std::vector<Case>{
        {.name = "AllValuesTwoPorts",
         .args = {"/PN=ABC123", "/PCB=A1", "/SN=SN0001", "/PORTS=2"},
         .before = kInputs,
         .status = 0,
         .out = kGenerated,
         .written = generated(image("ABC123", "A1", "SN0001", 2))},
        {.name = "LowerCaseSpellings",
         .args = {"-pn=ABC123", "-pcb=A1", "-sn=SN0001", "-ports=1"},
         .before = kInputs,
         .status = 0,
         .out = kGenerated,
         .written = generated(image("ABC123", "A1", "SN0001", 1))},
        {.name = "FullWidthValues",
         .args = {"/PN=" + k20, "/PCB=ABCDEF", "/SN=" + k20},
         .before = kInputs,
         .status = 0,
         .out = kGenerated,
         .written = generated(image(k20, "ABCDEF", k20))},
        {.name = "ValueAfterLastEquals",
         .args = {"/PN=A=B", "/PNX=7"},
         .before = kInputs,
         .status = 0,
         .out = kGenerated,
         .written = generated(image("7", "", ""))},
        {.name = "LaterValueReplacesEarlierWhole",
         .args = {"/SN=ABCDEFG", "/SN=XY"},
         .before = kInputs,
         .status = 0,
         .out = kGenerated,
         .written = generated(image("", "", "XY"))},
        {.name = "ValuesWithBlanks",
         .args = {"/PN=A B C", "/SN= 12 "},
         .before = kInputs,
         .status = 0,
         .out = kGenerated,
         .written = generated(image("A B C", "", " 12 "))},
        {.name = "NoValuesAtAll",
         .args = {"/PORTS=4"},
         .before = kInputs,
         .status = 0,
         .out = kGenerated,
         .written = generated(image("", "", ""))},
        {.name = "PrintableBoundsAccepted",
         .args = {"/PN= ~", "/SN=~ ", "/PCB=!"},
         .before = kInputs,
         .status = 0,
         .out = kGenerated,
         .written = generated(image(" ~", "!", "~ "))},
        {.name = "ReplacesEarlierOutputs",
         .args = {"/PN=NEW"},
         .before = with(kInputs,
                        {{"VPDInfo.txt", std::string(2000, 'o')}, {"VPDfile.bin", std::string(2000, 'o')}}),
         .status = 0,
         .out = kGenerated,
         .written = generated(image("NEW", "", ""))},
        {.name = "PortCountThreeMeansFour",
         .args = {"/PORTS=3"},
         .before = kInputs,
         .status = 0,
         .out = kGenerated,
         .written = generated(image("", "", "", 4))},
        {.name = "PortCountZeroMeansFour",
         .args = {"/PORTS=0"},
         .before = kInputs,
         .status = 0,
         .out = kGenerated,
         .written = generated(image("", "", "", 4))},
        {.name = "PortCountLetterMeansFour",
         .args = {"/PORTS=x"},
         .before = kInputs,
         .status = 0,
         .out = kGenerated,
         .written = generated(image("", "", "", 4))},
        {.name = "MissingBaseMACFileLeavesVersionFileUnread",
         .args = {"/PN=X"},
         .before = {},
         .status = 1,
         .out = "Could not open file baseMAC.dat\n" + kBadMAC,
         .err = kNoBaseMAC},
        {.name = "MissingVersionFile",
         .args = {"/PN=X"},
         .before = {{"baseMAC.dat", kInputs.at("baseMAC.dat")}},
         .status = 1,
         .out = " Base MAC Read : 02A0B1C2D3E0\nCould not open file FWVersion.dat\nFailed to get Firmware "
                "Version.\n",
         .err = "createVPD: FWVersion.dat: No such file or directory\n"},
        {.name = "ReportNotWritableLeavesBothOutputs",
         .args = {"/PN=X"},
         .before = with(kInputs, {{"VPDInfo.txt", kDir}, {"VPDfile.bin", "old image"}}),
         .status = 1,
         .out = " Base MAC Read : 02A0B1C2D3E0\n F/W Version Read : 2.42.5000\nError writing file "
                "VPDInfo.txt.\n",
         .err = "createVPD: VPDInfo.txt: Is a directory\n"},
        {.name = "DirectoryAtImageReplacesNeither",
         .args = {"/PN=X"},
         .before = with(kInputs, {{"VPDfile.bin", kDir}, {"VPDInfo.txt", "old"}}),
         .status = 1,
         .out = " Base MAC Read : 02A0B1C2D3E0\n F/W Version Read : 2.42.5000\nError writing file "
                "VPDfile.bin.\n",
         .err = "createVPD: VPDfile.bin: Is a directory\n"},
        {.name = "ClearNotWritable",
         .args = {"/C"},
         .before = {{"VPDfile.bin", kDir}},
         .status = 1,
         .out = "Error writing file VPDfile.bin.\n",
         .err = "createVPD: VPDfile.bin: Is a directory\n"},
    }),
    caseName);

// A derived port address is the base plus the port's offset as one 48-bit
// number, wrapping at 2^48.
struct PortPlanCase {
  // The base is the third word of baseMAC.dat, and ports is the text after "/PORTS=", kept as a
  // string because it goes into the argument unchanged.
  std::string name, base, ports;
  // The port count expected in the outputs, stated separately from the argument text so that the
  // expectation does not depend on parsing it.
  unsigned nLAN;
  // The expected addresses of the ports in use, the first being the base itself; the test fills
  // the rest.
  std::vector<std::string> macs;
};

void PrintTo(const PortPlanCase &c, std::ostream *os) {
  *os << c.name;
}

class PortPlan : public testing::TestWithParam<PortPlanCase> {};

// Generates from a base address and a port count, with no part number, board version or serial
// number, and compares both output files with ones built from the listed addresses.
TEST_P(PortPlan, DerivesPortAddresses) {
  const PortPlanCase &c = GetParam();
  WorkDir dir;
  // Only the third word matters to the reader, so "a" and "b" are fillers. The version is a fixed
  // 1.0, which the expected image below repeats.
  dir.putAll({{"baseMAC.dat", "a b " + c.base + "\n"}, {"FWVersion.dat", "a b 1.0\n"}});
  const Result result = run(dir, {"/PORTS=" + c.ports});
  // An assertion that ends the test, because after a failed run there are no output files worth
  // comparing.
  ASSERT_EQ(result.status, 0) << result.out;
  std::vector<std::string> macs = c.macs;
  // Fills the list up to four entries with a word that is no address. If a port beyond nLAN found
  // its way into the expected files, that word would make the comparison fail.
  macs.resize(4, "unused");
  // The three empty strings are the part number, the board version and the serial number, which
  // this run does not set. The image and the report are both built from this one value, so they
  // are held to the same addresses.
  const Image expected{"", "", "", "1.0", c.nLAN, macs};
  EXPECT_EQ(dir.read("VPDfile.bin"), binFile(expected));
  EXPECT_EQ(dir.read("VPDInfo.txt"), reportFile(expected));
}

// The carry rows make the addition cross 16-bit boundaries. 02A0B1C2FFFF + 1 is 02A0B1C30000, and
// 02A0FFFFFFFF + 1 is 02A100000000, where the carry passes through two words. CarryAcrossPorts
// crosses in the middle of a run: offsets 0 and 1 end in FFFE and FFFF, offsets 2 and 3 in 0000
// and 0001 with the word above raised by one. The last row is the highest base that four ports
// accept with first octet 02: its fourth port is 02FFFFFFFFFC + 3 = 02FFFFFFFFFF, and a base one
// higher is refused in PortLeavingFirstOctet.
INSTANTIATE_TEST_SUITE_P(
    Ports, PortPlan,
    testing::ValuesIn(std::vector<PortPlanCase>{
        {.name = "OnePort", .base = "02A0B1C2D3E0", .ports = "1", .nLAN = 1, .macs = {"02A0B1C2D3E0"}},
        {.name = "TwoPorts",
         .base = "02A0B1C2D3E0",
         .ports = "2",
         .nLAN = 2,
         .macs = {"02A0B1C2D3E0", "02A0B1C2D3E1"}},
        {.name = "FourPorts",
         .base = "02A0B1C2D3E0",
         .ports = "4",
         .nLAN = 4,
         .macs = {"02A0B1C2D3E0", "02A0B1C2D3E1", "02A0B1C2D3E2", "02A0B1C2D3E3"}},
        {.name = "CarryIntoMiddleWord",
         .base = "02A0B1C2FFFF",
         .ports = "2",
         .nLAN = 2,
         .macs = {"02A0B1C2FFFF", "02A0B1C30000"}},
        {.name = "CarryAcrossPorts",
         .base = "02A0B1C2FFFE",
         .ports = "4",
         .nLAN = 4,
         .macs = {"02A0B1C2FFFE", "02A0B1C2FFFF", "02A0B1C30000", "02A0B1C30001"}},
        {.name = "CarryIntoFirstWord",
         .base = "02A0FFFFFFFF",
         .ports = "2",
         .nLAN = 2,
         .macs = {"02A0FFFFFFFF", "02A100000000"}},
        {.name = "LastPortBeforeTheFirstOctetChanges",
         .base = "02FFFFFFFFFC",
         .ports = "4",
         .nLAN = 4,
         .macs = {"02FFFFFFFFFC", "02FFFFFFFFFD", "02FFFFFFFFFE", "02FFFFFFFFFF"}},
    }),
    [](const auto &info) { return info.param.name; });

// The first line of "baseMAC.dat": its third token carries the address.
struct ValueFileCase {
  // The content is the entire file, line end included, and may hold NUL bytes. The struct serves
  // the tests of both value files.
  std::string name, content;
  // Also tells the tests whether the read succeeds: they look for the reader's prefix at its
  // start, so no separate flag is kept.
  std::string out;      // the reader's line, or the failure lines
  std::string err = {}; // the reason, on standard error
};

void PrintTo(const ValueFileCase &c, std::ostream *os) {
  *os << c.name;
}

class BaseMACFile : public testing::TestWithParam<ValueFileCase> {};

// Puts the content under test in baseMAC.dat next to a good FWVersion.dat, so that a failure can
// come from the address alone. One port keeps the derived addresses out of it.
TEST_P(BaseMACFile, ReadsThirdToken) {
  const ValueFileCase &c = GetParam();
  WorkDir dir;
  dir.putAll({{"baseMAC.dat", c.content}, {"FWVersion.dat", "a b 1.0\n"}});
  const Result result = run(dir, {"/PORTS=1"});
  // The expected text decides which outcome is checked. A row that starts with this prefix must
  // succeed with status 0 and an image; other rows must fail with status 1 and no output.
  const bool bRead = c.out.starts_with(" Base MAC Read : ");
  EXPECT_EQ(result.status, bRead ? 0 : 1);
  EXPECT_EQ(result.err, c.err);
  // After a good address the run goes on to the version and the outputs, so their lines are added
  // here and need not be repeated in the rows. After a bad one it stops at the failure lines.
  EXPECT_EQ(result.out,
            kBanner + c.out + (bRead ? " F/W Version Read : 1.0\n VPD is saved in file VPDfile.bin.\n" : ""));
  // The prefix " Base MAC Read : " is 17 characters long, so substr(17, 12) takes the 12 digits of
  // the address from the expected line. The image must therefore hold the address as it is shown,
  // in upper case. On failure the count of two stands for the two input files put there at the
  // start.
  if (bRead)
    EXPECT_EQ(dir.read("VPDfile.bin"), binFile({"", "", "", "1.0", 1, {c.out.substr(17, 12)}}));
  else
    EXPECT_EQ(dir.all().size(), 2u) << "no output file on failure";
}

// The one line shared by the accepted rows, whatever the case, prefix or line end of the address
// in their files.
const std::string kMACRead = " Base MAC Read : 02A0B1C2D3E0\n";
// Given when a third word exists but does not yield an address, as opposed to kNoThirdWord, where
// the line has too few words.
const std::string kNot12Digits =
    "createVPD: baseMAC.dat: the third word of the first line must be 12 hexadecimal digits\n";
const std::string kNoThirdWord = "createVPD: baseMAC.dat: the first line has no third word\n";
// A NUL gets its own reason, whether it stands inside the address or after it.
const std::string kNulInBaseMAC = "createVPD: baseMAC.dat: the first line holds a NUL byte\n";
const std::string kNulInFWVersion = "createVPD: FWVersion.dat: the first line holds a NUL byte\n";

// Words are split at blanks. A tab does not split, but is skipped when it follows a blank, and a
// line starting with a blank has no third word. The last 12 characters of the word are used,
// provided the one before them is not a hexadecimal digit: "0x" and "MAC=" pass, 13 digits do not.
// Only 79 characters count: 70 a's and " b " take 73, leaving 6 digits. Digits and NUL bytes past
// the cut are still noticed. Literals holding \0 need the s suffix, since a plain literal would
// end the string there.
INSTANTIATE_TEST_SUITE_P(
    Tokens, BaseMACFile,
    testing::ValuesIn(std::vector<ValueFileCase>{
        {.name = "UpperCase", .content = "MAC Address: 02A0B1C2D3E0\n", .out = kMACRead},
        {.name = "LowerCaseShownUpper", .content = "MAC Address: 02a0b1c2d3e0\n", .out = kMACRead},
        {.name = "HexPrefixUsesLast12", .content = "MAC Address: 0x02A0B1C2D3E0\n", .out = kMACRead},
        {.name = "LongerTokenUsesLast12", .content = "a b XYZ02A0B1C2D3E0\n", .out = kMACRead},
        {.name = "NoNewline", .content = "a b 02A0B1C2D3E0", .out = kMACRead},
        {.name = "FourthTokenIgnored", .content = "a b 02A0B1C2D3E0 trailing-text\n", .out = kMACRead},
        {.name = "SecondLineNeverRead", .content = "a b 02A0B1C2D3E0\nc d 111111111111\n", .out = kMACRead},
        {.name = "RunsOfBlanks", .content = "a    b   02A0B1C2D3E0   \n", .out = kMACRead},
        {.name = "TabAfterBlankSkipped", .content = "a \tb \t02A0B1C2D3E0\n", .out = kMACRead},
        {.name = "CRLFLineEnd", .content = "MAC Address: 02A0B1C2D3E0\r\n", .out = kMACRead},
        {.name = "CRAtEndWithoutNewline", .content = "MAC Address: 02A0B1C2D3E0\r", .out = kMACRead},
        {.name = "MACEqualsPrefix", .content = "a b MAC=02A0B1C2D3E0\n", .out = kMACRead},
        {.name = "NulOnTheSecondLineIgnored", .content = "a b 02A0B1C2D3E0\nc\0d\n"s, .out = kMACRead},
        {.name = "ElevenCharactersFail", .content = "a b 2A0B1C2D3E0\n", .out = kBadMAC, .err = kNot12Digits},
        {.name = "ElevenCharactersAndCRFail",
         .content = "a b 2A0B1C2D3E0\r\n",
         .out = kBadMAC,
         .err = kNot12Digits},
        {.name = "ThirteenDigitsFail", .content = "a b 002A0B1C2D3E0\n", .out = kBadMAC, .err = kNot12Digits},
        {.name = "ThirteenDigitsAfterPrefixFail",
         .content = "a b 0x102A0B1C2D3E0\n",
         .out = kBadMAC,
         .err = kNot12Digits},
        {.name = "NonHexFails", .content = "a b 02A0B1C2D3EG\n", .out = kBadMAC, .err = kNot12Digits},
        {.name = "BlankInsideGroupFails",
         .content = "a b 02A0B1C2D3\tE0\n",
         .out = kBadMAC,
         .err = kNot12Digits},
        {.name = "SignFails", .content = "a b +2A0B1C2D3E0\n", .out = kBadMAC, .err = kNot12Digits},
        {.name = "TabsAloneMakeOneToken",
         .content = "a\tb\t02A0B1C2D3E0\n",
         .out = kBadMAC,
         .err = kNoThirdWord},
        {.name = "EmptyFile", .content = "", .out = kBadMAC, .err = kNoThirdWord},
        {.name = "EmptyFirstLine", .content = "\na b 02A0B1C2D3E0\n", .out = kBadMAC, .err = kNoThirdWord},
        {.name = "LeadingBlank", .content = " a b 02A0B1C2D3E0\n", .out = kBadMAC, .err = kNoThirdWord},
        {.name = "TwoTokens", .content = "MAC 02A0B1C2D3E0\n", .out = kBadMAC, .err = kNoThirdWord},
        {.name = "OneToken", .content = "02A0B1C2D3E0\n", .out = kBadMAC, .err = kNoThirdWord},
        {.name = "TokenCutAt79Characters",
         .content = std::string(70, 'a') + " b 02A0B1C2D3E0\n",
         .out = kBadMAC,
         .err = kNot12Digits},
        // 67 characters before the address, so that its 12th digit is the 79th.
        {.name = "ThirteenthDigitPastThe79thCharacterFails",
         .content = std::string(64, 'a') + " b 02A0B1C2D3E00\n",
         .out = kBadMAC,
         .err = kNot12Digits},
        {.name = "AddressEndingAtThe79thCharacter",
         .content = std::string(64, 'a') + " b 02A0B1C2D3E0\r\n",
         .out = kMACRead},
        {.name = "BlankAfterThe79thCharacter",
         .content = std::string(64, 'a') + " b 02A0B1C2D3E0 more\n",
         .out = kMACRead},
        {.name = "NulInTheAddress", .content = "a b 02A0B1\0C2D3E0\n"s, .out = kBadMAC, .err = kNulInBaseMAC},
        {.name = "NulAfterTheAddress",
         .content = "a b 02A0B1C2D3E0\0\n"s,
         .out = kBadMAC,
         .err = kNulInBaseMAC},
        {.name = "NulBeyondThe79thCharacter",
         .content = "a b 02A0B1C2D3E0" + std::string(100, ' ') + "\0\n"s,
         .out = kBadMAC,
         .err = kNulInBaseMAC},
        {.name = "ZeroAddress",
         .content = "a b 000000000000\n",
         .out = kBadMAC,
         .err = "createVPD: baseMAC.dat: 000000000000 is not an address\n"},
        {.name = "GroupAddress",
         .content = "a b 03A0B1C2D3E0\n",
         .out = kBadMAC,
         .err = "createVPD: baseMAC.dat: 03A0B1C2D3E0 is a group address\n"},
        {.name = "BroadcastAddress",
         .content = "a b ffffffffffff\n",
         .out = kBadMAC,
         .err = "createVPD: baseMAC.dat: FFFFFFFFFFFF is a group address\n"},
    }),
    [](const auto &info) { return info.param.name; });

// A base whose later ports would leave its first octet is refused, with the
// first port that would; the files stay as they were.
class PortLeavingFirstOctet : public testing::TestWithParam<Case> {};

// Kept apart from Run so that these rows form a suite of their own, although the check is the
// same.
TEST_P(PortLeavingFirstOctet, IsRefused) {
  expectRun(GetParam());
}

// An earlier output pair with recognisable contents, so that a refused run which replaced or
// removed either file would be noticed.
const Files kOldPair = {{"VPDInfo.txt", "old report"}, {"VPDfile.bin", "old image"}};

// Builds a row that must fail. The members are given by position, so this depends on the order in
// which Case declares them: name, arguments, files before, status, standard output, files written,
// standard error. The empty braces say that nothing is written. The expected output is the failure
// text alone, without the "Base MAC Read" line: the port check comes before the address is
// reported as read.
Case portRefusal(std::string name, std::string base, std::string ports, std::string reason) {
  return {std::move(name),
          {"/PORTS=" + ports},
          with(kOldPair, {{"baseMAC.dat", "a b " + base + "\n"}, {"FWVersion.dat", "a b 1.0\n"}}),
          1,
          kBadMAC,
          {},
          "createVPD: baseMAC.dat: " + reason + "\n"};
}

// Ports are counted from 1 in the message, so port n has offset n - 1. 02FFFFFFFFFD keeps its
// first octet for offsets 0 to 2, and offset 3 gives 030000000000, hence port 4. An address is a
// group address when the lowest bit of its first octet is set, which holds for 03 and for FF. The
// row with base FEFFFFFFFFFF shows that the rule is not tied to the octet 02.
INSTANTIATE_TEST_SUITE_P(
    Ports, PortLeavingFirstOctet,
    testing::ValuesIn(std::vector<Case>{
        portRefusal("SecondOfFour", "02FFFFFFFFFF", "4", "port 2 would be 030000000000, a group address"),
        portRefusal("FourthOfFour", "02FFFFFFFFFD", "4", "port 4 would be 030000000000, a group address"),
        portRefusal("SecondOfTwo", "FEFFFFFFFFFF", "2", "port 2 would be FF0000000000, a group address"),
    }),
    caseName);

// Standard output for a version that cannot be used. Except for a NUL byte, the rows below expect
// no further reason on standard error.
const std::string kBadVersion = "Failed to get Firmware Version.\n";

class FWVersionFile : public testing::TestWithParam<ValueFileCase> {};

// The counterpart of the address test: baseMAC.dat is good and FWVersion.dat varies, so the
// address line is expected first even when the run then fails.
TEST_P(FWVersionFile, ReadsThirdToken) {
  const ValueFileCase &c = GetParam();
  WorkDir dir;
  dir.putAll({{"baseMAC.dat", "a b 02A0B1C2D3E0\n"}, {"FWVersion.dat", c.content}});
  const Result result = run(dir, {"/PORTS=1"});
  const std::string prefix = " F/W Version Read : ";
  // As with the address, the reader's prefix in the expected output marks a row that must succeed.
  const bool bRead = c.out.starts_with(prefix);
  EXPECT_EQ(result.status, bRead ? 0 : 1);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.out, kBanner + kMACRead + c.out + (bRead ? " VPD is saved in file VPDfile.bin.\n" : ""));
  if (bRead) {
    // Cuts the version out of the expected line by dropping the prefix in front and the newline at
    // the end. For " F/W Version Read : 7\n" that is 22 - 20 - 1 = 1 character, "7". A row cut to
    // ten characters is thus expected in its cut form in the report too.
    const std::string version = c.out.substr(prefix.size(), c.out.size() - prefix.size() - 1);
    EXPECT_EQ(dir.read("VPDInfo.txt"), reportFile({"", "", "", version, 1, {"02A0B1C2D3E0"}}));
  } else {
    // The two input files are still the whole directory: a version failure comes before either
    // output is created.
    EXPECT_EQ(dir.all().size(), 2u) << "no output file on failure";
  }
}

// The version is the third word, cut to ten characters: 12345678901 gives 1234567890. The check
// for printable ASCII covers the word before the cut, so a control byte in eleventh place still
// refuses the file. A carriage return ending the line is dropped, while one inside the word is
// refused, and "a b \r" leaves no version at all. Control bytes in the other words do not matter,
// but a NUL anywhere on the first line does; on the second line it is ignored. Each \x escape is
// followed by a character that is no hexadecimal digit, since it would otherwise be swallowed.
INSTANTIATE_TEST_SUITE_P(
    Tokens, FWVersionFile,
    testing::ValuesIn(std::vector<ValueFileCase>{
        {.name = "Plain", .content = "FW Version: 2.42.5000\n", .out = " F/W Version Read : 2.42.5000\n"},
        {.name = "TenCharactersWhole",
         .content = "a b 1234567890\n",
         .out = " F/W Version Read : 1234567890\n"},
        {.name = "ElevenCharactersCut",
         .content = "a b 12345678901\n",
         .out = " F/W Version Read : 1234567890\n"},
        {.name = "OneCharacter", .content = "a b 7\n", .out = " F/W Version Read : 7\n"},
        {.name = "CRLFLineEnd", .content = "a b 2.42\r\n", .out = " F/W Version Read : 2.42\n"},
        {.name = "TabInsideTokenIsRefused", .content = "a b 2.4\t2\n", .out = kBadVersion},
        {.name = "EscapeSequenceRefused", .content = "a b 2.4\x1b]0;x\x07\x1b[2J\n", .out = kBadVersion},
        {.name = "ControlByteAfterTenthCharacterRefused",
         .content = "a b 1234567890\x01\n",
         .out = kBadVersion},
        {.name = "CarriageReturnInsideTokenRefused", .content = "a b 2.4\r2\n", .out = kBadVersion},
        {.name = "HighByteRefused", .content = "a b 2.42\xc3\xa9\n", .out = kBadVersion},
        {.name = "ControlByteInOtherTokensIgnored",
         .content = "a\x01 b\x1b 2.42 d\x07\n",
         .out = " F/W Version Read : 2.42\n"},
        {.name = "EmptyFile", .content = "", .out = kBadVersion},
        {.name = "LeadingBlank", .content = " a b 2.42\n", .out = kBadVersion},
        {.name = "TwoTokens", .content = "a 2.42\n", .out = kBadVersion},
        {.name = "OnlyCR", .content = "a b \r\n", .out = kBadVersion},
        {.name = "NulInTheVersion",
         .content = "a b 2.42\0.5000\n"s,
         .out = kBadVersion,
         .err = kNulInFWVersion},
        {.name = "NulAfterTheVersion",
         .content = "a b 2.42.5000 \0\n"s,
         .out = kBadVersion,
         .err = kNulInFWVersion},
        {.name = "NulOnTheSecondLineIgnored",
         .content = "a b 2.42\n\0\n"s,
         .out = " F/W Version Read : 2.42\n"},
    }),
    [](const auto &info) { return info.param.name; });

// Does not run the binary. The other tests compare the tool's files with what binFile builds, so a
// mistake in the builder would shift their expectations as well. This literal ties the builder to
// fixed bytes, and uses the same values as the AllValuesTwoPorts row. A deliberate change of the
// image layout has to change the literal too. Comparing as hexadecimal text keeps a mismatch
// readable.
TEST(GoldenImage, BuilderMatchesKnownBytes) {
  // A two-port image, byte for byte, as burned on the line.
  EXPECT_EQ(
      hexOf(binFile(image("ABC123", "A1", "SN0001", 2))),
      "821a0056616e746f72656c6c65204e6574776f726b2041646170746572908900504e1441424331323320202020202020"
      "2020202020202056300b322e34322e353030302020563106413120202020534e14534e3030303120202020202020202020"
      "202020205641013256320c30324130423143324433453056330c30324130423143324433453156340c2020202020202020"
      "2020202056350c2020202020202020202020205256017e910500");
}

} // namespace
