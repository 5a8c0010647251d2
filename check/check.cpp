// Decoding a VPD image or report and checking it: the PCI rules, then this
// product line's rules, each finding under a stable rule name; and the
// comparison of a source with another and with expected values.
#include "check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>

#include "vpd.h"

namespace check {

bool Decoded::valid() const {
  for (const Finding &finding : findings)
    if (finding.severity == Severity::Error)
      return false;
  return true;
}

const Field *Decoded::find(std::string_view keyword) const {
  if (keyword == "ID")
    return identifier ? &*identifier : nullptr;
  for (const Field &field : fields)
    if (field.keyword == keyword)
      return &field;
  return nullptr;
}

namespace {

constexpr uint8_t kIdentifierTag = 0x82, kReadOnlyTag = 0x90, kReadWriteTag = 0x91, kEndTag = 0x78;
constexpr char sBurnFileNote[] = "Burn file: the VPD-W data and the End tag are not in the file.";

template <typename... Args> std::string format(const char *sFormat, Args... args) {
  char text[256];
  std::snprintf(text, sizeof text, sFormat, args...);
  return text;
}

// The field's bytes without the zero bytes that pad it at the end.
std::string_view withoutZeroPadding(std::string_view bytes) {
  while (!bytes.empty() && bytes.back() == '\0')
    bytes.remove_suffix(1);
  return bytes;
}

// A value as the comparison sees it: trailing blanks and zero bytes are
// padding, whichever of the two the writer used.
std::string_view valueOf(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\0' || bytes.back() == ' '))
    bytes.remove_suffix(1);
  return bytes;
}

std::string fieldLabel(const Field &field) {
  return field.keyword == "ID" ? std::string("the Identifier String") : "[" + field.keyword + "]";
}

class Checker {
public:
  Checker(Decoded &decoded, const Rules &rules) : d(decoded), rules(rules) {}

  void add(const char *sRule, Severity severity, std::optional<size_t> offset, std::optional<size_t> line,
           std::string message) {
    d.findings.push_back({sRule, severity, offset, line, std::move(message), ""});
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
  // ship it full of erased 0xFF bytes.
  void checkText(const Field &field) {
    if (field.keyword == "CP" || field.keyword == "RV" || field.keyword == "RW")
      return;
    const std::string_view text = withoutZeroPadding(field.bytes);
    for (size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c > 0x7E) {
        fieldFinding(
            "text", field.bReadWrite ? Severity::Warning : Severity::Error, field, i,
            format("%s holds the byte 0x%02x, which is not printable ASCII", fieldLabel(field).c_str(), c));
        return;
      }
    }
  }

