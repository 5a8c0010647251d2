// Staged files and durable replacement: a new file beside its target that
// takes the target's place only when it is whole and on the disk.
#ifndef PLUMBING_STAGED_FILE_H
#define PLUMBING_STAGED_FILE_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "plumbing/descriptors.h"

namespace plumbing {

// The prefix of every temporary name this program makes, such as
// ".createVPD-"; set once at start-up, before the first file is staged.
void setTemporaryPrefix(const char *sPrefix);
const char *temporaryPrefix();

// Whether name is "<prefix><target>-XXXXXX", a temporary name of target.
bool isTemporaryNameOf(std::string_view name, std::string_view prefix, std::string_view target);

// The length and a 64-bit FNV-1a hash of a file's bytes: enough to tell a
// torn, missing or other file from the one that was staged (not a guard
// against forgery).
struct ContentSum {
  uint64_t nLength = 0;
  uint64_t nHash = 0xcbf29ce484222325;
  void add(const void *data, size_t nSize);
  bool operator==(const ContentSum &) const = default;
};

// A file named "<prefix><target>-XXXXXX" beside its target. It is created as
// open(O_CREAT, 0666) would create the target in that directory, so a new
// target gets the umask's mode and the directory's default ACL; a
// replacement keeps the old file's permission bits and access ACL, its group
// when the user belongs to that group, and its owner when run as root. An
// existing target that the user may not write is refused. Until it is handed
// over the name is registered with the cleanup signals, and its owner
// removes it on every other path.
class StagedFile {
public:
  // Whether writeAll keeps the sum of what it writes; a file that no commit
  // record names needs none.
  enum class Sum { Kept, None };
  explicit StagedFile(const char *sTarget, Sum keep = Sum::Kept);
  StagedFile(const StagedFile &) = delete;
  StagedFile &operator=(const StagedFile &) = delete;
  ~StagedFile();

  const char *target() const { return sTarget; }
  const char *tempName() const { return sTempName; }
  bool isOpen() const { return file.get() >= 0; }
  int fd() const { return file.get(); }
  // What went through writeAll.
  const ContentSum &sum() const { return written; }
  bool writeAll(const void *data, size_t nSize);
  // Gives the file its protection and syncs it; the descriptor stays open.
  bool sync();
  // Renames it over its target; the caller syncs the directory.
  bool replaceTarget();
  // The file now belongs to a commit record or to its target: neither its
  // owner nor a signal removes it.
  void handOver();

private:
  bool create();
  bool protect();

  const char *sTarget;
  char sTempName[PATH_MAX] = {};
  FileDescriptor file;
  ContentSum written;
  bool bSummed = true;
  bool bKeepProtection = false;
  mode_t mode = 0;
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
  std::string acl;
  int nSlot = -1;
  bool bHandedOver = false;
};

} // namespace plumbing

#endif
