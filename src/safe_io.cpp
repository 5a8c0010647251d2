// Reasons on standard error, safe inputs, durable replacement of output files,
// the working directory's lock and the check of standard output at exit.
#include "safe_io.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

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

// The first lost write to standard output, and its errno (0: none known).
bool bStdoutFailed = false;
int nStdoutErrno = 0;

void noteStdoutFailure(int err) {
  if (!bStdoutFailed)
    nStdoutErrno = err;
  bStdoutFailed = true;
}

} // namespace

void flushStandardOutput() {
  errno = 0;
  if (std::fflush(stdout) != 0)
    noteStdoutFailure(errno);
}

// As gnulib's close_stdout: standard output is flushed and closed, so that
// a write the kernel refuses only at the close still counts, and standard
// error is checked too, though a failure there can only show in the status.
// The descriptor closed is a duplicate (the kernel checks on every close), so
// that a caller that runs the program again in one process can.
int finishStandardOutput(int status, int failedStatus) {
  flushStandardOutput();
  if (std::ferror(stdout))
    noteStdoutFailure(0);
  errno = 0;
  const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (copy < 0 || ::close(copy) != 0)
    noteStdoutFailure(errno);
  if (bStdoutFailed) {
    if (nStdoutErrno != 0)
      printReason("write error", std::strerror(nStdoutErrno));
    else
      std::fprintf(stderr, "%s: write error\n", sProgramName);
  }
  const bool bStderrFailed = std::fflush(stderr) != 0 || std::ferror(stderr);
  return bStdoutFailed || bStderrFailed ? failedStatus : status;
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
  if (n < 0)
    printErrno(sFileName, errno);
  else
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

namespace {

// The temporary files that exist now, for the signal handlers to remove.
constexpr int nMaxStaged = 4;
std::atomic<const char *> gStagedNames[nMaxStaged];
static_assert(std::atomic<const char *>::is_always_lock_free);

// The child being waited for, which a cleanup signal is passed on to, and
// the first such signal, by which the process ends once the child has.
std::atomic<pid_t> gChild = 0;
std::atomic<int> gPendingSignal = 0;
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

constexpr int kCleanupSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1,
                                   SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSYS};

// The real-time signals' numbers are known only at run time.
template <typename Visit> void forEachCleanupSignal(Visit visit) {
  for (int sig : kCleanupSignals)
    visit(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
    visit(sig);
}

// Built once: the set is needed each time a file is staged.
const sigset_t &cleanupSignalSet() {
  static const sigset_t set = [] {
    sigset_t all;
    sigemptyset(&all);
    forEachCleanupSignal([&all](int sig) { sigaddset(&all, sig); });
    return all;
  }();
  return set;
}

// Holds the cleanup signals back for as long as it lives.
class SignalsBlocked {
public:
  SignalsBlocked() { ::sigprocmask(SIG_BLOCK, &cleanupSignalSet(), &before); }
  SignalsBlocked(const SignalsBlocked &) = delete;
  SignalsBlocked &operator=(const SignalsBlocked &) = delete;
  ~SignalsBlocked() { ::sigprocmask(SIG_SETMASK, &before, nullptr); }

private:
  sigset_t before;
};

void removeStagedFiles() {
  for (std::atomic<const char *> &name : gStagedNames)
    if (const char *sName = name.load())
      ::unlink(sName);
}

// Only async-signal-safe calls: this also runs in the handler.
void removeStagedFilesAndDie(int sig) {
  removeStagedFiles();
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

extern "C" void onCleanupSignal(int sig) {
  const int savedErrno = errno;
  if (const pid_t child = gChild.load(); child > 0) {
    // The child ends first; the process follows once it has been waited for.
    int expected = 0;
    ::kill(child, gPendingSignal.compare_exchange_strong(expected, sig) ? sig : SIGKILL);
  } else {
    // The signal is blocked in its handler, so it is delivered on return.
    removeStagedFiles();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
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

bool isGroupMember(gid_t gid) {
  if (gid == ::getegid())
    return true;
  gid_t groups[NGROUPS_MAX];
  const int n = ::getgroups(NGROUPS_MAX, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == gid)
      return true;
  return false;
}

// Appends the pieces to text, which holds n characters, and terminates it;
// false when they do not fit.
template <size_t N>
bool appendPieces(char (&text)[N], size_t &n, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    if (piece.size() >= N - n)
      return false;
    std::memcpy(text + n, piece.data(), piece.size());
    n += piece.size();
  }
  text[n] = '\0';
  return true;
}

template <size_t N> bool joinName(char (&name)[N], std::initializer_list<std::string_view> pieces) {
  size_t n = 0;
  return appendPieces(name, n, pieces);
}

constexpr char sTempPrefix[] = ".createVPD-";
constexpr size_t nTempSuffixLen = 6; // mkostemp's XXXXXX

// Whether name is a temporary file of target: ".createVPD-<target>-XXXXXX".
bool isTempNameOf(std::string_view name, std::string_view target) {
  constexpr std::string_view prefix = sTempPrefix;
  if (name.size() != prefix.size() + target.size() + 1 + nTempSuffixLen || !name.starts_with(prefix) ||
      name.substr(prefix.size(), target.size()) != target || name[prefix.size() + target.size()] != '-')
    return false;
  for (char c : name.substr(name.size() - nTempSuffixLen))
    if (!std::isalnum(static_cast<unsigned char>(c)))
      return false;
  return true;
}

} // namespace

// Each handler is installed in one call that also tells the action before,
// and a signal that was ignored is ignored again at once; the signals are
// blocked meanwhile, and making one ignored discards it if it came.
void installCleanupHandlers() {
  struct sigaction action = {};
  action.sa_handler = onCleanupSignal;
  action.sa_mask = cleanupSignalSet();
  const SignalsBlocked blocked;
  forEachCleanupSignal([&action](int sig) {
    struct sigaction before;
    if (::sigaction(sig, &action, &before) == 0 && before.sa_handler == SIG_IGN)
      ::sigaction(sig, &before, nullptr);
  });
  ::signal(SIGXFSZ, SIG_IGN);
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
    } else if (isGroupMember(old.st_gid)) {
      group = old.st_gid;
    }
  }
  // Beside the target, in its directory, so that the rename stays there.
  const char *sBase = std::strrchr(sTarget, '/');
  sBase = sBase == nullptr ? sTarget : sBase + 1;
  if (!joinName(sTempName, {std::string_view(sTarget, static_cast<size_t>(sBase - sTarget)), sTempPrefix,
                            sBase, "-XXXXXX"})) {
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
    if (n < 0) {
      printErrno(sTarget, errno);
      return false;
    }
    if (n == 0) {
      printReason(sTarget, "nothing was written");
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
  if (((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
       ::fchown(file.get(), owner, group) != 0) ||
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
  handOver();
  return true;
}

void StagedFile::handOver() {
  bReplaced = true;
  gStagedNames[nSlot].store(nullptr);
}

ChildProcess::~ChildProcess() {
  int status;
  wait(status);
}

int ChildProcess::start(const char *const argv[], int stdoutFd) {
  // What this process printed so far comes before what the child prints.
  flushStandardOutput();
  posix_spawn_file_actions_t actions;
  if (const int err = posix_spawn_file_actions_init(&actions))
    return err;
  posix_spawnattr_t attr;
  if (const int err = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return err;
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGXFSZ);
  int err = stdoutFd >= 0 ? posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO) : 0;
  if (err == 0)
    err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (err == 0)
    err = posix_spawnattr_setsigmask(&attr, &none);
  if (err == 0)
    err = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (err == 0) {
    // Started and made the signals' recipient in one step, so no signal
    // finds it running unknown.
    const SignalsBlocked blocked;
    err = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv), environ);
    if (err == 0)
      gChild.store(pid);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0)
    pid = -1;
  return err;
}

namespace {

// Waits until the child has ended, leaving it to be reaped; once a signal
// has been passed on, for at most 5 seconds before it gets SIGKILL.
bool awaitEnd(pid_t pid) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  for (;;) {
    siginfo_t info = {};
    const bool bPending = gPendingSignal.load() != 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (bPending ? WNOHANG : 0)) == 0) {
      if (info.si_pid != 0)
        return true;
    } else if (errno != EINTR) {
      return false;
    }
    if (!bPending)
      continue;
    if (!deadline)
      deadline = Clock::now() + std::chrono::seconds(5);
    if (Clock::now() >= *deadline) {
      ::kill(pid, SIGKILL);
      deadline = Clock::time_point::max();
    }
    const struct timespec pause = {0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

} // namespace

bool ChildProcess::wait(int &status) {
  if (pid <= 0)
    return false;
  const bool bEnded = awaitEnd(pid);
  const int err = errno;
  pid_t reaped = -1;
  {
    // No signal may reach a process id that is no longer the child's.
    const SignalsBlocked blocked;
    gChild.store(0);
    if (bEnded)
      reaped = ::waitpid(pid, &status, 0);
  }
  pid = -1;
  if (const int sig = gPendingSignal.load())
    removeStagedFilesAndDie(sig);
  errno = err;
  return bEnded && reaped > 0;
}

WorkingDirectory::WorkingDirectory() : dir(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (dir.get() < 0) {
    printErrno(".", errno);
    return;
  }
  bUsable = true;
  bLocked = true;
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
  bLocked = false;
  const int err = errno;
  if (err == ENOLCK || err == EOPNOTSUPP || err == EBADF) {
    std::fprintf(stderr, "%s: .: %s; going on without the lock, so runs here are not kept apart\n",
                 sProgramName, std::strerror(err));
    return;
  }
  printErrno(".", err);
  bUsable = false;
}

bool WorkingDirectory::syncDirectory() {
  if (::fsync(dir.get()) == 0)
    return true;
  printErrno(".", errno);
  return false;
}

namespace {

struct CommitEntry {
  std::string_view tempName, target;
};

// The record: one line "<temporary file> <target>" for each file, in the
// order of the renames. Only a target the caller named, with a temporary
// name of its own form, is taken; anything else makes the record unusable.
constexpr size_t nMaxCommitEntries = 4;

bool parseCommitRecord(std::string_view text, const char *const targets[], size_t nTargets,
                       CommitEntry (&entries)[nMaxCommitEntries], size_t &nEntries) {
  nEntries = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const size_t blank = text.find(' ');
    if (end == std::string_view::npos || blank > end || nEntries == nMaxCommitEntries)
      return false;
    const CommitEntry entry{text.substr(0, blank), text.substr(blank + 1, end - blank - 1)};
    bool bKnown = false;
    for (size_t i = 0; i < nTargets; ++i)
      bKnown = bKnown || entry.target == targets[i];
    if (!bKnown || !isTempNameOf(entry.tempName, entry.target))
      return false;
    entries[nEntries++] = entry;
    text.remove_prefix(end + 1);
  }
  return nEntries > 0;
}

// Reads the whole record, which is never more than a few lines.
std::optional<std::string_view> readCommitRecord(int dirFd, char (&text)[1024], bool &bPresent) {
  bPresent = false;
  FileDescriptor fd(::openat(dirFd, sCommitRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT)
      return std::string_view();
    printErrno(sCommitRecordName, errno);
    return std::nullopt;
  }
  bPresent = true;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    printErrno(sCommitRecordName, errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    printReason(sCommitRecordName, "not a regular file");
    return std::nullopt;
  }
  InputFile record(fd.get(), sCommitRecordName);
  size_t nRead = 0;
  if (!record.readBlock(text, sizeof text, nRead))
    return std::nullopt;
  return std::string_view(text, nRead);
}

} // namespace

const char *WorkingDirectory::recover(const char *const targets[], size_t nTargets) {
  if (!bLocked)
    return nullptr;
  const SignalsBlocked blocked;
  char text[1024];
  bool bRecord = false;
  const std::optional<std::string_view> record = readCommitRecord(dir.get(), text, bRecord);
  if (!record)
    return sCommitRecordName;
  bool bChanged = false;
  if (bRecord) {
    CommitEntry entries[nMaxCommitEntries];
    size_t nEntries = 0;
    if (record->size() == sizeof text || !parseCommitRecord(*record, targets, nTargets, entries, nEntries)) {
      printReason(sCommitRecordName, "not a commit record of this program");
      return sCommitRecordName;
    }
    for (size_t i = 0; i < nEntries; ++i) {
      char sTemp[PATH_MAX], sTarget[PATH_MAX];
      std::snprintf(sTemp, sizeof sTemp, "%.*s", static_cast<int>(entries[i].tempName.size()),
                    entries[i].tempName.data());
      std::snprintf(sTarget, sizeof sTarget, "%.*s", static_cast<int>(entries[i].target.size()),
                    entries[i].target.data());
      // A temporary file that is gone was renamed before the run was killed.
      if (::renameat(dir.get(), sTemp, dir.get(), sTarget) != 0 && errno != ENOENT) {
        printErrno(sTarget, errno);
        for (size_t j = 0; j < nTargets; ++j)
          if (entries[i].target == targets[j])
            return targets[j];
      }
    }
    if (!syncDirectory())
      return ".";
    if (::unlinkat(dir.get(), sCommitRecordName, 0) != 0) {
      printErrno(sCommitRecordName, errno);
      return sCommitRecordName;
    }
    bChanged = true;
  }
  if (const char *failed = removeLeftovers(targets, nTargets, bChanged))
    return failed;
  if (bChanged && !syncDirectory())
    return ".";
  return nullptr;
}

const char *WorkingDirectory::removeLeftovers(const char *const targets[], size_t nTargets, bool &bChanged) {
  const int listFd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (listing == nullptr) {
    printErrno(".", errno);
    if (listFd >= 0)
      ::close(listFd);
    return ".";
  }
  const char *failed = nullptr;
  errno = 0;
  while (const struct dirent *entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(sTempPrefix))
      continue;
    const char *owner = nullptr;
    for (size_t i = 0; i < nTargets && owner == nullptr; ++i)
      if (isTempNameOf(name, targets[i]))
        owner = targets[i];
    if (owner == nullptr && isTempNameOf(name, sCommitRecordName))
      owner = sCommitRecordName;
    if (owner == nullptr)
      continue;
    if (::unlinkat(dir.get(), entry->d_name, 0) != 0 && errno != ENOENT) {
      printErrno(entry->d_name, errno);
      if (failed == nullptr)
        failed = owner;
    }
    bChanged = true;
    errno = 0;
  }
  if (errno != 0 && failed == nullptr) {
    printErrno(".", errno);
    failed = ".";
  }
  ::closedir(listing);
  return failed;
}

