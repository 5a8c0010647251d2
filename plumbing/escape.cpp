// The escapes of bytes of unknown origin, one per output form.
#include "plumbing/escape.h"

#include <algorithm>
#include <array>

namespace plumbing {

namespace {

// The bytes a form shows as they are, by value: one look-up a byte, since
// every byte of every field a listing shows passes here.
using ByteSet = std::array<bool, 256>;

constexpr ByteSet bytesFromTo(int first, int last, std::string_view except) {
  ByteSet set{};
  for (int byte = first; byte <= last; ++byte)
    set[static_cast<size_t>(byte)] = except.find(static_cast<char>(byte)) == std::string_view::npos;
  return set;
}

constexpr ByteSet kMessageAsIs = bytesFromTo(0x20, 0x7E, "\\");
constexpr ByteSet kJsonAsIs = bytesFromTo(0x20, 0x7E, "\\\"");
constexpr ByteSet kListingAsIs = bytesFromTo(0x20, 0xFF, "\\\x7F");
// The bytes that make a CSV field quoted.
constexpr ByteSet kCsvQuoted = [] {
  ByteSet set{};
  for (const char c : std::string_view(",\"\r\n"))
    set[static_cast<unsigned char>(c)] = true;
  return set;
}();

// Runs of bytes shown as they are go in whole; every other byte goes in as
// escape writes it.
template <typename Escape>
void appendEscaped(std::string &out, std::string_view bytes, const ByteSet &asIs, Escape escape) {
  const auto escaped = [&asIs](char c) { return !asIs[static_cast<unsigned char>(c)]; };
  for (auto run = bytes.begin();;) {
    const auto next = std::find_if(run, bytes.end(), escaped);
    out.append(run, next);
    if (next == bytes.end())
      return;
    escape(out, static_cast<unsigned char>(*next));
    run = next + 1;
  }
}

void appendHexEscape(std::string &out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const char escape[] = {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
  out.append(escape, sizeof escape);
}

// The message text's and the listing's escape of a byte.
void appendTextEscape(std::string &out, unsigned char byte) {
  if (byte == '\\')
    out += "\\\\";
  else
    appendHexEscape(out, byte);
}

// Inside a JSON string: a quote or a backslash as JSON's own escape, any
// other byte as the text escape with its backslash escaped for JSON.
void appendJsonEscape(std::string &out, unsigned char byte) {
  out += '\\';
  if (byte == '"' || byte == '\\')
    out += static_cast<char>(byte);
  else
    appendHexEscape(out, byte);
}

} // namespace

void appendMessageText(std::string &out, std::string_view bytes) {
  appendEscaped(out, bytes, kMessageAsIs, appendTextEscape);
}

std::string messageText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  appendMessageText(out, bytes);
  return out;
}

void appendJsonString(std::string &out, std::string_view bytes) {
  out += '"';
  appendEscaped(out, bytes, kJsonAsIs, appendJsonEscape);
  out += '"';
}

namespace {

// prefix and bytes as one CSV field: quoted when the bytes hold a comma, a
// quote or a line break, their quotes then doubled.
void appendCsvFieldOf(std::string &out, std::string_view prefix, std::string_view bytes) {
  if (std::none_of(bytes.begin(), bytes.end(),
                   [](char c) { return kCsvQuoted[static_cast<unsigned char>(c)]; })) {
    out += prefix;
    out += bytes;
    return;
  }
  out += '"';
  out += prefix;
  for (char c : bytes) {
    if (c == '"')
      out += '"';
    out += c;
  }
  out += '"';
}

} // namespace

void appendCsvField(std::string &out, std::string_view bytes) {
  appendCsvFieldOf(out, {}, bytes);
}

void appendSpreadsheetCsvField(std::string &out, std::string_view bytes) {
  const bool bFormula =
      !bytes.empty() && std::string_view("=+-@\t\r").find(bytes.front()) != std::string_view::npos;
  appendCsvFieldOf(out, bFormula ? "'" : "", bytes);
}

void appendListingText(std::string &out, std::string_view bytes) {
  appendEscaped(out, bytes, kListingAsIs, appendTextEscape);
}

} // namespace plumbing
