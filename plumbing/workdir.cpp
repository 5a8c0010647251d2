// The working directory's lock, the commit record and the recovery of a run
// that was killed or cut off.
#include "plumbing/workdir.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "plumbing/messages.h"
#include "plumbing/signals.h"

namespace plumbing {

namespace {

// The first line of a record; a record without it was left by an earlier
// version, whose records did not say enough to be finished safely.
constexpr std::string_view kRecordHeader = "VPDcommit 2\n";
constexpr size_t nMaxRecordSize = 4096;
constexpr size_t nMaxEntries = 4;

// The working directory's absolute name, for messages that must say which
// directory is meant.
std::string directoryName() {
  char name[PATH_MAX];
  return ::getcwd(name, sizeof name) != nullptr ? name : ".";
}

// The process that holds a flock on the file, as /proc/locks names it.
std::optional<long> lockHolder(const struct stat &st) {
  FileDescriptor locks(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
  if (locks.get() < 0)
    return std::nullopt;
  InputFile list(locks.get(), "/proc/locks");
  char line[256];
  while (list.readLine(line) == InputFile::Read::Line) {
    long pid;
    unsigned nMajor, nMinor;
    unsigned long nInode;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has
    // "->" before FLOCK and does not match.
    if (std::sscanf(line, "%*d: FLOCK ADVISORY WRITE %ld %x:%x:%lu", &pid, &nMajor, &nMinor, &nInode) == 4 &&
        nMajor == major(st.st_dev) && nMinor == minor(st.st_dev) && nInode == st.st_ino)
      return pid;
  }
  return std::nullopt;
}

void sayWhoHoldsTheLock(int fd) {
  struct stat st;
  std::optional<long> holder;
  if (::fstat(fd, &st) == 0)
    holder = lockHolder(st);
  char text[160];
  if (holder)
    std::snprintf(text, sizeof text, "waiting for another run in this directory (process %ld holds its lock)",
                  *holder);
  else
    std::snprintf(text, sizeof text,
                  "waiting for another run in this directory (the lock's holder is unknown)");
  printNotice(text);
}

bool isLockUnsupported(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == EBADF || err == EINVAL;
}

} // namespace

WorkingDirectory::WorkingDirectory(double nWaitSeconds)
    : dir(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (dir.get() < 0) {
    printErrno(directoryName().c_str(), errno);
    return;
  }
  using Clock = std::chrono::steady_clock;
  // About 31 years: longer than any wait, short enough for the clock.
  const double nBound = std::clamp(nWaitSeconds, 0.0, 1e9);
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(nBound));
  for (bool bSaid = false;;) {
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) == 0) {
      bUsable = true;
      return;
    }
    const int err = errno;
    if (err == EINTR)
      continue;
    if (err != EWOULDBLOCK) {
      char reason[200];
      std::snprintf(
          reason, sizeof reason,
          isLockUnsupported(err)
              ? "cannot be locked (%s), so runs in it could interleave; use a working directory on a "
                "local file system"
              : "cannot be locked: %s",
          std::strerror(err));
      printReason(directoryName().c_str(), reason);
      return;
    }
    if (!bSaid)
      sayWhoHoldsTheLock(dir.get());
    bSaid = true;
    if (Clock::now() >= deadline) {
      char reason[96];
      std::snprintf(reason, sizeof reason, "still locked by another run after %g s", nWaitSeconds);
      printReason(directoryName().c_str(), reason);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool WorkingDirectory::syncDirectory() {
  if (::fsync(dir.get()) == 0)
    return true;
  printErrno(".", errno);
  return false;
}

namespace {

// How one target was replaced, and so how to undo it.
enum class Replaced { No, Exchanged, Linked, Renamed };

struct Replacement {
  StagedFile *file;
  Replaced how = Replaced::No;
  char sBackup[PATH_MAX] = {}; // the old target's second name, when Linked
};

// A second name of the old target, of the staged file's form, so that a
// leftover one is removed like any temporary file.
bool linkBackup(Replacement &r) {
  const char *sTemp = r.file->tempName();
  for (int nTry = 0; nTry < 10; ++nTry) {
    std::snprintf(r.sBackup, sizeof r.sBackup, "%.*s%06d", static_cast<int>(std::strlen(sTemp) - 6), sTemp,
                  (::getpid() * 31 + nTry) % 1000000);
    if (::link(r.file->target(), r.sBackup) == 0)
      return true;
    if (errno != EEXIST)
      return false;
  }
  return false;
}

// Replaces the target, keeping what undoes it: the old file exchanged into
// the staged file's name where the file system can, else linked beside it.
bool replaceKeepingUndo(Replacement &r) {
  const char *sTemp = r.file->tempName(), *sTarget = r.file->target();
  struct stat st;
  if (::lstat(sTarget, &st) != 0) {
    if (errno != ENOENT || ::rename(sTemp, sTarget) != 0)
      return false;
    r.how = Replaced::Renamed;
    return true;
  }
  if (::renameat2(AT_FDCWD, sTemp, AT_FDCWD, sTarget, RENAME_EXCHANGE) == 0) {
    r.how = Replaced::Exchanged;
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return false;
  if (!linkBackup(r))
    return false;
  if (::rename(sTemp, sTarget) != 0) {
    const int err = errno;
    ::unlink(r.sBackup);
    errno = err;
    return false;
  }
  r.how = Replaced::Linked;
  return true;
}

bool undoReplacement(Replacement &r) {
  const char *sTemp = r.file->tempName(), *sTarget = r.file->target();
  bool bUndone = true;
  switch (r.how) {
  case Replaced::No:
    break;
  case Replaced::Exchanged:
    bUndone = ::renameat2(AT_FDCWD, sTemp, AT_FDCWD, sTarget, RENAME_EXCHANGE) == 0;
    break;
  case Replaced::Linked:
    bUndone = ::rename(r.sBackup, sTarget) == 0;
    break;
  case Replaced::Renamed:
    bUndone = ::rename(sTarget, sTemp) == 0;
    break;
  }
  if (bUndone)
    r.how = Replaced::No;
  return bUndone;
}

// What is left beside a replaced target: the old file under the staged
// file's name or its second name. The run's files are in place whatever
// becomes of it, and the next run removes what is left.
void removeOldFile(const Replacement &r) {
  const char *sOld = r.how == Replaced::Exchanged ? r.file->tempName()
                     : r.how == Replaced::Linked  ? r.sBackup
                                                  : nullptr;
  if (sOld == nullptr || ::unlink(sOld) == 0 || errno == ENOENT)
    return;
  const std::string text = std::string("warning: ") + sOld + ": the file from before is not removed (" +
                           std::strerror(errno) + "); the next run in this directory removes it";
  printNotice(text.c_str());
}

// "<length> <16 hex digits>", without the cost of a format string: the
// tool starts once per adapter, so each run's instructions count.
void appendSum(std::string &text, const ContentSum &sum) {
  char digits[20];
  size_t n = 0;
  uint64_t length = sum.nLength;
  do
    digits[n++] = static_cast<char>('0' + length % 10);
  while ((length /= 10) != 0);
  while (n > 0)
    text += digits[--n];
  text += ' ';
  for (int shift = 60; shift >= 0; shift -= 4)
    text += "0123456789abcdef"[sum.nHash >> shift & 0xF];
}

// The record: its header, then one line "<temporary file> <target> <length>
// <checksum>" for each file, in the order of the replacements.
bool composeRecord(StagedFile *const files[], size_t nFiles, std::string &text) {
  text = kRecordHeader;
  text.reserve(nMaxRecordSize);
  for (size_t i = 0; i < nFiles; ++i) {
    text += files[i]->tempName();
    text += ' ';
    text += files[i]->target();
    text += ' ';
    appendSum(text, files[i]->sum());
    text += '\n';
  }
  return text.size() <= nMaxRecordSize;
}

} // namespace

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
  if (nFiles > 1)
    return replaceUnderRecord(files, nFiles);
  // One file's rename is all or nothing by itself.
  const SignalsBlocked blocked;
  if (!files[0]->replaceTarget())
    return files[0];
  if (syncDirectory())
    return nullptr;
  printReason(files[0]->target(),
              "is this run's file, but the directory could not be synced, so it cannot tell "
              "whether a crash would leave the file from before");
  return files[0];
}

const StagedFile *WorkingDirectory::replaceUnderRecord(StagedFile *const files[], size_t nFiles) {
  std::string text;
  if (nFiles > nMaxEntries || !composeRecord(files, nFiles, text)) {
    printErrno(sCommitRecordName, ENAMETOOLONG);
    return files[0];
  }
  const SignalsBlocked blocked;
  StagedFile record(sCommitRecordName, StagedFile::Sum::None);
  // The staged files' names reach the disk before the record's does, so a
  // record on the disk never names a file that is not.
  if (!record.writeAll(text.data(), text.size()) || !record.sync() || !syncDirectory())
    return files[0];
  if (!record.replaceTarget())
    return files[0];
  for (size_t i = 0; i < nFiles; ++i)
    files[i]->handOver();
  // From here a crash leaves the record, and the next run installs the pair.
  const auto dropRecord = [&](const StagedFile *failed) -> const StagedFile * {
    const bool bRemoved = ::unlinkat(dir.get(), sCommitRecordName, 0) == 0;
    for (size_t i = 0; i < nFiles && bRemoved; ++i)
      ::unlink(files[i]->tempName());
    if (!bRemoved || !syncDirectory())
      printReason(sCommitRecordName, bRemoved
                                         ? "could not be synced away, so after a crash the next run in this "
                                           "directory may still install this run's files"
                                         : "could not be removed, so the next run in this directory installs "
                                           "this run's files");
    return failed;
  };
  if (!syncDirectory())
    return dropRecord(files[0]);

  Replacement replacements[nMaxEntries];
  for (size_t i = 0; i < nFiles; ++i) {
    replacements[i].file = files[i];
    if (replaceKeepingUndo(replacements[i]))
      continue;
    printErrno(files[i]->target(), errno);
    // Undone in reverse; a file that cannot be put back leaves the record,
    // which the next run finishes.
    bool bUndone = true;
    for (size_t j = i; j-- > 0;)
      bUndone = undoReplacement(replacements[j]) && bUndone;
    if (bUndone)
      return dropRecord(files[i]);
    for (size_t j = 0; j < nFiles; ++j)
      printReason(files[j]->target(),
                  replacements[j].how != Replaced::No
                      ? "holds this run's file, and could not be put back"
                      : "still holds the file from before; the next run in this directory "
                        "installs this run's");
    ::fsync(dir.get());
    return files[i];
  }
  // Until the renames are on the disk, the record stays: a crash before
  // then is finished by the next run.
  if (!syncDirectory()) {
    printReason(sCommitRecordName,
                "kept: this run's files are in place but the directory could not be synced, so "
                "the next run in this directory installs them for good");
    return files[nFiles - 1];
  }
  if (::unlinkat(dir.get(), sCommitRecordName, 0) != 0) {
    const std::string reason =
        std::string("could not be removed (") + std::strerror(errno) +
        "): this run's files are in place, and the next run in this directory installs "
        "them for good";
    printReason(sCommitRecordName, reason.c_str());
    return files[nFiles - 1];
  }
  for (size_t i = 0; i < nFiles; ++i)
    removeOldFile(replacements[i]);
  return nullptr;
}

namespace {

struct RecordEntry {
  std::string_view tempName, target;
  ContentSum sum;
};

// Exactly what appendSum writes: a decimal length, one blank, 16 lower-case
// hexadecimal digits.
bool parseSum(std::string_view text, ContentSum &sum) {
  const size_t blank = text.find(' ');
  if (blank == 0 || blank == std::string_view::npos || blank > 20 || text.size() != blank + 1 + 16)
    return false;
  uint64_t nLength = 0;
  for (char c : text.substr(0, blank)) {
    if (c < '0' || c > '9' || nLength > (UINT64_MAX - 9) / 10)
      return false;
    nLength = nLength * 10 + static_cast<uint64_t>(c - '0');
  }
  uint64_t nHash = 0;
  for (char c : text.substr(blank + 1)) {
    const char *digit = std::strchr("0123456789abcdef", c);
    if (c == '\0' || digit == nullptr)
      return false;
    nHash = nHash << 4 | static_cast<uint64_t>(digit - "0123456789abcdef");
  }
  sum.nLength = nLength;
  sum.nHash = nHash;
  return true;
}

// A record of this program's own form: the header, then exactly one line per
// target of the plan, in order, each naming a temporary file of its target.
bool parseRecord(std::string_view text, const RecoveryPlan &plan, RecordEntry (&entries)[nMaxEntries]) {
  if (!text.starts_with(kRecordHeader) || plan.commitTargets.size() > nMaxEntries)
    return false;
  text.remove_prefix(kRecordHeader.size());
  for (size_t i = 0; i < plan.commitTargets.size(); ++i) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos)
      return false;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const size_t blank1 = line.find(' ');
    const size_t blank2 = blank1 == std::string_view::npos ? blank1 : line.find(' ', blank1 + 1);
    if (blank2 == std::string_view::npos)
      return false;
    RecordEntry &entry = entries[i];
    entry.tempName = line.substr(0, blank1);
    entry.target = line.substr(blank1 + 1, blank2 - blank1 - 1);
    if (entry.target != plan.commitTargets[i] ||
        !isTemporaryNameOf(entry.tempName, plan.sCommitPrefix, entry.target) ||
        !parseSum(line.substr(blank2 + 1), entry.sum))
      return false;
  }
  return text.empty();
}

// Whether a file in the directory could have been written by a run of this
// program that the running user may finish: a regular file with one name; in
// a sticky directory, the running user's or root's (or the target's owner's,
// who may replace it anyway); elsewhere also of a user who could write the
// target, so that operators sharing a group-writable directory finish each
// other's runs.
bool isTrusted(const struct stat &st, const char *sTarget, bool bSticky) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return false;
  if (st.st_uid == ::geteuid() || st.st_uid == 0)
    return true;
  struct stat target;
  if (::lstat(sTarget, &target) != 0)
    return !bSticky && errno == ENOENT;
  if (st.st_uid == target.st_uid)
    return true;
  if (bSticky)
    return false;
  return (st.st_gid == target.st_gid && (target.st_mode & S_IWGRP)) || (target.st_mode & S_IWOTH);
}

