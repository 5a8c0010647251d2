// The ledger's commands. The database holds what must never happen: an
// address is a primary key, so no block is handed out twice, and a serial
// number is unique. The checks here come first and say why.
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <sys/stat.h>

#include "check.h"
#include "database.h"
#include "ledger.h"
#include "plumbing/descriptors.h"
#include "plumbing/escape.h"
#include "plumbing/mac.h"
#include "plumbing/messages.h"
#include "plumbing/output_buffer.h"
#include "plumbing/staged_file.h"
#include "plumbing/workdir.h"
#include "vpd.h"

using namespace plumbing;

namespace ledger {

namespace {

// The same SQL on both engines. Addresses and bases are 48-bit numbers; times
// are UTC texts such as 2026-12-18T12:00:00Z, which sort as they read. A
// pool's next_mac is its high-water mark, the first address not handed out
// (last_mac + 1 when full): blocks are never given back, so a pool fills
// from its first address up and its free addresses are read, not counted.
struct Table {
  const char *sName;
  const char *sBody;
};
constexpr Table kSchema[] = {
    {.sName = "pools",
     .sBody = "  first_mac BIGINT PRIMARY KEY,\n"
              "  last_mac BIGINT NOT NULL,\n"
              "  next_mac BIGINT NOT NULL,\n"
              "  warn_below BIGINT NOT NULL CHECK (warn_below >= 0),\n"
              "  CHECK (first_mac > 0 AND first_mac <= last_mac AND last_mac <= 281474976710655),\n"
              "  CHECK (next_mac >= first_mac AND next_mac <= last_mac + 1)\n"},
    {.sName = "adapters",
     .sBody = "  serial TEXT PRIMARY KEY,\n"
              "  part TEXT,\n"
              "  pcb TEXT,\n"
              "  ports INTEGER NOT NULL CHECK (ports IN (1, 2, 4)),\n"
              "  base_mac BIGINT NOT NULL UNIQUE,\n"
              "  state TEXT NOT NULL CHECK (state IN ('reserved', 'recorded', 'void')),\n"
              "  reserved_station TEXT,\n"
              "  reserved_at TEXT NOT NULL,\n"
              "  station TEXT,\n"
              "  recorded_at TEXT,\n"
              "  image_sha256 TEXT,\n"
              "  image_fields TEXT,\n"
              "  voided_at TEXT,\n"
              "  void_reason TEXT,\n"
              "  taken_over_from TEXT\n"},
    {.sName = "addresses",
     .sBody = "  mac BIGINT PRIMARY KEY,\n"
              "  serial TEXT NOT NULL REFERENCES adapters (serial),\n"
              "  port INTEGER NOT NULL CHECK (port BETWEEN 1 AND 4),\n"
              "  UNIQUE (serial, port)\n"},
};

std::string createTable(const Table &table, std::string_view name) {
  return "CREATE TABLE " + std::string(name) + " (\n" + table.sBody + ")";
}

// From versions 1 and 2, whose tables are the same: the columns kept as they
// were, and the statements that bring the rest (next_mac and warn_below are
// then set pool by pool).
constexpr const char *kAdaptersBefore3 = "serial, part, pcb, ports, base_mac, state, reserved_station, "
                                         "reserved_at, station, recorded_at, image_sha256, image_fields";
// PostgreSQL alters its tables in place, once the writers of the older
// version are done: the high-water marks are read from their addresses.
constexpr const char *kAlterTo3[] = {
    "LOCK TABLE addresses IN SHARE ROW EXCLUSIVE MODE",
    "ALTER TABLE pools ADD COLUMN next_mac BIGINT, ADD COLUMN warn_below BIGINT",
    "ALTER TABLE adapters ADD COLUMN voided_at TEXT, ADD COLUMN void_reason TEXT, "
    "ADD COLUMN taken_over_from TEXT, DROP CONSTRAINT adapters_state_check, "
    "ADD CONSTRAINT adapters_state_check CHECK (state IN ('reserved', 'recorded', 'void'))",
};
constexpr const char *kAlterAfterPools3[] = {
    "ALTER TABLE pools ALTER COLUMN next_mac SET NOT NULL, ALTER COLUMN warn_below SET NOT NULL, "
    "ADD CONSTRAINT pools_warn_below_check CHECK (warn_below >= 0), "
    "ADD CONSTRAINT pools_next_mac_check CHECK (next_mac >= first_mac AND next_mac <= last_mac + 1)",
};

// How the export shows a column's value.
enum class Shown {
  Text,   // as stored
  Number, // a JSON number
  Mac,    // a 48-bit number as 12 hexadecimal digits
};
struct Column {
  const char *sName;
  Shown shown;
  int64_t nSince = 1; // the schema version that added it
};
// The export's columns, in its order: its statement reads them in this
// order, so a row's value of kColumns[c] is at position c.
constexpr Column kColumns[] = {
    {.sName = "serial", .shown = Shown::Text},
    {.sName = "part", .shown = Shown::Text},
    {.sName = "pcb", .shown = Shown::Text},
    {.sName = "ports", .shown = Shown::Number},
    {.sName = "base_mac", .shown = Shown::Mac},
    {.sName = "state", .shown = Shown::Text},
    {.sName = "reserved_station", .shown = Shown::Text},
    {.sName = "reserved_at", .shown = Shown::Text},
    {.sName = "station", .shown = Shown::Text},
    {.sName = "recorded_at", .shown = Shown::Text},
    {.sName = "image_sha256", .shown = Shown::Text},
    {.sName = "voided_at", .shown = Shown::Text, .nSince = 3},
    {.sName = "void_reason", .shown = Shown::Text, .nSince = 3},
    {.sName = "taken_over_from", .shown = Shown::Text, .nSince = 3},
};

// What each state of an adapter's row means to the export's filters: the
// time it took that state (--since, --until) and the station whose row it
// is (--station): the reserving one while reserved, then the one that
// recorded it, or voided it.
struct StateColumns {
  const char *sState;
  const char *sTime;
  const char *sStation;
};
constexpr StateColumns kStates[] = {
    {.sState = "reserved", .sTime = "reserved_at", .sStation = "reserved_station"},
    {.sState = "recorded", .sTime = "recorded_at", .sStation = "station"},
    {.sState = "void", .sTime = "voided_at", .sStation = "station"},
};

// The image's values that make it the same image, padding aside.
constexpr const char *kIdentityKeywords[] = {"PN", "V1", "SN", "VA", "V2", "V3", "V4", "V5"};

Outcome refused(std::string what, std::string why) {
  return failed(kRefused, std::move(what), std::move(why));
}

std::string newerThanThis(int64_t nVersion) {
  return "a ledger of version " + std::to_string(nVersion) + ", newer than this recordVPD's " +
         std::to_string(kSchemaVersion) + "; use a newer recordVPD";
}

// body as one transaction, committed when its outcome is done.
Outcome transaction(Database &db, Access access, const std::function<Outcome()> &body) {
  Outcome outcome;
  db.transact(access, [&] {
    outcome = body();
    return outcome.status == kDone ? Ending::Commit : Ending::RollBack;
  });
  return outcome;
}

Outcome alreadyALedger(const Database &db) {
  Outcome outcome = done();
  outcome.noteWhat = db.name();
  outcome.note = "already a ledger; nothing changed";
  return outcome;
}

// Every command but init and upgrade begins here: a ledger whose schema this
// program reads, and, to write, one of its own version.
std::optional<Outcome> unusable(Database &db, Access access) {
  if (!db.hasSchema())
    return failed(kError, db.name(), sNoLedger);
  const int64_t nVersion = db.schemaVersion();
  if (nVersion > kSchemaVersion)
    return failed(kError, db.name(), newerThanThis(nVersion));
  if (access != Access::Read && nVersion < kSchemaVersion)
    return failed(kError, db.name(),
                  "a ledger of version " + std::to_string(nVersion) +
                      ", which this recordVPD reads but "
                      "writes only at version " +
                      std::to_string(kSchemaVersion) +
                      "; run 'recordVPD upgrade' as "
                      "the ledger's owner");
  return std::nullopt;
}

// body as one transaction on a ledger that access may use; every command
// but init, upgrade and export (which first checks its output) begins so.
Outcome ledgerTransaction(Database &db, Access access, const std::function<Outcome()> &body) {
  return transaction(db, access, [&] {
    if (std::optional<Outcome> missing = unusable(db, access))
      return *missing;
    return body();
  });
}

uint64_t macOf(const Row &row, std::string_view column) {
  return static_cast<uint64_t>(row.get<int64_t>(column));
}

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm;
  char text[32];
  ::gmtime_r(&now, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string poolName(uint64_t first, uint64_t last) {
  return "pool " + plumbing::macText(first) + " " + plumbing::macText(last);
}

// The value of a field, its trailing blanks and zero bytes aside.
std::string valueOf(const check::Field *field) {
  if (!field)
    return {};
  return withoutPadding(field->bytes);
}

// Two part numbers as the image would hold them: a reservation made before
// the names were checked may carry a blank at its end.
bool samePart(const std::optional<std::string> &reserved, const std::string &part) {
  return !reserved || withoutPadding(*reserved) == withoutPadding(part);
}

std::string identityOf(const check::Decoded &decoded) {
  std::string identity;
  for (const char *keyword : kIdentityKeywords)
    identity += std::string(keyword) + "=" + valueOf(decoded.find(keyword)) + "\n";
  return identity;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int nDigest = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &nDigest, EVP_sha256(), nullptr) != 1)
    throw DatabaseError("SHA-256 is not available");
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < nDigest; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// One value as the CSV shows it (RFC 4180, a field not known yet empty, a
// field stored before names were checked that a spreadsheet would take for a
// formula prefixed with a quote) or the JSON (the port count a number, a
// field not known yet null, every other value a JSON string of the shared
// escape, so that bytes of any kind make valid JSON).
void appendShown(std::string &out, const Row &row, size_t c, bool bJson) {
  const std::optional<std::string_view> value = row.at(c);
  if (!value) {
    if (bJson)
      out += "null";
    return;
  }
  switch (kColumns[c].shown) {
  case Shown::Mac: {
    const std::string digits = plumbing::macText(static_cast<uint64_t>(row.integerAt(c)));
    if (bJson)
      out += '"';
    out += digits;
    if (bJson)
      out += '"';
    return;
  }
  case Shown::Number:
    if (bJson) {
      char digits[24];
      const auto [end, err] = std::to_chars(digits, digits + sizeof digits, row.integerAt(c));
      out.append(digits, end);
      return;
    }
    break;
  case Shown::Text:
    break;
  }
  if (bJson)
    plumbing::appendJsonString(out, *value);
  else
    plumbing::appendSpreadsheetCsvField(out, *value);
}

void csvHeader(std::string &out) {
  for (size_t c = 0; c < std::size(kColumns); ++c) {
    if (c)
      out += ',';
    out += kColumns[c].sName;
  }
  out += "\r\n";
}

void csvRow(std::string &out, const Row &row, size_t) {
  for (size_t c = 0; c < std::size(kColumns); ++c) {
    if (c)
      out += ',';
    appendShown(out, row, c, false);
  }
  out += "\r\n";
}

void csvEnd(std::string &, size_t) {}

void jsonHeader(std::string &) {}

// Each member's name and what comes before it, made once.
const std::vector<std::string> &jsonKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> made;
    for (size_t c = 0; c < std::size(kColumns); ++c) {
      std::string key = c ? ",\n    " : "\n    ";
      plumbing::appendJsonString(key, kColumns[c].sName);
      made.push_back(key + ": ");
    }
    return made;
  }();
  return keys;
}

