// Standard output of a long listing: made in a buffer and written out in
// large pieces as it grows, so that memory stays that of one piece however
// long the listing, and a lost write (a reader gone, a full disk) is a
// failure the program sees and reports, never a signal that ends it.
#ifndef PLUMBING_OUTPUT_BUFFER_H
#define PLUMBING_OUTPUT_BUFFER_H

#include <csignal>
#include <cstddef>
#include <string>

namespace plumbing {

class OutputBuffer {
public:
  // What stdio holds of standard output is flushed first, to keep the order.
  explicit OutputBuffer(size_t nPiece = 64 * 1024);
  OutputBuffer(const OutputBuffer &) = delete;
  OutputBuffer &operator=(const OutputBuffer &) = delete;
  // Writes out what is left, as flush does.
  ~OutputBuffer();

  // Where the caller appends.
  std::string &text() { return pending; }
  // Writes out once a piece or more is pending; false once a write failed.
  bool drain() { return pending.size() < nPiece ? !bFailed : flush(); }
  // Writes out all that is pending. A failure is noted for the check at exit
  // (finishStandardOutput), and what follows it is dropped; false from then on.
  bool flush();
  bool failed() const { return bFailed; }
  // The bytes that went out so far.
  size_t written() const { return nWritten; }

private:
  size_t nPiece;
  std::string pending;
  bool bFailed = false;
  size_t nWritten = 0;
  // SIGPIPE is blocked while the buffer lives, so that a reader gone shows as
  // EPIPE; the signal that write then raises is taken, not passed on.
  sigset_t before;
};

} // namespace plumbing

#endif