// Whether a staged file is the record writer's: the record's owner, this
// user, root, or the target's owner (root stages a replacement under the old
// file's owner).
bool isStagedBy(const struct stat &staged, const struct stat &record, const char *sTarget) {
  if (staged.st_uid == record.st_uid || staged.st_uid == ::geteuid() || staged.st_uid == 0)
    return true;
  struct stat target;
  return ::lstat(sTarget, &target) == 0 && staged.st_uid == target.st_uid;
}

// The sum of a regular file's bytes, read without following a symlink or
// blocking on a FIFO; nullopt when it is not one, or is longer than nMax.
std::optional<ContentSum> sumOfFile(const char *sName, uint64_t nMax, struct stat &st) {
  FileDescriptor fd(::open(sName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > nMax)
    return std::nullopt;
  ContentSum sum;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::nullopt;
    if (n == 0)
      return sum;
    sum.add(buffer, static_cast<size_t>(n));
    if (sum.nLength > nMax)
      return std::nullopt;
  }
}

std::string terminated(std::string_view text) {
  return std::string(text);
}

} // namespace

const char *WorkingDirectory::finishRecord(const RecoveryPlan &plan, bool &bChanged) {
  FileDescriptor fd(::openat(dir.get(), sCommitRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT)
      return nullptr;
    printReason(sCommitRecordName, errno == ELOOP
                                       ? "a symbolic link, not a commit record of this program; kept"
                                       : std::strerror(errno));
    return sCommitRecordName;
  }
  struct stat st, dirSt;
  if (::fstat(fd.get(), &st) != 0 || ::fstat(dir.get(), &dirSt) != 0) {
    printErrno(sCommitRecordName, errno);
    return sCommitRecordName;
  }
  const bool bSticky = (dirSt.st_mode & S_ISVTX) != 0;
  // The record drives every target, so it must be one that may drive each.
  bool bTrusted = true;
  for (const char *sTarget : plan.commitTargets)
    bTrusted = bTrusted && isTrusted(st, sTarget, bSticky);
  if (!bTrusted) {
    printReason(sCommitRecordName, "not a regular file with one name of a user who may finish it, so not "
                                   "followed; kept for an operator");
    return sCommitRecordName;
  }
  char text[nMaxRecordSize + 1];
  size_t nRead = 0;
  InputFile record(fd.get(), sCommitRecordName);
  if (!record.readBlock(text, sizeof text, nRead))
    return sCommitRecordName;
  const std::string_view content(text, nRead);
  RecordEntry entries[nMaxEntries];
  if (!content.starts_with(kRecordHeader)) {
    printReason(sCommitRecordName,
                "left by an earlier version, whose records cannot be finished safely; kept "
                "for an operator");
    return sCommitRecordName;
  }
  if (nRead > nMaxRecordSize || !parseRecord(content, plan, entries)) {
    printReason(sCommitRecordName,
                "not a commit record of this program, so not followed; kept for an operator");
    return sCommitRecordName;
  }

  // Every entry is decided before anything changes: a staged file that is
  // still the one recorded rolls forward; otherwise its replacement was
  // done, and the target must be the recorded file.
  const size_t nEntries = plan.commitTargets.size();
  bool bRollForward[nMaxEntries] = {};
  for (size_t i = 0; i < nEntries; ++i) {
    const std::string sTemp = terminated(entries[i].tempName);
    const char *sTarget = plan.commitTargets[i];
    struct stat tempSt;
    const std::optional<ContentSum> staged = sumOfFile(sTemp.c_str(), entries[i].sum.nLength, tempSt);
    if (staged && *staged == entries[i].sum) {
      if (!isTrusted(tempSt, sTarget, bSticky) || !isStagedBy(tempSt, st, sTarget)) {
        printReason(sTemp.c_str(), "not a regular file with one name of a user who may finish the commit "
                                   "record, so not followed; kept for an operator");
        return sCommitRecordName;
      }
      bRollForward[i] = true;
      continue;
    }
    struct stat targetSt;
    const std::optional<ContentSum> installed = sumOfFile(sTarget, entries[i].sum.nLength, targetSt);
    if (!installed || *installed != entries[i].sum) {
      const std::string reason =
          "neither it nor " + sTemp +
          " is the file that the commit record .VPDcommit names, so the record is kept "
          "for an operator";
      printReason(sTarget, reason.c_str());
      return sTarget;
    }
  }
  for (size_t i = 0; i < nEntries; ++i) {
    if (!bRollForward[i])
      continue;
    const std::string sTemp = terminated(entries[i].tempName);
    if (::renameat(dir.get(), sTemp.c_str(), dir.get(), plan.commitTargets[i]) != 0) {
      printErrno(plan.commitTargets[i], errno);
      return plan.commitTargets[i];
    }
  }
  if (!syncDirectory())
    return ".";
  if (::unlinkat(dir.get(), sCommitRecordName, 0) != 0) {
    printErrno(sCommitRecordName, errno);
    return sCommitRecordName;
  }
  bChanged = true;
  return nullptr;
}

