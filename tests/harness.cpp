/*
 * Launches a command-line tool in a child process inside a temporary directory, and builds the
 * files and texts that tests compare with what it leaves. A WorkDir takes the input entries and
 * gives the results back as a name-to-content map, using the same marks in both directions. Both
 * run() and start() turn an Environment into argument and variable lists before they fork; the
 * child redirects its output and ends in execTool(), while run() also drains the pipes and waits.
 * The strace helpers and runAsNobody() prepare the Environment before a launch. The image, report
 * and commit record builders depend on their arguments alone.
 */
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace harness {

WorkDir::WorkDir() {
  // mkdtemp() overwrites the six X's in place, so templ is the real path only after the call. The
  // new directory has mode 0700, which is why runAsNobody() has to open it up.
  std::string templ = (fs::temp_directory_path() / "createVPD-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  dir = templ;
}

WorkDir::~WorkDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// The content picks the kind of entry, and the marks are compared first, so a regular file holding
// just such a mark cannot be made here. Parent directories are created for kDir alone.
void WorkDir::put(const std::string &name, const std::string &content) const {
  if (content == kDir) {
    fs::create_directories(dir / name);
    return;
  }
  if (content == kFifo) {
    if (::mkfifo((dir / name).c_str(), 0644) != 0)
      throw std::runtime_error("cannot make FIFO " + name);
    return;
  }
  if (content.starts_with("<symlink>")) {
    // The mark "<symlink>" is 9 characters long; what follows is stored as the target without a
    // check that it exists.
    fs::create_symlink(content.substr(9), dir / name);
    return;
  }
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out)
    throw std::runtime_error("cannot write " + name);
}

void WorkDir::putAll(const Files &files) const {
  for (const auto &[name, content] : files)
    put(name, content);
}

std::optional<std::string> WorkDir::read(const std::string &name) const {
  // symlink_status() does not follow a link, so a dangling link still shows as its mark. The kind
  // is settled before the open, since opening a FIFO for reading would block until a writer came.
  const fs::file_status status = fs::symlink_status(dir / name);
  if (fs::is_symlink(status))
    return symlinkTo(fs::read_symlink(dir / name).string());
  if (fs::is_directory(status))
    return kDir;
  if (fs::is_fifo(status))
    return kFifo;
  std::ifstream in(dir / name, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream content;
  // An empty file yields an empty string, which stays distinct from the nullopt of a name that
  // cannot be opened.
  content << in.rdbuf();
  return content.str();
}

Files WorkDir::all() const {
  // Covers the top level alone: a subdirectory shows as kDir whatever it holds. The map sorts by
  // name, so results compare equal whatever order the directory was read in.
  Files files;
  for (const auto &entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    files[name] = *read(name);
  }
  return files;
}

namespace {

// The pointers lead into the strings' own buffers, so texts must outlive the result and stay
// unchanged. The closing null ends the list for execve().
std::vector<char *> pointers(std::vector<std::string> &texts) {
  std::vector<char *> result;
  for (std::string &text : texts)
    result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

} // namespace

const char *toolPath() {
  return CREATEVPD_BINARY;
}

const char *checkToolPath() {
  return CHECKVPD_BINARY;
}

namespace {

// Reads both pipes to their ends, whichever the tool writes first.
void drain(int outFd, int errFd, Result &result) {
  // poll() skips negative descriptors, so an uncaptured stream (-1) and a finished pipe need no
  // special case. Waiting on both avoids the deadlock of a tool blocked on one full pipe while the
  // other is being read.
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string *texts[2] = {&result.out, &result.err};
  int nOpen = (outFd >= 0) + (errFd >= 0);
  while (nOpen > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      // A closed write end can show as POLLHUP without POLLIN, so any event leads to a read, which
      // then returns 0 and ends that stream.
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --nOpen;
      }
    }
  }
}

} // namespace

namespace {

struct Launch {
  std::vector<std::string> argv, envp;
};

// The command is wrapper, binary, arguments, so a wrapper's first word is what gets executed. The
// variables start from nothing: those of the test process are not inherited, apart from the ones
// copied by name below.
Launch launchOf(const std::vector<std::string> &args, const Environment &env) {
  Launch l;
  l.argv = env.wrapper;
  l.argv.push_back(env.binary.empty() ? CREATEVPD_BINARY : env.binary);
  l.argv.insert(l.argv.end(), args.begin(), args.end());
  // The colon goes in only with a prefix, as an empty PATH element would mean the current
  // directory. A prefix of /t gives PATH=/t:/usr/local/bin:/usr/bin:/bin.
  l.envp = {"PATH=" + env.pathPrefix + (env.pathPrefix.empty() ? "" : ":") + "/usr/local/bin:/usr/bin:/bin"};
  if (env.devName)
    l.envp.push_back("VTL_DEV_NAME=" + *env.devName);
  if (env.toolTimeout)
    l.envp.push_back("CREATEVPD_TOOL_TIMEOUT=" + *env.toolTimeout);
  // The sanitizers' settings reach a sanitizer build of the tool, and the
  // password file a PostgreSQL ledger's; the leak checker cannot work under
  // ptrace, so not under strace.
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "PGPASSFILE"})
    if (const char *value = std::getenv(name))
      l.envp.push_back(std::string(name) + "=" + value);
  if (!env.wrapper.empty())
    l.envp.push_back("LSAN_OPTIONS=detect_leaks=0");
  return l;
}

