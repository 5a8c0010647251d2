// One owner per descriptor, and inputs read safely.
#include "plumbing/descriptors.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plumbing/messages.h"

namespace plumbing {

FileDescriptor::~FileDescriptor() {
  if (fd >= 0)
    ::close(fd);
}

void FileDescriptor::reset(int newFd) {
  if (fd >= 0)
    ::close(fd);
  fd = newFd;
}

bool FileDescriptor::close() {
  const int closed = ::close(fd);
  fd = -1;
  return closed == 0;
}

void fillStandardDescriptors() {
  // open takes the lowest free descriptor, so this fills the gaps in order.
  int fd;
  do
    fd = ::open("/dev/null", O_RDONLY);
  while (fd >= 0 && fd <= STDERR_FILENO);
  if (fd >= 0)
    ::close(fd);
}

InputFile::InputFile(const char *sFileName)
    : sFileName(sFileName), owned(::open(sFileName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)),
      fd(owned.get()) {
  if (fd < 0) {
    nOpenErrno = errno;
    printErrno(sFileName, nOpenErrno);
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    nOpenErrno = errno;
    printErrno(sFileName, nOpenErrno);
  } else if (!S_ISREG(st.st_mode)) {
    printReason(sFileName, "not a regular file");
  } else {
    nSizeHint = static_cast<size_t>(st.st_size);
    return;
  }
  owned.close();
  fd = -1;
}

InputFile::InputFile(int fd, const char *sFileName) : sFileName(sFileName), fd(fd) {}

// Reads at an offset of its own, so a descriptor shared with another process
// is read from its start whatever that process did with the file position; a
// source without positions, such as a pipe, is read as it comes. A read may
// give fewer bytes than asked before the end: only 0 is the end.
ssize_t InputFile::readSome(char *dest, size_t nMax) {
  ssize_t n;
  do
    n = bSeekable ? ::pread(fd, dest, nMax, nOffset) : ::read(fd, dest, nMax);
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno == ESPIPE && bSeekable) {
    bSeekable = false;
    return readSome(dest, nMax);
  }
  if (n < 0) {
    nReadErrno = errno;
    printErrno(sFileName, nReadErrno);
  } else
    nOffset += n;
  return n;
}

bool InputFile::fill() {
  const ssize_t n = readSome(buffer, sizeof buffer);
  if (n < 0) {
    bError = true;
    return false;
  }
  nStart = 0;
  nEnd = static_cast<size_t>(n);
  return n > 0;
}

bool InputFile::readBlock(char *dest, size_t nMax, size_t &nRead) {
  nRead = 0;
  while (nRead < nMax) {
    const ssize_t n = readSome(dest + nRead, nMax - nRead);
    if (n < 0)
      return false;
    if (n == 0)
      break;
    nRead += static_cast<size_t>(n);
  }
  return true;
}

InputFile::Whole InputFile::readWhole(std::string &bytes, size_t nMax) {
  // One byte over nMax tells a file of nMax bytes from a larger one.
  bytes.assign(std::min(nSizeHint, nMax) + 1, '\0');
  size_t nHave = 0;
  for (;;) {
    if (nHave == bytes.size()) {
      if (nHave > nMax)
        return Whole::TooLarge;
      bytes.resize(std::min(std::max(2 * nHave, size_t{65536}), nMax + 1));
    }
    size_t nRead;
    if (!readBlock(bytes.data() + nHave, bytes.size() - nHave, nRead))
      return Whole::Error;
    nHave += nRead;
    if (nHave < bytes.size())
      break;
  }
  bytes.resize(nHave);
  return Whole::Read;
}

InputFile::Read InputFile::readLine(char *line, size_t nSize, size_t *nLength) {
  size_t nLine = 0;
  while (nLine + 1 < nSize) {
    if (nStart == nEnd && !fill())
      break;
    const char c = buffer[nStart++];
    line[nLine++] = c;
    if (c == '\n')
      break;
  }
  line[nLine] = '\0';
  if (nLength != nullptr)
    *nLength = nLine;
  if (bError)
    return Read::Error;
  return nLine > 0 ? Read::Line : Read::End;
}

} // namespace plumbing
