// Decoding a VPD image or report and checking it: the form asked for, the
// PCI rules, then this product line's rules, each finding under a stable rule
// name. The comparison with what was meant is compare.cpp's.
#include "check.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <numeric>
#include <utility>

#include "plumbing/escape.h"
#include "plumbing/mac.h"
#include "vpd.h"

namespace check {

using namespace std::string_view_literals;

bool Decoded::valid() const {
  for (const Finding &finding : findings)
    if (finding.severity == Severity::Error)
      return false;
  return true;
}

const Field *Decoded::find(std::string_view keyword) const {
  if (keyword == "ID")
    return identifier ? &*identifier : nullptr;
  if (keyword.size() != 2)
    return nullptr;
  for (const Field &field : fields)
    if (field.keyword.size() == 2 && field.keyword[0] == keyword[0] && field.keyword[1] == keyword[1])
      return &field;
  return nullptr;
}

namespace {

constexpr uint8_t kIdentifierTag = 0x82, kReadOnlyTag = 0x90, kReadWriteTag = 0x91, kEndTag = 0x78;
// lspci reads and prints the Identifier String in blocks of this many bytes.
constexpr size_t nIdentifierBlock = 256;
// VPD-W's data in createVPD's image: from VB up to the End tag.
constexpr size_t nReadWriteLength = offsetof(VPD, End) - offsetof(VPD, NicSlotInfoTag);
constexpr char sBurnFileNote[] = "Burn file: the VPD-W data and the End tag are not in the file.";

// printf's formatting into a string as long as the text needs.
template <typename... Args> std::string format(const char *sFormat, Args... args) {
  char text[256];
  const int n = std::snprintf(text, sizeof text, sFormat, args...);
  if (n < 0)
    return {};
  if (static_cast<size_t>(n) < sizeof text)
    return std::string(text, static_cast<size_t>(n));
  std::string long_(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(long_.data(), long_.size(), sFormat, args...);
  long_.pop_back();
  return long_;
}

// Equal bytes, compared with std::equal rather than string_view's ==, so
// that the compiler keeps inlining == at the keyword comparisons of the hot
// paths, whose number of calls it weighs.
bool sameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The field's bytes without the zero bytes that pad it at the end.
std::string_view withoutZeroPadding(std::string_view bytes) {
  while (!bytes.empty() && bytes.back() == '\0')
    bytes.remove_suffix(1);
  return bytes;
}

} // namespace

std::string_view valueOf(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\0' || bytes.back() == ' '))
    bytes.remove_suffix(1);
  return bytes;
}

namespace {

std::string fieldLabel(const Field &field) {
  if (field.bIdentifier)
    return "the Identifier String";
  std::string label = "[";
  plumbing::appendMessageText(label, field.keyword);
  label += ']';
  return label;
}

// What PCI lets a keyword's data hold, and lspci's name for it.
enum class Content { Text, Binary, Reserved, Unknown };

struct KeywordKind {
  const char *sKeyword; // '.' stands for any character
  std::string_view name;
  Content content;
};

// The first entry that matches decides. lspci names some keywords PCI does
// not define as text; their bytes are not held to the text rule.
constexpr KeywordKind kKeywordKinds[] = {
    {"V.", "Vendor specific", Content::Text}, // first: most of the product's keywords
    {"CP", "Extended capability", Content::Binary},
    {"EC", "Engineering changes", Content::Text},
    {"FG", "Unknown", Content::Text},
    {"LC", "Unknown", Content::Text},
    {"MN", "Manufacture ID", Content::Text},
    {"PG", "Unknown", Content::Text},
    {"PN", "Part number", Content::Text},
    {"RV", "Reserved", Content::Reserved},
    {"RW", "Read-write area", Content::Reserved},
    {"SN", "Serial number", Content::Text},
    {"YA", "Asset tag", Content::Text},
    {"Y.", "System specific", Content::Text},
    {"CC", "CCIN", Content::Unknown},
    {"FC", "Feature code", Content::Unknown},
    {"FN", "FRU", Content::Unknown},
    {"NA", "Network address", Content::Unknown},
    {"RM", "Firmware version", Content::Unknown},
    {"Z.", "Product specific", Content::Unknown},
};

const KeywordKind *kindOf(std::string_view keyword) {
  if (keyword.size() != 2)
    return nullptr;
  for (const KeywordKind &kind : kKeywordKinds)
    if (keyword[0] == kind.sKeyword[0] && (kind.sKeyword[1] == '.' || keyword[1] == kind.sKeyword[1]))
      return &kind;
  return nullptr;
}

Content contentOf(const Field &field) {
  if (field.bIdentifier)
    return Content::Text;
  const KeywordKind *kind = kindOf(field.keyword);
  return kind ? kind->content : Content::Unknown;
}

// An address as createVPD writes it: 12 upper-case hexadecimal digits.
std::optional<uint64_t> writtenMac(std::string_view text) {
  const std::optional<uint64_t> mac = plumbing::parseMac(text);
  if (!mac)
    return std::nullopt;
  char digits[plumbing::nMacDigits];
  plumbing::formatMac(*mac, digits);
  return text == std::string_view(digits, sizeof digits) ? mac : std::nullopt;
}

class Checker {
public:
  Checker(Decoded &decoded, const Rules &rules) : d(decoded), rules(rules) {}

