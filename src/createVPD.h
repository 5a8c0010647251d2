// What createVPD's own sources share: the command line's entry, the operation
// driver, the builder, the writers and the parsers. checkVPD needs none of it.
#ifndef CREATEVPD_H
#define CREATEVPD_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "plumbing/messages.h"
#include "plumbing/staged_file.h"
#include "vpd.h"

// The whole program: banner, command line, operation, exit status. The
// cleanup signals' handlers are main's to install.
int runCreateVPD(int argc, char *argv[]);

// A line of the run's own on standard output, then the reasons on standard
// error that explain it (createVPD holds them back until then).
inline void sayLine(const char *sLine) {
  std::puts(sLine);
  plumbing::releaseReasons();
}
template <typename... Args> void sayFormatted(const char *format, Args... args) {
  std::printf(format, args...);
  plumbing::releaseReasons();
}

// createVPD.cpp
void ShowVersion();
void ShowHelp();
unsigned int doVPD(uint8_t bClearVPD, uint8_t bNewVPD, uint8_t bDumpVPD, uint8_t bImportVPD,
                   VPD_DATA_INFO dataInfo);
void initVPD(VPD *vpdInfo, const char *EERomVer, uint16_t nLAN, VPD_DATA_INFO dataInfo,
             const MAC_ADDR MACAddr[nMaxLAN]);
void clearVPD(void *buffer, unsigned int nSize);
void zeroVPD(void *buffer, unsigned int nSize);
uint16_t portCount(char cPorts);
uint16_t planPortMACAddr(char cPorts, MAC_ADDR MACAddr[nMaxLAN]);
uint8_t printPVDBin(const VPD *vpdInfo, plumbing::StagedFile &file);
uint8_t printPVD(const VPD *vpdInfo, plumbing::StagedFile &file);
uint8_t readVPDInfoFrDUMP_FILE(VPD_DATA_INFO *dataInfo);
uint8_t readVPDInfoFrVTL_DUMP(VPD *vpdInfo, int nDumpFd);
char *trim_white_space(char *str);
void copyLineValue(const char *value, char *field, size_t nWidth);

// function.cpp
uint8_t makeChecksum(const VPD *vpdInfo);
void BufferCopy(const uint8_t *source, uint8_t *dest, int len);
// nLAN ports' addresses must keep the base's first octet.
uint8_t getMACAddrFrFile(const char *sFileName, uint16_t *MACAddr, uint16_t nLAN);
uint8_t getEEPROMVerFrFile(const char *sFileName, char *FWVersion);
bool isPrintableText(const char *text, size_t nMax);

#endif
