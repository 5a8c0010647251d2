// The escapes of bytes of unknown origin, one per output form.
#include "plumbing/escape.h"

#include <algorithm>

namespace plumbing {

namespace {

bool shownAsIs(char c) {
  return c >= 0x20 && c <= 0x7E && c != '\\';
}

} // namespace

void appendMessageText(std::string &out, std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  for (auto run = bytes.begin(); run != bytes.end();) {
    const auto next = std::find_if_not(run, bytes.end(), shownAsIs);
    out.append(run, next);
    if (next == bytes.end())
      break;
    const auto byte = static_cast<unsigned char>(*next);
    if (byte == '\\') {
      out += "\\\\";
    } else {
      const char escape[] = {'\\', 'x', digits[byte >> 4], digits[byte & 0xF]};
      out.append(escape, sizeof escape);
    }
    run = next + 1;
  }
}

std::string messageText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  appendMessageText(out, bytes);
  return out;
}

} // namespace plumbing
