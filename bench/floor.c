/* The least a generate run can do: read the two value files, write the
 * report and the image, print the three lines. Fixed content, no parsing and
 * no checks; it only sets the floor against which createVPD is measured.
 *
 * Its files reach the disk as createVPD's do, with the same syncs: it locks
 * the directory; stages the report and the image each in a new temporary
 * file that it syncs; stages the commit record (a header line, then for each
 * file its temporary name, its name, its length and the FNV-1a-64 of its
 * bytes) and syncs it; syncs the directory; renames the record into place;
 * syncs the directory; exchanges each temporary file with the file it
 * replaces (a plain rename when there is none); syncs the directory; and
 * removes the record and the temporary names, which then hold the old files.
 * Three files and three syncs of the directory.
 *
 * Built with -DNO_SYNC it writes the two files in place and does none of
 * that (no lock, record, sync or rename), to show what they cost. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

static const char report[] = "ID\t\t\t:\tVantorelle Network Adapter\n"
                             "Part Number\t\t-\tTag: PN  String: VNA-2P25-0100       \n"
                             "PCB Version\t\t-\tTag: V1  String: B3    \n"
                             "Serial Number\t\t-\tTag: SN  String: VT26120001234       \n"
                             "EEPROM Version\t\t-\tTag: V0  String: 2.42.5000  \n"
                             "Total LAN\t\t-\tTag: VA  String: 2\n"
                             "LAN1 MAC Address\t-\tTag: V2  String: 02A0B1C2D3E0\n"
                             "LAN2 MAC Address\t-\tTag: V3  String: 02A0B1C2D3E1\n"
                             "LAN3 MAC Address\t-\tTag: V4  String:             \n"
                             "LAN4 MAC Address\t-\tTag: V5  String:             \n"
                             "\n";
/* The image createVPD makes of the same values. */
static const char image[] =
    "\x82\x1a\x00\x56\x61\x6e\x74\x6f\x72\x65\x6c\x6c\x65\x20\x4e\x65\x74\x77\x6f\x72\x6b\x20\x41\x64"
    "\x61\x70\x74\x65\x72\x90\x89\x00\x50\x4e\x14\x56\x4e\x41\x2d\x32\x50\x32\x35\x2d\x30\x31\x30\x30"
    "\x20\x20\x20\x20\x20\x20\x20\x56\x30\x0b\x32\x2e\x34\x32\x2e\x35\x30\x30\x30\x20\x20\x56\x31\x06"
    "\x42\x33\x20\x20\x20\x20\x53\x4e\x14\x56\x54\x32\x36\x31\x32\x30\x30\x30\x31\x32\x33\x34\x20\x20"
    "\x20\x20\x20\x20\x20\x56\x41\x01\x32\x56\x32\x0c\x30\x32\x41\x30\x42\x31\x43\x32\x44\x33\x45\x30"
    "\x56\x33\x0c\x30\x32\x41\x30\x42\x31\x43\x32\x44\x33\x45\x31\x56\x34\x0c\x20\x20\x20\x20\x20\x20"
    "\x20\x20\x20\x20\x20\x20\x56\x35\x0c\x20\x20\x20\x20\x20\x20\x20\x20\x20\x20\x20\x20\x52\x56\x01"
    "\x41\x91\x05\x00";
static const char out[] = "ZAV Udazeda v1.6\nFor Vantorelle Ethernet Controllers\n"
                          "Copyright (c) Vantorelle. All rights reserved.\n\n"
                          " Base MAC Read : 02A0B1C2D3E0\n F/W Version Read : 2.42.5000\n"
                          " VPD is saved in file VPDfile.bin.\n";

#define REPORT_TEMP ".createVPD-VPDInfo.txt-AAAAAA"
#define IMAGE_TEMP ".createVPD-VPDfile.bin-AAAAAA"
#define RECORD_TEMP ".createVPD-.VPDcommit-AAAAAA"
_Static_assert(sizeof report - 1 == 457, "the record gives the report's length");
_Static_assert(sizeof image - 1 == 172, "the record gives the image's length");
/* The record with its two checksums left blank, filled in at run time. */
static char record[] = "VPDcommit 2\n" REPORT_TEMP " VPDInfo.txt 457 ................\n" IMAGE_TEMP
                       " VPDfile.bin 172 ................\n";
#define REPORT_SUM (sizeof "VPDcommit 2\n" REPORT_TEMP " VPDInfo.txt 457 " - 1)
#define IMAGE_SUM (REPORT_SUM + 17 + sizeof IMAGE_TEMP " VPDfile.bin 172 " - 1)

static void readFile(const char *name) {
  char line[80];
  int fd = open(name, O_RDONLY);
  read(fd, line, sizeof line - 1);
  close(fd);
}

#ifndef NO_SYNC
static void putChecksum(char *at, const char *data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  uint64_t hash = 0xcbf29ce484222325u;
  for (size_t i = 0; i < size; ++i)
    hash = (hash ^ (unsigned char)data[i]) * 0x100000001b3u;
  for (int i = 15; i >= 0; --i, hash >>= 4)
    at[i] = digits[hash & 15];
}

static void stage(const char *temp, const void *data, size_t size) {
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  write(fd, data, size);
  fsync(fd);
  close(fd);
}

static void install(const char *temp, const char *name) {
  if (renameat2(AT_FDCWD, temp, AT_FDCWD, name, RENAME_EXCHANGE) != 0)
    rename(temp, name);
}
#endif

int main(void) {
#ifdef NO_SYNC
  readFile("baseMAC.dat");
  readFile("FWVersion.dat");
  int fd = open("VPDInfo.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  write(fd, report, sizeof report - 1);
  close(fd);
  fd = open("VPDfile.bin", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  write(fd, image, sizeof image - 1);
  close(fd);
#else
  int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  flock(dir, LOCK_EX);
  readFile("baseMAC.dat");
  readFile("FWVersion.dat");
  stage(REPORT_TEMP, report, sizeof report - 1);
  stage(IMAGE_TEMP, image, sizeof image - 1);
  putChecksum(record + REPORT_SUM, report, sizeof report - 1);
  putChecksum(record + IMAGE_SUM, image, sizeof image - 1);
  stage(RECORD_TEMP, record, sizeof record - 1);
  fsync(dir);
  rename(RECORD_TEMP, ".VPDcommit");
  fsync(dir);
  install(REPORT_TEMP, "VPDInfo.txt");
  install(IMAGE_TEMP, "VPDfile.bin");
  fsync(dir);
  unlink(".VPDcommit");
  unlink(REPORT_TEMP);
  unlink(IMAGE_TEMP);
#endif
  write(1, out, sizeof out - 1);
  return 0;
}
