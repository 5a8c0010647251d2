// Child processes: a tool run to its end, its output copied through pipes,
// bounded in time, and ended together with what it left behind.
#ifndef PLUMBING_CHILD_H
#define PLUMBING_CHILD_H

namespace plumbing {

struct ToolRun {
  // argv[0] is searched in PATH; no command interpreter comes between.
  const char *const *argv = nullptr;
  // The tool's standard output: this descriptor, or with -1 a pipe that is
  // copied to this process's standard output while the tool runs. Its
  // standard error is always such a pipe, copied to standard error, so no
  // process the tool leaves behind holds this process's own descriptors.
  int nStdoutFd = -1;
  // When set, this process is the subreaper of the tool's descendants and
  // waits until the tool and every process it left have ended; otherwise it
  // waits for the tool alone, and whatever the tool left running is none of
  // its business.
  bool bWholeTree = false;
  // A descriptor the tool inherits (-1: none), such as the working
  // directory's locked one: the lock then lasts until the tool and everything
  // it left have ended, even when this process is killed first.
  int nInheritedFd = -1;
  // Longest run, in seconds, after which the tool is ended as by SIGTERM.
  double nTimeoutSeconds = 300;
};

struct ToolEnd {
  int nStartError = 0; // the errno of a tool that could not be started
  int nWaitError = 0;  // the errno of a tool that could not be waited for
  bool bTimedOut = false;
  int nStatus = 0; // the tool's wait status, when it started and was waited for
};

// Runs a tool to its end. A cleanup signal that comes meanwhile is passed on
// to the tool (and with bWholeTree to every descendant); a second one, or 5
// seconds after the first or after the time-out, sends them SIGKILL. Once they
// have ended, a cleanup signal removes the temporary files and ends this
// process by that signal, so then runTool does not return. SIGTSTP stops the
// tool and then this process, and SIGCONT is passed on, so that a terminal's
// job control acts on both as one job. The tool stays in this process's
// process group, so it reads from a terminal as this process may.
ToolEnd runTool(const ToolRun &run);

} // namespace plumbing

#endif
