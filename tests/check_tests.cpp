// checkVPD, run through the built binary on images made from the golden image
// with one rule broken each, on reports written by createVPD, on a fake sysfs
// tree beside the real lspci; and its rules on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cases.h"
#include "check.h"
#include "fake_sysfs.h"
#include "harness.h"
#include "standin_tools.h"

using namespace harness;
using namespace std::string_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Tests patch this image by absolute offset: the data of PN begins at 35, of V0 at 58, of SN at
// 81, of VA at 104, of V2 to V5 at 108, 123, 138 and 153; the checksum is at 168, VB's two bytes
// are at 175 and the End tag is at 177. A field of another width or place shifts these numbers
// throughout the file. The constants below are cut from it at start-up, so it has to stay defined
// before them.
const std::string kGolden = fullImage(image("VNA-2P25-0100", "B3", "VT26120001234", 2));
// The cut at 172 falls right after the three header bytes of VPD-W (169 to 171). That header still
// announces five bytes of data, 172 to 176, which are not in the file, and the End tag is missing
// too.
const std::string kBurnFile = kGolden.substr(0, 172);
// The VPD-R fields of the golden image before RV, and its Identifier String item.
const std::string kProductFields = kGolden.substr(32, 165 - 32);
// Three header bytes and 26 characters. Where a test wants the text alone, to wrap it in an item
// again with imageOf, it takes kGolden.substr(3, 26) instead.
const std::string kIdentifierItem = kGolden.substr(0, 29);
// Eight bytes: the tag 0x91, the length 5 with its low byte first, then VB with a length of 2 and
// two zero bytes. The s suffix keeps all eight; a plain literal turned into a string would end
// before its first zero byte.
const std::string kVBItem = "\x91\x05\x00VB\x02\x00\x00"s;
// The fields before RV take 133 bytes from offset 32, so RV's keyword is at 165, its length at 167
// and its first data byte, the checksum, at 168.
constexpr size_t kChecksumAt = 168;

// The length is one byte, so data may hold at most 255 bytes; a longer string would get a wrong
// length. Data or a keyword with a zero byte in it has to come in as an s literal, or it is cut at
// that byte before it gets here. Empty data gives a three-byte field.
std::string field(const std::string &keyword, const std::string &data) {
  return keyword + static_cast<char>(data.size()) + data;
}

// The 16-bit length goes low byte first: the golden VPD-R of 137 bytes becomes 0x89 0x00. Data has
// to stay below 64 KiB for the length to be true. The braces make a string of two characters;
// parentheses would be read as a count and a fill character.
std::string largeItem(uint8_t tag, const std::string &data) {
  return static_cast<char>(tag) +
         std::string{static_cast<char>(data.size() & 0xFF), static_cast<char>(data.size() >> 8)} + data;
}

// The byte at nAt made the checksum of everything before it.
std::string withChecksumAt(std::string bytes, size_t nAt) {
  // Eight bits wide on purpose: the sum wraps at 256, as the checksum rule counts it.
  uint8_t sum = 0;
  // The loop stops before nAt, so whatever stood in the checksum's place has no influence, and
  // neither do the bytes behind it. nAt must lie inside the string.
  for (size_t i = 0; i < nAt; ++i)
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(bytes[i]));
  // The negated sum, cut to eight bits, brings the total to zero: bytes that sum to 0xBF get 0x41,
  // since 0xBF + 0x41 = 0x100.
  bytes[nAt] = static_cast<char>(-sum);
  return bytes;
}

// An image of an Identifier String, VPD-R of these fields closed by a good
// RV (with nReserved bytes after the checksum), the items after it, End.
std::string imageOf(const std::string &identifier, const std::string &readOnly,
                    const std::string &after = kVBItem, size_t nReserved = 0) {
  // RV's data starts with the checksum, here still zero, and goes on with nReserved zero bytes;
  // its length byte therefore counts one more than nReserved.
  const std::string rv = "RV"s + static_cast<char>(1 + nReserved) + std::string(1 + nReserved, '\0');
  std::string bytes = largeItem(0x82, identifier) + largeItem(0x90, readOnly + rv);
  // Taken before the later items are added, while RV still ends the string. With the golden
  // image's fields the string is 169 bytes long here, and without reserved bytes the checksum
  // lands at 168.
  const size_t nAt = bytes.size() - 1 - nReserved;
  // The items in after and the End tag stand behind the checksum and do not enter its sum, so a
  // test can pass anything there and RV stays good. The result ends at the End tag, without the
  // further zero byte that kGolden has at 178.
  return withChecksumAt(bytes + after + "\x78"s, nAt);
}

// The golden image with bytes replaced, the checksum made right again.
std::string patched(std::string bytes, size_t nAt, const std::string &with, bool bFixChecksum = true) {
  // As many bytes go out as come in, so offsets behind the patch do not move and the image keeps
  // its size, provided the patch ends inside it. A replacement with zero bytes needs an s literal.
  bytes.replace(nAt, with.size(), with);
  // Recomputing keeps a patch before offset 168 from adding a checksum error to the one under
  // test. Pass false when the checksum itself is the patched byte, since it would be overwritten,
  // or when RV's keyword is patched; behind 168 a patch does not touch the sum at all.
  return bFixChecksum ? withChecksumAt(bytes, kChecksumAt) : bytes;
}

// The environment of a run of checkVPD rather than createVPD.
Environment checkVPD() {
  Environment env;
  env.binary = checkToolPath();
  return env;
}

// With status 2 json stays null, and calling at() on it throws, so a test should assert on status,
// and show err, before it reads json.
struct Checked {
  int status;
  Json json;
  std::string err;
};

// The file's name matters as well as its bytes: VPDfile.bin and VPDInfo.txt ask for a form of
// their own, which the Forms tests cover. The default image.bin asks for none, so the form comes
// from the bytes unless args name one.
Checked runCheck(const std::string &bytes, std::vector<std::string> args = {},
                 const std::string &name = "image.bin") {
  WorkDir dir;
  dir.put(name, bytes);
  Environment env = checkVPD();
  // The option goes in front and the file name last, so args can hold options with values of their
  // own; an option missing its value at the end of args would swallow the name.
  args.insert(args.begin(), "--json");
  args.push_back(name);
  const Result result = run(dir, args, env);
  // The nullptr becomes a JSON null, which is replaced only when the source could be checked.
  Checked checked{result.status, nullptr, result.err};
  if (result.status != 2)
    checked.json = Json::parse(result.out);
  return checked;
}

// A set drops repeats and order: two findings of one rule look like one here. A test that cares
// about the number has to count for itself, as FieldsAfterTheChecksumAreOneFinding does.
std::set<std::string> rulesOf(const Json &json, const std::string &severity) {
  std::set<std::string> rules;
  for (const Json &finding : json.at("findings"))
    if (finding.at("severity") == severity)
      rules.insert(finding.at("rule").get<std::string>());
  return rules;
}

// Both sets are compared whole, so a case lists each rule that its bytes break, side effects
// included. Leaving warnings out means that no warning may appear.
struct RuleCase {
  std::string name, bytes;
  std::set<std::string> errors, warnings = {};
  std::vector<std::string> args = {};
};

// GoogleTest finds this function by the parameter's type when it reports a case. Without it the
// report would show the struct as raw bytes.
void PrintTo(const RuleCase &c, std::ostream *os) {
  *os << c.name;
}

// Two tests hang on this fixture, the one on findings and AreListedAsLspciListsThem further down,
// so a case added to Images is also run against lspci.
class Rules : public testing::TestWithParam<RuleCase> {};

// Status, the valid flag and the findings have to tell the same story: any error means status 1
// and valid false, while warnings alone leave status 0 and valid true.
TEST_P(Rules, FindExactlyTheBrokenRule) {
  const RuleCase &c = GetParam();
  const Checked checked = runCheck(c.bytes, c.args);
  // Has to come first and has to be an assertion: with status 2 there is no JSON, and the lines
  // below would throw instead of showing what checkVPD said.
  ASSERT_NE(checked.status, 2) << checked.err;
  EXPECT_EQ(rulesOf(checked.json, "error"), c.errors) << checked.json.dump(2);
  EXPECT_EQ(rulesOf(checked.json, "warning"), c.warnings);
  EXPECT_EQ(checked.status, c.errors.empty() ? 0 : 1);
  EXPECT_EQ(checked.json.at("valid"), c.errors.empty());
  // Findings belong to standard output, even when the image is bad; standard error stays empty
  // once the source could be checked.
  EXPECT_EQ(checked.err, "");
}

// Keeps PCI's rules but not createVPD's layout, to tell the two rule sets apart. The unprintable
// bytes of CP raise no error, Y1's 0xff bytes in VPD-W are worth a warning only, and the 2 at the
// end gives RV a length of 3 with two reserved bytes.
const std::string kOtherVendor = imageOf(
    "Other Vendor", field("PN", "X-1") + field("EC", "A") + field("SN", "1234") + field("CP", "\x01\x02"s),
    largeItem(0x91, field("Y1", "\xff\xff") + field("RW", std::string(5, '\0'))), 2);

