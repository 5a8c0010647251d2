// The embedded engine: one SQLite file per station, in WAL mode, synced at
// every commit, writers taking the file's lock at BEGIN so that two commands
// never interleave.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "database.h"
#include "ledger.h"
#include "plumbing/descriptors.h"
#include "plumbing/messages.h"
#include "plumbing/staged_file.h"
#include "plumbing/workdir.h"

using namespace plumbing;

namespace ledger {

namespace {

// A writer waits this long for another writer's transaction to end. SQLite
// polls for the lock, so under many writers one may lose every poll: its
// transaction is then a conflict, run again like PostgreSQL's.
constexpr int nBusyTimeoutMs = 10000;

// SQLite's message, with the system's reason when a system call failed.
std::string sqliteMessage(sqlite3 *db) {
  std::string message = sqlite3_errmsg(db);
  if (const int err = sqlite3_system_errno(db); err != 0)
    message += std::string(" (") + std::strerror(err) + ")";
  return message;
}

Failure failureOf(int rc, std::string_view message) {
  switch (rc & 0xff) {
  case SQLITE_BUSY:
  case SQLITE_LOCKED:
    return Failure::Conflict;
  case SQLITE_CONSTRAINT:
    return Failure::Constraint;
  default:
    return message.starts_with("no such table") ? Failure::NoTable : Failure::Other;
  }
}

class Statement {
public:
  Statement(sqlite3 *db, const std::string &sql) : db(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
      fail();
  }
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;
  ~Statement() { sqlite3_finalize(stmt); }

  // $1, $2... as PostgreSQL numbers them; SQLite takes them as names.
  void bind(int nIndex, const Param &value) {
    char name[16];
    std::snprintf(name, sizeof name, "$%d", nIndex);
    const int i = sqlite3_bind_parameter_index(stmt, name);
    if (i == 0)
      throw DatabaseError(std::string("no parameter ") + name + " in the statement");
    int rc;
    if (const auto *n = std::get_if<int64_t>(&value))
      rc = sqlite3_bind_int64(stmt, i, *n);
    else if (const auto *text = std::get_if<std::string>(&value))
      rc = sqlite3_bind_text(stmt, i, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    else
      rc = sqlite3_bind_null(stmt, i);
    if (rc != SQLITE_OK)
      fail();
  }

  Rows run() {
    Rows rows;
    Row::Names names;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (!names)
        names = columnNames();
      std::vector<std::optional<std::string>> values;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, c));
        if (text)
          values.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
        else
          values.emplace_back(std::nullopt);
      }
      rows.emplace_back(names, std::move(values));
    }
    if (rc != SQLITE_DONE)
      fail();
    return rows;
  }

private:
  Row::Names columnNames() const {
    auto names = std::make_shared<std::vector<std::string>>();
    for (int c = 0; c < sqlite3_column_count(stmt); ++c)
      names->emplace_back(sqlite3_column_name(stmt, c));
    return names;
  }

  [[noreturn]] void fail() {
    const int rc = sqlite3_errcode(db);
    throw DatabaseError(sqliteMessage(db), failureOf(rc, sqlite3_errmsg(db)));
  }

  sqlite3 *db;
  sqlite3_stmt *stmt = nullptr;
};

class SqliteDatabase : public Database {
public:
  SqliteDatabase(sqlite3 *db, const std::string &path) : Database(path), db(db) {}
  ~SqliteDatabase() override { sqlite3_close_v2(db); }

  void attempt(Access access, const std::function<Ending()> &body) override {
    // IMMEDIATE takes the write lock at once, waiting out another writer, so
    // what this transaction reads stays true until it commits.
    query(access == Access::Read ? "BEGIN" : "BEGIN IMMEDIATE");
    try {
      if (body() == Ending::Commit) {
        query("COMMIT");
        return;
      }
    } catch (const DatabaseError &) {
      rollBack();
      throw;
    }
    rollBack();
  }

  Rows execute(const std::string &sql, std::initializer_list<Param> params) override {
    Statement stmt(db, sql);
    int i = 0;
    for (const Param &param : params)
      stmt.bind(++i, param);
    return stmt.run();
  }

  bool hasSchema() override {
    return query("SELECT count(*) AS n FROM sqlite_master WHERE type = 'table' AND name IN ('pools', "
                 "'adapters', 'addresses')")
               .at(0)
               .get<int64_t>("n") == 3;
  }

  // The WAL, set once by init. Switching takes the file's lock outside any
  // transaction, so a busy file is retried as a conflicting write is.
  void setUpJournal() {
    retried([&] { query("PRAGMA journal_mode = WAL"); });
  }

private:
  void rollBack() {
    if (sqlite3_get_autocommit(db))
      return;
    try {
      query("ROLLBACK");
    } catch (const DatabaseError &) {
      // SQLite rolls back what a closed connection left open.
    }
  }

  sqlite3 *db;
};

// Created here, not by SQLite, so that it is 0660 whatever the umask: every
// operator of the group writes it, and SQLite gives its -wal and -shm files
// the mode of the database file.
bool createLedgerFile(const std::string &path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) {
    if (errno == EEXIST)
      return true;
    printErrno(path.c_str(), errno);
    return false;
  }
  FileDescriptor file(fd);
  if (::fchmod(fd, 0660) != 0 || ::fsync(fd) != 0 || !file.close()) {
    printErrno(path.c_str(), errno);
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

} // namespace

std::unique_ptr<Database> openSqlite(const std::string &path, bool bCreate) {
  struct stat st;
  if (bCreate) {
    if (!createLedgerFile(path))
      return nullptr;
  } else if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      printReason(path.c_str(), sNoLedger);
      return nullptr;
    }
    printErrno(path.c_str(), errno);
    return nullptr;
  }
  sqlite3 *handle = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    printReason(path.c_str(), handle ? sqliteMessage(handle).c_str() : sqlite3_errstr(rc));
    sqlite3_close_v2(handle);
    return nullptr;
  }
  auto db = std::make_unique<SqliteDatabase>(handle, path);
  sqlite3_busy_timeout(handle, nBusyTimeoutMs);
  try {
    // A commit is on the disk when it returns; the WAL lets readers go on
    // while a station writes.
    db->query("PRAGMA synchronous = FULL");
    db->query("PRAGMA foreign_keys = ON");
    if (bCreate)
      db->setUpJournal();
  } catch (const DatabaseError &error) {
    printReason(path.c_str(), error.what());
    return nullptr;
  }
  return db;
}

} // namespace ledger
