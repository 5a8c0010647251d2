// MAC addresses: the 12 hexadecimal digits that files, images and records
// hold, the 48-bit number behind them, and the rule by which an adapter's
// ports take theirs from its base address.
#ifndef PLUMBING_MAC_H
#define PLUMBING_MAC_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plumbing {

inline constexpr size_t nMacDigits = 12;
inline constexpr uint64_t kMacMask = 0xFFFF'FFFF'FFFF;

// Exactly 12 hexadecimal digits, either case; no prefix, sign or blank.
std::optional<uint64_t> parseMac(std::string_view text);

// 12 upper-case digits, without a terminator, so that they can go straight
// into a field of their width; the std::string form is for messages and
// records.
void formatMac(uint64_t mac, char (&digits)[nMacDigits]);
std::string macText(uint64_t mac);

// An address as three 16-bit groups, the most significant first.
uint64_t macFromGroups(const uint16_t (&groups)[3]);
void macToGroups(uint64_t mac, uint16_t (&groups)[3]);

// The lowest bit of the first octet marks a group address; broadcast is one.
constexpr bool isGroupAddress(uint64_t mac) {
  return (mac >> 40 & 1) != 0;
}

constexpr bool sameFirstOctet(uint64_t a, uint64_t b) {
  return a >> 40 == b >> 40;
}

// Port k of an adapter, counted from 0 for the base's own, has the address
// base + k as one 48-bit number, so that a carry reaches the upper octets and
// no port takes another adapter's address.
constexpr uint64_t portAddress(uint64_t base, unsigned nPort) {
  return (base + nPort) & kMacMask;
}

// A port's address must keep the base's first octet: a carry into it would
// make a group address of a port of a unicast base.
constexpr bool portKeepsFirstOctet(uint64_t base, unsigned nPort) {
  return sameFirstOctet(portAddress(base, nPort), base);
}

} // namespace plumbing

#endif
