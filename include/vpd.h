// Record types of the VPD image and of the operator's values, and the tables of
// the format: keywords and report lines. No I/O: every reader of the record
// can include it.
#ifndef VPD_H
#define VPD_H

#include <cstddef>
#include <cstdint>

// The adapter's Vital Product Data image in the PCI VPD layout: an Identifier
// String resource, VPD-R closed by the RV checksum, VPD-W and the End tag.
// Every field is a byte or an array of bytes, so the record in memory is the
// image byte for byte; the static_asserts below pin every offset.
typedef struct vpd {
  uint8_t IDTag;             // 0x82
  uint8_t IDLen[2];          // 26, little-endian
  uint8_t IDStr[26];         // "Vantorelle Network Adapter"
  uint8_t VDRTag;            // 0x90
  uint8_t VDRTagLen[2];      // 137, little-endian: bytes 32 to 168
  uint8_t PNTag[2];          // "PN"
  uint8_t PNLen;             // 20
  uint8_t PNStr[20];         // part number
  uint8_t EEPROMVerTag[2];   // "V0"
  uint8_t EEPROMVerLen;      // 11
  uint8_t EEPROMVerStr[11];  // firmware version
  uint8_t PCBVerTag[2];      // "V1"
  uint8_t PCBVerLen;         // 6
  uint8_t PCBVerStr[6];      // PCB version
  uint8_t SerialNumTag[2];   // "SN"
  uint8_t SerialNumLen;      // 20
  uint8_t SerialNumStr[20];  // serial number
  uint8_t totalLANTag[2];    // "VA"
  uint8_t totalLANLen;       // 1
  uint8_t totalLANNumStr[1]; // port count digit
  uint8_t MACAddr1Tag[2];    // "V2"
  uint8_t MACAddr1Len;       // 12
  uint8_t MACAddr1Str[12];   // port 1 MAC, 12 hex digits
  uint8_t MACAddr2Tag[2];    // "V3"
  uint8_t MACAddr2Len;       // 12
  uint8_t MACAddr2Str[12];   // port 2 MAC, or 12 spaces
  uint8_t MACAddr3Tag[2];    // "V4"
  uint8_t MACAddr3Len;       // 12
  uint8_t MACAddr3Str[12];   // port 3 MAC, or 12 spaces
  uint8_t MACAddr4Tag[2];    // "V5"
  uint8_t MACAddr4Len;       // 12
  uint8_t MACAddr4Str[12];   // port 4 MAC, or 12 spaces
  uint8_t ChecksumTag[2];    // "RV"
  uint8_t ChecksumTagLen;    // 1
  uint8_t Checksum;          // makes bytes 0 to 168 sum to zero
  uint8_t VDWTag;            // 0x91
  uint8_t VDWTagLen[2];      // 5, little-endian: bytes 172 to 176
  uint8_t NicSlotInfoTag[2]; // "VB"
  uint8_t NicSlotInfoLen;    // 2
  uint8_t NicSlotType;       // 0
  uint8_t NicSlotId;         // 0
  uint8_t End[2];            // 0x78, then a zero byte
} VPD;

