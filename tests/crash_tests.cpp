// The states a crash may leave, as a database's crash tests take them: a real
// run's operations on its working directory are recorded with strace, every
// state the disk may hold after a crash at any point of the run is built as a
// directory of its own, and the next run there, once it has recovered, must
// find one run's files and nothing of the programs' own: createVPD's pair
// both old or both new, recordVPD's baseMAC.dat the old file or the block its
// ledger reserves. Where more than 16 operations are pending at once, a
// seeded sample of the combinations is taken (CRASH_TEST_SEED repeats one).
//
// What reaches the disk, as POSIX promises it: a file's data is durable once
// that file is synced, a name (a creation, rename, exchange, link or unlink)
// once its directory is. Until then any of the operations still pending may
// have reached the disk, in any combination.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cases.h"
#include "harness.h"

using namespace harness;
namespace fs = std::filesystem;

namespace {

// One operation of a run on the names directly in its working directory and
// on the files behind them; or the commit of a ledger outside it, which
// reaches the disk whole at one sync.
struct Op {
  enum Kind { Create, Write, Truncate, SyncFile, SyncDir, SyncAll, Rename, Link, Unlink, Commit };
  Kind kind;
  std::string name = {}; // Create, Unlink; the source of Rename and Link (none: linked from inode)
  std::string to = {};   // Rename, Link
  int inode = -1;        // Create, Write, Truncate, SyncFile; Link of an unnamed file
  uint64_t offset = 0;   // Write: where; Truncate: the new length
  std::string data = {}; // Write
  bool bNoReplace = false;
  bool bExchange = false;
  std::string file = {}; // a name the file had in the run then, for reports
};

bool isSync(const Op &op) {
  return op.kind == Op::SyncFile || op.kind == Op::SyncDir || op.kind == Op::SyncAll || op.kind == Op::Commit;
}

bool isNameOp(const Op &op) {
  return op.kind == Op::Create || op.kind == Op::Rename || op.kind == Op::Link || op.kind == Op::Unlink;
}

std::string describe(const Op &op) {
  const std::string file =
      "file #" + std::to_string(op.inode) + (op.file.empty() ? "" : " (" + op.file + ")");
  switch (op.kind) {
  case Op::Create:
    return "create " + op.name + " as file #" + std::to_string(op.inode);
  case Op::Write:
    return "write " + std::to_string(op.data.size()) + " bytes at " + std::to_string(op.offset) + " to " +
           file;
  case Op::Truncate:
    return "truncate " + file + " to " + std::to_string(op.offset);
  case Op::SyncFile:
    return "fsync " + file;
  case Op::SyncDir:
    return "fsync the directory";
  case Op::SyncAll:
    return "sync everything";
  case Op::Commit:
    return "the ledger's commit";
  case Op::Rename:
    return std::string(op.bExchange    ? "exchange "
                       : op.bNoReplace ? "rename (no replace) "
                                       : "rename ") +
           op.name + " -> " + op.to;
  case Op::Link:
    return "link " + (op.name.empty() ? file : op.name) + " as " + op.to;
  case Op::Unlink:
    return "unlink " + op.name;
  }
  return "?";
}

// The names of a directory and the files behind them.
struct DiskState {
  std::map<std::string, int> names;
  std::vector<std::string> files; // by inode

  std::string &file(int inode) {
    if (files.size() <= static_cast<size_t>(inode))
      files.resize(static_cast<size_t>(inode) + 1);
    return files[static_cast<size_t>(inode)];
  }

  Files contents() const {
    Files result;
    for (const auto &[name, inode] : names)
      result[name] = static_cast<size_t>(inode) < files.size() ? files[static_cast<size_t>(inode)] : "";
    return result;
  }
};

// Applies op as the file system does; false, with the state unchanged, when
// it cannot apply there (a rename whose source is gone, a link over a name).
bool apply(DiskState &state, const Op &op) {
  switch (op.kind) {
  case Op::Create:
    state.file(op.inode);
    state.names[op.name] = op.inode;
    return true;
  case Op::Write: {
    std::string &file = state.file(op.inode);
    if (file.size() < op.offset + op.data.size())
      file.resize(op.offset + op.data.size(), '\0');
    file.replace(op.offset, op.data.size(), op.data);
    return true;
  }
  case Op::Truncate:
    state.file(op.inode).resize(op.offset, '\0');
    return true;
  case Op::Rename: {
    const auto from = state.names.find(op.name);
    if (from == state.names.end())
      return false;
    const auto to = state.names.find(op.to);
    if (op.bExchange) {
      if (to == state.names.end())
        return false;
      std::swap(from->second, to->second);
      return true;
    }
    if (op.bNoReplace && to != state.names.end())
      return false;
    if (op.name != op.to) {
      const int inode = from->second;
      state.names.erase(from);
      state.names[op.to] = inode;
    }
    return true;
  }
  case Op::Link: {
    if (state.names.count(op.to))
      return false;
    if (op.name.empty()) {
      state.names[op.to] = op.inode;
      return true;
    }
    const auto from = state.names.find(op.name);
    if (from == state.names.end())
      return false;
    state.names[op.to] = from->second;
    return true;
  }
  case Op::Unlink:
    return state.names.erase(op.name) > 0;
  case Op::SyncFile:
  case Op::SyncDir:
  case Op::SyncAll:
  case Op::Commit:
    return true;
  }
  return false;
}

// The directory's regular files, one inode each.
DiskState stateOf(const Files &files) {
  DiskState state;
  for (const auto &[name, content] : files) {
    state.names[name] = static_cast<int>(state.files.size());
    state.files.push_back(content);
  }
  return state;
}

// strace's escapes, as -xx writes every byte.
std::string unescape(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      bytes += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'x' && i + 2 < text.size()) {
      bytes += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      bytes += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
  }
  return bytes;
}

// A string argument: the bytes between its quotes.
std::string stringArg(const std::string &arg) {
  const size_t first = arg.find('"'), last = arg.rfind('"');
  return first == std::string::npos || last == first
             ? ""
             : unescape(std::string_view(arg).substr(first + 1, last - first - 1));
}

// A descriptor argument, as -y shows it: its number (or AT_FDCWD) and path.
struct FdArg {
  int fd = -1;
  std::string path;
};