// A case moves the checksum with its bytes: VPDWBeforeVPDR puts the eight bytes of kVBItem before
// VPD-R, so the checksum is at 168 + 8 = 176, and NoIdentifierString drops 29 bytes, so it is at
// 139. PortCarriesAs48BitNumber has 02A0B1C2FFFF followed by 02A0B1C30000, one more when read as a
// single number, and passes; PortLeavesTheFirstOctet carries into the first octet and does not.
// GoogleTest builds test names from .name, which must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Images, Rules,
    testing::ValuesIn(std::vector<RuleCase>{
        {.name = "GoldenImage", .bytes = kGolden, .errors = {}},
        {.name = "BurnFile", .bytes = kBurnFile, .errors = {}},
        {.name = "EmptyIsBlank", .bytes = "", .errors = {"blank"}},
        {.name = "ZeroFirstByteIsBlank", .bytes = std::string(172, '\0'), .errors = {"blank"}},
        {.name = "ErasedIsBlank", .bytes = std::string(256, '\xff'), .errors = {"blank"}},
        {.name = "VPDWBeforeVPDR",
         .bytes = withChecksumAt(kIdentifierItem + kVBItem + kGolden.substr(29, 140) + "\x78\x00"s, 168 + 8),
         .errors = {"item-order"}},
        {.name = "SecondIdentifierString",
         .bytes = kGolden.substr(0, 177) + kIdentifierItem + "\x78"s,
         .errors = {"item-order"}},
        {.name = "NoIdentifierString",
         .bytes = withChecksumAt(kGolden.substr(29, 140), 139) + "\x78"s,
         .errors = {"no-identifier", "product-layout"}},
        {.name = "UnknownItemType",
         .bytes = patched(kGolden, 169, "\x92", false),
         .errors = {"unknown-item", "no-end-tag"}},
        {.name = "VPDRPastTheEnd",
         .bytes = patched(kGolden, 30, "\xff"),
         .errors = {"item-past-end", "no-vpd-r", "no-end-tag"}},
        // What follows a wrong length decodes as fields of bytes that are not text.
        {.name = "FieldPastItsItem",
         .bytes = patched(kGolden, 34, "\x7f"),
         .errors = {"field-past-item", "no-rv", "product-layout", "text"}},
        {.name = "NoVPDR", .bytes = kIdentifierItem + "\x78"s, .errors = {"no-vpd-r", "product-layout"}},
        {.name = "NoRV",
         .bytes = patched(kGolden, 165, "RX", false),
         .errors = {"no-rv", "product-layout"},
         .warnings = {"unknown-keyword"}},
        {.name = "RVOfLengthZero",
         .bytes = imageOf(kGolden.substr(3, 26), kProductFields + field("RV", "")),
         .errors = {"rv-length", "rv-not-last", "product-layout"}},
        {.name = "RVNotLast",
         .bytes = withChecksumAt(kIdentifierItem +
                                     largeItem(0x90, kProductFields + "RV\x01\x00"s + field("V9", "x")) +
                                     kVBItem + "\x78"s,
                                 168),
         .errors = {"rv-not-last", "product-layout"}},
        {.name = "BadChecksum", .bytes = patched(kGolden, 168, "\x01", false), .errors = {"checksum"}},
        {.name = "RWInVPDR",
         .bytes = imageOf(kGolden.substr(3, 26), field("RW", "ab") + kProductFields),
         .errors = {"rw-outside-read-write", "product-layout"}},
        {.name = "RVInVPDW",
         .bytes = imageOf(kGolden.substr(3, 26), kProductFields,
                          largeItem(0x91, field("VB", "\0\0"s) + "RV\x01\x00"s)),
         .errors = {"rv-outside-read-only", "product-layout"}},
        {.name = "RWNotLast",
         .bytes = imageOf(kGolden.substr(3, 26), kProductFields,
                          largeItem(0x91, field("RW", "") + field("VB", "\0\0"s))),
         .errors = {"rw-not-last", "product-layout"}},
        {.name = "NoEndTag", .bytes = kGolden.substr(0, 177), .errors = {"no-end-tag"}},
        {.name = "CutInsideVPDW", .bytes = kGolden.substr(0, 174), .errors = {"item-past-end", "no-end-tag"}},
        {.name = "ControlByteInPartNumber", .bytes = patched(kGolden, 36, "\x1b"), .errors = {"text"}},
        {.name = "HighByteInIdentifier",
         .bytes = patched(kGolden, 3, "\xe9"),
         .errors = {"text", "product-identifier"}},
        {.name = "ZeroByteInsideText", .bytes = patched(kGolden, 36, "\0"s), .errors = {"text"}},
        // VB is createVPD's 00 00 in a file; in a device, what the adapter had.
        {.name = "ControlByteInVPDWIsAWarning",
         .bytes = patched(kGolden, 175, "\x07", false),
         .errors = {"product-vb"},
         .warnings = {"text"}},
        {.name = "ControlByteInVPDWIsAWarningUnderPCIRules",
         .bytes = patched(kGolden, 175, "\x07", false),
         .errors = {},
         .warnings = {"text"},
         .args = {"--pci-only"}},
        {.name = "OverThirtyTwoKiB",
         .bytes = kGolden + std::string(32768, '\0'),
         .errors = {"too-large", "product-size"}},
        {.name = "BytesAfterTheEndTagAreNotDecoded",
         .bytes = kGolden + "\x01\x02garbage"s,
         .errors = {"trailing-data", "product-size"}},
        {.name = "ZeroBytesAfterTheEndTagUnderPCIRules",
         .bytes = kGolden + std::string(30000, '\0'),
         .errors = {},
         .args = {"--pci-only"}},
        {.name = "ZeroBytesAfterTheEndTag",
         .bytes = kGolden + std::string(30000, '\0'),
         .errors = {"product-size"}},
        {.name = "ErasedByteAfterTheEndTagOfAFile",
         .bytes = patched(kGolden, 178, "\xff", false),
         .errors = {"trailing-data"}},
        {.name = "SecondVPDRAfterTheEndTag",
         .bytes = kGolden + largeItem(0x90, field("SN", "VT26120009999") + "RV\x01\x00"s),
         .errors = {"trailing-data", "product-size"},
         .args = {}},
        {.name = "FileEndingAtTheEndTag", .bytes = kGolden.substr(0, 178), .errors = {"product-size"}},
        {.name = "FileEndingAtTheEndTagUnderPCIRules",
         .bytes = kGolden.substr(0, 178),
         .errors = {},
         .args = {"--pci-only"}},
        {.name = "BurnFileWhoseVPDWGivesFour",
         .bytes = patched(kBurnFile, 170, "\x04", false),
         .errors = {"product-layout"}},
        {.name = "PartNumberPaddedWithZeroBytes",
         .bytes = patched(kGolden, 35, "VNA-2P25-0100"s + std::string(7, '\0')),
         .errors = {"product-padding"}},
        {.name = "PartNumberPaddedWithZeroBytesUnderPCIRules",
         .bytes = patched(kGolden, 35, "VNA-2P25-0100"s + std::string(7, '\0')),
         .errors = {},
         .args = {"--pci-only"}},
        {.name = "SerialNumberPaddedWithBlanksThenZeroBytes",
         .bytes = patched(kGolden, 94, "  "s + std::string(5, '\0')),
         .errors = {"product-padding"}},
        {.name = "FirmwareVersionOfElevenCharacters",
         .bytes = patched(kGolden, 58, "2.42.500000"),
         .errors = {"product-v0"}},
        {.name = "FirmwareVersionOfTen", .bytes = patched(kGolden, 58, "2.42.50000 "), .errors = {}},
        {.name = "SlotInfoErased",
         .bytes = patched(kGolden, 175, "\xff\xff", false),
         .errors = {"product-vb"},
         .warnings = {"text"}},
        {.name = "SlotInfoOfText", .bytes = patched(kGolden, 175, "AB", false), .errors = {"product-vb"}},
        {.name = "EmptySerialNumber",
         .bytes = patched(kGolden, 81, std::string(20, ' ')),
         .errors = {"product-empty"}},
        {.name = "EmptyFirmwareVersionOfZeroBytes",
         .bytes = patched(kGolden, 58, std::string(11, '\0')),
         .errors = {"product-empty"}},
        {.name = "PortCountThree", .bytes = patched(kGolden, 104, "3"), .errors = {"product-port-count"}},
        {.name = "LowerCaseMAC", .bytes = patched(kGolden, 108, "02a0b1c2d3e0"), .errors = {"product-mac"}},
        {.name = "ZeroMAC", .bytes = patched(kGolden, 108, "000000000000"), .errors = {"product-mac"}},
        {.name = "WrongSecondPort",
         .bytes = patched(kGolden, 123, "02A0B1C2D3E2"),
         .errors = {"product-port-mac"}},
        {.name = "PortBeyondCountNotBlank",
         .bytes = patched(kGolden, 138, "02A0B1C2D3E2"),
         .errors = {"product-port-mac"}},
        {.name = "PortCarriesAs48BitNumber",
         .bytes = patched(patched(kGolden, 108, "02A0B1C2FFFF"), 123, "02A0B1C30000"),
         .errors = {}},
        {.name = "PartNumberOfNineteen",
         .bytes = imageOf(kGolden.substr(3, 26),
                          field("PN", std::string(19, 'P')) + kProductFields.substr(23)),
         .errors = {"product-layout"}},
        {.name = "IdentifierOfTwentyFive",
         .bytes = imageOf("Vantorelle Network Adapte", kProductFields),
         .errors = {"product-layout"}},
        {.name = "NoVPDW",
         .bytes = imageOf(kGolden.substr(3, 26), kProductFields, ""),
         .errors = {"product-layout"}},
        {.name = "NoVPDWUnderPCIRules",
         .bytes = imageOf(kGolden.substr(3, 26), kProductFields, ""),
         .errors = {},
         .args = {"--pci-only"}},
        {.name = "OtherVendorUnderPCIRules",
         .bytes = kOtherVendor,
         .errors = {},
         .warnings = {"text"},
         .args = {"--pci-only"}},
        {.name = "OtherVendorUnderProductRules",
         .bytes = kOtherVendor,
         .errors = {"product-layout"},
         .warnings = {"text"}},
        {.name = "TwoIdentifiersBackToBack",
         .bytes = withChecksumAt(kIdentifierItem + kGolden, 29 + kChecksumAt),
         .errors = {"item-order"}},
        {.name = "EndTagWithLengthBits",
         .bytes = kGolden.substr(0, 177) + "\x79\x00"s,
         .errors = {"unknown-item"}},
        {.name = "UnknownSmallItem",
         .bytes = kGolden.substr(0, 177) + "\x10"s,
         .errors = {"unknown-item", "no-end-tag"}},
        {.name = "SecondVPDR",
         .bytes = kGolden.substr(0, 169) + largeItem(0x90, "RV\x01\x00"s) + kGolden.substr(169),
         .errors = {"item-order", "product-layout"}},
        {.name = "VPDRShortOfItsLength",
         .bytes = kIdentifierItem + largeItem(0x90, kProductFields).substr(0, 3 + 50),
         .errors = {"item-past-end", "no-vpd-r", "no-end-tag"}},
        {.name = "IdentifierPastTheEnd",
         .bytes = "\x82\x40\x00Vantorelle"s,
         .errors = {"item-past-end", "no-identifier", "no-vpd-r", "no-end-tag"}},
        {.name = "DeleteInPartNumber", .bytes = patched(kGolden, 36, "\x7f"), .errors = {"text"}},
        {.name = "OtherIdentifierOfTheSameLength",
         .bytes = patched(kGolden, 3, "Vantorelle Network Adaptor"),
         .errors = {"product-identifier"}},
        {.name = "BurnFileOfAnotherVPDWLength",
         .bytes = patched(kBurnFile, 170, "\x06", false),
         .errors = {"product-layout"}},
        {.name = "BurnFileOfAnotherVPDWLengthUnderPCIRules",
         .bytes = patched(kBurnFile, 170, "\x06", false),
         .errors = {},
         .args = {"--pci-only"}},
        {.name = "GroupAddress",
         .bytes = patched(patched(kGolden, 108, "03A0B1C2D3E0"), 123, "03A0B1C2D3E1"),
         .errors = {"product-mac"}},
        {.name = "PortLeavesTheFirstOctet",
         .bytes = patched(patched(kGolden, 108, "02FFFFFFFFFF"), 123, "030000000000"),
         .errors = {"product-port-mac"}},
        {.name = "OnePortWithASecondAddress",
         .bytes = patched(kGolden, 104, "1"),
         .errors = {"product-port-mac"}},
        // Keywords that real adapters carry in VPD-R.
        {.name = "AdapterKeywordsUnderPCIRules",
         .bytes = imageOf("Adapter", field("PN", "X-1") + field("CC", "\x01\xfe"s) + field("Z1", "\x1b"s) +
                                         field("XX", "\x00\x80"s) + field("CP", "\x03\x00"s) +
                                         field("FG", "ok")),
         .errors = {},
         .warnings = {"unknown-keyword"},
         .args = {"--pci-only"}},
        {.name = "ControlByteInATextKeywordOfPCI",
         .bytes = imageOf("Adapter", field("PN", "X-1") + field("LC", "a\x01"s)),
         .errors = {"text"},
         .args = {"--pci-only"}},
        // A field whose keyword is ID is no Identifier String: its bytes are not held to the text rule.
        {.name = "FieldOfKeywordID",
         .bytes = imageOf("Adapter", field("PN", "X-1") + field("ID", "a\x01\xff\0"s)),
         .errors = {},
         .warnings = {"unknown-keyword"},
         .args = {"--pci-only"}},
        // A VPD-W that would pass 32 KiB is no burn file's header.
        {.name = "VPDWHeaderPastThirtyTwoKiBEndsTheData",
         .bytes = patched(kBurnFile, 170, "\x00\x90"s, false),
         .errors = {"item-past-end", "no-end-tag"}},
    }),
    [](const auto &info) { return info.param.name; });

// Declared here because the test below calls it ahead of its definition. The default arguments can
// stand in one of the two places only, and the calls need them here.
void expectListingOfLspci(const std::string &bytes, std::vector<std::string> args = {}, int status = -1);

// Whatever the bytes, the listing is lspci's.
TEST_P(Rules, AreListedAsLspciListsThem) {
  // Uses a case's bytes but not its args, and passes no status, since the findings are the other
  // test's matter. Only the field lines are compared, so an image that breaks rules has to be
  // listed like lspci all the same.
  expectListingOfLspci(GetParam().bytes, {"--pci-only"});
}

