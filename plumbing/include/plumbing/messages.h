// Reasons and messages: "<program>: <what>: <reason>" lines on standard
// error, kept in order with standard output, and the check of both streams at
// exit. The program tells its name once, at start-up.
#ifndef PLUMBING_MESSAGES_H
#define PLUMBING_MESSAGES_H

namespace plumbing {

// The name that begins every line on standard error; set before anything is
// printed. It must outlive the process's messages.
void setProgramName(const char *sName);
const char *programName();

// "<program>: <what>: <reason>" on standard error, <what> and <reason> as the
// message text escape shows them. Standard output is flushed first, so that a
// log of both streams reads in the order the lines were written. While
// reasons are held (see holdReasons), the line waits for releaseReasons.
void printReason(const char *sWhat, const char *sReason);
void printErrno(const char *sWhat, int err);
// The same for a reason that is already message text, such as a checker's
// finding that shows a source's bytes: its backslashes are escapes, and only
// what is not printable is escaped again.
void printShownReason(const char *sWhat, const char *sReason);
// "<program>: <text>" on standard error, never held: a notice of what the
// program is doing, such as a wait.
void printNotice(const char *sText);

// A program whose every failure ends in a line of its own on standard output
// holds the reasons back until that line is out, so that the reason follows
// the line it explains. Held reasons are printed by releaseReasons, and at
// the latest by finishStandardOutput.
void holdReasons();
void releaseReasons();

// Flushes standard output before another process writes to the same place,
// remembering a failure for the check at exit.
void flushStandardOutput();
// Notes a write to standard output that failed elsewhere (a copy of a child's
// output, say), with its errno, for the check at exit.
void noteStandardOutputFailure(int err);

// The exit status once standard output is closed: the given one, or
// failedStatus when anything written to standard output or standard error was
// lost. A lost write to standard output prints "<program>: write error" with
// the reason when one is known.
int finishStandardOutput(int status, int failedStatus = 1);

} // namespace plumbing

#endif
