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

class Run : public testing::TestWithParam<Case> {};

TEST_P(Run, GivesStatusOutputAndFiles) {
  expectRun(GetParam());
}

std::string caseName(const testing::TestParamInfo<Case> &info) {
  return info.param.name;
}

const std::string k20 = "ABCDEFGHIJ0123456789";
const std::string kNoBaseMAC = "createVPD: baseMAC.dat: No such file or directory\n";

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Run,
    testing::ValuesIn(std::vector<Case>{
        {"NoArgumentsShowsHelpWithoutHelpLine", {}, {}, 0, kHelp},
        {"QuestionMarkIsHelp", {"/?"}, {}, 0, "Help.\n" + kHelp},
        {"QuestionMarkIgnoresTheRest", {"/?x"}, {}, 0, "Help.\n" + kHelp},
        {"DashHELPIsHelp", {"-HELP"}, {}, 0, "Help.\n" + kHelp},
        {"HELPMEIsHelp", {"/HELPME"}, {}, 0, "Help.\n" + kHelp},
        {"LowerCaseHelpIsBad", {"/help"}, {}, 1, bad("/help")},
        {"LoneHIsBad", {"/h"}, {}, 1, bad("/h")},
        {"MixedCaseHelpIsBad", {"/hELP"}, {}, 1, bad("/hELP")},
        {"VersionPrintsBannerTwice", {"/V"}, {}, 0, kBanner},
        {"LowerCaseVersionIgnoresTheRest", {"-version"}, {}, 0, kBanner},
        {"VersionHidesLaterBadArgument", {"/V", "/X"}, {}, 0, kBanner},
        {"HelpBeatsVersion", {"/V", "/?"}, {}, 0, "Help.\n" + kHelp},
        {"ArgumentWithoutPrefixAsksForHelp", {"xyz", "/PN="}, {}, 0, "Help.\n" + kHelp},
        {"EmptyArgumentAsksForHelp", {""}, {}, 0, "Help.\n" + kHelp},
        {"HelpHidesBadArgument", {"/X", "/?"}, {}, 0, "Help.\n" + kHelp},
        {"PartNumberOf21IsBad", {"/PN=" + k20 + "X"}, {}, 1, bad("/PN=" + k20 + "X")},
        {"PCBVersionOf7IsBad", {"/PCB=1234567"}, {}, 1, bad("/PCB=1234567")},
        {"SerialNumberOf21IsBad", {"/SN=" + k20 + "X"}, {}, 1, bad("/SN=" + k20 + "X")},
        {"EmptyValueIsBad", {"/SN="}, {}, 1, bad("/SN=")},
        {"ValueWithoutEqualsIsBad", {"/PN"}, {}, 1, bad("/PN")},
        {"EmptyPortCountIsBad", {"/PORTS="}, {}, 1, bad("/PORTS=")},
        {"PortCountOfTwoCharactersIsBad", {"/PORTS=12"}, {}, 1, bad("/PORTS=12")},
        {"PortCountWithoutEqualsIsBad", {"/PORTS"}, {}, 1, bad("/PORTS")},
        {"LaterBareValueIsBadAfterGoodOne", {"/PN=ABC", "/PN="}, {}, 1, bad("/PN=")},
        {"MixedCasePnIsBad", {"/Pn=1"}, {}, 1, bad("/Pn=1")},
        {"MixedCaseSnIsBad", {"/Sn=1"}, {}, 1, bad("/Sn=1")},
        {"MixedCasePcbIsBad", {"/Pcb=1"}, {}, 1, bad("/Pcb=1")},
        {"PWithoutSpellingIsBad", {"/P=1"}, {}, 1, bad("/P=1")},
        {"SWithoutNIsBad", {"/S=1"}, {}, 1, bad("/S=1")},
        {"DoubledSlashIsBad", {"//X"}, {}, 1, bad("//X")},
        {"DoubledDashIsBad", {"--PN=1"}, {}, 1, bad("--PN=1")},
        {"DoubledDashHelpIsBad", {"--help"}, {}, 1, bad("--help")},
        {"UnlistedOptionCharactersAreBad", {"/A"}, {}, 1, bad("/A")},
        {"DigitIsBad", {"/1"}, {}, 1, bad("/1")},
        {"CharacterAboveLowerVIsBad", {"/x"}, {}, 1, bad("/x")},
        {"LastBadArgumentIsNamed", {"/A", "/PN=1", "/B"}, {}, 1, bad("/B")},
        {"ClearAfterValueConflicts", {"/PN=X", "/C"}, {}, 1, kClearConflict + bad("/C")},
        {"ClearAfterDumpConflicts", {"/D", "/c"}, {}, 1, kClearConflict + bad("/c")},
        {"LaterBadArgumentReplacesClearConflict", {"/SN=1", "/C", "/Z"}, {}, 1, kClearConflict + bad("/Z")},
        {"BadValueDoesNotSetItsFlag", {"/PN=" + k20 + "X", "/C"}, {}, 1, bad("/PN=" + k20 + "X")},
        // PCI VPD text is printable ASCII, 0x20 to 0x7E.
        {"NewlineInSerialNumberIsBad", {"/SN=AB\nCD"}, {}, 1, bad("/SN=AB\nCD")},
        {"EscapeSequenceInPartNumberIsBad", {"/PN=\x1b]0;x\x07"}, {}, 1, bad("/PN=\x1b]0;x\x07")},
        {"TabInPCBVersionIsBad", {"/PCB=A\tB"}, {}, 1, bad("/PCB=A\tB")},
        {"CarriageReturnInSerialNumberIsBad", {"/SN=AB\r"}, {}, 1, bad("/SN=AB\r")},
        {"DeleteInPartNumberIsBad", {"/PN=A\x7f"}, {}, 1, bad("/PN=A\x7f")},
        {"HighByteInSerialNumberIsBad", {"/SN=\xc3\xa9"}, {}, 1, bad("/SN=\xc3\xa9")},
        {"ControlPortCountIsBad", {"/PORTS=\x01"}, {}, 1, bad("/PORTS=\x01")},
    }),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Driver, Run,
    testing::ValuesIn(std::vector<Case>{
        {"ClearWithoutDeviceNameFails",
         {"/C"},
         {},
         1,
         " Could not get the VTL_DEV_NAME.\n",
         {},
         "",
         deviceName(std::nullopt)},
        {"GenerateWithoutDeviceNameReadsNothing",
         {"/PN=X"},
         {{"baseMAC.dat", "x"}},
         1,
         " Could not get the VTL_DEV_NAME.\n",
         {},
         "",
         deviceName(std::nullopt)},
        {"EmptyDeviceNamePasses", {"/C"}, {}, 0, kCleared, {{"VPDfile.bin", kZeroBin}}, "", deviceName("")},
        {"ClearWrites172ZeroBytes", {"/C"}, {}, 0, kCleared, {{"VPDfile.bin", kZeroBin}}},
        {"ClearReplacesLongerFileAndLeavesReport",
         {"/c"},
         {{"VPDfile.bin", std::string(400, 'x')}, {"VPDInfo.txt", "old"}},
         0,
         kCleared,
         {{"VPDfile.bin", kZeroBin}}},
        {"ClearIgnoresLaterValuesAndImport",
         {"/C", "/PN=X", "/PORTS=1", "/I", "/D"},
         kInputs,
         0,
         kImportConflict + kCleared,
         {{"VPDfile.bin", kZeroBin}}},
        {"ImportAfterClearConflictsButClearRuns",
         {"/C", "/I"},
         {},
         0,
         kImportConflict + kCleared,
         {{"VPDfile.bin", kZeroBin}}},
        {"ClearAfterImportRuns", {"/I", "/C"}, {}, 0, kCleared, {{"VPDfile.bin", kZeroBin}}},
        {"DumpWithValueGenerates", {"/D", "/PN=X"}, kInputs, 0, kGenerated, generated(image("X", "", ""))},
        {"LonePrefixesReachGenerate",
         {"/", "-"},
         {},
         1,
         "Could not open file baseMAC.dat\n" + kBadMAC,
         {},
         kNoBaseMAC},
        {"PortCountAloneGenerates", {"/PORTS=2"}, kInputs, 0, kGenerated, generated(image("", "", "", 2))},
    }),
    caseName);

