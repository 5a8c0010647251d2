// Descriptors and whole-source reading: one owner per descriptor, the
// standard descriptors filled at start, and inputs that are opened without
// blocking and must be regular files.
#ifndef PLUMBING_DESCRIPTORS_H
#define PLUMBING_DESCRIPTORS_H

#include <cstddef>
#include <string>

#include <sys/types.h>

namespace plumbing {

// Owns one file descriptor and closes it on every path.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd = -1) : fd(fd) {}
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  ~FileDescriptor();
  int get() const { return fd; }
  // Takes over another descriptor, closing the one held.
  void reset(int newFd);
  // Closes now, for a caller that must know whether closing succeeded.
  bool close();

private:
  int fd;
};

// Any of descriptors 0, 1 and 2 that is closed at start is filled with
// /dev/null opened read-only: no file the program opens can then take it, and
// a closed standard output still fails when written.
void fillStandardDescriptors();

// A text input: opened without blocking, and only when it is a regular file,
// so that a FIFO, a device or a directory in its place can neither hang nor
// feed the run. Read in lines, or line pieces, of a fixed buffer's size.
class InputFile {
public:
  enum class Read { Line, End, Error };

  // Opens by name; on failure isOpen() is false and the reason is printed.
  explicit InputFile(const char *sFileName);
  // Reads, from its start, a regular file already open, or a pipe as it
  // comes; fd stays the caller's.
  InputFile(int fd, const char *sFileName);
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  bool isOpen() const { return fd >= 0; }
  const char *name() const { return sFileName; }
  // Why it is not open (an errno value, or 0 when it is not a regular file).
  int openError() const { return nOpenErrno; }
  // The errno of the last read that failed, 0 when none did.
  int readError() const { return nReadErrno; }
  // The size the file system gave at opening; sysfs gives none that holds.
  size_t sizeHint() const { return nSizeHint; }
  // The next line, or the next N - 1 characters of a longer one, terminated.
  // A read error prints its reason and is never taken for the end.
  template <size_t N> Read readLine(char (&line)[N]) { return readLine(line, N, nullptr); }
  // The same, with the number of characters read, which tells a NUL byte in
  // the line from its end.
  template <size_t N> Read readLine(char (&line)[N], size_t &nLength) { return readLine(line, N, &nLength); }
  // Up to nMax bytes, fewer only at the end of the file; false on a read
  // error, whose reason is printed.
  bool readBlock(char *dest, size_t nMax, size_t &nRead);
  // The whole file into bytes, when it holds at most nMax: read into a buffer
  // of the size the file system gave, grown for sysfs, which gives none that
  // holds. A read error's reason is printed; the other outcomes are the
  // caller's to tell.
  enum class Whole { Read, TooLarge, Error };
  Whole readWhole(std::string &bytes, size_t nMax);

private:
  Read readLine(char *line, size_t nSize, size_t *nLength);
  ssize_t readSome(char *dest, size_t nMax);
  bool fill();

  const char *sFileName;
  FileDescriptor owned;
  int fd;
  off_t nOffset = 0;
  char buffer[4096];
  size_t nStart = 0, nEnd = 0;
  bool bError = false;
  bool bSeekable = true;
  int nOpenErrno = 0;
  int nReadErrno = 0;
  size_t nSizeHint = 0;
};

} // namespace plumbing

#endif
