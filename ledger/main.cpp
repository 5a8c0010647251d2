// recordVPD: the line's ledger. Hands out blocks of MAC addresses from pools,
// writes baseMAC.dat for the adapter on the station, and records each adapter
// once it is burned and checked, so that no serial number or address is ever
// used twice.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <getopt.h>
#include <unistd.h>

#include "database.h"
#include "ledger.h"
#include "plumbing/descriptors.h"
#include "plumbing/messages.h"
#include "plumbing/output_buffer.h"
#include "plumbing/signals.h"
#include "plumbing/staged_file.h"
#include "plumbing/workdir.h"
#include "vpd.h"

using namespace plumbing;

namespace {

using namespace ledger;

// 24 hours of 60 * 60 seconds. waitSeconds spells the same number out in its message, so the two
// change together.
constexpr double nMaxWaitSeconds = 86400;
// The largest file record reads: far beyond any image or report.
constexpr size_t nMaxRecordFile = 1024 * 1024;

// Printed after the usage lines of usageOf(nullptr), so it holds no usage line of its own. It ends
// in a newline because fputs adds none.
const char sHelp[] = "Hands out blocks of MAC addresses from pools, writes baseMAC.dat for the\n"
                     "adapter on this station, and records each adapter once it is burned and\n"
                     "checked. DB is a postgresql:// URL or an SQLite file; the default is\n"
                     "$VPD_LEDGER, else /var/lib/createvpd/ledger.sqlite. --wait SECONDS, before\n"
                     "the command, bounds the waits for the ledger's lock and the working\n"
                     "directory's (default 60). 'recordVPD COMMAND --help' tells of one command.\n"
                     "\n"
                     "Exit status: 0 done, 1 refused, 2 usage or system error.\n";

// The command a usage error is about, whose help it names.
const char *sCommandWords = nullptr;

// What runLedger gathers and hands to a command's run function. args shrinks on the way:
// parseOptions takes off the options before the command, findCommand the command's words, and
// parseOptions again the command's own options, which leaves the program's name and the operands.
struct Invocation {
  std::string db;
  // station stays empty until a command that needs one sets it. openLedger fills an empty one with
  // quietStation.
  Session session;
  // The pointers go into argv, and for the first one into a local array of runLedger. Nothing here
  // owns the text, so an Invocation must not outlive that call.
  std::vector<char *> args; // the command's words and options, a program name first
};

// One line, "recordVPD: what: why; see 'recordVPD COMMAND --help'", and
// status 2.
int usageError(const std::string &what, const std::string &why) {
  // Until runLedger has found the command, sCommandWords is null and the general help is named.
  // Afterwards an error in pool add, for instance, points to 'recordVPD pool add --help'.
  const std::string help =
      sCommandWords ? std::string("recordVPD ") + sCommandWords + " --help" : "recordVPD --help";
  printReason(what.c_str(), (why + "; see '" + help + "'").c_str());
  return kError;
}

// Turns an Outcome into output and the exit status. The text in out is printed whatever the
// status, so a command that failed must leave it empty unless it is meant to be seen.
int finish(const Outcome &outcome) {
  std::fputs(outcome.out.c_str(), stdout);
  if (!outcome.note.empty())
    printReason(outcome.noteWhat.c_str(), outcome.note.c_str());
  if (!outcome.warning.empty())
    printReason("warning", outcome.warning.c_str());
  // An empty what on a failure means that the reason was already printed, so a second line would
  // repeat it.
  if (outcome.status != kDone && !outcome.what.empty())
    printReason(outcome.what.c_str(), outcome.why.c_str());
  return outcome.status;
}

// getopt_long over the options in args, which keeps only the program's name
// and the operands. False after a usage error, whose line is printed.
template <typename Handle>
bool parseOptions(std::vector<char *> &args, const char *sShort, const struct option *longOptions,
                  Handle handle) {
  // Keeps getopt from printing messages of its own: each usage error is the one line of
  // usageError.
  opterr = 0;
  // Needed because this runs twice in one process, over the options before the command and then
  // over the command's own, and getopt keeps its position in static state between calls.
  optind = 0; // glibc: start afresh
  int c;
  while ((c = getopt_long(static_cast<int>(args.size()), args.data(), sShort, longOptions, nullptr)) != -1) {
    // getopt_long returns ':' for a missing value only because sShort has a ':' in front (after
    // the '+', if there is one). Without it the case would come back as '?' and read as an unknown
    // option.
    if (c == ':') {
      usageError(args[optind - 1], "needs a value");
      return false;
    }
    if (c == '?') {
      // optopt is the character of an unknown short option and 0 for an unknown long one, which is
      // then named by its whole word. In a cluster such as -xy, optind may not have moved on yet,
      // so the character is the surer name.
      usageError(optopt ? std::string("-") + static_cast<char>(optopt) : std::string(args[optind - 1]),
                 "unknown option");
      return false;
    }
    if (!handle(c, optarg))
      return false;
  }
  // getopt_long has moved the options in front of the operands, and optind is the first operand.
  // With {recordVPD, --json, KEY} optind is 2, so only index 1 goes and {recordVPD, KEY} is left.
  // With '+' the parse stops at the first operand, so a command's name and all that follows it
  // stay as they were.
  args.erase(args.begin() + 1, args.begin() + optind);
  return true;
}

// Holds an option's value to the rules of a name. On failure the line is printed and into keeps
// what it had; an option given twice keeps its last value.
bool checkedText(const char *sOption, const char *value, size_t nMax, std::optional<std::string> &into) {
  if (const std::optional<std::string> why = whyNotAName(value, nMax)) {
    usageError(sOption, *why);
    return false;
  }
  into = value;
  return true;
}

// The station a command other than next and record shows to a DBA: as they
// would take it, else none.
std::string quietStation() {
  // Unlike stationOf, a bad VPD_STATION is no error here but falls through to the host name: the
  // commands that come this way only show the station.
  if (const char *sEnv = std::getenv("VPD_STATION"); sEnv && !whyNotAName(sEnv, nMaxStation))
    return sEnv;
  // Zero-filled, and gethostname is told one byte less, so the name ends in a zero byte even when
  // it is cut short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && !whyNotAName(name, nMaxStation))
    return name;
  return "-";
}

// The bound of --wait: a number of seconds, 0 (do not wait) to a day.
bool waitSeconds(const char *value, double &into) {
  char *end = nullptr;
  errno = 0;
  const double n = std::strtod(value, &end);
  // errno catches a number out of a double's range, end == value a text with no number, and *end
  // one with something after it, such as "60s". The range is tested as a negation so that "nan",
  // for which every comparison is false, is refused too.
  if (errno != 0 || end == value || *end != '\0' || !(n >= 0 && n <= nMaxWaitSeconds)) {
    usageError("--wait", "must be a number of seconds from 0 to 86400");
    return false;
  }
  into = n;
  return true;
}

// Only init creates a ledger.
std::unique_ptr<Database> openLedger(Invocation &inv, bool bCreate) {
  // Commands that write under a station's name must set it before this call, or the session would
  // show a name that may differ from the one they record.
  if (inv.session.station.empty())
    inv.session.station = quietStation();
  // bCreate does not reach openPostgres: only an SQLite file can be created by opening it.
  return isPostgresUrl(inv.db) ? openPostgres(inv.db, inv.session) : openSqlite(inv.db, bCreate, inv.session);
}

// Call it after parseOptions, since an option still in args would count as an operand. args[0],
// the program's name, is not counted.
bool operandCount(const std::vector<char *> &args, size_t nMin, size_t nMax) {
  const size_t n = args.size() - 1;
  if (n < nMin || n > nMax) {
    usageError(args[0], n < nMin ? "missing operand" : "too many operands");
    return false;
  }
  return true;
}

int runInit(Invocation &inv) {
  if (!operandCount(inv.args, 0, 0))
    return kError;
  const auto db = openLedger(inv, true);
  // A null db means that the opening failed and has printed its reason, so only the status is left
  // to return. The other run functions rely on the same rule.
  return db ? finish(init(*db)) : kError;
}

int runUpgrade(Invocation &inv) {
  if (!operandCount(inv.args, 0, 0))
    return kError;
  const auto db = openLedger(inv, false);
  return db ? finish(upgrade(*db)) : kError;
}

int runPoolAdd(Invocation &inv) {
  static const struct option longOptions[] = {{"warn-below", required_argument, nullptr, 'w'},
                                              {nullptr, 0, nullptr, 0}};
  PoolRequest request;
  const bool bParsed = parseOptions(inv.args, ":", longOptions, [&](int, const char *value) {
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(value, &end, 10);
    // strtoull skips leading blanks and takes a sign, turning "-1" into a huge number, so the
    // first character must be a digit. The upper bound is the largest MAC address.
    if (errno != 0 || end == value || *end != '\0' || !std::isdigit(static_cast<unsigned char>(value[0])) ||
        n > plumbing::kMacMask) {
      usageError("--warn-below", "must be a number of addresses");
      return false;
    }
    // A given 0 is kept as a value, distinct from no option at all, which leaves warnBelow empty
    // and the default threshold in force.
    request.warnBelow = n;
    return true;
  });
  if (!bParsed || !operandCount(inv.args, 2, 2))
    return kError;
  // Both are parsed before the ledger is opened, so a mistyped address costs no connection. Only
  // their form is checked here, not which is the larger.
  const std::optional<uint64_t> first = parseMac(inv.args[1]), last = parseMac(inv.args[2]);
  if (!first || !last)
    return usageError(first ? inv.args[2] : inv.args[1], "not 12 hexadecimal digits");
  request.first = *first;
  request.last = *last;
  const auto db = openLedger(inv, false);
  return db ? finish(addPool(*db, request)) : kError;
}

// --json, the one option of the commands that print what they read.
bool jsonOption(Invocation &inv, bool &bJson) {
  static const struct option longOptions[] = {{"json", no_argument, nullptr, 'j'}, {nullptr, 0, nullptr, 0}};
  bJson = false;
  // The assignment is also the handler's answer: its value, true, tells parseOptions to go on.
  return parseOptions(inv.args, ":", longOptions, [&](int, const char *) { return bJson = true; });
}

int runPoolList(Invocation &inv) {
  bool bJson = false;
  // The order matters: jsonOption takes --json off args, and only then does operandCount see the
  // operands alone.
  if (!jsonOption(inv, bJson) || !operandCount(inv.args, 0, 0))
    return kError;
  const auto db = openLedger(inv, false);
  return db ? finish(listPools(*db, bJson)) : kError;
}

// The station: --station, else VPD_STATION, else this host's name, each
// held to the rules of a name. nullopt after a usage error, its line printed.
std::optional<std::string> stationOf(std::optional<std::string> option) {
  // Already held to the rules of a name by checkedText when the option was parsed.
  if (option)
    return option;
  // An empty VPD_STATION counts as unset. A bad one is an error, because going on to the host name
  // would make the command act as another station without a word.
  if (const char *sEnv = std::getenv("VPD_STATION"); sEnv && *sEnv) {
    if (const std::optional<std::string> why = whyNotAName(sEnv, nMaxStation)) {
      usageError("VPD_STATION", *why);
      return std::nullopt;
    }
    return std::string(sEnv);
  }
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || whyNotAName(name, nMaxStation)) {
    usageError("--station", "the host name is no station name; give --station or VPD_STATION");
    return std::nullopt;
  }
  return std::string(name);
}