FdArg fdArg(const std::string &arg) {
  FdArg result;
  result.fd = arg.starts_with("AT_FDCWD") ? -100 : std::atoi(arg.c_str());
  const size_t open = arg.find('<'), close = arg.rfind('>');
  if (open != std::string::npos && close != std::string::npos && close > open)
    result.path = unescape(std::string_view(arg).substr(open + 1, close - open - 1));
  return result;
}

bool hasFlag(const std::string &flags, std::string_view flag) {
  std::string_view rest = flags;
  while (!rest.empty()) {
    const size_t bar = rest.find('|');
    if (rest.substr(0, bar) == flag)
      return true;
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  }
  return false;
}

// One traced call that returned.
struct Call {
  int pid = 0;
  std::string name;
  std::vector<std::string> args;
  long result = -1; // -1 when it failed
  std::string line;
};

// Splits the arguments at the commas outside braces and brackets; with -xx
// no string holds a comma, a quote or a parenthesis of its own.
std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> args;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : ',';
    if (c == '{' || c == '[')
      ++depth;
    else if (c == '}' || c == ']')
      --depth;
    else if (c == ',' && depth == 0) {
      std::string_view arg = text.substr(start, i - start);
      while (arg.starts_with(' '))
        arg.remove_prefix(1);
      if (!arg.empty() || i < text.size())
        args.emplace_back(arg);
      start = i + 1;
    }
  }
  return args;
}

// Reads strace's record of a run (-f -qq -y -xx) into the operations on the
// names directly in a directory, following each descriptor to its file;
// calls on other paths are passed over.
class TraceReader {
public:
  // ledger: an SQLite ledger outside the directory, in write-ahead-log mode,
  // whose commit is to be found.
  TraceReader(const fs::path &directory, const Files &before,
              const std::optional<fs::path> &ledger = std::nullopt)
      : dir(fs::weakly_canonical(directory)), run(stateOf(before)),
        nextInode(static_cast<int>(run.files.size())),
        ledgerLog(ledger ? fs::weakly_canonical(*ledger).string() + "-wal" : "") {}

  void read(std::istream &in) {
    std::map<int, std::string> unfinished;
    for (std::string line; std::getline(in, line);)
      if (const std::optional<Call> call = parse(line, unfinished))
        take(*call);
  }

  const std::vector<Op> &operations() const { return ops; }
  // The directory as the run left it, by the operations read.
  Files replayed() const { return run.contents(); }

private:
  struct Description {
    enum Kind { Outside, Directory, File } kind = Outside;
    int inode = -1;
    uint64_t position = 0;
    bool bAppend = false;
  };
  struct Place {
    Description::Kind kind = Description::Outside; // File: a name in the directory
    std::string name;
  };

  static std::optional<Call> parse(const std::string &text, std::map<int, std::string> &unfinished) {
    size_t at = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
      ++at;
    if (at == 0)
      return std::nullopt;
    const int pid = std::atoi(text.c_str());
    while (at < text.size() && text[at] == ' ')
      ++at;
    std::string rest = text.substr(at);
    static const std::string kUnfinished = " <unfinished ...>";
    if (rest.ends_with(kUnfinished)) {
      unfinished[pid] = rest.substr(0, rest.size() - kUnfinished.size());
      return std::nullopt;
    }
    if (rest.starts_with("<... ")) {
      const size_t resumed = rest.find(" resumed>");
      if (resumed == std::string::npos || !unfinished.count(pid))
        return std::nullopt;
      rest = unfinished[pid] + rest.substr(resumed + 9);
      unfinished.erase(pid);
    }
    const size_t open = rest.find('('), close = rest.rfind(") = ");
    if (open == std::string::npos || close == std::string::npos || close < open)
      return std::nullopt;
    Call call;
    call.pid = pid;
    call.name = rest.substr(0, open);
    call.args = splitArgs(std::string_view(rest).substr(open + 1, close - open - 1));
    const std::string result = rest.substr(close + 4);
    call.result = result.starts_with("-") || result.starts_with("?") ? -1 : std::atol(result.c_str());
    call.line = rest;
    return call;
  }

  Place place(const std::string &base, const std::string &path) const {
    fs::path full = (path.starts_with("/") ? fs::path(path) : fs::path(base) / path).lexically_normal();
    if (!full.has_filename())
      full = full.parent_path();
    if (full == dir)
      return {Description::Directory, ""};
    if (full.parent_path() == dir)
      return {Description::File, full.filename().string()};
    return {};
  }

  // The directory relative paths start from: the descriptor's, or the
  // working directory of a run started there.
  std::string base(const std::string &arg) const {
    const FdArg fd = fdArg(arg);
    return fd.path.empty() ? dir.string() : fd.path;
  }

  std::shared_ptr<Description> descriptor(int pid, const std::string &arg) {
    const FdArg fd = fdArg(arg);
    auto &known = fds[{pid, fd.fd}];
    if (!known) {
      // One the run had before the trace began: it is what -y shows.
      known = std::make_shared<Description>();
      const Place where = place("/", fd.path);
      known->kind = where.kind;
      if (where.kind == Description::File) {
        const auto name = run.names.find(where.name);
        if (name == run.names.end())
          known->kind = Description::Outside;
        else
          known->inode = name->second;
      }
    }
    return known;
  }

  void emit(Op op) {
    if (op.kind != Op::Create)
      for (const auto &[name, inode] : run.names)
        if (inode == op.inode && op.file.empty())
          op.file = name;
    apply(run, op);
    ops.push_back(std::move(op));
  }

  void open(const Call &call, const std::string &base, const std::string &path, const std::string &flags) {
    if (call.result < 0)
      return;
    auto description = std::make_shared<Description>();
    description->bAppend = hasFlag(flags, "O_APPEND");
    const Place where = place(base, path);
    if (where.kind == Description::Directory && hasFlag(flags, "O_TMPFILE")) {
      description->kind = Description::File;
      description->inode = nextInode++;
      run.file(description->inode);
    } else if (where.kind == Description::File) {
      const auto name = run.names.find(where.name);
      if (hasFlag(flags, "O_CREAT") && (name == run.names.end() || hasFlag(flags, "O_EXCL"))) {
        description->kind = Description::File;
        description->inode = nextInode++;
        emit({.kind = Op::Create, .name = where.name, .inode = description->inode});
      } else if (name != run.names.end()) {
        description->kind = Description::File;
        description->inode = name->second;
        if (hasFlag(flags, "O_TRUNC"))
          emit({.kind = Op::Truncate, .inode = description->inode, .offset = 0});
      }
    } else {
      description->kind = where.kind;
    }
    fds[{call.pid, static_cast<int>(call.result)}] = description;
  }

