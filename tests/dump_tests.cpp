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
using namespace harness::listing;
using namespace std::string_literals;

namespace {

// The report expected from a run over the unchanged kFullDump. Fields not set here keep the
// defaults of ReportFields, so a change to kFullDump has to be followed here by hand.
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

// The lines that every listing must hold, for the cases about other lines:
// they come first, so that the case's own lines come later and win.
const std::string kRequiredLines =
    kPN + "VNA-2P25-0100\n" + kSN + "VT26120001234\n" + kVA + "2\n" + kV2 + "02A0B1C2D3E0\n";

// The case's lines go after the required ones because the last line with a label wins. With kPN +
// "LAST\n" passed in, the listing holds two PN lines and the report shows LAST. kRequiredLines
// carries no marker, so the lines passed in have to bring one or the dump is refused.
std::string completed(const std::string &lines) {
  return kRequiredLines + lines;
}

// The report of a completed listing, with the case's changes.
ReportFields completedWith(void (*change)(ReportFields &)) {
  // These four values repeat those in kRequiredLines and must change together with them. The
  // change runs last, so it can override any of them; it is a plain function pointer, so a lambda
  // passed here cannot capture anything.
  ReportFields f;
  f.partNumber = "VNA-2P25-0100";
  f.serialNumber = "VT26120001234";
  f.totalLAN = "2";
  f.mac1 = "02A0B1C2D3E0";
  change(f);
  return f;
}

// The listing without its first line that holds the text.
std::string withoutLine(const std::string &dump, const std::string &text) {
  // The text must occur in the dump, in a line that ends with a newline, since both ends of the
  // cut are found from this position. For "a\nPN x\nb\n" and "PN", at is 2, begin is 2 and the
  // next newline is at 6, which leaves "a\nb\n".
  const size_t at = dump.find(text);
  // Without a newline before the text, the line is the first one and the cut starts at 0;
  // otherwise it starts just after that newline, which stays as the end of the line before.
  const size_t begin = dump.rfind('\n', at) == std::string::npos ? 0 : dump.rfind('\n', at) + 1;
  return dump.substr(0, begin) + dump.substr(dump.find('\n', at) + 1);
}

const std::string kVstLine = "vst: start\n";
// The messages here are compared with the program's output as whole strings, so they have to match
// it byte for byte, spelling, leading blanks and line ends included.
const std::string kProcessing = "Processing VPD infomation from VST tool ...\n";
const std::string kSaved = "VPD infomation is saved to VPDInfo.txt.\n";
const std::string kNotCorrect = "vpd_vtl_dump.txt is not a correct VPD file.\n";
// The reason for a listing that has the marker but no known label. Once a single label is found,
// the reason names the first missing required line instead.
const std::string kNoLabel = "createVPD: vpd_vtl_dump.txt: no line carries a label\n";
const std::string kBadTimeout = "createVPD: CREATEVPD_TOOL_TIMEOUT: not a number of seconds\n";
// The arguments expected when the device name is vna0, including the cases where white space
// around the name has been trimmed off.
const std::vector<std::string> kDefaultArgs = {"-d", "vna0", "-vpd"};

// The defaults describe a run that succeeds, except that written names no report; success() adds
// it, and cases built without that helper have to list it themselves. The suites further down use
// designated initializers, which must follow the order of the members, so moving a member can stop
// them from compiling.
struct DumpCase {
  std::string name;
  std::optional<int> vstStatus = 0;            // nullopt: no vst on PATH
  std::optional<std::string> dump = kFullDump; // nullopt: no vtlburn on PATH
  // The value for VTL_DEV_NAME; nullopt stands for a variable that is not set, which the program
  // treats differently from one that is set but blank.
  std::optional<std::string> devName = "vna0";
  std::vector<std::string> args = {"/D"};
  Files before = {};
  int status = 0;
  std::string out = kVstLine + kProcessing + kSaved;
  Files written = {};                                                 // besides the dump file
  std::optional<std::vector<std::string>> vtlburnArgs = kDefaultArgs; // nullopt: never run
  // When false, vtlburn is found on PATH but may not be executed. The test body then expects an
  // empty dump file and no recorded arguments, whatever dump and vtlburnArgs say.
  bool bExecutable = true;
  // The run creates or empties the dump file, which then holds what vtlburn printed.
  bool bDumpFileWritten = true;
  std::string err = {};
  std::string vtlburnEnd = {};
  std::string vstEnd = {}; // runs in vst before it exits
  // Kept as text and not as a number, so that cases can also pass forms such as "2.5e-1" or the
  // invalid "5s".
  std::optional<std::string> toolTimeout = std::nullopt;
};

// GoogleTest finds this overload by its name and uses it when it prints the parameter, which keeps
// whole listings out of the failure messages.
void PrintTo(const DumpCase &c, std::ostream *os) {
  *os << c.name;
}

class Dump : public testing::TestWithParam<DumpCase> {};

TEST_P(Dump, GivesStatusOutputAndFiles) {
  const DumpCase &c = GetParam();
  const StandInTools tools(c.vstStatus, c.dump, c.bExecutable, c.vtlburnEnd, c.vstEnd);
  // A copy, since the parameter is const and the expected dump file still has to be added.
  Files written = c.written;
  // If vtlburn cannot run, the dump file is expected to be empty and not to keep its old text.
  // Otherwise an old but complete listing could pass for the current adapter's data, as the
  // VtlburnMissing case checks.
  if (c.bDumpFileWritten)
    written["vpd_vtl_dump.txt"] = c.dump && c.bExecutable ? *c.dump : "";
  Environment env = tools.environment(c.devName);
  env.toolTimeout = c.toolTimeout;
  expectRun(Case{c.name, c.args, c.before, c.status, c.out, written, c.err, env});
  // Arguments are recorded only by a vtlburn that started, so a tool that may not be executed is
  // expected to leave none, even though the case keeps the default list.
  EXPECT_EQ(tools.vtlburnArgs(), c.bExecutable ? c.vtlburnArgs : std::nullopt);
}

// Keeps the default status 0 and the default output, and adds the report text made from the given
// fields. Cases that expect a warning or another output change it afterwards through tweak().
DumpCase success(std::string name, std::string dump, ReportFields report) {
  DumpCase c;
  c.name = std::move(name);
  c.dump = std::move(dump);
  c.written = {{"VPDInfo.txt", reportText(report)}};
  return c;
}

// Expects status 1 and no new report. The other defaults stay: vtlburn is still expected to run
// and the dump file to be written, so a case that stops earlier must reset both vtlburnArgs and
// bDumpFileWritten.
DumpCase failure(std::string name, std::string out) {
  DumpCase c;
  c.name = std::move(name);
  c.status = 1;
  c.out = std::move(out);
  return c;
}

// Takes the case by value and returns the changed copy, so that a case can be built and altered
// inside the initializer list. It is a template because each lambda has a type of its own.
template <typename Change> DumpCase tweak(DumpCase c, Change change) {
  change(c);
  return c;
}

// A device name that names no device ends the dump before vtlburn runs, and
// the reason says what is wrong with it.
DumpCase badDeviceName(std::string name, std::string devName, const std::string &reason) {
  // The expected output already holds the vst line and the processing line: the name's content is
  // judged only after vst has run, while a name that is not set at all stops the run before that.
  DumpCase c = failure(std::move(name), kVstLine + kProcessing + " Could not get the VTL_DEV_NAME.\n");
  c.devName = std::move(devName);
  c.err = "createVPD: VTL_DEV_NAME: " + reason + "\n";
  // Both files exist beforehand and neither is listed as written, so a run that emptied the dump
  // file before it checked the name would be noticed.
  c.before = {{"VPDInfo.txt", "old report"}, {"vpd_vtl_dump.txt", "old dump"}};
  c.vtlburnArgs = std::nullopt;
  c.bDumpFileWritten = false;
  return c;
}

const std::string kEmptyName = "empty, or only white space";
// The test for the dash comes after the trimming, so "  --help" is refused for the same reason as
// "-rf".
const std::string kOptionName = "begins with '-', which vtlburn would take for an option";
// Applies to what is left after trimming: a tab inside the name is refused, whereas the blanks in
// "vna0 port 1" are accepted.
const std::string kUnprintableName = "holds a byte that is not printable ASCII";

// The last two cases depend on long lines being read in pieces of 79 characters. After 60 filler
// characters the PN label starts in one piece and ends in the next, so it is not found and only V1
// changes the report. After 79 * 20000 characters, which is 1580000, the label starts a new piece
// and is found.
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
                // The complaint about the conflicting flags comes first in the output, then the
                // dump runs as usual and the status stays 0.
                c.args = {"/D", "/I"};
                c.out = kImportConflict + kVstLine + kProcessing + kSaved;
              }),
        tweak(failure("NotRoot", kVstLine + "Please log in as root. Exit.\n"),
              [](DumpCase &c) {
                // Status 1 is how vst says that the user is not root, and it ends the run before
                // the processing line. Other outcomes, such as status 2, a signal or a missing
                // vst, let the dump go on.
                c.vstStatus = 1;
                c.before = {{"VPDInfo.txt", "old"}, {"vpd_vtl_dump.txt", "old dump"}};
                c.vtlburnArgs = std::nullopt;
                c.bDumpFileWritten = false;
              }),
        tweak(success("VstStatusTwoGoesOn", kFullDump, fullDumpReport()),
              [](DumpCase &c) { c.vstStatus = 2; }),
        tweak(success("VstKilledGoesOn", kFullDump, fullDumpReport()),
              [](DumpCase &c) {
                // A killed vst gives a reason on standard error but does not change the status,
                // since the listing comes from vtlburn.
                c.vstStatus = StandInTools::kKilled;
                c.err = "createVPD: vst: killed by signal 9\n";
              }),
        tweak(success("VstMissingGoesOn", kFullDump, fullDumpReport()),
              [](DumpCase &c) {
                // Without vst its own line is missing from the output, so the processing line
                // comes first, and the reason goes to standard error.
                c.vstStatus = std::nullopt;
                c.out = kProcessing + kSaved;
                c.err = "createVPD: vst: cannot be started: No such file or directory\n";
              }),
        tweak(success("DeviceNameTrimmed", kFullDump, fullDumpReport()),
              [](DumpCase &c) { c.devName = " \t\n\v\f\rvna0 \t\r\n"; }),
        tweak(success("DeviceNameWithInnerBlankIsOneArgument", kFullDump, fullDumpReport()),
              [](DumpCase &c) {
                // Only the blanks at the ends are removed. The rest must reach vtlburn as one
                // argument: split at its blanks, the name would turn into the three arguments
                // vna0, port and 1.
                c.devName = "  vna0 port 1  ";
                c.vtlburnArgs = {{"-d", "vna0 port 1", "-vpd"}};
              }),
        tweak(success("ShellCharactersRunNothing", kFullDump, fullDumpReport()),
              [](DumpCase &c) {
                // The name must arrive at vtlburn unchanged, semicolon included. If a shell ever
                // parsed the command line, it would run touch and leave a file called pwned
                // behind.
                c.devName = "x; touch pwned";
                c.vtlburnArgs = {{"-d", "x; touch pwned", "-vpd"}};
              }),
        tweak(success("CommandSubstitutionRunsNothing", kFullDump, fullDumpReport()),
              [](DumpCase &c) {
                // Covers further shell syntax in one name: two forms of command substitution, a
                // pipe and a redirection. Each uses a file name of its own, so a stray file shows
                // which one was acted on.
                c.devName = "$(touch pwned) `touch pwned2` | touch pwned3 > out";
                c.vtlburnArgs = {{"-d", "$(touch pwned) `touch pwned2` | touch pwned3 > out", "-vpd"}};
              }),
        badDeviceName("EmptyDeviceName", "", kEmptyName),
        badDeviceName("WhiteSpaceOnlyDeviceName", " \t ", kEmptyName),
        badDeviceName("DeviceNameThatIsAnOption", "-rf", kOptionName),
        badDeviceName("DeviceNameThatIsAnOptionAfterBlanks", "  --help", kOptionName),
        badDeviceName("DeviceNameWithTab", "vna\t0", kUnprintableName),
        badDeviceName("DeviceNameWithEscape", "vna0\x1b[2J", kUnprintableName),
        badDeviceName("DeviceNameWithHighByte", "vna0\xc3\xa9", kUnprintableName),
        tweak(failure("NoDeviceName", " Could not get the VTL_DEV_NAME.\n"),
              [](DumpCase &c) {
                // Neither the vst line nor the processing line is expected here, because an unset
                // variable is noticed before any tool starts. No reason is expected on standard
                // error either.
                c.devName = std::nullopt;
                c.vtlburnArgs = std::nullopt;
                c.bDumpFileWritten = false;
              }),
        tweak(success("ImageFileNeverTouched", kFullDump, fullDumpReport()),
              [](DumpCase &c) {
                // The image file must keep its content. The old report is 5000 bytes long so that
                // writing a shorter one over it, without dropping the rest, would leave a tail
                // that the comparison finds.
                c.before = {{"VPDfile.bin", "old image"}, {"VPDInfo.txt", std::string(5000, 'o')}};
              }),
        tweak(failure("VtlburnMissing", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                c.dump = std::nullopt;
                c.vtlburnArgs = std::nullopt;
                // The old dump file is a complete, valid listing. The run may still not build a
                // report from it: the file ends up empty and the old report stays.
                c.before = {{"vpd_vtl_dump.txt", kFullDump}, {"VPDInfo.txt", "old"}};
                c.err = "createVPD: vtlburn: cannot be started: No such file or directory\n";
              }),
        tweak(failure("VtlburnNotExecutable", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                // Differs from a missing vtlburn in the system's reason, which is Permission
                // denied and not No such file or directory.
                c.bExecutable = false;
                c.before = {{"vpd_vtl_dump.txt", kFullDump}};
                c.err = "createVPD: vtlburn: cannot be started: Permission denied\n";
              }),
        tweak(failure("VtlburnFailingAfterPartialListing", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                // The listing stops after PN, so SN would be missing too, but the reason names the
                // exit status: how the tool ended is judged before what it printed.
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
                // Unprintable bytes in a value make the dump fail; they are not dropped or
                // replaced. Only the value finally kept counts: the cases below accept such a byte
                // in a line that a later one overrides, and behind the single character taken for
                // VA. No reason is expected on standard error.
                c.dump = completed(kMarker + kPN + "VNA-1\n" + kSN + "VT\x1b]0;x\x07\n");
                c.before = {{"VPDInfo.txt", "old report"}};
              }),
        tweak(failure("HighByteInValueFails", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) { c.dump = completed(kMarker + kID + "Vantorelle \xa0\n"); }),
        tweak(failure("TabInValueFails", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) { c.dump = completed(kMarker + kV1 + "B\t3\n"); }),
        tweak(success("ControlCharacterOverwrittenByLaterLineIsFine", kFullDump, fullDumpReport()),
              [](DumpCase &c) { c.dump = kSN + "VT\x01\n" + kFullDump; }),
        tweak(success("ControlCharacterBeyondFieldWidthIsNeverTaken", kFullDump, fullDumpReport()),
              [](DumpCase &c) { c.dump = kFullDump + kVA + "2\x1b\n"; }),
        tweak(failure("DumpWithoutMarkerFails", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                // The labels and values are all still there, which shows that the marker is a
                // condition of its own.
                c.dump = withoutLine(kFullDump, kMarker);
                c.before = {{"VPDInfo.txt", "old"}};
              }),
        tweak(failure("EmptyDumpFails", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) { c.dump = ""; }),
        tweak(failure("DumpFileCannotBeReplaced",
                      kVstLine + kProcessing + "Error writing file vpd_vtl_dump.txt.\n"),
              [](DumpCase &c) {
                // A directory stands where the dump file belongs. vtlburn is still expected to run
                // with its default arguments, because its listing goes into a separate new file
                // and only putting that file in place fails.
                c.before = {{"vpd_vtl_dump.txt", kDir}, {"VPDInfo.txt", "old report"}};
                c.bDumpFileWritten = false;
                c.err = "createVPD: vpd_vtl_dump.txt: Is a directory\n";
              }),
        tweak(failure("ReportCannotBeWritten", kVstLine + kProcessing + "Error writing file VPDInfo.txt.\n"),
              [](DumpCase &c) {
                // Only the last step fails here: the new listing is already in the dump file,
                // which is therefore still expected as written.
                c.before = {{"VPDInfo.txt", kDir}};
                c.err = "createVPD: VPDInfo.txt: Is a directory\n";
              }),
        success("MarkerAnywhereInLine", completed("x VPD-KEYWORD x\n" + kPN + "P1\n"),
                completedWith([](ReportFields &f) { f.partNumber = "P1"; })),
        tweak(failure("MarkerAloneFails", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                // The marker counts even without a line end after it, so the run gets as far as
                // looking for labels and reports that there is none.
                c.dump = "VPD-KEYWORD";
                c.before = {{"VPDInfo.txt", "old report"}};
                c.err = kNoLabel;
              }),
        tweak(failure("MarkerWithOtherLinesOnlyFails", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                // A line with an unknown keyword such as RV does not count as a label, so the
                // reason is the same as for the marker alone.
                c.dump = kMarker + "RV  checksum  0x3c\n";
                c.err = kNoLabel;
              }),
        // A listing must hold the lines for PN, SN, VA and V2; the reason names
        // the first one missing.
        tweak(failure("OneLabelIsNotEnough", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                // V1 is a known label but not a required one. It gets the listing past the check
                // for having any label, and PN is then the first required line missing.
                c.dump = kMarker + kV1 + "B1\n";
                c.before = {{"VPDInfo.txt", "old report"}};
                c.err = "createVPD: vpd_vtl_dump.txt: no line for PN\n";
              }),
        tweak(failure("NulInAValueLineFails", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                c.dump = kMarker + kPN + "VNA\0-2P25\n"s + kSN + "S1\n";
                c.before = {{"VPDInfo.txt", "old report"}};
                c.err = "createVPD: vpd_vtl_dump.txt: line 2 holds a NUL byte\n";
              }),
        tweak(failure("NulInTheMarkerLineFails", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                // The NUL stands before the marker, in the second line. The expected reason is the
                // NUL and not a missing marker, so the marker must be recognized behind it.
                c.dump = kPN + "P1\n" + "\0"s + kMarker;
                c.err = "createVPD: vpd_vtl_dump.txt: line 2 holds a NUL byte\n";
              }),
        tweak(failure("NulBeforeALabelFails", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                c.dump = kMarker + kPN + "P1\n" + "x\0"s + kSN + "S1\n";
                c.err = "createVPD: vpd_vtl_dump.txt: line 3 holds a NUL byte\n";
              }),
        success("NulInAnotherLineIsIgnored", completed(kMarker + "RV  checksum \0\n"s + kPN + "P1\n"),
                completedWith([](ReportFields &f) { f.partNumber = "P1"; })),
        // SN is the first of the required lines missing; VA and V2 are too.
        tweak(failure("MissingSerialNumberLineIsNotCorrect", kVstLine + kProcessing + kNotCorrect),
              [](DumpCase &c) {
                c.dump = kMarker + kPN + "P1\n" + kV1 + "B1\n";
                c.before = {{"VPDInfo.txt", "old report"}};
                c.err = "createVPD: vpd_vtl_dump.txt: no line for SN\n";
              }),
        success("ValuesEndAtLineEnd", completed(kMarker + kPN + "P1\r\n" + kSN + "S 1 \n" + kV0 + "\n"),
                completedWith([](ReportFields &f) {
                  // A value ends at a carriage return as well as at a newline, so "P1\r\n" gives
                  // P1. Blanks before the line end belong to the value, so the serial number keeps
                  // its trailing one.
                  f.partNumber = "P1";
                  f.serialNumber = "S 1 ";
                })),
        success("ValuesCutAtFieldWidth",
                completed(kMarker + kV1 + "ABCDEFGH\n" + kVA + "42\n" + kV2 + "0123456789ABCDEF\n" + kPN +
                          "ABCDEFGHIJ0123456789\n"),
                completedWith([](ReportFields &f) {
                  // Each value is cut to the width of its field: V1 keeps 6 of 8 characters, VA 1
                  // of 2 and V2 12 of 16, while the 20 characters of the part number fit whole.
                  f.pcbVersion = "ABCDEF";
                  f.totalLAN = "4";
                  f.mac1 = "0123456789AB";
                  f.partNumber = "ABCDEFGHIJ0123456789";
                })),
        // A label without a value still counts as the keyword's line.
        success("LabelAtEndOfFile", completed(kMarker + kSN),
                completedWith([](ReportFields &f) { f.serialNumber = ""; })),
        success("LastLineWins", completed(kPN + "FIRST\n" + kMarker + kPN + "LAST\n"),
                completedWith([](ReportFields &f) { f.partNumber = "LAST"; })),
        // The line is PN's, so SN keeps its own line's value.
        success("FirstLabelInTableOrderWins", completed(kMarker + kSN + kPN + "X"),
                completedWith([](ReportFields &f) { f.partNumber = "X"; })),
        success("LabelAnywhereInLine", completed(kMarker + "  " + kV3 + "02A0B1C2D3E1\n"),
                completedWith([](ReportFields &f) { f.mac2 = "02A0B1C2D3E1"; })),
        success("LabelsAreExact",
                completed(kMarker + "pn             Part Number             lower\n" + "PN" +
                          std::string(12, ' ') + "Part Number" + std::string(14, ' ') + "shifted\n" + kV1 +
                          "B1\n"),
                completedWith([](ReportFields &f) { f.pcbVersion = "B1"; })),
        success("BoardIdReplacesIdentifier", completed(kMarker + kID + "Other Board\n"),
                completedWith([](ReportFields &f) { f.id = "Other Board"; })),
        success("LabelSplitAcross79CharacterReadsIsNotFound",
                completed(kMarker + std::string(60, 'x') + kPN + "P1\n" + kV1 + "B1\n"),
                completedWith([](ReportFields &f) { f.pcbVersion = "B1"; })),
        success("LongDumpReadInPieces", completed(std::string(79 * 20000, 'x') + kPN + "P1\n" + kMarker),
                completedWith([](ReportFields &f) { f.partNumber = "P1"; })),
    }),
    [](const auto &info) { return info.param.name; });