// One object per row, its members in the columns' order, two blanks deeper
// at each level, as the export has always been laid out; no rows are [].
void jsonRow(std::string &out, const Row &row, size_t nRow) {
  out += nRow ? ",\n  {" : "[\n  {";
  const std::vector<std::string> &keys = jsonKeys();
  for (size_t c = 0; c < std::size(kColumns); ++c) {
    out += keys[c];
    appendShown(out, row, c, true);
  }
  out += "\n  }";
}

void jsonEnd(std::string &out, size_t nRows) {
  out += nRows ? "\n]\n" : "[]\n";
}

// A form of the export: what comes before the rows, each row (numbered from
// 0), and what ends them.
struct Form {
  void (*begin)(std::string &out);
  void (*row)(std::string &out, const Row &row, size_t nRow);
  void (*end)(std::string &out, size_t nRows);
};
constexpr Form kCsv = {.begin = csvHeader, .row = csvRow, .end = csvEnd};
constexpr Form kJson = {.begin = jsonHeader, .row = jsonRow, .end = jsonEnd};

// A column of the export as the statement of a ledger of nVersion reads it:
// one that the ledger's version does not keep is NULL.
std::string columnSql(std::string_view name, int64_t nVersion) {
  for (const Column &column : kColumns)
    if (column.sName == name && column.nSince > nVersion)
      return "NULL";
  return std::string(name);
}

