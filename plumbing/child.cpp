// Tools run as children: started without a shell, waited for through a
// signalfd so that no signal is missed between a check and a wait, their
// output copied through pipes, bounded in time.
#include "plumbing/child.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plumbing/descriptors.h"
#include "plumbing/messages.h"
#include "plumbing/signals.h"

extern char **environ;

namespace plumbing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGrace = std::chrono::seconds(5);
// About 31 years: longer than any tool runs, and short enough for the clock.
constexpr double kLongestTimeout = 1e9;

// The cleanup signals, the child's end and job control, read from a
// signalfd while the tool runs instead of being delivered. A signal ignored
// now stays out: blocked, it would be queued and read like any other.
sigset_t waitedSignals() {
  sigset_t set = cleanupSignalSet();
  sigaddset(&set, SIGTSTP);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action;
    if (sigismember(&set, sig) == 1 && ::sigaction(sig, nullptr, &action) == 0 &&
        action.sa_handler == SIG_IGN)
      sigdelset(&set, sig);
  }
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGCONT);
  return set;
}

// Blocks the waited signals for as long as it lives and reads them.
class SignalReader {
public:
  SignalReader() : set(waitedSignals()) {
    ::sigprocmask(SIG_BLOCK, &set, &before);
    fd.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  }
  SignalReader(const SignalReader &) = delete;
  SignalReader &operator=(const SignalReader &) = delete;
  ~SignalReader() { ::sigprocmask(SIG_SETMASK, &before, nullptr); }
  int get() const { return fd.get(); }
  // The next waiting signal, or 0.
  int next() {
    signalfd_siginfo info;
    return ::read(fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)
               ? static_cast<int>(info.ssi_signo)
               : 0;
  }

private:
  sigset_t set, before;
  FileDescriptor fd;
};

// This process's descendants, from /proc: the tool and, since this process
// is their subreaper, every process the tool left.
std::vector<pid_t> descendants() {
  std::vector<std::pair<pid_t, pid_t>> parents; // pid, parent
  if (DIR *proc = ::opendir("/proc")) {
    while (const struct dirent *entry = ::readdir(proc)) {
      char *end;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (*end != '\0' || pid <= 0)
        continue;
      char path[64], stat[512];
      std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
      FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
      const ssize_t n = fd.get() < 0 ? -1 : ::read(fd.get(), stat, sizeof stat - 1);
      if (n <= 0)
        continue;
      stat[n] = '\0';
      // "pid (name) state ppid ...", where the name may hold anything.
      const char *close = std::strrchr(stat, ')');
      long ppid;
      if (close != nullptr && std::sscanf(close + 1, " %*c %ld", &ppid) == 1)
        parents.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(ppid));
    }
    ::closedir(proc);
  }
  std::vector<pid_t> found = {::getpid()};
  for (size_t i = 0; i < found.size(); ++i)
    for (const auto &[pid, ppid] : parents)
      if (ppid == found[i])
        found.push_back(pid);
  found.erase(found.begin());
  return found;
}

