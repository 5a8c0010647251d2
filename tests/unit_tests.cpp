// The pieces on their own, where a fault shows more plainly than through the
// whole tool: the checksum, the field fill rule, the whole-record fills, the
// builder's default image, the report's rendering of odd fields, trimming,
// and the shared units' MAC addresses and escapes.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

#include "createVPD.h"
#include "plumbing/descriptors.h"
#include "plumbing/escape.h"
#include "plumbing/mac.h"
#include "plumbing/staged_file.h"
#include "vpd.h"

using plumbing::InputFile;
using plumbing::StagedFile;

namespace {

// Takes an explicit count, so zero bytes stay in the string and a failed comparison prints both
// sides. It may also run over the end of one field into the next, which the layout checks use to
// see what follows a value.
std::string bytesOf(const void *data, size_t n) {
  return std::string(static_cast<const char *>(data), n);
}

// Builds a finished record from short texts. The info fields start as zeros and take the
// characters without a terminator, so each text must be no longer than its field. An empty text
// leaves its field all zero.
VPD builtImage(const char *pn, const char *pcb, const char *sn, const char *fw, uint16_t nLAN) {
  VPD_DATA_INFO info{};
  std::memcpy(info.PartNumStr, pn, std::strlen(pn));
  std::memcpy(info.PCBVerStr, pcb, std::strlen(pcb));
  std::memcpy(info.SerialNumStr, sn, std::strlen(sn));
  // The four addresses differ in the last digit, so a port written into another port's field shows
  // up at once. Each is three 16-bit words, most significant first.
  const MAC_ADDR macs[nMaxLAN] = {
      {0x02A0, 0xB1C2, 0xD3E0}, {0x02A0, 0xB1C2, 0xD3E1}, {0x02A0, 0xB1C2, 0xD3E2}, {0x02A0, 0xB1C2, 0xD3E3}};
  VPD image;
  // The record starts as 0xFF rather than zero, so a byte that initVPD fails to write cannot pass
  // for a written zero.
  std::memset(&image, 0xFF, sizeof image);
  initVPD(&image, fw, nLAN, info, macs);
  return image;
}

// Adds the bytes independently of makeChecksum, so that the two can be held against each other.
unsigned sumThroughChecksum(const VPD &image) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(&image);
  unsigned sum = 0;
  // The bound is inclusive because offset 168 is the checksum byte itself: 3+26 bytes of ID, 3 of
  // VDR tag, 23+14+9+23+4 for the text keywords, 4 times 15 for the addresses and 3 for the RV
  // header make 168 bytes before it.
  for (size_t i = 0; i <= 168; ++i)
    sum += bytes[i];
  return sum % 256;
}

TEST(Checksum, MakesBytesThroughRVSumToZero) {
  for (uint16_t nLAN : {0, 1, 2, 3, 4}) {
    const VPD image = builtImage("PN-1", "B2", "SER", "1.2.3", nLAN);
    EXPECT_EQ(sumThroughChecksum(image), 0u) << nLAN;
    // makeChecksum counts the stored checksum byte too. Over a record that already carries the
    // right value the sum is 0 modulo 256, and so is the result.
    EXPECT_EQ(makeChecksum(&image), 0) << "a finished image sums to zero";
  }
}

TEST(Checksum, IgnoresBytesAfterRV) {
  VPD image = builtImage("X", "", "", "", 1);
  const uint8_t before = image.Checksum;
  // The stored checksum has to be cleared first. Since it is part of the sum, leaving it in would
  // give 0 instead of the value being recomputed.
  image.Checksum = 0;
  image.NicSlotType = 0x55;
  image.End[1] = 0x99;
  EXPECT_EQ(makeChecksum(&image), before);
}

TEST(Checksum, ZeroSumGivesZero) {
  VPD image{};
  EXPECT_EQ(makeChecksum(&image), 0);
  // With a single byte of 1 the sum is 1, and the byte that brings it to 256 is 255, or 0xFF. For
  // the zero sum above, 256 wraps to 0 in one byte.
  image.IDTag = 1;
  EXPECT_EQ(makeChecksum(&image), 0xFF);
}