// Changing any one byte from the start to the checksum makes the image
// invalid: the checksum sees every one of them.
TEST(Property, EveryByteThroughTheChecksumCounts) {
  // The loop uses the check library directly: 169 offsets with 255 other values each are 43,095
  // checks, too many to start a process for each.
  const check::Rules pci{false, false}, product{true, false};
  // Without this the loop would prove nothing: if the unchanged image were already invalid, each
  // changed one would be too.
  ASSERT_TRUE(check::checkSource("golden", kGolden, product).valid());
  // The bound includes 168, the checksum's own byte. A change of one byte moves the sum by
  // something other than a multiple of 256, so it cannot stay zero. Where the change hits a tag or
  // a length and RV is no longer found, another rule has to make the image invalid.
  for (size_t offset = 0; offset <= kChecksumAt; ++offset) {
    for (int value = 0; value < 256; ++value) {
      // The byte's own value would give back the golden image, which is valid.
      if (value == static_cast<uint8_t>(kGolden[offset]))
        continue;
      std::string bytes = kGolden;
      bytes[offset] = static_cast<char>(value);
      // Run under pci, not product, so that the result does not lean on createVPD's layout rules
      // noticing the change.
      ASSERT_FALSE(check::checkSource("changed", bytes, pci).valid())
          << "offset " << offset << " value " << value;
    }
  }
}

// The JSON of the golden image, parsed back: every key the manual page promises.
TEST(Json, DescribesTheWholeImage) {
  // Expected offsets are those of the data, not of the header: the identifier is at 3, behind its
  // three header bytes, and SN is at 81 though its keyword stands at 78.
  const Checked checked = runCheck(kGolden);
  ASSERT_EQ(checked.status, 0);
  const Json &j = checked.json;
  EXPECT_EQ(j.at("source"), "image.bin");
  EXPECT_EQ(j.at("form"), "image");
  EXPECT_EQ(j.at("size"), 179);
  EXPECT_EQ(j.at("identifier").at("offset"), 3);
  EXPECT_EQ(j.at("identifier").at("text"), "Vantorelle Network Adapter");
  // Nine product fields, then RV at index 9 and VB at index 10. The identifier is not among them;
  // it has a key of its own.
  ASSERT_EQ(j.at("fields").size(), 11u);
  const Json &sn = j.at("fields").at(3);
  EXPECT_EQ(sn.at("section"), "read-only");
  EXPECT_EQ(sn.at("keyword"), "SN");
  EXPECT_EQ(sn.at("name"), "Serial number");
  EXPECT_EQ(sn.at("offset"), 81);
  EXPECT_EQ(sn.at("length"), 20);
  // JSON gives the value as stored, blanks included: 13 characters and 7 blanks make the 20 bytes
  // that length reports. Only comparisons drop the padding.
  EXPECT_EQ(sn.at("text"), "VT26120001234       ");
  EXPECT_EQ(sn.at("hex"), hexOf("VT26120001234       "));
  const Json &vb = j.at("fields").at(10);
  EXPECT_EQ(vb.at("section"), "read-write");
  EXPECT_EQ(vb.at("hex"), "0000");
  // Read as unsigned, because the JSON holds a number from 0 to 255; a plain char above 0x7F could
  // come out negative and never match.
  const auto checksum = static_cast<uint8_t>(kGolden[kChecksumAt]);
  EXPECT_EQ(j.at("checksum"),
            (Json{{"offset", 168}, {"stored", checksum}, {"expected", checksum}, {"ok", true}}));
  EXPECT_EQ(j.at("end_tag"), true);
  EXPECT_EQ(j.at("notes"), Json::array());
  EXPECT_EQ(j.at("findings"), Json::array());
  EXPECT_EQ(j.at("mismatches"), Json::array());
}

// The missing VPD-W data and End tag are a note here and no finding, since a burn file is meant to
// end there.
TEST(Json, BurnFileHasItsNoteAndEveryByteMapsToACodePoint) {
  const Checked burn = runCheck(kBurnFile);
  EXPECT_EQ(burn.json.at("form"), "burn-file");
  EXPECT_EQ(burn.json.at("end_tag"), false);
  EXPECT_EQ(burn.json.at("notes"), Json({"Burn file: the VPD-W data and the End tag are not in the file."}));

  // Four bytes that a JSON writer could easily get wrong: one above 0x7F, a control byte, a
  // backslash and a quote.
  const Checked odd = runCheck(patched(kGolden, 35, "\xff\x01\\\""s));
  const Json &pn = odd.json.at("fields").at(0);
  // Four source bytes are five here: 0xFF is given as the code point U+00FF, which takes two bytes
  // in UTF-8. The hex on the next line still shows one pair of digits for each source byte.
  EXPECT_EQ(pn.at("text").get<std::string>().substr(0, 5), "\xc3\xbf\x01\\\"") << "0xFF is U+00FF";
  EXPECT_EQ(pn.at("hex").get<std::string>().substr(0, 8), "ff015c22");
  const Json &finding = odd.json.at("findings").at(0);
  EXPECT_EQ(finding.at("rule"), "text");
  EXPECT_EQ(finding.at("offset"), 35);
  // A finding on binary data has an offset and a null line; for a report it is the other way
  // round, as ReportRules checks.
  EXPECT_EQ(finding.at("line"), nullptr);
}

// A file name and a finding's message are JSON strings of printable ASCII
// whatever their bytes: a byte that is no UTF-8 is \xNN, not lost.
TEST(Json, NameAndMessagesKeepEveryByte) {
  // Offset 5 is the third character of the identifier, the n of Vantorelle. The name carries a
  // byte that is no UTF-8, so both ways into the JSON are tried in one run.
  const Checked odd = runCheck(patched(kGolden, 5, "\xe9"), {}, "vna0-\xff.bin");
  EXPECT_EQ(odd.json.at("source"), "vna0-\\xff.bin");
  // Left empty when no such finding turns up, so the comparison below fails with a clear
  // difference. The loop searches by rule, as the same byte also breaks the text rule and the
  // order of findings is not what is tested.
  std::optional<std::string> message;
  for (const Json &finding : odd.json.at("findings"))
    if (finding.at("rule") == "product-identifier")
      message = finding.at("message").get<std::string>();
  EXPECT_EQ(message, "the Identifier String should be \"Vantorelle Network Adapter\", found "
                     "\"Va\\xe9torelle Network Adapter\"");
}

// The serial number inside kGolden. Reports built from this constant and the golden image have to
// agree, so the two may only change together.
const std::string kSN = "VT26120001234";

// Expectations and comparisons: padding is no part of a value.
struct CompareCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  // Compared as an ordered list, so a case with several entries has to give them in the order of
  // the output. An absent value is written "(absent)", which keeps it apart from an empty one.
  std::vector<std::vector<std::string>> mismatches; // keyword, expected, actual
};

void PrintTo(const CompareCase &c, std::ostream *os) {
  *os << c.name;
}

class Compare : public testing::TestWithParam<CompareCase> {};

// The case's arguments are relative to these files: one without a file name checks VPDfile.bin,
// the default. The source given to --compare supplies the expected value and the checked source
// the actual one, so other.bin against full.bin expects full.bin's serial number.
TEST_P(Compare, NamesEachMismatch) {
  const CompareCase &c = GetParam();
  WorkDir dir;
  // In v5.bin the fourth port has an address though the port count is 2. That breaks a product
  // rule, so its case adds --pci-only to keep the source valid and leave the mismatch as the only
  // reason to fail.
  dir.putAll({{"VPDfile.bin", kBurnFile},
              {"full.bin", kGolden},
              {"other.bin", patched(kGolden, 81, "VT26120009999")},
              {"v5.bin", patched(kGolden, 153, "02A0B1C2D3E3")},
              {"report.txt", reportFile(image("VNA-2P25-0100", "B3", kSN, 2))}});
  Environment env = checkVPD();
  std::vector<std::string> args = c.args;
  args.insert(args.begin(), "--json");
  const Result result = run(dir, args, env);
  ASSERT_EQ(result.status, c.status) << result.out << result.err;
  std::vector<std::vector<std::string>> mismatches;
  const Json json = Json::parse(result.out);
  // A mismatch changes the verdict and the status but not valid, which speaks of the source's own
  // rules.
  EXPECT_EQ(json.at("valid"), true) << "a mismatch leaves the source valid";
  EXPECT_EQ(json.at("verdict"), c.status == 0 ? "pass" : "fail");
  for (const Json &m : json.at("mismatches"))
    mismatches.push_back({m.at("keyword"),
                          m.at("expected").is_null() ? "(absent)" : m.at("expected").get<std::string>(),
                          m.at("actual").is_null() ? "(absent)" : m.at("actual").get<std::string>()});
  EXPECT_EQ(mismatches, c.mismatches);
}

// Values are compared whole and without their padding: V4= matches the twelve blanks of an unused
// port, and the serial number with three blanks more still matches, but the prefix VT2612000 does
// not match VT26120001234. A burn file passes against the whole image although it has no VB data
// to compare.
INSTANTIATE_TEST_SUITE_P(Sources, Compare,
                         testing::ValuesIn(std::vector<CompareCase>{
                             {.name = "ExpectedSerialNumber",
                              .args = {"--expect", "SN=" + kSN, "-e", "PN=VNA-2P25-0100"},
                              .status = 0,
                              .mismatches = {}},
                             {.name = "ExpectedWithPaddingGiven",
                              .args = {"-e", "SN=" + kSN + "   "},
                              .status = 0,
                              .mismatches = {}},
                             {.name = "AnotherAdaptersSerialNumber",
                              .args = {"-e", "SN=VT26120000002"},
                              .status = 1,
                              .mismatches = {{"SN", "VT26120000002", kSN}}},
                             {.name = "ExpectedIdentifierAndPorts",
                              .args = {"-e", "ID=Vantorelle Network Adapter", "-e", "VA=2", "-e", "V4="},
                              .status = 0,
                              .mismatches = {}},
                             {.name = "BurnFileAgainstWholeImage",
                              .args = {"VPDfile.bin", "--compare", "full.bin"},
                              .status = 0,
                              .mismatches = {}},
                             {.name = "WholeImagesCompareVB",
                              .args = {"full.bin", "-c", "full.bin"},
                              .status = 0,
                              .mismatches = {}},
                             {.name = "ReportAgainstImage",
                              .args = {"report.txt", "-c", "VPDfile.bin"},
                              .status = 0,
                              .mismatches = {}},
                             {.name = "DifferentSerialNumber",
                              .args = {"other.bin", "-c", "full.bin"},
                              .status = 1,
                              .mismatches = {{"SN", kSN, "VT26120009999"}}},
                             {.name = "PrefixOfTheSerialNumber",
                              .args = {"-e", "SN=VT2612000"},
                              .status = 1,
                              .mismatches = {{"SN", "VT2612000", kSN}}},
                             {.name = "EveryKeywordCompared",
                              .args = {"--pci-only", "v5.bin", "-c", "full.bin"},
                              .status = 1,
                              .mismatches = {{"V5", "", "02A0B1C2D3E3"}}},
                         }),
                         [](const auto &info) { return info.param.name; });