// Each line that a listing must hold, missing from a whole listing: the dump
// is not correct, the old report stays, and the reason names the line.
INSTANTIATE_TEST_SUITE_P(RequiredLine, Dump,
                         testing::ValuesIn(std::vector<DumpCase>{
                             {.name = "PartNumberMissing",
                              .dump = withoutLine(kFullDump, kPN),
                              .before = {{"VPDInfo.txt", "old report"}},
                              .status = 1,
                              .out = kVstLine + kProcessing + kNotCorrect,
                              .err = "createVPD: vpd_vtl_dump.txt: no line for PN\n"},
                             {.name = "SerialNumberMissing",
                              .dump = withoutLine(kFullDump, kSN),
                              .before = {{"VPDInfo.txt", "old report"}},
                              .status = 1,
                              .out = kVstLine + kProcessing + kNotCorrect,
                              .err = "createVPD: vpd_vtl_dump.txt: no line for SN\n"},
                             {.name = "PortCountMissing",
                              .dump = withoutLine(kFullDump, kVA),
                              .before = {{"VPDInfo.txt", "old report"}},
                              .status = 1,
                              .out = kVstLine + kProcessing + kNotCorrect,
                              .err = "createVPD: vpd_vtl_dump.txt: no line for VA\n"},
                             {.name = "FirstAddressMissing",
                              .dump = withoutLine(kFullDump, kV2),
                              .before = {{"VPDInfo.txt", "old report"}},
                              .status = 1,
                              .out = kVstLine + kProcessing + kNotCorrect,
                              .err = "createVPD: vpd_vtl_dump.txt: no line for V2\n"},
                             {.name = "MarkerAndIdentifierOnly",
                              .dump = kMarker + kID + "Vantorelle Network Adapter\n",
                              .before = {{"VPDInfo.txt", "old report"}},
                              .status = 1,
                              .out = kVstLine + kProcessing + kNotCorrect,
                              .err = "createVPD: vpd_vtl_dump.txt: no line for PN\n"},
                         }),
                         [](const auto &info) { return info.param.name; });