  void write(const std::shared_ptr<Description> &to, const std::string &data, long nWritten,
             std::optional<uint64_t> offset) {
    if (to->kind != Description::File || nWritten <= 0)
      return;
    const uint64_t at = offset ? *offset : to->bAppend ? run.file(to->inode).size() : to->position;
    emit({.kind = Op::Write,
          .inode = to->inode,
          .offset = at,
          .data = data.substr(0, static_cast<size_t>(nWritten))});
    if (!offset)
      to->position = at + static_cast<uint64_t>(nWritten);
  }

  void rename(const Call &call, const Place &from, const Place &to, const std::string &flags) {
    if (call.result < 0)
      return;
    if (from.kind == Description::File && to.kind == Description::File)
      emit({.kind = Op::Rename,
            .name = from.name,
            .to = to.name,
            .bNoReplace = hasFlag(flags, "RENAME_NOREPLACE"),
            .bExchange = hasFlag(flags, "RENAME_EXCHANGE")});
    else if (from.kind == Description::File)
      emit({.kind = Op::Unlink, .name = from.name});
  }

  void take(const Call &call) {
    const std::vector<std::string> &a = call.args;
    const std::string &n = call.name;
    auto arg = [&a](size_t i) { return i < a.size() ? a[i] : std::string(); };
    if (n == "openat" || n == "openat2")
      open(call, base(arg(0)), stringArg(arg(1)), arg(2));
    else if (n == "open")
      open(call, dir.string(), stringArg(arg(0)), arg(1));
    else if (n == "creat")
      open(call, dir.string(), stringArg(arg(0)), "O_WRONLY|O_CREAT|O_TRUNC");
    else if (call.result < 0)
      return;
    else if (n == "write")
      write(descriptor(call.pid, arg(0)), stringArg(arg(1)), call.result, std::nullopt);
    else if (n == "pwrite64" && isLedgerLog(arg(0)))
      bLogFrames = bLogFrames || std::stoull(arg(3)) >= kLogHeaderSize;
    else if (n == "pwrite64")
      write(descriptor(call.pid, arg(0)), stringArg(arg(1)), call.result, std::stoull(arg(3)));
    else if ((n == "fsync" || n == "fdatasync") && isLedgerLog(arg(0))) {
      // The log's first sync after frames were written to it makes the
      // transaction durable.
      if (bLogFrames && !bCommitted)
        emit({.kind = Op::Commit});
      bCommitted = bCommitted || bLogFrames;
    } else if (n == "ftruncate") {
      const auto file = descriptor(call.pid, arg(0));
      if (file->kind == Description::File)
        emit({.kind = Op::Truncate, .inode = file->inode, .offset = std::stoull(arg(1))});
    } else if (n == "fsync" || n == "fdatasync") {
      const auto file = descriptor(call.pid, arg(0));
      if (file->kind == Description::Directory)
        emit({.kind = Op::SyncDir});
      else if (file->kind == Description::File)
        emit({.kind = Op::SyncFile, .inode = file->inode});
    } else if (n == "sync" || n == "syncfs")
      emit({.kind = Op::SyncAll});
    else if (n == "close")
      fds.erase({call.pid, fdArg(arg(0)).fd});
    else if (n == "dup" || n == "dup2" || n == "dup3" || (n == "fcntl" && arg(1).starts_with("F_DUPFD")))
      fds[{call.pid, static_cast<int>(call.result)}] = descriptor(call.pid, arg(0));
    else if (n == "rename")
      rename(call, place(dir.string(), stringArg(arg(0))), place(dir.string(), stringArg(arg(1))), "");
    else if (n == "renameat" || n == "renameat2")
      rename(call, place(base(arg(0)), stringArg(arg(1))), place(base(arg(2)), stringArg(arg(3))), arg(4));
    else if (n == "link" || n == "linkat") {
      const bool bAt = n == "linkat";
      const Place to = bAt ? place(base(arg(2)), stringArg(arg(3))) : place(dir.string(), stringArg(arg(1)));
      if (to.kind != Description::File)
        return;
      if (bAt && hasFlag(arg(4), "AT_EMPTY_PATH")) {
        const auto file = descriptor(call.pid, arg(0));
        if (file->kind == Description::File)
          emit({.kind = Op::Link, .to = to.name, .inode = file->inode});
        return;
      }
      const Place from =
          bAt ? place(base(arg(0)), stringArg(arg(1))) : place(dir.string(), stringArg(arg(0)));
      if (from.kind == Description::File)
        emit({.kind = Op::Link, .name = from.name, .to = to.name});
    } else if (n == "unlink" || n == "unlinkat") {
      const bool bAt = n == "unlinkat";
      if (bAt && hasFlag(arg(2), "AT_REMOVEDIR"))
        return;
      const Place what =
          bAt ? place(base(arg(0)), stringArg(arg(1))) : place(dir.string(), stringArg(arg(0)));
      if (what.kind == Description::File)
        emit({.kind = Op::Unlink, .name = what.name});
    }
  }

  bool isLedgerLog(const std::string &arg) const {
    return !ledgerLog.empty() && fdArg(arg).path == ledgerLog;
  }

  static constexpr uint64_t kLogHeaderSize = 32;

  fs::path dir;
  DiskState run;
  int nextInode;
  std::string ledgerLog;
  bool bLogFrames = false, bCommitted = false;
  std::map<std::pair<int, int>, std::shared_ptr<Description>> fds;
  std::vector<Op> ops;
};

// The calls that change what a directory holds, and those that follow a
// descriptor to its file.
const char kTracedCalls[] = "trace=openat,openat2,open,creat,write,pwrite64,fsync,fdatasync,sync,syncfs,"
                            "rename,renameat,renameat2,unlink,unlinkat,link,linkat,ftruncate,close,dup,dup2,"
                            "dup3,fcntl";

// A run of a tool in a directory, with its operations there.
struct Recording {
  Files before, after;
  Result result;
  std::vector<Op> ops;
  Files replayed; // the directory after the run, by its operations
};