// Reports as generate writes them (values padded with blanks) and as the dump
// writes them (values up to the zero bytes) say the same as the image.
TEST(Reports, FromGenerateAndDumpAgreeWithTheImage) {
  // Two createVPD runs leave three sources for the same adapter: the burn file, the report of the
  // generate run and the report of the dump. They are then compared with one another.
  WorkDir dir;
  dir.putAll(kInputs);
  ASSERT_EQ(run(dir, {"/PN=VNA-2P25-0100", "/PCB=B3", "/SN=" + kSN, "/PORTS=2"}).status, 0);
  // The dump run writes a VPDInfo.txt as well, so the first report has to move out of its way.
  fs::rename(dir.path() / "VPDInfo.txt", dir.path() / "generated.txt");

  const std::string label = "             N/A                     ";
  const std::string dump = "VPD-KEYWORD    DESCRIPTION             VALUE\n"
                           "IDTAG          Board Id                Vantorelle Network Adapter\n"
                           "PN             Part Number             VNA-2P25-0100\n"
                           "SN             Serial Number           " +
                           kSN +
                           "\n"
                           "V0             Misc Info               2.42.5000\n"
                           "V1" +
                           label + "B3\nVA" + label + "2\nV2" + label + kMACs[0] + "\nV3" + label + kMACs[1] +
                           "\nV4" + label + "            \nV5" + label + "            \n";
  const StandInTools tools(0, dump);
  ASSERT_EQ(run(dir, {"/D"}, tools.environment("vna0")).status, 0);
  // If both reports were byte for byte the same, the comparisons below would say nothing about
  // padding.
  ASSERT_NE(dir.read("VPDInfo.txt"), dir.read("generated.txt")) << "the padding differs";

  Environment env = checkVPD();
  // The pairs link the two reports and the burn file in a ring, and the last one compares a report
  // with itself. A report has no checksum and no VB, and that must not count as a mismatch.
  for (const auto &[first, second] : {std::pair{"generated.txt", "VPDInfo.txt"},
                                      {"VPDInfo.txt", "VPDfile.bin"},
                                      {"VPDfile.bin", "generated.txt"},
                                      {"generated.txt", "generated.txt"}}) {
    const Result result = run(dir, {first, "--compare", second}, env);
    EXPECT_EQ(result.status, 0) << first << " against " << second << ":\n" << result.out;
  }
  // The plain listing of a report shows values without their padding and leaves out what a report
  // cannot hold, rather than showing it as bad or missing.
  const Result listed = run(dir, {"VPDInfo.txt"}, env);
  EXPECT_NE(listed.out.find("\n[SN] Serial number: " + kSN + "\n"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("[RV]"), std::string::npos) << "a report has no checksum";
  EXPECT_EQ(listed.out.find("\nEnd\n"), std::string::npos) << "nor an End tag";
}

struct ReportCase {
  std::string name, text;
  std::set<std::string> errors;
  // The line of each finding, in output order, counted from 1. An empty list means that the case
  // does not check them.
  std::vector<size_t> lines = {};
};

void PrintTo(const ReportCase &c, std::ostream *os) {
  *os << c.name;
}

class ReportRules : public testing::TestWithParam<ReportCase> {};

// The name VPDInfo.txt makes the file a report whatever it holds. Checksum and End tag are null
// rather than false: a report has none, which is not the same as a bad one.
TEST_P(ReportRules, CheckTheLinesAndValues) {
  const ReportCase &c = GetParam();
  const Checked checked = runCheck(c.text, {}, "VPDInfo.txt");
  ASSERT_NE(checked.status, 2) << checked.err;
  EXPECT_EQ(checked.json.at("form"), "report");
  EXPECT_EQ(checked.json.at("checksum"), nullptr);
  EXPECT_EQ(checked.json.at("end_tag"), nullptr);
  EXPECT_EQ(rulesOf(checked.json, "error"), c.errors) << checked.json.dump(2);
  std::vector<size_t> lines;
  for (const Json &finding : checked.json.at("findings")) {
    EXPECT_EQ(finding.at("offset"), nullptr);
    // The conversion from JSON throws on null, so a report finding without a line number fails the
    // test even when the case lists no lines.
    lines.push_back(finding.at("line"));
  }
  if (!c.lines.empty()) {
    EXPECT_EQ(lines, c.lines);
  }
}

// Eleven lines long, which is why the line added by the case ExtraLine is number 12.
const std::string kReport = reportFile(image("VNA-2P25-0100", "B3", kSN, 2));

// Changes the first occurrence only. When from is not in the text, replace gets npos as its
// position and throws std::out_of_range, so a case cannot quietly run on an unchanged report.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

std::string reportWith(const std::string &from, const std::string &to) {
  return replaced(kReport, from, to);
}

// The line end belongs to the pattern, so that it matches the twelve blanks of an unused port only
// where they are the whole value.
const std::string kBlankPort = std::string(12, ' ') + "\n";

INSTANTIATE_TEST_SUITE_P(
    Lines, ReportRules,
    testing::ValuesIn(std::vector<ReportCase>{
        {.name = "AsGenerateWritesIt", .text = kReport, .errors = {}},
        {.name = "FieldsHaveTheirLines",
         .text = reportWith("B3    ", "B\x01"),
         .errors = {"text"},
         .lines = {3}},
        {.name = "MissingLine",
         .text = reportWith("Total LAN\t\t-\tTag: VA  String: 2\n", ""),
         .errors = {"report-line"}},
        {.name = "WrongLabel",
         .text = reportWith("Serial Number\t\t-", "Serial number\t\t-"),
         .errors = {"report-line"},
         .lines = {4}},
        {.name = "ValueLongerThanItsField",
         .text = reportWith("B3    ", "B3     X"),
         .errors = {"report-line"},
         .lines = {3}},
        {.name = "ValueOneOverItsField",
         .text = reportWith("B3    ", "B3    X"),
         .errors = {"report-line"},
         .lines = {3}},
        // A dump may drop the blanks of the ports beyond the count.
        {.name = "PortsBeyondTheCountEmpty",
         .text = replaced(reportWith("V4  String: " + kBlankPort, "V4  String: \n"),
                          "V5  String: " + kBlankPort, "V5  String: \n"),
         .errors = {}},
        {.name = "PortBeyondTheCountOfFewerBlanks",
         .text = reportWith("V4  String: " + kBlankPort, "V4  String:    \n"),
         .errors = {"product-port-mac"},
         .lines = {9}},
        {.name = "IdentifierOfAnotherProduct",
         .text = reportWith("Vantorelle", "Vantorella"),
         .errors = {"product-identifier"},
         .lines = {1}},
        {.name = "ExtraLine", .text = kReport + "more\n", .errors = {"report-line"}, .lines = {12}},
        {.name = "EmptySerialNumber",
         .text = reportWith(kSN + "       ", ""),
         .errors = {"product-empty"},
         .lines = {4}},
        {.name = "WrongPortAddress",
         .text = reportWith(kMACs[1], kMACs[2]),
         .errors = {"product-port-mac"},
         .lines = {8}},
    }),
    [](const auto &info) { return info.param.name; });

struct ListingCase {
  std::string name, bytes;
  std::vector<std::string> args = {};
  // Unlike the cases of Rules, these fix the exit status, and it is 0 unless a case says
  // otherwise.
  int status = 0;
};

void PrintTo(const ListingCase &c, std::ostream *os) {
  *os << c.name;
}

class Listing : public testing::TestWithParam<ListingCase> {};

TEST_P(Listing, FieldLinesAreThoseOfLspci) {
  const ListingCase &c = GetParam();
  expectListingOfLspci(c.bytes, c.args, c.status);
}

// The device's listing against lspci's on the same bytes; status -1 takes any.
void expectListingOfLspci(const std::string &bytes, std::vector<std::string> args, int status) {
  // Skipping and the fatal assertions below return from this function only, which is why it is
  // void and why its callers do nothing after the call.
  if (::access("/usr/bin/lspci", X_OK) != 0)
    GTEST_SKIP() << "needs /usr/bin/lspci (Debian: pciutils)";
  const FakeSysfs sysfs(bytes);
  std::vector<std::string> want = lspciFieldLines(sysfs);
  // Two empty listings would compare equal, so a tree that lspci cannot decode has to fail here.
  ASSERT_FALSE(want.empty()) << "lspci decoded nothing";
  Environment env = checkVPD();
  // Added behind the case's own options. The address is that of the tree's device, and --sysfs
  // leads checkVPD to the same tree that lspci has just read.
  args.insert(args.end(), {"--device", "00:00.0", "--sysfs", sysfs.path()});
  WorkDir dir;
  const Result result = run(dir, args, env);
  if (status >= 0) {
    EXPECT_EQ(result.status, status) << result.out << result.err;
  }
  // Only the field lines can be compared: the header, the findings and the verdict are checkVPD's
  // own and have no counterpart in lspci.
  EXPECT_EQ(listingFieldLines(result.out), want) << result.out;
}

// The last three cases sit at the edge of 32,768 bytes. An identifier of 32,764 bytes ends at
// 32,767, so an End tag there just fits, while 0x79 in its place announces one byte of data beyond
// the edge. After 32,763 bytes the tag 0x12 is at 32,766 and its two bytes would end at 32,769. In
// EndTagWithLengthBits the first 15 bytes are the identifier item (4), the VPD-R header (3), PN
// (4) and RV (4), so the cut removes exactly the End tag.
INSTANTIATE_TEST_SUITE_P(
    Devices, Listing,
    testing::ValuesIn(std::vector<ListingCase>{
        {.name = "GoldenImage", .bytes = kGolden},
        // An adapter that holds the burn file has no VPD-W data and no End tag.
        {.name = "BurnFile", .bytes = kBurnFile, .status = 1},
        {.name = "EndingAtTheEndTag", .bytes = kGolden.substr(0, 178)},
        {.name = "ReportText",
         .bytes = reportFile(image("VNA-2P25-0100", "B3", "VT26120001234", 2)),
         .status = 1},
        {.name = "OnePortNoValues",
         .bytes = fullImage(Image{"P", "", "S", "1.0", 1, {"02A0B1C2D3E0"}}),
         .args = {"--pci-only"}},
        {.name = "OtherVendor", .bytes = kOtherVendor, .args = {"--pci-only"}},
        {.name = "EscapedText",
         .bytes = imageOf("Back\\slash\x7f", field("PN", "A\x01\x80\xff"s + '\0'), ""),
         .args = {"--pci-only"},
         .status = 1},
        {.name = "RWInsideVPDR",
         .bytes = imageOf("A", field("PN", "X") + field("RW", "\x07\x00"s)),
         .args = {"--pci-only"},
         .status = 1},
        {.name = "RVInsideVPDW",
         .bytes = imageOf("A", field("PN", "X"), largeItem(0x91, "RV\x01\x00"s)),
         .args = {"--pci-only"},
         .status = 1},
        {.name = "EmptyRV",
         .bytes = imageOf("A", field("PN", "X") + "RV\x00"s),
         .args = {"--pci-only"},
         .status = 1},
        {.name = "UnknownLargeItem",
         .bytes = imageOf("A", field("PN", "X"), "\x92\x02\x00"s + "ab"),
         .args = {"--pci-only"},
         .status = 1},
        {.name = "UnknownLargeItemPastTheData",
         .bytes = imageOf("A", field("PN", "X"), "\x92\x40\x00"s + "ab"),
         .args = {"--pci-only"},
         .status = 1},
        {.name = "UnknownSmallItem",
         .bytes = imageOf("A", field("PN", "X"), "\x12"s + "ab"),
         .args = {"--pci-only"},
         .status = 1},
        {.name = "EndTagWithLengthBits",
         .bytes = imageOf("A", field("PN", "X"), "").substr(0, 15) + "\x7a\x00\x00"s,
         .args = {"--pci-only"},
         .status = 1},
        {.name = "SecondIdentifierAndVPDR",
         .bytes = imageOf("A", field("PN", "X"),
                          largeItem(0x82, "B") + largeItem(0x90, field("SN", "Y") + "RV\x01\x00"s)),
         .args = {"--pci-only"},
         .status = 1},
        {.name = "ItemsInAnyOrder",
         .bytes = largeItem(0x91, field("YA", "t")) + imageOf("A", field("PN", "X"), ""),
         .args = {"--pci-only"},
         .status = 1},
        {.name = "VPDRPastTheData",
         .bytes =
             largeItem(0x82, "A") +
             largeItem(0x90, field("PN", "X") + field("SN", "12345") + std::string(40, 'z')).substr(0, 22),
         .args = {"--pci-only"},
         .status = 1},
        {.name = "FieldDataPastTheData",
         .bytes = largeItem(0x82, "A") +
                  largeItem(0x90, field("PN", "X") + field("SN", "12345678")).substr(0, 14),
         .args = {"--pci-only"},
         .status = 1},
        {.name = "IdentifierPastTheData",
         .bytes = "\x82\x09\x00Vantor"s,
         .args = {"--pci-only"},
         .status = 1},
        {.name = "Empty", .bytes = "", .args = {"--pci-only"}, .status = 1},
        {.name = "ZeroFirstByte", .bytes = std::string(8, '\0'), .args = {"--pci-only"}, .status = 1},
        {.name = "VPDWHeaderPastThirtyTwoKiBEndsTheData",
         .bytes = patched(kBurnFile, 170, "\x00\x90"s, false),
         .status = 1},
        {.name = "KeywordOfZeroSecondByte",
         .bytes = imageOf("A", field("PN", "X") + field("V\0"s, "ab")),
         .args = {"--pci-only"}},
        {.name = "KeywordOfTwoZeroBytes",
         .bytes = imageOf("A", field("PN", "X") + field("\0\0"s, "ab")),
         .args = {"--pci-only"}},
        {.name = "KeywordID",
         .bytes = imageOf("A", field("PN", "X") + field("ID", "a\x01\xff\0"s)),
         .args = {"--pci-only"}},
        // lspci reads the string 256 bytes at a time: the blocks it read whole, each without its final zero
        // byte.
        {.name = "LongIdentifierPastTheData",
         .bytes = largeItem(0x82, std::string(255, 'B') + '\0' + std::string(44, 'C')).substr(0, 3 + 280),
         .args = {"--pci-only"},
         .status = 1},
        {.name = "LongIdentifierInBlocks",
         .bytes = imageOf(std::string(255, 'B') + '\0' + std::string(255, 'C') + '\0' + std::string(88, 'D'),
                          field("PN", "X")),
         .args = {"--pci-only"},
         .status = 1},
        {.name = "ShortOfTheIdentifierTag", .bytes = "\x82"s, .args = {"--pci-only"}, .status = 1},
        {.name = "ShortOfTheIdentifierLength", .bytes = "\x82\x05"s, .args = {"--pci-only"}, .status = 1},
        {.name = "ShortOfTheVPDRHeader", .bytes = "\x90"s, .args = {"--pci-only"}, .status = 1},
        // A small item's data is never read, but its length may not take it past 32 KiB.
        {.name = "SmallItemPastThirtyTwoKiB",
         .bytes = largeItem(0x82, std::string(32764, 'A')) + "\x79"s,
         .args = {"--pci-only"},
         .status = 1},
        {.name = "UnknownSmallItemPastThirtyTwoKiB",
         .bytes = largeItem(0x82, std::string(32763, 'A')) + "\x12"s,
         .args = {"--pci-only"},
         .status = 1},
        {.name = "EndTagAtThirtyTwoKiB",
         .bytes = largeItem(0x82, std::string(32764, 'A')) + "\x78"s,
         .args = {"--pci-only"},
         .status = 1},
    }),
    [](const auto &info) { return info.param.name; });

TEST(Device, IsCheckedLikeItsFile) {
  const FakeSysfs sysfs(kGolden);
  WorkDir dir;
  Environment env = checkVPD();
  // The address may be given without its domain; either way the source is named in full, with
  // domain 0000.
  for (const char *bdf : {"00:00.0", "0000:00:00.0"}) {
    const Result result = run(dir, {"--device", bdf, "--sysfs", sysfs.path(), "-j", "-e", "SN=" + kSN}, env);
    ASSERT_EQ(result.status, 0) << result.err;
    const Json json = Json::parse(result.out);
    EXPECT_EQ(json.at("source"), "device 0000:00:00.0");
    EXPECT_EQ(json.at("form"), "image");
  }
}

// What an adapter held in VPD-W before burning is not the product's concern.
TEST(Device, VPDWKeepsWhatTheAdapterHad) {
  // VPD-W holds a YB of two 0xff bytes here in place of createVPD's VB. The rest is the golden
  // image's, so VPD-W alone decides the outcome.
  const std::string old =
      imageOf(kGolden.substr(3, 26), kProductFields, largeItem(0x91, field("YB", "\xff\xff")));
  const FakeSysfs sysfs(old);
  WorkDir dir;
  dir.put("image.bin", old);
  Environment env = checkVPD();
  const Result device = run(dir, {"--device", "00:00.0", "--sysfs", sysfs.path()}, env);
  // The same bytes pass as a device and fail as a file. The warning has to stay, so that the odd
  // bytes are still shown though they do not count against the device.
  EXPECT_EQ(device.status, 0) << device.out;
  EXPECT_NE(device.out.find("warning [text]"), std::string::npos) << device.out;
  EXPECT_EQ(run(dir, {"image.bin"}, env).status, 1) << "as a file, VPD-W must be createVPD's";
}

TEST(Device, UnreadableVPDCannotBeChecked) {
  Environment env = checkVPD();
  WorkDir dir;
  {
    // Each block builds a tree of its own, because this one is spoilt: a directory takes the place
    // of the vpd file.
    const FakeSysfs sysfs(kGolden);
    fs::remove(sysfs.vpd());
    fs::create_directory(sysfs.vpd());
    const Result result = run(dir, {"-d", "00:00.0", "--sysfs", sysfs.path()}, env);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "checkVPD: " + sysfs.vpd().string() + ": not a regular file\n");
  }
  {
    const FakeSysfs sysfs(kGolden);
    // The tree was made from one image and has no device 00:01.0; the address is well formed, so
    // this fails on opening the file and not on the command line.
    const Result result = run(dir, {"-d", "00:01.0", "--sysfs", sysfs.path()}, env);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("No such file or directory"), std::string::npos) << result.err;
  }
  // Only root can switch to another user, and root itself could read the file whatever its mode.
  // Run by another user, the test leaves this part out.
  if (::geteuid() == 0) {
    // As the kernel has it: the vpd file readable by root alone.
    const FakeSysfs sysfs(kGolden);
    ::chmod(sysfs.vpd().c_str(), 0600);
    // Opens each directory from the vpd file's own up to the tree's root, and stops when the path
    // gets shorter than that root. Otherwise the user nobody could be refused on the way, and the
    // error would not come from the file's mode 0600.
    for (fs::path p = sysfs.vpd().parent_path(); p.string().size() >= sysfs.path().size();
         p = p.parent_path())
      ::chmod(p.c_str(), 0755);
    WorkDir tools;
    runAsNobody(env, checkToolPath(), tools, dir);
    const Result result = run(dir, {"-d", "00:00.0", "--sysfs", sysfs.path()}, env);
    // Status 126 is how a shell reports a command that it found but could not execute; checkVPD's
    // own status for trouble is 2, so the two cannot be confused.
    if (result.status == 126)
      GTEST_SKIP() << "cannot run as the user nobody";
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "checkVPD: " + sysfs.vpd().string() +
                  ": Permission denied\ncheckVPD: the kernel lets only root read a device's VPD\n");
  }
}