  void add(const char *sRule, Severity severity, std::optional<size_t> offset, std::optional<size_t> line,
           std::string message) {
    d.findings.add(sRule, severity, offset, line, message);
  }
  void error(const char *sRule, std::optional<size_t> offset, std::string message) {
    add(sRule, Severity::Error, offset, std::nullopt, std::move(message));
  }
  // A finding about a field, placed at its data's offset or at its line.
  void fieldFinding(const char *sRule, Severity severity, const Field &field, size_t nAt,
                    std::string message) {
    add(sRule, severity, field.offset ? std::optional<size_t>(*field.offset + nAt) : std::nullopt, field.line,
        std::move(message));
  }

  // Text is printable ASCII; zero bytes at the end of a field are padding.
  // In VPD-W, the writable area, other bytes are only a warning: adapters
  // ship it full of erased 0xFF bytes. CP is binary, RV and RW reserved; a
  // keyword PCI does not define is a warning, whatever its bytes.
  void checkText(const Field &field) {
    const Content content = contentOf(field);
    if (content == Content::Unknown)
      fieldFinding("unknown-keyword", Severity::Warning, field, 0,
                   fieldLabel(field) + " is not a keyword PCI defines; its bytes are not checked");
    if (content != Content::Text)
      return;
    const std::string_view text = withoutZeroPadding(field.bytes);
    const auto bad = std::find_if(text.begin(), text.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte < 0x20 || byte > 0x7E;
    });
    if (bad != text.end())
      fieldFinding("text", field.bReadWrite ? Severity::Warning : Severity::Error, field,
                   static_cast<size_t>(bad - text.begin()),
                   format("%s holds the byte 0x%02x, which is not printable ASCII", fieldLabel(field).c_str(),
                          static_cast<unsigned char>(*bad)));
  }

