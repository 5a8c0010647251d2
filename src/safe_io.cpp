// Reasons on standard error, safe inputs, durable replacement of output files,
// the working directory's lock and the check of standard output at exit.
#include "safe_io.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

void printReason(const char *sWhat, const char *sReason) {
  std::fprintf(stderr, "%s: %s: %s\n", sProgramName, sWhat, sReason);
}

void printErrno(const char *sWhat, int err) {
  printReason(sWhat, std::strerror(err));
}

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

namespace {

int nStdoutErrno = 0;

} // namespace

void flushStandardOutput() {
  if (std::fflush(stdout) != 0 && nStdoutErrno == 0)
    nStdoutErrno = errno != 0 ? errno : EIO;
}

int finishStandardOutput(int status, int failedStatus) {
  errno = 0;
  flushStandardOutput();
  if (std::ferror(stdout) && nStdoutErrno == 0)
    nStdoutErrno = errno != 0 ? errno : EIO;
  if (nStdoutErrno == 0)
    return status;
  printReason("write error", std::strerror(nStdoutErrno));
  return failedStatus;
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
// is read from its start whatever that process did with the file position.
bool InputFile::fill() {
  ssize_t n;
  do
    n = ::pread(fd, buffer, sizeof buffer, nOffset);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    printErrno(sFileName, errno);
    bError = true;
    return false;
  }
  nOffset += n;
  nStart = 0;
  nEnd = static_cast<size_t>(n);
  return n > 0;
}

bool InputFile::readBlock(char *dest, size_t nMax, size_t &nRead) {
  nRead = 0;
  while (nRead < nMax) {
    const ssize_t n = ::pread(fd, dest + nRead, nMax - nRead, nOffset);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      printErrno(sFileName, errno);
      return false;
    }
    if (n == 0)
      break;
    nRead += static_cast<size_t>(n);
    nOffset += n;
  }
  return true;
}

InputFile::Read InputFile::readLine(char *line, size_t nSize) {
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
  if (bError)
    return Read::Error;
  return nLine > 0 ? Read::Line : Read::End;
}

namespace {

// The temporary files that exist now, for the signal handlers to remove.
constexpr int nMaxStaged = 4;
std::atomic<const char *> gStagedNames[nMaxStaged];
static_assert(std::atomic<const char *>::is_always_lock_free);

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

sigset_t cleanupSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanupSignals)
    sigaddset(&set, sig);
  return set;
}

// Holds the cleanup signals back for as long as it lives.
class SignalsBlocked {
public:
  SignalsBlocked() {
    const sigset_t set = cleanupSignalSet();
    ::sigprocmask(SIG_BLOCK, &set, &before);
  }
  SignalsBlocked(const SignalsBlocked &) = delete;
  SignalsBlocked &operator=(const SignalsBlocked &) = delete;
  ~SignalsBlocked() { ::sigprocmask(SIG_SETMASK, &before, nullptr); }

private:
  sigset_t before;
};

extern "C" void removeStagedFilesAndDie(int sig) {
  const int savedErrno = errno;
  for (std::atomic<const char *> &name : gStagedNames)
    if (const char *sName = name.load())
      ::unlink(sName);
  ::signal(sig, SIG_DFL);
  ::raise(sig); // delivered once this handler returns
  errno = savedErrno;
}

mode_t creationMode() {
  static const mode_t mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
  }();
  return mode;
}

} // namespace

void installCleanupHandlers() {
  struct sigaction action = {};
  action.sa_handler = removeStagedFilesAndDie;
  action.sa_mask = cleanupSignalSet();
  for (int sig : kCleanupSignals) {
    struct sigaction before;
    if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
      ::sigaction(sig, &action, nullptr);
  }
}