// The command line: usage errors and sources that cannot be checked are 2.
struct UsageCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  // An empty string matches any standard error, so the cases with status 0 check the status alone.
  std::string errStart; // standard error begins with it
};

void PrintTo(const UsageCase &c, std::ostream *os) {
  *os << c.name;
}

class Usage : public testing::TestWithParam<UsageCase> {};

const std::string kUsageLines =
    "Usage: checkVPD [OPTION]... [FILE]\nTry 'checkVPD --help' for more information.\n";

// The directory holds a good burn file, which is what the cases without a file name check, and a
// FIFO, which has to be refused without waiting for someone to write to it.
TEST_P(Usage, GivesStatus) {
  const UsageCase &c = GetParam();
  WorkDir dir;
  dir.putAll({{"VPDfile.bin", kBurnFile}, {"fifo", kFifo}});
  Environment env = checkVPD();
  const Result result = run(dir, c.args, env);
  EXPECT_EQ(result.status, c.status) << result.out << result.err;
  EXPECT_TRUE(result.err.starts_with(c.errStart)) << result.err;
  // A usage error leaves standard output empty even when -j is among the options. That differs
  // from a source that cannot be read under --json, where CannotCheckIsOneObject expects an
  // object.
  if (c.status == 2) {
    EXPECT_EQ(result.out, "");
  }
}

// Device numbers end at 1f and functions at 7, so 00:20.0 and 0000:00:00.8 are the first ones out
// of range; a domain has to have its four digits. Abbreviated long options are accepted, and the
// message then names the full option, --help for --he. Bytes of an unknown option are shown
// escaped, so a control byte typed there does not get to the terminal.
INSTANTIATE_TEST_SUITE_P(CommandLine, Usage,
                         testing::ValuesIn(std::vector<UsageCase>{
                             {.name = "DefaultIsVPDfileBin", .args = {}, .status = 0, .errStart = ""},
                             {.name = "QuietSaysNothing", .args = {"-q"}, .status = 0, .errStart = ""},
                             {.name = "Help", .args = {"--help"}, .status = 0, .errStart = ""},
                             {.name = "Version", .args = {"--version"}, .status = 0, .errStart = ""},
                             {.name = "QuietWithJson",
                              .args = {"-q", "-j"},
                              .status = 2,
                              .errStart = "checkVPD: --quiet and --json cannot go together\n"},
                             {.name = "FileWithDevice",
                              .args = {"-d", "00:00.0", "VPDfile.bin"},
                              .status = 2,
                              .errStart = "checkVPD: FILE and --device cannot go together\n"},
                             {.name = "TwoFiles",
                              .args = {"VPDfile.bin", "VPDfile.bin"},
                              .status = 2,
                              .errStart = "checkVPD: only one FILE"},
                             {.name = "UnknownOption",
                              .args = {"--foo"},
                              .status = 2,
                              .errStart = "checkVPD: unrecognized option '--foo'\n" + kUsageLines},
                             {.name = "UnknownShortOption",
                              .args = {"-x"},
                              .status = 2,
                              .errStart = "checkVPD: invalid option -- 'x'\n" + kUsageLines},
                             {.name = "MissingValue",
                              .args = {"--expect"},
                              .status = 2,
                              .errStart = "checkVPD: option '--expect' requires an argument\n" + kUsageLines},
                             {.name = "MissingShortValue",
                              .args = {"-c"},
                              .status = 2,
                              .errStart = "checkVPD: option requires an argument -- 'c'\n" + kUsageLines},
                             {.name = "ArgumentToAFlag",
                              .args = {"--json=1"},
                              .status = 2,
                              .errStart = "checkVPD: option '--json' doesn't allow an argument\n" +
                                          kUsageLines},
                             {.name = "AbbreviatedFlagNamedInFull",
                              .args = {"--he=\x1b"s},
                              .status = 2,
                              .errStart = "checkVPD: option '--help' doesn't allow an argument\n"},
                             {.name = "NoRawByteOfAnOption",
                              .args = {"--f\x1b\x9b"s},
                              .status = 2,
                              .errStart = "checkVPD: unrecognized option '--f\\x1b\\x9b'\n"},
                             {.name = "SecondCompare",
                              .args = {"-c", "VPDfile.bin", "--compare", "VPDfile.bin"},
                              .status = 2,
                              .errStart = "checkVPD: only one --compare source can be given\n" + kUsageLines},
                             {.name = "CompareFormWithoutCompare",
                              .args = {"--compare-form", "report"},
                              .status = 2,
                              .errStart = "checkVPD: --compare-form needs --compare\n" + kUsageLines},
                             {.name = "UnknownForm",
                              .args = {"--form", "Burn-File"},
                              .status = 2,
                              .errStart = "checkVPD: --form takes burn-file, image or report: 'Burn-File'\n"},
                             {.name = "UnknownKeyword",
                              .args = {"-e", "XX=1"},
                              .status = 2,
                              .errStart = "checkVPD: --expect takes KW=VALUE"},
                             {.name = "ChecksumIsNoExpectation",
                              .args = {"-e", "RV=1"},
                              .status = 2,
                              .errStart = "checkVPD: --expect takes KW=VALUE"},
                             {.name = "ExpectationWithoutEquals",
                              .args = {"-e", "SN"},
                              .status = 2,
                              .errStart = "checkVPD: --expect takes KW=VALUE"},
                             {.name = "BusWithoutDevice",
                              .args = {"-d", "00:00"},
                              .status = 2,
                              .errStart = "checkVPD: not a PCI device address"},
                             {.name = "DeviceAbove1F",
                              .args = {"-d", "00:20.0"},
                              .status = 2,
                              .errStart = "checkVPD: not a PCI device address"},
                             {.name = "FunctionAbove7",
                              .args = {"-d", "0000:00:00.8"},
                              .status = 2,
                              .errStart = "checkVPD: not a PCI device address"},
                             {.name = "Wildcard",
                              .args = {"-d", "*:00.0"},
                              .status = 2,
                              .errStart = "checkVPD: not a PCI device address"},
                             {.name = "ShortDomain",
                              .args = {"-d", "0:00:00.0"},
                              .status = 2,
                              .errStart = "checkVPD: not a PCI device address"},
                             {.name = "PathInAddress",
                              .args = {"-d", "../../0:00.0"},
                              .status = 2,
                              .errStart = "checkVPD: not a PCI device address"},
                             {.name = "MissingFile",
                              .args = {"nothing.bin"},
                              .status = 2,
                              .errStart = "checkVPD: nothing.bin: No such file or directory\n"},
                             {.name = "FifoIsNoSource",
                              .args = {"fifo"},
                              .status = 2,
                              .errStart = "checkVPD: fifo: not a regular file\n"},
                             {.name = "MissingCompareSource",
                              .args = {"-c", "nothing.bin"},
                              .status = 2,
                              .errStart = "checkVPD: nothing.bin: No such file or directory\n"},
                         }),
                         [](const auto &info) { return info.param.name; });