  // The image's layout of keywords, then the values; a report's layout is
  // its lines.
  void productRules(bool bLayout) {
    if (bLayout) {
      checkLayout();
      checkSize();
    }
    checkValues();
    checkPadding();
    checkFirmwareVersion();
    checkSlotInfo();
  }

protected:
  Decoded &d;
  const Rules &rules;
  // The burn file's VPD-W header: where it is and the length it gives.
  size_t nBurnHeader = 0, nBurnLength = 0;

private:
  void checkLayout();
  void checkSize();
  void checkValues();
  void checkPadding();
  void checkFirmwareVersion();
  void checkSlotInfo();
  void checkPorts(const Field &v2, uint64_t base, unsigned nPorts);
};

// The keywords of createVPD's image, in its order and widths.
void Checker::checkLayout() {
  if (d.identifier && d.identifier->length != sizeof(VPD::IDStr))
    fieldFinding(
        "product-layout", Severity::Error, *d.identifier, 0,
        format("the Identifier String has %zu bytes, not %zu", d.identifier->length, sizeof(VPD::IDStr)));
  // The burn file stops after VPD-W's header, which must still be createVPD's.
  if (d.form == Form::BurnFile && nBurnLength != nReadWriteLength)
    add("product-layout", Severity::Error, nBurnHeader, std::nullopt,
        format("the VPD-W header gives %zu byte(s), not %zu", nBurnLength, nReadWriteLength));
  for (const bool bReadWrite : {false, true}) {
    // The burn file does not carry VPD-W's data; an adapter's VPD-W is what
    // it had before burning. A missing VPD-R, or a VPD-W that a decoding
    // stopped short of, is a finding of its own.
    if (bReadWrite ? d.form == Form::BurnFile || rules.bDevice || (!d.bReadWriteSeen && !*d.endTag)
                   : !d.bReadOnlySeen)
      continue;
    // The section's fields and keywords side by side, in their order.
    auto nextField = d.fields.begin();
    const Keyword *nextKeyword = std::begin(kKeywords);
    for (size_t i = 0;; ++i) {
      while (nextField != d.fields.end() && nextField->bReadWrite != bReadWrite)
        ++nextField;
      while (nextKeyword != std::end(kKeywords) &&
             (nextKeyword->nTagOffset >= offsetof(VPD, VDWTag)) != bReadWrite)
        ++nextKeyword;
      const Field *field = nextField != d.fields.end() ? &*nextField++ : nullptr;
      const Keyword *keyword = nextKeyword != std::end(kKeywords) ? nextKeyword++ : nullptr;
      if (!field && !keyword)
        break;
      if (field && keyword && field->keyword == std::string_view(keyword->sName) &&
          field->length == keyword->nDataWidth)
        continue;
      const std::string want = keyword ? format("[%s] of %u byte(s)", keyword->sName, keyword->nDataWidth)
                                       : std::string("no field");
      const std::string got = field ? format("%s of %zu byte(s)", fieldLabel(*field).c_str(), field->length)
                                    : std::string("nothing");
      const std::optional<size_t> at =
          field && field->offset ? std::optional<size_t>(*field->offset - 3) : std::nullopt;
      add("product-layout", Severity::Error, at, field ? field->line : std::nullopt,
          format("%s field %zu should be %s, found %s", bReadWrite ? "VPD-W" : "VPD-R", i + 1, want.c_str(),
                 got.c_str()));
      break; // what follows a misplaced field would only repeat it
    }
  }
}

// createVPD's image is 179 bytes, the End tag and a zero byte last; a
// device's vpd file ends right after the End tag (since Linux 4.6). An End
// tag elsewhere is product-layout's matter.
void Checker::checkSize() {
  if (d.form != Form::Image || d.endTagOffset != offsetof(VPD, End) || d.size == sizeof(VPD) ||
      (rules.bDevice && d.size == offsetof(VPD, End) + 1))
    return;
  add("product-size", Severity::Error, d.size, std::nullopt,
      format("the image has %zu bytes; createVPD's has %zu%s", d.size, sizeof(VPD),
             rules.bDevice ? " (178 as a device reads it, up to the End tag)" : ""));
}

// The text values createVPD pads with blanks, never with zero bytes; an
// empty value is product-empty's matter.
constexpr const char *kBlankPaddedKeywords[] = {"ID", "PN", "V0", "V1", "SN"};

void Checker::checkPadding() {
  for (const char *sKeyword : kBlankPaddedKeywords) {
    const Field *field = d.find(sKeyword);
    if (!field)
      continue;
    const std::string_view value = valueOf(field->bytes);
    const size_t nZero = std::string_view(field->bytes).substr(value.size()).find('\0');
    if (!value.empty() && nZero != std::string_view::npos)
      fieldFinding("product-padding", Severity::Error, *field, value.size() + nZero,
                   fieldLabel(*field) + " is padded with zero bytes; createVPD pads with blanks");
  }
}

// FWVersion.dat's version, of at most 10 characters, and blanks after it.
void Checker::checkFirmwareVersion() {
  constexpr size_t nMaxVersion = sizeof(VPD::EEPROMVerStr) - 1;
  const Field *v0 = d.find("V0");
  if (v0 && valueOf(v0->bytes).size() > nMaxVersion)
    fieldFinding("product-v0", Severity::Error, *v0, nMaxVersion,
                 format("[V0] has %zu characters before its padding; createVPD writes at most %zu, then "
                        "blanks",
                        valueOf(v0->bytes).size(), nMaxVersion));
}

// VB, the slot's type and number, is two zero bytes in createVPD's image; an
// adapter's VPD-W is what it had before burning.
void Checker::checkSlotInfo() {
  const Field *vb = d.find("VB");
  if (!vb || rules.bDevice || vb->length != sizeof(VPD::NicSlotType) + sizeof(VPD::NicSlotId) ||
      sameBytes(vb->bytes, std::string_view("\0\0", 2)))
    return;
  fieldFinding("product-vb", Severity::Error, *vb, 0,
               "[VB] should be 00 00, found " + hexBytes(vb->bytes, true));
}

void Checker::checkValues() {
  if (d.identifier && (d.form == Form::Report || d.identifier->length == sizeof(VPD::IDStr)) &&
      valueOf(d.identifier->bytes) != sAdapterID)
    fieldFinding("product-identifier", Severity::Error, *d.identifier, 0,
                 "the Identifier String should be \"" + std::string(sAdapterID) + "\", found \"" +
                     plumbing::messageText(d.identifier->bytes) + "\"");
  for (const char *sKeyword : {"PN", "V0", "V1", "SN"})
    if (const Field *field = d.find(sKeyword); field && valueOf(field->bytes).empty())
      fieldFinding("product-empty", Severity::Error, *field, 0, format("[%s] is empty", sKeyword));
  const Field *va = d.find("VA");
  unsigned nPorts = 0;
  if (va) {
    const std::string_view value = valueOf(va->bytes);
    if (value == "1" || value == "2" || value == "4")
      nPorts = static_cast<unsigned>(value[0] - '0');
    else
      fieldFinding("product-port-count", Severity::Error, *va, 0,
                   "[VA] should be the port count 1, 2 or 4, found \"" + plumbing::messageText(va->bytes) +
                       "\"");
  }
  const Field *v2 = d.find("V2");
  if (!v2)
    return;
  // The base as createVPD writes it, neither zero nor a group address, which no port may have.
  const std::optional<uint64_t> base = writtenMac(v2->bytes);
  if (!base || *base == 0 || plumbing::isGroupAddress(*base)) {
    fieldFinding("product-mac", Severity::Error, *v2, 0,
                 "[V2] should be the base MAC address, 12 upper-case hexadecimal digits, not all zero and "
                 "not a group address, found \"" +
                     plumbing::messageText(v2->bytes) + "\"");
    return;
  }
  if (nPorts > 0)
    checkPorts(*v2, *base, nPorts);
}

// Each port's address by the port rule, from the base that [V2] holds; a
// port beyond the count holds 12 blanks, or nothing in a report, whose dump
// may drop trailing blanks.
void Checker::checkPorts(const Field &v2, uint64_t base, unsigned nPorts) {
  const char *const portKeywords[] = {"V3", "V4", "V5"};
  for (unsigned port = 1; port < nMaxLAN; ++port) {
    const Field *field = d.find(portKeywords[port - 1]);
    if (!field)
      continue;
    if (port >= nPorts && d.form == Form::Report && field->bytes.empty())
      continue;
    const std::string want =
        port < nPorts ? plumbing::macText(plumbing::portAddress(base, port)) : std::string(12, ' ');
    if (field->bytes != want) {
      fieldFinding("product-port-mac", Severity::Error, *field, 0,
                   format("[%s] should be \"%s\" for port %u of %u, found \"%s\"", field->keyword.c_str(),
                          want.c_str(), port + 1, nPorts, plumbing::messageText(field->bytes).c_str()));
    } else if (port < nPorts && !plumbing::portKeepsFirstOctet(base, port)) {
      fieldFinding("product-port-mac", Severity::Error, *field, 0,
                   format("[%s] \"%s\" for port %u of %u leaves the first octet %.2s of [V2]",
                          field->keyword.c_str(), want.c_str(), port + 1, nPorts, v2.bytes.c_str()));
    }
  }
}

// Decodes an image as lspci reads a device's VPD: item by item and field by
// field, stopping where a read would pass the end of the data, so that the
// listing shows what lspci shows for any bytes. The rules check the items
// that lie whole in the data.
class ImageChecker : public Checker {
public:
  ImageChecker(Decoded &decoded, const Rules &rules, std::string_view data)
      : Checker(decoded, rules), data(data) {}
  void decode();

private:
  bool decodeItem(size_t &pos);
  bool smallItemPassesLimit(size_t pos, uint8_t tag);
  bool isBurnFileEnd(uint8_t tag, size_t start, size_t length) const;
  bool decodeIdentifier(size_t start, size_t length, bool bPastEnd);
  bool hasReadOnlyRV() const {
    for (const Field &field : d.fields)
      if (!field.bReadWrite && field.keyword == "RV"sv)
        return true;
    return false;
  }
  bool decodeFields(size_t start, size_t end, bool bReadWrite, bool bListedOnly);
  void checkField(const Field &field, size_t p, bool &bClosed);
  void checkChecksum(size_t nOffset);
  // lspci's sum of the bytes it has read.
  void read(size_t start, size_t n) {
    const auto from = data.begin() + static_cast<ptrdiff_t>(start);
    sum = std::accumulate(from, from + static_cast<ptrdiff_t>(n), sum, [](uint8_t total, char c) {
      return static_cast<uint8_t>(total + static_cast<uint8_t>(c));
    });
  }
  bool stop(std::string line) {
    d.entries.push_back({Entry::Kind::Stop, 0, false, false, std::move(line)});
    return false;
  }

