// The embedded engine: one SQLite file per station, in WAL mode, synced at
// every commit, writers taking the file's lock at BEGIN so that two commands
// never interleave.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdio.h>
#include <string>
#include <string_view>
#include <thread>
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

// A wait for another process's write lock longer than this is said, once.
constexpr auto kWaitToSay = std::chrono::seconds(1);
// The busy handler's pauses: short at first, as a writer's transaction is.
constexpr int nFirstPauseMs = 1, nLongestPauseMs = 20;

// The wait for the file's lock, bounded by the command's deadline.
// SQLite calls it with the number of times it was called for this lock.
struct LockWait {
  double nSeconds = 0;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::time_point since;
  bool bSaid = false;
  bool bGaveUp = false;
};

std::string secondsText(double nSeconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", nSeconds);
  return text;
}

extern "C" int waitForLock(void *context, int nCalls) {
  auto &wait = *static_cast<LockWait *>(context);
  const auto now = std::chrono::steady_clock::now();
  if (nCalls == 0) {
    wait.since = now;
    wait.bGaveUp = false;
  }
  if (now >= wait.deadline) {
    wait.bGaveUp = true;
    return 0;
  }
  if (!wait.bSaid && now - wait.since >= kWaitToSay) {
    printNotice("waiting for the ledger's lock");
    wait.bSaid = true;
  }
  const int nPauseMs = std::min(nLongestPauseMs, nFirstPauseMs << std::min(nCalls, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(nPauseMs));
  return 1;
}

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
  case SQLITE_NOTADB:
    return Failure::Foreign;
  default:
    return message.starts_with("no such table") ? Failure::NoTable : Failure::Other;
  }
}

class Statement {
public:
  Statement(sqlite3 *db, const std::string &sql, const LockWait *wait = nullptr) : db(db), wait(wait) {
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

  // Each row as sqlite3_step gives it, into one Row: its names read once.
  void each(const std::function<bool(const Row &)> &onRow) {
    std::optional<Row> row;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (!row)
        row.emplace(columnNames());
      for (size_t c = 0; c < row->columns().size(); ++c) {
        const int i = static_cast<int>(c);
        if (const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i)))
          row->set(c, std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
        else
          row->setNull(c);
      }
      if (!onRow(*row))
        return;
    }
    if (rc != SQLITE_DONE)
      fail();
  }

  Rows run() {
    Rows rows;
    each([&](const Row &row) {
      rows.push_back(row);
      return true;
    });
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
    if ((rc & 0xff) == SQLITE_BUSY && wait && wait->bGaveUp)
      throw DatabaseError("the ledger is locked by another process (waited " + secondsText(wait->nSeconds) +
                              " s, the bound of --wait)",
                          Failure::LockTimeout);
    throw DatabaseError(sqliteMessage(db), failureOf(rc, sqlite3_errmsg(db)));
  }

  sqlite3 *db;
  const LockWait *wait;
  sqlite3_stmt *stmt = nullptr;
};

class SqliteDatabase : public Database {
public:
  // A ledger at path; or, when staging names a file, the new ledger that
  // init makes there, which publish() links to path.
  SqliteDatabase(sqlite3 *db, const std::string &path, std::optional<std::string> staging,
                 double nWaitSeconds)
      : Database(path, nWaitSeconds), db(db), staging(std::move(staging)) {
    wait.nSeconds = nWaitSeconds;
    wait.deadline = lockDeadlineOf();
    sqlite3_busy_handler(db, waitForLock, &wait);
  }
  ~SqliteDatabase() override {
    sqlite3_close_v2(db);
    if (staging)
      ::unlink(staging->c_str());
  }

  void attempt(Access access, const std::function<Ending()> &body) override {
    if (access == Access::Schema) {
      // A table is made again by dropping it, which foreign keys would stop
      // while rows refer to it; they are checked before the commit instead.
      query("PRAGMA foreign_keys = OFF");
      try {
        transactOnce(access, body);
      } catch (const DatabaseError &) {
        query("PRAGMA foreign_keys = ON");
        throw;
      }
      query("PRAGMA foreign_keys = ON");
      return;
    }
    transactOnce(access, body);
  }