// CREATEVPD_TOOL_TIMEOUT, the firmware tools' longest run in seconds, is read
// by every operation that takes the directory, right after the device name:
// a positive number as strtod reads it is taken; anything else ends the run
// with status 1 before anything is touched, a killed run's leftovers
// included. Help, the version and a bad argument never read it.
struct TimeoutCase {
  std::string name, value;
  bool bTaken;
};

void PrintTo(const TimeoutCase &c, std::ostream *os) {
  *os << c.name;
}

class ToolTimeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P(ToolTimeout, IsTakenOrEndsTheRunBeforeAnythingIsTouched) {
  const TimeoutCase &c = GetParam();
  const Files before = with(with(kInputs, generated(image("OLD", "", ""))),
                            {{".createVPD-VPDfile.bin-Ab12Cd", "a killed run's"}});
  Environment env;
  env.toolTimeout = c.value;
  for (const std::string op : {"/C", "/SN=NEW", "/I"}) {
    SCOPED_TRACE(op);
    WorkDir dir;
    dir.putAll(before);
    const Result result = run(dir, {op}, env);
    if (c.bTaken) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_FALSE(dir.all().contains(".createVPD-VPDfile.bin-Ab12Cd")) << "the leftover stays";
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, kBanner);
      EXPECT_EQ(result.err, "createVPD: CREATEVPD_TOOL_TIMEOUT: not a number of seconds\n");
      EXPECT_EQ(dir.all(), before);
    }
  }
  for (const std::string op : {"/V", "/?", "/X"}) {
    WorkDir dir;
    const Result result = run(dir, {op}, env);
    EXPECT_EQ(result.err, "") << op;
    EXPECT_EQ(result.status, op == "/X" ? 1 : 0) << op;
  }
  // Without a device name, that is all the run says.
  Environment unnamed = env;
  unnamed.devName = std::nullopt;
  WorkDir dir;
  const Result result = run(dir, {"/C"}, unnamed);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kBanner + " Could not get the VTL_DEV_NAME.\n");
  EXPECT_EQ(result.err, "");
}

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

