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

// Expected once a report is accepted and before any output of generating, so it also appears when
// generating fails afterwards. The wording is compared byte for byte and must stay as the tool
// prints it.
const std::string kImported = "Importing VPD infomation from VPDInfo.txt.\n";
// Closes standard output in the cases where the import itself fails, after either the read error
// or kNotCorrect. A failure to generate after a good import does not print it.
const std::string kNotImported = "Not able to import VPD Infomation.\n";
// Expected when the report could be read but is refused: no marker, no labelled line, a NUL byte
// in a line that matters, or an unprintable or non-ASCII character in a value that is kept.
const std::string kNotCorrect = "VPDInfo.txt is not a correct VPD file.\n";
// Expected for a line that holds the key PN without the full label. It is a notice, not a failure:
// the import goes on, and the status stays 0 if another line supplies a value.
const std::string kNoPN = "Import - Part Number not found.\n";
// Printed once per line however often the key occurs, so "SN SN" gives one message. Where a line
// lacks several labels, this follows kNoPN and precedes kNoPCB.
const std::string kNoSN = "Import - Serial Number not found.\n";
// The key behind this message is V1, the tag, and not the letters PCB: a line holding just "V1" is
// expected to print it.
const std::string kNoPCB = "Import - PCB not found.\n";
// The tool looks for the name in this line, not for its "ID" prefix, and is case-sensitive about
// it. The marker may also come after the labelled lines, as LastLineWins and
// LongLineIsReadInPieces have it.
const std::string kIDLine = "ID\t\t\t:\tVantorelle Network Adapter\n";
// These 32 characters have to be found whole within one read of 79. After 60 filler characters the
// first read ends at "Tag:", and the next begins with " PN", so the key is seen without its label
// and kNoPN is printed.
const std::string kPNLabel = "Part Number\t\t-\tTag: PN  String: ";
// Has 34 characters, tabs included, so a full 20-character value still fits in one read of 79. The
// label may stand anywhere in a line, and the value is what follows it.
const std::string kSNLabel = "Serial Number\t\t-\tTag: SN  String: ";
// Must agree with the line that reportText() builds, down to the tabs and the two blanks before
// "String", or the handwritten reports here would stop resembling generated ones.
const std::string kPCBLabel = "PCB Version\t\t-\tTag: V1  String: ";
// Exactly as wide as the part number and serial number fields, so a reader that loses the last
// character of a full field shows up. k20.substr(1) gives the 19-character neighbour.
const std::string k20 = "ABCDEFGHIJ0123456789";
// Goes to standard error beside kNotCorrect when the marker is there but no label is. Values on
// the command line do not make up for it: MarkerAloneFailsThoughValuesWereGiven passes /SN and
// still expects status 1.
const std::string kNoLabel = "createVPD: VPDInfo.txt: no part number, PCB version or serial number line\n";
// Expected even in a directory without any input files, which shows that the report is opened
// before the inputs are looked for.
const std::string kNoReport = "createVPD: VPDInfo.txt: No such file or directory\n";

// A report as the tool writes it for these values.
std::string report(const std::string &pn, const std::string &pcb, const std::string &sn, unsigned nLAN = 4) {
  // Built by the harness and not by an earlier run, so a fault in the tool's writing cannot hide
  // one in its reading. nLAN matters to PortCountIsNotImported, whose report says 2 ports while
  // the expected files are built without that count.
  return reportFile(image(pn, pcb, sn, nLAN));
}

// What the tool writes when it generates from the given values.
Files regenerated(const std::string &pn, const std::string &pcb, const std::string &sn) {
  // Takes the values as they should stand after the import, already cut and merged. With /PN=CMDPN
  // and /SN=CMDSN given and a report holding just the serial number REPSN, the arguments are
  // "CMDPN", "" and "REPSN".
  return generated(image(pn, pcb, sn));
}

// Holds no state of its own; it ties the test body to the table of cases below.
class Import : public testing::TestWithParam<Case> {};

// A new case needs a row in the table and no code here. Designated initializers must follow the
// order in which Case declares its members, and a member left out keeps its default.
TEST_P(Import, GivesStatusOutputAndFiles) {
  expectRun(GetParam());
}