// CREATEVPD_TOOL_TIMEOUT bounds each tool's run: a vtlburn that runs longer
// is ended and its dump is not correct, a vst that does is ended and the dump
// goes on. A value that is no number of seconds ends the run before anything
// is touched.
INSTANTIATE_TEST_SUITE_P(ToolTimeout, Dump,
                         testing::ValuesIn(std::vector<DumpCase>{
                             {.name = "VtlburnRunningLongerIsEnded",
                              .before = {{"VPDInfo.txt", "old report"}},
                              .status = 1,
                              .out = kVstLine + kProcessing + kNotCorrect,
                              .err = "createVPD: vtlburn: ran longer than 0.3 s\n",
                              .vtlburnEnd = "sleep 10\n",
                              .toolTimeout = "0.3"},
                             {.name = "TimeOutShownAsItsValue",
                              .status = 1,
                              .out = kVstLine + kProcessing + kNotCorrect,
                              .err = "createVPD: vtlburn: ran longer than 0.25 s\n",
                              .vtlburnEnd = "sleep 10\n",
                              .toolTimeout = "2.5e-1"},
                             {.name = "VstRunningLongerIsEndedAndTheDumpGoesOn",
                              .written = {{"VPDInfo.txt", reportText(fullDumpReport())}},
                              .err = "createVPD: vst: ran longer than 0.3 s\n",
                              .vstEnd = "sleep 10\n",
                              .toolTimeout = "0.3"},
                             {.name = "ToolsWithinTheTimeOutRunToTheirEnd",
                              .written = {{"VPDInfo.txt", reportText(fullDumpReport())}},
                              .vtlburnEnd = "sleep 0.2\n",
                              .vstEnd = "sleep 0.2\n",
                              .toolTimeout = "5"},
                             {.name = "TimeOutThatIsNoNumberRunsNoTool",
                              .before = {{"VPDInfo.txt", "old report"}, {"vpd_vtl_dump.txt", "old dump"}},
                              .status = 1,
                              .out = "",
                              .vtlburnArgs = std::nullopt,
                              .bDumpFileWritten = false,
                              .err = kBadTimeout,
                              .toolTimeout = "5s"},
                         }),
                         [](const auto &info) { return info.param.name; });

