// Reasons on standard error in order with standard output, and the check of
// both streams at exit.
#include "plumbing/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "plumbing/escape.h"

namespace plumbing {

namespace {

const char *sProgram = "?";

// The first lost write to standard output, and its errno (0: none known).
bool bStdoutFailed = false;
int nStdoutErrno = 0;

// Reasons waiting for the line they explain; a fixed buffer, so that holding
// never allocates. A reason that does not fit is printed at once, after those
// before it.
bool bHolding = false;
char held[8192];
size_t nHeld = 0;

void writeHeld() {
  if (nHeld > 0)
    std::fwrite(held, 1, nHeld, stderr);
  nHeld = 0;
}

void emit(const std::string &line) {
  flushStandardOutput();
  if (bHolding && line.size() <= sizeof held - nHeld) {
    std::memcpy(held + nHeld, line.data(), line.size());
    nHeld += line.size();
    return;
  }
  writeHeld();
  std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace

void setProgramName(const char *sName) {
  sProgram = sName;
}

const char *programName() {
  return sProgram;
}

namespace {

// "<program>: <what>: " with what escaped; the caller adds the reason.
std::string reasonLine(const char *sWhat) {
  std::string line = sProgram;
  line += ": ";
  appendMessageText(line, sWhat);
  line += ": ";
  return line;
}

} // namespace

void printReason(const char *sWhat, const char *sReason) {
  std::string line = reasonLine(sWhat);
  appendMessageText(line, sReason);
  line += '\n';
  emit(line);
}

void printShownReason(const char *sWhat, const char *sReason) {
  std::string line = reasonLine(sWhat);
  for (const char *p = sReason; *p != '\0'; ++p) {
    if (*p == '\\')
      line += '\\';
    else
      appendMessageText(line, std::string_view(p, 1));
  }
  line += '\n';
  emit(line);
}

void printErrno(const char *sWhat, int err) {
  printReason(sWhat, std::strerror(err));
}

void printNotice(const char *sText) {
  std::string line = sProgram;
  line += ": ";
  appendMessageText(line, sText);
  line += '\n';
  flushStandardOutput();
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void holdReasons() {
  bHolding = true;
}

void releaseReasons() {
  flushStandardOutput();
  writeHeld();
}

void noteStandardOutputFailure(int err) {
  if (!bStdoutFailed)
    nStdoutErrno = err;
  bStdoutFailed = true;
}

void flushStandardOutput() {
  errno = 0;
  if (std::fflush(stdout) != 0)
    noteStandardOutputFailure(errno);
}

// As gnulib's close_stdout: standard output is flushed and closed, so that
// a write the kernel refuses only at the close still counts, and standard
// error is checked too, though a failure there can only show in the status.
// The descriptor closed is a duplicate (the kernel checks on every close), so
// that a caller that runs the program again in one process can.
int finishStandardOutput(int status, int failedStatus) {
  releaseReasons();
  bHolding = false;
  if (std::ferror(stdout))
    noteStandardOutputFailure(0);
  errno = 0;
  const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (copy < 0 || ::close(copy) != 0)
    noteStandardOutputFailure(errno);
  if (bStdoutFailed) {
    if (nStdoutErrno != 0)
      printReason("write error", std::strerror(nStdoutErrno));
    else
      std::fprintf(stderr, "%s: write error\n", sProgram);
  }
  const bool bStderrFailed = std::fflush(stderr) != 0 || std::ferror(stderr);
  return bStdoutFailed || bStderrFailed ? failedStatus : status;
}

} // namespace plumbing
