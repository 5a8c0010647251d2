/* The least a generate run can do: read the two value files, write the
 * report and the image, print the three lines. Fixed content, no parsing and
 * no checks; it only sets the floor against which createVPD is measured.
 * Like createVPD it locks the directory, writes each output to a temporary
 * file that it syncs, writes a commit record naming both (synced, renamed
 * into place, the directory synced), renames both, syncs the directory and
 * removes the record; built with
 * -DNO_SYNC it writes the outputs in place and does none of that, to show
 * what the lock and the syncs cost. */
#include <fcntl.h>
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
static const char record[] = ".createVPD-VPDInfo.txt-AAAAAA VPDInfo.txt\n"
                             ".createVPD-VPDfile.bin-AAAAAA VPDfile.bin\n";
static const char out[] = "ZAV Udazeda v1.6\nFor Vantorelle Ethernet Controllers\n"
                          "Copyright (c) Vantorelle. All rights reserved.\n\n"
                          " Base MAC Read : 02A0B1C2D3E0\n F/W Version Read : 2.42.5000\n"
                          " VPD is saved in file VPDfile.bin.\n";
static char image[172];

static void readFile(const char *name) {
  char line[80];
  int fd = open(name, O_RDONLY);
  read(fd, line, sizeof line - 1);
  close(fd);
}

static void writeFile(const char *name, const char *temp, const void *data, size_t size) {
#ifdef NO_SYNC
  (void)temp;
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  write(fd, data, size);
#else
  (void)name;
  int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  write(fd, data, size);
  fsync(fd);
#endif
  close(fd);
}

int main(void) {
#ifndef NO_SYNC
  int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  flock(dir, LOCK_EX);
#endif
  readFile("baseMAC.dat");
  readFile("FWVersion.dat");
  writeFile("VPDInfo.txt", ".createVPD-VPDInfo.txt-AAAAAA", report, sizeof report - 1);
  writeFile("VPDfile.bin", ".createVPD-VPDfile.bin-AAAAAA", image, sizeof image);
#ifndef NO_SYNC
  writeFile(".VPDcommit", ".createVPD-.VPDcommit-AAAAAA", record, sizeof record - 1);
  rename(".createVPD-.VPDcommit-AAAAAA", ".VPDcommit");
  fsync(dir);
  rename(".createVPD-VPDInfo.txt-AAAAAA", "VPDInfo.txt");
  rename(".createVPD-VPDfile.bin-AAAAAA", "VPDfile.bin");
  fsync(dir);
  unlink(".VPDcommit");
#endif
  write(1, out, sizeof out - 1);
  return 0;
}