// With standard error in the same pipe as standard output, as 2>&1 puts it,
// each reason comes right after the line of standard output that it
// explains, and a tool's own lines where the tool printed them.
struct MergedCase {
  std::string name;
  std::optional<int> vstStatus = 0;
  // Not optional, unlike in DumpCase: these cases always have a vtlburn that can be started.
  std::string dump = kFullDump;
  std::string devName = "vna0";
  std::string vtlburnEnd = {};
  std::optional<std::string> toolTimeout = std::nullopt;
  // Failure is the default because the cases are mainly about reasons for one; VstKilled sets 0,
  // since the dump goes on after it.
  int status = 1;
  std::string merged; // what follows the banner
};

void PrintTo(const MergedCase &c, std::ostream *os) {
  *os << c.name;
}

class MergedOutput : public testing::TestWithParam<MergedCase> {};

// The order can only come out right if the program passes on its pending standard output before it
// writes a reason or starts a tool. Output to a pipe is normally buffered, so text held back would
// appear after the reason it should precede.
TEST_P(MergedOutput, PutsEachReasonAfterItsLine) {
  const MergedCase &c = GetParam();
  const StandInTools tools(c.vstStatus, c.dump, true, c.vtlburnEnd);
  WorkDir dir;
  Environment env = tools.environment(c.devName);
  env.toolTimeout = c.toolTimeout;
  env.bErrorIntoOutput = true;
  const Result result = run(dir, {"/D"}, env);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, kBanner + c.merged);
  // Standard error shares the pipe with standard output, so nothing may arrive separately.
  EXPECT_EQ(result.err, "");
}

