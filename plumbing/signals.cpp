// The cleanup signals and the registry of temporary files they remove.
#include "plumbing/signals.h"

#include <atomic>

#include <unistd.h>

namespace plumbing {

namespace {

constexpr int nMaxTemporaries = 8;
std::atomic<const char *> gTemporaries[nMaxTemporaries];
static_assert(std::atomic<const char *>::is_always_lock_free);

constexpr int kCleanupSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGPIPE, SIGALRM, SIGTERM,
                                   SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,
                                   SIGPWR,  SIGSYS,  SIGSTKFLT, SIGABRT};

// The real-time signals' numbers are known only at run time.
template <typename Visit> void forEachCleanupSignal(Visit visit) {
  for (int sig : kCleanupSignals)
    visit(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
    visit(sig);
}

void removeTemporaries() {
  for (std::atomic<const char *> &name : gTemporaries)
    if (const char *sName = name.load())
      ::unlink(sName);
}

extern "C" void onCleanupSignal(int sig) {
  removeTemporariesAndDie(sig);
}

} // namespace

const sigset_t &cleanupSignalSet() {
  static const sigset_t set = [] {
    sigset_t all;
    sigemptyset(&all);
    forEachCleanupSignal([&all](int sig) { sigaddset(&all, sig); });
    return all;
  }();
  return set;
}

SignalsBlocked::SignalsBlocked() {
  ::sigprocmask(SIG_BLOCK, &cleanupSignalSet(), &before);
}

SignalsBlocked::~SignalsBlocked() {
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

int registerTemporary(const char *sName) {
  for (int i = 0; i < nMaxTemporaries; ++i) {
    const char *sFree = nullptr;
    if (gTemporaries[i].compare_exchange_strong(sFree, sName))
      return i;
  }
  return -1;
}

void unregisterTemporary(int nSlot) {
  if (nSlot >= 0)
    gTemporaries[nSlot].store(nullptr);
}

// Only async-signal-safe calls: this also runs in the handler, where the
// signal is blocked until the default action is back.
void removeTemporariesAndDie(int sig) {
  removeTemporaries();
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(sig, &fallback, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::raise(sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  // A signal whose default is to go on (none of the cleanup signals) would
  // come back here.
  ::_exit(128 + sig);
}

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
  ::signal(SIGCHLD, SIG_DFL);
}

} // namespace plumbing