Recording record(const WorkDir &dir, const std::vector<std::string> &args, Environment env,
                 const std::optional<fs::path> &ledger = std::nullopt) {
  const WorkDir traceDir;
  const fs::path trace = traceDir.path() / "trace";
  env.wrapper = {"/usr/bin/strace", "-f", "-qq",        "-y", "-xx",         "-s",
                 "1000000",         "-e", kTracedCalls, "-o", trace.string()};
  Recording recording;
  recording.before = dir.all();
  recording.result = run(dir, args, env);
  recording.after = dir.all();
  TraceReader reader(dir.path(), recording.before, ledger);
  std::ifstream in(trace);
  reader.read(in);
  recording.ops = reader.operations();
  recording.replayed = reader.replayed();
  return recording;
}

// What the disk holds after a crash: the directory, and whether the
// ledger's commit had reached it.
struct DiskImage {
  Files files;
  bool bCommitted = false;
  auto operator<=>(const DiskImage &) const = default;
};

// Every state the disk may hold after a crash during the run, each once.
struct CrashStates {
  size_t nIntervals = 0, nStates = 0, nSampled = 0;
  uint64_t seed = 0;
  std::map<DiskImage, std::string> distinct; // with how the first of its kind comes about
};

constexpr size_t kMaxPendingForAll = 16;
constexpr size_t kSampleSize = 10'000;

// The seed of the sample taken where too many operations are pending: the
// environment's CRASH_TEST_SEED, to repeat a run's sample, or a fixed one.
uint64_t sampleSeed() {
  const char *seed = std::getenv("CRASH_TEST_SEED");
  return seed && *seed ? std::stoull(seed) : 20261219;
}

// A crash just before ops[end] (or after the last): every operation made
// durable by a sync before that point is on the disk, and any subset of the
// others may be. The states of the points between two syncs are those of the
// last point before the second, so each sync, and the end, is one interval.
// With bEveryPoint false, only a crash after the last operation is taken.
CrashStates crashStates(const Files &before, const std::vector<Op> &ops, uint64_t seed,
                        bool bEveryPoint = true) {
  // Where each operation becomes durable: at the first sync after it that
  // covers it, a directory's for a name and the file's for its data.
  std::vector<size_t> durableAt(ops.size(), ops.size() + 1);
  for (size_t i = 0; i < ops.size(); ++i) {
    if (isSync(ops[i]))
      continue;
    for (size_t j = i + 1; j < ops.size() && durableAt[i] > ops.size(); ++j) {
      const Op &sync = ops[j];
      const bool bCovers = sync.kind == Op::SyncAll ||
                           (isNameOp(ops[i]) ? sync.kind == Op::SyncDir
                                             : sync.kind == Op::SyncFile && sync.inode == ops[i].inode);
      if (bCovers)
        durableAt[i] = j;
    }
  }
  CrashStates states;
  states.seed = seed;
  std::mt19937_64 random(seed);
  const DiskState start = stateOf(before);
  for (size_t end = 0; end <= ops.size(); ++end) {
    if (end < ops.size() && (!isSync(ops[end]) || !bEveryPoint))
      continue;
    ++states.nIntervals;
    const bool bCommitted = std::any_of(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(end),
                                        [](const Op &op) { return op.kind == Op::Commit; });
    std::vector<size_t> pending;
    for (size_t i = 0; i < end; ++i)
      if (!isSync(ops[i]) && durableAt[i] >= end)
        pending.push_back(i);
    const bool bAll = pending.size() <= kMaxPendingForAll;
    const size_t nChoices = bAll ? size_t{1} << pending.size() : kSampleSize;
    states.nSampled += bAll ? 0 : 1;
    std::vector<bool> chosen(ops.size());
    for (size_t choice = 0; choice < nChoices; ++choice) {
      for (size_t k = 0; k < pending.size(); ++k)
        chosen[pending[k]] = bAll ? (choice >> k & 1) != 0 : (random() & 1) != 0;
      DiskState state = start;
      for (size_t i = 0; i < end; ++i) {
        if (isSync(ops[i]) || (durableAt[i] >= end && !chosen[i]))
          continue;
        apply(state, ops[i]);
      }
      ++states.nStates;
      DiskImage image{.files = state.contents(), .bCommitted = bCommitted};
      if (states.distinct.count(image))
        continue;
      std::string how = "a crash " + (end < ops.size() ? "before operation " + std::to_string(end) + " (" +
                                                             describe(ops[end]) + ")"
                                                       : std::string("after the last operation"));
      std::string onDisk, lost;
      for (size_t i : pending)
        (chosen[i] ? onDisk : lost) += "\n    " + std::to_string(i) + ": " + describe(ops[i]);
      how += ";\n  pending and on the disk:" + (onDisk.empty() ? " none" : onDisk);
      how += "\n  pending and lost:" + (lost.empty() ? " none" : lost);
      states.distinct.emplace(std::move(image), std::move(how));
    }
  }
  return states;
}

// Each file's name, size and, when it is one of the known, which it is.
std::string listing(const Files &files, const std::vector<std::pair<std::string, std::string>> &known) {
  std::ostringstream text;
  for (const auto &[name, content] : files) {
    text << "\n    " << name << " (" << content.size() << " bytes";
    for (const auto &[label, bytes] : known)
      if (content == bytes)
        text << ", " << label;
    text << ")";
  }
  return text.str();
}

void printCounts(const std::string &what, const Recording &recording, const CrashStates &states) {
  std::cout << what << ": " << recording.ops.size() << " operations, " << states.nIntervals << " intervals, "
            << states.nStates << " crash states, " << states.distinct.size() << " distinct";
  std::cout << "; " << states.nSampled << " intervals sampled, with seed " << states.seed
            << " (CRASH_TEST_SEED)";
  std::cout << "\n";
  for (size_t i = 0; i < recording.ops.size(); ++i)
    std::cout << "  " << i << ": " << describe(recording.ops[i]) << "\n";
}

// --- The model and the reader on their own -------------------------------

// What a crash right after the operations may leave, each state once.
struct ModelCase {
  const char *sName;
  Files before = {};
  std::vector<Op> ops;
  std::set<Files> states;
};

void PrintTo(const ModelCase &c, std::ostream *os) {
  *os << c.sName;
}