// The file recordVPD writes in a working directory; an earlier version
// staged it under createVPD's prefix.
constexpr const char *kLedgerFiles[] = {sBaseMACFileName};
// Each pair is a prefix of staged files and the final names they may stand for. sRecordVPDPrefix
// must be the prefix that main sets, or the file a killed run staged would not be found by the
// next one.
constexpr TemporaryFiles kLeftovers[] = {
    {sCreateVPDPrefix, kOutputFiles}, {sRecordVPDPrefix, kLedgerFiles}, {sCreateVPDPrefix, kLedgerFiles}};
constexpr RecoveryPlan kRecoveryPlan = {kLeftovers, sCreateVPDPrefix, kGeneratedFiles};

// The lock keeps runs of recordVPD and createVPD in this directory apart.
// Once it is held, what a killed run of either left here is finished or
// removed, before this run stages its own file.
bool takeWorkingDirectory(WorkingDirectory &dir) {
  // recover returns nullptr on success. It runs only when the directory is usable, because
  // finishing or removing another run's files is right only while its lock is held.
  return dir.isUsable() && dir.recover(kRecoveryPlan) == nullptr;
}

// Checks the options and the station first, then opens the ledger, then locks the working
// directory, and only then reserves. A usage error thus touches neither the ledger nor the
// directory.
int runNext(Invocation &inv) {
  static const struct option longOptions[] = {{"sn", required_argument, nullptr, 's'},
                                              {"ports", required_argument, nullptr, 'p'},
                                              {"pn", required_argument, nullptr, 'n'},
                                              {"station", required_argument, nullptr, 't'},
                                              {"take-over", no_argument, nullptr, 'o'},
                                              {"again", no_argument, nullptr, 'a'},
                                              {nullptr, 0, nullptr, 0}};
  NextRequest request;
  std::optional<std::string> serial, station;
  const bool bParsed = parseOptions(inv.args, ":", longOptions, [&](int c, const char *value) {
    switch (c) {
    case 's':
      return checkedText("--sn", value, nMaxSerial, serial);
    case 'p':
      // Compared as whole strings, so "04" and "4x" are refused and the value is a single digit by
      // the time it is converted: '4' - '0' is 4.
      if (std::strcmp(value, "1") && std::strcmp(value, "2") && std::strcmp(value, "4")) {
        usageError("--ports", "must be 1, 2 or 4");
        return false;
      }
      request.nPorts = static_cast<unsigned>(value[0] - '0');
      return true;
    case 'n':
      return checkedText("--pn", value, nMaxPart, request.part);
    case 'o':
      request.bTakeOver = true;
      return true;
    case 'a':
      request.bAgain = true;
      return true;
    default:
      return checkedText("--station", value, nMaxStation, station);
    }
  });
  if (!bParsed || !operandCount(inv.args, 0, 0))
    return kError;
  // getopt knows no required options, so a missing --sn shows only once the parse is over.
  if (!serial)
    return usageError("next", "--sn is required");
  request.serial = *serial;
  // stationOf gives back the option's value or finds another. After a failure station is empty and
  // the line is printed.
  if (!(station = stationOf(station)))
    return kError;
  request.station = *station;
  inv.session.station = *station;
  const auto db = openLedger(inv, false);
  if (!db)
    return kError;
  // --wait bounds this lock as well as the ledger's. dir lives until the return below is done, so
  // the lock is held through the reservation and the writing of baseMAC.dat.
  WorkingDirectory dir(inv.session.nWaitSeconds);
  if (!takeWorkingDirectory(dir))
    return kError;
  return finish(next(*db, dir, request));
}