// The source ends at its first zero byte or at the width, whichever comes first, and spaces fill
// the rest. In the last row the B behind the zero byte must not reach the destination, so width 3
// gives "A" and two spaces.
TEST(BufferCopy, FillsWithSpacesAndStoresNoTerminator) {
  struct Case {
    const char *source;
    int len;
    const char *want;
  };
  for (const Case &c :
       {Case{.source = "", .len = 4, .want = "    "}, Case{.source = "AB", .len = 4, .want = "AB  "},
        Case{.source = "ABCD", .len = 4, .want = "ABCD"}, Case{.source = "ABCDEF", .len = 4, .want = "ABCD"},
        Case{.source = "A\0B", .len = 3, .want = "A  "}}) {
    std::array<uint8_t, 6> dest;
    // The destination is longer than any width used here. The '#' bytes left behind the field
    // prove that neither a terminator nor padding was written past it.
    dest.fill('#');
    BufferCopy(reinterpret_cast<const uint8_t *>(c.source), dest.data(), c.len);
    EXPECT_EQ(bytesOf(dest.data(), 6), std::string(c.want) + std::string(6 - std::strlen(c.want), '#'))
        << c.source;
  }
}

TEST(BufferCopy, ReadsNoFurtherThanTheWidth) {
  // A full-width value has no terminator; the sanitizer build sees any read
  // past the end of this heap block.
  auto *source = new uint8_t[3]{'X', 'Y', 'Z'};
  uint8_t dest[3];
  BufferCopy(source, dest, 3);
  EXPECT_EQ(bytesOf(dest, 3), "XYZ");
  delete[] source;
}

TEST(WholeRecordFills, CoverExactly179Bytes) {
  // One guard byte lies on each side of the record. 0xAA is neither of the two fill values, so an
  // overrun by either function changes a guard.
  std::array<uint8_t, sizeof(VPD) + 2> buffer;
  buffer.fill(0xAA);
  // The size is odd: 179 / 2 is 89, and 89 pairs cover 178 bytes. The comparison of the full
  // record therefore also checks the last byte, which a plain pairwise fill would leave alone.
  clearVPD(buffer.data() + 1, sizeof(VPD) / 2);
  EXPECT_EQ(buffer.front(), 0xAA);
  EXPECT_EQ(buffer.back(), 0xAA);
  EXPECT_EQ(bytesOf(buffer.data() + 1, sizeof(VPD)), std::string(sizeof(VPD), '\xFF'));
  // Runs on the buffer that was just filled with 0xFF, so a byte this fill skips is still 0xFF and
  // fails the comparison.
  zeroVPD(buffer.data() + 1, sizeof(VPD) / 2);
  EXPECT_EQ(buffer.front(), 0xAA);
  EXPECT_EQ(buffer.back(), 0xAA);
  EXPECT_EQ(bytesOf(buffer.data() + 1, sizeof(VPD)), std::string(sizeof(VPD), '\0'));
}

// Pins the layout byte by byte for empty inputs and no ports. Empty texts leave zeros, not spaces,
// while the unused addresses 2 to 4 are spaces. The first address is written even at a port count
// of 0.
TEST(InitVPD, DefaultImageOfTheDump) {
  const VPD image = builtImage("", "", "", "", 0);
  using namespace std::string_literals;
  // The s suffix keeps the embedded zeros; a plain literal would end at the first one. The two
  // length bytes are low byte first: 0x1a, 0x00 is 26, the size of the ID text that follows.
  EXPECT_EQ(bytesOf(&image, 3), "\x82\x1a\x00"s);
  EXPECT_EQ(bytesOf(image.IDStr, 26), "Vantorelle Network Adapter");
  // The length 0x89 is 137, which runs from offset 32 through the checksum byte at 168. A change
  // to any field width in between must change this number as well.
  EXPECT_EQ(bytesOf(&image.VDRTag, 3), "\x90\x89\x00"s);
  EXPECT_EQ(bytesOf(image.PNTag, 23), "PN\x14"s + std::string(20, '\0'));
  EXPECT_EQ(bytesOf(image.EEPROMVerTag, 14), "V0\x0b"s + std::string(11, '\0'));
  EXPECT_EQ(bytesOf(image.PCBVerTag, 9), "V1\x06"s + std::string(6, '\0'));
  EXPECT_EQ(bytesOf(image.SerialNumTag, 23), "SN\x14"s + std::string(20, '\0'));
  // The literal is split on purpose. A hexadecimal escape takes as many digits as follow it, so
  // "\x010" would be one character instead of the length 1 and the digit 0. The address lines
  // below are split for the same reason.
  EXPECT_EQ(bytesOf(image.totalLANTag, 4), "VA\x01"s + "0");
  EXPECT_EQ(bytesOf(image.MACAddr1Tag, 15), "V2\x0c"s + "02A0B1C2D3E0");
  EXPECT_EQ(bytesOf(image.MACAddr2Tag, 15), "V3\x0c"s + std::string(12, ' '));
  EXPECT_EQ(bytesOf(image.MACAddr3Tag, 15), "V4\x0c"s + std::string(12, ' '));
  EXPECT_EQ(bytesOf(image.MACAddr4Tag, 15), "V5\x0c"s + std::string(12, ' '));
  EXPECT_EQ(bytesOf(image.ChecksumTag, 3), "RV\x01"s);
  // The length 5 covers VB, its length byte and two data bytes. The last two bytes of the record
  // lie outside that length.
  EXPECT_EQ(bytesOf(&image.VDWTag, 10), "\x91\x05\x00VB\x02\x00\x00\x78\x00"s);
  EXPECT_EQ(sumThroughChecksum(image), 0u);
}