  // A burn file is taken where none was asked for, or one was; a device's
  // VPD is always an image.
  bool burnFileAllowed() const { return !rules.bDevice && (!rules.form || *rules.form == Form::BurnFile); }
  void checkTrailingData();

  std::string_view data;
  int nLastItem = -1;
  uint8_t sum = 0;
  bool bNotLastFound = false; // in the item decoded, a field after its closing one

public:
  // The data ends right after a VPD-W header, as the burn file does.
  bool bEndsAfterReadWriteHeader = false;
};

struct ItemKind {
  uint8_t tag;
  const char *sName;
};

// In the order the items must come.
constexpr ItemKind kItems[] = {{kIdentifierTag, "the Identifier String"},
                               {kReadOnlyTag, "VPD-R"},
                               {kReadWriteTag, "VPD-W"},
                               {kEndTag, "the End tag"}};

constexpr char sNoEndTag[] = "No end tag found";

void ImageChecker::decode() {
  d.endTag = false;
  // A field takes 3 bytes at least, so the data bounds their number: held
  // in one allocation each, never grown by doubling.
  const size_t nMaxFields = std::min(data.size(), nMaxImageSize) / 3 + 1;
  d.fields.reserve(nMaxFields);
  d.entries.reserve(nMaxFields + 4);
  d.findings.reserve(nMaxFields + 16);
  if (data.size() > nMaxImageSize) {
    error("too-large", nMaxImageSize,
          format("the image has %zu bytes; VPD holds at most %zu", data.size(), nMaxImageSize));
    data = data.substr(0, nMaxImageSize);
  }
  if (data.empty()) {
    stop("Not readable");
  } else {
    size_t pos = 0;
    while (decodeItem(pos)) {
    }
  }
  // A blank EEPROM is listed as lspci lists it, and has nothing more to find fault with.
  if (data.empty() || data[0] == '\0' || static_cast<uint8_t>(data[0]) == 0xFF) {
    d.findings.clear();
    error("blank", 0,
          data.empty()
              ? "the image is empty: a blank EEPROM"
              : format("the image begins with 0x%02x: a blank EEPROM", static_cast<uint8_t>(data[0])));
    return;
  }
  if (!d.identifier)
    error("no-identifier", std::nullopt, "there is no Identifier String");
  if (!d.bReadOnlySeen)
    error("no-vpd-r", std::nullopt, "there is no VPD-R item");
  else if (!hasReadOnlyRV())
    error("no-rv", std::nullopt, "VPD-R has no RV field");
  if (!*d.endTag && d.form != Form::BurnFile)
    error("no-end-tag", data.size(), "there is no End tag");
  checkTrailingData();
}

// What follows the End tag is no VPD and must be what an EEPROM holds
// there: zero bytes in a file, also the erased 0xFF in a device's VPD (a
// kernel before Linux 4.6 reads the whole EEPROM).
void ImageChecker::checkTrailingData() {
  if (!d.endTagOffset)
    return;
  const std::string_view after = data.substr(*d.endTagOffset + 1);
  const auto bad = std::find_if(after.begin(), after.end(), [this](char c) {
    return c != '\0' && !(rules.bDevice && static_cast<uint8_t>(c) == 0xFF);
  });
  if (bad == after.end())
    return;
  const size_t nAt = *d.endTagOffset + 1 + static_cast<size_t>(bad - after.begin());
  error("trailing-data", nAt,
        format("the byte 0x%02x at offset %zu follows the End tag; only %s may follow it",
               static_cast<uint8_t>(*bad), nAt, rules.bDevice ? "0x00 and 0xff" : "zero bytes"));
}

// Decodes the item at pos and moves past it; false when decoding must stop.
bool ImageChecker::decodeItem(size_t &pos) {
  if (pos >= data.size())
    return stop(sNoEndTag);
  const auto tag = static_cast<uint8_t>(data[pos]);
  // A small item's type is bits 3 to 6, a large item's bits 0 to 6.
  const bool bSmall = (tag & 0x80) == 0;
  if (bSmall && smallItemPassesLimit(pos, tag))
    return stop(sNoEndTag);
  const bool bEnd = bSmall && (tag >> 3 & 0xF) == (kEndTag >> 3 & 0xF);
  int nKind = -1;
  for (int i = 0; i < 4; ++i)
    if (kItems[i].tag == tag || (bEnd && kItems[i].tag == kEndTag))
      nKind = i;
  if (nKind < 0) {
    error("unknown-item", pos, format("unknown item type 0x%02x; nothing after it is decoded", tag));
    if (bSmall)
      return stop(format("Unknown small resource type %02x, will not decode more.", tag >> 3 & 0xF));
  } else if (nKind <= nLastItem) {
    error("item-order", pos,
          nKind == nLastItem ? format("a second %s", kItems[nKind].sName)
                             : format("%s comes after %s", kItems[nKind].sName, kItems[nLastItem].sName));
  }
  nLastItem = std::max(nLastItem, nKind);
  if (bEnd) {
    if (tag != kEndTag)
      error("unknown-item", pos, format("the End tag 0x%02x has length bits set; it should be 0x78", tag));
    d.endTag = true;
    d.endTagOffset = pos;
    return stop("End"); // what follows the End tag is not VPD
  }
  if (pos + 3 > data.size()) {
    if (nKind >= 0)
      error("item-past-end", pos,
            format("the header of %s runs past the end of the data", kItems[nKind].sName));
    // lspci cannot read the first header at all, and says so.
    return stop(pos == 0 ? "Not readable" : sNoEndTag);
  }
  read(pos, 3);
  const size_t start = pos + 3;
  const size_t length =
      static_cast<uint8_t>(data[pos + 1]) | static_cast<size_t>(static_cast<uint8_t>(data[pos + 2])) << 8;
  // What the data looks like, for the form finding; taken for the burn file
  // only where it may be one.
  bEndsAfterReadWriteHeader = tag == kReadWriteTag && start == data.size() && length > 0 && d.bReadOnlySeen;
  if (isBurnFileEnd(tag, start, length) && burnFileAllowed()) {
    d.form = Form::BurnFile;
    d.bReadWriteSeen = true;
    d.entries.push_back({Entry::Kind::ReadWrite, 0, false, false, {}});
    d.notes.push_back(sBurnFileNote);
    nBurnHeader = pos;
    nBurnLength = length;
    pos = start;
    return false;
  }
  const bool bPastEnd = start + length > data.size();
  if (bPastEnd && nKind >= 0)
    error("item-past-end", pos,
          format("%s of %zu bytes at offset %zu runs past the end of the data (%zu bytes)",
                 kItems[nKind].sName, length, pos, data.size()));
  if (start + length > nMaxImageSize)
    return stop(sNoEndTag);
  if (nKind < 0)
    return stop(format("Unknown large resource type %02x, will not decode more.", tag & 0x7F));
  if (tag == kIdentifierTag) {
    if (!decodeIdentifier(start, length, bPastEnd))
      return stop(sNoEndTag);
  } else {
    const bool bReadWrite = tag == kReadWriteTag;
    d.entries.push_back({bReadWrite ? Entry::Kind::ReadWrite : Entry::Kind::ReadOnly, 0, false, false, {}});
    if (!bPastEnd)
      (bReadWrite ? d.bReadWriteSeen : d.bReadOnlySeen) = true;
    if (!decodeFields(start, start + length, bReadWrite, bPastEnd))
      return stop(sNoEndTag);
  }
  pos = start + length;
  return true;
}

// A small item's data is never read, yet lspci stops at one whose length
// would take it past the most VPD holds, as at a large item.
bool ImageChecker::smallItemPassesLimit(size_t pos, uint8_t tag) {
  const size_t end = pos + 1 + (tag & 0x7);
  if (end <= nMaxImageSize)
    return false;
  error("item-past-end", pos,
        format("the small item 0x%02x at offset %zu runs past %zu bytes, the most VPD holds", tag, pos,
               nMaxImageSize));
  return true;
}

// "VPDfile.bin" stops right after the VPD-W header, which still gives the
// length. An adapter's VPD never is the burn file: lspci reads on past the
// header, as it does past one whose length passes the most VPD holds.
bool ImageChecker::isBurnFileEnd(uint8_t tag, size_t start, size_t length) const {
  return tag == kReadWriteTag && start == data.size() && length > 0 && start + length <= nMaxImageSize &&
         d.bReadOnlySeen && !rules.bDevice;
}

// The Identifier String's item from start; false where its data passes the
// end of the data. lspci reads the string 256 bytes at a time and lists the
// blocks it read whole, so a string cut short shows those.
bool ImageChecker::decodeIdentifier(size_t start, size_t length, bool bPastEnd) {
  const size_t nRead = bPastEnd ? (data.size() - start) / nIdentifierBlock * nIdentifierBlock : length;
  read(start, nRead);
  d.entries.push_back({Entry::Kind::Identifier, 0, false, false, std::string(data.substr(start, nRead))});
  if (bPastEnd)
    return false;
  if (!d.identifier) {
    d.identifier =
        Field{false, "", start, std::nullopt, length, std::string(data.substr(start, length)), true};
    checkText(*d.identifier);
  }
  return true;
}

// The fields of VPD-R or VPD-W from start to end; false where a read passes
// the end of the data. A field that runs past its item ends the item, as
// lspci skips what is left of it.
bool ImageChecker::decodeFields(size_t start, size_t end, bool bReadWrite, bool bListedOnly) {
  const char *sItem = bReadWrite ? "VPD-W" : "VPD-R";
  bool bClosed = false; // RV in VPD-R, RW in VPD-W, each the last field
  for (size_t p = start; p < end;) {
    if (p + 3 > end) {
      if (!bListedOnly)
        error("field-past-item", p, format("a field header at offset %zu runs past the end of %s", p, sItem));
      return true;
    }
    if (p + 3 > data.size())
      return false;
    read(p, 3);
    const size_t length = static_cast<uint8_t>(data[p + 2]);
    const bool bRV = data.substr(p, 2) == "RV";
    if (p + 3 + length > end) {
      if (!bListedOnly)
        error("field-past-item", p,
              format("[%s] of %zu bytes at offset %zu runs past the end of %s",
                     plumbing::messageText(data.substr(p, 2)).c_str(), length, p, sItem));
      return true;
    }
    // lspci reads RV's checksum byte, even of an empty RV, and skips its reserved bytes.
    if (p + 3 + (bRV ? 1 : length) > data.size())
      return false;
    read(p + 3, bRV ? 1 : length);
    std::vector<Field> &fields = bListedOnly ? d.listedOnly : d.fields;
    d.entries.push_back({Entry::Kind::Field, fields.size(), bListedOnly, bRV && sum == 0, {}});
    const Field &field =
        fields.emplace_back(Field{bReadWrite, std::string(data.substr(p, 2)), p + 3, std::nullopt, length,
                                  std::string(data.substr(p + 3, length))});
    if (!bListedOnly)
      checkField(field, p, bClosed);
    p += 3 + length;
  }
  return true;
}

// The PCI rules on one field of VPD-R or VPD-W whose header is at p.
// The first field after the closing one is reported; the fields after it
// would only repeat it.
void ImageChecker::checkField(const Field &field, size_t p, bool &bClosed) {
  const bool bReadWrite = field.bReadWrite;
  if (!bClosed)
    bNotLastFound = false;
  else if (!bNotLastFound)
    error(bReadWrite ? "rw-not-last" : "rv-not-last", p,
          format("%s follows [%s], which must be the last field of %s", fieldLabel(field).c_str(),
                 bReadWrite ? "RW" : "RV", bReadWrite ? "VPD-W" : "VPD-R"));
  bNotLastFound = bClosed;
  if (field.keyword == "RV"sv) {
    if (bReadWrite) {
      error("rv-outside-read-only", p, "[RV] belongs in VPD-R only");
    } else if (field.length == 0) {
      error("rv-length", p, "[RV] has no checksum byte");
    } else if (!d.checksum) {
      checkChecksum(p + 3);
    }
    bClosed = bClosed || !bReadWrite;
  } else if (field.keyword == "RW"sv) {
    if (!bReadWrite)
      error("rw-outside-read-write", p, "[RW] belongs in VPD-W only");
    bClosed = bClosed || bReadWrite;
  }
  checkText(field);
}

// The bytes from the start up to and including RV's first byte sum to zero.
void ImageChecker::checkChecksum(size_t nOffset) {
  uint8_t sum = 0;
  for (size_t i = 0; i < nOffset; ++i)
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(data[i]));
  const Checksum checksum{nOffset, static_cast<uint8_t>(data[nOffset]), static_cast<uint8_t>(-sum)};
  d.checksum = checksum;
  if (!checksum.ok())
    error("checksum", nOffset,
          format("the checksum byte is 0x%02x; the bytes up to it sum to zero with 0x%02x", checksum.stored,
                 checksum.expected));
}

// The line a report's keyword line must begin with: its format with the
// keyword's name and no value.
std::string reportLabel(const char *sFormat, const char *sKeyword) {
  std::string label = format(sFormat, sKeyword, "");
  label.pop_back(); // the newline
  return label;
}

const Keyword *keywordAt(size_t nTagOffset) {
  for (const Keyword &keyword : kKeywords)
    if (keyword.nTagOffset == nTagOffset)
      return &keyword;
  return nullptr;
}

class ReportChecker : public Checker {
public:
  ReportChecker(Decoded &decoded, const Rules &rules, std::string_view text)
      : Checker(decoded, rules), text(text) {}
  void decode();

private:
  void lineError(size_t nLine, std::string message) {
    add("report-line", Severity::Error, std::nullopt, nLine, std::move(message));
  }
  void takeValue(Field field, std::string_view line, size_t nLabel, size_t nWidth);

