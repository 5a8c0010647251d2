// The working directory, its lock and the commit record: runs in one
// directory take turns, and the files of one run replace their targets all
// or none, whatever crash, fault or other hand comes between.
#ifndef PLUMBING_WORKDIR_H
#define PLUMBING_WORKDIR_H

#include <cstddef>
#include <span>

#include "plumbing/descriptors.h"
#include "plumbing/staged_file.h"

namespace plumbing {

// The name of the commit record in the working directory.
constexpr char sCommitRecordName[] = ".VPDcommit";

// The temporary files a program may leave: its prefix and its targets.
struct TemporaryFiles {
  const char *sPrefix;
  std::span<const char *const> targets;
};

// What a run must clear before it writes: the temporary files of every
// program that writes here, and the one set of targets a commit record may
// replace (all of them, in that order), staged under sCommitPrefix.
struct RecoveryPlan {
  std::span<const TemporaryFiles> leftovers;
  const char *sCommitPrefix;
  std::span<const char *const> commitTargets;
};

// The working directory, held open for the whole run: an exclusive lock on
// it keeps runs in one directory apart, and it is synced after names change
// in it. Closed on exec, so no child ever holds the lock.
//
// How a program that writes here uses it: create one WorkingDirectory, check
// isUsable(), then call recover() before anything else is read or written;
// on a failure it returns the name to report, and the run must end there.
// Write each output through a StagedFile (writeAll, then sync) and hand all
// of the run's StagedFiles at once to replaceTargets().
//
// Two or more files are replaced under the commit record: every staged file,
// and the record that names each with its length and checksum, is on the
// disk, names included, before the record takes its name; the record's name
// is on the disk before the first target is replaced. Each replacement keeps
// what undoes it (the old file, exchanged into the staged file's name or
// linked beside it) until all are done, so a failure puts the old files back.
// A run killed or cut off at any moment is finished by the next run's
// recover(), which rolls every file forward: once a later run holds the
// lock, the files are all old or all new, and nothing of either run is left.
class WorkingDirectory {
public:
  // Locks the directory, waiting at most nWaitSeconds for another run, and
  // saying once which process holds the lock. A directory that cannot be
  // locked at all (ENOLCK, as on some network file systems) is not used.
  explicit WorkingDirectory(double nWaitSeconds);
  // False when the directory cannot be opened or locked; the reason is printed.
  bool isUsable() const { return bUsable; }
  // The locked descriptor, for a child that must hold the lock as long as it
  // runs (see ToolRun::nInheritedFd).
  int lockedFd() const { return dir.get(); }
  // Finishes the replacement of a commit record that a killed run left, then
  // removes the leftover temporary files of the plan; a leftover that is not
  // ours to remove (another user's, in a sticky directory, or a directory) is
  // skipped with a warning. Returns nullptr, or the name whose failure to
  // report (a target, the record or "."), its reason printed; a record that
  // is not this program's, or cannot be finished, stays for an operator.
  const char *recover(const RecoveryPlan &plan);
  // Checks that no target is a directory, then replaces the targets by the
  // synced files, with the cleanup signals blocked until the directory is
  // synced too. Returns the file whose failure to report, or nullptr when all
  // went well; the reasons are printed, and where this run's files may still
  // be installed by the next run, the reason says so.
  const StagedFile *replaceTargets(StagedFile *const files[], size_t nFiles);

private:
  bool syncDirectory();
  const StagedFile *replaceUnderRecord(StagedFile *const files[], size_t nFiles);
  const char *finishRecord(const RecoveryPlan &plan, bool &bChanged);
  const char *removeLeftovers(const RecoveryPlan &plan, bool &bChanged);

  FileDescriptor dir;
  bool bUsable = false;
};

} // namespace plumbing

#endif