// Address 1 is present in each case, and every further address appears once the count reaches its
// port. Fields beyond the count hold 12 spaces, so they keep their width and the offsets after
// them do not move.
TEST(InitVPD, PortCountSelectsWrittenAddresses) {
  const char *spaces = "            ";
  const struct {
    uint16_t nLAN;
    const char *mac2, *mac3, *mac4;
  } cases[] = {{.nLAN = 1, .mac2 = spaces, .mac3 = spaces, .mac4 = spaces},
               {.nLAN = 2, .mac2 = "02A0B1C2D3E1", .mac3 = spaces, .mac4 = spaces},
               {.nLAN = 3, .mac2 = "02A0B1C2D3E1", .mac3 = "02A0B1C2D3E2", .mac4 = spaces},
               {.nLAN = 4, .mac2 = "02A0B1C2D3E1", .mac3 = "02A0B1C2D3E2", .mac4 = "02A0B1C2D3E3"}};
  for (const auto &c : cases) {
    const VPD image = builtImage("", "", "", "", c.nLAN);
    EXPECT_EQ(bytesOf(image.MACAddr1Str, 12), "02A0B1C2D3E0");
    EXPECT_EQ(bytesOf(image.MACAddr2Str, 12), c.mac2) << c.nLAN;
    EXPECT_EQ(bytesOf(image.MACAddr3Str, 12), c.mac3) << c.nLAN;
    EXPECT_EQ(bytesOf(image.MACAddr4Str, 12), c.mac4) << c.nLAN;
    EXPECT_EQ(image.totalLANNumStr[0], '0' + c.nLAN);
  }
}

TEST(InitVPD, FullWidthValuesMeetTheNextKeyword) {
  VPD_DATA_INFO info;
  // Writes through the start of the struct, so PartNumStr has to remain its first member. The
  // three fields are filled completely and leave no room for a terminator.
  std::memset(&info, 'P', sizeof info.PartNumStr);
  std::memset(info.PCBVerStr, 'B', sizeof info.PCBVerStr);
  std::memset(info.SerialNumStr, 'S', sizeof info.SerialNumStr);
  const MAC_ADDR macs[nMaxLAN] = {};
  VPD image;
  initVPD(&image, "1234567890", 1, info, macs);
  // Reads two bytes past each value on purpose. A full-width value must run straight into the next
  // keyword, with no terminator written over it.
  EXPECT_EQ(bytesOf(image.PNStr, 22), std::string(20, 'P') + "V0");
  // This field is 11 bytes wide and the text has 10 characters, so one padding space comes before
  // V1.
  EXPECT_EQ(bytesOf(image.EEPROMVerStr, 13), "1234567890 V1");
  EXPECT_EQ(bytesOf(image.PCBVerStr, 8), "BBBBBBSN");
  EXPECT_EQ(bytesOf(image.SerialNumStr, 22), std::string(20, 'S') + "VA");
}

TEST(PortPlan, AddsAs48BitNumber) {
  // '1' and '2' give that many ports, while the zero character and '9' both give 4. The carry goes
  // from word to word: {0, 0xFFFF, 0xFFFF} plus 1 is {1, 0, 0}, and the highest address plus 1
  // wraps to zero.
  const struct {
    char cPorts;
    MAC_ADDR base;
    uint16_t nLAN;
    MAC_ADDR port2, port3, port4;
  } cases[] = {
      {.cPorts = '1',
       .base = {1, 2, 3},
       .nLAN = 1,
       .port2 = {0, 0, 0},
       .port3 = {0, 0, 0},
       .port4 = {0, 0, 0}},
      {.cPorts = '2',
       .base = {0, 0, 0xFFFF},
       .nLAN = 2,
       .port2 = {0, 1, 0},
       .port3 = {0, 0, 0},
       .port4 = {0, 0, 0}},
      {.cPorts = '\0',
       .base = {0, 0, 0xFFFE},
       .nLAN = 4,
       .port2 = {0, 0, 0xFFFF},
       .port3 = {0, 1, 0},
       .port4 = {0, 1, 1}},
      {.cPorts = '9',
       .base = {0, 0xFFFF, 0xFFFF},
       .nLAN = 4,
       .port2 = {1, 0, 0},
       .port3 = {1, 0, 1},
       .port4 = {1, 0, 2}},
      {.cPorts = '2',
       .base = {0xFFFF, 0xFFFF, 0xFFFF},
       .nLAN = 2,
       .port2 = {0, 0, 0},
       .port3 = {0, 0, 0},
       .port4 = {0, 0, 0}},
  };
  for (const auto &c : cases) {
    // Only the base is set and the other entries start as zero. Ports outside the plan are
    // expected to stay that way.
    MAC_ADDR macs[nMaxLAN] = {{c.base[0], c.base[1], c.base[2]}};
    EXPECT_EQ(planPortMACAddr(c.cPorts, macs), c.nLAN);
    // MAC_ADDR is an array type, so comparing two of them directly would compare pointers. The six
    // bytes are compared instead.
    EXPECT_EQ(bytesOf(macs[1], 6), bytesOf(c.port2, 6));
    EXPECT_EQ(bytesOf(macs[2], 6), bytesOf(c.port3, 6));
    EXPECT_EQ(bytesOf(macs[3], 6), bytesOf(c.port4, 6));
  }
}