  bool altersInPlace() const override { return false; }

  void transactOnce(Access access, const std::function<Ending()> &body) {
    // IMMEDIATE takes the write lock at once, waiting out another writer, so
    // what this transaction reads stays true until it commits.
    query(access == Access::Read ? "BEGIN" : "BEGIN IMMEDIATE");
    try {
      if (body() == Ending::Commit) {
        if (access == Access::Schema && !query("PRAGMA foreign_key_check").empty())
          throw DatabaseError("a change of the schema left addresses of no adapter", Failure::Constraint);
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
    Statement stmt(db, sql, &wait);
    bindAll(stmt, params);
    return stmt.run();
  }

  void stream(const std::string &sql, const std::vector<Param> &params,
              const std::function<bool(const Row &)> &onRow) override {
    Statement stmt(db, sql, &wait);
    bindAll(stmt, params);
    stmt.each(onRow);
  }

  int ledgerTables() override {
    return static_cast<int>(query("SELECT count(*) AS n FROM sqlite_master WHERE type = 'table' AND name IN "
                                  "('pools', 'adapters', 'addresses')")
                                .at(0)
                                .get<int64_t>("n"));
  }

  int64_t schemaVersion() override {
    const int64_t nVersion = query("PRAGMA user_version").at(0).get<int64_t>("user_version");
    return nVersion == 0 ? 1 : nVersion;
  }

  // PRAGMA takes no bound value; the version is a number of ours.
  void setSchemaVersion(int64_t nVersion) override {
    query("PRAGMA user_version = " + std::to_string(nVersion));
  }

  std::optional<std::string> whyNotNew() override {
    if (staging)
      return std::nullopt;
    struct stat st;
    if (::stat(name().c_str(), &st) == 0 && st.st_size == 0)
      return "an empty file, not a ledger; init makes a ledger only where there is no file";
    return "an SQLite file without the ledger's tables; init makes a ledger only where there is no file";
  }

  // Closed first, so that the WAL is checkpointed into the file and removed:
  // nothing of the new ledger is left under the staging name. It takes its
  // name only where no file is, so two inits never overwrite each other, and
  // in one step, so no other command sees it under two names.
  bool publish() override {
    if (!staging)
      return true;
    if (sqlite3_close_v2(db) != SQLITE_OK)
      throw DatabaseError(sqliteMessage(db));
    db = nullptr;
    const bool bPlaced = placeOnce(*staging, name());
    if (bPlaced)
      staging.reset();
    if (bPlaced && !syncDirectoryOf(name()))
      throw DatabaseError(std::string("cannot sync its directory: ") + std::strerror(errno));
    return bPlaced;
  }

  // The WAL, set once by init. Switching takes the file's lock outside any
  // transaction, so a busy file is retried as a conflicting write is.
  void setUpJournal() {
    retried([&] { query("PRAGMA journal_mode = WAL"); });
  }

private:
  template <typename Params> static void bindAll(Statement &stmt, const Params &params) {
    int i = 0;
    for (const Param &param : params)
      stmt.bind(++i, param);
  }

  // Renames from to to unless to exists: false then. A file system without
  // RENAME_NOREPLACE gets link and unlink, the same but for a moment with two
  // names.
  static bool placeOnce(const std::string &from, const std::string &to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    if (errno == EEXIST)
      return false;
    if (errno != EINVAL && errno != ENOSYS)
      throw DatabaseError(std::strerror(errno));
    if (::link(from.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST)
        return false;
      throw DatabaseError(std::strerror(errno));
    }
    ::unlink(from.c_str());
    return true;
  }

  static bool syncDirectoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      return false;
    FileDescriptor dir(fd);
    return ::fsync(fd) == 0;
  }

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
  std::optional<std::string> staging;
  LockWait wait;
};

// The highest of path's directories that does not exist, or nullopt.
std::optional<std::filesystem::path> missingDirectoryOf(const std::string &path) {
  std::optional<std::filesystem::path> missing;
  struct stat st;
  for (std::filesystem::path dir = std::filesystem::path(path).parent_path();
       !dir.empty() && dir != dir.root_path() && ::stat(dir.c_str(), &st) != 0 && errno == ENOENT;
       dir = dir.parent_path())
    missing = dir;
  return missing;
}

// Why init cannot make a ledger at path whose directory is missing: the
// package makes its own, for the operators' group; any other the operator
// makes.
void printMissingDirectory(const std::string &path, const std::filesystem::path &missing) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  std::string why = "no directory " + missing.string();
  if (parent == sPackageDirectory)
    why += ", which the package createvpd-ledger makes for the group createvpd; without the package, make it "
           "(mkdir -p " +
           parent + ") or give another ledger in --db or VPD_LEDGER";
  else
    why += "; make it first (mkdir -p " + parent + ")";
  printReason(path.c_str(), why.c_str());
}