// The statement of the export's rows, its columns those of kColumns.
std::string selectAdapters(Database &db) {
  const int64_t nVersion = db.schemaVersion();
  std::string sql = "SELECT ";
  for (size_t c = 0; c < std::size(kColumns); ++c) {
    const std::string column = columnSql(kColumns[c].sName, nVersion);
    sql += (c ? ", " : "") + column +
           (column != kColumns[c].sName ? std::string(" AS ") + kColumns[c].sName : "");
  }
  return sql + " FROM adapters";
}

// The state's column of the table, as an SQL expression over the row.
std::string byState(const char *StateColumns::*column, int64_t nVersion) {
  std::string sql = "CASE state";
  for (const StateColumns &state : kStates)
    sql += std::string(" WHEN '") + state.sState + "' THEN " + columnSql(state.*column, nVersion);
  return sql + " END";
}

// The statement of an export and its bound values: each filter given a
// condition on the row.
std::string exportStatement(Database &db, const ExportRequest &request, std::vector<Param> &params) {
  const int64_t nVersion = db.schemaVersion();
  const struct {
    const std::optional<std::string> &value;
    std::string sql;
  } kConditions[] = {
      {.value = request.since, .sql = byState(&StateColumns::sTime, nVersion) + " >= "},
      {.value = request.until, .sql = byState(&StateColumns::sTime, nVersion) + " < "},
      {.value = request.station, .sql = byState(&StateColumns::sStation, nVersion) + " = "},
      {.value = request.state, .sql = "state = "},
      {.value = request.part, .sql = "part = "},
  };
  std::string sql = selectAdapters(db);
  for (const auto &condition : kConditions) {
    if (!condition.value)
      continue;
    params.emplace_back(*condition.value);
    sql += (params.size() == 1 ? " WHERE " : " AND ") + condition.sql + "$" + std::to_string(params.size());
  }
  return sql + " ORDER BY serial";
}

// A new block of nPorts addresses: at the high-water mark of the first pool
// with room for it. A pool with fewer addresses left keeps them for a
// smaller block.
struct Block {
  uint64_t pool, base;
};
std::optional<Block> freeBlock(Database &db, unsigned nPorts) {
  const Rows pools = db.query("SELECT first_mac, next_mac FROM pools WHERE last_mac - next_mac + 1 >= $1 "
                              "ORDER BY first_mac LIMIT 1",
                              {static_cast<int64_t>(nPorts)});
  if (pools.empty())
    return std::nullopt;
  return Block{.pool = macOf(pools[0], "first_mac"), .base = macOf(pools[0], "next_mac")};
}