// In VtlburnFailing the tool's own message comes before the line that calls the dump incorrect,
// because the tool writes it while it runs, and the program's reason with the exit status follows
// that line.
INSTANTIATE_TEST_SUITE_P(
    Reasons, MergedOutput,
    testing::ValuesIn(std::vector<MergedCase>{
        {.name = "VstKilled",
         .vstStatus = StandInTools::kKilled,
         .status = 0,
         .merged = kVstLine + "createVPD: vst: killed by signal 9\n" + kProcessing + kSaved},
        {.name = "DeviceNameRefused",
         .devName = "-rf",
         .merged = kVstLine + kProcessing + " Could not get the VTL_DEV_NAME.\n" +
                   "createVPD: VTL_DEV_NAME: " + kOptionName + "\n"},
        {.name = "RequiredLineMissing",
         .dump = withoutLine(kFullDump, kV2),
         .merged = kVstLine + kProcessing + kNotCorrect + "createVPD: vpd_vtl_dump.txt: no line for V2\n"},
        {.name = "VtlburnFailing",
         .vtlburnEnd = "echo 'vtlburn: no such device' >&2\nexit 3\n",
         .merged = kVstLine + kProcessing + "vtlburn: no such device\n" + kNotCorrect +
                   "createVPD: vtlburn: exited with status 3\n"},
        {.name = "VtlburnRunningLonger",
         .vtlburnEnd = "sleep 10\n",
         .toolTimeout = "0.3",
         .merged = kVstLine + kProcessing + kNotCorrect + "createVPD: vtlburn: ran longer than 0.3 s\n"},
    }),
    [](const auto &info) { return info.param.name; });