// The new ledger's file, beside path under a name of its own, created here,
// not by SQLite, so that it is 0660 whatever the umask: every operator of the
// group writes it, and SQLite gives its -wal and -shm files the mode of the
// database file. Its name, or nullopt with the reason printed (under path,
// the name the operator gave).
std::optional<std::string> createStagingFile(const std::string &path) {
  std::string name = path + ".init-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    const std::optional<std::filesystem::path> missing =
        err == ENOENT ? missingDirectoryOf(path) : std::nullopt;
    if (missing)
      printMissingDirectory(path, *missing);
    else
      printErrno(path.c_str(), err);
    return std::nullopt;
  }
  FileDescriptor file(fd);
  if (::fchmod(fd, 0660) != 0 || !file.close()) {
    printErrno(path.c_str(), errno);
    ::unlink(name.c_str());
    return std::nullopt;
  }
  return name;
}

// A ledger must be one file: SQLite names its -wal and -shm after the name it
// was opened by, so two names of one file would be two journals of it.
bool isOneFile(const std::string &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    printErrno(path.c_str(), errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    printReason(path.c_str(), "a symbolic link; a ledger must be one file under one name");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    printReason(path.c_str(), S_ISDIR(st.st_mode)
                                  ? "a directory; a ledger is a file, such as DIR/ledger.sqlite"
                                  : "not a regular file; a ledger is one");
    return false;
  }
  if (st.st_nlink > 1) {
    printReason(path.c_str(), ("has " + std::to_string(st.st_nlink) +
                               " links; a ledger must be one file under one name, so that its -wal and -shm "
                               "files are its only ones")
                                  .c_str());
    return false;
  }
  return true;
}

} // namespace

std::unique_ptr<Database> openSqlite(const std::string &path, bool bCreate, const Session &session) {
  struct stat st;
  std::optional<std::string> staging;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      printErrno(path.c_str(), errno);
      return nullptr;
    }
    if (!bCreate) {
      printReason(path.c_str(), sNoLedger);
      return nullptr;
    }
    if (!(staging = createStagingFile(path)))
      return nullptr;
  } else if (!isOneFile(path)) {
    return nullptr;
  }
  const std::string &file = staging ? *staging : path;
  // One thread uses the connection: no mutex around each call, which a
  // long export makes for every value of every row.
  sqlite3 *handle = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    printReason(path.c_str(), handle ? sqliteMessage(handle).c_str() : sqlite3_errstr(rc));
    sqlite3_close_v2(handle);
    if (staging)
      ::unlink(staging->c_str());
    return nullptr;
  }
  auto db = std::make_unique<SqliteDatabase>(handle, path, staging, session.nWaitSeconds);
  try {
    // A commit is on the disk when it returns; the WAL lets readers go on
    // while a station writes.
    db->query("PRAGMA synchronous = FULL");
    db->query("PRAGMA foreign_keys = ON");
    if (staging)
      db->setUpJournal();
  } catch (const DatabaseError &error) {
    // No SQLite file: the command's first statement fails the same way, and
    // the command says what that means for it (init refuses the file).
    if (error.failure == Failure::Foreign)
      return db;
    printReason(path.c_str(), error.what());
    return nullptr;
  }
  return db;
}

} // namespace ledger
