// Regenerating from an earlier report (/I), run through the built binary.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cases.h"
#include "harness.h"

using namespace harness;
using namespace std::string_literals;

namespace {

const std::string kImported = "Importing VPD infomation from VPDInfo.txt.\n";
const std::string kNotImported = "Not able to import VPD Infomation.\n";
const std::string kNotCorrect = "VPDInfo.txt is not a correct VPD file.\n";
const std::string kNoPN = "Import - Part Number not found.\n";
const std::string kNoSN = "Import - Serial Number not found.\n";
const std::string kNoPCB = "Import - PCB not found.\n";
const std::string kIDLine = "ID\t\t\t:\tVantorelle Network Adapter\n";
const std::string kPNLabel = "Part Number\t\t-\tTag: PN  String: ";
const std::string kSNLabel = "Serial Number\t\t-\tTag: SN  String: ";
const std::string kPCBLabel = "PCB Version\t\t-\tTag: V1  String: ";
const std::string k20 = "ABCDEFGHIJ0123456789";
const std::string kNoLabel = "createVPD: VPDInfo.txt: no part number, PCB version or serial number line\n";
const std::string kNoReport = "createVPD: VPDInfo.txt: No such file or directory\n";

// A report as the tool writes it for these values.
std::string report(const std::string &pn, const std::string &pcb, const std::string &sn, unsigned nLAN = 4) {
  return reportFile(image(pn, pcb, sn, nLAN));
}

// What the tool writes when it generates from the given values.
Files regenerated(const std::string &pn, const std::string &pcb, const std::string &sn) {
  return generated(image(pn, pcb, sn));
}

class Import : public testing::TestWithParam<Case> {};

TEST_P(Import, GivesStatusOutputAndFiles) {
  expectRun(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Report, Import,
    testing::ValuesIn(std::vector<Case>{
        {"MissingReportFailsBeforeAnyInput",
         {"/I"},
         {},
         1,
         "Error reading file VPDInfo.txt.\n" + kNotImported,
         {},
         kNoReport},
        {"MissingReportLeavesOutputs",
         {"/I", "/PN=X"},
         with(kInputs, {{"VPDfile.bin", "old"}}),
         1,
         "Error reading file VPDInfo.txt.\n" + kNotImported,
         {},
         kNoReport},
        {"ReportThatIsADirectory",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", kDir}}),
         1,
         "Error reading file VPDInfo.txt.\n" + kNotImported,
         {},
         "createVPD: VPDInfo.txt: not a regular file\n"},
        {"EmptyReport", {"/I"}, with(kInputs, {{"VPDInfo.txt", ""}}), 1, kNotCorrect + kNotImported},
        {"ReportWithoutMarkerIsRejected",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", kPNLabel + "ABC\n"}, {"VPDfile.bin", "old"}}),
         1,
         kNotCorrect + kNotImported},
        {"MarkerIsCaseSensitive",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", "vantorelle network adapter\n"}}),
         1,
         kNotCorrect + kNotImported},
        {"MarkerAloneFailsThoughValuesWereGiven",
         {"/I", "/SN=CMD"},
         with(kInputs, {{"VPDInfo.txt", "Vantorelle Network Adapter"}, {"VPDfile.bin", "old"}}),
         1,
         kNotCorrect + kNotImported,
         {},
         kNoLabel},
        {"MarkerWithoutLabelsFails",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", kIDLine + "EEPROM Version\t\t-\tTag: V0  String: 2.42\n"}}),
         1,
         kNotCorrect + kNotImported,
         {},
         kNoLabel},
        {"OnePartNumberLineIsEnough",
         {"/I", "/SN=CMD"},
         with(kInputs, {{"VPDInfo.txt", kIDLine + kPNLabel + "P1\n"}}),
         0,
         kImported + kGenerated,
         regenerated("P1", "", "CMD")},
        {"NulInThePartNumberLineFails",
         {"/I"},
         with(kInputs,
              {{"VPDInfo.txt", kIDLine + kPNLabel + "P1\0X\n"s + kSNLabel + "S1\n"}, {"VPDfile.bin", "old"}}),
         1,
         kNotCorrect + kNotImported,
         {},
         "createVPD: VPDInfo.txt: line 2 holds a NUL byte\n"},
        {"NulInTheIdentifierLineFails",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", "ID\t\t\t:\tVantorelle Network Adapter\0\n"s + kSNLabel + "S1\n"}}),
         1,
         kNotCorrect + kNotImported,
         {},
         "createVPD: VPDInfo.txt: line 1 holds a NUL byte\n"},
        {"NulBeforeTheLabelFails",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", kIDLine + kSNLabel + "S1\n" + "x\0"s + kPNLabel + "P1\n"}}),
         1,
         kNotCorrect + kNotImported,
         {},
         "createVPD: VPDInfo.txt: line 3 holds a NUL byte\n"},
        {"NulInALongLineCountsItOnce",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", kIDLine + std::string(200, 'x') + "\n" + kSNLabel + "S1" +
                                            std::string(100, ' ') + "\0\n"s}}),
         1,
         kNotCorrect + kNotImported,
         {},
         "createVPD: VPDInfo.txt: line 3 holds a NUL byte\n"},
        {"NulInAnotherLineIsIgnored",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt",
                         kIDLine + "EEPROM Version\t\t-\tTag: V0  String: 2\0\n"s + kPNLabel + "P1\n"}}),
         0,
         kImported + kGenerated,
         regenerated("P1", "", "")},
        {"HandWrittenValueEndsAtLineEnd",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", kIDLine + kPNLabel + "ABC\n"}}),
         0,
         kImported + kGenerated,
         regenerated("ABC", "", "")},
        {"CRLFReportImportsNoCarriageReturn",
         {"/I"},
         with(kInputs,
              {{"VPDInfo.txt", kIDLine + kPNLabel + "ABC\r\n" + kPCBLabel + "B2\r\n" + kSNLabel + "S9\r\n"}}),
         0,
         kImported + kGenerated,
         regenerated("ABC", "B2", "S9")},
        {"LabelAtLineEndImportsEmptyValue",
         {"/I", "/PN=CMD", "/SN=CMD"},
         with(kInputs, {{"VPDInfo.txt", kIDLine + kPNLabel + "\n" + kSNLabel}}),
         0,
         kImported + kGenerated,
         regenerated("", "", "")},
        {"FullWidthValuesKeepLastCharacter",
         {"/I"},
         with(kInputs,
              {{"VPDInfo.txt", kIDLine + kPNLabel + k20 + "\n" + kPCBLabel + "ABCDEF\n" + kSNLabel + k20}}),
         0,
         kImported + kGenerated,
         regenerated(k20, "ABCDEF", k20)},
        {"LongerValuesAreCutAtFieldWidth",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", kIDLine + kPCBLabel + "ABCDEFGH\n"}}),
         0,
         kImported + kGenerated,
         regenerated("", "ABCDEF", "")},
        {"LabelAnywhereInLine",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", kIDLine + "x " + kSNLabel + "S1\n"}}),
         0,
         kImported + kGenerated,
         regenerated("", "", "S1")},
        {"LastLineWins",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", kPNLabel + "FIRST\n" + kIDLine + kPNLabel + "LAST\n"}}),
         0,
         kImported + kGenerated,
         regenerated("LAST", "", "")},
        {"CommandLineValuesKeptWhereReportLacksLine",
         {"/PN=CMDPN", "/SN=CMDSN", "/I"},
         with(kInputs, {{"VPDInfo.txt", kIDLine + kSNLabel + "REPSN\n"}}),
         0,
         kImportConflict + kImported + kGenerated,
         regenerated("CMDPN", "", "REPSN")},
        {"PortCountIsNotImported",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", report("P", "B", "S", 2)}}),
         0,
         kImported + kGenerated,
         regenerated("P", "B", "S")},
        {"KeyWithoutLabelIsReportedPerLine",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", kIDLine + "PN\nSN SN\nV1\nPN SN V1\n" + kPCBLabel + "B1\n"}}),
         0,
         kNoPN + kNoSN + kNoPCB + kNoPN + kNoSN + kNoPCB + kImported + kGenerated,
         regenerated("", "B1", "")},
        {"PCBValueHoldingKeysIsStillImported",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", kIDLine + kPCBLabel + "PNSN\n"}}),
         0,
         kNoPN + kNoSN + kImported + kGenerated,
         regenerated("", "PNSN", "")},
        {"LabelSplitAcross79CharacterReadsIsNotFound",
         {"/I"},
         with(kInputs,
              {{"VPDInfo.txt", kIDLine + std::string(60, 'x') + kPNLabel + "ABC\n" + kPCBLabel + "B1\n"}}),
         0,
         kNoPN + kImported + kGenerated,
         regenerated("", "B1", "")},
        {"LongLineIsReadInPieces",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", std::string(79 * 1266, 'x') + kPNLabel + "ABC\n" + kIDLine}}),
         0,
         kImported + kGenerated,
         regenerated("ABC", "", "")},
        {"ControlCharacterInSerialNumberFails",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", kIDLine + kSNLabel + "VT\x1b]0;x\x07\n"}, {"VPDfile.bin", "old"}}),
         1,
         kNotCorrect + kNotImported},
        {"TabInPartNumberFails",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", kIDLine + kPNLabel + "A\tB\n"}}),
         1,
         kNotCorrect + kNotImported},
        {"HighByteInPCBVersionFails",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", kIDLine + kPCBLabel + "\xc3\xa9\n"}}),
         1,
         kNotCorrect + kNotImported},
        {"ControlCharacterOverwrittenByLaterLineIsFine",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", kIDLine + kSNLabel + "BAD\x01\n" + kSNLabel + "GOOD\n"}}),
         0,
         kImported + kGenerated,
         regenerated("", "", "GOOD")},
        {"ControlCharacterBeyondFieldWidthIsNeverTaken",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", kIDLine + kPCBLabel + "ABCDEF\x1b[2J\n"}}),
         0,
         kImported + kGenerated,
         regenerated("", "ABCDEF", "")},
        {"SplitLineImportsTheValueUpToItsEnd",
         {"/I"},
         with(kInputs, {{"VPDInfo.txt", kIDLine + kSNLabel + "AB\nCD\n"}}),
         0,
         kImported + kGenerated,
         regenerated("", "", "AB")},
        {"GenerateFailureAfterImportLeavesReport",
         {"/I"},
         {{"VPDInfo.txt", report("P", "B", "S")}},
         1,
         kImported + "Could not open file baseMAC.dat\n" + kBadMAC,
         {},
         "createVPD: baseMAC.dat: No such file or directory\n"},
        {"DumpWithValueImportsAndGenerates",
         {"/PN=X", "/D", "/I"},
         with(kInputs, {{"VPDInfo.txt", report("P", "", "")}}),
         0,
         kImportConflict + kImported + kGenerated,
         regenerated("P", "", "")},
        {"ClearWinsOverImport",
         {"/I", "/C"},
         with(kInputs, {{"VPDInfo.txt", report("P", "", "")}}),
         0,
         kCleared,
         {{"VPDfile.bin", kZeroBin}}},
    }),
    caseName);