  std::string_view text;
};

// A value longer than its field is kept one character over the width: enough
// to differ from any value that fits, and no copy of a long line.
void ReportChecker::takeValue(Field field, std::string_view line, size_t nLabel, size_t nWidth) {
  const std::string_view value = line.substr(nLabel);
  field.bytes = std::string(value.substr(0, nWidth + 1));
  field.length = nWidth;
  if (value.size() > nWidth)
    lineError(*field.line, format("the value of %s has %zu characters; its field holds %zu",
                                  fieldLabel(field).c_str(), value.size(), nWidth));
  checkText(field);
  if (field.bIdentifier)
    d.identifier = std::move(field);
  else
    d.fields.push_back(std::move(field));
}

// The eleven lines of "VPDInfo.txt", each value up to its line's end. Lines
// past one too many are not split off: a report of any size costs the same.
void ReportChecker::decode() {
  d.bReadOnlySeen = true;
  constexpr size_t nLines = std::size(kReportLines) + 2;
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size() && lines.size() <= nLines;) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  const std::string idLabel = reportLabel(sIDLineFormat, "");
  for (size_t i = 0; i < std::max(lines.size(), nLines); ++i) {
    const size_t nLine = i + 1;
    if (i >= lines.size()) {
      lineError(nLine, format("line %zu is missing", nLine));
      continue;
    }
    if (i >= nLines) {
      lineError(nLine, format("a report has %zu lines; line %zu is one too many", nLines, nLine));
      break;
    }
    const std::string_view line = lines[i];
    if (i == nLines - 1) {
      if (!line.empty())
        lineError(nLine, format("line %zu should be empty", nLine));
      continue;
    }
    std::string label = idLabel;
    Field field{false, "", std::nullopt, nLine, 0, "", true};
    size_t nWidth = sizeof(VPD::IDStr);
    if (i > 0) {
      const ReportLine &reportLine = kReportLines[i - 1];
      const Keyword *keyword = keywordAt(reportLine.nTagOffset);
      field.keyword = keyword->sName;
      field.bIdentifier = false;
      label = reportLabel(reportLine.sFormat, keyword->sName);
      nWidth = reportLine.nValueWidth;
    }
    if (!line.starts_with(label)) {
      lineError(nLine, "line " + std::to_string(nLine) + " does not begin with \"" +
                           plumbing::messageText(label) + "\"");
      continue;
    }
    takeValue(std::move(field), line, label.size(), nWidth);
  }
  // Listed in the report's own order.
  if (d.identifier)
    d.entries.push_back({Entry::Kind::Identifier, 0, false, false, d.identifier->bytes});
  d.entries.push_back({Entry::Kind::ReadOnly, 0, false, false, {}});
  for (size_t i = 0; i < d.fields.size(); ++i)
    d.entries.push_back({Entry::Kind::Field, i, false, false, {}});
}

} // namespace