static_assert(sizeof(VPD) == 179);
static_assert(offsetof(VPD, IDTag) == 0);
static_assert(offsetof(VPD, IDLen) == 1);
static_assert(offsetof(VPD, IDStr) == 3);
static_assert(offsetof(VPD, VDRTag) == 29);
static_assert(offsetof(VPD, VDRTagLen) == 30);
static_assert(offsetof(VPD, PNTag) == 32);
static_assert(offsetof(VPD, PNLen) == 34);
static_assert(offsetof(VPD, PNStr) == 35);
static_assert(offsetof(VPD, EEPROMVerTag) == 55);
static_assert(offsetof(VPD, EEPROMVerLen) == 57);
static_assert(offsetof(VPD, EEPROMVerStr) == 58);
static_assert(offsetof(VPD, PCBVerTag) == 69);
static_assert(offsetof(VPD, PCBVerLen) == 71);
static_assert(offsetof(VPD, PCBVerStr) == 72);
static_assert(offsetof(VPD, SerialNumTag) == 78);
static_assert(offsetof(VPD, SerialNumLen) == 80);
static_assert(offsetof(VPD, SerialNumStr) == 81);
static_assert(offsetof(VPD, totalLANTag) == 101);
static_assert(offsetof(VPD, totalLANLen) == 103);
static_assert(offsetof(VPD, totalLANNumStr) == 104);
static_assert(offsetof(VPD, MACAddr1Tag) == 105);
static_assert(offsetof(VPD, MACAddr1Len) == 107);
static_assert(offsetof(VPD, MACAddr1Str) == 108);
static_assert(offsetof(VPD, MACAddr2Tag) == 120);
static_assert(offsetof(VPD, MACAddr2Len) == 122);
static_assert(offsetof(VPD, MACAddr2Str) == 123);
static_assert(offsetof(VPD, MACAddr3Tag) == 135);
static_assert(offsetof(VPD, MACAddr3Len) == 137);
static_assert(offsetof(VPD, MACAddr3Str) == 138);
static_assert(offsetof(VPD, MACAddr4Tag) == 150);
static_assert(offsetof(VPD, MACAddr4Len) == 152);
static_assert(offsetof(VPD, MACAddr4Str) == 153);
static_assert(offsetof(VPD, ChecksumTag) == 165);
static_assert(offsetof(VPD, ChecksumTagLen) == 167);
static_assert(offsetof(VPD, Checksum) == 168);
static_assert(offsetof(VPD, VDWTag) == 169);
static_assert(offsetof(VPD, VDWTagLen) == 170);
static_assert(offsetof(VPD, NicSlotInfoTag) == 172);
static_assert(offsetof(VPD, NicSlotInfoLen) == 174);
static_assert(offsetof(VPD, NicSlotType) == 175);
static_assert(offsetof(VPD, NicSlotId) == 176);
static_assert(offsetof(VPD, End) == 177);

// The operator's values. Each field is zero-filled when unset; a value of full
// width has no terminating zero.
typedef struct _VPD_DATA_INFO {
  char PartNumStr[20];
  char PCBVerStr[6];
  char SerialNumStr[20];
  char IDStr[26]; // carried, never consumed
  char PortsStr[1];
} VPD_DATA_INFO;

static_assert(sizeof(VPD_DATA_INFO) == 73);
static_assert(offsetof(VPD_DATA_INFO, PCBVerStr) == 20);
static_assert(offsetof(VPD_DATA_INFO, SerialNumStr) == 26);
static_assert(offsetof(VPD_DATA_INFO, IDStr) == 46);
static_assert(offsetof(VPD_DATA_INFO, PortsStr) == 72);

// One MAC address: three 16-bit words, most significant group first.
typedef uint16_t MAC_ADDR[3];
constexpr int nMaxLAN = 4;

// The identifier string of every built image, and the marker of a report.
constexpr char sAdapterID[] = "Vantorelle Network Adapter";
static_assert(sizeof(sAdapterID) - 1 == sizeof(VPD::IDStr));

constexpr char sBinFileName[] = "VPDfile.bin";
constexpr char sInfoFileName[] = "VPDInfo.txt";
constexpr char sBaseMACFileName[] = "baseMAC.dat";
constexpr char sFWVersionFileName[] = "FWVersion.dat";
constexpr char sDumpFileName[] = "vpd_vtl_dump.txt";

// Every file createVPD may replace in its working directory; recordVPD, which
// runs in the same directories, clears their leftovers too.
constexpr const char *kOutputFiles[] = {sInfoFileName, sBinFileName, sDumpFileName};
// A generate's outputs, replaced together under one commit record, in this
// order.
constexpr const char *kGeneratedFiles[] = {sInfoFileName, sBinFileName};
// The prefix of each program's temporary files.
constexpr char sCreateVPDPrefix[] = ".createVPD-";
constexpr char sRecordVPDPrefix[] = ".recordVPD-";

// Text input files are read through a line buffer of this size, so one read
// takes at most 79 characters.
constexpr int nLineBufferSize = 80;

