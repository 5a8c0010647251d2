// The shared engine: one PostgreSQL database for a line of stations.
// Writers take the addresses table's lock in SHARE ROW EXCLUSIVE mode, which
// conflicts with itself, before their first query: one writer at a time, its
// REPEATABLE READ snapshot taken after the lock, so it sees all that the
// writers before it committed, and two stations racing for one block or one
// serial number cannot both win. Reads see one snapshot. No transaction takes
// predicate locks, whose shared memory a busy line of SERIALIZABLE
// transactions would use up ("out of shared memory"). Every
// wait is bounded: the server's own timeouts in each transaction, and this
// program's deadline on every round trip, for a server or a network that
// stops answering while the connection stays up.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <libpq-fe.h>
#include <poll.h>

#include "database.h"
#include "ledger.h"
#include "plumbing/messages.h"

using namespace plumbing;

namespace ledger {

namespace {

using Clock = std::chrono::steady_clock;

// The bounds. A connection, TLS and authentication included, is made within
// nConnectSeconds; the kernel gives a dead peer up after tcp_user_timeout,
// and keepalives find one while nothing is sent. In a write transaction the
// server cuts off a station that stays idle for nIdleSeconds, which frees the
// addresses table's lock before those waiting for it (nLockSeconds at most)
// give up; no statement runs longer than nStatementSeconds. This program
// waits nRoundTripSeconds at most for each of the server's answers, however
// it trickles in, a little more than any statement may take, then cancels the
// statement and closes.
constexpr int nConnectSeconds = 10;
constexpr int nIdleSeconds = 10;
constexpr int nLockSeconds = 30;
constexpr int nStatementSeconds = 30;
constexpr int nRoundTripSeconds = nStatementSeconds + 5;
constexpr int nCancelSeconds = 2;
constexpr const char *kConnectionSettings[][2] = {
    {"connect_timeout", "10"},    {"keepalives", "1"},       {"keepalives_idle", "5"},
    {"keepalives_interval", "2"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "10000"},
};
static_assert(nIdleSeconds < nLockSeconds && nLockSeconds <= nStatementSeconds);

// The advisory lock that inits and upgrades take: "recordVP" in ASCII.
constexpr int64_t kSchemaLock = 0x7265636f72645650;

// The SQLSTATEs a transaction may meet and what each means to the caller: a
// serialization failure and a deadlock are races with another transaction,
// run again; a unique key violation under the writers' lock is a constraint
// failure, reported; a lock not had within lock_timeout is waited for again
// while the command's wait lasts; a backend terminated or a server shut
// down is a lost connection.
struct StateMeaning {
  const char *sState;
  Failure failure;
};
constexpr StateMeaning kStates[] = {
    {.sState = "40001", .failure = Failure::Conflict}, {.sState = "40P01", .failure = Failure::Conflict},
    {.sState = "42P01", .failure = Failure::NoTable},  {.sState = "55P03", .failure = Failure::LockTimeout},
    {.sState = "57P01", .failure = Failure::Lost},     {.sState = "57P02", .failure = Failure::Lost},
    {.sState = "57P03", .failure = Failure::Lost},     {.sState = "25P03", .failure = Failure::Lost},
};

// A statement on a table or schema that the role has no grant for.
constexpr char sInsufficientPrivilege[] = "42501";

Failure failureOf(const char *sState) {
  if (!sState)
    return Failure::Other;
  for (const StateMeaning &meaning : kStates)
    if (std::string_view(sState) == meaning.sState)
      return meaning.failure;
  // Class 23: integrity constraint violations; class 08: connection exceptions.
  if (std::string_view(sState).starts_with("23"))
    return Failure::Constraint;
  return std::string_view(sState).starts_with("08") ? Failure::Lost : Failure::Other;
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
  Result(Result &&other) noexcept : result(other.result) { other.result = nullptr; }
  Result(const Result &) = delete;
  Result &operator=(const Result &) = delete;
  ~Result() { PQclear(result); }
  PGresult *get() const { return result; }

private:
  PGresult *result;
};

Row::Names namesOf(const PGresult *result) {
  auto names = std::make_shared<std::vector<std::string>>();
  for (int c = 0; c < PQnfields(result); ++c)
    names->emplace_back(PQfname(result, c));
  return names;
}

void fill(Row &row, const PGresult *result, int r) {
  for (int c = 0; c < PQnfields(result); ++c)
    if (PQgetisnull(result, r, c))
      row.setNull(static_cast<size_t>(c));
    else
      row.set(static_cast<size_t>(c),
              std::string_view(PQgetvalue(result, r, c), static_cast<size_t>(PQgetlength(result, r, c))));
}

Rows rowsOf(const PGresult *result) {
  const Row::Names names = namesOf(result);
  Rows rows;
  for (int r = 0; r < PQntuples(result); ++r) {
    rows.emplace_back(names);
    fill(rows.back(), result, r);
  }
  return rows;
}

// The error of a statement this program cancelled itself.
bool isCancel(const PGresult *result) {
  const char *sState = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return sState && std::string_view(sState) == "57014";
}

// A statement's values as libpq takes them: texts, or nullptr for NULL.
class ParamTexts {
public:
  template <typename Params> explicit ParamTexts(const Params &params) {
    texts.reserve(params.size());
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
  }
  ParamTexts(const ParamTexts &) = delete;
  ParamTexts &operator=(const ParamTexts &) = delete;
  int send(PGconn *conn, const std::string &sql) const {
    return PQsendQueryParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0);
  }

private:
  std::vector<std::string> texts;
  std::vector<const char *> values;
};

extern "C" void ignoreNotice(void *, const char *) {}

// Asks the server to cancel the running statement, waiting nCancelSeconds at
// most: PQcancel opens a connection of its own and has no bound, so it runs
// on a thread that owns what it uses and may outlive the wait.
void cancelWithin(PGconn *conn) {
  PGcancel *cancel = PQgetCancel(conn);
  if (!cancel)
    return;
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool bDone = false;
  };
  auto done = std::make_shared<Done>();
  std::thread([cancel, done] {
    char error[256];
    PQcancel(cancel, error, sizeof error);
    PQfreeCancel(cancel);
    const std::lock_guard<std::mutex> lock(done->mutex);
    done->bDone = true;
    done->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(done->mutex);
  done->cv.wait_for(lock, std::chrono::seconds(nCancelSeconds), [&] { return done->bDone; });
}

// A lock is waited for at most until the command's wait ends, and never
// more than nLockSeconds at once: a reader too, behind a DBA's LOCK TABLE or
// ALTER TABLE.
std::string lockBound(Clock::time_point lockDeadline) {
  const auto nLeftMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(lockDeadline - Clock::now()).count();
  const long long nLockMs = std::max<long long>(1, std::min<long long>(nLockSeconds * 1000LL, nLeftMs));
  return "SET LOCAL lock_timeout = '" + std::to_string(nLockMs) + "ms'; ";
}

// The SET LOCALs that bound a writer's transaction.
std::string writerBounds(Clock::time_point lockDeadline) {
  return "SET LOCAL idle_in_transaction_session_timeout = '" + std::to_string(nIdleSeconds) + "s'; " +
         lockBound(lockDeadline) + "SET LOCAL statement_timeout = '" + std::to_string(nStatementSeconds) +
         "s'; ";
}

// The server's settings a writer's commit depends on, read in its first round trip.
constexpr char sDurability[] =
    "SELECT current_setting('synchronous_commit') AS synchronous_commit, current_setting('fsync') AS fsync";

class PostgresDatabase : public Database {
public:
  PostgresDatabase(const std::string &url, const Session &session)
      : Database(displayName(url), session.nWaitSeconds), url(url),
        applicationName("recordVPD/" + session.station), secrets(secretsOf(url)) {
    if (const char *sPassword = std::getenv("PGPASSWORD"); sPassword && *sPassword)
      secrets.emplace_back(sPassword);
  }
  ~PostgresDatabase() override { PQfinish(conn); }

  // False with the reason printed.
  bool connect() {
    std::string message;
    if (open(message))
      return true;
    printReason(name().c_str(), message.c_str());
    return false;
  }

  void attempt(Access access, const std::function<Ending()> &body) override {
    try {
      begin(access);
      const Ending ending = body();
      simple(ending == Ending::Commit ? "COMMIT" : "ROLLBACK");
    } catch (const DatabaseError &) {
      rollBack();
      throw;
    }
  }

  // PQsendQueryParams sends the statement and its values apart (the
  // extended protocol's unnamed prepared statement), each value as text.
  Rows execute(const std::string &sql, std::initializer_list<Param> params) override {
    const ParamTexts texts(params);
    const std::vector<Result> results = exchange([&] { return texts.send(conn, sql); });
    return rowsOf(last(results));
  }

  // libpq's single-row mode: a result of one row as each arrives, so that
  // nothing of the statement's rows is held but the one being read.
  void stream(const std::string &sql, const std::vector<Param> &params,
              const std::function<bool(const Row &)> &onRow) override {
    const ParamTexts texts(params);
    send([&] { return texts.send(conn, sql) && PQsetSingleRowMode(conn); });
    std::optional<Row> row;
    // Once onRow stops or throws, the statement is cancelled and the rest of
    // its results read and dropped, so that the transaction goes on.
    bool bStopped = false;
    std::exception_ptr thrown;
    std::optional<DatabaseError> failure;
    for (;;) {
      const Result result(nextResult());
      if (!result.get())
        break;
      const ExecStatusType status = PQresultStatus(result.get());
      if (status == PGRES_SINGLE_TUPLE) {
        if (bStopped)
          continue;
        if (!row)
          row.emplace(namesOf(result.get()));
        fill(*row, result.get(), 0);
        try {
          bStopped = !onRow(*row);
        } catch (...) {
          thrown = std::current_exception();
          bStopped = true;
        }
        if (bStopped)
          cancelWithin(conn);
      } else if (status != PGRES_TUPLES_OK && !failure && !(bStopped && isCancel(result.get()))) {
        failure = errorOf(result.get());
      }
    }
    if (thrown)
      std::rethrow_exception(thrown);
    if (failure)
      throw *failure;
  }

  bool altersInPlace() const override { return true; }

  // The tables as this connection's statements name them, wherever its
  // search_path finds them: a role with a schema of its own name still finds
  // the line's ledger in public, and is not told to make a second one.
  int ledgerTables() override {
    return static_cast<int>(
        query("SELECT (to_regclass('pools') IS NOT NULL)::int + (to_regclass('adapters') IS "
              "NOT NULL)::int + (to_regclass('addresses') IS NOT NULL)::int AS n")
            .at(0)
            .get<int64_t>("n"));
  }

  int64_t schemaVersion() override {
    const Rows table = query("SELECT (to_regclass('ledger_version') IS NOT NULL)::int AS n");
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

protected:
  // The server answered this command before, so a refusal now is most
  // likely a restart or a failover: the caller tries again while --wait lasts.
  void reconnect() override {
    PQfinish(conn);
    conn = nullptr;
    std::string message;
    if (!open(message))
      throw DatabaseError(message, Failure::Lost);
  }

private:
  bool open(std::string &message) {
    std::vector<const char *> keys{"dbname"}, values{url.c_str()};
    // After the URL, so that they are the ones in force.
    for (const auto &setting : kConnectionSettings) {
      keys.push_back(setting[0]);
      values.push_back(setting[1]);
    }
    keys.push_back("application_name");
    values.push_back(applicationName.c_str());
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // libpq reads the rest from its usual environment and password file.
    conn = PQconnectdbParams(keys.data(), values.data(), 1);
    if (PQstatus(conn) == CONNECTION_OK) {
      // "already exists, skipping" and the like are no business of the operator.
      PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
      return true;
    }
    message = shown(PQerrorMessage(conn));
    PQfinish(conn);
    conn = nullptr;
    return false;
  }

  // The transaction's first round trip. A writer's bounds, its lock (the
  // addresses table, so that stations queue as SQLite's writers do, rather
  // than fail one another's serialization; the advisory lock of inits for
  // Schema), and the settings its commit depends on, all before the first
  // query takes the snapshot.
  void begin(Access access) {
    if (access == Access::Read) {
      // A long export is no stalled station: no statement bound.
      simple("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; " + lockBound(lockDeadlineOf()) +
             "SET LOCAL statement_timeout = 0");
      return;
    }
    const std::string lock = access == Access::Write
                                 ? "LOCK TABLE addresses IN SHARE ROW EXCLUSIVE MODE; "
                                 : "SELECT pg_advisory_xact_lock(" + std::to_string(kSchemaLock) + "); ";
    // Inits and upgrades see, statement by statement, what the one before
    // them committed.
    const char *sBegin = access == Access::Write ? "BEGIN ISOLATION LEVEL REPEATABLE READ; "
                                                 : "BEGIN ISOLATION LEVEL READ COMMITTED; ";
    // A wait bound shorter than the notice's second and a margin is not said:
    // the answer or the lock's time-out comes first.
    bLockRoundTrip = access == Access::Write && lockDeadlineOf() - Clock::now() > std::chrono::seconds(2);
    const Rows settings = [&] {
      try {
        return simple(sBegin + writerBounds(lockDeadlineOf()) + lock + sDurability);
      } catch (...) {
        bLockRoundTrip = false;
        throw;
      }
    }();
    bLockRoundTrip = false;
    makeDurable(settings.at(0));
  }

  // A commit is on the server's disk when it returns, whatever the server's
  // or the role's settings: synchronous_commit weaker than on (off, local,
  // remote_write) is raised for this transaction, never lowered; a server
  // that does not sync at all is not written.
  void makeDurable(const Row &settings) {
    if (settings.get<std::string>("fsync") != "on")
      throw DatabaseError("the server runs with fsync off, so a commit may not survive its crash; "
                          "recordVPD writes no ledger there");
    const std::string level = settings.get<std::string>("synchronous_commit");
    if (level == "off" || level == "local" || level == "remote_write")
      simple("SET LOCAL synchronous_commit = on");
  }

  // One round trip of the simple protocol: statements without values, the
  // last one's rows.
  Rows simple(const std::string &sql) {
    const std::vector<Result> results = exchange([&] { return PQsendQuery(conn, sql.c_str()); });
    return rowsOf(last(results));
  }

  // The last result, after a DatabaseError for the first that failed.
  const PGresult *last(const std::vector<Result> &results) {
    for (const Result &result : results) {
      const ExecStatusType status = PQresultStatus(result.get());
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw errorOf(result.get());
    }
    if (results.empty())
      throw lost("no answer from the server");
    return results.back().get();
  }

  DatabaseError errorOf(const PGresult *result) {
    const char *sState = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    // The server's own sentence, without libpq's "ERROR:" and context.
    const char *sPrimary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const std::string message = shown(sPrimary ? sPrimary : PQerrorMessage(conn));
    if (PQstatus(conn) == CONNECTION_BAD)
      return DatabaseError(message, Failure::Lost);
    const Failure failure = failureOf(sState);
    // The server names the table or schema; the operator needs to know that
    // the role lacks it, and whose command it is.
    if (sState && std::string_view(sState) == sInsufficientPrivilege)
      return DatabaseError(
          message + ": not granted to role " + PQuser(conn) +
          " (init, upgrade and pool add are for the ledger's owner; a station's role gets the "
          "rest from /usr/share/createvpd-ledger/roles.sql, run again after init and every "
          "upgrade)");
    if (failure == Failure::LockTimeout)
      return DatabaseError("the ledger is locked by another station; pg_stat_activity shows each station's "
                           "application_name, recordVPD/STATION",
                           failure);
    return DatabaseError(message, failure);
  }

  // A message of libpq or the server, as one line without a secret.
  std::string shown(const char *sMessage) const { return withoutSecrets(oneLine(sMessage), secrets); }

  DatabaseError lost(const std::string &why) {
    const std::string message = conn ? shown(PQerrorMessage(conn)) : std::string();
    return DatabaseError(message.empty() ? why : why + ": " + message, Failure::Lost);
  }

  // Sends with send, then collects every result.
  std::vector<Result> exchange(const std::function<int()> &sendOnce) {
    send(sendOnce);
    std::vector<Result> results;
    for (;;) {
      PGresult *result = nextResult();
      if (!result)
        return results;
      results.emplace_back(result);
    }
  }

  void send(const std::function<int()> &sendOnce) {
    if (!conn)
      throw lost("no connection to the server");
    if (!sendOnce())
      throw lost("cannot send to the server");
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(nRoundTripSeconds);
    int nFlush;
    while ((nFlush = PQflush(conn)) == 1)
      waitForServer(POLLIN | POLLOUT, deadline);
    if (nFlush < 0)
      throw lost("cannot send to the server");
  }

  // The next result of the statement sent, nullptr after its last, waiting
  // for the server at most nRoundTripSeconds for the whole of it, however its
  // bytes trickle in. At the bound the statement is cancelled and the
  // connection closed.
  PGresult *nextResult() {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(nRoundTripSeconds);
    while (PQisBusy(conn)) {
      waitForServer(POLLIN, deadline);
      if (!PQconsumeInput(conn))
        throw lost("the connection to the server is lost");
    }
    return PQgetResult(conn);
  }

  // A wait longer than a second for the answer to a writer's LOCK TABLE is
  // another station's turn: said once, as SQLite's busy wait says it.
  void waitForServer(short events, Clock::time_point deadline) {
    struct pollfd fd = {.fd = PQsocket(conn), .events = events, .revents = 0};
    const Clock::time_point said = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      const bool bSay = bLockRoundTrip && !bLockWaitSaid;
      const Clock::time_point until = bSay ? std::min(deadline, said) : deadline;
      const auto nLeftMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      const int n = nLeftMs > 0 ? ::poll(&fd, 1, static_cast<int>(nLeftMs)) : 0;
      if (n > 0)
        return;
      if (n < 0 && errno != EINTR)
        break;
      if (Clock::now() >= deadline)
        break;
      if (bSay && Clock::now() >= said) {
        printNotice("waiting for the ledger's lock");
        bLockWaitSaid = true;
      }
    }
    cancelWithin(conn);
    PQfinish(conn);
    conn = nullptr;
    throw DatabaseError("no answer from the server within " + std::to_string(nRoundTripSeconds) + " s",
                        Failure::Lost);
  }

  void rollBack() {
    if (!conn || PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) == PQTRANS_IDLE)
      return;
    try {
      simple("ROLLBACK");
    } catch (const DatabaseError &) {
      // The connection is gone, and the transaction with it.
    }
  }

  std::string url, applicationName;
  // What no message may show, libpq's own among them.
  std::vector<std::string> secrets;
  PGconn *conn = nullptr;
  // Whether this round trip waits for the writers' lock, and whether the
  // wait was said: once a command.
  bool bLockRoundTrip = false, bLockWaitSaid = false;
};

} // namespace

std::unique_ptr<Database> openPostgres(const std::string &url, const Session &session) {
  // libpq's parser names what it could not read, which may be a secret.
  if (!isReadableUrl(url)) {
    printReason(displayName(url).c_str(), "not a URL that libpq reads");
    return nullptr;
  }
  auto db = std::make_unique<PostgresDatabase>(url, session);
  if (!db->connect())
    return nullptr;
  return db;
}

} // namespace ledger
