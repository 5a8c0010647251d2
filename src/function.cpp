// The checksum, the field fill rule and the readers of the one-line value
// files "baseMAC.dat" and "FWVersion.dat".
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>

#include "createVPD.h"
#include "plumbing/descriptors.h"
#include "plumbing/mac.h"
#include "plumbing/messages.h"
#include "vpd.h"

using plumbing::InputFile;
using plumbing::printReason;

uint8_t makeChecksum(const VPD *vpdInfo) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(vpdInfo);
  uint8_t sum = 0;
  for (size_t i = 0; i <= offsetof(VPD, Checksum); ++i)
    sum = static_cast<uint8_t>(sum + bytes[i]);
  return static_cast<uint8_t>(-sum);
}

void BufferCopy(const uint8_t *source, uint8_t *dest, int len) {
  int i = 0;
  for (; i < len && source[i] != 0; ++i)
    dest[i] = source[i];
  for (; i < len; ++i)
    dest[i] = ' ';
}

namespace {

// A carriage return or newline at the end of what was read is the line end,
// so a file written with CRLF line ends gives the same tokens.
void cutLineEnd(char *line) {
  size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] == '\n')
    line[--n] = '\0';
  if (n > 0 && line[n - 1] == '\r')
    line[--n] = '\0';
}

// Copies the third token of the line into token and gives where it ends in
// the line, or nullptr when there is none. A token ends at a blank or the end
// of the line, and the white space after it is skipped; so a line that
// begins with a blank holds no token, and a tab inside a token belongs to it.
const char *takeThirdToken(const char *line, char (&token)[nLineBufferSize]) {
  const char *p = line;
  for (int nToken = 1; *p != '\0' && *p != ' '; ++nToken) {
    const char *start = p;
    while (*p != '\0' && *p != ' ')
      ++p;
    if (nToken == 3) {
      const auto n = static_cast<size_t>(p - start);
      std::memcpy(token, start, n);
      token[n] = '\0';
      return p;
    }
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)))
      ++p;
  }
  return nullptr;
}

// Whether what follows the first 79 characters of a line goes on with the
// token they end in: only a blank or the line's end ends a token.
bool continuesToken(std::string_view rest) {
  if (rest.empty() || rest[0] == ' ' || rest[0] == '\n')
    return false;
  return !(rest[0] == '\r' && (rest.size() == 1 || rest[1] == '\n'));
}

// Reads the first line of the file, at most its first 79 characters, and
// tells whether the whole line holds a NUL byte, which would cut the value
// short unseen, and whether the line goes on past them inside the token they
// end in, which is then only that token's beginning. Only a file that cannot
// be opened has a message of its own; for everything else, a read error
// included, the caller prints its failure line.
enum class FirstLine { Read, HoldsNul, Failed };

FirstLine readFirstLine(const char *sFileName, char (&line)[nLineBufferSize], bool &bLastTokenCut) {
  InputFile file(sFileName);
  if (!file.isOpen()) {
    sayFormatted("Could not open file %s\n", sFileName);
    return FirstLine::Failed;
  }
  size_t n = 0;
  InputFile::Read read = file.readLine(line, n);
  bool bNul = std::memchr(line, '\0', n) != nullptr;
  bLastTokenCut = false;
  // The rest of a longer line is read only to look for a NUL byte, and its
  // first piece to see whether the first one ends inside a token.
  bool bRestBegun = false;
  for (char rest[nLineBufferSize]; read == InputFile::Read::Line && line[n - 1] != '\n' && !bNul;) {
    size_t nRest = 0;
    read = file.readLine(rest, nRest);
    if (!bRestBegun)
      bLastTokenCut = continuesToken(std::string_view(rest, nRest));
    bRestBegun = true;
    bNul = std::memchr(rest, '\0', nRest) != nullptr;
    if (nRest > 0 && rest[nRest - 1] == '\n')
      break;
  }
  if (read == InputFile::Read::Error)
    return FirstLine::Failed;
  if (bNul) {
    printReason(sFileName, "the first line holds a NUL byte");
    return FirstLine::Failed;
  }
  if (n == 0)
    line[0] = '\0';
  cutLineEnd(line);
  return FirstLine::Read;
}

