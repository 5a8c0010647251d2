// Signals and cleanup: the temporary files that exist now, removed by the
// handlers of the signals that end the process, which then re-raise the
// signal. Only a program's main installs the handlers; the rest of the
// library registers files and blocks signals, and never changes a handler.
#ifndef PLUMBING_SIGNALS_H
#define PLUMBING_SIGNALS_H

#include <csignal>

namespace plumbing {

// Installs the cleanup handlers for HUP, INT, QUIT, PIPE, ALRM, TERM, USR1,
// USR2, VTALRM, PROF, XCPU, IO, PWR, SYS, STKFLT, ABRT and every real-time
// signal; a signal ignored at start stays ignored. SIGXFSZ is ignored, so
// that a write past the file-size limit fails with EFBIG like any failed
// write, and SIGCHLD gets its default action, so that a parent that ignored
// it cannot make children vanish unwaited.
void installCleanupHandlers();

// The cleanup signals as a set, for blocking them or reading them from a
// signalfd.
const sigset_t &cleanupSignalSet();

// Holds the cleanup signals back for as long as it lives.
class SignalsBlocked {
public:
  SignalsBlocked();
  SignalsBlocked(const SignalsBlocked &) = delete;
  SignalsBlocked &operator=(const SignalsBlocked &) = delete;
  ~SignalsBlocked();

private:
  sigset_t before;
};

// A temporary file's name, removed by a cleanup signal for as long as it is
// registered. The name must outlive the registration. Returns the slot, or
// -1 when all slots are taken. Register with the signals blocked, in the
// same step as the file's creation.
int registerTemporary(const char *sName);
void unregisterTemporary(int nSlot);

// Removes every registered temporary file, then ends the process by sig as
// if it had never been caught. Async-signal-safe.
[[noreturn]] void removeTemporariesAndDie(int sig);

} // namespace plumbing

#endif