// The default threshold of a pool's free addresses: the larger of 1 % of it
// and 1,000.
uint64_t defaultWarnBelow(uint64_t first, uint64_t last) {
  return std::max<uint64_t>((last - first + 1) / 100, 1000);
}

// The addresses left in the pools with room, when fewer than the highest
// threshold among them (or among all pools, when none has room): what next
// warns of.
std::optional<uint64_t> fewAddressesLeft(Database &db) {
  uint64_t nFree = 0, nThreshold = 0, nThresholdOfAll = 0;
  for (const Row &pool : db.query("SELECT last_mac - next_mac + 1 AS free, warn_below FROM pools")) {
    const auto nPoolFree = static_cast<uint64_t>(pool.get<int64_t>("free"));
    const auto nWarnBelow = static_cast<uint64_t>(pool.get<int64_t>("warn_below"));
    nThresholdOfAll = std::max(nThresholdOfAll, nWarnBelow);
    if (nPoolFree > 0) {
      nFree += nPoolFree;
      nThreshold = std::max(nThreshold, nWarnBelow);
    }
  }
  if (nFree == 0)
    nThreshold = nThresholdOfAll;
  if (nFree < nThreshold)
    return nFree;
  return std::nullopt;
}

// next_mac and warn_below of every pool of a ledger before version 3: above
// the highest address handed out from it, and the default threshold.
void markPools(Database &db) {
  for (const Row &pool : db.query("SELECT first_mac, last_mac, (SELECT max(mac) FROM addresses a WHERE a.mac "
                                  "BETWEEN p.first_mac AND p.last_mac) AS top FROM pools p")) {
    const uint64_t first = macOf(pool, "first_mac"), last = macOf(pool, "last_mac");
    const std::optional<int64_t> top = pool.get<std::optional<int64_t>>("top");
    const uint64_t next = top ? static_cast<uint64_t>(*top) + 1 : first;
    db.query("UPDATE pools SET next_mac = $2, warn_below = $3 WHERE first_mac = $1",
             {static_cast<int64_t>(first), static_cast<int64_t>(next),
              static_cast<int64_t>(defaultWarnBelow(first, last))});
  }
}

// A table of a ledger before version 3 made again to the current schema: a
// CHECK of SQLite's cannot be altered. Foreign keys are not enforced
// meanwhile, so the addresses that refer to adapters stay.
void rebuild(Database &db, const Table &table, const char *sColumns, const char *sValues) {
  const std::string name = table.sName, staged = name + "_v" + std::to_string(kSchemaVersion);
  db.query(createTable(table, staged));
  db.query("INSERT INTO " + staged + " (" + sColumns + ") SELECT " + sValues + " FROM " + name);
  db.query("DROP TABLE " + name);
  db.query("ALTER TABLE " + staged + " RENAME TO " + name);
}

void upgradeTo3(Database &db) {
  if (db.altersInPlace()) {
    for (const char *statement : kAlterTo3)
      db.query(statement);
  } else {
    rebuild(db, kSchema[0], "first_mac, last_mac, next_mac, warn_below", "first_mac, last_mac, first_mac, 0");
    rebuild(db, kSchema[1], kAdaptersBefore3, kAdaptersBefore3);
  }
  markPools(db);
  if (db.altersInPlace())
    for (const char *statement : kAlterAfterPools3)
      db.query(statement);
}

// A MAC address written as six pairs of digits with ':' or '-' between
// them, as 12 digits; any other key as it is.
std::string withoutSeparators(const std::string &key) {
  if (key.size() != 17)
    return key;
  std::string digits;
  for (size_t i = 0; i < key.size(); ++i) {
    if (i % 3 == 2) {
      if (key[i] != key[2] || (key[i] != ':' && key[i] != '-'))
        return key;
    } else {
      digits += key[i];
    }
  }
  return digits;
}

// "1 port", "4 ports".
std::string count(int64_t n, const char *sOne, const char *sMany) {
  return std::to_string(n) + " " + (n == 1 ? sOne : sMany);
}

// A station's hold on an adapter's row, as refusals name it: the station and
// time of the row's columns.
std::string heldBy(const Row &row, const char *sHow, const char *sStation, const char *sTime) {
  return std::string(sHow) + " by station " +
         row.get<std::optional<std::string>>(sStation).value_or("(unknown)") + " at " +
         row.get<std::optional<std::string>>(sTime).value_or("an unknown time");
}
std::string reservedBy(const Row &row) {
  return heldBy(row, "reserved", "reserved_station", "reserved_at");
}
std::string recordedBy(const Row &row) {
  return heldBy(row, "recorded", "station", "recorded_at");
}
// Why an adapter was voided, as refusals give it.
std::string voidedBy(const Row &row) {
  return heldBy(row, "voided", "station", "voided_at") + ": " +
         row.get<std::optional<std::string>>("void_reason").value_or("");
}

