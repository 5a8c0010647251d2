// Staged files: written beside their targets, given the old file's
// protection, synced, and only then renamed into place.
#include "plumbing/staged_file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "plumbing/messages.h"
#include "plumbing/signals.h"

namespace plumbing {

namespace {

const char *sPrefix = ".tmp-";

constexpr size_t nSuffixLen = 6; // as mkstemp's XXXXXX
constexpr char sAccessACL[] = "system.posix_acl_access";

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

// A file system without ACLs has none to keep.
bool isNoACLSupport(int err) {
  return err == ENOTSUP || err == EOPNOTSUPP || err == ENODATA;
}

// Six letters or digits that differ from run to run and call to call; the
// name is created with O_EXCL, so a clash only costs another try.
void fillSuffix(char *suffix) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static uint64_t nCounter = 0;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(now.tv_sec) << 30 ^
               static_cast<uint64_t>(::getpid()) << 16 ^ ++nCounter * 0x9E3779B97F4A7C15;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9;
  x ^= x >> 27;
  for (size_t i = 0; i < nSuffixLen; ++i, x /= sizeof alphabet - 1)
    suffix[i] = alphabet[x % (sizeof alphabet - 1)];
}

template <size_t N> bool joinName(char (&name)[N], std::initializer_list<std::string_view> pieces) {
  size_t n = 0;
  for (std::string_view piece : pieces) {
    if (piece.size() >= N - n)
      return false;
    std::memcpy(name + n, piece.data(), piece.size());
    n += piece.size();
  }
  name[n] = '\0';
  return true;
}

} // namespace

void setTemporaryPrefix(const char *sNewPrefix) {
  sPrefix = sNewPrefix;
}

const char *temporaryPrefix() {
  return sPrefix;
}

bool isTemporaryNameOf(std::string_view name, std::string_view prefix, std::string_view target) {
  if (name.size() != prefix.size() + target.size() + 1 + nSuffixLen || !name.starts_with(prefix) ||
      name.substr(prefix.size(), target.size()) != target || name[prefix.size() + target.size()] != '-')
    return false;
  for (char c : name.substr(name.size() - nSuffixLen))
    if (!std::isalnum(static_cast<unsigned char>(c)))
      return false;
  return true;
}

void ContentSum::add(const void *data, size_t nSize) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < nSize; ++i)
    nHash = (nHash ^ bytes[i]) * 0x100000001b3;
  nLength += nSize;
}

StagedFile::StagedFile(const char *sTarget, Sum keep) : sTarget(sTarget), bSummed(keep == Sum::Kept) {
  // Only a regular file keeps its protection: a symlink at the name is
  // replaced, never written through.
  struct stat old;
  if (::lstat(sTarget, &old) == 0 && S_ISREG(old.st_mode)) {
    if (::access(sTarget, W_OK) != 0) {
      printErrno(sTarget, errno);
      return;
    }
    bKeepProtection = true;
    mode = old.st_mode & 07777;
    if (::geteuid() == 0) {
      owner = old.st_uid;
      group = old.st_gid;
    } else if (isGroupMember(old.st_gid)) {
      group = old.st_gid;
    }
    const ssize_t nACL = ::lgetxattr(sTarget, sAccessACL, nullptr, 0);
    if (nACL > 0) {
      acl.resize(static_cast<size_t>(nACL));
      const ssize_t nRead = ::lgetxattr(sTarget, sAccessACL, acl.data(), acl.size());
      if (nRead < 0 && !isNoACLSupport(errno)) {
        printErrno(sTarget, errno);
        return;
      }
      acl.resize(nRead < 0 ? 0 : static_cast<size_t>(nRead));
    } else if (nACL < 0 && !isNoACLSupport(errno)) {
      printErrno(sTarget, errno);
      return;
    }
  }
  create();
}

// Beside the target, in its directory, so that the rename stays there;
// created and registered in one step, so that no signal finds it
// unregistered.
bool StagedFile::create() {
  const char *sBase = std::strrchr(sTarget, '/');
  sBase = sBase == nullptr ? sTarget : sBase + 1;
  if (!joinName(sTempName, {std::string_view(sTarget, static_cast<size_t>(sBase - sTarget)), sPrefix, sBase,
                            "-XXXXXX"})) {
    printErrno(sTarget, ENAMETOOLONG);
    return false;
  }
  char *suffix = sTempName + std::strlen(sTempName) - nSuffixLen;
  const SignalsBlocked blocked;
  for (int nTry = 0; nTry < 100; ++nTry) {
    fillSuffix(suffix);
    nSlot = registerTemporary(sTempName);
    if (nSlot < 0) {
      printErrno(sTarget, EMFILE);
      return false;
    }
    // A replacement starts closed to everyone but this user, until it has
    // the old file's protection.
    file.reset(
        ::open(sTempName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bKeepProtection ? 0600 : 0666));
    if (isOpen()) {
      if (!bKeepProtection || protect())
        return true;
      file.reset(-1); // removed with its name by the destructor
      return false;
    }
    const int err = errno;
    unregisterTemporary(nSlot);
    nSlot = -1;
    if (err != EEXIST) {
      printErrno(sTarget, err);
      return false;
    }
  }
  printErrno(sTarget, EEXIST);
  return false;
}

StagedFile::~StagedFile() {
  if (nSlot < 0)
    return;
  if (!bHandedOver)
    ::unlink(sTempName);
  unregisterTemporary(nSlot);
}

bool StagedFile::writeAll(const void *data, size_t nSize) {
  if (!isOpen())
    return false;
  if (bSummed)
    written.add(data, nSize);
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

// The owner first: changing it clears the set-user-ID and set-group-ID bits;
// then the mode, then the ACL, whose mask entry the mode would overwrite.
// The old file's protection, from the moment the file exists: the owner
// first, then the permission bits, then the ACL (whose mask the bits would
// overwrite), or no ACL where the old file had none and the directory's
// default gave one. The set-user-ID, set-group-ID and sticky bits come last,
// in sync(), since a write clears the first two.
bool StagedFile::protect() {
  if (((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
       ::fchown(file.get(), owner, group) != 0) ||
      ::fchmod(file.get(), mode & 0777) != 0) {
    printErrno(sTarget, errno);
    return false;
  }
  const bool bACLDone = acl.empty() ? ::fremovexattr(file.get(), sAccessACL) == 0
                                    : ::fsetxattr(file.get(), sAccessACL, acl.data(), acl.size(), 0) == 0;
  if (!bACLDone && !isNoACLSupport(errno)) {
    printErrno(sTarget, errno);
    return false;
  }
  return true;
}

bool StagedFile::sync() {
  if (!isOpen())
    return false;
  if (bKeepProtection && (mode & 07000) != 0 && ::fchmod(file.get(), mode) != 0) {
    printErrno(sTarget, errno);
    return false;
  }
  if (::fsync(file.get()) != 0) {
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
  bHandedOver = true;
  unregisterTemporary(nSlot);
  nSlot = -1;
}

} // namespace plumbing