// A report that the tool wrote imports back to the same values: generating
// again from it, with the same inputs and port count, writes the same files.
struct RoundTripCase {
  std::string name, pn, pcb, sn, ports;
  std::string messages; // what the import prints for values that hold a key
};

void PrintTo(const RoundTripCase &c, std::ostream *os) {
  *os << c.name;
}

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, RegeneratesSameFiles) {
  const RoundTripCase &c = GetParam();
  WorkDir dir;
  dir.putAll(kInputs);
  std::vector<std::string> args{"/PORTS=" + c.ports};
  for (const auto &[option, value] : {std::pair{"/PN=", c.pn}, {"/PCB=", c.pcb}, {"/SN=", c.sn}})
    if (!value.empty())
      args.push_back(option + value);
  const Result first = run(dir, args);
  ASSERT_EQ(first.status, 0) << first.out;
  const Files written = dir.all();

  const Result second = run(dir, {"/I", "/PORTS=" + c.ports});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, kBanner + c.messages + kImported + kGenerated);
  EXPECT_EQ(dir.all(), written);

  const Result third = run(dir, {"/I", "/PORTS=" + c.ports});
  EXPECT_EQ(third.out, second.out);
  EXPECT_EQ(dir.all(), written);
}

INSTANTIATE_TEST_SUITE_P(Values, RoundTrip,
                         testing::ValuesIn(std::vector<RoundTripCase>{
                             {"AllEmpty", "", "", "", "4", ""},
                             {"OneCharacterEach", "P", "B", "S", "1", ""},
                             {"Typical", "VNA-2P25-0100", "B3", "VT26120001234", "2", ""},
                             {"FullWidth", k20, "ABCDEF", k20, "4", ""},
                             {"OneShortOfFullWidth", k20.substr(1), "ABCDE", k20.substr(1), "4", ""},
                             {"InnerBlanks", "A B C", "1 2", "S N 1", "2", ""},
                             {"LeadingAndTrailingBlanks", "  PN  ", " B ", "   X", "1", ""},
                             {"OnlyBlanks", "    ", " ", "  ", "4", ""},
                             {"FullWidthWithBlanks", "ABCDEFGHIJ         Z", "A    Z", "          0123456789",
                              "2", ""},
                             {"Punctuation", "A~B-C/D+E", "x.y_z", "#12$%&", "4", ""},
                             {"OnlyPartNumber", "ONLYPN", "", "", "4", ""},
                             {"OnlySerialNumber", "", "", "ONLYSN", "4", ""},
                             {"PCBHoldingKeys", "P", "PN SN", "S", "4", kNoPN + kNoSN},
                             {"SerialHoldingPN", "P", "B", "SPNS", "4", kNoPN},
                             {"PartNumberHoldingKeys", "PNSNV1", "B", "S", "4", ""},
                         }),
                         [](const auto &info) { return info.param.name; });

} // namespace