// The refusal of a next for an SN the ledger holds, or nullopt when this
// station may have its block: its own reservation, one that no station
// holds yet, or, with --take-over, another station's.
std::optional<Outcome> refuseAgainst(const Row &row, const NextRequest &request) {
  const int64_t nPorts = row.get<int64_t>("ports");
  const std::optional<std::string> part = row.get<std::optional<std::string>>("part");
  const std::string state = row.get<std::string>("state");
  if (state == "void")
    return refused(request.serial, voidedBy(row));
  if (state == "recorded") {
    const std::optional<std::string> recorder = row.get<std::optional<std::string>>("station");
    if (recorder && *recorder != request.station)
      return refused(request.serial, recordedBy(row));
    if (!request.bAgain)
      return refused(request.serial,
                     "already recorded; for the same adapter, --again writes its baseMAC.dat again");
    if (nPorts != request.nPorts)
      return refused(request.serial, "recorded with " + count(nPorts, "port", "ports"));
    if (request.part && !samePart(part, *request.part))
      return refused(request.serial, "recorded for part number " + part.value_or(""));
    return std::nullopt;
  }
  const std::optional<std::string> holder = row.get<std::optional<std::string>>("reserved_station");
  if (holder && *holder != request.station && !request.bTakeOver)
    return refused(request.serial, reservedBy(row));
  if (nPorts != request.nPorts)
    return refused(request.serial, "reserved with " + count(nPorts, "port", "ports"));
  if (request.part && (!part || !samePart(part, *request.part)))
    return refused(request.serial,
                   part ? "reserved for part number " + *part : "reserved without a part number");
  return std::nullopt;
}

// Makes the reservation this station's: one that no station held is taken
// as it is; another station's is moved, at this time, and the outcome's
// note names both stations.
void claimReservation(Database &db, const Row &row, const NextRequest &request, Outcome &outcome) {
  const std::optional<std::string> holder = row.get<std::optional<std::string>>("reserved_station");
  if (holder == request.station)
    return;
  if (!holder) {
    db.query("UPDATE adapters SET reserved_station = $2 WHERE serial = $1",
             {request.serial, request.station});
    return;
  }
  const std::string now = utcNow();
  db.query(
      "UPDATE adapters SET reserved_station = $2, reserved_at = $3, taken_over_from = $4 WHERE serial = $1",
      {request.serial, request.station, now, *holder});
  outcome.noteWhat = request.serial;
  outcome.note = "taken over from station " + *holder + " (reserved at " +
                 row.get<std::optional<std::string>>("reserved_at").value_or("an unknown time") +
                 ") by station " + request.station + " at " + now;
}

// baseMAC.dat for the block at base: written and synced beside its target,
// then renamed in, under the working directory's lock.
bool writeBaseMAC(WorkingDirectory &dir, StagedFile &staged, uint64_t base) {
  const std::string content = "Base MAC: " + plumbing::macText(base) + "\n";
  if (!staged.writeAll(content.data(), content.size()) || !staged.sync())
    return false;
  StagedFile *files[] = {&staged};
  return dir.replaceTargets(files, 1) == nullptr;
}

} // namespace

std::string withoutPadding(std::string value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\0'))
    value.pop_back();
  return value;
}

namespace {

std::optional<std::string> whyNotText(std::string_view text, size_t nMax, bool bEqualsSign) {
  if (!isPrintableAscii(text, nMax))
    return "must be 1 to " + std::to_string(nMax) + " printable ASCII characters";
  if (text.front() == ' ' || text.back() == ' ')
    return "must not begin or end with a blank";
  if (!bEqualsSign && text.find('=') != std::string_view::npos)
    return "must not hold '=': createVPD keeps only what follows the last one";
  // A name holds no '=' at all.
  if (text.front() == '+' || text.front() == '-' || text.front() == '@' || text.front() == '=')
    return std::string("must not begin with ") + (bEqualsSign ? "'=', " : "") +
           "'+', '-' or '@', which a spreadsheet takes for a formula";
  return std::nullopt;
}

} // namespace

std::optional<std::string> whyNotAName(std::string_view text, size_t nMax) {
  return whyNotText(text, nMax, false);
}

std::optional<std::string> whyNotAReason(std::string_view text) {
  return whyNotText(text, nMaxReason, true);
}

bool isPrintableAscii(std::string_view text, size_t nMax) {
  if (text.empty() || text.size() > nMax)
    return false;
  for (char c : text)
    if (c < 0x20 || c > 0x7E)
      return false;
  return true;
}

namespace {

// The ledger made in one transaction, when there is none.
Outcome makeLedger(Database &db, bool &bMade) {
  return transaction(db, Access::Schema, [&] {
    bMade = false;
    const int nTables = db.ledgerTables();
    if (nTables == 3) {
      const int64_t nVersion = db.schemaVersion();
      if (nVersion > kSchemaVersion)
        return failed(kError, db.name(), newerThanThis(nVersion));
      return alreadyALedger(db);
    }
    if (nTables > 0)
      return refused(db.name(), "holds some of the ledger's tables but not all; nothing changed");
    if (const std::optional<std::string> why = db.whyNotNew())
      return refused(db.name(), *why);
    for (const Table &table : kSchema)
      db.query(createTable(table, table.sName));
    db.setSchemaVersion(kSchemaVersion);
    bMade = true;
    return done();
  });
}

} // namespace

Outcome init(Database &db) {
  bool bMade = false;
  Outcome outcome;
  try {
    outcome = makeLedger(db, bMade);
  } catch (const DatabaseError &error) {
    if (error.failure != Failure::Foreign)
      throw;
    return refused(db.name(), "not an SQLite file; init makes a ledger only where there is no file");
  }
  // Another init may have put its ledger in place first: the same ledger.
  if (outcome.status == kDone && bMade && !db.publish())
    return alreadyALedger(db);
  return outcome;
}