const ModelCase kModelCases[] = {
    {.sName = "FileSyncKeepsTheDataNotTheName",
     .before = {{"a", "A"}},
     .ops = {{.kind = Op::Create, .name = "t", .inode = 1},
             {.kind = Op::Write, .inode = 1, .data = "N"},
             {.kind = Op::SyncFile, .inode = 1},
             {.kind = Op::Rename, .name = "t", .to = "a"}},
     .states = {{{"a", "A"}}, {{"a", "A"}, {"t", "N"}}, {{"a", "N"}}}},
    {.sName = "DirectorySyncKeepsTheNameNotTheData",
     .ops = {{.kind = Op::Create, .name = "t", .inode = 0},
             {.kind = Op::Write, .inode = 0, .data = "N"},
             {.kind = Op::SyncDir}},
     .states = {{{"t", ""}}, {{"t", "N"}}}},
    {.sName = "BothSyncsKeepBoth",
     .ops = {{.kind = Op::Create, .name = "t", .inode = 0},
             {.kind = Op::Write, .inode = 0, .data = "N"},
             {.kind = Op::SyncFile, .inode = 0},
             {.kind = Op::SyncDir}},
     .states = {{{"t", "N"}}}},
    {.sName = "OneFilesSyncLeavesAnothersData",
     .ops = {{.kind = Op::Create, .name = "t", .inode = 0},
             {.kind = Op::Create, .name = "u", .inode = 1},
             {.kind = Op::Write, .inode = 0, .data = "T"},
             {.kind = Op::Write, .inode = 1, .data = "U"},
             {.kind = Op::SyncFile, .inode = 0},
             {.kind = Op::SyncDir}},
     .states = {{{"t", "T"}, {"u", ""}}, {{"t", "T"}, {"u", "U"}}}},
    {.sName = "WritesReachTheDiskInAnySubset",
     .ops = {{.kind = Op::Create, .name = "t", .inode = 0},
             {.kind = Op::Write, .inode = 0, .offset = 0, .data = "ab"},
             {.kind = Op::Write, .inode = 0, .offset = 2, .data = "cd"},
             {.kind = Op::SyncDir}},
     .states = {{{"t", ""}}, {{"t", "ab"}}, {{"t", std::string("\0\0cd", 4)}}, {{"t", "abcd"}}}},
    {.sName = "ExchangeIsOneStep",
     .before = {{"a", "A"}, {"b", "B"}},
     .ops = {{.kind = Op::Rename, .name = "a", .to = "b", .bExchange = true}},
     .states = {{{"a", "A"}, {"b", "B"}}, {{"a", "B"}, {"b", "A"}}}},
    {.sName = "NoReplaceLeavesTheTarget",
     .before = {{"a", "A"}, {"b", "B"}},
     .ops = {{.kind = Op::Rename, .name = "a", .to = "b", .bNoReplace = true}},
     .states = {{{"a", "A"}, {"b", "B"}}}},
    {.sName = "LinkKeepsTheFileAfterAnUnlink",
     .before = {{"a", "A"}},
     .ops = {{.kind = Op::Link, .name = "a", .to = "b"},
             {.kind = Op::SyncDir},
             {.kind = Op::Unlink, .name = "a"}},
     .states = {{{"a", "A"}, {"b", "A"}}, {{"b", "A"}}}},
    {.sName = "SyncOfEverythingKeepsEverything",
     .ops = {{.kind = Op::Create, .name = "t", .inode = 0},
             {.kind = Op::Write, .inode = 0, .data = "N"},
             {.kind = Op::SyncAll}},
     .states = {{{"t", "N"}}}},
};

class CrashModel : public testing::TestWithParam<ModelCase> {};

TEST_P(CrashModel, CrashAfterTheLastOperationLeavesExactlyTheseStates) {
  const ModelCase &c = GetParam();
  std::set<Files> found;
  for (const auto &[image, how] : crashStates(c.before, c.ops, 1, false).distinct)
    found.insert(image.files);
  EXPECT_EQ(found, c.states);
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashModel, testing::ValuesIn(kModelCases),
                         [](const auto &info) { return std::string(info.param.sName); });

// strace's lines, as -f -qq -y -xx writes them, for a directory at kTraceDir.
const std::string kTraceDir = "/crash-test-directory";

std::string hexEscaped(const std::string &bytes) {
  std::string text;
  for (const char c : bytes) {
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
    text += escape;
  }
  return text;
}

std::string str(const std::string &bytes) {
  return "\"" + hexEscaped(bytes) + "\"";
}

// A descriptor as -y shows it; a relative path is in the directory.
std::string fd(const std::string &number, const std::string &path = "") {
  return number + "<" +
         hexEscaped(path.starts_with("/") ? path : kTraceDir + (path.empty() ? "" : "/" + path)) + ">";
}

const std::string kCwd = fd("AT_FDCWD");

// A trace, the directory before it, and the operations read from it, as
// describe() gives them, with the directory they leave.
struct TraceCase {
  const char *sName;
  Files before;
  std::vector<std::string> lines;
  std::vector<std::string> ops;
  Files after;
};

void PrintTo(const TraceCase &c, std::ostream *os) {
  *os << c.sName;
}