// In the child: the environment's signals, limits, user and directory, then
// the tool. Never returns.
[[noreturn]] void execTool(const WorkDir &dir, const Environment &env, Launch &l) {
  std::vector<char *> argvp = pointers(l.argv), envpp = pointers(l.envp);
  // Ignored signals and resource limits both survive execve(), so they can be set here for the
  // tool.
  for (int sig : env.ignoredSignals)
    ::signal(sig, SIG_IGN);
  if (env.fileSizeLimit) {
    const struct rlimit limit = {*env.fileSizeLimit, *env.fileSizeLimit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
      ::_exit(126);
  }
  if (env.uid) {
    // setuid() comes last, since setgroups() and setgid() need the privilege it gives up. The
    // group id takes the same number as the user id, and an empty list drops all supplementary
    // groups.
    std::vector<gid_t> groups(env.groups.begin(), env.groups.end());
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(*env.uid) != 0 || ::setuid(*env.uid) != 0)
      ::_exit(126);
  }
  // This follows the user switch, so that user must be able to enter dir. execve() searches no
  // PATH and returns only on failure; _exit() then skips flushing stdio buffers copied from the
  // parent.
  if (::chdir(dir.path().c_str()) == 0)
    ::execve(argvp[0], argvp.data(), envpp.data());
  ::_exit(127);
}

} // namespace

