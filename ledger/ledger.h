// recordVPD's commands, apart from the command line: each runs as one
// transaction on the ledger and says what it decided.
#ifndef LEDGER_LEDGER_H
#define LEDGER_LEDGER_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "database.h"
#include "plumbing/escape.h"
#include "plumbing/mac.h"

namespace plumbing {
class OutputBuffer;
class WorkingDirectory;
} // namespace plumbing

namespace ledger {

// Exit statuses: done; refused; a usage or system error.
constexpr int kDone = 0, kRefused = 1, kError = 2;

// What a command decided: status 0 commits and prints out on standard
// output; any other status rolls back and prints "recordVPD: what: why" on
// standard error (nothing when what is empty, because the reason is already
// printed). A DatabaseError out of a command ends it with status 2.
struct Outcome {
  int status = 0;
  std::string out;
  std::string what, why;
  // "recordVPD: noteWhat: note" on standard error whatever the status: what
  // an operator must know of a command that was done, such as a take-over.
  std::string noteWhat, note;
  // "recordVPD: warning: warning" on standard error after the note.
  std::string warning;
};

inline Outcome done(std::string out = {}) {
  Outcome outcome;
  outcome.out = std::move(out);
  return outcome;
}

inline Outcome failed(int status, std::string what = {}, std::string why = {}) {
  Outcome outcome;
  outcome.status = status;
  outcome.what = std::move(what);
  outcome.why = std::move(why);
  return outcome;
}

inline constexpr char sNoLedger[] = "no ledger; run 'recordVPD init'";

// The directory that the package createvpd-ledger makes for the group of the
// line's operators, and the ledger in it that a station uses by default.
inline constexpr char sPackageDirectory[] = "/var/lib/createvpd";
inline constexpr char sDefaultLedger[] = "/var/lib/createvpd/ledger.sqlite";

// The widths of what an operator gives: printable ASCII of 1 to this many.
constexpr size_t nMaxSerial = 20, nMaxPart = 20, nMaxStation = 32;

// The shared MAC unit's reading and writing of 12 hexadecimal digits, under
// the names the command line knows them by.
using plumbing::macText;
using plumbing::parseMac;
bool isPrintableAscii(std::string_view text, size_t nMax);
// Why an operator's serial number, part number or station name is not one,
// or nullopt when it is: printable ASCII of 1 to nMax, no blank at either
// end (the image pads with blanks, so "VT7" and "VT7 " would be one SN), no
// '=' (createVPD keeps only what follows the last one), and no '+', '-' or
// '@' first (a spreadsheet opening the export would take it for a formula).
std::optional<std::string> whyNotAName(std::string_view text, size_t nMax);
// The same for the reason of a void, which may hold '='.
std::optional<std::string> whyNotAReason(std::string_view text);
constexpr size_t nMaxReason = 200;
// A value as the image holds it, its trailing blanks and zero bytes aside.
std::string withoutPadding(std::string value);

// The version of the schema this program writes. Version 1, which recorded
// none, and version 2 have the same tables; 3 keeps each pool's high-water
// mark and threshold, voided adapters and the station a reservation was
// taken over from.
constexpr int64_t kSchemaVersion = 3;

// Makes the ledger, once: on a ledger already there it changes nothing.
Outcome init(Database &db);
// Brings a ledger of an older version to kSchemaVersion, in one transaction.
Outcome upgrade(Database &db);
struct PoolRequest {
  uint64_t first = 0, last = 0;
  std::optional<uint64_t> warnBelow; // else the larger of 1 % of the pool and 1,000
};
// A pool added again as it is changes nothing but its threshold.
Outcome addPool(Database &db, const PoolRequest &request);
Outcome listPools(Database &db, bool bJson);

struct NextRequest {
  std::string serial;
  unsigned nPorts = 4;
  std::optional<std::string> part;
  std::string station;
  bool bTakeOver = false; // another station's reservation becomes this one's
  bool bAgain = false;    // an adapter this station recorded: its baseMAC.dat again
};
// Reserves and commits in one short transaction, then writes, syncs and
// renames baseMAC.dat in, under the working directory's lock that dir holds.
Outcome next(Database &db, plumbing::WorkingDirectory &dir, const NextRequest &request);

struct RecordRequest {
  std::string file;  // as named in messages
  std::string bytes; // the file's content
  std::string station;
};
Outcome record(Database &db, const RecordRequest &request);

struct VoidRequest {
  std::string serial, reason, station;
  bool bTakeOver = false; // another station's reservation may be voided
};
// Ends a reservation that was never burned; its addresses are never handed
// out again.
Outcome voidAdapter(Database &db, const VoidRequest &request);

// The adapter of a port's MAC address or a serial number: the export's header
// and row, or with bJson an array of its one object.
Outcome find(Database &db, const std::string &key, bool bJson);

// The export's filters, each checked before: times as the ledger keeps them
// (2026-12-18T12:00:00Z), since included and until not.
struct ExportRequest {
  bool bJson = false;
  std::optional<std::string> since, until, station, state, part;
};
// The adapters in the order of their serial numbers, written to out as the
// ledger gives them, so that memory does not grow with the ledger. An output
// that fails ends it with status 2, its reason printed at exit.
Outcome exportAdapters(Database &db, const ExportRequest &request, plumbing::OutputBuffer &out);

} // namespace ledger

#endif