Outcome upgrade(Database &db) {
  return transaction(db, Access::Schema, [&] {
    if (!db.hasSchema())
      return failed(kError, db.name(), sNoLedger);
    const int64_t nVersion = db.schemaVersion();
    if (nVersion > kSchemaVersion)
      return failed(kError, db.name(), newerThanThis(nVersion));
    Outcome outcome = done();
    if (nVersion == kSchemaVersion) {
      outcome.noteWhat = db.name();
      outcome.note = "already at version " + std::to_string(kSchemaVersion) + "; nothing changed";
      return outcome;
    }
    // Versions 1 and 2 have the same tables; 2 only recorded its version.
    upgradeTo3(db);
    db.setSchemaVersion(kSchemaVersion);
    outcome.out = "upgraded to version " + std::to_string(kSchemaVersion) + "\n";
    return outcome;
  });
}

Outcome addPool(Database &db, const PoolRequest &request) {
  const uint64_t first = request.first, last = request.last;
  const std::string name = poolName(first, last);
  if (first > last)
    return refused(name, "FIRST is above LAST");
  if (!plumbing::sameFirstOctet(first, last))
    return refused(name, "FIRST and LAST differ in their first octet");
  if (plumbing::isGroupAddress(first))
    return refused(name, "its first octet is odd, so its addresses are group addresses");
  if (first == 0)
    return refused(name, "it holds the address zero");
  const uint64_t nWarnBelow = request.warnBelow.value_or(defaultWarnBelow(first, last));
  return ledgerTransaction(db, Access::Write, [&] {
    const Rows overlap =
        db.query("SELECT first_mac, last_mac, warn_below FROM pools WHERE first_mac <= $2 AND last_mac >= $1 "
                 "ORDER BY first_mac",
                 {static_cast<int64_t>(first), static_cast<int64_t>(last)});
    if (!overlap.empty()) {
      const uint64_t otherFirst = macOf(overlap[0], "first_mac"), otherLast = macOf(overlap[0], "last_mac");
      if (otherFirst != first || otherLast != last)
        return refused(name, "overlaps " + poolName(otherFirst, otherLast));
      // The same pool again, as a rerun after a lost answer gives it.
      Outcome outcome = done();
      outcome.noteWhat = name;
      if (!request.warnBelow ||
          static_cast<uint64_t>(overlap[0].get<int64_t>("warn_below")) == *request.warnBelow) {
        outcome.note = "already a pool; nothing changed";
        return outcome;
      }
      db.query("UPDATE pools SET warn_below = $2 WHERE first_mac = $1",
               {static_cast<int64_t>(first), static_cast<int64_t>(*request.warnBelow)});
      outcome.note =
          "already a pool; its warning now below " + count(*request.warnBelow, "address", "addresses");
      return outcome;
    }
    db.query("INSERT INTO pools (first_mac, last_mac, next_mac, warn_below) VALUES ($1, $2, $1, $3)",
             {static_cast<int64_t>(first), static_cast<int64_t>(last), static_cast<int64_t>(nWarnBelow)});
    return done();
  });
}

Outcome listPools(Database &db, bool bJson) {
  return ledgerTransaction(db, Access::Read, [&] {
    const bool bMarked = db.schemaVersion() >= 3;
    Outcome outcome = done(bJson ? "[" : "");
    const Rows pools = db.query(
        bMarked
            ? "SELECT first_mac, last_mac, next_mac - first_mac AS used, warn_below FROM pools ORDER BY "
              "first_mac"
            // A ledger before version 3 counts what it handed out.
            : "SELECT p.first_mac, p.last_mac, (SELECT count(*) FROM addresses a WHERE a.mac BETWEEN "
              "p.first_mac AND p.last_mac) AS used, NULL AS warn_below FROM pools p ORDER BY p.first_mac");
    for (size_t i = 0; i < pools.size(); ++i) {
      const Row &pool = pools[i];
      const uint64_t first = macOf(pool, "first_mac"), last = macOf(pool, "last_mac");
      const auto nUsed = static_cast<uint64_t>(pool.get<int64_t>("used"));
      const uint64_t nFree = last - first + 1 - nUsed;
      const std::optional<int64_t> warnBelow = pool.get<std::optional<int64_t>>("warn_below");
      const uint64_t nWarnBelow =
          warnBelow ? static_cast<uint64_t>(*warnBelow) : defaultWarnBelow(first, last);
      if (bJson) {
        outcome.out += std::string(i ? ",\n  " : "\n  ") + "{\"first\": \"" + plumbing::macText(first) +
                       "\", \"last\": \"" + plumbing::macText(last) +
                       "\", \"used\": " + std::to_string(nUsed) + ", \"free\": " + std::to_string(nFree) +
                       ", \"warn_below\": " + std::to_string(nWarnBelow) + "}";
      } else {
        outcome.out += plumbing::macText(first) + " " + plumbing::macText(last) + " used " +
                       std::to_string(nUsed) + " free " + std::to_string(nFree) + " warn below " +
                       std::to_string(nWarnBelow) + "\n";
      }
    }
    if (bJson)
      outcome.out += pools.empty() ? "]\n" : "\n]\n";
    return outcome;
  });
}

