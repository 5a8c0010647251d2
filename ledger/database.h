// The ledger's storage: one interface over the two engines, SQLite for one
// station and PostgreSQL for a line of many. Statements are prepared and their
// values bound, never spliced into the SQL; every command is one transaction.
#ifndef LEDGER_DATABASE_H
#define LEDGER_DATABASE_H

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ledger {

// A bound value: SQL NULL, an integer or a text.
using Param = std::variant<std::nullptr_t, int64_t, std::string>;
// A result column as text; nullopt for NULL.
using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;

// A statement the engine refused. A conflict is another writer's doing, and
// the transaction may succeed when run again.
struct DatabaseError : std::runtime_error {
  DatabaseError(const std::string &message, bool bConflict = false, bool bNoTable = false)
      : std::runtime_error(message), bConflict(bConflict), bNoTable(bNoTable) {}
  bool bConflict;
  bool bNoTable; // a table of the ledger is missing: no ledger
};

// What a command's transaction decided: status 0 commits and prints out on
// standard output; any other status rolls back and prints
// "recordVPD: what: why" on standard error (nothing when what is empty,
// because the reason is already printed).
struct Outcome {
  int status = 0;
  std::string out;
  std::string what, why;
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

// Read and Write run on the ledger's tables; Schema creates them.
enum class Access { Read, Write, Schema };

class Database {
public:
  explicit Database(std::string sName) : sName(std::move(sName)) {}
  virtual ~Database() = default;
  // As messages name it: see displayName.
  const std::string &name() const { return sName; }
  // Runs body as one transaction, committed when its outcome is 0. A
  // conflict with another writer (PostgreSQL's serialization failures, an
  // SQLite writer still waiting when its busy timeout ends) runs it again
  // from its start, after a random pause, so body must redo all it did. A
  // DatabaseError that is not retried ends with status 2.
  Outcome transact(Access access, const std::function<Outcome()> &body);
  // One prepared statement with its values bound; its rows.
  Rows query(const std::string &sql, std::initializer_list<Param> params = {}) {
    return execute(sql, params);
  }
  // True when the ledger's tables exist.
  virtual bool hasSchema() = 0;

protected:
  // One run of body in one transaction; a conflict rolls back and throws a
  // DatabaseError with bConflict set.
  virtual Outcome attempt(Access access, const std::function<Outcome()> &body) = 0;
  virtual Rows execute(const std::string &sql, std::initializer_list<Param> params) = 0;

private:
  std::string sName;
};

// The DB of --db or VPD_LEDGER, as messages name it: a PostgreSQL URL with
// its password hidden, or the SQLite file's path.
std::string displayName(const std::string &db);
bool isPostgresUrl(const std::string &db);
// A libpq "key=value" connection string, which --db does not take.
bool isKeyValueString(const std::string &db);

// Opens the ledger. Only bCreate (init) creates an SQLite file, mode 0660. On
// failure prints the reason and returns nullptr.
std::unique_ptr<Database> openSqlite(const std::string &path, bool bCreate);
std::unique_ptr<Database> openPostgres(const std::string &url);

} // namespace ledger

#endif