INSTANTIATE_TEST_SUITE_P(
    Generate, Run,
    testing::ValuesIn(std::vector<Case>{
        {"AllValuesTwoPorts",
         {"/PN=ABC123", "/PCB=A1", "/SN=SN0001", "/PORTS=2"},
         kInputs,
         0,
         kGenerated,
         generated(image("ABC123", "A1", "SN0001", 2))},
        {"LowerCaseSpellings",
         {"-pn=ABC123", "-pcb=A1", "-sn=SN0001", "-ports=1"},
         kInputs,
         0,
         kGenerated,
         generated(image("ABC123", "A1", "SN0001", 1))},
        {"FullWidthValues",
         {"/PN=" + k20, "/PCB=ABCDEF", "/SN=" + k20},
         kInputs,
         0,
         kGenerated,
         generated(image(k20, "ABCDEF", k20))},
        {"ValueAfterLastEquals",
         {"/PN=A=B", "/PNX=7"},
         kInputs,
         0,
         kGenerated,
         generated(image("7", "", ""))},
        {"LaterValueReplacesEarlierWhole",
         {"/SN=ABCDEFG", "/SN=XY"},
         kInputs,
         0,
         kGenerated,
         generated(image("", "", "XY"))},
        {"ValuesWithBlanks",
         {"/PN=A B C", "/SN= 12 "},
         kInputs,
         0,
         kGenerated,
         generated(image("A B C", "", " 12 "))},
        {"NoValuesAtAll", {"/PORTS=4"}, kInputs, 0, kGenerated, generated(image("", "", ""))},
        {"PrintableBoundsAccepted",
         {"/PN= ~", "/SN=~ ", "/PCB=!"},
         kInputs,
         0,
         kGenerated,
         generated(image(" ~", "!", "~ "))},
        {"ReplacesEarlierOutputs",
         {"/PN=NEW"},
         with(kInputs, {{"VPDInfo.txt", std::string(2000, 'o')}, {"VPDfile.bin", std::string(2000, 'o')}}),
         0,
         kGenerated,
         generated(image("NEW", "", ""))},
        {"PortCountThreeMeansFour", {"/PORTS=3"}, kInputs, 0, kGenerated, generated(image("", "", "", 4))},
        {"PortCountZeroMeansFour", {"/PORTS=0"}, kInputs, 0, kGenerated, generated(image("", "", "", 4))},
        {"PortCountLetterMeansFour", {"/PORTS=x"}, kInputs, 0, kGenerated, generated(image("", "", "", 4))},
        {"MissingBaseMACFileLeavesVersionFileUnread",
         {"/PN=X"},
         {},
         1,
         "Could not open file baseMAC.dat\n" + kBadMAC,
         {},
         kNoBaseMAC},
        {"MissingVersionFile",
         {"/PN=X"},
         {{"baseMAC.dat", kInputs.at("baseMAC.dat")}},
         1,
         " Base MAC Read : 02A0B1C2D3E0\nCould not open file FWVersion.dat\nFailed to get Firmware "
         "Version.\n",
         {},
         "createVPD: FWVersion.dat: No such file or directory\n"},
        {"ReportNotWritableLeavesBothOutputs",
         {"/PN=X"},
         with(kInputs, {{"VPDInfo.txt", kDir}, {"VPDfile.bin", "old image"}}),
         1,
         " Base MAC Read : 02A0B1C2D3E0\n F/W Version Read : 2.42.5000\nError writing file VPDInfo.txt.\n",
         {},
         "createVPD: VPDInfo.txt: Is a directory\n"},
        {"DirectoryAtImageReplacesNeither",
         {"/PN=X"},
         with(kInputs, {{"VPDfile.bin", kDir}, {"VPDInfo.txt", "old"}}),
         1,
         " Base MAC Read : 02A0B1C2D3E0\n F/W Version Read : 2.42.5000\nError writing file VPDfile.bin.\n",
         {},
         "createVPD: VPDfile.bin: Is a directory\n"},
        {"ClearNotWritable",
         {"/C"},
         {{"VPDfile.bin", kDir}},
         1,
         "Error writing file VPDfile.bin.\n",
         {},
         "createVPD: VPDfile.bin: Is a directory\n"},
    }),
    caseName);