const TraceCase kTraceCases[] = {
    {.sName = "ExchangeAndLinkThroughTheDirectorysDescriptor",
     .before = {{"a", "A"}, {"b", "B"}},
     .lines = {"100  openat(" + kCwd + ", " + str(".") + ", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = " + fd("3"),
               "100  openat(" + fd("3") + ", " + str(".t") +
                   ", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = " + fd("4", ".t"),
               "100  write(" + fd("4", ".t") + ", " + str("N1") + ", 2) = 2",
               "100  fsync(" + fd("4", ".t") + ") = 0",
               "100  renameat2(" + fd("3") + ", " + str(".t") + ", " + fd("3") + ", " + str("a") +
                   ", RENAME_EXCHANGE) = 0",
               "100  linkat(" + fd("3") + ", " + str("b") + ", " + fd("3") + ", " + str(".o") + ", 0) = 0",
               "100  renameat(" + kCwd + ", " + str(".t") + ", " + kCwd + ", " + str("b") + ") = 0",
               "100  fsync(" + fd("3") + ") = 0", "100  unlinkat(" + fd("3") + ", " + str(".o") + ", 0) = 0"},
     .ops = {"create .t as file #2", "write 2 bytes at 0 to file #2 (.t)", "fsync file #2 (.t)",
             "exchange .t -> a", "link b as .o", "rename .t -> b", "fsync the directory", "unlink .o"},
     .after = {{"a", "N1"}, {"b", "A"}}},
    {.sName = "DescriptorsFollowedThroughCopiesAndRenames",
     .before = {{"r", "old"}},
     .lines = {"100  open(" + str(kTraceDir + "/s") + ", O_WRONLY|O_CREAT|O_TRUNC, 0644) = " + fd("3", "s"),
               "100  dup(" + fd("3", "s") + ") = " + fd("5", "s"),
               "100  write(" + fd("5", "s") + ", " + str("ab") + ", 2) = 2",
               "100  write(" + fd("3", "s") + ", " + str("cdeXY") + ", 5) = 3",
               "100  fcntl(" + fd("3", "s") + ", F_DUPFD_CLOEXEC, 0) = " + fd("6", "s"),
               "100  close(" + fd("3", "s") + ") = 0", "100  rename(" + str("s") + ", " + str("r") + ") = 0",
               "100  pwrite64(" + fd("6", "r") + ", " + str("Z") + ", 1, 0) = 1",
               "100  fdatasync(" + fd("6", "r") + ") = 0",
               "100  openat(" + kCwd + ", " + str("r") + ", O_WRONLY|O_APPEND) = " + fd("7", "r"),
               "100  write(" + fd("7", "r") + ", " + str("!") + ", 1) = 1",
               "100  ftruncate(" + fd("7", "r") + ", 4) = 0",
               "100  creat(" + str("r") + ", 0644) = " + fd("8", "r")},
     .ops = {"create s as file #1", "write 2 bytes at 0 to file #1 (s)", "write 3 bytes at 2 to file #1 (s)",
             "rename s -> r", "write 1 bytes at 0 to file #1 (r)", "fsync file #1 (r)",
             "write 1 bytes at 5 to file #1 (r)", "truncate file #1 (r) to 4", "truncate file #1 (r) to 0"},
     .after = {{"r", ""}}},
    {.sName = "OtherPathsAndFailedCallsPassedOver",
     .before = {{"a", "A"}},
     .lines = {"100  openat(" + kCwd + ", " + str("b") +
                   ", O_RDONLY) = -1 ENOENT (No such file or directory)",
               "100  openat(" + kCwd + ", " + str("/dev/null") + ", O_WRONLY) = " + fd("3", "/dev/null"),
               "100  write(" + fd("3", "/dev/null") + ", " + str("x") + ", 1) = 1",
               "100  fsync(" + fd("3", "/dev/null") + ") = -1 EINVAL (Invalid argument)",
               "100  unlinkat(" + kCwd + ", " + str("sub") + ", AT_REMOVEDIR) = 0",
               "100  openat(" + kCwd + ", " + str("sub/b") +
                   ", O_WRONLY|O_CREAT, 0644) = " + fd("4", "sub/b"),
               "100  write(" + fd("4", "sub/b") + ", " + str("x") + ", 1) = 1",
               "100  renameat2(" + kCwd + ", " + str("a") + ", " + kCwd + ", " + str("c") +
                   ", RENAME_NOREPLACE) = -1 EEXIST (File exists)",
               "100  rename(" + str("a") + ", " + str("sub/a") + ") = 0"},
     .ops = {"unlink a"},
     .after = {}},
    {.sName = "UnfinishedCallsOfTwoProcesses",
     .before = {},
     .lines = {"100  openat(" + kCwd + ", " + str("t") + ", O_WRONLY|O_CREAT|O_EXCL, 0600 <unfinished ...>",
               "101  write(" + fd("1", "/dev/pts/0") + ", " + str("x") + ", 1) = 1",
               "100  <... openat resumed>) = " + fd("3", "t"),
               "100  write(" + fd("3", "t") + ", " + str("T") + ", 1) = 1", "100  +++ exited with 0 +++"},
     .ops = {"create t as file #0", "write 1 bytes at 0 to file #0 (t)"},
     .after = {{"t", "T"}}},
};

class CrashTraceReading : public testing::TestWithParam<TraceCase> {};

TEST_P(CrashTraceReading, GivesTheOperationsOnTheDirectory) {
  const TraceCase &c = GetParam();
  TraceReader reader(kTraceDir, c.before);
  std::string text;
  for (const std::string &line : c.lines)
    text += line + "\n";
  std::istringstream in(text);
  reader.read(in);
  std::vector<std::string> ops;
  for (const Op &op : reader.operations())
    ops.push_back(describe(op));
  EXPECT_EQ(ops, c.ops);
  EXPECT_EQ(reader.replayed(), c.after);
}

INSTANTIATE_TEST_SUITE_P(Traces, CrashTraceReading, testing::ValuesIn(kTraceCases),
                         [](const auto &info) { return std::string(info.param.sName); });

// --- createVPD's generate -------------------------------------------------

const std::vector<std::string> kGenerate = {"/PN=VNA-2P25-0100", "/PCB=B3", "/SN=VT26120001234", "/PORTS=2"};
const std::vector<std::string> kEarlierGenerate = {"/PN=VNA-2P25-0100", "/PCB=B3", "/SN=VT26120000987",
                                                   "/PORTS=2"};
const std::string kPair[] = {"VPDInfo.txt", "VPDfile.bin"};

bool isProgramsOwn(const std::string &name) {
  return name == ".VPDcommit" || name.starts_with(".createVPD-");
}

// A generate over the pair of an earlier run with another serial.
Recording recordGenerate() {
  WorkDir dir;
  dir.putAll(kInputs);
  const Result earlier = run(dir, kEarlierGenerate);
  EXPECT_EQ(earlier.status, 0) << earlier.err;
  return record(dir, kGenerate, {});
}

// The recorded run must have replaced the earlier pair, and its operations
// must account for everything it changed.
void expectWholeRecording(const Recording &recording) {
  EXPECT_EQ(recording.result.status, 0) << recording.result.err;
  EXPECT_EQ(recording.result.out, kBanner + kGenerated);
  ASSERT_EQ(recording.before.size(), 4u);
  EXPECT_EQ(serialOfImage(recording.before.at("VPDfile.bin")), "VT26120000987       ");
  ASSERT_EQ(recording.after.count("VPDfile.bin"), 1u);
  EXPECT_EQ(serialOfImage(recording.after.at("VPDfile.bin")), "VT26120001234       ");
  EXPECT_EQ(serialOfReport(recording.after.at("VPDInfo.txt")), "VT26120001234       ");
  EXPECT_EQ(recording.replayed, recording.after) << "the trace does not account for the run";
}

