// The shared engine: one PostgreSQL database for a line of stations.
// Transactions are SERIALIZABLE, so two stations racing for one block or one
// serial number cannot both win; the loser's transaction runs again.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The SQLSTATEs a transaction may meet and what each means to the caller: a
// serialization failure and a deadlock are races with another transaction,
// run again; a unique key violation under the writers' lock is a constraint
// failure, reported.
struct StateMeaning {
  const char *sState;
  Failure failure;
};
// The advisory lock that inits and upgrades take: "recordVP" in ASCII.
constexpr int64_t kSchemaLock = 0x7265636f72645650;

constexpr StateMeaning kStates[] = {
    {.sState = "40001", .failure = Failure::Conflict},
    {.sState = "40P01", .failure = Failure::Conflict},
    {.sState = "42P01", .failure = Failure::NoTable},
};

Failure failureOf(const char *sState) {
  if (!sState)
    return Failure::Other;
  for (const StateMeaning &meaning : kStates)
    if (std::string_view(sState) == meaning.sState)
      return meaning.failure;
  // Class 23: integrity constraint violations.
  return std::string_view(sState).starts_with("23") ? Failure::Constraint : Failure::Other;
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

Rows rowsOf(const PGresult *result) {
  auto names = std::make_shared<std::vector<std::string>>();
  for (int c = 0; c < PQnfields(result); ++c)
    names->emplace_back(PQfname(result, c));
  Rows rows;
  for (int r = 0; r < PQntuples(result); ++r) {
    std::vector<std::optional<std::string>> values;
    for (int c = 0; c < PQnfields(result); ++c)
      if (PQgetisnull(result, r, c))
        values.emplace_back(std::nullopt);
      else
        values.emplace_back(
            std::string(PQgetvalue(result, r, c), static_cast<size_t>(PQgetlength(result, r, c))));
    rows.emplace_back(names, std::move(values));
  }
  return rows;
}

extern "C" void ignoreNotice(void *, const char *) {}

class PostgresDatabase : public Database {
public:
  PostgresDatabase(PGconn *conn, const std::string &url) : Database(displayName(url)), conn(conn) {}
  ~PostgresDatabase() override { PQfinish(conn); }

  void attempt(Access access, const std::function<Ending()> &body) override {
    try {
      if (access == Access::Schema) {
        // Inits and upgrades queue on one lock; each statement after it
        // sees what the one before committed.
        query("BEGIN ISOLATION LEVEL READ COMMITTED");
        query("SELECT pg_advisory_xact_lock($1)", {kSchemaLock});
        query(body() == Ending::Commit ? "COMMIT" : "ROLLBACK");
        return;
      }
      query("BEGIN ISOLATION LEVEL SERIALIZABLE");
      // Writers queue here, as SQLite's BEGIN IMMEDIATE makes them, rather
      // than fail one another's serialization and retry without end. The
      // lock comes before the first query, which takes the snapshot.
      if (access == Access::Write)
        query("LOCK TABLE addresses IN SHARE ROW EXCLUSIVE MODE");
      query(body() == Ending::Commit ? "COMMIT" : "ROLLBACK");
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
      throw DatabaseError(oneLine(sPrimary ? sPrimary : PQerrorMessage(conn)), failureOf(sState));
    }
    return rowsOf(result.get());
  }

  int ledgerTables() override {
    return static_cast<int>(query("SELECT count(*) AS n FROM pg_catalog.pg_tables WHERE schemaname = "
                                  "current_schema() AND tablename IN ('pools', 'adapters', 'addresses')")
                                .at(0)
                                .get<int64_t>("n"));
  }

  int64_t schemaVersion() override {
    const Rows table = query("SELECT count(*) AS n FROM pg_catalog.pg_tables WHERE schemaname = "
                             "current_schema() AND tablename = 'ledger_version'");
    if (table.at(0).get<int64_t>("n") == 0)
      return 1;
    const Rows version = query("SELECT version FROM ledger_version");
    return version.empty() ? 1 : version.at(0).get<int64_t>("version");
  }

  // One row, its key the constant true, so the table holds one version.
  void setSchemaVersion(int64_t nVersion) override {
    query("CREATE TABLE IF NOT EXISTS ledger_version (\n"
          "  one BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (one),\n"
          "  version INTEGER NOT NULL\n"
          ")");
    query("INSERT INTO ledger_version (version) VALUES ($1) ON CONFLICT (one) DO UPDATE SET version = "
          "EXCLUDED.version",
          {nVersion});
  }

private:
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
