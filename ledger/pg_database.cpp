// The shared engine: one PostgreSQL database for a line of stations.
// Transactions are SERIALIZABLE, so two stations racing for one block or one
// serial number cannot both win; the loser's transaction runs again.
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "database.h"
#include "ledger.h"
#include "plumbing/descriptors.h"
#include "plumbing/messages.h"
#include "plumbing/staged_file.h"
#include "plumbing/workdir.h"

using namespace plumbing;

namespace ledger {

namespace {

// The SQLSTATEs of a race with another transaction: serialization failure,
// deadlock, and a unique key another station took first.
constexpr const char *kConflictStates[] = {"40001", "40P01", "23505"};

constexpr char sUndefinedTable[] = "42P01";

bool isConflict(const char *sState) {
  if (!sState)
    return false;
  for (const char *conflict : kConflictStates)
    if (std::string_view(sState) == conflict)
      return true;
  return false;
}

// libpq's messages run over several lines; a reason is one.
std::string oneLine(std::string message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
    message.pop_back();
  for (size_t i = 0; (i = message.find('\n', i)) != std::string::npos;) {
    const size_t end = message.find_first_not_of(" \t\n", i);
    message.replace(i, end - i, "; ");
  }
  return message;
}

class Result {
public:
  explicit Result(PGresult *result) : result(result) {}
  Result(const Result &) = delete;
  Result &operator=(const Result &) = delete;
  ~Result() { PQclear(result); }
  PGresult *get() const { return result; }

private:
  PGresult *result;
};

extern "C" void ignoreNotice(void *, const char *) {}

class PostgresDatabase : public Database {
public:
  PostgresDatabase(PGconn *conn, const std::string &url) : Database(displayName(url)), conn(conn) {}
  ~PostgresDatabase() override { PQfinish(conn); }

  Outcome attempt(Access access, const std::function<Outcome()> &body) override {
    try {
      query("BEGIN ISOLATION LEVEL SERIALIZABLE");
      // Writers queue here, as SQLite's BEGIN IMMEDIATE makes them, rather
      // than fail one another's serialization and retry without end. The
      // lock comes before the first query, which takes the snapshot.
      if (access == Access::Write && !lockForWriting())
        return failed(kError, name(), sNoLedger);
      Outcome outcome = body();
      query(outcome.status == 0 ? "COMMIT" : "ROLLBACK");
      return outcome;
    } catch (const DatabaseError &) {
      rollBack();
      throw;
    }
  }

  // PQexecParams sends the statement and its values apart (the extended
  // protocol's unnamed prepared statement), each value as text.
  Rows execute(const std::string &sql, std::initializer_list<Param> params) override {
    std::vector<std::string> texts;
    texts.reserve(params.size());
    std::vector<const char *> values;
    for (const Param &param : params) {
      if (const auto *n = std::get_if<int64_t>(&param)) {
        texts.push_back(std::to_string(*n));
        values.push_back(texts.back().c_str());
      } else if (const auto *text = std::get_if<std::string>(&param)) {
        texts.push_back(*text);
        values.push_back(texts.back().c_str());
      } else {
        values.push_back(nullptr);
      }
    }
    const Result result(PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const char *sState = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
      // The server's own sentence, without libpq's "ERROR:" and context.
      const char *sPrimary = PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY);
      throw DatabaseError(oneLine(sPrimary ? sPrimary : PQerrorMessage(conn)), isConflict(sState),
                          sState && std::string_view(sState) == sUndefinedTable);
    }
    Rows rows;
    for (int r = 0; r < PQntuples(result.get()); ++r) {
      Row row;
      for (int c = 0; c < PQnfields(result.get()); ++c)
        if (PQgetisnull(result.get(), r, c))
          row.emplace_back(std::nullopt);
        else
          row.emplace_back(std::string(PQgetvalue(result.get(), r, c),
                                       static_cast<size_t>(PQgetlength(result.get(), r, c))));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  bool hasSchema() override {
    return query(
               "SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = current_schema() AND tablename "
               "IN ('pools', 'adapters', 'addresses')")
               .at(0)
               .at(0) == "3";
  }

private:
  // False when there is no table to lock: a database without the ledger.
  bool lockForWriting() {
    try {
      query("LOCK TABLE addresses IN SHARE ROW EXCLUSIVE MODE");
      return true;
    } catch (const DatabaseError &error) {
      if (!error.bNoTable)
        throw;
    }
    rollBack();
    return false;
  }

  void rollBack() {
    if (PQtransactionStatus(conn) == PQTRANS_IDLE)
      return;
    try {
      query("ROLLBACK");
    } catch (const DatabaseError &) {
      // The connection is gone, and the transaction with it.
    }
  }

  PGconn *conn;
};

} // namespace

std::unique_ptr<Database> openPostgres(const std::string &url) {
  // libpq reads the rest from its usual environment and password file.
  PGconn *conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    printReason(displayName(url).c_str(), oneLine(PQerrorMessage(conn)).c_str());
    PQfinish(conn);
    return nullptr;
  }
  // "already exists, skipping" and the like are no business of the operator.
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  return std::make_unique<PostgresDatabase>(conn, url);
}

} // namespace ledger
