// The system plumbing both programs need: reasons on standard error, inputs
// that are opened without blocking and must be regular files, output files
// that replace their targets whole and durably, the run's lock on its working
// directory with the recovery of a killed run, the signals that clean up, the
// firmware tools' child processes, and the check of standard output at exit.
#ifndef SAFE_IO_H
#define SAFE_IO_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

// The name that begins every line on standard error; each program defines it.
extern const char *const sProgramName;

// "<program>: <what>: <reason>" on standard error.
void printReason(const char *sWhat, const char *sReason);
void printErrno(const char *sWhat, int err);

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

// Flushes standard output before another process writes to the same place,
// remembering a failure for the check at exit.
void flushStandardOutput();

// The exit status once standard output is closed: the given one, or
// failedStatus when anything written to standard output or standard error was
// lost. A lost write to standard output prints "<program>: write error" with
// the reason when one is known.
int finishStandardOutput(int status, int failedStatus = 1);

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
  size_t nSizeHint = 0;
};

// A new file beside its target that takes the target's place only when it is
// whole and on the disk. It is named ".createVPD-<target>-XXXXXX", a name no
// operator's file takes. Until it is renamed it is registered with the signal
// handlers (see installCleanupHandlers), and its owner removes it on every
// other path. An existing target that the user may not write is refused; a
// replacement keeps the old file's permission bits, its group when the user
// belongs to that group, and its owner when run as root.
class StagedFile {
public:
  explicit StagedFile(const char *sTarget);
  StagedFile(const StagedFile &) = delete;
  StagedFile &operator=(const StagedFile &) = delete;
  ~StagedFile();

  const char *target() const { return sTarget; }
  const char *tempName() const { return sTempName; }
  bool isOpen() const { return file.get() >= 0; }
  int fd() const { return file.get(); }
  bool writeAll(const void *data, size_t nSize);
  // Gives the file its mode and syncs it; the descriptor stays open.
  bool sync();
  bool replaceTarget();
  // The file now belongs to a commit record: it is renamed by whoever
  // finishes the record, and neither its owner nor a signal removes it.
  void handOver();

private:
  const char *sTarget;
  char sTempName[PATH_MAX] = {};
  FileDescriptor file;
  mode_t mode = 0;
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
  int nSlot = -1;
  bool bReplaced = false;
};

// The signals that remove every registered temporary file and then end the
// process as the signal would: HUP, INT, QUIT, PIPE, ALRM, TERM, USR1, USR2,
// VTALRM, PROF, XCPU, IO, PWR, SYS and every real-time signal. A signal
// ignored at start stays ignored. SIGXFSZ is ignored, so that a write past the
// file-size limit fails with EFBIG like any failed write.
void installCleanupHandlers();

// A child process that this process waits for. A cleanup signal that comes
// while it runs is passed on to it; once it has ended, the temporary files
// are removed and the process ends by that signal. A second signal, or 5
// seconds without an end, sends the child SIGKILL.
class ChildProcess {
public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  // Waits for a child that was never waited for.
  ~ChildProcess();

  // Starts argv[0], searched in PATH, with no command interpreter between,
  // its standard output on stdoutFd when that is not -1, the default action
  // for SIGXFSZ and an empty signal mask. Returns 0, or why it could not.
  int start(const char *const argv[], int stdoutFd);
  // The child's wait status; false, with errno, when it cannot be waited for.
  bool wait(int &status);

private:
  pid_t pid = -1;
};

// The working directory, held open for the whole run: an exclusive lock on it
// keeps runs in one directory apart, and it is synced after files are renamed
// in it. Closed on exec, so no child ever holds the lock.
//
// How a program that writes in the working directory uses it: create one
// WorkingDirectory, check isUsable(), then call recover() with every file
// name the program may replace, before anything else is read or written; on
// a failure it returns the name to report, and the run must end there. Write
// each output through a StagedFile (writeAll, then sync) and hand all of the
// run's StagedFiles at once to replaceTargets(). Two or more files are
// replaced under a commit record, ".VPDcommit", so that a run killed between
// the renames is finished by the next run's recover(): once a later run holds
// the lock, the files are all old or all new. createVPD passes "VPDInfo.txt",
// "VPDfile.bin" and "vpd_vtl_dump.txt"; a program that writes another file in
// the same directory adds its name. Leftover temporary files of the names
// given, and of the record, are removed by recover().
class WorkingDirectory {
public:
  WorkingDirectory();
  // False when the directory cannot be opened or locked; the reason is printed.
  bool isUsable() const { return bUsable; }
  // Finishes the renames of a commit record that a killed run left, removes
  // the record, then removes the leftover temporary files of the targets and
  // of the record. Returns nullptr, or the name whose failure to report (a
  // target, the record or "."), its reason printed; a record that cannot be
  // finished stays for the next run. Does nothing when the directory could
  // not be locked, since another run may be writing in it.
  const char *recover(const char *const targets[], size_t nTargets);
  // Checks that no target is a directory, then renames the synced files over
  // their targets in order, with the cleanup signals blocked until the
  // directory is synced too; two or more files go under a commit record.
  // Returns the file whose failure to report, or nullptr when all went well.
  const StagedFile *replaceTargets(StagedFile *const files[], size_t nFiles);

private:
  bool writeCommitRecord(StagedFile *const files[], size_t nFiles);
  const char *removeLeftovers(const char *const targets[], size_t nTargets, bool &bChanged);
  bool syncDirectory();

  FileDescriptor dir;
  bool bUsable = false;
  bool bLocked = false;
};

// The name of the commit record in the working directory.
constexpr char sCommitRecordName[] = ".VPDcommit";

#endif
