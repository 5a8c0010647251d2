/* Stand-ins of the firmware tools for the benchmark, small and static so that
 * their own memory does not hide createVPD's (a parent's peak memory as
 * measured includes its children's). Built once as `vst`, which only exits 0,
 * and once with -DVTLBURN as `vtlburn`, which copies the file named by
 * BENCH_DUMP to standard output, or, when BENCH_DUMP is not set, prints a
 * short dump: the marker line and the lines a dump must hold (part number,
 * serial number, port count and base address). */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <unistd.h>

#ifdef VTLBURN
static const char dump[] = "VPD-KEYWORD    DESCRIPTION             VALUE\n"
                           "PN             Part Number             VNA-2P25-0100\n"
                           "SN             Serial Number           VT26120001234\n"
                           "VA             N/A                     2\n"
                           "V2             N/A                     02A0B1C2D3E0\n";
#endif

int main(void) {
#ifdef VTLBURN
  const char *name = getenv("BENCH_DUMP");
  if (name == NULL)
    return write(1, dump, sizeof dump - 1) == (ssize_t)(sizeof dump - 1) ? 0 : 1;
  int fd = open(name, O_RDONLY);
  if (fd < 0)
    return 1;
  while (sendfile(1, fd, 0, 1 << 30) > 0) {
  }
#endif
  return 0;
}