// A derived port address is the base plus the port's offset as one 48-bit
// number, wrapping at 2^48.
struct PortPlanCase {
  std::string name, base, ports;
  unsigned nLAN;
  std::vector<std::string> macs;
};

void PrintTo(const PortPlanCase &c, std::ostream *os) {
  *os << c.name;
}

class PortPlan : public testing::TestWithParam<PortPlanCase> {};

TEST_P(PortPlan, DerivesPortAddresses) {
  const PortPlanCase &c = GetParam();
  WorkDir dir;
  dir.putAll({{"baseMAC.dat", "a b " + c.base + "\n"}, {"FWVersion.dat", "a b 1.0\n"}});
  const Result result = run(dir, {"/PORTS=" + c.ports});
  ASSERT_EQ(result.status, 0) << result.out;
  std::vector<std::string> macs = c.macs;
  macs.resize(4, "unused");
  const Image expected{"", "", "", "1.0", c.nLAN, macs};
  EXPECT_EQ(dir.read("VPDfile.bin"), binFile(expected));
  EXPECT_EQ(dir.read("VPDInfo.txt"), reportFile(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PortPlan,
    testing::ValuesIn(std::vector<PortPlanCase>{
        {"OnePort", "02A0B1C2D3E0", "1", 1, {"02A0B1C2D3E0"}},
        {"TwoPorts", "02A0B1C2D3E0", "2", 2, {"02A0B1C2D3E0", "02A0B1C2D3E1"}},
        {"FourPorts",
         "02A0B1C2D3E0",
         "4",
         4,
         {"02A0B1C2D3E0", "02A0B1C2D3E1", "02A0B1C2D3E2", "02A0B1C2D3E3"}},
        {"CarryIntoMiddleWord", "02A0B1C2FFFF", "2", 2, {"02A0B1C2FFFF", "02A0B1C30000"}},
        {"CarryAcrossPorts",
         "02A0B1C2FFFE",
         "4",
         4,
         {"02A0B1C2FFFE", "02A0B1C2FFFF", "02A0B1C30000", "02A0B1C30001"}},
        {"CarryIntoFirstWord", "02A0FFFFFFFF", "2", 2, {"02A0FFFFFFFF", "02A100000000"}},
        {"LastPortBeforeTheFirstOctetChanges",
         "02FFFFFFFFFC",
         "4",
         4,
         {"02FFFFFFFFFC", "02FFFFFFFFFD", "02FFFFFFFFFE", "02FFFFFFFFFF"}},
    }),
    [](const auto &info) { return info.param.name; });

// The first line of "baseMAC.dat": its third token carries the address.
struct ValueFileCase {
  std::string name, content;
  std::string out;      // the reader's line, or the failure lines
  std::string err = {}; // the reason, on standard error
};

void PrintTo(const ValueFileCase &c, std::ostream *os) {
  *os << c.name;
}

class BaseMACFile : public testing::TestWithParam<ValueFileCase> {};

TEST_P(BaseMACFile, ReadsThirdToken) {
  const ValueFileCase &c = GetParam();
  WorkDir dir;
  dir.putAll({{"baseMAC.dat", c.content}, {"FWVersion.dat", "a b 1.0\n"}});
  const Result result = run(dir, {"/PORTS=1"});
  const bool bRead = c.out.starts_with(" Base MAC Read : ");
  EXPECT_EQ(result.status, bRead ? 0 : 1);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.out,
            kBanner + c.out + (bRead ? " F/W Version Read : 1.0\n VPD is saved in file VPDfile.bin.\n" : ""));
  if (bRead)
    EXPECT_EQ(dir.read("VPDfile.bin"), binFile({"", "", "", "1.0", 1, {c.out.substr(17, 12)}}));
  else
    EXPECT_EQ(dir.all().size(), 2u) << "no output file on failure";
}

const std::string kMACRead = " Base MAC Read : 02A0B1C2D3E0\n";
const std::string kNot12Digits =
    "createVPD: baseMAC.dat: the third word of the first line must be 12 hexadecimal digits\n";
const std::string kNoThirdWord = "createVPD: baseMAC.dat: the first line has no third word\n";
const std::string kNulInBaseMAC = "createVPD: baseMAC.dat: the first line holds a NUL byte\n";
const std::string kNulInFWVersion = "createVPD: FWVersion.dat: the first line holds a NUL byte\n";

INSTANTIATE_TEST_SUITE_P(
    Tokens, BaseMACFile,
    testing::ValuesIn(std::vector<ValueFileCase>{
        {"UpperCase", "MAC Address: 02A0B1C2D3E0\n", kMACRead},
        {"LowerCaseShownUpper", "MAC Address: 02a0b1c2d3e0\n", kMACRead},
        {"HexPrefixUsesLast12", "MAC Address: 0x02A0B1C2D3E0\n", kMACRead},
        {"LongerTokenUsesLast12", "a b XYZ02A0B1C2D3E0\n", kMACRead},
        {"NoNewline", "a b 02A0B1C2D3E0", kMACRead},
        {"FourthTokenIgnored", "a b 02A0B1C2D3E0 trailing-text\n", kMACRead},
        {"SecondLineNeverRead", "a b 02A0B1C2D3E0\nc d 111111111111\n", kMACRead},
        {"RunsOfBlanks", "a    b   02A0B1C2D3E0   \n", kMACRead},
        {"TabAfterBlankSkipped", "a \tb \t02A0B1C2D3E0\n", kMACRead},
        {"CRLFLineEnd", "MAC Address: 02A0B1C2D3E0\r\n", kMACRead},
        {"CRAtEndWithoutNewline", "MAC Address: 02A0B1C2D3E0\r", kMACRead},
        {"MACEqualsPrefix", "a b MAC=02A0B1C2D3E0\n", kMACRead},
        {"NulOnTheSecondLineIgnored", "a b 02A0B1C2D3E0\nc\0d\n"s, kMACRead},
        {"ElevenCharactersFail", "a b 2A0B1C2D3E0\n", kBadMAC, kNot12Digits},
        {"ElevenCharactersAndCRFail", "a b 2A0B1C2D3E0\r\n", kBadMAC, kNot12Digits},
        {"ThirteenDigitsFail", "a b 002A0B1C2D3E0\n", kBadMAC, kNot12Digits},
        {"ThirteenDigitsAfterPrefixFail", "a b 0x102A0B1C2D3E0\n", kBadMAC, kNot12Digits},
        {"NonHexFails", "a b 02A0B1C2D3EG\n", kBadMAC, kNot12Digits},
        {"BlankInsideGroupFails", "a b 02A0B1C2D3\tE0\n", kBadMAC, kNot12Digits},
        {"SignFails", "a b +2A0B1C2D3E0\n", kBadMAC, kNot12Digits},
        {"TabsAloneMakeOneToken", "a\tb\t02A0B1C2D3E0\n", kBadMAC, kNoThirdWord},
        {"EmptyFile", "", kBadMAC, kNoThirdWord},
        {"EmptyFirstLine", "\na b 02A0B1C2D3E0\n", kBadMAC, kNoThirdWord},
        {"LeadingBlank", " a b 02A0B1C2D3E0\n", kBadMAC, kNoThirdWord},
        {"TwoTokens", "MAC 02A0B1C2D3E0\n", kBadMAC, kNoThirdWord},
        {"OneToken", "02A0B1C2D3E0\n", kBadMAC, kNoThirdWord},
        {"TokenCutAt79Characters", std::string(70, 'a') + " b 02A0B1C2D3E0\n", kBadMAC, kNot12Digits},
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
        {"NulInTheAddress", "a b 02A0B1\0C2D3E0\n"s, kBadMAC, kNulInBaseMAC},
        {"NulAfterTheAddress", "a b 02A0B1C2D3E0\0\n"s, kBadMAC, kNulInBaseMAC},
        {"NulBeyondThe79thCharacter", "a b 02A0B1C2D3E0" + std::string(100, ' ') + "\0\n"s, kBadMAC,
         kNulInBaseMAC},
        {"ZeroAddress", "a b 000000000000\n", kBadMAC,
         "createVPD: baseMAC.dat: 000000000000 is not an address\n"},
        {"GroupAddress", "a b 03A0B1C2D3E0\n", kBadMAC,
         "createVPD: baseMAC.dat: 03A0B1C2D3E0 is a group address\n"},
        {"BroadcastAddress", "a b ffffffffffff\n", kBadMAC,
         "createVPD: baseMAC.dat: FFFFFFFFFFFF is a group address\n"},
    }),
    [](const auto &info) { return info.param.name; });

// A base whose later ports would leave its first octet is refused, with the
// first port that would; the files stay as they were.
class PortLeavingFirstOctet : public testing::TestWithParam<Case> {};

TEST_P(PortLeavingFirstOctet, IsRefused) {
  expectRun(GetParam());
}

const Files kOldPair = {{"VPDInfo.txt", "old report"}, {"VPDfile.bin", "old image"}};

Case portRefusal(std::string name, std::string base, std::string ports, std::string reason) {
  return {std::move(name),
          {"/PORTS=" + ports},
          with(kOldPair, {{"baseMAC.dat", "a b " + base + "\n"}, {"FWVersion.dat", "a b 1.0\n"}}),
          1,
          kBadMAC,
          {},
          "createVPD: baseMAC.dat: " + reason + "\n"};
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PortLeavingFirstOctet,
    testing::ValuesIn(std::vector<Case>{
        portRefusal("SecondOfFour", "02FFFFFFFFFF", "4", "port 2 would be 030000000000, a group address"),
        portRefusal("FourthOfFour", "02FFFFFFFFFD", "4", "port 4 would be 030000000000, a group address"),
        portRefusal("SecondOfTwo", "FEFFFFFFFFFF", "2", "port 2 would be FF0000000000, a group address"),
    }),
    caseName);

const std::string kBadVersion = "Failed to get Firmware Version.\n";

class FWVersionFile : public testing::TestWithParam<ValueFileCase> {};

TEST_P(FWVersionFile, ReadsThirdToken) {
  const ValueFileCase &c = GetParam();
  WorkDir dir;
  dir.putAll({{"baseMAC.dat", "a b 02A0B1C2D3E0\n"}, {"FWVersion.dat", c.content}});
  const Result result = run(dir, {"/PORTS=1"});
  const std::string prefix = " F/W Version Read : ";
  const bool bRead = c.out.starts_with(prefix);
  EXPECT_EQ(result.status, bRead ? 0 : 1);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.out, kBanner + kMACRead + c.out + (bRead ? " VPD is saved in file VPDfile.bin.\n" : ""));
  if (bRead) {
    const std::string version = c.out.substr(prefix.size(), c.out.size() - prefix.size() - 1);
    EXPECT_EQ(dir.read("VPDInfo.txt"), reportFile({"", "", "", version, 1, {"02A0B1C2D3E0"}}));
  } else {
    EXPECT_EQ(dir.all().size(), 2u) << "no output file on failure";
  }
}