// The MAC text is the whole third word, or its last 12 characters behind a
// prefix such as "0x" or "MAC="; a hexadecimal digit right before them is a
// thirteenth digit, a typo that would drop the first.
std::optional<uint64_t> takeMAC(std::string_view token) {
  if (token.size() < plumbing::nMacDigits)
    return std::nullopt;
  const size_t nPrefix = token.size() - plumbing::nMacDigits;
  if (nPrefix > 0 && std::isxdigit(static_cast<unsigned char>(token[nPrefix - 1])))
    return std::nullopt;
  return plumbing::parseMac(token.substr(nPrefix));
}

// An address that no port of an adapter can have: zero, a group address, or
// a base whose later ports would leave its first octet.
bool isUsableBase(const char *sFileName, uint64_t base, uint16_t nLAN) {
  char sReason[64];
  char digits[plumbing::nMacDigits];
  if (base == 0) {
    printReason(sFileName, "000000000000 is not an address");
    return false;
  }
  if (plumbing::isGroupAddress(base)) {
    plumbing::formatMac(base, digits);
    std::snprintf(sReason, sizeof sReason, "%.12s is a group address", digits);
    printReason(sFileName, sReason);
    return false;
  }
  for (uint16_t port = 1; port < nLAN; ++port) {
    if (!plumbing::portKeepsFirstOctet(base, port)) {
      plumbing::formatMac(plumbing::portAddress(base, port), digits);
      std::snprintf(sReason, sizeof sReason, "port %u would be %.12s, a group address", port + 1u, digits);
      printReason(sFileName, sReason);
      return false;
    }
  }
  return true;
}

} // namespace

uint8_t getMACAddrFrFile(const char *sFileName, uint16_t *MACAddr, uint16_t nLAN) {
  char line[nLineBufferSize];
  char token[nLineBufferSize];
  bool bLastTokenCut = false;
  if (readFirstLine(sFileName, line, bLastTokenCut) != FirstLine::Read)
    return 0;
  const char *tokenEnd = takeThirdToken(line, token);
  if (tokenEnd == nullptr) {
    printReason(sFileName, "the first line has no third word");
    return 0;
  }
  // A word cut short by the line limit is not the word the file holds, even
  // when what is left of it looks like an address.
  const bool bCut = bLastTokenCut && *tokenEnd == '\0';
  const std::optional<uint64_t> base = bCut ? std::nullopt : takeMAC(token);
  if (!base) {
    printReason(sFileName, "the third word of the first line must be 12 hexadecimal digits");
    return 0;
  }
  if (!isUsableBase(sFileName, *base, nLAN))
    return 0;
  uint16_t groups[3];
  plumbing::macToGroups(*base, groups);
  std::copy(std::begin(groups), std::end(groups), MACAddr);
  char digits[plumbing::nMacDigits];
  plumbing::formatMac(*base, digits);
  std::printf(" Base MAC Read : %.12s\n", digits);
  return 1;
}

uint8_t getEEPROMVerFrFile(const char *sFileName, char *FWVersion) {
  constexpr size_t nVersionMax = 10;
  char line[nLineBufferSize];
  char token[nLineBufferSize];
  bool bLastTokenCut = false; // a version is cut to its first 10 characters anyway
  if (readFirstLine(sFileName, line, bLastTokenCut) != FirstLine::Read || !takeThirdToken(line, token) ||
      !isPrintableText(token, sizeof token))
    return 0;
  const size_t n = std::min(std::strlen(token), nVersionMax);
  std::memset(FWVersion, 0, nVersionMax);
  std::memcpy(FWVersion, token, n);
  std::printf(" F/W Version Read : %s\n", FWVersion);
  return 1;
}

// PCI VPD text is printable ASCII. A control byte in a value would reach the
// adapter and, through the report, an operator's terminal.
bool isPrintableText(const char *text, size_t nMax) {
  for (size_t i = 0; i < nMax && text[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E)
      return false;
  }
  return true;
}