namespace {

bool beginsAsReport(std::string_view data) {
  const std::string_view idFormat = sIDLineFormat;
  return data.starts_with(idFormat.substr(0, idFormat.find('%')));
}

const char *formArticle(Form form) {
  switch (form) {
  case Form::BurnFile:
    return "a burn file";
  case Form::Image:
    return "an image";
  case Form::Report:
    return "a report";
  }
  return "";
}

// The form asked for against the form the content shows: a report's text,
// data that ends right after VPD-W's header, or else an image; content is
// none for data decoded as a report that does not begin as one.
void checkForm(Decoded &d, const Rules &rules, std::optional<Form> content) {
  const std::optional<Form> asked = rules.bDevice ? Form::Image : rules.form;
  if (!asked || asked == content)
    return;
  const bool bReport = d.form == Form::Report;
  const std::string shown = content ? std::string("this is ") + formArticle(*content)
                                    : "this does not begin with the report's first label";
  d.findings.add("form", Severity::Error, bReport ? std::nullopt : std::optional<size_t>(0),
                 bReport ? std::optional<size_t>(1) : std::nullopt,
                 format("%s must be %s, and %s", rules.bDevice ? "a device's VPD" : "the source",
                        formArticle(*asked), shown.c_str()));
}

} // namespace

std::optional<Form> formNamed(std::string_view name) {
  for (const Form form : {Form::BurnFile, Form::Image, Form::Report})
    if (sameBytes(name, nameOf(form)))
      return form;
  return std::nullopt;
}