// A label with nothing after it imports an empty value, which replaces one from the command line;
// a missing label leaves that one alone. Checks apply to the value finally kept, so a bad
// character is harmless if a later line overrides it or it lies beyond the field width.
// kImportConflict is expected where values precede /I, not where they follow it.
// LongLineIsReadInPieces uses 79 * 1266 = 100014 filler characters so that its label starts
// exactly at a read boundary and stays whole.
INSTANTIATE_TEST_SUITE_P(
    Report, Import,
    testing::ValuesIn(std::vector<Case>{
        {.name = "MissingReportFailsBeforeAnyInput",
         .args = {"/I"},
         .before = {},
         .status = 1,
         .out = "Error reading file VPDInfo.txt.\n" + kNotImported,
         .err = kNoReport},
        {.name = "MissingReportLeavesOutputs",
         .args = {"/I", "/PN=X"},
         .before = with(kInputs, {{"VPDfile.bin", "old"}}),
         .status = 1,
         .out = "Error reading file VPDInfo.txt.\n" + kNotImported,
         .err = kNoReport},
        {.name = "ReportThatIsADirectory",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kDir}}),
         .status = 1,
         .out = "Error reading file VPDInfo.txt.\n" + kNotImported,
         .err = "createVPD: VPDInfo.txt: not a regular file\n"},
        {.name = "EmptyReport",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", ""}}),
         .status = 1,
         .out = kNotCorrect + kNotImported},
        {.name = "ReportWithoutMarkerIsRejected",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kPNLabel + "ABC\n"}, {"VPDfile.bin", "old"}}),
         .status = 1,
         .out = kNotCorrect + kNotImported},
        {.name = "MarkerIsCaseSensitive",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", "vantorelle network adapter\n"}}),
         .status = 1,
         .out = kNotCorrect + kNotImported},
        {.name = "MarkerAloneFailsThoughValuesWereGiven",
         .args = {"/I", "/SN=CMD"},
         .before = with(kInputs, {{"VPDInfo.txt", "Vantorelle Network Adapter"}, {"VPDfile.bin", "old"}}),
         .status = 1,
         .out = kNotCorrect + kNotImported,
         .err = kNoLabel},
        {.name = "MarkerWithoutLabelsFails",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + "EEPROM Version\t\t-\tTag: V0  String: 2.42\n"}}),
         .status = 1,
         .out = kNotCorrect + kNotImported,
         .err = kNoLabel},
        {.name = "OnePartNumberLineIsEnough",
         .args = {"/I", "/SN=CMD"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + kPNLabel + "P1\n"}}),
         .status = 0,
         .out = kImported + kGenerated,
         .written = regenerated("P1", "", "CMD")},
        {.name = "NulInThePartNumberLineFails",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + kPNLabel + "P1\0X\n"s + kSNLabel + "S1\n"},
                                  {"VPDfile.bin", "old"}}),
         .status = 1,
         .out = kNotCorrect + kNotImported,
         .err = "createVPD: VPDInfo.txt: line 2 holds a NUL byte\n"},
        {.name = "NulInTheIdentifierLineFails",
         .args = {"/I"},
         .before = with(kInputs,
                        {{"VPDInfo.txt", "ID\t\t\t:\tVantorelle Network Adapter\0\n"s + kSNLabel + "S1\n"}}),
         .status = 1,
         .out = kNotCorrect + kNotImported,
         .err = "createVPD: VPDInfo.txt: line 1 holds a NUL byte\n"},
        {.name = "NulBeforeTheLabelFails",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + kSNLabel + "S1\n" + "x\0"s + kPNLabel + "P1\n"}}),
         .status = 1,
         .out = kNotCorrect + kNotImported,
         .err = "createVPD: VPDInfo.txt: line 3 holds a NUL byte\n"},
        {.name = "NulInALongLineCountsItOnce",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + std::string(200, 'x') + "\n" + kSNLabel + "S1" +
                                                      std::string(100, ' ') + "\0\n"s}}),
         .status = 1,
         .out = kNotCorrect + kNotImported,
         .err = "createVPD: VPDInfo.txt: line 3 holds a NUL byte\n"},
        {.name = "NulInAnotherLineIsIgnored",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + "EEPROM Version\t\t-\tTag: V0  String: 2\0\n"s +
                                                      kPNLabel + "P1\n"}}),
         .status = 0,
         .out = kImported + kGenerated,
         .written = regenerated("P1", "", "")},
        {.name = "HandWrittenValueEndsAtLineEnd",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + kPNLabel + "ABC\n"}}),
         .status = 0,
         .out = kImported + kGenerated,
         .written = regenerated("ABC", "", "")},
        {.name = "CRLFReportImportsNoCarriageReturn",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + kPNLabel + "ABC\r\n" + kPCBLabel + "B2\r\n" +
                                                      kSNLabel + "S9\r\n"}}),
         .status = 0,
         .out = kImported + kGenerated,
         .written = regenerated("ABC", "B2", "S9")},
        {.name = "LabelAtLineEndImportsEmptyValue",
         .args = {"/I", "/PN=CMD", "/SN=CMD"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + kPNLabel + "\n" + kSNLabel}}),
         .status = 0,
         .out = kImported + kGenerated,
         .written = regenerated("", "", "")},
        {.name = "FullWidthValuesKeepLastCharacter",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + kPNLabel + k20 + "\n" + kPCBLabel + "ABCDEF\n" +
                                                      kSNLabel + k20}}),
         .status = 0,
         .out = kImported + kGenerated,
         .written = regenerated(k20, "ABCDEF", k20)},
        {.name = "LongerValuesAreCutAtFieldWidth",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + kPCBLabel + "ABCDEFGH\n"}}),
         .status = 0,
         .out = kImported + kGenerated,
         .written = regenerated("", "ABCDEF", "")},
        {.name = "LabelAnywhereInLine",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + "x " + kSNLabel + "S1\n"}}),
         .status = 0,
         .out = kImported + kGenerated,
         .written = regenerated("", "", "S1")},
        {.name = "LastLineWins",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kPNLabel + "FIRST\n" + kIDLine + kPNLabel + "LAST\n"}}),
         .status = 0,
         .out = kImported + kGenerated,
         .written = regenerated("LAST", "", "")},
        {.name = "CommandLineValuesKeptWhereReportLacksLine",
         .args = {"/PN=CMDPN", "/SN=CMDSN", "/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + kSNLabel + "REPSN\n"}}),
         .status = 0,
         .out = kImportConflict + kImported + kGenerated,
         .written = regenerated("CMDPN", "", "REPSN")},
        {.name = "PortCountIsNotImported",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", report("P", "B", "S", 2)}}),
         .status = 0,
         .out = kImported + kGenerated,
         .written = regenerated("P", "B", "S")},
        {.name = "KeyWithoutLabelIsReportedPerLine",
         .args = {"/I"},
         .before = with(kInputs,
                        {{"VPDInfo.txt", kIDLine + "PN\nSN SN\nV1\nPN SN V1\n" + kPCBLabel + "B1\n"}}),
         .status = 0,
         .out = kNoPN + kNoSN + kNoPCB + kNoPN + kNoSN + kNoPCB + kImported + kGenerated,
         .written = regenerated("", "B1", "")},
        {.name = "PCBValueHoldingKeysIsStillImported",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + kPCBLabel + "PNSN\n"}}),
         .status = 0,
         .out = kNoPN + kNoSN + kImported + kGenerated,
         .written = regenerated("", "PNSN", "")},
        {.name = "LabelSplitAcross79CharacterReadsIsNotFound",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + std::string(60, 'x') + kPNLabel + "ABC\n" +
                                                      kPCBLabel + "B1\n"}}),
         .status = 0,
         .out = kNoPN + kImported + kGenerated,
         .written = regenerated("", "B1", "")},
        {.name = "LongLineIsReadInPieces",
         .args = {"/I"},
         .before = with(kInputs,
                        {{"VPDInfo.txt", std::string(79 * 1266, 'x') + kPNLabel + "ABC\n" + kIDLine}}),
         .status = 0,
         .out = kImported + kGenerated,
         .written = regenerated("ABC", "", "")},
        {.name = "ControlCharacterInSerialNumberFails",
         .args = {"/I"},
         .before = with(kInputs,
                        {{"VPDInfo.txt", kIDLine + kSNLabel + "VT\x1b]0;x\x07\n"}, {"VPDfile.bin", "old"}}),
         .status = 1,
         .out = kNotCorrect + kNotImported},
        {.name = "TabInPartNumberFails",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + kPNLabel + "A\tB\n"}}),
         .status = 1,
         .out = kNotCorrect + kNotImported},
        {.name = "HighByteInPCBVersionFails",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + kPCBLabel + "\xc3\xa9\n"}}),
         .status = 1,
         .out = kNotCorrect + kNotImported},
        {.name = "ControlCharacterOverwrittenByLaterLineIsFine",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + kSNLabel + "BAD\x01\n" + kSNLabel + "GOOD\n"}}),
         .status = 0,
         .out = kImported + kGenerated,
         .written = regenerated("", "", "GOOD")},
        {.name = "ControlCharacterBeyondFieldWidthIsNeverTaken",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + kPCBLabel + "ABCDEF\x1b[2J\n"}}),
         .status = 0,
         .out = kImported + kGenerated,
         .written = regenerated("", "ABCDEF", "")},
        {.name = "SplitLineImportsTheValueUpToItsEnd",
         .args = {"/I"},
         .before = with(kInputs, {{"VPDInfo.txt", kIDLine + kSNLabel + "AB\nCD\n"}}),
         .status = 0,
         .out = kImported + kGenerated,
         .written = regenerated("", "", "AB")},
        {.name = "GenerateFailureAfterImportLeavesReport",
         .args = {"/I"},
         .before = {{"VPDInfo.txt", report("P", "B", "S")}},
         .status = 1,
         .out = kImported + "Could not open file baseMAC.dat\n" + kBadMAC,
         .err = "createVPD: baseMAC.dat: No such file or directory\n"},
        {.name = "DumpWithValueImportsAndGenerates",
         .args = {"/PN=X", "/D", "/I"},
         .before = with(kInputs, {{"VPDInfo.txt", report("P", "", "")}}),
         .status = 0,
         .out = kImportConflict + kImported + kGenerated,
         .written = regenerated("P", "", "")},
        {.name = "ClearWinsOverImport",
         .args = {"/I", "/C"},
         .before = with(kInputs, {{"VPDInfo.txt", report("P", "", "")}}),
         .status = 0,
         .out = kCleared,
         .written = {{"VPDfile.bin", kZeroBin}}},
    }),
    caseName);

