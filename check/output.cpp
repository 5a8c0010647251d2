// The listing and the JSON of a check's result, both made from the same
// Result, so they cannot tell different stories.
#include "output.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plumbing/escape.h"

namespace check {

using namespace std::string_view_literals;

int Result::status() const {
  bool bError = false;
  forEachFinding([&bError](const Finding &finding, std::string_view) {
    bError = bError || finding.severity == Severity::Error;
  });
  return bError || !mismatches.empty() ? 1 : 0;
}

namespace {

// Output is made in a string and, when a stream is given, written out each
// time it has grown past this size.
constexpr size_t nOutputPiece = 16384;

void drain(std::string &out, std::FILE *stream, size_t nAtLeast = nOutputPiece) {
  if (!stream || out.size() < nAtLeast)
    return;
  std::fwrite(out.data(), 1, out.size(), stream);
  out.clear();
}

// A message of the checker's, which is message text already, shown so that
// no byte outside printable ASCII reaches a terminal raw even if one slipped
// in: its backslashes are kept as the escapes they are.
void appendShownMessage(std::string &out, std::string_view message) {
  for (char c : message) {
    if (c == '\\')
      out += c;
    else
      plumbing::appendMessageText(out, std::string_view(&c, 1));
  }
}

const char *severityName(Severity severity) {
  return severity == Severity::Error ? "error" : "warning";
}

// RV and RW say what they hold, in whichever item; every other field shows
// its data.
void appendFieldLine(std::string &out, const Field &field, bool bChecksumGood) {
  out += '[';
  appendKeywordText(out, field.keyword);
  out += "] "sv;
  out += keywordName(field.keyword);
  out += ": "sv;
  if (field.keyword == "RV"sv) {
    out += bChecksumGood ? "checksum good, " : "checksum bad, ";
    out += std::to_string(static_cast<long>(field.length) - 1);
    out += " byte(s) reserved"sv;
  } else if (field.keyword == "RW"sv) {
    out += std::to_string(field.length);
    out += " byte(s) free"sv;
  } else {
    appendFieldText(out, field);
  }
  out += '\n';
}

void appendFindingLine(std::string &out, const Finding &finding, std::string_view source) {
  if (!source.empty()) {
    plumbing::appendMessageText(out, source);
    out += ": "sv;
  }
  out += severityName(finding.severity);
  out += " ["sv;
  out += finding.rule;
  out += ']';
  if (finding.offset)
    out += " offset " + std::to_string(*finding.offset);
  if (finding.line)
    out += " line " + std::to_string(*finding.line);
  out += ": "sv;
  appendShownMessage(out, finding.message);
  out += '\n';
}

std::string shownValue(const std::optional<std::string> &value) {
  if (!value)
    return "(absent)";
  std::string shown = "\"";
  plumbing::appendMessageText(shown, *value);
  shown += '"';
  return shown;
}

// "N things", the plural's ending left off when N is 1.
void appendCounted(std::string &out, size_t n, const char *sWhat, const char *sPlural = "s") {
  out += std::to_string(n);
  out += ' ';
  out += sWhat;
  if (n != 1)
    out += sPlural;
}

void appendVerdictLine(std::string &out, const Result &result) {
  size_t nErrors = 0, nWarnings = 0;
  result.forEachFinding([&](const Finding &finding, std::string_view) {
    ++(finding.severity == Severity::Error ? nErrors : nWarnings);
  });
  out += result.status() == 0 ? "Verdict: pass"sv : "Verdict: fail"sv;
  bool bCounted = false;
  const auto count = [&](size_t n, const char *sWhat, const char *sPlural) {
    if (n == 0)
      return;
    out += bCounted ? ", "sv : " ("sv;
    appendCounted(out, n, sWhat, sPlural);
    bCounted = true;
  };
  count(nErrors, "error", "s");
  count(nWarnings, "warning", "s");
  count(result.mismatches.size(), "mismatch", "es");
  out += bCounted ? ")\n"sv : "\n"sv;
}

void renderListing(const Result &result, std::string &out, std::FILE *stream) {
  const Decoded &d = result.source;
  out.reserve(4096);
  plumbing::appendMessageText(out, d.source);
  out += ": "sv;
  out += nameOf(d.form);
  out += ", "sv;
  appendCounted(out, d.size, "byte");
  out += '\n';
  std::string_view stop;
  for (const Entry &entry : d.entries) {
    switch (entry.kind) {
    case Entry::Kind::Identifier:
      out += "Product Name: "sv;
      appendIdentifierText(out, entry.text);
      out += '\n';
      break;
    case Entry::Kind::ReadOnly:
      out += "Read-only fields:\n"sv;
      break;
    case Entry::Kind::ReadWrite:
      out += "Read/write fields:\n"sv;
      break;
    case Entry::Kind::Field:
      appendFieldLine(out, (entry.bListedOnly ? d.listedOnly : d.fields)[entry.nField], entry.bChecksumGood);
      drain(out, stream);
      break;
    case Entry::Kind::Stop:
      stop = entry.text;
      break;
    }
  }
  for (std::string_view note : d.notes) {
    out += note;
    out += '\n';
  }
  if (!stop.empty()) {
    out += stop;
    out += '\n';
  }
  out += "\n"sv;
  result.forEachFinding([&](const Finding &finding, std::string_view source) {
    appendFindingLine(out, finding, source);
    drain(out, stream);
  });
  for (const Mismatch &mismatch : result.mismatches)
    out += "mismatch [" + mismatch.keyword + "]: expected " + shownValue(mismatch.expected) + ", actual " +
           shownValue(mismatch.actual) + "\n";
  appendVerdictLine(out, result);
  drain(out, stream, 0);
}

} // namespace

std::string listing(const Result &result) {
  std::string out;
  renderListing(result, out, nullptr);
  return out;
}

void writeListing(const Result &result, std::FILE *stream) {
  std::string out;
  renderListing(result, out, stream);
}

namespace {

// Every byte as the code point of the same number, so any bytes make valid
// JSON and the text can be mapped back.
std::string byteText(std::string_view bytes) {
  std::string text;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text += c;
    } else {
      text += static_cast<char>(0xC0 | byte >> 6);
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

// A field's bytes in JSON as code points; any other text of unknown bytes
// is a JSON string of the shared escape.
struct CodePoints {
  std::string_view bytes;
};

// JSON laid out as nlohmann's dump(2) lays it out: each member and element
// on a line of its own, two blanks deeper than its brackets, and an empty
// object or array on one line.
class JsonWriter {
public:
  explicit JsonWriter(std::string &out) : out(out) {}

  void open(char bracket) {
    beforeValue();
    out += bracket;
    bEmpty.push_back(true);
  }
  void close(char bracket) {
    const bool bWasEmpty = bEmpty.back();
    bEmpty.pop_back();
    if (!bWasEmpty)
      newLine();
    out += bracket;
  }
  // The name of the member whose value is written next.
  void key(std::string_view name) {
    nextItem();
    plumbing::appendJsonString(out, name);
    out += ": "sv;
    bAfterKey = true;
  }
  template <typename Value> void member(std::string_view name, const Value &value) {
    key(name);
    write(value);
  }

  void write(std::string_view bytes) {
    beforeValue();
    plumbing::appendJsonString(out, bytes);
  }
  void write(const char *sText) { write(std::string_view(sText)); }
  // The library's own string encoding: the code points are valid UTF-8.
  void write(CodePoints text) {
    beforeValue();
    out += nlohmann::json(byteText(text.bytes)).dump();
  }
  void write(size_t n) {
    beforeValue();
    out += std::to_string(n);
  }
  void write(bool b) {
    beforeValue();
    out += b ? "true"sv : "false"sv;
  }
  void write(std::nullptr_t) {
    beforeValue();
    out += "null"sv;
  }
  template <typename Value> void write(const std::optional<Value> &value) {
    if (value)
      write(*value);
    else
      write(nullptr);
  }

private:
  // An element of an array begins a line of its own; a member's value
  // follows its key.
  void beforeValue() {
    if (bAfterKey)
      bAfterKey = false;
    else if (!bEmpty.empty())
      nextItem();
  }
  void nextItem() {
    if (!bEmpty.back())
      out += ',';
    bEmpty.back() = false;
    newLine();
  }
  void newLine() {
    out += '\n';
    out.append(2 * bEmpty.size(), ' ');
  }

  std::string &out;
  std::vector<bool> bEmpty; // of each open object or array: nothing in it yet
  bool bAfterKey = false;
};

void writeField(JsonWriter &json, const Field &field) {
  json.open('{');
  if (!field.bIdentifier) {
    json.member("section", field.bReadWrite ? "read-write" : "read-only");
    json.member("keyword", CodePoints{field.keyword});
    json.member("name", keywordName(field.keyword));
  }
  json.member("offset", field.offset);
  json.member("line", field.line);
  json.member("length", field.length);
  json.member("text", CodePoints{field.bytes});
  json.member("hex", hexBytes(field.bytes, false));
  json.close('}');
}

void writeChecksum(JsonWriter &json, const Checksum &checksum) {
  json.open('{');
  json.member("offset", checksum.offset);
  json.member("stored", size_t{checksum.stored});
  json.member("expected", size_t{checksum.expected});
  json.member("ok", checksum.ok());
  json.close('}');
}

void writeFinding(JsonWriter &json, const Finding &finding, std::string_view source) {
  json.open('{');
  json.member("rule", finding.rule);
  json.member("severity", severityName(finding.severity));
  json.member("offset", finding.offset);
  json.member("line", finding.line);
  json.member("message", finding.message);
  if (!source.empty())
    json.member("source", plumbing::messageText(source));
  json.close('}');
}

void writeMismatch(JsonWriter &json, const Mismatch &mismatch) {
  const auto codePoints = [](const std::optional<std::string> &value) {
    return value ? std::optional<CodePoints>(CodePoints{*value}) : std::nullopt;
  };
  json.open('{');
  json.member("keyword", mismatch.keyword);
  json.member("expected", codePoints(mismatch.expected));
  json.member("actual", codePoints(mismatch.actual));
  json.close('}');
}

template <typename Items, typename WriteItem>
void writeArray(JsonWriter &json, std::string_view name, const Items &items, WriteItem writeItem) {
  json.key(name);
  json.open('[');
  for (const auto &item : items)
    writeItem(json, item);
  json.close(']');
}

void renderJson(const Result &result, std::string &out, std::FILE *stream) {
  const Decoded &d = result.source;
  JsonWriter json(out);
  json.open('{');
  json.member("source", plumbing::messageText(d.source));
  json.member("form", nameOf(d.form));
  json.member("size", d.size);
  json.member("valid", d.valid());
  json.member("verdict", result.status() == 0 ? "pass" : "fail");
  json.key("identifier");
  if (d.identifier)
    writeField(json, *d.identifier);
  else
    json.write(nullptr);
  writeArray(json, "fields", d.fields, [stream, &out](JsonWriter &json, const Field &field) {
    writeField(json, field);
    drain(out, stream);
  });
  json.key("checksum");
  if (d.checksum)
    writeChecksum(json, *d.checksum);
  else
    json.write(nullptr);
  json.member("end_tag", d.endTag);
  writeArray(json, "notes", d.notes, [](JsonWriter &json, std::string_view note) { json.write(note); });
  json.key("findings");
  json.open('[');
  result.forEachFinding([&](const Finding &finding, std::string_view source) {
    writeFinding(json, finding, source);
    drain(out, stream);
  });
  json.close(']');
  writeArray(json, "mismatches", result.mismatches, writeMismatch);
  json.close('}');
  out += '\n';
  drain(out, stream, 0);
}

} // namespace

std::string json(const Result &result) {
  std::string out;
  renderJson(result, out, nullptr);
  return out;
}

void writeJson(const Result &result, std::FILE *stream) {
  std::string out;
  renderJson(result, out, stream);
}

std::string jsonError(std::string_view source, std::string_view error) {
  std::string out;
  JsonWriter json(out);
  json.open('{');
  json.member("source", plumbing::messageText(source));
  json.member("verdict", "error");
  json.member("error", plumbing::messageText(error));
  json.close('}');
  out += '\n';
  return out;
}

} // namespace check