// Copies what a tool wrote into a pipe to one of this process's descriptors.
// The copy never blocks while the tool runs: a reader of this process's
// output that stops reading (a stopped terminal, a hung pipe) must not stop
// the clock that ends the tool. What cannot be written yet waits in a
// bounded buffer, and the pipe is not read while the buffer is full.
class OutputCopy {
public:
  OutputCopy(int nTarget, bool bPipe) : nTarget(nTarget) {
    int ends[2];
    if (bPipe && ::pipe2(ends, O_CLOEXEC) == 0) {
      reader.reset(ends[0]);
      writer.reset(ends[1]);
      ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    }
  }
  bool ready(bool bWanted) const { return !bWanted || writer.get() >= 0; }
  int writeEnd() const { return writer.get(); }
  void closeWriteEnd() { writer.reset(-1); }
  // What to wait for: the pipe while there is room, the target while bytes
  // wait for it.
  struct pollfd readWait() const {
    return {pending.size() < nMaxPending ? reader.get() : -1, POLLIN, 0};
  }
  struct pollfd writeWait() const {
    return {pending.empty() || bFailed ? -1 : nTarget, POLLOUT, 0};
  }
  // Reads what the pipe holds, as far as there is room; closes it at its end.
  void readAvailable() {
    char buffer[4096];
    while (reader.get() >= 0 && pending.size() < nMaxPending) {
      const ssize_t n = ::read(reader.get(), buffer, std::min(sizeof buffer, nMaxPending - pending.size()));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        if (n == 0 || errno != EAGAIN)
          reader.reset(-1);
        return;
      }
      if (!bFailed)
        pending.append(buffer, static_cast<size_t>(n));
    }
  }
  // Writes what the target can take now without blocking: poll says a pipe
  // can take at least PIPE_BUF bytes and a terminal a few hundred, so no
  // more than that goes at once.
  void writeAvailable() {
    if (pending.empty() || bFailed)
      return;
    const ssize_t written = ::write(nTarget, pending.data(), std::min(pending.size(), nMostAtOnce));
    if (written < 0 && (errno == EINTR || errno == EAGAIN))
      return;
    if (written <= 0) {
      fail(written < 0 ? errno : EIO);
      return;
    }
    pending.erase(0, static_cast<size_t>(written));
  }
  // Once the tool has ended: what the pipe holds now, then the pipe is
  // closed (a process that still holds its other end is not waited for),
  // and what waits is written as this process writes its own output.
  void finish() {
    readAvailable();
    reader.reset(-1);
    for (const char *p = pending.data(), *end = p + pending.size(); p < end && !bFailed;) {
      const ssize_t written = ::write(nTarget, p, static_cast<size_t>(end - p));
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        fail(written < 0 ? errno : EIO);
      else
        p += written;
    }
    pending.clear();
  }

private:
  static constexpr size_t nMaxPending = 65536, nMostAtOnce = 256;

  // A lost copy to standard output fails the run at its end, as any lost
  // write there does; a SIGPIPE that the copy raised is its own, not a
  // signal to pass on. What the tool writes after that is read and dropped.
  void fail(int err) {
    bFailed = true;
    pending.clear();
    if (nTarget == STDOUT_FILENO)
      noteStandardOutputFailure(err);
    if (err == EPIPE) {
      sigset_t pipeSet;
      sigemptyset(&pipeSet);
      sigaddset(&pipeSet, SIGPIPE);
      const struct timespec now = {0, 0};
      ::sigtimedwait(&pipeSet, nullptr, &now);
    }
  }

  int nTarget;
  FileDescriptor reader, writer;
  std::string pending;
  bool bFailed = false;
};

