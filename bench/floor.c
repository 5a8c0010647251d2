/* The least a generate run can do: read the two value files, write the
 * report and the image, print the three lines. Fixed content, no parsing and
 * no checks; it only sets the floor against which createVPD is measured. */
#include <fcntl.h>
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
static const char out[] = "ZAV Udazeda v1.6\nFor Mellanox Ethernet Controllers\n"
                          "Copyright (c) Vantorelle. All rights reserved.\n\n"
                          " Base MAC Read : 02A0B1C2D3E0\n F/W Version Read : 2.42.5000\n"
                          " VPD is saved in file VPDfile.bin.\n";
static char image[172];

int main(void) {
  char line[80];
  int fd = open("baseMAC.dat", O_RDONLY);
  read(fd, line, sizeof line - 1);
  close(fd);
  fd = open("FWVersion.dat", O_RDONLY);
  read(fd, line, sizeof line - 1);
  close(fd);
  fd = open("VPDInfo.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  write(fd, report, sizeof report - 1);
  close(fd);
  fd = open("VPDfile.bin", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  write(fd, image, sizeof image);
  close(fd);
  write(1, out, sizeof out - 1);
  return 0;
}