// One keyword field of VPD-R or VPD-W in the image's layout.
struct Keyword {
  char sName[3];
  size_t nTagOffset; // the name's two bytes, then the length byte, then the data
  uint8_t nDataWidth;
};

// Every keyword field of VPD-R and VPD-W, present in every image whatever its
// value; the length byte is the field's width, not the length of its text.
constexpr Keyword kKeywords[] = {
    {"PN", offsetof(VPD, PNTag), sizeof(VPD::PNStr)},
    {"V0", offsetof(VPD, EEPROMVerTag), sizeof(VPD::EEPROMVerStr)},
    {"V1", offsetof(VPD, PCBVerTag), sizeof(VPD::PCBVerStr)},
    {"SN", offsetof(VPD, SerialNumTag), sizeof(VPD::SerialNumStr)},
    {"VA", offsetof(VPD, totalLANTag), sizeof(VPD::totalLANNumStr)},
    {"V2", offsetof(VPD, MACAddr1Tag), sizeof(VPD::MACAddr1Str)},
    {"V3", offsetof(VPD, MACAddr2Tag), sizeof(VPD::MACAddr2Str)},
    {"V4", offsetof(VPD, MACAddr3Tag), sizeof(VPD::MACAddr3Str)},
    {"V5", offsetof(VPD, MACAddr4Tag), sizeof(VPD::MACAddr4Str)},
    {"RV", offsetof(VPD, ChecksumTag), sizeof(VPD::Checksum)},
    {"VB", offsetof(VPD, NicSlotInfoTag), sizeof(VPD::NicSlotType) + sizeof(VPD::NicSlotId)},
};

// The report "VPDInfo.txt": the ID line, then one line per keyword, each
// printed with the keyword's name and value, then an empty line.
constexpr char sIDLineFormat[] = "ID\t\t\t:\t%s\n";

struct ReportLine {
  const char *sFormat;
  size_t nTagOffset;
  size_t nValueOffset;
  size_t nValueWidth;
};

// The keyword lines of the report, in the report's order (not the image's).
constexpr ReportLine kReportLines[] = {
    {"Part Number\t\t-\tTag: %s  String: %s\n", offsetof(VPD, PNTag), offsetof(VPD, PNStr),
     sizeof(VPD::PNStr)},
    {"PCB Version\t\t-\tTag: %s  String: %s\n", offsetof(VPD, PCBVerTag), offsetof(VPD, PCBVerStr),
     sizeof(VPD::PCBVerStr)},
    {"Serial Number\t\t-\tTag: %s  String: %s\n", offsetof(VPD, SerialNumTag), offsetof(VPD, SerialNumStr),
     sizeof(VPD::SerialNumStr)},
    {"EEPROM Version\t\t-\tTag: %s  String: %s\n", offsetof(VPD, EEPROMVerTag), offsetof(VPD, EEPROMVerStr),
     sizeof(VPD::EEPROMVerStr)},
    {"Total LAN\t\t-\tTag: %s  String: %s\n", offsetof(VPD, totalLANTag), offsetof(VPD, totalLANNumStr),
     sizeof(VPD::totalLANNumStr)},
    {"LAN1 MAC Address\t-\tTag: %s  String: %s\n", offsetof(VPD, MACAddr1Tag), offsetof(VPD, MACAddr1Str),
     sizeof(VPD::MACAddr1Str)},
    {"LAN2 MAC Address\t-\tTag: %s  String: %s\n", offsetof(VPD, MACAddr2Tag), offsetof(VPD, MACAddr2Str),
     sizeof(VPD::MACAddr2Str)},
    {"LAN3 MAC Address\t-\tTag: %s  String: %s\n", offsetof(VPD, MACAddr3Tag), offsetof(VPD, MACAddr3Str),
     sizeof(VPD::MACAddr3Str)},
    {"LAN4 MAC Address\t-\tTag: %s  String: %s\n", offsetof(VPD, MACAddr4Tag), offsetof(VPD, MACAddr4Str),
     sizeof(VPD::MACAddr4Str)},
};

#endif