Result run(const WorkDir &dir, const std::vector<std::string> &args, const Environment &env) {
  Launch launch = launchOf(args, env);
  const bool bCaptureOut = !env.stdoutFd;
  const bool bCaptureErr = !env.stderrFd && !env.bErrorIntoOutput;
  if (env.bErrorIntoOutput && !bCaptureOut)
    throw std::runtime_error("standard error can only go into a captured standard output");
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  // O_CLOEXEC drops the original pipe ends at execve(), while the copies that dup2() makes in the
  // child lack the flag and stay open. An uncaptured stream keeps -1 in its pair.
  if ((bCaptureOut && ::pipe2(outPipe, O_CLOEXEC) != 0) || (bCaptureErr && ::pipe2(errPipe, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (bCaptureOut)
      ::dup2(outPipe[1], STDOUT_FILENO);
    else if (*env.stdoutFd >= 0)
      ::dup2(*env.stdoutFd, STDOUT_FILENO);
    else
      ::close(STDOUT_FILENO);
    ::dup2(env.bErrorIntoOutput ? outPipe[1] : bCaptureErr ? errPipe[1] : *env.stderrFd, STDERR_FILENO);
    execTool(dir, env, launch);
  }
  // The parent has to drop its write ends, or drain() would never see the pipes end.
  if (bCaptureOut)
    ::close(outPipe[1]);
  if (bCaptureErr)
    ::close(errPipe[1]);
  Result result;
  // Draining precedes the wait, since a tool blocked on a full pipe would never exit.
  drain(outPipe[0], errPipe[0], result);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit status of 1 stays 1, while death by SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The caller has to reap the returned process. The stdoutFd, stderrFd and bErrorIntoOutput
// settings are not consulted here.
int start(const WorkDir &dir, const std::vector<std::string> &args, const Environment &env,
          const WorkDir &out) {
  Launch launch = launchOf(args, env);
  const pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (env.ownProcessGroup)
      ::setpgid(0, 0);
    // Opened before execTool() switches users or limits file sizes, so the test process's own
    // rights apply to the directory out.
    const int outFd = ::open((out.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFd = ::open((out.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    execTool(dir, env, launch);
  }
  return pid;
}

std::vector<std::string> injectFault(const std::string &syscall, const std::string &error, unsigned nth,
                                     const std::string &path) {
  // The trace goes to /dev/null, which keeps strace's lines out of the tool's standard error; -f
  // extends the injection to child processes.
  std::vector<std::string> wrapper{"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null"};
  if (!path.empty())
    wrapper.insert(wrapper.end(), {"-P", path});
  // For rename, EIO and 2 this gives "inject=rename:error=EIO:when=2".
  wrapper.insert(wrapper.end(), {"-e", "trace=" + syscall, "-e",
                                 "inject=" + syscall + ":error=" + error + ":when=" + std::to_string(nth)});
  return wrapper;
}

namespace {

// strace running the tool and its children, tracing only syscalls and
// changing them as injection says.
std::vector<std::string> straceInjecting(const std::string &syscalls, const std::string &injection) {
  return {"/usr/bin/strace",
          "-f",
          "-qq",
          "-o",
          "/dev/null",
          "-e",
          "trace=" + syscalls,
          "-e",
          "inject=" + syscalls + ":" + injection};
}

} // namespace

std::vector<std::string> injectFaultFrom(const std::string &syscall, const std::string &error, unsigned nth) {
  // The closing plus widens the match: "when=2+" hits the second call and those after it.
  return straceInjecting(syscall, "error=" + error + ":when=" + std::to_string(nth) + "+");
}

std::vector<std::string> delayCall(const std::string &syscalls, unsigned micros, unsigned nth) {
  return straceInjecting(syscalls, "delay_enter=" + std::to_string(micros) + ":when=" + std::to_string(nth));
}

bool haveStrace() {
  return ::access("/usr/bin/strace", X_OK) == 0;
}

void runAsNobody(Environment &env, const std::string &binary, const WorkDir &tools, const WorkDir &dir) {
  if (::geteuid() != 0)
    return;
  // The copy lies outside dir, so dir.all() does not list it. copy_file() throws when the target
  // exists, so one tools directory takes a given binary once.
  const fs::path copy = tools.path() / fs::path(binary).filename();
  fs::copy_file(binary, copy);
  ::chmod(tools.path().c_str(), 0755);
  ::chmod(copy.c_str(), 0755);
  env.binary = copy.string();
  env.uid = 65534;
  ::chmod(dir.path().c_str(), 0777);
}

namespace {

// An operator value in its field: spaces to the width, cut at the width, or
// zero bytes when it was not given.
std::string field(const std::string &value, size_t width) {
  // With width 6, "B3" becomes "B3" and four blanks, "ABCDEFGH" becomes "ABCDEF", and an empty
  // value becomes six zero bytes.
  if (value.empty())
    return std::string(width, '\0');
  std::string text = value.substr(0, width);
  text.resize(width, ' ');
  return text;
}

} // namespace

std::string fullImage(const Image &image) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, at which a plain literal would end. The 0x1a is 26, the
  // length of the name that follows.
  std::string bytes = "\x82\x1a\x00"s + "Vantorelle Network Adapter" + "\x90\x89\x00"s;
  auto keyword = [&bytes](const char *name, const std::string &data) {
    bytes += name;
    bytes += static_cast<char>(data.size());
    bytes += data;
  };
  // The keywords up to RV fill the 137 bytes that 0x89 announces: 23 + 14 + 9 + 23 + 4, then 4 *
  // 15 for the addresses and 4 for RV. This holds while nLAN prints as one digit and addresses
  // have 12 characters.
  keyword("PN", field(image.partNumber, 20));
  keyword("V0", field(image.fwVersion, 11));
  keyword("V1", field(image.pcbVersion, 6));
  keyword("SN", field(image.serialNumber, 20));
  keyword("VA", std::to_string(image.nLAN));
  const char *macKeywords[] = {"V2", "V3", "V4", "V5"};
  // The first address is written even for nLAN 0, so macs needs at least one entry or at() throws.
  // With nLAN 2, V4 and V5 hold 12 blanks.
  for (unsigned port = 0; port < 4; ++port)
    keyword(macKeywords[port], port == 0 || port < image.nLAN ? image.macs.at(port) : std::string(12, ' '));
  bytes += "RV\x01";
  // The checksum byte brings the sum of everything up to and including itself to 0 modulo 256: a
  // sum of 0xF3 gives 0x0D. It must be taken before the tail is appended.
  uint8_t sum = 0;
  for (char c : bytes)
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  bytes += static_cast<char>(-sum);
  bytes += "\x91\x05\x00"s + "VB\x02\x00\x00"s + "\x78\x00"s;
  return bytes;
}

std::string binFile(const Image &image) {
  // 3 + 26 + 3 + 137 + 3 = 172, so the cut falls right after the three bytes starting with 0x91
  // and leaves off the last seven.
  return fullImage(image).substr(0, 172);
}

std::string reportFile(const Image &image) {
  ReportFields fields;
  fields.partNumber = field(image.partNumber, 20);
  fields.pcbVersion = field(image.pcbVersion, 6);
  fields.serialNumber = field(image.serialNumber, 20);
  fields.fwVersion = field(image.fwVersion, 11);
  fields.totalLAN = std::to_string(image.nLAN);
  std::string *macs[] = {&fields.mac1, &fields.mac2, &fields.mac3, &fields.mac4};
  for (unsigned port = 0; port < 4; ++port)
    *macs[port] = port == 0 || port < image.nLAN ? image.macs.at(port) : std::string(12, ' ');
  return reportText(fields);
}

std::string reportText(const ReportFields &f) {
  // A field shows up to its first zero byte.
  auto shown = [](const std::string &bytes) { return bytes.substr(0, bytes.find('\0')); };
  // Blank padding stays visible while zero bytes vanish: "B3" shows with four trailing blanks, and
  // a value not given leaves its line ending after "String: ".
  return "ID\t\t\t:\t" + shown(f.id) + "\n" +                                     //
         "Part Number\t\t-\tTag: PN  String: " + shown(f.partNumber) + "\n" +     //
         "PCB Version\t\t-\tTag: V1  String: " + shown(f.pcbVersion) + "\n" +     //
         "Serial Number\t\t-\tTag: SN  String: " + shown(f.serialNumber) + "\n" + //
         "EEPROM Version\t\t-\tTag: V0  String: " + shown(f.fwVersion) + "\n" +   //
         "Total LAN\t\t-\tTag: VA  String: " + shown(f.totalLAN) + "\n" +         //
         "LAN1 MAC Address\t-\tTag: V2  String: " + shown(f.mac1) + "\n" +        //
         "LAN2 MAC Address\t-\tTag: V3  String: " + shown(f.mac2) + "\n" +        //
         "LAN3 MAC Address\t-\tTag: V4  String: " + shown(f.mac3) + "\n" +        //
         "LAN4 MAC Address\t-\tTag: V5  String: " + shown(f.mac4) + "\n" +        //
         "\n";
}

std::string hexOf(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // Taken as unsigned, since a negative char would index before the digits. 0xA5 gives "a5".
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 0xF];
  }
  return hex;
}

uint64_t fnv1a64(const std::string &bytes) {
  uint64_t hash = 0xcbf29ce484222325;
  // The exclusive or comes before the multiplication, as FNV-1a requires, and the product wraps
  // modulo 2^64. An empty string returns the starting value.
  for (unsigned char c : bytes)
    hash = (hash ^ c) * 0x100000001b3;
  return hash;
}

std::string commitLine(const CommitEntry &entry) {
  char sum[40];
  // At most 20 digits, a blank, 16 hex digits and the ending zero make 38 characters, which fit in
  // sum.
  std::snprintf(sum, sizeof sum, "%zu %016llx", entry.content.size(),
                static_cast<unsigned long long>(fnv1a64(entry.content)));
  return entry.tempName + " " + entry.target + " " + sum + "\n";
}

std::string commitRecord(const std::vector<CommitEntry> &entries) {
  std::string record = kCommitHeader;
  for (const CommitEntry &entry : entries)
    record += commitLine(entry);
  return record;
}

} // namespace harness