Outcome next(Database &db, WorkingDirectory &dir, const NextRequest &request) {
  // Staged before the reservation: a directory where this user cannot
  // replace baseMAC.dat (another operator's file, no right to write there)
  // stops the command before a block is held for an adapter that never gets it.
  struct stat st;
  if (::lstat(sBaseMACFileName, &st) == 0 && S_ISDIR(st.st_mode)) {
    printErrno(sBaseMACFileName, EISDIR);
    return failed(kError);
  }
  StagedFile staged(sBaseMACFileName);
  if (!staged.isOpen())
    return failed(kError); // the reason is printed
  uint64_t base = 0;
  Outcome outcome = ledgerTransaction(db, Access::Write, [&] {
    const Rows known =
        db.query("SELECT ports, base_mac, state, part, reserved_station, reserved_at, station, "
                 "recorded_at, voided_at, void_reason FROM adapters WHERE serial = $1",
                 {request.serial});
    Outcome claimed = done();
    if (!known.empty()) {
      if (auto refusal = refuseAgainst(known[0], request))
        return *refusal;
      if (known[0].get<std::string>("state") == "recorded") {
        claimed.noteWhat = request.serial;
        claimed.note = "already recorded; baseMAC.dat written again for the same adapter";
      } else {
        claimReservation(db, known[0], request, claimed);
      }
      base = macOf(known[0], "base_mac");
    } else {
      const std::optional<Block> block = freeBlock(db, request.nPorts);
      if (!block)
        return refused(request.serial,
                       "no pool has room for " + count(request.nPorts, "address", "addresses"));
      base = block->base;
      db.query("UPDATE pools SET next_mac = $2 WHERE first_mac = $1",
               {static_cast<int64_t>(block->pool), static_cast<int64_t>(base + request.nPorts)});
      db.query("INSERT INTO adapters (serial, part, ports, base_mac, state, reserved_station, reserved_at) "
               "VALUES ($1, $2, $3, $4, 'reserved', $5, $6)",
               {request.serial, request.part ? Param(*request.part) : Param(nullptr),
                static_cast<int64_t>(request.nPorts), static_cast<int64_t>(base), request.station, utcNow()});
      for (unsigned port = 0; port < request.nPorts; ++port)
        db.query("INSERT INTO addresses (mac, serial, port) VALUES ($1, $2, $3)",
                 {static_cast<int64_t>(plumbing::portAddress(base, port)), request.serial,
                  static_cast<int64_t>(port + 1)});
      if (const std::optional<uint64_t> nLeft = fewAddressesLeft(db))
        claimed.warning =
            count(static_cast<int64_t>(*nLeft), "address", "addresses") + " left in the pools with room";
    }
    claimed.out = plumbing::macText(base) + "\n";
    return claimed;
  });
  // The transaction is short and holds no lock while this station syncs its
  // file: baseMAC.dat is the old one or the ledger's block for this SN, and
  // a run killed before the rename is repaired by the same next again.
  if (outcome.status != kDone)
    return outcome;
  if (!writeBaseMAC(dir, staged, base)) {
    Outcome unwritten = failed(kError); // the reason is printed
    unwritten.noteWhat = outcome.noteWhat;
    unwritten.note = outcome.note;
    unwritten.warning = outcome.warning;
    return unwritten;
  }
  return outcome;
}

Outcome record(Database &db, const RecordRequest &request) {
  const check::Decoded decoded = check::checkSource(request.file, request.bytes, check::Rules{});
  if (!decoded.valid()) {
    // One line per error, as the checker found them.
    for (const check::Finding &finding : decoded.findings)
      if (finding.severity == check::Severity::Error)
        printShownReason(request.file.c_str(), std::string(finding.message).c_str());
    return failed(kRefused);
  }
  const std::string serial = valueOf(decoded.find("SN")), part = valueOf(decoded.find("PN")),
                    pcb = valueOf(decoded.find("V1")), identity = identityOf(decoded);
  const std::optional<uint64_t> base = plumbing::parseMac(valueOf(decoded.find("V2")));
  // The checker passed [VA] as a digit; without one the count is 0.
  const std::string ports = valueOf(decoded.find("VA"));
  const unsigned nPorts = ports.size() == 1 && ports[0] >= '0' && ports[0] <= '9' ? ports[0] - '0' : 0;
  const std::string sha256 = sha256Hex(request.bytes);
  return ledgerTransaction(db, Access::Write, [&] {
    const Rows known = db.query("SELECT ports, base_mac, state, part, image_fields, reserved_station, "
                                "reserved_at, station, recorded_at, voided_at, void_reason FROM adapters "
                                "WHERE serial = $1",
                                {serial});
    if (known.empty())
      return refused(serial, "not reserved");
    const Row &row = known[0];
    const std::string state = row.get<std::string>("state");
    if (state == "void")
      return refused(serial, voidedBy(row));
    if (state == "recorded") {
      // Another station's adapter of this serial, however alike the
      // images: two adapters burned with one serial and one block.
      const std::optional<std::string> recorder = row.get<std::optional<std::string>>("station");
      if (recorder && *recorder != request.station)
        return refused(serial, recordedBy(row));
      if (row.get<std::optional<std::string>>("image_fields") == identity)
        return done("already recorded " + serial + "\n");
      return refused(serial, "recorded with another image");
    }
    // A reservation no station holds is this one's to record.
    const std::optional<std::string> holder = row.get<std::optional<std::string>>("reserved_station");
    if (holder && *holder != request.station)
      return refused(serial, reservedBy(row));
    const uint64_t reservedBase = macOf(row, "base_mac");
    const int64_t nReservedPorts = row.get<int64_t>("ports");
    const std::optional<std::string> reservedPart = row.get<std::optional<std::string>>("part");
    if (!base || *base != reservedBase)
      return refused(serial, "reserved with base " + plumbing::macText(reservedBase) + ", the image has " +
                                 valueOf(decoded.find("V2")));
    if (nPorts != nReservedPorts)
      return refused(serial, "reserved with " + count(nReservedPorts, "port", "ports") + ", the image has " +
                                 std::to_string(nPorts));
    if (!samePart(reservedPart, part))
      return refused(serial, "reserved for part number " + *reservedPart + ", the image has " + part);
    db.query("UPDATE adapters SET part = $2, pcb = $3, state = 'recorded', station = $4, recorded_at = $5, "
             "image_sha256 = $6, image_fields = $7 WHERE serial = $1",
             {serial, part, pcb, request.station, utcNow(), sha256, identity});
    return done("recorded " + serial + "\n");
  });
}

