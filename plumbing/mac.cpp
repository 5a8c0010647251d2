// MAC addresses read and written as 12 hexadecimal digits.
#include "plumbing/mac.h"

namespace plumbing {

namespace {

// The value of a hexadecimal digit, or -1 for any other character; no
// locale has a say.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

} // namespace

std::optional<uint64_t> parseMac(std::string_view text) {
  if (text.size() != nMacDigits)
    return std::nullopt;
  uint64_t mac = 0;
  for (char c : text) {
    const int digit = hexDigitValue(c);
    if (digit < 0)
      return std::nullopt;
    mac = mac << 4 | static_cast<uint64_t>(digit);
  }
  return mac;
}

void formatMac(uint64_t mac, char (&digits)[nMacDigits]) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (size_t i = nMacDigits; i-- > 0; mac >>= 4)
    digits[i] = kDigits[mac & 0xF];
}

std::string macText(uint64_t mac) {
  char digits[nMacDigits];
  formatMac(mac, digits);
  return std::string(digits, sizeof digits);
}

uint64_t macFromGroups(const uint16_t (&groups)[3]) {
  return uint64_t{groups[0]} << 32 | uint64_t{groups[1]} << 16 | groups[2];
}

void macToGroups(uint64_t mac, uint16_t (&groups)[3]) {
  groups[0] = static_cast<uint16_t>(mac >> 32);
  groups[1] = static_cast<uint16_t>(mac >> 16);
  groups[2] = static_cast<uint16_t>(mac);
}

} // namespace plumbing
