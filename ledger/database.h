// The ledger's storage: one interface over the two engines, SQLite for one
// station and PostgreSQL for a line of many. Statements are prepared and their
// values bound, never spliced into the SQL; every command is one transaction.
// Storage returns rows and throws errors; what is printed and the exit status
// are the commands' business.
#ifndef LEDGER_DATABASE_H
#define LEDGER_DATABASE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ledger {

// A bound value: SQL NULL, an integer or a text.
using Param = std::variant<std::nullptr_t, int64_t, std::string>;

// Why a statement or a transaction failed, as far as the caller must know.
enum class Failure {
  Other,
  Conflict,    // another writer's doing: the transaction may succeed when run again
  Constraint,  // the schema refused a row: never run again
  NoTable,     // a table of the ledger is missing: no ledger
  BadValue,    // a stored value is not of its column's type
  Contention,  // conflicts until the retries ran out
  Lost,        // the connection is gone, or the server stopped answering: reconnect, run again
  LockTimeout, // the ledger's lock was not had in time: run again until the wait bound
  Foreign,     // the file is no SQLite file at all
};

struct DatabaseError : std::runtime_error {
  explicit DatabaseError(const std::string &message, Failure failure = Failure::Other)
      : std::runtime_error(message), failure(failure) {}
  Failure failure;
};

// A result row, its values read by column name with a type: int64_t,
// std::string, or either in std::optional when the column may be NULL. A
// NULL read as a plain type, a text that is not a whole integer read as
// int64_t, and a column the statement does not return are DatabaseErrors.
// A reader of many rows finds a column's position once, with indexOf, and
// reads by position.
class Row {
public:
  using Names = std::shared_ptr<const std::vector<std::string>>;
  // Every value NULL until the engine sets it.
  explicit Row(Names names) : names(std::move(names)), values(this->names->size()) {}
  Row(Names names, const std::vector<std::optional<std::string>> &texts) : Row(std::move(names)) {
    for (size_t i = 0; i < texts.size() && i < values.size(); ++i)
      if (texts[i])
        set(i, *texts[i]);
  }

  template <typename T> T get(std::string_view column) const;
  bool isNull(std::string_view column) const { return !at(indexOf(column)); }
  const std::vector<std::string> &columns() const { return *names; }
  size_t indexOf(std::string_view column) const;
  // The value at a position, nullopt for NULL, valid until the row changes.
  std::optional<std::string_view> at(size_t i) const {
    const Value &value = values[i];
    return value.bNull ? std::nullopt : std::optional<std::string_view>(value.text);
  }
  int64_t integerAt(size_t i) const;
  // The engines set a row in place, so that a statement read row by row
  // reuses one row's memory.
  void set(size_t i, std::string_view text) {
    values[i].text.assign(text.data(), text.size());
    values[i].bNull = false;
  }
  void setNull(size_t i) { values[i].bNull = true; }

private:
  struct Value {
    std::string text;
    bool bNull = true;
  };
  std::string_view textAt(size_t i) const;

  Names names;
  std::vector<Value> values;
};

template <> inline std::optional<std::string> Row::get(std::string_view column) const {
  const std::optional<std::string_view> text = at(indexOf(column));
  return text ? std::optional<std::string>(*text) : std::nullopt;
}
template <> inline std::string Row::get(std::string_view column) const {
  return std::string(textAt(indexOf(column)));
}
template <> inline std::optional<int64_t> Row::get(std::string_view column) const {
  const size_t i = indexOf(column);
  if (!at(i))
    return std::nullopt;
  return integerAt(i);
}
template <> inline int64_t Row::get(std::string_view column) const {
  return integerAt(indexOf(column));
}

using Rows = std::vector<Row>;

// Read and Write run on the ledger's tables; Schema creates them.
enum class Access { Read, Write, Schema };
// What a transaction's body decided.
enum class Ending { Commit, RollBack };

// How often a conflicting transaction runs again, and the pause before each
// run: a random one between the bounds.
struct RetryPolicy {
  int nMaxRetries = 20;
  int nMinPauseMs = 1, nMaxPauseMs = 50;
  // Before another try at a connection that could not be made again.
  int nReconnectPauseMs = 250;
};

// What a command's connection to the ledger is for: the station it serves,
// shown to a DBA, and the bound of its waits for the ledger's lock.
struct Session {
  std::string station;
  double nWaitSeconds = 60;
};