std::string_view nameOf(Form form) {
  switch (form) {
  case Form::BurnFile:
    return "burn-file";
  case Form::Image:
    return "image";
  case Form::Report:
    return "report";
  }
  return "";
}

std::optional<Form> formOfFileName(std::string_view path) {
  const size_t nSlash = path.rfind('/');
  const std::string_view base = nSlash == std::string_view::npos ? path : path.substr(nSlash + 1);
  if (sameBytes(base, sBinFileName))
    return Form::BurnFile;
  if (sameBytes(base, sInfoFileName))
    return Form::Report;
  return std::nullopt;
}

Decoded checkSource(std::string source, std::string_view data, const Rules &rules) {
  Decoded d;
  d.source = std::move(source);
  d.size = data.size();
  const bool bReport = beginsAsReport(data);
  if (!rules.bDevice && (rules.form ? *rules.form == Form::Report : bReport)) {
    d.form = Form::Report;
    ReportChecker checker(d, rules, data);
    checker.decode();
    if (rules.bProduct)
      checker.productRules(false);
    checkForm(d, rules, bReport ? std::optional<Form>(Form::Report) : std::nullopt);
  } else {
    ImageChecker checker(d, rules, data);
    checker.decode();
    const bool bBlank = !d.findings.empty() && sameBytes(d.findings.front().rule, "blank");
    if (rules.bProduct && !bBlank)
      checker.productRules(true);
    if (!bBlank)
      checkForm(d, rules,
                bReport                             ? Form::Report
                : checker.bEndsAfterReadWriteHeader ? Form::BurnFile
                                                    : Form::Image);
  }
  return d;
}