// printPVD writes into the current directory's file; each test uses a file
// of its own in a temporary directory.
std::string renderReport(const VPD &image) {
  // The process id and the name of the running test make the path distinct, so test programs
  // running side by side do not overwrite each other's report.
  const auto path = std::filesystem::temp_directory_path() /
                    ("report-" + std::to_string(::getpid()) + "-" +
                     testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt");
  {
    // The inner block ends the life of the staged file before the path is read. The report is
    // expected at the path after replaceTarget has succeeded.
    StagedFile file(path.c_str());
    EXPECT_EQ(printPVD(&image, file), 1);
    EXPECT_TRUE(file.replaceTarget());
  }
  // Binary mode hands over the bytes unchanged, so a control character from a field reaches the
  // comparison as it was written.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::filesystem::remove(path);
  return text.str();
}

TEST(Report, AllZeroImageStillHasElevenLines) {
  VPD image{};
  // Ten labelled lines and one empty line make the eleven. A zero tag prints no characters, which
  // leaves the space before it and the two after it as three in a row. The order is the report's
  // own: the EEPROM version comes after the serial number, although the record stores it earlier.
  EXPECT_EQ(renderReport(image), "ID\t\t\t:\t\n"
                                 "Part Number\t\t-\tTag:   String: \n"
                                 "PCB Version\t\t-\tTag:   String: \n"
                                 "Serial Number\t\t-\tTag:   String: \n"
                                 "EEPROM Version\t\t-\tTag:   String: \n"
                                 "Total LAN\t\t-\tTag:   String: \n"
                                 "LAN1 MAC Address\t-\tTag:   String: \n"
                                 "LAN2 MAC Address\t-\tTag:   String: \n"
                                 "LAN3 MAC Address\t-\tTag:   String: \n"
                                 "LAN4 MAC Address\t-\tTag:   String: \n"
                                 "\n");
}

TEST(Report, FieldsShowUpToZeroByteAndNeverBeyondWidth) {
  VPD image = builtImage("ABC123", "", "", "", 1);
  std::memcpy(image.PCBVerStr, "ABCDEF", 6); // full width, followed by "SN"
  // The literal is in two parts because an octal escape takes up to three digits: "\045" would be
  // a single character. The five bytes are 1, 2, zero, 4, 5, and the report must stop at the zero.
  std::memcpy(image.SerialNumStr,
              "12\0"
              "45",
              5);
  const std::string report = renderReport(image);
  // Padding is printed as stored: 6 characters and 14 spaces fill the 20-byte field.
  EXPECT_NE(report.find("Part Number\t\t-\tTag: PN  String: ABC123" + std::string(14, ' ') + "\n"),
            std::string::npos);
  EXPECT_NE(report.find("PCB Version\t\t-\tTag: V1  String: ABCDEF\n"), std::string::npos);
  EXPECT_NE(report.find("Serial Number\t\t-\tTag: SN  String: 12\n"), std::string::npos);
}

TEST(Report, NewlineInFieldSplitsItsLine) {
  VPD image = builtImage("", "", "", "", 1);
  image.PNStr[0] = '\n';
  // The rest of the field was zero and would end the output right after the newline. Spaces make
  // all 19 remaining bytes appear on the second line.
  std::memset(image.PNStr + 1, ' ', 19);
  const std::string report = renderReport(image);
  EXPECT_NE(report.find("Part Number\t\t-\tTag: PN  String: \n" + std::string(19, ' ') +
                        "\nPCB Version\t\t-\tTag: V1  String: \n"),
            std::string::npos);
}

TEST(TrimWhiteSpace, RemovesTheSixCharactersAtBothEnds) {
  const struct {
    const char *in, *out;
  } cases[] = {{.in = "vna0", .out = "vna0"},
               {.in = " \t\n\v\f\rdev\r\f\v\n\t ", .out = "dev"},
               {.in = "  a b  ", .out = "a b"},
               {.in = "", .out = ""},
               {.in = " \t ", .out = ""},
               {.in = "x\ty", .out = "x\ty"},
               {.in = "\x01name\x01", .out = "\x01name\x01"}};
  for (const auto &c : cases) {
    char buffer[64];
    // The function takes a writable char *, so each literal is copied first. New cases must fit in
    // 64 bytes with their terminator.
    std::strcpy(buffer, c.in);
    EXPECT_STREQ(trim_white_space(buffer), c.out) << '"' << c.in << '"';
  }
}

TEST(TrimWhiteSpace, LeavesAllWhiteTextUnchanged) {
  char buffer[] = "  ";
  char *trimmed = trim_white_space(buffer);
  // For text that is all white space the result points at the terminator, two characters in. It is
  // an empty string inside the caller's buffer, not a null pointer.
  EXPECT_EQ(trimmed, buffer + 2);
  EXPECT_STREQ(buffer, "  ");
}

TEST(LineValue, EndsAtLineEndAndKeepsFullWidth) {
  // A carriage return ends the value even in mid-line, so "AB\rCD" gives AB. Short values are
  // padded with zeros, unlike the spaces of BufferCopy, and a value of 6 or more characters fills
  // the field without a terminator.
  const struct {
    const char *value;
    const char *want; // 6 bytes
  } cases[] = {{.value = "ABC\n", .want = "ABC\0\0\0"},   {.value = "ABC\r\n", .want = "ABC\0\0\0"},
               {.value = "\n", .want = "\0\0\0\0\0\0"},   {.value = "", .want = "\0\0\0\0\0\0"},
               {.value = "ABCDEF\n", .want = "ABCDEF"},   {.value = "ABCDEFGH", .want = "ABCDEF"},
               {.value = "A B\tC\n", .want = "A B\tC\0"}, {.value = "AB\rCD\n", .want = "AB\0\0\0\0"}};
  for (const auto &c : cases) {
    char field[7];
    // The field has one byte more than the width passed in. Its '#' must survive, which shows that
    // no terminator follows a full value.
    std::memset(field, '#', sizeof field);
    copyLineValue(c.value, field, 6);
    EXPECT_EQ(bytesOf(field, 7), bytesOf(c.want, 6) + "#") << c.value;
  }
}

} // namespace

