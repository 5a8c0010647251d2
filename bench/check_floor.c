/* The least a check of an image can do: read the file and show its bytes as
 * hexadecimal in one write. No decoding, no rules and no checks; linked
 * statically, as checkVPD is, it sets the floor against which checkVPD is
 * measured. */
#include <fcntl.h>
#include <unistd.h>

static unsigned char image[32768];
static char hex[2 * sizeof image + 1];

int main(int argc, char **argv) {
  static const char digits[] = "0123456789abcdef";
  int fd = open(argc > 1 ? argv[1] : "VPDfile.bin", O_RDONLY);
  ssize_t n = read(fd, image, sizeof image);
  for (ssize_t i = 0; i < n; ++i) {
    hex[2 * i] = digits[image[i] >> 4];
    hex[2 * i + 1] = digits[image[i] & 15];
  }
  hex[2 * n] = '\n';
  write(1, hex, 2 * n + 1);
  return 0;
}