// The listing ends with the findings, the mismatches and the verdict.
TEST(ListingText, EndsWithFindingsMismatchesAndVerdict) {
  // One run with both kinds of trouble: a checksum byte set to 0x01 and a report with another
  // serial number. The error has to come before the mismatch, and the verdict has to count each on
  // its own.
  WorkDir dir;
  dir.putAll({{"VPDfile.bin", patched(kBurnFile, 168, "\x01", false)},
              {"VPDInfo.txt", reportWith(kSN, "VT26120000002")}});
  Environment env = checkVPD();
  const Result result = run(dir, {"--compare", "VPDInfo.txt"}, env);
  EXPECT_EQ(result.status, 1);
  // The bytes before the checksum sum to 0xBF, so 0x41 is the byte that brings them to zero. The
  // expected serial number is that of the --compare source, the actual one that of the file
  // checked.
  const std::string tail =
      "\n[RV] Reserved: checksum bad, 0 byte(s) reserved\n"
      "Read/write fields:\n"
      "Burn file: the VPD-W data and the End tag are not in the file.\n"
      "\n"
      "error [checksum] offset 168: the checksum byte is 0x01; the bytes up to it sum to zero "
      "with 0x41\n"
      "mismatch [SN]: expected \"VT26120000002\", actual \"VT26120001234\"\n"
      "Verdict: fail (1 error, 1 mismatch)\n";
  EXPECT_TRUE(result.out.ends_with(tail)) << result.out;
  EXPECT_TRUE(
      result.out.starts_with("VPDfile.bin: burn-file, 172 bytes\nProduct Name: Vantorelle Network Adapter\n"))
      << result.out;
}

} // namespace

namespace {

TEST(ListingText, VerdictCountsMismatchesAlone) {
  WorkDir dir;
  dir.put("VPDfile.bin", kBurnFile);
  Environment env = checkVPD();
  // The burn file itself is valid, so the verdict leaves out the part about errors. The two cases
  // cover the singular and the plural.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-e", "SN=VT26120000002"}, "Verdict: fail (1 mismatch)\n"},
      {{"-e", "SN=VT26120000002", "-e", "VA=4"}, "Verdict: fail (2 mismatches)\n"},
  };
  for (const auto &[args, verdict] : cases) {
    const Result result = run(dir, args, env);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.ends_with(verdict)) << result.out;
  }
}

// Source bytes reach the terminal escaped, and a message is never cut.
TEST(ListingText, FindingsEscapeEveryByteAndAreWhole) {
  WorkDir dir;
  // The first file has its PN keyword, at offset 32, overwritten by an escape character and a
  // bracket. The second has a VA of 255 bytes, the most that a field's one-byte length can state.
  dir.putAll({{"escape.bin", patched(kGolden, 32, "\x1b[")},
              {"long.bin", imageOf(kGolden.substr(3, 26), field("VA", std::string(255, '\x01')))}});
  Environment env = checkVPD();
  const Result escape = run(dir, {"escape.bin"}, env);
  EXPECT_EQ(escape.status, 1);
  EXPECT_EQ(escape.out.find('\x1b'), std::string::npos) << escape.out;
  EXPECT_NE(
      escape.out.find("error [product-layout] offset 32: VPD-R field 1 should be [PN] of 20 byte(s), found "
                      "[\\x1b[] of 20 byte(s)\n"),
      std::string::npos)
      << escape.out;

  const Result listed = run(dir, {"--json", "long.bin"}, env);
  // Each byte is shown as four characters, so the quoted value is 1,020 characters long. Comparing
  // it whole shows that no buffer of fixed size cuts the message.
  std::string escaped;
  for (int i = 0; i < 255; ++i)
    escaped += "\\x01";
  std::optional<std::string> message;
  const Json json = Json::parse(listed.out);
  for (const Json &finding : json.at("findings"))
    if (finding.at("rule") == "product-port-count")
      message = finding.at("message").get<std::string>();
  EXPECT_EQ(message, "[VA] should be the port count 1, 2 or 4, found \"" + escaped + "\"");
}

// Peak memory stays within the source's size and 4 MiB, up to the 16 MiB
// limit; below that, the run ends with status 2, never an abort.
TEST(Memory, SourcesOfSixteenMiBWithinTheirSizeAndOutOfMemoryIsStatusTwo) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#endif
  constexpr size_t nSize = 16 * 1024 * 1024;
  // The label takes 7 bytes, so the text is exactly 16 MiB. It consists almost wholly of line
  // ends, the most lines that a report of this size can have; a checker that kept something for
  // each line would need many times the file's size.
  const std::string report = "ID\t\t\t:\t" + std::string(nSize - 7, '\n');
  WorkDir dir;
  // The image is filled up to the same 16 MiB with bytes behind its End tag, which are trailing
  // data and make it fail with status 1.
  dir.putAll({{"VPDInfo.txt", report}, {"image.bin", kGolden + std::string(nSize - kGolden.size(), 'x')}});
  // The limit is on address space, in KiB, and is set by a shell that then turns into checkVPD.
  // The last "sh" is taken as the shell's own name, $0; without it the first word of the command
  // would be, and "$@" would lack it.
  const auto limited = [](size_t nKiB) {
    Environment env = checkVPD();
    env.wrapper = {"/bin/sh", "-c", "ulimit -v " + std::to_string(nKiB) + " && exec \"$@\"", "sh"};
    return env;
  };
  for (const char *source : {"VPDInfo.txt", "image.bin"}) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-q", source}, std::vector<std::string>{"--json", source}}) {
      // 16,384 KiB for the source and 4,096 for all the rest, the program and its libraries
      // included. Status 1 shows that the check ran to its end and found faults.
      const Result within = run(dir, args, limited(nSize / 1024 + 4096));
      EXPECT_EQ(within.status, 1) << source << ": " << within.err;
      EXPECT_EQ(within.err, "");
    }
    // Half of what the source alone takes, so it cannot be held. Standard output has to stay
    // empty: no part of a listing may be out before memory runs short.
    const Result short_ = run(dir, {source}, limited(8192));
    EXPECT_EQ(short_.status, 2) << source;
    EXPECT_EQ(short_.err, "checkVPD: out of memory\n") << source;
    EXPECT_EQ(short_.out, "");
  }
}

} // namespace

namespace {

// The dump that vtlburn prints for an adapter holding this image's values;
// the tool drops the blanks that end a value, so a port beyond the count
// shows nothing.
std::string dumpOf(const Image &image) {
  // A text of blanks alone, or an empty one, gives npos from the search; adding one wraps it to 0,
  // and erase then clears the whole string, as wanted for an unused port.
  const auto value = [](std::string text) {
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  };
  const std::string label = "             N/A                     ";
  std::string dump = "VPD-KEYWORD    DESCRIPTION             VALUE\n"
                     "IDTAG          Board Id                Vantorelle Network Adapter\n"
                     "PN             Part Number             " +
                     image.partNumber + "\nSN             Serial Number           " + image.serialNumber +
                     "\nV0             Misc Info               " + image.fwVersion + "\n";
  // The addresses beyond the port count are left empty rather than taken from macs, which holds
  // four whatever the count. A dump for two ports thus shows V4 and V5 without a value.
  const std::pair<const char *, std::string> vendor[] = {{"V1", image.pcbVersion},
                                                         {"VA", std::to_string(image.nLAN)},
                                                         {"V2", image.macs[0]},
                                                         {"V3", image.nLAN > 1 ? image.macs[1] : ""},
                                                         {"V4", image.nLAN > 2 ? image.macs[2] : ""},
                                                         {"V5", image.nLAN > 3 ? image.macs[3] : ""}};
  for (const auto &[keyword, text] : vendor)
    dump += keyword + label + value(text) + "\n";
  return dump;
}

// What createVPD writes always passes: its burn file, its report, the
// adapter's VPD once burnt, and the report of its dump, each with the
// values it was given, and each pair compares equal.
TEST(CreateVPDOutput, PassesEveryCheck) {
  Environment env = checkVPD();
  // The three port counts that the product rules accept; the rule's message in
  // FindingsEscapeEveryByteAndAreWhole names the same ones.
  for (const unsigned nLAN : {1u, 2u, 4u}) {
    SCOPED_TRACE(std::to_string(nLAN) + " port(s)");
    const Image values = image("VNA-2P25-0100", "B3", kSN, nLAN);
    WorkDir dir;
    dir.putAll(kInputs);
    ASSERT_EQ(
        run(dir, {"/PN=" + values.partNumber, "/PCB=B3", "/SN=" + kSN, "/PORTS=" + std::to_string(nLAN)})
            .status,
        0);
    // Keeps the generate run's report, as the dump run below writes its own VPDInfo.txt.
    fs::rename(dir.path() / "VPDInfo.txt", dir.path() / "generated.txt");
    const StandInTools tools(0, dumpOf(values));
    ASSERT_EQ(run(dir, {"/D"}, tools.environment("vna0")).status, 0);
    // The burn file's 172 bytes and the golden image's last seven, VB with its data, the End tag
    // and the byte after it, make the 179 bytes of a whole image. Those seven stand behind the
    // checksum and hold nothing that depends on the values or the port count.
    const FakeSysfs burnt(*dir.read("VPDfile.bin") + kGolden.substr(172));

    const std::vector<std::string> expect = {"-e", "PN=" + values.partNumber,   "-e", "SN=" + kSN,
                                             "-e", "VA=" + std::to_string(nLAN)};
    const std::vector<std::vector<std::string>> sources = {
        {"VPDfile.bin"},
        {"generated.txt"},
        {"VPDInfo.txt"},
        {"--device", "00:00.0", "--sysfs", burnt.path()},
    };
    for (const std::vector<std::string> &source : sources) {
      // An empty name stands for a run without --compare. Four sources with four choices each make
      // 16 runs for each port count, a source against itself among them.
      for (const std::string other : {"", "VPDfile.bin", "generated.txt", "VPDInfo.txt"}) {
        std::vector<std::string> args = source;
        args.insert(args.end(), expect.begin(), expect.end());
        if (!other.empty())
          args.insert(args.end(), {"--compare", other});
        const Result result = run(dir, args, env);
        EXPECT_EQ(result.status, 0) << source[0] << " against " << other << ":\n" << result.out << result.err;
        // The line end in front makes sure that the verdict is a line of its own.
        EXPECT_TRUE(result.out.ends_with("\nVerdict: pass\n")) << result.out;
      }
    }
  }
}

// The clear's all-zero file and a generate run without values do not pass.
TEST(CreateVPDOutput, ClearAndNoValuesFail) {
  Environment env = checkVPD();
  // The rule sets are exact. A cleared file is blank and nothing more: no layout or checksum
  // errors are piled on top. A run without values writes a well-formed image whose only fault is
  // the empty values.
  const std::pair<std::vector<std::string>, std::set<std::string>> cases[] = {
      {{"/C"}, {"blank"}},
      {{"/PORTS=2"}, {"product-empty"}},
  };
  for (const auto &[args, rules] : cases) {
    // A new directory for each case, so that a VPDfile.bin left by one cannot be checked in place
    // of the other's.
    WorkDir dir;
    dir.putAll(kInputs);
    ASSERT_EQ(run(dir, args).status, 0);
    // No file is named, so this also goes through the default name VPDfile.bin, which asks for a
    // burn file.
    const Result result = run(dir, {"--json"}, env);
    EXPECT_EQ(result.status, 1) << args[0];
    EXPECT_EQ(rulesOf(Json::parse(result.out), "error"), rules) << args[0];
  }
}

} // namespace