INSTANTIATE_TEST_SUITE_P(Tokens, FWVersionFile,
                         testing::ValuesIn(std::vector<ValueFileCase>{
                             {"Plain", "FW Version: 2.42.5000\n", " F/W Version Read : 2.42.5000\n"},
                             {"TenCharactersWhole", "a b 1234567890\n", " F/W Version Read : 1234567890\n"},
                             {"ElevenCharactersCut", "a b 12345678901\n", " F/W Version Read : 1234567890\n"},
                             {"OneCharacter", "a b 7\n", " F/W Version Read : 7\n"},
                             {"CRLFLineEnd", "a b 2.42\r\n", " F/W Version Read : 2.42\n"},
                             {"TabInsideTokenIsRefused", "a b 2.4\t2\n", kBadVersion},
                             {"EscapeSequenceRefused", "a b 2.4\x1b]0;x\x07\x1b[2J\n", kBadVersion},
                             {"ControlByteAfterTenthCharacterRefused", "a b 1234567890\x01\n", kBadVersion},
                             {"CarriageReturnInsideTokenRefused", "a b 2.4\r2\n", kBadVersion},
                             {"HighByteRefused", "a b 2.42\xc3\xa9\n", kBadVersion},
                             {"ControlByteInOtherTokensIgnored", "a\x01 b\x1b 2.42 d\x07\n",
                              " F/W Version Read : 2.42\n"},
                             {"EmptyFile", "", kBadVersion},
                             {"LeadingBlank", " a b 2.42\n", kBadVersion},
                             {"TwoTokens", "a 2.42\n", kBadVersion},
                             {"OnlyCR", "a b \r\n", kBadVersion},
                             {"NulInTheVersion", "a b 2.42\0.5000\n"s, kBadVersion, kNulInFWVersion},
                             {"NulAfterTheVersion", "a b 2.42.5000 \0\n"s, kBadVersion, kNulInFWVersion},
                             {"NulOnTheSecondLineIgnored", "a b 2.42\n\0\n"s, " F/W Version Read : 2.42\n"},
                         }),
                         [](const auto &info) { return info.param.name; });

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