namespace {

// A pipe whose writer sends its text in two pieces with a pause between, so
// that the first read returns before the end.
class TwoPiecePipe {
public:
  TwoPiecePipe(std::string first, std::string second) {
    // The pipe must exist before the thread starts, as the thread uses its descriptor at once. If
    // this throws, the destructor does not run and there is no thread to join.
    if (::pipe(fds) != 0)
      throw std::runtime_error("pipe failed");
    // The texts are captured by value because the thread outlives the constructor's parameters. It
    // also holds this, so the object must stay where it is while the thread runs. Closing the
    // write end after the second piece is what gives the reader its end of input.
    writer = std::thread([this, first, second] {
      (void)!::write(fds[1], first.data(), first.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)!::write(fds[1], second.data(), second.size());
      ::close(fds[1]);
    });
  }
  ~TwoPiecePipe() {
    // Joins before the read end is closed, since writing to a pipe without a reader raises
    // SIGPIPE. A piece larger than the pipe's capacity blocks the writer until it is read, so a
    // test that stops reading early must use short pieces or this join would wait forever.
    writer.join();
    ::close(fds[0]);
  }
  int readEnd() const { return fds[0]; }

private:
  // Index 0 is the read end and index 1 the write end, as pipe() fills them. The writer thread
  // closes the write end, the destructor the read end.
  int fds[2];
  std::thread writer;
};

} // namespace

TEST(InputReader, ShortReadIsNotTheEndOfALine) {
  // The first piece holds no newline, so the reader has to go on after the short read. The second
  // piece completes that line and also brings the start of the next.
  const TwoPiecePipe pipe("first piece, ", "second piece\nnext line");
  InputFile input(pipe.readEnd(), "pipe");
  char line[nLineBufferSize];
  size_t n = 0;
  ASSERT_EQ(input.readLine(line, n), InputFile::Read::Line);
  // The newline counts as part of the line and of its length. The last line has none and is still
  // returned as a line; End comes with the call after it.
  EXPECT_EQ(std::string(line, n), "first piece, second piece\n");
  ASSERT_EQ(input.readLine(line, n), InputFile::Read::Line);
  EXPECT_EQ(std::string(line, n), "next line");
  EXPECT_EQ(input.readLine(line, n), InputFile::Read::End);
}