// Each distinct state's recovery, by a generate that recovers and then stops
// for want of baseMAC.dat; after it both outputs must be the old or both the
// new, with nothing of the program's left and every other file as it was.
// Returns a report of each state that breaks this.
std::vector<std::string> pairViolations(const Recording &recording, const CrashStates &states) {
  const std::vector<std::pair<std::string, std::string>> known = {
      {"the old VPDInfo.txt", recording.before.at("VPDInfo.txt")},
      {"the old VPDfile.bin", recording.before.at("VPDfile.bin")},
      {"the new VPDInfo.txt", recording.after.at("VPDInfo.txt")},
      {"the new VPDfile.bin", recording.after.at("VPDfile.bin")}};
  Files others = recording.before;
  others.erase("baseMAC.dat");
  for (const std::string &name : kPair)
    others.erase(name);
  std::vector<std::string> found;
  for (const auto &[image, how] : states.distinct) {
    const Files &crashed = image.files;
    WorkDir dir;
    Files state = crashed;
    state.erase("baseMAC.dat");
    dir.putAll(state);
    const Result result = run(dir, kGenerate);
    const Files after = dir.all();
    std::vector<std::string> wrong;
    if (result.status != 1 || result.out != kBanner + "Could not open file baseMAC.dat\n" + kBadMAC)
      wrong.push_back("the recovery did not finish: status " + std::to_string(result.status) + ", output " +
                      testing::PrintToString(result.out) + ", error " + testing::PrintToString(result.err));
    bool bOld = true, bNew = true;
    for (const std::string &name : kPair) {
      const auto file = after.find(name);
      bOld = bOld && file != after.end() && file->second == recording.before.at(name);
      bNew = bNew && file != after.end() && file->second == recording.after.at(name);
    }
    if (!bOld && !bNew)
      wrong.push_back("the pair is neither the old nor the new");
    Files rest = after;
    for (const auto &[name, content] : after)
      if (isProgramsOwn(name))
        wrong.push_back(name + " is left");
    for (const std::string &name : kPair)
      rest.erase(name);
    std::erase_if(rest, [](const auto &file) { return isProgramsOwn(file.first); });
    if (rest != others)
      wrong.push_back("the other files changed");
    if (wrong.empty())
      continue;
    std::string report = "after " + how + "\n  the disk held:" + listing(crashed, known) +
                         "\n  after the recovery:" + listing(after, known);
    for (const std::string &reason : wrong)
      report += "\n  " + reason;
    found.push_back(report);
  }
  return found;
}

TEST(CrashStates, GenerateLeavesOneRunsPairAfterRecovery) {
  if (!haveStrace())
    GTEST_SKIP() << "needs /usr/bin/strace (Debian: strace)";
  const Recording recording = recordGenerate();
  ASSERT_NO_FATAL_FAILURE(expectWholeRecording(recording));
  const CrashStates states = crashStates(recording.before, recording.ops, sampleSeed());
  printCounts("generate", recording, states);
  const std::vector<std::string> found = pairViolations(recording, states);
  EXPECT_TRUE(found.empty()) << found.size() << " of " << states.distinct.size()
                             << " distinct crash states break the pair, each below";
  for (const std::string &report : found)
    ADD_FAILURE() << report;
}

// The directory sync that makes the staged files' names durable before the
// commit record names them: the last before the record is created or renamed
// into place. Returns its place, or nullopt when the run has none.
std::optional<size_t> syncBeforeTheRecord(const std::vector<Op> &ops) {
  std::optional<size_t> sync;
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op &op = ops[i];
    if ((op.kind == Op::Create && op.name == ".VPDcommit") ||
        ((op.kind == Op::Rename || op.kind == Op::Link) && op.to == ".VPDcommit"))
      return sync;
    if (op.kind == Op::SyncDir)
      sync = i;
  }
  return std::nullopt;
}

// Without that sync the record may reach the disk before a staged file's
// name; the checker must find a state whose recovery breaks the pair.
TEST(CrashStates, MissingSyncBeforeTheRecordIsFound) {
  if (!haveStrace())
    GTEST_SKIP() << "needs /usr/bin/strace (Debian: strace)";
  Recording recording = recordGenerate();
  ASSERT_NO_FATAL_FAILURE(expectWholeRecording(recording));
  if (const std::optional<size_t> sync = syncBeforeTheRecord(recording.ops)) {
    std::cout << "operation " << *sync << ", the directory sync before the record, is left out\n";
    recording.ops.erase(recording.ops.begin() + static_cast<std::ptrdiff_t>(*sync));
  } else {
    std::cout << "the run syncs no directory before its record: its operations are taken as they are\n";
  }
  const CrashStates states = crashStates(recording.before, recording.ops, sampleSeed());
  printCounts("generate without the sync", recording, states);
  const std::vector<std::string> found = pairViolations(recording, states);
  EXPECT_FALSE(found.empty()) << "no crash state of " << states.distinct.size() << " breaks the pair";
  if (!found.empty())
    std::cout << found.size() << " states break the pair; the first:\n" << found.front() << "\n";
}

#ifdef RECORDVPD_BINARY
// --- recordVPD's next -----------------------------------------------------

const std::string kSerial = "VT26120001234";
const std::vector<std::string> kNext = {"next", "--sn", kSerial, "--ports", "2"};
const std::string kLedgerName = "ledger.sqlite";

Result ledgerRun(const WorkDir &station, const fs::path &db, const std::vector<std::string> &args,
                 Environment env = {}) {
  std::vector<std::string> argv{"--db", db.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  env.binary = RECORDVPD_BINARY;
  return run(station, argv, env);
}

// The base address of the block the ledger reserves for the serial, as its
// 12 digits, or "" when it reserves none.
std::string reservedBlock(const fs::path &db, const std::string &serial) {
  const WorkDir elsewhere;
  const Result found = ledgerRun(elsewhere, db, {"find", serial});
  if (found.status != 0)
    return "";
  // Below the header, "serial,part,pcb,ports,base_mac,...".
  std::istringstream lines(found.out);
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);
  std::vector<std::string> fields;
  std::istringstream row(line);
  for (std::string field; std::getline(row, field, ',');)
    fields.push_back(field);
  return fields.size() > 4 ? fields[4] : "";
}

std::string baseMACFile(const std::string &block) {
  return "Base MAC: " + block + "\n";
}

// A next over the baseMAC.dat of an earlier adapter, with the ledger before
// and after it.
struct NextRecording {
  Recording station;
  Files ledgerBefore, ledgerAfter; // the ledger's directory
  std::string block;               // what the ledger reserves after the run
};