// A report that the tool wrote imports back to the same values: generating
// again from it, with the same inputs and port count, writes the same files.
struct RoundTripCase {
  // An empty value means that its option is not passed at all. The port count is text because it
  // goes straight into /PORTS=.
  std::string name, pn, pcb, sn, ports;
  // A serial number of "SPNS" puts PN into a line without that label, hence kNoPN. A part number
  // of "PNSNV1" prints nothing, since its line does carry the PN label and the other keys are then
  // not reported.
  std::string messages; // what the import prints for values that hold a key
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RoundTripCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const RoundTripCase &c, std::ostream *os) {
  *os << c.name;
}

// Keeps no shared state: the working directory belongs to the test body, so cases cannot see each
// other's files.
class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

// The first run generates from options, the second from the report that the first wrote, and the
// third from the report that the second wrote. The third catches a report that is right in its
// values but no longer imports the same way once rewritten.
TEST_P(RoundTrip, RegeneratesSameFiles) {
  const RoundTripCase &c = GetParam();
  WorkDir dir;
  dir.putAll(kInputs);
  // The count is passed in all three runs because a report's port count is not imported; leaving
  // it out of a later run could change the files.
  std::vector<std::string> args{"/PORTS=" + c.ports};
  // The first element spells out std::pair so that the list has a type, which the two braced
  // elements after it then take.
  for (const auto &[option, value] : {std::pair{"/PN=", c.pn}, {"/PCB=", c.pcb}, {"/SN=", c.sn}})
    if (!value.empty())
      args.push_back(option + value);
  const Result first = run(dir, args);
  // Stops the test here, as without a first report the later runs would have nothing to import.
  ASSERT_EQ(first.status, 0) << first.out;
  // The snapshot includes the input files, so a later run that alters or removes one of them fails
  // the comparison as well.
  const Files written = dir.all();

  // No values are given, so whatever reaches the files must come from the report.
  const Result second = run(dir, {"/I", "/PORTS=" + c.ports});
  EXPECT_EQ(second.status, 0);
  // The key messages come before kImported because they arise while the lines are being read.
  // Comparing the whole output also rules out a stray kImportConflict.
  EXPECT_EQ(second.out, kBanner + c.messages + kImported + kGenerated);
  // Compares names as well as contents, so a leftover temporary file fails the test just as a
  // changed byte does.
  EXPECT_EQ(dir.all(), written);

  // Measured against the second run and not the first, whose output has no import messages.
  const Result third = run(dir, {"/I", "/PORTS=" + c.ports});
  EXPECT_EQ(third.out, second.out);
  EXPECT_EQ(dir.all(), written);
}