// The whole file, or nullopt with the reason printed.
std::optional<std::string> readRecordFile(const char *sPath) {
  InputFile file(sPath);
  if (!file.isOpen())
    return std::nullopt;
  std::string bytes;
  // Only TooLarge gets its line here. The message gives nMaxRecordFile, 1024 * 1024 bytes, as 1
  // MiB and must follow it if it changes.
  switch (file.readWhole(bytes, nMaxRecordFile)) {
  case InputFile::Whole::Read:
    return bytes;
  case InputFile::Whole::TooLarge:
    printReason(sPath, "larger than 1 MiB, so no VPD image or report");
    break;
  case InputFile::Whole::Error:
    break;
  }
  return std::nullopt;
}

int runRecord(Invocation &inv) {
  static const struct option longOptions[] = {{"station", required_argument, nullptr, 't'},
                                              {nullptr, 0, nullptr, 0}};
  std::optional<std::string> station;
  const bool bParsed = parseOptions(inv.args, ":", longOptions, [&](int, const char *value) {
    return checkedText("--station", value, nMaxStation, station);
  });
  if (!bParsed || !operandCount(inv.args, 0, 1))
    return kError;
  if (!(station = stationOf(station)))
    return kError;
  RecordRequest request;
  // The operand is optional: args holds the program's name alone, or the name and one file.
  request.file = inv.args.size() > 1 ? inv.args[1] : "VPDfile.bin";
  request.station = *station;
  inv.session.station = *station;
  // Read before the ledger is opened, so a missing file costs no connection, and read whole, so a
  // transaction that runs again after a conflict does not depend on the file staying the same.
  std::optional<std::string> bytes = readRecordFile(request.file.c_str());
  if (!bytes)
    return kError;
  request.bytes = std::move(*bytes);
  const auto db = openLedger(inv, false);
  return db ? finish(record(*db, request)) : kError;
}

