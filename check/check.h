// checkVPD's model: a source (an image, the burn file or a report) decoded
// into its fields and checked by named rules, and its comparison with what
// was meant. The listing, the JSON and the exit status are views of it.
#ifndef CHECK_CHECK_H
#define CHECK_CHECK_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace check {

// The largest image the PCI VPD format can address.
constexpr size_t nMaxImageSize = 32768;

enum class Severity : uint8_t { Error, Warning };
enum class Form { BurnFile, Image, Report };

struct Field {
  bool bReadWrite = false;            // VPD-W, else VPD-R
  std::string keyword;                // two characters
  std::optional<size_t> offset, line; // of its data in an image, of its line in a report
  size_t length = 0;                  // the length byte, or the field's width in a report
  std::string bytes;                  // the data, padding included
  bool bIdentifier = false;           // the Identifier String, whose keyword is empty
};

// A finding as Findings shows it; its views last as long as the Findings.
struct Finding {
  std::string_view rule; // stable kebab-case name, of the checker's own text
  Severity severity = Severity::Error;
  std::optional<size_t> offset, line;
  std::string_view message; // message text: every byte of a source escaped
};

// The findings of a source in the order found, packed: the messages' bytes
// one after the other, and a few bytes more for each, so that a source of
// many faulty fields costs little more than its size.
class Findings {
public:
  void add(std::string_view rule, Severity severity, std::optional<size_t> offset, std::optional<size_t> line,
           std::string_view message);
  // Room for nFindings; their messages take blocks as they come.
  void reserve(size_t nFindings) { packed.reserve(nFindings); }
  void clear();
  bool empty() const { return packed.empty(); }
  size_t size() const { return packed.size(); }
  Finding operator[](size_t i) const;
  Finding front() const { return (*this)[0]; }

  class Iterator {
  public:
    Iterator(const Findings &findings, size_t i) : findings(&findings), i(i) {}
    Finding operator*() const { return (*findings)[i]; }
    Iterator &operator++() {
      ++i;
      return *this;
    }
    bool operator!=(const Iterator &other) const { return i != other.i; }

  private:
    const Findings *findings;
    size_t i;
  };
  Iterator begin() const { return {*this, 0}; }
  Iterator end() const { return {*this, packed.size()}; }

private:
  struct Packed {
    const char *sRule;                // of nRuleLength characters
    uint32_t nBlock, nStart, nLength; // the message in blocks
    uint32_t nOffset, nLine;          // when bOffset, bLine
    uint8_t nRuleLength;
    Severity severity;
    bool bOffset, bLine;
  };
  std::vector<Packed> packed;
  // The messages one after the other, in blocks of a fixed size (a longer
  // message takes a block of its own), which are never moved as they grow.
  std::vector<std::string> blocks;
};

struct Checksum {
  size_t offset = 0;
  uint8_t stored = 0, expected = 0;
  bool ok() const { return stored == expected; }
};

// One line of the listing, in the order of the image: an Identifier String
// (every one, as lspci lists it), the start of VPD-R or VPD-W, a field, or
// the line that ends the decoding ("End", "No end tag found", ...).
struct Entry {
  enum class Kind { Identifier, ReadOnly, ReadWrite, Field, Stop };
  Kind kind = Kind::Stop;
  size_t nField = 0;          // a field's index in Decoded::fields or, when bListedOnly, Decoded::listedOnly
  bool bListedOnly = false;   // read from an item that runs past the data: listed, not checked
  bool bChecksumGood = false; // an RV field: the bytes read up to its first one sum to zero
  std::string text;           // the Identifier String's bytes, or the line that ends the decoding
};

struct Decoded {
  std::string source;
  Form form = Form::Image;
  size_t size = 0;
  std::optional<Field> identifier;
  std::vector<Field> fields;     // in the order found, those the rules check
  std::vector<Field> listedOnly; // in an item that runs past the data
  std::vector<Entry> entries;    // the listing's lines
  bool bReadOnlySeen = false, bReadWriteSeen = false;
  std::optional<Checksum> checksum;    // none for a report, or when there is no RV
  std::optional<bool> endTag;          // none for a report
  std::optional<size_t> endTagOffset;  // where the End tag is, when there is one
  std::vector<std::string_view> notes; // fixed sentences of the checker
  Findings findings;

  bool valid() const;
  const Field *find(std::string_view keyword) const;
};

struct Rules {
  bool bProduct = true; // this product line's rules beside the PCI rules
  bool bDevice = false; // read from an installed adapter: VPD-W is what it had
  // The form the source must have, decoded as that form; none: the form its
  // content shows. A device's VPD is always an image.
  std::optional<Form> form = std::nullopt;
};

// A form by its name: burn-file, image or report.
std::optional<Form> formNamed(std::string_view name);
std::string_view nameOf(Form form);
// The form a file's base name asks for: VPDfile.bin a burn file, VPDInfo.txt
// a report; none for any other name.
std::optional<Form> formOfFileName(std::string_view path);

// An image, or a report when the form asked for is one or, asked for none,
// the data begins with the report's first label.
// Throws std::bad_alloc when memory runs out.
Decoded checkSource(std::string source, std::string_view data, const Rules &rules);

// A value as the comparison sees it: trailing blanks and zero bytes are
// padding, whichever of the two the writer used.
std::string_view valueOf(std::string_view bytes);

struct Mismatch {
  std::string keyword;
  std::optional<std::string> expected, actual; // values without padding; none when absent
};

struct Expectation {
  std::string keyword, value;
};

// The keywords --expect accepts: ID (the Identifier String) and the value
// fields of the product's VPD-R.
bool isExpectableKeyword(std::string_view keyword);

// What a comparison reads of a source: its form, Identifier String and the
// fields it compares, so the rest need not be held.
Decoded comparedPart(const Decoded &d);

std::vector<Mismatch> compareSources(const Decoded &actual, const Decoded &expected);
std::vector<Mismatch> checkExpectations(const Decoded &actual, const std::vector<Expectation> &expectations);

// lspci's name of a keyword.
std::string_view keywordName(std::string_view keyword);
// A keyword as lspci prints it between its brackets.
void appendKeywordText(std::string &out, std::string_view keyword);
// A field's text as lspci prints it, the Identifier String's included.
void appendFieldText(std::string &out, const Field &field);
void appendText(std::string &out, std::string_view keyword, std::string_view bytes);
// The Identifier String's bytes as lspci prints them.
void appendIdentifierText(std::string &out, std::string_view bytes);
std::string hexBytes(std::string_view bytes, bool bSpaced);

} // namespace check

#endif