const char *WorkingDirectory::recover(const RecoveryPlan &plan) {
  if (!bUsable)
    return ".";
  const SignalsBlocked blocked;
  bool bChanged = false;
  if (const char *failed = finishRecord(plan, bChanged))
    return failed;
  if (const char *failed = removeLeftovers(plan, bChanged))
    return failed;
  if (bChanged && !syncDirectory())
    return ".";
  return nullptr;
}

namespace {

// Which of the plan's temporary files name is, if any.
bool isLeftover(std::string_view name, const RecoveryPlan &plan) {
  for (const TemporaryFiles &kind : plan.leftovers) {
    if (!name.starts_with(kind.sPrefix))
      continue;
    for (const char *sTarget : kind.targets)
      if (isTemporaryNameOf(name, kind.sPrefix, sTarget))
        return true;
  }
  return isTemporaryNameOf(name, plan.sCommitPrefix, sCommitRecordName);
}

// Another user's file in a sticky directory, or a directory: not ours to
// remove, and no hindrance, since new temporary names never clash.
bool isNotOurs(int err) {
  return err == EPERM || err == EACCES || err == EISDIR;
}

} // namespace

const char *WorkingDirectory::removeLeftovers(const RecoveryPlan &plan, bool &bChanged) {
  const int listFd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  const auto listingFailed = [](int err) {
    const std::string reason =
        std::string("cannot list the working directory for leftover temporary files: ") + std::strerror(err);
    printReason(directoryName().c_str(), reason.c_str());
    return ".";
  };
  if (listing == nullptr) {
    const int err = errno;
    if (listFd >= 0)
      ::close(listFd);
    return listingFailed(err);
  }
  const char *failed = nullptr;
  errno = 0;
  while (const struct dirent *entry = ::readdir(listing)) {
    if (!isLeftover(entry->d_name, plan)) {
      errno = 0;
      continue;
    }
    if (::unlinkat(dir.get(), entry->d_name, 0) == 0) {
      bChanged = true;
    } else if (isNotOurs(errno)) {
      const std::string text =
          std::string("warning: ") + entry->d_name + ": not removed (" + std::strerror(errno) + "); going on";
      printNotice(text.c_str());
    } else if (errno != ENOENT) {
      printErrno(entry->d_name, errno);
      failed = ".";
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(listing);
  if (err != 0 && failed == nullptr)
    return listingFailed(err);
  return failed;
}

} // namespace plumbing