int runVoid(Invocation &inv) {
  static const struct option longOptions[] = {{"reason", required_argument, nullptr, 'r'},
                                              {"station", required_argument, nullptr, 't'},
                                              {"take-over", no_argument, nullptr, 'o'},
                                              {nullptr, 0, nullptr, 0}};
  VoidRequest request;
  std::optional<std::string> reason, station;
  const bool bParsed = parseOptions(inv.args, ":", longOptions, [&](int c, const char *value) {
    switch (c) {
    case 'r':
      // A reason has rules of its own, so it does not go through checkedText: it may hold '=',
      // which a name may not.
      if (const std::optional<std::string> why = whyNotAReason(value)) {
        usageError("--reason", *why);
        return false;
      }
      reason = value;
      return true;
    case 'o':
      request.bTakeOver = true;
      return true;
    default:
      return checkedText("--station", value, nMaxStation, station);
    }
  });
  if (!bParsed || !operandCount(inv.args, 1, 1))
    return kError;
  // The serial number is an operand here, not an option as for next, so no handler has checked it.
  // "SN" is its name in the usage line.
  if (const std::optional<std::string> why = whyNotAName(inv.args[1], nMaxSerial))
    return usageError("SN", *why);
  if (!reason)
    return usageError("void", "--reason is required");
  if (!(station = stationOf(station)))
    return kError;
  request.serial = inv.args[1];
  request.reason = *reason;
  request.station = *station;
  inv.session.station = *station;
  const auto db = openLedger(inv, false);
  return db ? finish(voidAdapter(*db, request)) : kError;
}