// The dump file is replaced by a new file, never written through a link: a
// link to another user's file leaves that file alone, a link to a device
// cannot hang the run.
TEST(DumpFile, LinkInItsPlaceIsReplaced) {
  const StandInTools tools(0, kFullDump);
  // The target lives in a directory of its own, so a write through the link would show there and
  // not in the working directory.
  WorkDir outside;
  outside.put("precious", "another user's file");
  for (const std::string &target : {(outside.path() / "precious").string(), std::string("/dev/zero")}) {
    WorkDir dir;
    dir.put("vpd_vtl_dump.txt", symlinkTo(target));
    const Result result = run(dir, {"/D"}, tools.environment("vna0"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kBanner + kVstLine + kProcessing + kSaved);
    // The dump file must now hold the listing itself. Its content is the same for both targets,
    // which shows that the link's target played no part.
    EXPECT_EQ(dir.all(),
              (Files{{"vpd_vtl_dump.txt", kFullDump}, {"VPDInfo.txt", reportText(fullDumpReport())}}));
  }
  EXPECT_EQ(outside.all(), (Files{{"precious", "another user's file"}}));
}

// With standard output closed, the tool's own lines cannot land in the dump
// file, and the lost lines make the status 1. vst writes into a pipe of the
// run's, so it never meets the closed descriptor itself.
TEST(DumpFile, ClosedStandardOutputNeverReachesIt) {
  const StandInTools tools(0, kFullDump);
  WorkDir dir;
  Environment env = tools.environment("vna0");
  // Closes descriptor 1 for the run. The system hands out the lowest free number to the next file
  // opened, so without care the dump file could become descriptor 1 and collect the program's own
  // messages.
  env.stdoutFd = -1;
  const Result result = run(dir, {"/D"}, env);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "createVPD: write error: Bad file descriptor\n");
  // Both files are expected complete: the lost output changes the status but does not undo or stop
  // the dump.
  EXPECT_EQ(dir.all(),
            (Files{{"vpd_vtl_dump.txt", kFullDump}, {"VPDInfo.txt", reportText(fullDumpReport())}}));
}

