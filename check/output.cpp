// The listing and the JSON of a check's result, both made from the same
// Result, so they cannot tell different stories.
#include "output.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plumbing/escape.h"

namespace check {

using namespace std::string_view_literals;

std::vector<const Finding *> Result::findings() const {
  std::vector<const Finding *> all;
  for (const std::vector<Finding> *list : {&source.findings, &otherFindings})
    for (const Finding &finding : *list)
      all.push_back(&finding);
  return all;
}

int Result::status() const {
  for (const Finding *finding : findings())
    if (finding->severity == Severity::Error)
      return 1;
  return mismatches.empty() ? 0 : 1;
}

namespace {

const char *formName(Form form) {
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

const char *severityName(Severity severity) {
  return severity == Severity::Error ? "error" : "warning";
}

// RV and RW say what they hold, in whichever item; every other field shows
// its data.
void appendFieldLine(std::string &out, const Field &field, bool bChecksumGood) {
  out += '[';
  plumbing::appendListingText(out, field.keyword);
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

std::string findingLine(const Finding &finding) {
  std::string line = finding.source.empty() ? "" : finding.source + ": ";
  line += std::string(severityName(finding.severity)) + " [" + finding.rule + "]";
  if (finding.offset)
    line += " offset " + std::to_string(*finding.offset);
  if (finding.line)
    line += " line " + std::to_string(*finding.line);
  return line + ": " + finding.message + "\n";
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
  for (const Finding *finding : result.findings())
    ++(finding->severity == Severity::Error ? nErrors : nWarnings);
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

} // namespace

std::string listing(const Result &result) {
  const Decoded &d = result.source;
  std::string out;
  out.reserve(4096);
  out += d.source;
  out += ": "sv;
  out += formName(d.form);
  out += ", "sv;
  appendCounted(out, d.size, "byte");
  out += '\n';
  std::string_view stop;
  for (const Entry &entry : d.entries) {
    switch (entry.kind) {
    case Entry::Kind::Identifier:
      out += "Product Name: "sv;
      appendText(out, "ID", entry.text);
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
  for (const Finding *finding : result.findings())
    out += findingLine(*finding);
  for (const Mismatch &mismatch : result.mismatches)
    out += "mismatch [" + mismatch.keyword + "]: expected " + shownValue(mismatch.expected) + ", actual " +
           shownValue(mismatch.actual) + "\n";
  appendVerdictLine(out, result);
  return out;
}

namespace {

using Json = nlohmann::ordered_json;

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

Json optionalNumber(const std::optional<size_t> &n) {
  return n ? Json(*n) : Json(nullptr);
}

Json fieldJson(const Field &field) {
  Json json;
  if (field.keyword != "ID") {
    json["section"] = field.bReadWrite ? "read-write" : "read-only";
    json["keyword"] = byteText(field.keyword);
    json["name"] = keywordName(field.keyword);
  }
  json["offset"] = optionalNumber(field.offset);
  json["line"] = optionalNumber(field.line);
  json["length"] = field.length;
  json["text"] = byteText(field.bytes);
  json["hex"] = hexBytes(field.bytes, false);
  return json;
}

Json findingJson(const Finding &finding) {
  Json json;
  json["rule"] = finding.rule;
  json["severity"] = severityName(finding.severity);
  json["offset"] = optionalNumber(finding.offset);
  json["line"] = optionalNumber(finding.line);
  json["message"] = finding.message;
  if (!finding.source.empty())
    json["source"] = finding.source;
  return json;
}

Json optionalText(const std::optional<std::string> &text) {
  return text ? Json(byteText(*text)) : Json(nullptr);
}

} // namespace

std::string json(const Result &result) {
  const Decoded &d = result.source;
  Json json;
  json["source"] = d.source;
  json["form"] = formName(d.form);
  json["size"] = d.size;
  json["valid"] = d.valid();
  json["verdict"] = result.status() == 0 ? "pass" : "fail";
  json["identifier"] = d.identifier ? fieldJson(*d.identifier) : Json(nullptr);
  json["fields"] = Json::array();
  for (const Field &field : d.fields)
    json["fields"].push_back(fieldJson(field));
  if (d.checksum)
    json["checksum"] = Json{{"offset", d.checksum->offset},
                            {"stored", d.checksum->stored},
                            {"expected", d.checksum->expected},
                            {"ok", d.checksum->ok()}};
  else
    json["checksum"] = nullptr;
  json["end_tag"] = d.endTag ? Json(*d.endTag) : Json(nullptr);
  json["notes"] = d.notes;
  json["findings"] = Json::array();
  for (const Finding *finding : result.findings())
    json["findings"].push_back(findingJson(*finding));
  json["mismatches"] = Json::array();
  for (const Mismatch &mismatch : result.mismatches)
    json["mismatches"].push_back(Json{{"keyword", mismatch.keyword},
                                      {"expected", optionalText(mismatch.expected)},
                                      {"actual", optionalText(mismatch.actual)}});
  // A file name need not be UTF-8; the JSON stays valid all the same.
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace check