int runFind(Invocation &inv) {
  static const struct option longOptions[] = {{"json", no_argument, nullptr, 'j'}, {nullptr, 0, nullptr, 0}};
  bool bJson = false;
  const bool bParsed =
      parseOptions(inv.args, ":", longOptions, [&](int, const char *) { return bJson = true; });
  if (!bParsed || !operandCount(inv.args, 1, 1))
    return kError;
  const auto db = openLedger(inv, false);
  // The key goes on as it was typed: find, not this function, tells a MAC address from a serial
  // number.
  return db ? finish(find(*db, inv.args[1], bJson)) : kError;
}

// A time of --since or --until as the ledger keeps times, or nullopt after
// a usage error: 2026-12-18T12:00:00Z, or a date alone, 2026-12-18, which is
// its first second, or with bDayAfter (--until, whose bound is excluded) the
// next day's, so that the day is in.
std::optional<std::string> ledgerTime(const char *sOption, const char *value, bool bDayAfter) {
  const std::string_view text = value;
  std::tm tm = {};
  // The lengths of "2026-12-18" and "2026-12-18T12:00:00Z". A text of any other length is never
  // given to strptime, and end stays null.
  const bool bDate = text.size() == 10, bFull = text.size() == 20;
  const char *end = nullptr;
  if (bDate || bFull)
    end = ::strptime(value, bDate ? "%Y-%m-%d" : "%Y-%m-%dT%H:%M:%SZ", &tm);
  // strptime takes fewer digits and a year's sign: the text must read back.
  std::tm parsed = tm;
  // timegm rewrites its argument into a real date, so it works on a copy. February 30 becomes
  // March 2 there, the text printed back differs from the one given, and the value is refused; so
  // is a time ending in :60.
  const std::time_t seconds = ::timegm(&parsed);
  char shown[32] = "";
  std::strftime(shown, sizeof shown, bDate ? "%Y-%m-%d" : "%Y-%m-%dT%H:%M:%SZ", &parsed);
  // end is tested for null before it is read: it is null for a wrong length and when strptime
  // fails. A negative tm_year is a year before 1900.
  if (!end || *end != '\0' || text != shown || tm.tm_year < 0) {
    usageError(sOption, "must be a UTC time such as 2026-12-18T12:00:00Z, or a date such as 2026-12-18");
    return std::nullopt;
  }
  // --until 2026-12-18 becomes 2026-12-19T00:00:00Z, and since that bound is excluded, all of the
  // 18th is in. Adding 86400 is exact because time_t gives every UTC day that many seconds.
  const std::time_t at = bDate && bDayAfter ? seconds + 86400 : seconds;
  std::tm utc;
  ::gmtime_r(&at, &utc);
  std::strftime(shown, sizeof shown, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(shown);
}

int runExport(Invocation &inv) {
  static const struct option longOptions[] = {{"json", no_argument, nullptr, 'j'},
                                              {"since", required_argument, nullptr, 's'},
                                              {"until", required_argument, nullptr, 'u'},
                                              {"station", required_argument, nullptr, 't'},
                                              {"state", required_argument, nullptr, 'e'},
                                              {"part", required_argument, nullptr, 'n'},
                                              {"pn", required_argument, nullptr, 'n'}, // as next names it
                                              {nullptr, 0, nullptr, 0}};
  static constexpr const char *kStates[] = {"reserved", "recorded", "void"};
  ExportRequest request;
  const bool bParsed = parseOptions(inv.args, ":", longOptions, [&](int c, const char *value) {
    switch (c) {
    case 'j':
      request.bJson = true;
      return true;
    case 's':
      // ledgerTime's nullopt becomes false, which ends the parse after the line it has printed.
      return bool(request.since = ledgerTime("--since", value, false));
    case 'u':
      return bool(request.until = ledgerTime("--until", value, true));
    // A filter on the adapters, not the station this command runs at, so inv.session.station is
    // left for openLedger to fill.
    case 't':
      return checkedText("--station", value, nMaxStation, request.station);
    case 'n':
      return checkedText("--part", value, nMaxPart, request.part);
    default:
      for (const char *sState : kStates)
        if (std::strcmp(value, sState) == 0) {
          request.state = value;
          return true;
        }
      usageError("--state", "must be reserved, recorded or void");
      return false;
    }
  });
  if (!bParsed || !operandCount(inv.args, 0, 0))
    return kError;
  // The times are in one form with the largest unit first, so comparing the texts compares the
  // times. --since and --until both 2026-12-18 span one day and pass; --since 2026-12-19 with
  // --until 2026-12-18 gives two equal bounds and is refused.
  if (request.since && request.until && *request.since >= *request.until)
    return usageError("--since", "must be before --until");
  const auto db = openLedger(inv, false);
  if (!db)
    return kError;
  // The rows go out through this buffer as they are read instead of gathering in the Outcome,
  // whose status and messages finish then handles.
  OutputBuffer out;
  return finish(exportAdapters(*db, request, out));
}

// A storage failure as the operator reads it.
std::string reasonOf(const DatabaseError &error) {
  // For a missing table and a foreign file the engine's own text is dropped, since the operator
  // needs to know only that there is no ledger. A refused row keeps it, to tell which rule was
  // broken.
  switch (error.failure) {
  case Failure::NoTable:
    return sNoLedger;
  case Failure::Constraint:
    return std::string("the ledger's schema refused a row: ") + error.what();
  case Failure::Foreign:
    return "not an SQLite file, so no ledger";
  default:
    return error.what();
  }
}

struct Command {
  const char *sWords; // one word, or two for the pool commands
  // Called with the command's words already off args; returns the exit status. A DatabaseError may
  // leave it, for runLedger to catch.
  int (*run)(Invocation &);
  // Begins with a blank unless empty, because usageOf joins it to the words as it is.
  const char *sOperands; // as the usage shows them after the words
  const char *sHelp;
};

// The usage lists the commands in this order. findCommand splits sWords at its first blank, so a
// command's name can have two words at most.
constexpr Command kCommands[] = {
    {.sWords = "init",
     .run = runInit,
     .sOperands = "",
     .sHelp = "Makes the ledger, once: on a ledger already there it changes nothing. An SQLite\n"
              "file is made only where no file is.\n"},
    {.sWords = "upgrade",
     .run = runUpgrade,
     .sOperands = "",
     .sHelp = "Brings a ledger of an older version to this recordVPD's, in one transaction. Run\n"
              "it as the ledger's owner; until then, the older ledger is read but not written.\n"},
    {.sWords = "pool add",
     .run = runPoolAdd,
     .sOperands = " [--warn-below N] FIRST LAST",
     .sHelp = "Adds the pool of the addresses FIRST to LAST (12 hexadecimal digits each, one\n"
              "first octet). next warns when fewer than N addresses are left in the pools with\n"
              "room (default: the larger of 1 % of the pool and 1000). The same pool again\n"
              "changes nothing but N.\n"},
    {.sWords = "pool list",
     .run = runPoolList,
     .sOperands = " [--json]",
     .sHelp = "Lists each pool: its first and last address, the addresses used and free, and\n"
              "its threshold. --json: an array of objects with first, last, used, free and\n"
              "warn_below.\n"},
    {.sWords = "next",
     .run = runNext,
     .sOperands = " --sn SN [--ports 1|2|4] [--pn PN] [--station NAME]\n"
                  "                                [--take-over] [--again]",
     .sHelp = "Reserves a block of addresses for the adapter SN (4 ports unless --ports), prints\n"
              "its base and writes baseMAC.dat in this directory. The same SN at the same\n"
              "station gets the same block. --take-over moves another station's reservation to\n"
              "this one; --again writes baseMAC.dat again for an adapter this station recorded.\n"
              "The station is --station, else $VPD_STATION, else the host name.\n"},
    {.sWords = "record",
     .run = runRecord,
     .sOperands = " [--station NAME] [FILE]",
     .sHelp = "Records the adapter whose burned image FILE (default VPDfile.bin) holds, once\n"
              "it is checked: its serial number, part number, PCB version, ports and base\n"
              "must be those reserved, by this station.\n"},
    {.sWords = "void",
     .run = runVoid,
     .sOperands = " SN --reason TEXT [--station NAME] [--take-over]",
     .sHelp = "Ends the reservation of SN, an adapter that was never burned, for TEXT. Its\n"
              "addresses are never handed out again, and next refuses SN. Only the station\n"
              "that reserved it voids it, or another with --take-over; a recorded adapter\n"
              "cannot be voided.\n"},
    {.sWords = "find",
     .run = runFind,
     .sOperands = " [--json] KEY",
     .sHelp = "Shows the adapter of KEY: a serial number, or a MAC address of 12 hexadecimal\n"
              "digits, with or without ':' or '-' between the pairs. --json as export --json.\n"},
    {.sWords = "export",
     .run = runExport,
     .sOperands = " [--json] [--since TIME] [--until TIME] [--station NAME]\n"
                  "                                [--state reserved|recorded|void] [--part PN]",
     .sHelp = "Writes the adapters in the order of their serial numbers as CSV (RFC 4180), or\n"
              "as a JSON array with --json, row by row as the ledger gives them. --since and\n"
              "--until (UTC, 2026-12-18T12:00:00Z or a date; since included, until not, a date\n"
              "for --until its whole day in) keep the adapters whose state began then: recorded\n"
              "at, reserved at or voided at. --station keeps a station's adapters (the holder of\n"
              "a reservation, the station that recorded or voided), --state and --part theirs.\n"},
};

// "Usage: recordVPD [--db DB] WORDS OPERANDS" for each command, or one.
std::string usageOf(const Command *only) {
  std::string usage;
  for (const Command &command : kCommands) {
    // Compares addresses, not names, so only must point into kCommands, as what findCommand
    // returns does.
    if (only && only != &command)
      continue;
    // The seven blanks are as wide as "Usage: ", which keeps the lines of several commands
    // aligned.
    usage += std::string(usage.empty() ? "Usage: " : "       ") + "recordVPD [--db DB] " + command.sWords +
             command.sOperands + "\n";
  }
  return usage;
}

// Whether the command's words are followed by --help or -h, before any "--".
bool asksForHelp(const std::vector<char *> &args) {
  // Looked for by hand before the command runs, so help needs neither the required options nor a
  // ledger, and no command has to list --help among its own options.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--")
      return false;
    if (arg == "--help" || arg == "-h")
      return true;
  }
  return false;
}