// vtlburn gets the run's locked descriptor of the directory, once, so that
// the lock lasts as long as it runs; and it writes into the dump's
// replacement, never the old dump.
TEST(DumpFile, VtlburnHoldsTheDirectoryAndWritesTheNewDump) {
  const StandInTools tools(0, kFullDump);
  WorkDir dir;
  dir.put("vpd_vtl_dump.txt", "old dump");
  // Has to succeed before the descriptors are looked at, since a run that failed early might never
  // have started vtlburn.
  ASSERT_EQ(run(dir, {"/D"}, tools.environment("vna0")).status, 0);
  const std::optional<std::string> fds = tools.vtlburnFds();
  ASSERT_TRUE(fds);
  // Newlines on both sides make the search match a whole line, so the path of a file inside the
  // directory does not count as the directory.
  const std::string dirLine = "\n" + dir.path().string() + "\n";
  // The list gets a newline in front so that its first line can match too.
  const size_t at = ("\n" + *fds).find(dirLine);
  EXPECT_NE(at, std::string::npos) << *fds;
  // The second search starts one character after the first match and not behind it, because two
  // neighbouring lines share the newline between them.
  EXPECT_EQ(("\n" + *fds).find(dirLine, at + 1), std::string::npos) << "more than one: " << *fds;
  // The new dump is written under a hidden temporary name in the same directory. Only the fixed
  // start of the name is compared, as the rest is not known to the test.
  EXPECT_NE(fds->find(dir.path().string() + "/.createVPD-vpd_vtl_dump.txt-"), std::string::npos)
      << "vtlburn writes into the new dump file: " << *fds;
  // The newline at the end limits this to the final name: vtlburn may not hold the old dump open
  // under it.
  EXPECT_EQ(fds->find(dir.path().string() + "/vpd_vtl_dump.txt\n"), std::string::npos) << *fds;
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

// Whatever fails, the old report must stay and the status must be 1. The case says whether vtlburn
// got to run and what is left of the dump file, which tells a failure before the listing from one
// after it.
TEST_P(DumpFault, WritesNoReport) {
  if (!haveStrace())
    GTEST_SKIP() << "needs /usr/bin/strace (Debian: strace)";
  const DumpFaultCase &c = GetParam();
  const StandInTools tools(0, kFullDump);
  WorkDir dir;
  dir.putAll({{"VPDInfo.txt", "old report"}});
  Environment env = tools.environment("vna0");
  // strace is put in front of the program as a wrapper, so the fault is injected from outside and
  // the program under test stays the same binary.
  env.wrapper =
      injectFault(c.syscall, c.error, c.nth, c.bOnDumpFile ? (dir.path() / "vpd_vtl_dump.txt").string() : "");
  const Result result = run(dir, {"/D"}, env);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, kBanner + kVstLine + kProcessing + c.out);
  EXPECT_EQ(result.err, c.err);
  Files after{{"VPDInfo.txt", "old report"}};
  // Without a value the dump file is expected not to exist at all, which is not the same as
  // existing without content.
  if (c.dumpFile)
    after["vpd_vtl_dump.txt"] = *c.dumpFile;
  EXPECT_EQ(dir.all(), after);
  EXPECT_EQ(tools.vtlburnArgs().has_value(), c.bVtlburnRan);
}

// In the first case vst has already taken the first process creation, so the fault hits vtlburn
// and no arguments are recorded. In the second, vtlburn has finished and the full listing is in
// place; reading it back fails, which gives a read error and not the message about an incorrect
// file.
INSTANTIATE_TEST_SUITE_P(
    Faults, DumpFault,
    testing::ValuesIn(std::vector<DumpFaultCase>{
        // The second process the run creates is vtlburn.
        {.name = "ProcessThatCannotBeCreated",
         .syscall = "clone3",
         .error = "EAGAIN",
         .nth = 2,
         .bOnDumpFile = false,
         .out = kNotCorrect,
         .err = "createVPD: vtlburn: cannot be started: Resource temporarily unavailable\n",
         .dumpFile = "",
         .bVtlburnRan = false},
        {.name = "ReadErrorInTheDump",
         .syscall = "pread64",
         .error = "EIO",
         .nth = 1,
         .bOnDumpFile = true,
         .out = "Error reading file vpd_vtl_dump.txt.\n",
         .err = "createVPD: vpd_vtl_dump.txt: Input/output error\n",
         .dumpFile = kFullDump,
         .bVtlburnRan = true},
    }),
    [](const auto &info) { return info.param.name; });

} // namespace