StagedFile::StagedFile(const char *sTarget) : sTarget(sTarget), mode(creationMode()) {
  // Only a regular file keeps its protection: a symlink at the name is
  // replaced, never written through.
  struct stat old;
  if (::lstat(sTarget, &old) == 0 && S_ISREG(old.st_mode)) {
    if (::access(sTarget, W_OK) != 0) {
      printErrno(sTarget, errno);
      return;
    }
    mode = old.st_mode & 07777;
    if (::geteuid() == 0) {
      owner = old.st_uid;
      group = old.st_gid;
    }
  }
  const int n = std::snprintf(sTempName, sizeof sTempName, "%s.XXXXXX", sTarget);
  if (n < 0 || static_cast<size_t>(n) >= sizeof sTempName) {
    printErrno(sTarget, ENAMETOOLONG);
    return;
  }
  // Created and registered in one step, so no signal finds it unregistered.
  const SignalsBlocked blocked;
  for (int i = 0; i < nMaxStaged && nSlot < 0; ++i)
    if (gStagedNames[i].load() == nullptr)
      nSlot = i;
  if (nSlot < 0) {
    printErrno(sTarget, EMFILE);
    return;
  }
  file.reset(::mkostemp(sTempName, O_CLOEXEC));
  if (!isOpen()) {
    printErrno(sTarget, errno);
    nSlot = -1;
    return;
  }
  gStagedNames[nSlot].store(sTempName);
}

StagedFile::~StagedFile() {
  if (nSlot < 0)
    return;
  if (!bReplaced)
    ::unlink(sTempName);
  gStagedNames[nSlot].store(nullptr);
}

bool StagedFile::writeAll(const void *data, size_t nSize) {
  if (!isOpen())
    return false;
  const auto *p = static_cast<const char *>(data);
  while (nSize > 0) {
    const ssize_t n = ::write(file.get(), p, nSize);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      printErrno(sTarget, n < 0 ? errno : EIO);
      return false;
    }
    p += n;
    nSize -= static_cast<size_t>(n);
  }
  return true;
}

bool StagedFile::sync() {
  if (!isOpen())
    return false;
  // The owner first: changing it clears the set-user-ID and set-group-ID bits.
  if ((owner != static_cast<uid_t>(-1) && ::fchown(file.get(), owner, group) != 0) ||
      ::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0) {
    printErrno(sTarget, errno);
    return false;
  }
  return true;
}

bool StagedFile::replaceTarget() {
  if (!isOpen())
    return false;
  if (std::rename(sTempName, sTarget) != 0) {
    printErrno(sTarget, errno);
    return false;
  }
  bReplaced = true;
  gStagedNames[nSlot].store(nullptr);
  return true;
}

WorkingDirectory::WorkingDirectory() : dir(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (dir.get() < 0) {
    printErrno(".", errno);
    return;
  }
  bUsable = true;
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) == 0)
    return;
  if (errno == EWOULDBLOCK) {
    std::fprintf(stderr, "%s: waiting for another run in this directory\n", sProgramName);
    int locked;
    do
      locked = ::flock(dir.get(), LOCK_EX);
    while (locked != 0 && errno == EINTR);
    if (locked == 0)
      return;
  }
  const int err = errno;
  if (err == ENOLCK || err == EOPNOTSUPP || err == EBADF) {
    std::fprintf(stderr, "%s: .: %s; going on without the lock, so runs here are not kept apart\n",
                 sProgramName, std::strerror(err));
    return;
  }
  printErrno(".", err);
  bUsable = false;
}

const StagedFile *WorkingDirectory::replaceTargets(StagedFile *const files[], size_t nFiles) {
  const SignalsBlocked blocked;
  const StagedFile *last = nullptr;
  for (size_t i = 0; i < nFiles; ++i) {
    if (!files[i]->replaceTarget()) {
      // What was renamed stays; make that much durable all the same.
      ::fsync(dir.get());
      return files[i];
    }
    last = files[i];
  }
  if (::fsync(dir.get()) != 0) {
    printErrno(".", errno);
    return last;
  }
  return nullptr;
}