// The command named by the first one or two words, which it takes off args.
const Command *findCommand(std::vector<char *> &args) {
  for (const Command &command : kCommands) {
    const std::string words = command.sWords;
    const size_t space = words.find(' ');
    // A command of two words matches only when both are there. {recordVPD, pool, add, A, B}
    // becomes {recordVPD, A, B}: the program's name stays, as getopt skips the first element.
    // Without a match args is unchanged, and runLedger can name the unknown word.
    if (space == std::string::npos
            ? args.size() > 1 && words == args[1]
            : args.size() > 2 && words.substr(0, space) == args[1] && words.substr(space + 1) == args[2]) {
      args.erase(args.begin() + 1, args.begin() + (space == std::string::npos ? 2 : 3));
      return &command;
    }
  }
  return nullptr;
}

int runLedger(int argc, char *argv[]) {
  static const struct option longOptions[] = {{"db", required_argument, nullptr, 'd'},
                                              {"wait", required_argument, nullptr, 'w'},
                                              {"help", no_argument, nullptr, 'h'},
                                              {"version", no_argument, nullptr, 'v'},
                                              {nullptr, 0, nullptr, 0}};
  Invocation inv;
  const char *sLedger = std::getenv("VPD_LEDGER");
  // An empty VPD_LEDGER counts as unset.
  inv.db = sLedger && *sLedger ? sLedger : sDefaultLedger;
  // An array and not a literal, because args holds pointers to non-const characters.
  char sName[] = "recordVPD";
  // A copy, so the reordering and erasing of words leave argv itself alone.
  inv.args.assign(argv, argv + argc);
  inv.args[0] = sName; // getopt's view of the program's name
  // --help and --version are only noted during the parse, so a bad option after them is still an
  // error. The last of the two wins.
  int nSpecial = 0;
  bool bDbOption = false;
  // "+": the options before the command's name are recordVPD's own.
  const bool bParsed = parseOptions(inv.args, "+:h", longOptions, [&](int c, const char *value) {
    if (c == 'd') {
      inv.db = value;
      bDbOption = true;
    } else if (c == 'w')
      return waitSeconds(value, inv.session.nWaitSeconds);
    else
      nSpecial = c;
    return true;
  });
  if (!bParsed)
    return kError;
  // Comes before the checks of the DB, so help and the version are shown even when VPD_LEDGER
  // holds something unusable.
  if (nSpecial == 'h') {
    std::fputs(usageOf(nullptr).c_str(), stdout);
    std::fputs(sHelp, stdout);
    return kDone;
  }
  if (nSpecial == 'v') {
    std::puts("recordVPD " RECORDVPD_VERSION);
    return kDone;
  }
  // "host=db dbname=x" is refused, and so is a file named "ledger=1.sqlite", whose first word is
  // followed by '='. Written "./ledger=1.sqlite" it passes, because '.' cannot begin a key.
  if (isKeyValueString(inv.db) && !isPostgresUrl(inv.db))
    return usageError("--db", "takes a postgresql:// URL or a file, not a key=value connection string");
  // Only --db can bring an empty name here: an empty VPD_LEDGER has already given way to the
  // default.
  if (inv.db.empty())
    return usageError("--db", "is empty");
  // Every user's ps shows the command line.
  if (bDbOption && isPostgresUrl(inv.db) && !secretsOf(inv.db).empty())
    return usageError("--db", "holds a password, which every user's ps shows; give it in a PGPASSFILE, or "
                              "the whole URL in VPD_LEDGER");
  if (inv.args.size() < 2) {
    printNotice("needs a command; see 'recordVPD --help'");
    return kError;
  }
  // findCommand would call a lone "pool" no command at all, so it is caught first with a more
  // useful reason.
  if (inv.args.size() == 2 && std::strcmp(inv.args[1], "pool") == 0)
    return usageError("pool", "needs a subcommand: add or list");
  const Command *command = findCommand(inv.args);
  if (!command)
    return usageError(inv.args[1], "not a command");
  // From here on usageError names this command's help.
  sCommandWords = command->sWords;
  if (asksForHelp(inv.args)) {
    std::fputs(usageOf(command).c_str(), stdout);
    std::fputs(command->sHelp, stdout);
    return kDone;
  }
  try {
    return command->run(inv);
  } catch (const DatabaseError &error) {
    // displayName puts *** for the secrets of a URL, so inv.db itself must not be printed here:
    // from VPD_LEDGER it may hold a password.
    printReason(displayName(inv.db).c_str(), reasonOf(error).c_str());
    return kError;
  } catch (const std::bad_alloc &) {
    printReason("recordVPD", "out of memory");
    return kError;
  }
}

} // namespace

int main(int argc, char *argv[]) {
  setProgramName("recordVPD");
  // Set before runLedger can stage a file; kLeftovers looks for the same prefix.
  setTemporaryPrefix(sRecordVPDPrefix);
  fillStandardDescriptors();
  installCleanupHandlers();
  // runLedger returns before finishStandardOutput is called, so all that the command printed is
  // written to stdout by then, and the command's status is passed on with it.
  return finishStandardOutput(runLedger(argc, argv), kError);
}