// The rows cover each way a field can be filled. A short value such as "B3" returns from the
// report with its blank padding and must fill the same six bytes again. An empty one must come
// back as zero bytes, while one made of blanks must stay blanks, which is why AllEmpty and
// OnlyBlanks are separate. Lengths of 19 and 20, and of 5 and 6, sit at the field widths. The
// names become test names, so they must be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Values, RoundTrip,
    testing::ValuesIn(std::vector<RoundTripCase>{
        {.name = "AllEmpty", .pn = "", .pcb = "", .sn = "", .ports = "4", .messages = ""},
        {.name = "OneCharacterEach", .pn = "P", .pcb = "B", .sn = "S", .ports = "1", .messages = ""},
        {.name = "Typical",
         .pn = "VNA-2P25-0100",
         .pcb = "B3",
         .sn = "VT26120001234",
         .ports = "2",
         .messages = ""},
        {.name = "FullWidth", .pn = k20, .pcb = "ABCDEF", .sn = k20, .ports = "4", .messages = ""},
        {.name = "OneShortOfFullWidth",
         .pn = k20.substr(1),
         .pcb = "ABCDE",
         .sn = k20.substr(1),
         .ports = "4",
         .messages = ""},
        {.name = "InnerBlanks", .pn = "A B C", .pcb = "1 2", .sn = "S N 1", .ports = "2", .messages = ""},
        {.name = "LeadingAndTrailingBlanks",
         .pn = "  PN  ",
         .pcb = " B ",
         .sn = "   X",
         .ports = "1",
         .messages = ""},
        {.name = "OnlyBlanks", .pn = "    ", .pcb = " ", .sn = "  ", .ports = "4", .messages = ""},
        {.name = "FullWidthWithBlanks",
         .pn = "ABCDEFGHIJ         Z",
         .pcb = "A    Z",
         .sn = "          0123456789",
         .ports = "2",
         .messages = ""},
        {.name = "Punctuation",
         .pn = "A~B-C/D+E",
         .pcb = "x.y_z",
         .sn = "#12$%&",
         .ports = "4",
         .messages = ""},
        {.name = "OnlyPartNumber", .pn = "ONLYPN", .pcb = "", .sn = "", .ports = "4", .messages = ""},
        {.name = "OnlySerialNumber", .pn = "", .pcb = "", .sn = "ONLYSN", .ports = "4", .messages = ""},
        {.name = "PCBHoldingKeys",
         .pn = "P",
         .pcb = "PN SN",
         .sn = "S",
         .ports = "4",
         .messages = kNoPN + kNoSN},
        {.name = "SerialHoldingPN", .pn = "P", .pcb = "B", .sn = "SPNS", .ports = "4", .messages = kNoPN},
        {.name = "PartNumberHoldingKeys",
         .pn = "PNSNV1",
         .pcb = "B",
         .sn = "S",
         .ports = "4",
         .messages = ""},
    }),
    [](const auto &info) { return info.param.name; });

} // namespace