TEST(InputReader, ShortReadIsNotTheEndOfABlock) {
  const std::string first(1000, 'a'), second(3000, 'b');
  const TwoPiecePipe pipe(first, second);
  InputFile input(pipe.readEnd(), "pipe");
  char block[8192];
  size_t nRead = 0;
  // The first read yields 1000 bytes of an 8192-byte block. readBlock has to continue until the
  // block is full or the input ends, giving 4000 here.
  ASSERT_TRUE(input.readBlock(block, sizeof block, nRead));
  EXPECT_EQ(std::string(block, nRead), first + second);
}

TEST(InputReader, LengthShowsANulByteInTheLine) {
  // The explicit 6 is needed because a string built from the bare literal would stop after "ab".
  // For the same reason callers must use the returned length: strlen on this line would give 2.
  const TwoPiecePipe pipe(std::string("ab\0cd\n", 6), "");
  InputFile input(pipe.readEnd(), "pipe");
  char line[nLineBufferSize];
  size_t n = 0;
  ASSERT_EQ(input.readLine(line, n), InputFile::Read::Line);
  EXPECT_EQ(std::string(line, n), std::string("ab\0cd\n", 6));
}

// The whole source, read in pieces as a pipe gives them, through the growth of
// its buffer, and refused one byte over its limit.
TEST(InputReader, ReadsWholeSourcesUpToTheirLimit) {
  // The limit is inclusive: 6 bytes pass a limit of 6 and 7 are refused. The large case is 140000
  // bytes in all, more than a usual pipe holds, so the writer finishes only as the reader drains
  // it.
  const struct {
    std::string first, second;
    size_t nMax;
    InputFile::Whole outcome;
  } cases[] = {
      {.first = "", .second = "", .nMax = 6, .outcome = InputFile::Whole::Read},
      {.first = "abc", .second = "def", .nMax = 6, .outcome = InputFile::Whole::Read},
      {.first = "abc", .second = "defg", .nMax = 6, .outcome = InputFile::Whole::TooLarge},
      {.first = std::string(70000, 'a'),
       .second = std::string(70000, 'b'),
       .nMax = 1 << 20,
       .outcome = InputFile::Whole::Read},
  };
  for (const auto &c : cases) {
    const TwoPiecePipe pipe(c.first, c.second);
    InputFile input(pipe.readEnd(), "pipe");
    std::string bytes;
    ASSERT_EQ(input.readWhole(bytes, c.nMax), c.outcome) << c.first.size() << "+" << c.second.size();
    // After a refusal the content of bytes is left unchecked, so nothing here promises what it
    // holds.
    if (c.outcome == InputFile::Whole::Read) {
      EXPECT_EQ(bytes, c.first + c.second);
    }
  }
}

// Exactly 12 digits of either case are an address; one digit more or less,
// or any other character, is none.
TEST(MacUnit, ParsesExactlyTwelveHexadecimalDigits) {
  // An optional result keeps the address of all zeros apart from no address. The rows with a plus
  // sign and with 0x are 12 characters long, so the length alone does not reject them; a general
  // number parser such as strtoull would accept both.
  const struct {
    const char *sText;
    std::optional<uint64_t> mac;
  } cases[] = {
      {.sText = "02A0B1C2D3E0", .mac = 0x02A0B1C2D3E0},
      {.sText = "02a0b1c2d3e0", .mac = 0x02A0B1C2D3E0},
      {.sText = "000000000000", .mac = 0},
      {.sText = "FFFFFFFFFFFF", .mac = 0xFFFFFFFFFFFF},
      {.sText = "2A0B1C2D3E0", .mac = std::nullopt},
      {.sText = "002A0B1C2D3E0", .mac = std::nullopt},
      {.sText = "02A0B1C2D3EG", .mac = std::nullopt},
      {.sText = "02A0B1C2D3E ", .mac = std::nullopt},
      {.sText = "+2A0B1C2D3E0", .mac = std::nullopt},
      {.sText = "0x02A0B1C2D3", .mac = std::nullopt},
      {.sText = "", .mac = std::nullopt},
  };
  for (const auto &c : cases)
    EXPECT_EQ(plumbing::parseMac(c.sText), c.mac) << c.sText;
}