// The record names each temporary file and its target, so that a run killed
// during the renames can be finished by the next.
bool WorkingDirectory::writeCommitRecord(StagedFile *const files[], size_t nFiles) {
  char text[1024];
  size_t nUsed = 0;
  for (size_t i = 0; i < nFiles; ++i) {
    if (!appendPieces(text, nUsed, {files[i]->tempName(), " ", files[i]->target(), "\n"})) {
      printErrno(sCommitRecordName, ENAMETOOLONG);
      return false;
    }
  }
  StagedFile record(sCommitRecordName);
  if (!record.writeAll(text, nUsed) || !record.sync() || !record.replaceTarget())
    return false;
  for (size_t i = 0; i < nFiles; ++i)
    files[i]->handOver();
  return true;
}

const StagedFile *WorkingDirectory::replaceTargets(StagedFile *const files[], size_t nFiles) {
  // Every target is checked before the first rename, so that a directory at
  // one of them replaces none.
  for (size_t i = 0; i < nFiles; ++i) {
    struct stat st;
    if (!files[i]->isOpen())
      return files[i];
    if (::lstat(files[i]->target(), &st) == 0 && S_ISDIR(st.st_mode)) {
      printErrno(files[i]->target(), EISDIR);
      return files[i];
    }
  }
  const SignalsBlocked blocked;
  const bool bRecord = nFiles > 1;
  if (bRecord) {
    if (!writeCommitRecord(files, nFiles))
      return files[0];
    if (!syncDirectory()) {
      // No rename has happened: the record goes, and the files with it.
      if (::unlinkat(dir.get(), sCommitRecordName, 0) == 0)
        for (size_t i = 0; i < nFiles; ++i)
          ::unlink(files[i]->tempName());
      return files[0];
    }
  }
  const StagedFile *last = nullptr;
  for (size_t i = 0; i < nFiles; ++i) {
    // A file under the record is renamed like this, and on failure stays with
    // the record for the next run to finish.
    if (std::rename(files[i]->tempName(), files[i]->target()) != 0) {
      printErrno(files[i]->target(), errno);
      // What was renamed stays; make that much durable all the same.
      ::fsync(dir.get());
      return files[i];
    }
    files[i]->handOver();
    last = files[i];
  }
  // Once every rename is done the record has done its work, whatever the
  // sync says.
  const bool bSynced = syncDirectory();
  if (bRecord && ::unlinkat(dir.get(), sCommitRecordName, 0) != 0) {
    printErrno(sCommitRecordName, errno);
    return last;
  }
  return bSynced ? nullptr : last;
}
