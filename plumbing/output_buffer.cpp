// Standard output written in pieces, its failures noted.
#include "plumbing/output_buffer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <signal.h>
#include <unistd.h>

#include "plumbing/messages.h"

namespace plumbing {

namespace {

// Holds SIGPIPE blocked for the buffer's lifetime, so a closed pipe reaches flush() as EPIPE from
// write() instead of ending the process.
sigset_t pipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

} // namespace

OutputBuffer::OutputBuffer(size_t nPiece) : nPiece(nPiece) {
  pending.reserve(nPiece * 2);
  flushStandardOutput();
  const sigset_t set = pipeSignal();
  ::sigprocmask(SIG_BLOCK, &set, &before);
}

OutputBuffer::~OutputBuffer() {
  // Must precede restoring the mask, while SIGPIPE is still blocked.
  flush();
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

bool OutputBuffer::flush() {
  for (const char *p = pending.data(), *end = p + pending.size(); p < end && !bFailed;) {
    const ssize_t written = ::write(STDOUT_FILENO, p, static_cast<size_t>(end - p));
    if (written < 0 && errno == EINTR)
      continue;
    if (written > 0) {
      p += written;
      nWritten += static_cast<size_t>(written);
      continue;
    }
    // A write of zero bytes sets no errno, so EIO stands in.
    const int err = written < 0 ? errno : EIO;
    bFailed = true;
    noteStandardOutputFailure(err);
    // The failed write left SIGPIPE pending; unless taken here, it could strike once the
    // destructor restores the mask.
    if (err == EPIPE) {
      const sigset_t set = pipeSignal();
      const struct timespec now = {0, 0};
      ::sigtimedwait(&set, nullptr, &now);
    }
  }
  // After a failure the unwritten bytes are dropped too, and later calls write nothing.
  pending.clear();
  return !bFailed;
}

} // namespace plumbing