namespace {

// The form a source must have: asked for, or named by VPDfile.bin and
// VPDInfo.txt; another form is the finding "form".
struct FormCase {
  std::string name, bytes, file;
  std::vector<std::string> args = {};
  // How the bytes were decoded, which need not be the form asked for: a whole image named
  // VPDfile.bin is still decoded as an image and gets the finding on top.
  std::string form;  // as the JSON says it was decoded
  bool bFormFinding; // the finding "form" is among the errors
  int status;
};

void PrintTo(const FormCase &c, std::ostream *os) {
  *os << c.name;
}

class Forms : public testing::TestWithParam<FormCase> {};

// Looks only for the finding "form" among the errors, as bytes of the wrong form often break other
// rules too; the status covers the rest.
TEST_P(Forms, AreAskedForNotGuessed) {
  const FormCase &c = GetParam();
  const Checked checked = runCheck(c.bytes, c.args, c.file);
  ASSERT_NE(checked.status, 2) << checked.err;
  EXPECT_EQ(checked.json.at("form"), c.form);
  EXPECT_EQ(rulesOf(checked.json, "error").count("form"), c.bFormFinding ? 1u : 0u) << checked.json.dump(2);
  EXPECT_EQ(checked.status, c.status) << checked.json.dump(2);
}

// Only the exact names VPDfile.bin and VPDInfo.txt ask for a form; vpdfile.bin does not, and
// --form wins over the name. In CompareSourceOfAnotherForm one file is both sources: as the first
// it is a good burn file, and the finding comes from its second role, where a report was asked
// for. The JSON's form stays that of the first source.
INSTANTIATE_TEST_SUITE_P(Sources, Forms,
                         testing::ValuesIn(std::vector<FormCase>{
                             {.name = "BurnFileNamedAsOne",
                              .bytes = kBurnFile,
                              .file = "VPDfile.bin",
                              .form = "burn-file",
                              .bFormFinding = false,
                              .status = 0},
                             // Decoded as an image, as lspci would: an unknown small item.
                             {.name = "ReportNamedVPDfileBin",
                              .bytes = kReport,
                              .file = "VPDfile.bin",
                              .form = "image",
                              .bFormFinding = true,
                              .status = 1},
                             {.name = "WholeImageNamedVPDfileBin",
                              .bytes = kGolden,
                              .file = "VPDfile.bin",
                              .form = "image",
                              .bFormFinding = true,
                              .status = 1},
                             {.name = "LongerImageNamedVPDfileBin",
                              .bytes = kGolden + std::string(30000, '\0'),
                              .file = "VPDfile.bin",
                              .form = "image",
                              .bFormFinding = true,
                              .status = 1},
                             {.name = "BurnFileNamedVPDInfoTxt",
                              .bytes = kBurnFile,
                              .file = "VPDInfo.txt",
                              .form = "report",
                              .bFormFinding = true,
                              .status = 1},
                             {.name = "ReportNamedAsOne",
                              .bytes = kReport,
                              .file = "VPDInfo.txt",
                              .form = "report",
                              .bFormFinding = false,
                              .status = 0},
                             {.name = "NameOfAnotherCase",
                              .bytes = kGolden,
                              .file = "vpdfile.bin",
                              .form = "image",
                              .bFormFinding = false,
                              .status = 0},
                             {.name = "FormAskedOverTheName",
                              .bytes = kGolden,
                              .file = "VPDfile.bin",
                              .args = {"--form", "image"},
                              .form = "image",
                              .bFormFinding = false,
                              .status = 0},
                             {.name = "BurnFileAskedForAnImage",
                              .bytes = kGolden,
                              .file = "image.bin",
                              .args = {"--form", "burn-file"},
                              .form = "image",
                              .bFormFinding = true,
                              .status = 1},
                             {.name = "ImageAskedForABurnFile",
                              .bytes = kBurnFile,
                              .file = "image.bin",
                              .args = {"--form", "image"},
                              .form = "image",
                              .bFormFinding = true,
                              .status = 1},
                             {.name = "ReportAskedForAnImage",
                              .bytes = kGolden,
                              .file = "image.bin",
                              .args = {"--form", "report"},
                              .form = "report",
                              .bFormFinding = true,
                              .status = 1},
                             {.name = "ReportAskedForUnderPCIRules",
                              .bytes = kReport,
                              .file = "VPDfile.bin",
                              .args = {"--pci-only", "--form", "report"},
                              .form = "report",
                              .bFormFinding = false,
                              .status = 0},
                             {.name = "CompareSourceOfAnotherForm",
                              .bytes = kBurnFile,
                              .file = "VPDfile.bin",
                              .args = {"--compare-form", "report", "--compare", "VPDfile.bin"},
                              .form = "burn-file",
                              .bFormFinding = true,
                              .status = 1},
                         }),
                         [](const auto &info) { return info.param.name; });

// A device's VPD is always an image: the End tag required, 178 bytes as the
// kernel reads it since Linux 4.6, erased bytes after it allowed.
struct DeviceCase {
  std::string name, vpd;
  // The complete set of errors; there is no field for warnings here, and they are not checked.
  std::set<std::string> errors;
  std::vector<std::string> args = {};
};

void PrintTo(const DeviceCase &c, std::ostream *os) {
  *os << c.name;
}

class DeviceVPD : public testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceVPD, IsAnImage) {
  const DeviceCase &c = GetParam();
  const FakeSysfs sysfs(c.vpd);
  WorkDir dir;
  // Not the source under test: it is there for the cases that add --compare VPDfile.bin.
  dir.put("VPDfile.bin", kBurnFile);
  Environment env = checkVPD();
  std::vector<std::string> args = {"--json", "--device", "00:00.0", "--sysfs", sysfs.path()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Result result = run(dir, args, env);
  ASSERT_NE(result.status, 2) << result.err;
  const Json json = Json::parse(result.out);
  // Holds for each case, even when the device contains a burn file or a report's text, because for
  // a device the form is not worked out from the bytes.
  EXPECT_EQ(json.at("form"), "image");
  EXPECT_EQ(rulesOf(json, "error"), c.errors) << json.dump(2);
  EXPECT_EQ(result.status, c.errors.empty() ? 0 : 1);
}

// A dump of 178 bytes ends with the End tag, and one of 179 has a byte more; 178 and 78 erased
// bytes fill 256. The same 0xff byte that is allowed here is trailing-data in a file, see
// ErasedByteAfterTheEndTagOfAFile. BurnFile gives item-past-end because VPD-W announces five bytes
// from 172 on and the data ends there.
INSTANTIATE_TEST_SUITE_P(
    Sysfs, DeviceVPD,
    testing::ValuesIn(std::vector<DeviceCase>{
        {.name = "WholeImage", .vpd = kGolden, .errors = {}},
        {.name = "EndingAtTheEndTag", .vpd = kGolden.substr(0, 178), .errors = {}},
        {.name = "EndingAtTheEndTagComparedWithTheBurnFile",
         .vpd = kGolden.substr(0, 178),
         .errors = {},
         .args = {"--compare", "VPDfile.bin"}},
        {.name = "ErasedAfterTheEndTag", .vpd = kGolden.substr(0, 178) + "\xff"s, .errors = {}},
        {.name = "ErasedEEPROMAfterTheEndTagUnderPCIRules",
         .vpd = kGolden.substr(0, 178) + std::string(78, '\xff'),
         .errors = {},
         .args = {"--pci-only"}},
        {.name = "OtherBytesAfterTheEndTag",
         .vpd = kGolden.substr(0, 178) + "x"s,
         .errors = {"trailing-data"}},
        {.name = "BurnFile", .vpd = kBurnFile, .errors = {"form", "item-past-end", "no-end-tag"}},
        {.name = "BurnFileComparedWithItself",
         .vpd = kBurnFile,
         .errors = {"form", "item-past-end", "no-end-tag"},
         .args = {"--compare", "VPDfile.bin"}},
        {.name = "ReportText",
         .vpd = kReport,
         .errors = {"form", "unknown-item", "no-identifier", "no-vpd-r", "no-end-tag"}},
        {.name = "SecondVPDRAfterTheEndTag",
         .vpd = kGolden + largeItem(0x90, field("SN", "VT26120009999") + "RV\x01\x00"s),
         .errors = {"trailing-data", "product-size"},
         .args = {"--compare", "VPDfile.bin"}},
    }),
    [](const auto &info) { return info.param.name; });

// The finding says what was asked for and what the source is.
TEST(Forms, FindingNamesBothForms) {
  // Gives an empty string when there is no such finding, which then differs from the expected
  // message and fails the test.
  const auto formMessage = [](const Checked &checked) {
    for (const Json &finding : checked.json.at("findings"))
      if (finding.at("rule") == "form")
        return finding.at("message").get<std::string>();
    return std::string();
  };
  EXPECT_EQ(formMessage(runCheck(kReport, {}, "VPDfile.bin")),
            "the source must be a burn file, and this is a report");
  // The second message is about the beginning of the bytes: asked for a report, checkVPD looks for
  // the report's first label and says so when it is not there.
  EXPECT_EQ(formMessage(runCheck(kGolden, {"--form", "report"})),
            "the source must be a report, and this does not begin with the report's first label");
}

// Fields after RV are one fault, found once.
TEST(Property, FieldsAfterTheChecksumAreOneFinding) {
  // The checksum stays at 168, as V9 and V8 come behind RV and are no part of the sum. The image
  // therefore has a good checksum, and two fields in the wrong place.
  const std::string bytes = withChecksumAt(
      kIdentifierItem +
          largeItem(0x90, kProductFields + "RV\x01\x00"s + field("V9", "x") + field("V8", "y")) + kVBItem +
          "\x78\x00"s,
      168);
  size_t nNotLast = 0;
  // Counted by hand, adding one for each match; rulesOf would turn two findings of the same rule
  // into one and hide the repeat.
  for (const check::Finding &finding : check::checkSource("image", bytes, {}).findings)
    nNotLast += finding.rule == "rv-not-last";
  EXPECT_EQ(nNotLast, 1u);
}

TEST(DeviceVPD, FormOtherThanImageIsAUsageError) {
  WorkDir dir;
  // No --sysfs is given, and none is needed: the form is refused as an error of the command line,
  // so the result must not depend on the devices of the machine.
  const Result result = run(dir, {"--device", "00:00.0", "--form", "burn-file"}, checkVPD());
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(result.err.starts_with("checkVPD: a device's VPD is an image")) << result.err;
}

// Faults each of these would let through.
TEST(PlantedFaults, ReportIdentifierOneCharacterLonger) {
  // The added X makes the identifier 27 characters where 26 fit, so it is both another product's
  // name and too long for its field. Both findings are wanted.
  const Checked checked = runCheck(reportWith("Network Adapter\n", "Network AdapterX\n"), {}, "VPDInfo.txt");
  EXPECT_EQ(rulesOf(checked.json, "error"), (std::set<std::string>{"product-identifier", "report-line"}));
}

TEST(PlantedFaults, TwoPortReportWithAnEmptySecondAddress) {
  // An empty address is fine for V4 and V5 when the count is 2, but V3 is the second of the two
  // ports and has to have one.
  const Checked checked = runCheck(reportWith("V3  String: " + kMACs[1], "V3  String: "), {}, "VPDInfo.txt");
  EXPECT_EQ(rulesOf(checked.json, "error"), std::set<std::string>{"product-port-mac"});
}

TEST(PlantedFaults, ReportSerialNumberPaddedWithZeroBytes) {
  // 13 characters and 7 zero bytes keep the field's full width of 20, so only the kind of padding
  // is wrong, and it is reported as it is for an image.
  const Checked checked =
      runCheck(reportWith(kSN + "       ", kSN + std::string(7, '\0')), {}, "VPDInfo.txt");
  EXPECT_EQ(rulesOf(checked.json, "error"), std::set<std::string>{"product-padding"});
}

TEST(PlantedFaults, ExpectedEmptyFieldThatIsAbsent) {
  // The image has no V5 at all. An expected empty value is met by a field of blanks, as V4= shows
  // in Compare, but not by a field that is missing: actual is then null and the run fails.
  const std::string withoutV5 = imageOf("Adapter", field("PN", "X-1") + field("V2", "02A0B1C2D3E0"));
  const Checked checked = runCheck(withoutV5, {"--pci-only", "--expect", "V5="});
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(checked.json.at("mismatches"),
            (Json::array({{{"keyword", "V5"}, {"expected", ""}, {"actual", nullptr}}})));
}

TEST(PlantedFaults, ReportLengthIsTheFieldsWidth) {
  // Without the seven blanks the value has 13 characters, which a report may have. The length
  // still has to be the 20 bytes of the field, while text shows what the line really holds.
  const Checked checked = runCheck(reportWith("VNA-2P25-0100       ", "VNA-2P25-0100"), {}, "VPDInfo.txt");
  ASSERT_EQ(checked.status, 0) << checked.json.dump(2);
  const Json &pn = checked.json.at("fields").at(0);
  EXPECT_EQ(pn.at("keyword"), "PN");
  EXPECT_EQ(pn.at("length"), 20);
  EXPECT_EQ(pn.at("text"), "VNA-2P25-0100");
}

// The addresses are expected whatever their letter case; the image itself
// holds upper case.
TEST(Expectations, AddressesOfAnyLetterCase) {
  // Both addresses match although the image holds them in upper case. The second check shows that
  // another address still fails, and the third that letter case counts for a part number.
  EXPECT_EQ(runCheck(kGolden, {"-e", "V2=02a0b1c2d3e0", "-e", "V3=02A0b1c2d3e1"}).status, 0);
  EXPECT_EQ(runCheck(kGolden, {"-e", "V2=02a0b1c2d3e1"}).status, 1);
  EXPECT_EQ(runCheck(kGolden, {"-e", "PN=vna-2p25-0100"}).status, 1) << "only the addresses";
}

TEST(Usage, ShortHelpIsHelp) {
  WorkDir dir;
  const Result shortHelp = run(dir, {"-h"}, checkVPD()), help = run(dir, {"--help"}, checkVPD());
  EXPECT_EQ(shortHelp.status, 0);
  EXPECT_EQ(shortHelp.out, help.out);
  EXPECT_NE(shortHelp.out.find("--form FORM"), std::string::npos);
}

// None of checkVPD's own lines shows a raw byte of a name or path; the
// JSON's strings hold the same escapes as text.
TEST(Escapes, NamesNeverReachTheTerminalRaw) {
  // Contains an escape sequence that sets a terminal's title, one that clears the screen, a bell,
  // a backslash and 0x9b, which some terminals take as the start of a sequence by itself.
  const std::string evil = "evil\x1b]0;owned\a\x1b[2J\\\x9b.bin";
  // The backslash is doubled, so that a name which really contains the characters \x1b cannot be
  // taken for an escaped byte.
  const std::string shown = "evil\\x1b]0;owned\\x07\\x1b[2J\\\\\\x9b.bin";
  WorkDir dir;
  // The checksum is broken so that a finding exists and its line has to show the name; a source
  // without findings would not print it when it is given to --compare.
  dir.putAll({{evil, patched(kGolden, 168, "\x01", false)}, {"full.bin", kGolden}});
  Environment env = checkVPD();
  const Result listed = run(dir, {"full.bin", "--compare", evil}, env);
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.out.find('\x1b'), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find('\x9b'), std::string::npos) << listed.out;
  // A finding on the --compare source carries that source's name in front, since the listing
  // itself is about the first one.
  EXPECT_NE(listed.out.find("\n" + shown + ": error [checksum] offset 168"), std::string::npos) << listed.out;
  const Result first = run(dir, {evil}, env);
  EXPECT_TRUE(first.out.starts_with(shown + ": image, 179 bytes\n")) << first.out;