NextRecording recordNext() {
  NextRecording recording;
  const WorkDir ledgerDir, station;
  const fs::path db = ledgerDir.path() / kLedgerName;
  for (const std::vector<std::string> &step : {std::vector<std::string>{"init"},
                                               {"pool", "add", "02A0B1000000", "02A0B1FFFFFF"},
                                               {"next", "--sn", "VT26120000987", "--ports", "2"}}) {
    const Result result = ledgerRun(station, db, step);
    EXPECT_EQ(result.status, 0) << step[0] << ": " << result.err;
  }
  recording.ledgerBefore = ledgerDir.all();
  std::vector<std::string> args{"--db", db.string()};
  args.insert(args.end(), kNext.begin(), kNext.end());
  Environment env;
  env.binary = RECORDVPD_BINARY;
  recording.station = record(station, args, env, db);
  recording.ledgerAfter = ledgerDir.all();
  recording.block = reservedBlock(db, kSerial);
  return recording;
}

void expectWholeRecording(const NextRecording &recording) {
  const Recording &station = recording.station;
  EXPECT_EQ(station.result.status, 0) << station.result.err;
  EXPECT_EQ(recording.block, "02A0B1000002");
  EXPECT_EQ(station.result.out, recording.block + "\n");
  EXPECT_EQ(station.before, (Files{{"baseMAC.dat", baseMACFile("02A0B1000000")}}));
  EXPECT_EQ(station.after, (Files{{"baseMAC.dat", baseMACFile(recording.block)}}));
  EXPECT_EQ(station.replayed, station.after) << "the trace does not account for the run";
  ASSERT_EQ(std::count_if(station.ops.begin(), station.ops.end(),
                          [](const Op &op) { return op.kind == Op::Commit; }),
            1)
      << "no commit of the ledger was found in the trace";
}

// Each distinct state with its ledger: there baseMAC.dat must be the old
// file or hold the block that ledger reserves for the serial; the next
// `next` with the same serial must then leave the file holding the block
// the ledger reserves, the same block when one was reserved already, with
// nothing of the programs' left. Returns a report of each state that breaks
// this.
std::vector<std::string> baseMACViolations(const NextRecording &recording, const CrashStates &states) {
  const std::string oldFile = recording.station.before.at("baseMAC.dat");
  const std::vector<std::pair<std::string, std::string>> known = {
      {"the old baseMAC.dat", oldFile}, {"the new baseMAC.dat", recording.station.after.at("baseMAC.dat")}};
  std::vector<std::string> found;
  for (const auto &[image, how] : states.distinct) {
    const WorkDir station, ledgerDir;
    station.putAll(image.files);
    ledgerDir.putAll(image.bCommitted ? recording.ledgerAfter : recording.ledgerBefore);
    const fs::path db = ledgerDir.path() / kLedgerName;
    std::vector<std::string> wrong;
    const std::string reserved = reservedBlock(db, kSerial);
    const auto crashed = image.files.find("baseMAC.dat");
    const bool bOld = crashed != image.files.end() && crashed->second == oldFile;
    const bool bReserved =
        !reserved.empty() && crashed != image.files.end() && crashed->second == baseMACFile(reserved);
    if (!bOld && !bReserved)
      wrong.push_back("baseMAC.dat is neither the old file nor the block the ledger reserves (" +
                      (reserved.empty() ? std::string("none") : reserved) + ")");
    const Result next = ledgerRun(station, db, kNext);
    const std::string block = reservedBlock(db, kSerial);
    if (next.status != 0 || block.empty() || next.out != block + "\n")
      wrong.push_back("the next run failed: status " + std::to_string(next.status) + ", output " +
                      testing::PrintToString(next.out) + ", error " + testing::PrintToString(next.err));
    if (!reserved.empty() && block != reserved)
      wrong.push_back("the next run moved the serial from block " + reserved + " to " + block);
    const Files after = station.all();
    if (after != Files{{"baseMAC.dat", baseMACFile(block)}})
      wrong.push_back("after the next run the directory is not baseMAC.dat alone, holding " + block);
    if (wrong.empty())
      continue;
    std::string report =
        "after " + how + "\n  the ledger " + (image.bCommitted ? "had committed" : "had not committed") +
        "; the disk held:" + listing(image.files, known) + "\n  after the next run:" + listing(after, known);
    for (const std::string &reason : wrong)
      report += "\n  " + reason;
    found.push_back(report);
  }
  return found;
}

TEST(CrashStates, NextLeavesTheOldFileOrTheReservedBlock) {
  if (!haveStrace())
    GTEST_SKIP() << "needs /usr/bin/strace (Debian: strace)";
  const NextRecording recording = recordNext();
  ASSERT_NO_FATAL_FAILURE(expectWholeRecording(recording));
  const CrashStates states = crashStates(recording.station.before, recording.station.ops, sampleSeed());
  printCounts("next", recording.station, states);
  const std::vector<std::string> found = baseMACViolations(recording, states);
  EXPECT_TRUE(found.empty()) << found.size() << " of " << states.distinct.size()
                             << " distinct crash states break baseMAC.dat, each below";
  for (const std::string &report : found)
    ADD_FAILURE() << report;
}

// A run that puts the file in place before its reservation commits: a crash
// between the two leaves a block the ledger never reserved, which the
// checker must find.
TEST(CrashStates, FileInPlaceBeforeTheCommitIsFound) {
  if (!haveStrace())
    GTEST_SKIP() << "needs /usr/bin/strace (Debian: strace)";
  NextRecording recording = recordNext();
  ASSERT_NO_FATAL_FAILURE(expectWholeRecording(recording));
  std::vector<Op> &ops = recording.station.ops;
  const auto commit =
      std::find_if(ops.begin(), ops.end(), [](const Op &op) { return op.kind == Op::Commit; });
  std::rotate(commit, commit + 1, ops.end());
  const CrashStates states = crashStates(recording.station.before, ops, sampleSeed());
  printCounts("next with its commit last", recording.station, states);
  const std::vector<std::string> found = baseMACViolations(recording, states);
  EXPECT_FALSE(found.empty()) << "no crash state of " << states.distinct.size() << " breaks baseMAC.dat";
  if (!found.empty())
    std::cout << found.size() << " states break baseMAC.dat; the first:\n" << found.front() << "\n";
}
#endif

} // namespace