  // The image's layout of keywords, then the values; a report's layout is
  // its lines.
  void productRules(bool bLayout) {
    if (bLayout)
      checkLayout();
    checkValues();
  }

protected:
  Decoded &d;
  const Rules &rules;

private:
  void checkLayout();
  void checkValues();
  void checkPorts(const Field &base, unsigned nPorts);
};

// The keywords of createVPD's image, in its order and widths.
void Checker::checkLayout() {
  if (d.identifier && d.identifier->length != sizeof(VPD::IDStr))
    fieldFinding(
        "product-layout", Severity::Error, *d.identifier, 0,
        format("the Identifier String has %zu bytes, not %zu", d.identifier->length, sizeof(VPD::IDStr)));
  for (const bool bReadWrite : {false, true}) {
    // The burn file does not carry VPD-W's data; an adapter's VPD-W is what
    // it had before burning. A missing VPD-R, or a VPD-W that a decoding
    // stopped short of, is a finding of its own.
    if (bReadWrite ? d.form == Form::BurnFile || rules.bDevice || (!d.bReadWriteSeen && !*d.endTag)
                   : !d.bReadOnlySeen)
      continue;
    std::vector<const Field *> found;
    for (const Field &field : d.fields)
      if (field.bReadWrite == bReadWrite)
        found.push_back(&field);
    std::vector<const Keyword *> expected;
    for (const Keyword &keyword : kKeywords)
      if ((keyword.nTagOffset >= offsetof(VPD, VDWTag)) == bReadWrite)
        expected.push_back(&keyword);
    for (size_t i = 0; i < std::max(found.size(), expected.size()); ++i) {
      const Field *field = i < found.size() ? found[i] : nullptr;
      const Keyword *keyword = i < expected.size() ? expected[i] : nullptr;
      if (field && keyword && field->keyword == keyword->sName && field->length == keyword->nDataWidth)
        continue;
      const std::string want = keyword ? format("[%s] of %u byte(s)", keyword->sName, keyword->nDataWidth)
                                       : std::string("no field");
      const std::string got = field ? format("[%s] of %zu byte(s)", field->keyword.c_str(), field->length)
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

void Checker::checkValues() {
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
                   "[VA] should be the port count 1, 2 or 4, found \"" + escapeText(va->bytes) + "\"");
  }
  const Field *v2 = d.find("V2");
  if (!v2)
    return;
  const std::string_view mac = v2->bytes;
  bool bHex = mac.size() == 12, bZero = true;
  for (char c : mac) {
    bHex = bHex && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    bZero = bZero && c == '0';
  }
  if (!bHex || bZero) {
    fieldFinding(
        "product-mac", Severity::Error, *v2, 0,
        "[V2] should be the base MAC address, 12 upper-case hexadecimal digits and not all zero, found \"" +
            escapeText(mac) + "\"");
    return;
  }
  if (nPorts > 0)
    checkPorts(*v2, nPorts);
}

// Port k's address is the base plus k as one 48-bit number; a port beyond
// the count holds 12 blanks.
void Checker::checkPorts(const Field &base, unsigned nPorts) {
  const uint64_t nBase = std::stoull(base.bytes, nullptr, 16);
  const char *const portKeywords[] = {"V3", "V4", "V5"};
  for (unsigned port = 1; port < nMaxLAN; ++port) {
    const Field *field = d.find(portKeywords[port - 1]);
    if (!field)
      continue;
    std::string want(12, ' ');
    if (port < nPorts)
      want = format("%012llX", static_cast<unsigned long long>((nBase + port) & 0xFFFF'FFFF'FFFFull));
    if (field->bytes != want)
      fieldFinding("product-port-mac", Severity::Error, *field, 0,
                   format("[%s] should be \"%s\" for port %u of %u, found \"%s\"", field->keyword.c_str(),
                          want.c_str(), port + 1, nPorts, escapeText(field->bytes).c_str()));
  }
}

class ImageChecker : public Checker {
public:
  ImageChecker(Decoded &decoded, const Rules &rules, std::string_view data)
      : Checker(decoded, rules), data(data) {}
  void decode();

private:
  bool decodeItem(size_t &pos);
  bool hasReadOnlyRV() const {
    for (const Field &field : d.fields)
      if (!field.bReadWrite && field.keyword == "RV")
        return true;
    return false;
  }
  void decodeFields(size_t start, size_t end, bool bReadWrite);
  void checkChecksum(size_t nOffset);

  std::string_view data;
  int nLastItem = -1;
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

void ImageChecker::decode() {
  d.endTag = false;
  if (data.empty() || data[0] == '\0' || static_cast<uint8_t>(data[0]) == 0xFF) {
    error("blank", 0,
          data.empty()
              ? "the image is empty: a blank EEPROM"
              : format("the image begins with 0x%02x: a blank EEPROM", static_cast<uint8_t>(data[0])));
    return;
  }
  if (data.size() > nMaxImageSize) {
    error("too-large", nMaxImageSize,
          format("the image has %zu bytes; VPD holds at most %zu", data.size(), nMaxImageSize));
    data = data.substr(0, nMaxImageSize);
  }
  size_t pos = 0;
  while (pos < data.size() && decodeItem(pos)) {
  }
  if (!d.identifier)
    error("no-identifier", std::nullopt, "there is no Identifier String");
  if (!d.bReadOnlySeen)
    error("no-vpd-r", std::nullopt, "there is no VPD-R item");
  else if (!hasReadOnlyRV())
    error("no-rv", std::nullopt, "VPD-R has no RV field");
  if (!*d.endTag && d.form != Form::BurnFile)
    error("no-end-tag", data.size(), "there is no End tag");
}

// Decodes the item at pos and moves past it; false when decoding must stop.
bool ImageChecker::decodeItem(size_t &pos) {
  const auto tag = static_cast<uint8_t>(data[pos]);
  int nKind = -1;
  for (int i = 0; i < 4; ++i)
    if (kItems[i].tag == tag)
      nKind = i;
  if (nKind < 0) {
    error("unknown-item", pos, format("unknown item type 0x%02x; nothing after it is decoded", tag));
    return false;
  }
  if (nKind <= nLastItem)
    error("item-order", pos,
          nKind == nLastItem ? format("a second %s", kItems[nKind].sName)
                             : format("%s comes after %s", kItems[nKind].sName, kItems[nLastItem].sName));
  nLastItem = std::max(nLastItem, nKind);
  if (tag == kEndTag) {
    d.endTag = true;
    return false; // what follows the End tag is not VPD
  }
  if (pos + 3 > data.size()) {
    error("item-past-end", pos,
          format("the header of %s runs past the end of the data", kItems[nKind].sName));
    return false;
  }
  const size_t start = pos + 3;
  const size_t length =
      static_cast<uint8_t>(data[pos + 1]) | static_cast<size_t>(static_cast<uint8_t>(data[pos + 2])) << 8;
  if (tag == kReadWriteTag && start == data.size() && length > 0 && d.bReadOnlySeen) {
    // "VPDfile.bin" stops right after the VPD-W header, which still gives the length.
    d.form = Form::BurnFile;
    d.bReadWriteSeen = true;
    d.notes.push_back(sBurnFileNote);
    pos = start;
    return false;
  }
  if (start + length > data.size()) {
    error("item-past-end", pos,
          format("%s of %zu bytes at offset %zu runs past the end of the data (%zu bytes)",
                 kItems[nKind].sName, length, pos, data.size()));
    return false;
  }
  if (tag == kIdentifierTag) {
    if (!d.identifier) {
      d.identifier = Field{false, "ID", start, std::nullopt, length, std::string(data.substr(start, length))};
      checkText(*d.identifier);
    }
  } else {
    (tag == kReadWriteTag ? d.bReadWriteSeen : d.bReadOnlySeen) = true;
    decodeFields(start, start + length, tag == kReadWriteTag);
  }
  pos = start + length;
  return true;
}

void ImageChecker::decodeFields(size_t start, size_t end, bool bReadWrite) {
  const char *sItem = bReadWrite ? "VPD-W" : "VPD-R";
  bool bClosed = false; // RV in VPD-R, RW in VPD-W, each the last field
  for (size_t p = start; p < end;) {
    if (p + 3 > end) {
      error("field-past-item", p, format("a field header at offset %zu runs past the end of %s", p, sItem));
      return;
    }
    const size_t length = static_cast<uint8_t>(data[p + 2]);
    if (p + 3 + length > end) {
      error("field-past-item", p,
            format("[%s] of %zu bytes at offset %zu runs past the end of %s",
                   escapeText(data.substr(p, 2)).c_str(), length, p, sItem));
      return;
    }
    Field field{bReadWrite, std::string(data.substr(p, 2)),         p + 3, std::nullopt,
                length,     std::string(data.substr(p + 3, length))};
    if (bClosed)
      error(bReadWrite ? "rw-not-last" : "rv-not-last", p,
            format("[%s] follows [%s], which must be the last field of %s", field.keyword.c_str(),
                   bReadWrite ? "RW" : "RV", sItem));
    if (field.keyword == "RV") {
      if (bReadWrite) {
        error("rv-outside-read-only", p, "[RV] belongs in VPD-R only");
      } else if (length == 0) {
        error("rv-length", p, "[RV] has no checksum byte");
      } else if (!d.checksum) {
        checkChecksum(p + 3);
      }
      bClosed = bClosed || !bReadWrite;
    } else if (field.keyword == "RW") {
      if (!bReadWrite)
        error("rw-outside-read-write", p, "[RW] belongs in VPD-W only");
      bClosed = bClosed || bReadWrite;
    }
    checkText(field);
    d.fields.push_back(std::move(field));
    p += 3 + length;
  }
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

void ReportChecker::takeValue(Field field, std::string_view line, size_t nLabel, size_t nWidth) {
  field.bytes = std::string(line.substr(nLabel));
  field.length = nWidth;
  if (field.bytes.size() > nWidth)
    lineError(*field.line, format("the value of %s has %zu characters; its field holds %zu",
                                  fieldLabel(field).c_str(), field.bytes.size(), nWidth));
  checkText(field);
  if (field.keyword == "ID")
    d.identifier = std::move(field);
  else
    d.fields.push_back(std::move(field));
}

// The eleven lines of "VPDInfo.txt", each value up to its line's end.
void ReportChecker::decode() {
  d.bReadOnlySeen = true;
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  constexpr size_t nLines = std::size(kReportLines) + 2;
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
    Field field{false, "ID", std::nullopt, nLine, 0, ""};
    size_t nWidth = sizeof(VPD::IDStr);
    if (i > 0) {
      const ReportLine &reportLine = kReportLines[i - 1];
      const Keyword *keyword = keywordAt(reportLine.nTagOffset);
      field.keyword = keyword->sName;
      label = reportLabel(reportLine.sFormat, keyword->sName);
      nWidth = reportLine.nValueWidth;
    }
    if (!line.starts_with(label)) {
      lineError(nLine, "line " + std::to_string(nLine) + " should begin with \"" + escapeText(label) + "\"");
      continue;
    }
    takeValue(std::move(field), line, label.size(), nWidth);
  }
}

} // namespace

Decoded checkSource(std::string source, std::string_view data, const Rules &rules) {
  Decoded d;
  d.source = std::move(source);
  d.size = data.size();
  const std::string reportStart = reportLabel(sIDLineFormat, "");
  if (data.starts_with(reportStart)) {
    d.form = Form::Report;
    ReportChecker checker(d, rules, data);
    checker.decode();
    if (rules.bProduct)
      checker.productRules(false);
  } else {
    ImageChecker checker(d, rules, data);
    checker.decode();
    // A blank EEPROM has nothing more to find fault with.
    const bool bBlank = !d.findings.empty() && d.findings.front().rule == "blank";
    if (rules.bProduct && !bBlank)
      checker.productRules(true);
  }
  return d;
}

namespace {

// The fields compared and expected: the Identifier String and the value
// fields of VPD-R.
constexpr const char *kValueKeywords[] = {"ID", "PN", "V0", "V1", "SN", "VA", "V2", "V3", "V4", "V5"};

std::optional<std::string> valueOfField(const Decoded &d, std::string_view keyword) {
  const Field *field = d.find(keyword);
  if (!field)
    return std::nullopt;
  return std::string(valueOf(field->bytes));
}

} // namespace

bool isExpectableKeyword(std::string_view keyword) {
  for (const char *sKeyword : kValueKeywords)
    if (keyword == sKeyword)
      return true;
  return false;
}

std::vector<Mismatch> compareSources(const Decoded &actual, const Decoded &expected) {
  std::vector<std::string_view> keywords(std::begin(kValueKeywords), std::end(kValueKeywords));
  // Only two whole images both carry VB.
  if (actual.form == Form::Image && expected.form == Form::Image)
    keywords.push_back("VB");
  std::vector<Mismatch> mismatches;
  for (std::string_view keyword : keywords) {
    std::optional<std::string> want = valueOfField(expected, keyword), got = valueOfField(actual, keyword);
    if (want != got)
      mismatches.push_back({std::string(keyword), std::move(want), std::move(got)});
  }
  return mismatches;
}

std::vector<Mismatch> checkExpectations(const Decoded &actual, const std::vector<Expectation> &expectations) {
  std::vector<Mismatch> mismatches;
  for (const Expectation &expectation : expectations) {
    const std::string want(valueOf(expectation.value));
    std::optional<std::string> got = valueOfField(actual, expectation.keyword);
    if (got != want)
      mismatches.push_back({expectation.keyword, want, std::move(got)});
  }
  return mismatches;
}

namespace {

struct KeywordName {
  const char *sKeyword; // '.' stands for any character
  const char *sName;
};

constexpr KeywordName kKeywordNames[] = {
    {"CP", "Extended capability"},
    {"EC", "Engineering changes"},
    {"MN", "Manufacture ID"},
    {"PN", "Part number"},
    {"RV", "Reserved"},
    {"RW", "Read-write area"},
    {"SN", "Serial number"},
    {"YA", "Asset tag"},
    {"V.", "Vendor specific"},
    {"Y.", "System specific"},
    {"CC", "CCIN"},
    {"FC", "Feature code"},
    {"FN", "FRU"},
    {"NA", "Network address"},
    {"RM", "Firmware version"},
    {"Z.", "Product specific"},
};

} // namespace

const char *keywordName(std::string_view keyword) {
  for (const KeywordName &name : kKeywordNames)
    if (keyword.size() == 2 && keyword[0] == name.sKeyword[0] &&
        (name.sKeyword[1] == '.' || keyword[1] == name.sKeyword[1]))
      return name.sName;
  return "Unknown";
}

void appendEscaped(std::string &out, std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    } else {
      out += c;
    }
  }
}

std::string escapeText(std::string_view bytes) {
  std::string text;
  appendEscaped(text, bytes);
  return text;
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

void appendFieldText(std::string &out, const Field &field) {
  const bool bIdentifier = field.keyword == "ID";
  if (!bIdentifier && (field.keyword == "CP" || std::strcmp(keywordName(field.keyword), "Unknown") == 0)) {
    out += hexBytes(field.bytes, true);
    return;
  }
  std::string_view bytes = field.bytes;
  // lspci drops one zero byte that ends a field.
  if (!bytes.empty() && bytes.back() == '\0')
    bytes.remove_suffix(1);
  appendEscaped(out, bytes);
}

} // namespace check