// The subreaper role for as long as it lives.
class Subreaper {
public:
  explicit Subreaper(bool bWanted) : bOn(bWanted && ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
  Subreaper(const Subreaper &) = delete;
  Subreaper &operator=(const Subreaper &) = delete;
  ~Subreaper() {
    if (bOn)
      ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

private:
  bool bOn;
};

int spawn(const ToolRun &run, int nStdout, int nStderr, pid_t &pid) {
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
  int err = posix_spawn_file_actions_adddup2(&actions, nStdout, STDOUT_FILENO);
  // A copy without close-on-exec, made for the spawn alone.
  FileDescriptor inherited(run.nInheritedFd >= 0 ? ::fcntl(run.nInheritedFd, F_DUPFD, 3) : -1);
  if (err == 0 && run.nInheritedFd >= 0 && inherited.get() < 0)
    err = errno;
  if (err == 0)
    err = posix_spawn_file_actions_adddup2(&actions, nStderr, STDERR_FILENO);
  if (err == 0)
    err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (err == 0)
    err = posix_spawnattr_setsigmask(&attr, &none);
  if (err == 0)
    err = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (err == 0)
    err = posix_spawnp(&pid, run.argv[0], &actions, &attr, const_cast<char *const *>(run.argv), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

// The tool as it runs: whom a signal goes to, and when it must end.
class RunningTool {
public:
  RunningTool(const ToolRun &run, pid_t pid)
      : run(run), pid(pid),
        deadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                    std::clamp(run.nTimeoutSeconds, 0.0, kLongestTimeout)))) {}

  void signal(int sig) const {
    if (!run.bWholeTree) {
      if (!bReaped)
        ::kill(pid, sig);
      return;
    }
    for (pid_t each : descendants())
      ::kill(each, sig);
  }
  // A cleanup signal: the first is passed on, a second ends them all.
  void onCleanupSignal(int sig) {
    if (nPending == 0) {
      nPending = sig;
      signal(sig);
      killAt = std::min(killAt, Clock::now() + kGrace);
    } else {
      signal(SIGKILL);
    }
  }
  // The time stopped does not count against the tool's time.
  void onJobControl(int sig) {
    signal(sig);
    if (sig != SIGTSTP)
      return;
    const auto stopped = Clock::now();
    ::kill(::getpid(), SIGSTOP);
    const auto resumed = Clock::now() - stopped;
    deadline += resumed;
    if (killAt != Clock::time_point::max())
      killAt += resumed;
  }
  // Reaps what has ended; true once everything waited for has.
  bool reap(ToolEnd &end) {
    for (;;) {
      int status;
      const pid_t reaped = ::waitpid(run.bWholeTree ? -1 : pid, &status, WNOHANG);
      if (reaped == pid) {
        end.nStatus = status;
        bReaped = true;
      } else if (reaped == 0) {
        return false;
      } else if (reaped < 0) {
        if (errno == EINTR)
          continue;
        if (!bReaped)
          end.nWaitError = errno;
        return true;
      }
      if (bReaped && !run.bWholeTree)
        return true;
    }
  }
  // Ends the tool at its time-out, and sends SIGKILL once the grace is over.
  void keepTime(ToolEnd &end) {
    const auto now = Clock::now();
    if (!end.bTimedOut && now >= deadline) {
      end.bTimedOut = true;
      signal(SIGTERM);
      killAt = std::min(killAt, now + kGrace);
    }
    if (now >= killAt) {
      signal(SIGKILL);
      killAt = now + std::chrono::milliseconds(100);
    }
  }
  int msUntilNextEvent() const {
    const auto next = std::min(deadline, killAt) - Clock::now();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
  }
  int pendingSignal() const { return nPending; }

private:
  const ToolRun &run;
  pid_t pid;
  Clock::time_point deadline, killAt = Clock::time_point::max();
  int nPending = 0;
  bool bReaped = false;
};

} // namespace

ToolEnd runTool(const ToolRun &run) {
  ToolEnd end;
  // What this process printed so far comes before what the tool prints.
  flushStandardOutput();
  OutputCopy out(STDOUT_FILENO, run.nStdoutFd < 0), err(STDERR_FILENO, true);
  if (!out.ready(run.nStdoutFd < 0) || !err.ready(true)) {
    end.nStartError = errno;
    return end;
  }
  std::optional<RunningTool> tool;
  {
    SignalReader signals;
    if (signals.get() < 0) {
      end.nStartError = errno;
      return end;
    }
    const Subreaper subreaper(run.bWholeTree);
    pid_t pid = -1;
    end.nStartError = spawn(run, run.nStdoutFd < 0 ? out.writeEnd() : run.nStdoutFd, err.writeEnd(), pid);
    out.closeWriteEnd();
    err.closeWriteEnd();
    if (end.nStartError != 0)
      return end;
    tool.emplace(run, pid);
    for (bool bEnded = false; !bEnded;) {
      struct pollfd fds[] = {
          {signals.get(), POLLIN, 0}, out.readWait(), err.readWait(), out.writeWait(), err.writeWait()};
      ::poll(fds, std::size(fds), tool->msUntilNextEvent());
      for (int sig; (sig = signals.next()) != 0;) {
        if (sig == SIGTSTP || sig == SIGCONT)
          tool->onJobControl(sig);
        else if (sig != SIGCHLD)
          tool->onCleanupSignal(sig);
      }
      if (fds[1].revents != 0)
        out.readAvailable();
      if (fds[2].revents != 0)
        err.readAvailable();
      if (fds[3].revents != 0)
        out.writeAvailable();
      if (fds[4].revents != 0)
        err.writeAvailable();
      bEnded = tool->reap(end);
      if (!bEnded)
        tool->keepTime(end);
    }
    out.finish();
    err.finish();
  }
  if (const int sig = tool->pendingSignal()) {
    const SignalsBlocked blocked;
    removeTemporariesAndDie(sig);
  }
  return end;
}

} // namespace plumbing
