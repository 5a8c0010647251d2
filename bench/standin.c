/* Stand-ins of the firmware tools for the benchmark, small and static so that
 * their own memory does not hide createVPD's (a parent's peak memory as
 * measured includes its children's). Built once as `vst`, which only exits 0,
 * and once with -DVTLBURN as `vtlburn`, which copies the file named by
 * BENCH_DUMP to standard output. */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <unistd.h>

int main(void) {
#ifdef VTLBURN
  int fd = open(getenv("BENCH_DUMP"), O_RDONLY);
  while (sendfile(1, fd, 0, 1 << 30) > 0) {
  }
#endif
  return 0;
}