  const Result json = run(dir, {"--json", "full.bin", "--compare", evil}, env);
  const Json parsed = Json::parse(json.out);
  // The first finding belongs to the compared file because full.bin has none of its own. The JSON
  // string holds the escapes as ordinary characters, so parsing does not bring the raw bytes back.
  EXPECT_EQ(parsed.at("findings").at(0).at("source"), shown);
  EXPECT_EQ(Json::parse(run(dir, {"--json", evil}, env).out).at("source"), shown);

  const Result missing = run(dir, {"--json", evil + "x"}, env);
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "checkVPD: " + shown + "x: No such file or directory\n");
  EXPECT_EQ(missing.err.find('\x1b'), std::string::npos);
}

// Status 2 still answers in JSON: the verdict "error", the source and why.
TEST(Json, CannotCheckIsOneObject) {
  WorkDir dir;
  dir.putAll({{"fifo", kFifo}, {"full.bin", kGolden}});
  Environment env = checkVPD();
  // The objects are compared whole, so a key too many fails as well. In the last case source names
  // the file that was to be checked, while the error names the --compare file that could not be
  // opened.
  const std::pair<std::vector<std::string>, Json> cases[] = {
      {{"--json", "nothing.bin"},
       {{"source", "nothing.bin"},
        {"verdict", "error"},
        {"error", "nothing.bin: No such file or directory"}}},
      {{"--json", "fifo"}, {{"source", "fifo"}, {"verdict", "error"}, {"error", "fifo: not a regular file"}}},
      {{"--json", "full.bin", "-c", "nothing\xff.bin"},
       {{"source", "full.bin"},
        {"verdict", "error"},
        {"error", "nothing\\xff.bin: No such file or directory"}}},
  };
  for (const auto &[args, want] : cases) {
    const Result result = run(dir, args, env);
    EXPECT_EQ(result.status, 2);
    // Parsing also fails if anything besides the one object is on standard output.
    EXPECT_EQ(Json::parse(result.out), want) << result.out;
  }
}

// Peak memory of any source is that of createVPD's image, the sources' sizes
// and 4 MiB at most: the listing and the JSON are written as they are made,
// and the --compare source's fields are not held beside the first's.
TEST(Memory, ManyFieldsWithinTheSourcesAnd4MiB) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve memory of their own";
#endif
  if (::access("/usr/bin/time", X_OK) != 0)
    GTEST_SKIP() << "needs /usr/bin/time (Debian: time)";
  const auto fieldsOf = [](const std::string &field, size_t nSize) {
    // The 7 bytes are the identifier's header with no data, the VPD-R header and the End tag. A
    // field without data takes 3 bytes, so 32,768 bytes hold (32,768 - 7) / 3 = 10,920 of them;
    // rounding down keeps the image within 32 KiB.
    const size_t nFields = (nSize - 7) / field.size();
    std::string fields;
    for (size_t i = 0; i < nFields; ++i)
      fields += field;
    return "\x82\x00\x00"s + largeItem(0x90, fields) + "\x78"s;
  };
  // The appended zero byte is the length, so the field is nothing but a header, the densest way to
  // fill an image with fields.
  const auto emptyFields = [&fieldsOf](const std::string &keyword, size_t nSize) {
    return fieldsOf(keyword + '\0', nSize);
  };
  WorkDir dir;
  // Each file gives a finding or a listing line for almost every field: keywords that PCI does not
  // define, empty part numbers, one RV after another and a control byte in each PN. Keeping them
  // all in memory at once would show in the peak.
  dir.putAll({{"golden.bin", kGolden},
              {"unknown.bin", emptyFields("ZZ", 32768)},
              {"text.bin", emptyFields("PN", 32768)},
              {"checksums.bin", emptyFields("RV", 32768)},
              {"control.bin", fieldsOf(field("PN", "\x01"), 32768)}});
  const auto peakKiB = [&dir](std::vector<std::string> args) {
    Environment env = checkVPD();
    // The format %M is the largest resident size in KiB. It goes to a file, so that it does not
    // mix with what checkVPD writes to standard error.
    env.wrapper = {"/usr/bin/time", "-f", "%M", "-o", (dir.path() / "peak").string()};
    // The result is dropped on purpose: these sources are faulty and status 1 is normal, only the
    // memory counts.
    run(dir, args, env);
    // time puts "Command exited with non-zero status N" before the figure.
    std::string peak = *dir.read("peak");
    // With the final line end gone, the figure is what follows the last remaining one. When there
    // is only a single line, rfind gives npos, and adding one wraps to 0, the start of the text.
    peak.erase(peak.find_last_not_of('\n') + 1);
    return std::stoul(peak.substr(peak.rfind('\n') + 1));
  };
  for (const std::vector<std::string> &options :
       {std::vector<std::string>{}, {"--json"}, {"--pci-only"}, {"--json", "--pci-only"}}) {
    for (const bool bCompare : {false, true}) {
      std::vector<std::string> golden = options;
      golden.push_back("golden.bin");
      if (bCompare)
        golden.insert(golden.end(), {"--compare", "golden.bin"});
      // Measured again for each set of options, with --compare when the others have it, so that
      // the difference is due to the number of fields and not to the output format or the second
      // source.
      const size_t nBase = peakKiB(golden);
      for (const char *source : {"unknown.bin", "text.bin", "checksums.bin", "control.bin"}) {
        std::vector<std::string> args = options;
        args.push_back(source);
        if (bCompare)
          args.insert(args.end(), {"--compare", source});
        // Each source is at most 32 KiB, and with --compare there are two. The limit is thus the
        // base and 32 or 64 KiB, with 4,096 KiB on top.
        const size_t nSources = (bCompare ? 2 : 1) * 32;
        EXPECT_LE(peakKiB(args), nBase + nSources + 4096) << source << (bCompare ? " compared" : "");
      }
    }
  }
}

} // namespace
