// The ledger's commands. The database holds what must never happen: an
// address is a primary key, so no block is handed out twice, and a serial
// number is unique. The checks here come first and say why.
#include <array>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "check.h"
#include "database.h"
#include "ledger.h"
#include "plumbing/descriptors.h"
#include "plumbing/escape.h"
#include "plumbing/mac.h"
#include "plumbing/messages.h"
#include "plumbing/staged_file.h"
#include "plumbing/workdir.h"
#include "vpd.h"

using namespace plumbing;

namespace ledger {

namespace {

// The same SQL on both engines. Addresses and bases are 48-bit numbers; times
// are UTC texts such as 2026-12-18T12:00:00Z, which sort as they read.
constexpr const char *kSchema[] = {
    "CREATE TABLE IF NOT EXISTS pools (\n"
    "  first_mac BIGINT PRIMARY KEY,\n"
    "  last_mac BIGINT NOT NULL,\n"
    "  CHECK (first_mac > 0 AND first_mac <= last_mac AND last_mac <= 281474976710655)\n"
    ")",
    "CREATE TABLE IF NOT EXISTS adapters (\n"
    "  serial TEXT PRIMARY KEY,\n"
    "  part TEXT,\n"
    "  pcb TEXT,\n"
    "  ports INTEGER NOT NULL CHECK (ports IN (1, 2, 4)),\n"
    "  base_mac BIGINT NOT NULL UNIQUE,\n"
    "  state TEXT NOT NULL CHECK (state IN ('reserved', 'recorded')),\n"
    "  reserved_station TEXT,\n"
    "  reserved_at TEXT NOT NULL,\n"
    "  station TEXT,\n"
    "  recorded_at TEXT,\n"
    "  image_sha256 TEXT,\n"
    "  image_fields TEXT\n"
    ")",
    "CREATE TABLE IF NOT EXISTS addresses (\n"
    "  mac BIGINT PRIMARY KEY,\n"
    "  serial TEXT NOT NULL REFERENCES adapters (serial),\n"
    "  port INTEGER NOT NULL CHECK (port BETWEEN 1 AND 4),\n"
    "  UNIQUE (serial, port)\n"
    ")",
};

// The export's columns, in its order; base_mac is shown as 12 digits.
constexpr const char *kColumns[] = {
    "serial",           "part",        "pcb",     "ports",       "base_mac",    "state",
    "reserved_station", "reserved_at", "station", "recorded_at", "image_sha256"};
constexpr size_t nBaseColumn = 4, nPortsColumn = 3;
constexpr char sSelectAdapters[] =
    "SELECT serial, part, pcb, ports, base_mac, state, reserved_station, reserved_at, "
    "station, recorded_at, image_sha256 FROM adapters";

// The image's values that make it the same image, padding aside.
constexpr const char *kIdentityKeywords[] = {"PN", "V1", "SN", "VA", "V2", "V3", "V4", "V5"};

Outcome refused(std::string what, std::string why) {
  return failed(kRefused, std::move(what), std::move(why));
}

// Every command but init begins here.
std::optional<Outcome> lacksSchema(Database &db) {
  if (db.hasSchema())
    return std::nullopt;
  return failed(kError, db.name(), sNoLedger);
}

int64_t toInteger(const std::optional<std::string> &text) {
  return text ? std::stoll(*text) : 0;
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
  std::string value = field->bytes;
  while (!value.empty() && (value.back() == ' ' || value.back() == '\0'))
    value.pop_back();
  return value;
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

// A row as the export shows it: the base as 12 digits.
Row shownRow(Row row) {
  if (row[nBaseColumn])
    row[nBaseColumn] = plumbing::macText(static_cast<uint64_t>(toInteger(row[nBaseColumn])));
  return row;
}

// RFC 4180, records ending in CRLF; a field not known yet is empty.
std::string csv(const Rows &rows) {
  std::string out;
  for (size_t c = 0; c < std::size(kColumns); ++c)
    out += std::string(c ? "," : "") + kColumns[c];
  out += "\r\n";
  for (const Row &row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      if (c)
        out += ',';
      if (row[c])
        plumbing::appendCsvField(out, *row[c]);
    }
    out += "\r\n";
  }
  return out;
}

// The port count a number, a field not known yet null, every other value a
// JSON string of the shared escape, so that bytes of any kind make valid JSON.
void appendJsonValue(std::string &out, size_t nColumn, const std::optional<std::string> &value) {
  if (!value)
    out += "null";
  else if (nColumn == nPortsColumn)
    out += std::to_string(toInteger(value));
  else
    plumbing::appendJsonString(out, *value);
}

// One object per row, its members in the columns' order, two blanks deeper
// at each level, as the export has always been laid out.
std::string json(const Rows &rows) {
  if (rows.empty())
    return "[]\n";
  std::string out = "[";
  for (size_t r = 0; r < rows.size(); ++r) {
    out += r ? ",\n  {" : "\n  {";
    for (size_t c = 0; c < rows[r].size(); ++c) {
      out += c ? ",\n    " : "\n    ";
      plumbing::appendJsonString(out, kColumns[c]);
      out += ": ";
      appendJsonValue(out, c, rows[r][c]);
    }
    out += "\n  }";
  }
  out += "\n]\n";
  return out;
}

// The base of a new block of nPorts addresses: above the highest address
// handed out from the first pool with room. Blocks are never given back, so
// each pool fills from its first address up without gaps.
std::optional<uint64_t> freeBlock(Database &db, unsigned nPorts) {
  for (const Row &pool : db.query("SELECT first_mac, last_mac FROM pools ORDER BY first_mac")) {
    const auto first = static_cast<uint64_t>(toInteger(pool[0])),
               last = static_cast<uint64_t>(toInteger(pool[1]));
    const Rows top = db.query("SELECT max(mac) FROM addresses WHERE mac BETWEEN $1 AND $2",
                              {static_cast<int64_t>(first), static_cast<int64_t>(last)});
    const uint64_t base = top[0][0] ? static_cast<uint64_t>(toInteger(top[0][0])) + 1 : first;
    if (base <= last && last - base + 1 >= nPorts)
      return base;
  }
  return std::nullopt;
}

// The reservation of an SN reserved before, or the refusal of the request.
std::optional<Outcome> refuseAgainst(const Row &row, const NextRequest &request) {
  const auto nPorts = static_cast<unsigned>(toInteger(row[0]));
  if (row[2] == "recorded")
    return refused(request.serial, "already recorded");
  if (nPorts != request.nPorts)
    return refused(request.serial, "reserved with " + std::to_string(nPorts) + " ports");
  if (request.part && row[3] != request.part)
    return refused(request.serial,
                   row[3] ? "reserved for part number " + *row[3] : "reserved without a part number");
  return std::nullopt;
}

Outcome stageBaseMAC(std::optional<StagedFile> &staged, uint64_t base) {
  const std::string content = "Base MAC: " + plumbing::macText(base) + "\n";
  staged.emplace(sBaseMACFileName);
  if (!staged->isOpen() || !staged->writeAll(content.data(), content.size()) || !staged->sync())
    return failed(kError); // the reason is printed
  return done(plumbing::macText(base) + "\n");
}

} // namespace

bool isPrintableAscii(std::string_view text, size_t nMax) {
  if (text.empty() || text.size() > nMax)
    return false;
  for (char c : text)
    if (c < 0x20 || c > 0x7E)
      return false;
  return true;
}

Outcome init(Database &db) {
  return db.transact(Access::Schema, [&] {
    for (const char *statement : kSchema)
      db.query(statement);
    return done();
  });
}

Outcome addPool(Database &db, uint64_t first, uint64_t last) {
  const std::string name = poolName(first, last);
  if (first > last)
    return refused(name, "FIRST is above LAST");
  if (!plumbing::sameFirstOctet(first, last))
    return refused(name, "FIRST and LAST differ in their first octet");
  if (plumbing::isGroupAddress(first))
    return refused(name, "its first octet is odd, so its addresses are group addresses");
  if (first == 0)
    return refused(name, "it holds the address zero");
  return db.transact(Access::Write, [&] {
    if (auto missing = lacksSchema(db))
      return *missing;
    const Rows overlap =
        db.query("SELECT first_mac, last_mac FROM pools WHERE first_mac <= $2 AND last_mac >= $1 "
                 "ORDER BY first_mac",
                 {static_cast<int64_t>(first), static_cast<int64_t>(last)});
    if (!overlap.empty())
      return refused(name, "overlaps " + poolName(static_cast<uint64_t>(toInteger(overlap[0][0])),
                                                  static_cast<uint64_t>(toInteger(overlap[0][1]))));
    db.query("INSERT INTO pools (first_mac, last_mac) VALUES ($1, $2)",
             {static_cast<int64_t>(first), static_cast<int64_t>(last)});
    return done();
  });
}

Outcome listPools(Database &db) {
  return db.transact(Access::Read, [&] {
    if (auto missing = lacksSchema(db))
      return *missing;
    Outcome outcome = done();
    for (const Row &pool :
         db.query("SELECT p.first_mac, p.last_mac, (SELECT count(*) FROM addresses a WHERE a.mac "
                  "BETWEEN p.first_mac AND p.last_mac) FROM pools p ORDER BY p.first_mac")) {
      const auto first = static_cast<uint64_t>(toInteger(pool[0])),
                 last = static_cast<uint64_t>(toInteger(pool[1]));
      const auto nUsed = static_cast<uint64_t>(toInteger(pool[2]));
      outcome.out += plumbing::macText(first) + " " + plumbing::macText(last) + " used " +
                     std::to_string(nUsed) + " free " + std::to_string(last - first + 1 - nUsed) + "\n";
    }
    return outcome;
  });
}

Outcome next(Database &db, WorkingDirectory &dir, const NextRequest &request) {
  std::optional<StagedFile> staged;
  Outcome outcome = db.transact(Access::Write, [&] {
    staged.reset();
    if (auto missing = lacksSchema(db))
      return *missing;
    const Rows known =
        db.query("SELECT ports, base_mac, state, part FROM adapters WHERE serial = $1", {request.serial});
    uint64_t base;
    if (!known.empty()) {
      if (auto refusal = refuseAgainst(known[0], request))
        return *refusal;
      base = static_cast<uint64_t>(toInteger(known[0][1]));
    } else {
      const std::optional<uint64_t> block = freeBlock(db, request.nPorts);
      if (!block)
        return refused(request.serial,
                       "no pool has room for " + std::to_string(request.nPorts) + " addresses");
      base = *block;
      db.query("INSERT INTO adapters (serial, part, ports, base_mac, state, reserved_station, reserved_at) "
               "VALUES ($1, $2, $3, $4, 'reserved', $5, $6)",
               {request.serial, request.part ? Param(*request.part) : Param(nullptr),
                static_cast<int64_t>(request.nPorts), static_cast<int64_t>(base),
                request.station ? Param(*request.station) : Param(nullptr), utcNow()});
      for (unsigned port = 0; port < request.nPorts; ++port)
        db.query("INSERT INTO addresses (mac, serial, port) VALUES ($1, $2, $3)",
                 {static_cast<int64_t>(plumbing::portAddress(base, port)), request.serial,
                  static_cast<int64_t>(port + 1)});
    }
    // On the disk before the reservation commits, renamed in after: a run
    // killed between the two leaves the old file, and the same SN again
    // writes the new one.
    return stageBaseMAC(staged, base);
  });
  if (outcome.status != kDone)
    return outcome;
  StagedFile *files[] = {&*staged};
  if (dir.replaceTargets(files, 1) != nullptr)
    return failed(kError); // the reason is printed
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
  const auto nPorts = static_cast<unsigned>(ports.empty() ? 0 : std::stoul(ports));
  const std::string sha256 = sha256Hex(request.bytes);
  return db.transact(Access::Write, [&] {
    if (auto missing = lacksSchema(db))
      return *missing;
    const Rows known = db.query(
        "SELECT ports, base_mac, state, part, image_fields FROM adapters WHERE serial = $1", {serial});
    if (known.empty())
      return refused(serial, "not reserved");
    const Row &row = known[0];
    if (row[2] == "recorded") {
      if (row[4] == identity)
        return done("already recorded " + serial + "\n");
      return refused(serial, "recorded with another image");
    }
    const auto reservedBase = static_cast<uint64_t>(toInteger(row[1]));
    const auto nReservedPorts = static_cast<unsigned>(toInteger(row[0]));
    if (!base || *base != reservedBase)
      return refused(serial, "reserved with base " + plumbing::macText(reservedBase) + ", the image has " +
                                 valueOf(decoded.find("V2")));
    if (nPorts != nReservedPorts)
      return refused(serial, "reserved with " + std::to_string(nReservedPorts) + " ports, the image has " +
                                 std::to_string(nPorts));
    if (row[3] && *row[3] != part)
      return refused(serial, "reserved for part number " + *row[3] + ", the image has " + part);
    db.query("UPDATE adapters SET part = $2, pcb = $3, state = 'recorded', station = $4, recorded_at = $5, "
             "image_sha256 = $6, image_fields = $7 WHERE serial = $1",
             {serial, part, pcb, request.station, utcNow(), sha256, identity});
    return done("recorded " + serial + "\n");
  });
}

Outcome find(Database &db, const std::string &key) {
  return db.transact(Access::Read, [&] {
    if (auto missing = lacksSchema(db))
      return *missing;
    std::string serial = key;
    if (const std::optional<uint64_t> mac = plumbing::parseMac(key)) {
      const Rows owner =
          db.query("SELECT serial FROM addresses WHERE mac = $1", {static_cast<int64_t>(*mac)});
      if (!owner.empty() && owner[0][0])
        serial = *owner[0][0];
    }
    const Rows rows = db.query(std::string(sSelectAdapters) + " WHERE serial = $1", {serial});
    if (rows.empty())
      return refused(key, "not found");
    return done(csv({shownRow(rows[0])}));
  });
}

Outcome exportAll(Database &db, bool bJson) {
  return db.transact(Access::Read, [&] {
    if (auto missing = lacksSchema(db))
      return *missing;
    Rows rows = db.query(std::string(sSelectAdapters) + " ORDER BY base_mac");
    for (Row &row : rows)
      row = shownRow(std::move(row));
    return done(bJson ? json(rows) : csv(rows));
  });
}

} // namespace ledger