std::string_view keywordName(std::string_view keyword) {
  const KeywordKind *kind = kindOf(keyword);
  return kind ? kind->name : "Unknown"sv;
}

std::string hexBytes(std::string_view bytes, bool bSpaced) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (bSpaced && !hex.empty())
      hex += ' ';
    hex += digits[byte >> 4];
    hex += digits[byte & 0xF];
  }
  return hex;
}

namespace {

// lspci drops one zero byte that ends what it prints as text.
std::string_view withoutFinalZero(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\0')
    bytes.remove_suffix(1);
  return bytes;
}

} // namespace

// The second byte is dropped when it is zero, as a string of two ends
// there; a first zero byte is printed all the same.
void appendKeywordText(std::string &out, std::string_view keyword) {
  plumbing::appendListingText(out, keyword.size() == 2 ? withoutFinalZero(keyword) : keyword);
}

void appendFieldText(std::string &out, const Field &field) {
  if (field.bIdentifier)
    appendIdentifierText(out, field.bytes);
  else
    appendText(out, field.keyword, field.bytes);
}

void appendText(std::string &out, std::string_view keyword, std::string_view bytes) {
  const KeywordKind *kind = kindOf(keyword);
  if (!kind || kind->content == Content::Binary || kind->name == "Unknown"sv) {
    out += hexBytes(bytes, true);
    return;
  }
  plumbing::appendListingText(out, withoutFinalZero(bytes));
}

// Each block is text of its own, its final zero byte dropped.
void appendIdentifierText(std::string &out, std::string_view bytes) {
  for (size_t at = 0; at < bytes.size(); at += nIdentifierBlock)
    plumbing::appendListingText(out, withoutFinalZero(bytes.substr(at, nIdentifierBlock)));
}

} // namespace check