Outcome voidAdapter(Database &db, const VoidRequest &request) {
  return ledgerTransaction(db, Access::Write, [&] {
    const Rows known =
        db.query("SELECT state, reserved_station, reserved_at, station, recorded_at, voided_at, "
                 "void_reason FROM adapters WHERE serial = $1",
                 {request.serial});
    if (known.empty())
      return refused(request.serial, "not reserved");
    const Row &row = known[0];
    const std::string state = row.get<std::string>("state");
    if (state == "recorded")
      return refused(request.serial, recordedBy(row) + "; a recorded adapter cannot be voided");
    if (state == "void") {
      // A rerun after a lost answer: the reservation is ended all the same.
      Outcome outcome = done("voided " + request.serial + "\n");
      outcome.noteWhat = request.serial;
      outcome.note = "already " + voidedBy(row);
      return outcome;
    }
    const std::optional<std::string> holder = row.get<std::optional<std::string>>("reserved_station");
    const bool bOthers = holder && *holder != request.station;
    if (bOthers && !request.bTakeOver)
      return refused(request.serial, reservedBy(row));
    db.query("UPDATE adapters SET state = 'void', station = $2, voided_at = $3, void_reason = $4, "
             "taken_over_from = COALESCE($5, taken_over_from) WHERE serial = $1",
             {request.serial, request.station, utcNow(), request.reason,
              bOthers ? Param(*holder) : Param(nullptr)});
    return done("voided " + request.serial + "\n");
  });
}

Outcome find(Database &db, const std::string &key, bool bJson) {
  return ledgerTransaction(db, Access::Read, [&] {
    std::string serial = key;
    if (const std::optional<uint64_t> mac = plumbing::parseMac(withoutSeparators(key))) {
      const Rows owner =
          db.query("SELECT serial FROM addresses WHERE mac = $1", {static_cast<int64_t>(*mac)});
      if (!owner.empty())
        serial = owner[0].get<std::string>("serial");
    }
    const Rows rows = db.query(selectAdapters(db) + " WHERE serial = $1", {serial});
    if (rows.empty())
      return refused(key, "not found");
    const Form &form = bJson ? kJson : kCsv;
    Outcome outcome = done();
    form.begin(outcome.out);
    form.row(outcome.out, rows[0], 0);
    form.end(outcome.out, 1);
    return outcome;
  });
}

Outcome exportAdapters(Database &db, const ExportRequest &request, plumbing::OutputBuffer &out) {
  const Form &form = request.bJson ? kJson : kCsv;
  size_t nRows = 0;
  return transaction(db, Access::Read, [&]() -> Outcome {
    // A run again after a conflict or a lost connection starts afresh while
    // nothing has gone out; once rows have, it would write them twice.
    if (out.written() > 0)
      throw DatabaseError("the ledger's transaction failed after " +
                          count(static_cast<int64_t>(nRows), "adapter", "adapters") +
                          " went out; the output may be incomplete");
    out.text().clear();
    nRows = 0;
    if (auto missing = unusable(db, Access::Read))
      return *missing;
    std::vector<Param> params;
    const std::string sql = exportStatement(db, request, params);
    form.begin(out.text());
    try {
      db.each(sql, params, [&](const Row &row) {
        form.row(out.text(), row, nRows++);
        return out.drain();
      });
    } catch (const DatabaseError &error) {
      if (out.written() == 0)
        throw;
      throw DatabaseError(std::string(error.what()) + "; the export stopped after " +
                          count(static_cast<int64_t>(nRows), "adapter", "adapters") +
                          ", its output incomplete");
    }
    form.end(out.text(), nRows);
    if (!out.flush())
      return failed(kError); // the reason is printed at exit
    return done();
  });
}

} // namespace ledger
