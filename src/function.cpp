// The checksum, the field fill rule and the readers of the one-line value
// files "baseMAC.dat" and "FWVersion.dat".
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "createVPD.h"
#include "safe_io.h"
#include "vpd.h"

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

// Copies the third token of the line into token. A token ends at a blank or
// the end of the line, and the white space after it is skipped; so a line that
// begins with a blank holds no token, and a tab inside a token belongs to it.
bool takeThirdToken(const char *line, char (&token)[nLineBufferSize]) {
  const char *p = line;
  for (int nToken = 1; *p != '\0' && *p != ' '; ++nToken) {
    const char *start = p;
    while (*p != '\0' && *p != ' ')
      ++p;
    if (nToken == 3) {
      const auto n = static_cast<size_t>(p - start);
      std::memcpy(token, start, n);
      token[n] = '\0';
      return true;
    }
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)))
      ++p;
  }
  return false;
}

// Reads the first line of the file and takes its third token. Only a file that
// cannot be opened has a message of its own; for everything else, a read error
// included, the caller prints its failure line.
bool readThirdToken(const char *sFileName, char (&token)[nLineBufferSize]) {
  char line[nLineBufferSize];
  {
    InputFile file(sFileName);
    if (!file.isOpen()) {
      std::printf("Could not open file %s\n", sFileName);
      return false;
    }
    if (file.readLine(line) != InputFile::Read::Line)
      return false;
  }
  cutLineEnd(line);
  return takeThirdToken(line, token);
}

uint16_t hexWord(const char *digits) {
  uint16_t word = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = std::tolower(static_cast<unsigned char>(digits[i]));
    word = static_cast<uint16_t>(word << 4 | (c <= '9' ? c - '0' : c - 'a' + 10));
  }
  return word;
}

} // namespace

uint8_t getMACAddrFrFile(const char *sFileName, uint16_t *MACAddr) {
  constexpr size_t nMACTextLen = 12;
  char token[nLineBufferSize];
  if (!readThirdToken(sFileName, token))
    return 0;
  const size_t n = std::strlen(token);
  if (n < nMACTextLen)
    return 0;
  // The last 12 characters, so that a 0x prefix still reads.
  const char *macText = token + (n - nMACTextLen);
  for (size_t i = 0; i < nMACTextLen; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(macText[i])))
      return 0;
  for (int word = 0; word < 3; ++word)
    MACAddr[word] = hexWord(macText + 4 * word);
  std::printf(" Base MAC Read : %04X%04X%04X\n", MACAddr[0], MACAddr[1], MACAddr[2]);
  return 1;
}

uint8_t getEEPROMVerFrFile(const char *sFileName, char *FWVersion) {
  constexpr size_t nVersionMax = 10;
  char token[nLineBufferSize];
  if (!readThirdToken(sFileName, token) || !isPrintableText(token, sizeof token))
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