TEST(MacUnit, FormatsTwelveUpperCaseDigitsLeadingZerosKept) {
  const struct {
    uint64_t mac;
    const char *sText;
  } cases[] = {
      {.mac = 0x02A0B1C2D3E0, .sText = "02A0B1C2D3E0"},
      {.mac = 0x02a0b1c2d3ef, .sText = "02A0B1C2D3EF"},
      {.mac = 0, .sText = "000000000000"},
      {.mac = 0xFFFFFFFFFFFF, .sText = "FFFFFFFFFFFF"},
  };
  for (const auto &c : cases) {
    // Exactly the digits and no terminator, so the string below is built with an explicit size.
    char digits[plumbing::nMacDigits];
    plumbing::formatMac(c.mac, digits);
    EXPECT_EQ(std::string(digits, sizeof digits), c.sText);
    EXPECT_EQ(plumbing::macText(c.mac), c.sText);
    EXPECT_EQ(plumbing::parseMac(c.sText), c.mac) << "reads back";
  }
}

// The first word holds the top 16 of the 48 bits: 0x02A0, 0xB1C2, 0xD3E0 join to 0x02A0B1C2D3E0.
// The words are compared as the machine stores them, so this says nothing about byte order in a
// record.
TEST(MacUnit, GroupsAreTheSixteenBitWordsMostSignificantFirst) {
  const uint16_t groups[3] = {0x02A0, 0xB1C2, 0xD3E0};
  EXPECT_EQ(plumbing::macFromGroups(groups), 0x02A0B1C2D3E0u);
  uint16_t back[3] = {};
  plumbing::macToGroups(0x02A0B1C2D3E0, back);
  EXPECT_EQ(bytesOf(back, sizeof back), bytesOf(groups, sizeof groups));
}

// Port k is the base plus k as one 48-bit number, and keeps its address only
// while it stays within the base's first octet.
TEST(MacUnit, PortAddressCarriesAcrossWordsAndKeepsTheFirstOctet) {
  // A carry may reach the second octet, as from 02A0 to 02A1, and still pass. 0x02FFFFFFFFFD plus
  // 3 is 0x030000000000, which changes the first octet. portAddress returns the sum in that case
  // too, so a caller has to ask portKeepsFirstOctet separately.
  const struct {
    uint64_t base;
    unsigned nPort;
    uint64_t address;
    bool bKeepsFirstOctet;
  } cases[] = {
      {.base = 0x02A0B1C2D3E0, .nPort = 0, .address = 0x02A0B1C2D3E0, .bKeepsFirstOctet = true},
      {.base = 0x02A0B1C2FFFF, .nPort = 1, .address = 0x02A0B1C30000, .bKeepsFirstOctet = true},
      {.base = 0x02A0FFFFFFFF, .nPort = 1, .address = 0x02A100000000, .bKeepsFirstOctet = true},
      {.base = 0x02FFFFFFFFFC, .nPort = 3, .address = 0x02FFFFFFFFFF, .bKeepsFirstOctet = true},
      {.base = 0x02FFFFFFFFFF, .nPort = 1, .address = 0x030000000000, .bKeepsFirstOctet = false},
      {.base = 0x02FFFFFFFFFD, .nPort = 3, .address = 0x030000000000, .bKeepsFirstOctet = false},
      {.base = 0xFEFFFFFFFFFF, .nPort = 1, .address = 0xFF0000000000, .bKeepsFirstOctet = false},
      {.base = 0xFFFFFFFFFFFF, .nPort = 1, .address = 0, .bKeepsFirstOctet = false},
  };
  for (const auto &c : cases) {
    // nPort counts from 0, while the trace names ports from 1.
    SCOPED_TRACE(plumbing::macText(c.base) + " port " + std::to_string(c.nPort + 1));
    EXPECT_EQ(plumbing::portAddress(c.base, c.nPort), c.address);
    EXPECT_EQ(plumbing::portKeepsFirstOctet(c.base, c.nPort), c.bKeepsFirstOctet);
  }
}