class Database {
public:
  explicit Database(std::string sName, double nWaitSeconds = 60)
      : sName(std::move(sName)), lockDeadline(std::chrono::steady_clock::now() +
                                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(nWaitSeconds))) {}
  virtual ~Database() = default;
  // As messages name it: see displayName.
  const std::string &name() const { return sName; }
  // Runs body as one transaction, committed when it returns Ending::Commit.
  // A conflict with another writer (PostgreSQL's serialization failures and
  // deadlocks, an SQLite writer still waiting when its busy timeout ends)
  // runs it again from its start, after a pause, so body must redo all it
  // did; when the retries run out, a DatabaseError of Failure::Contention.
  // Every other DatabaseError goes to the caller at once.
  void transact(Access access, const std::function<Ending()> &body);
  // One prepared statement with its values bound; its rows.
  Rows query(const std::string &sql, std::initializer_list<Param> params = {}) {
    return execute(sql, params);
  }
  // One prepared statement, onRow called with each row as the engine reads
  // it, within the round trip's bound but for the time onRow itself takes
  // (a slow reader of the caller's output): no row is kept, so memory does
  // not grow with the rows. The Row is the same object each time, its
  // values changed. onRow returns false to stop: the statement ends there
  // and the transaction goes on. A failure after some rows throws as any
  // other; a transaction that ran again would call onRow with them again.
  void each(const std::string &sql, const std::vector<Param> &params,
            const std::function<bool(const Row &)> &onRow) {
    stream(sql, params, onRow);
  }
  // How many of the ledger's three tables (pools, adapters, addresses) exist.
  virtual int ledgerTables() = 0;
  bool hasSchema() { return ledgerTables() == 3; }
  // The version of the ledger's schema: 1 for a ledger that records none.
  virtual int64_t schemaVersion() = 0;
  // Within a Schema transaction.
  virtual void setSchemaVersion(int64_t nVersion) = 0;
  // Why init may not make a ledger here though none of its tables exist (an
  // SQLite file that was there before init: emptied, or another program's),
  // or nullopt.
  virtual std::optional<std::string> whyNotNew() { return std::nullopt; }
  // Puts the ledger that init made into use, once its transaction is
  // committed; false when another init put one there first. The Database is
  // not used after.
  virtual bool publish() { return true; }
  // Whether ALTER TABLE changes a table's constraints (PostgreSQL), or the
  // table must be made again (SQLite).
  virtual bool altersInPlace() const = 0;

protected:
  // Runs once over the retry loop, as transact does: for a statement that
  // must be outside any transaction, such as one that sets up the file. A
  // conflict runs it again up to retry.nMaxRetries times; a lost connection
  // too, once reconnect() succeeds, and a lock wait that ran out, while the
  // lock's deadline has not passed.
  void retried(const std::function<void()> &once);
  // A new connection for a lost one; a DatabaseError when there is none.
  virtual void reconnect() { throw DatabaseError("the connection to the ledger is lost"); }
  bool beforeLockDeadline() const { return std::chrono::steady_clock::now() < lockDeadline; }
  // The end of the command's waits for the ledger's lock.
  const std::chrono::steady_clock::time_point &lockDeadlineOf() const { return lockDeadline; }
  // One run of body in one transaction; a failure rolls back and throws.
  virtual void attempt(Access access, const std::function<Ending()> &body) = 0;
  virtual Rows execute(const std::string &sql, std::initializer_list<Param> params) = 0;
  virtual void stream(const std::string &sql, const std::vector<Param> &params,
                      const std::function<bool(const Row &)> &onRow) = 0;

  RetryPolicy retry;

private:
  std::string sName;
  std::chrono::steady_clock::time_point lockDeadline;
};

// The DB of --db or VPD_LEDGER, as messages name it: a PostgreSQL URL as
// libpq parses it, rebuilt with every secret option as ***, or
// "postgresql://..." when libpq cannot parse it; or the SQLite file's path.
std::string displayName(const std::string &db);
// Whether libpq parses the URL.
bool isReadableUrl(const std::string &url);
// The values of the URL's secret options (password, sslpassword...).
std::vector<std::string> secretsOf(const std::string &url);
// message with every secret in it as ***: for libpq's own messages, which
// may quote what they were given.
std::string withoutSecrets(std::string message, const std::vector<std::string> &secrets);
bool isPostgresUrl(const std::string &db);
// A libpq "key=value" connection string, which --db does not take.
bool isKeyValueString(const std::string &db);

// Opens the ledger. Only bCreate (init) creates an SQLite file, mode 0660. On
// failure prints the reason and returns nullptr.
std::unique_ptr<Database> openSqlite(const std::string &path, bool bCreate, const Session &session);
std::unique_ptr<Database> openPostgres(const std::string &url, const Session &session);

} // namespace ledger

#endif