TEST(MacUnit, GroupAddressIsTheLowestBitOfTheFirstOctet) {
  // In the 48-bit number this is bit 40: a first octet of 02 is clear and 03 is set. The row
  // ending in E1 shows that the lowest bit of the whole number does not count.
  const struct {
    uint64_t mac;
    bool bGroup;
  } cases[] = {
      {.mac = 0x02A0B1C2D3E0, .bGroup = false}, {.mac = 0x03A0B1C2D3E0, .bGroup = true},
      {.mac = 0x02A0B1C2D3E1, .bGroup = false}, {.mac = 0x02FFFFFFFFFF, .bGroup = false},
      {.mac = 0xFFFFFFFFFFFF, .bGroup = true},  {.mac = 0, .bGroup = false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(plumbing::isGroupAddress(c.mac), c.bGroup) << plumbing::macText(c.mac);
}

// The same bytes in every output form: a message, a JSON string, a CSV field
// and the lspci listing.
TEST(Escapes, EachFormShowsTheSameBytesItsOwnWay) {
  using namespace std::string_literals;
  // Message and listing double a backslash and write control bytes as \xNN, but the listing passes
  // 0x80 and 0xff through raw. JSON doubles the backslash of such an escape, so a JSON parser
  // gives back the text \x7f. CSV changes no byte except that it doubles quotes, and it encloses
  // fields holding a comma, quote or line break.
  const struct {
    std::string bytes, message, json, csv, listing;
  } cases[] = {
      {.bytes = "", .message = "", .json = R"("")", .csv = "", .listing = ""},
      {.bytes = "VNA-2P25-0100",
       .message = "VNA-2P25-0100",
       .json = R"("VNA-2P25-0100")",
       .csv = "VNA-2P25-0100",
       .listing = "VNA-2P25-0100"},
      {.bytes = R"(a\b)", .message = R"(a\\b)", .json = R"("a\\b")", .csv = R"(a\b)", .listing = R"(a\\b)"},
      {.bytes = R"(line "3", st)",
       .message = R"(line "3", st)",
       .json = R"("line \"3\", st")",
       .csv = R"("line ""3"", st")",
       .listing = R"(line "3", st)"},
      {.bytes = "\x7f", .message = R"(\x7f)", .json = R"("\\x7f")", .csv = "\x7f", .listing = R"(\x7f)"},
      {.bytes = "\x80", .message = R"(\x80)", .json = R"("\\x80")", .csv = "\x80", .listing = "\x80"},
      {.bytes = "\xff", .message = R"(\xff)", .json = R"("\\xff")", .csv = "\xff", .listing = "\xff"},
      {.bytes = "\x1b[2J",
       .message = R"(\x1b[2J)",
       .json = R"("\\x1b[2J")",
       .csv = "\x1b[2J",
       .listing = R"(\x1b[2J)"},
      {.bytes = "a\r\nb\0"s,
       .message = R"(a\x0d\x0ab\x00)",
       .json = R"("a\\x0d\\x0ab\\x00")",
       .csv = "\"a\r\nb\0\""s,
       .listing = R"(a\x0d\x0ab\x00)"},
  };
  for (const auto &c : cases) {
    // The trace uses the message form so that control bytes in a case do not reach the terminal
    // raw.
    SCOPED_TRACE(plumbing::messageText(c.bytes));
    EXPECT_EQ(plumbing::messageText(c.bytes), c.message);
    std::string json, csv, listing;
    plumbing::appendJsonString(json, c.bytes);
    plumbing::appendCsvField(csv, c.bytes);
    plumbing::appendListingText(listing, c.bytes);
    EXPECT_EQ(json, c.json);
    EXPECT_EQ(csv, c.csv);
    EXPECT_EQ(listing, c.listing);
  }
}

// A field a spreadsheet would take for a formula gets a quote before it;
// every other field is RFC 4180's, byte for byte.
TEST(Escapes, SpreadsheetCsvFields) {
  // Only the first character decides, so "a=b" and " =1" pass unchanged. The added quote goes
  // inside the CSV quoting: =1,2 first becomes '=1,2 and is then enclosed for its comma. A leading
  // tab needs no enclosing, a leading carriage return does.
  const struct {
    std::string bytes, csv;
  } cases[] = {
      {.bytes = "", .csv = ""},
      {.bytes = "VNA-2P25-0100", .csv = "VNA-2P25-0100"},
      {.bytes = "a=b", .csv = "a=b"},
      {.bytes = "=HYPERLINK(\"x\")", .csv = "\"'=HYPERLINK(\"\"x\"\")\""},
      {.bytes = "+VT1", .csv = "'+VT1"},
      {.bytes = "-2P25", .csv = "'-2P25"},
      {.bytes = "@SUM(A1)", .csv = "'@SUM(A1)"},
      {.bytes = "\tVT1", .csv = "'\tVT1"},
      {.bytes = "\rVT1", .csv = "\"'\rVT1\""},
      {.bytes = "=1,2", .csv = R"("'=1,2")"},
      {.bytes = "'=1", .csv = "'=1"},
      {.bytes = " =1", .csv = " =1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(plumbing::messageText(c.bytes));
    std::string csv;
    plumbing::appendSpreadsheetCsvField(csv, c.bytes);
    EXPECT_EQ(csv, c.csv);
  }
}

TEST(Escapes, AppendKeepsWhatIsThere) {
  std::string out = "found ";
  // Both functions add to the end of the string and insert no separator. The same byte 0x01
  // becomes \x01 in the message form and, right behind it, a quoted string with a doubled
  // backslash in JSON.
  plumbing::appendMessageText(out, "\x01");
  plumbing::appendJsonString(out, "\x01");
  EXPECT_EQ(out, R"(found \x01"\\x01")");
}
