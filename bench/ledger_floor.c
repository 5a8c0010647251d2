/* The floor of one recordVPD next: the same libraries, the same connection
 * settings, the same statements in one transaction, in the same round trips,
 * on the same SQLite file (or PostgreSQL database), and baseMAC.dat written
 * the same way (lock, commit, temporary file, sync, rename, directory sync),
 * with the fewest calls and no checks of its own.
 *
 *   ledger_floor SQLITE-FILE SN        ledger_floor postgresql://... SN
 */
#include <fcntl.h>
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Gives 3 when all three tables exist. exec steps through the row and drops it, so the query is
   run for its cost alone. */
static const char *kSchema = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('pools', "
                             "'adapters', 'addresses')";
/* to_regclass yields NULL for a name it cannot resolve, so each term is 0 or 1 and a missing table
   does not raise an error that would abort the transaction. */
static const char *kPgSchema = "SELECT (to_regclass('pools') IS NOT NULL)::int + (to_regclass('adapters') IS "
                               "NOT NULL)::int + (to_regclass('addresses') IS NOT NULL)::int AS n";
/* Asked before the version itself, since selecting from a table that does not exist would abort
   the transaction. */
static const char *kVersionTable = "SELECT (to_regclass('ledger_version') IS NOT NULL)::int AS n";
/* Both paths read base_mac by its position, column 1, so the order of the columns matters. */
static const char *kKnown = "SELECT ports, base_mac, state, part, reserved_station, reserved_at, station, "
                            "recorded_at, voided_at, void_reason FROM adapters WHERE serial = $1";
/* A writer's first round trip, as recordVPD sends it with its default bounds. */
static const char *kPgBegin =
    "BEGIN ISOLATION LEVEL REPEATABLE READ; SET LOCAL idle_in_transaction_session_timeout "
    "= '10s'; SET LOCAL lock_timeout = '30000ms'; SET LOCAL statement_timeout = '30s'; "
    "LOCK TABLE addresses IN SHARE ROW EXCLUSIVE MODE; SELECT "
    "current_setting('synchronous_commit') AS synchronous_commit, "
    "current_setting('fsync') AS fsync";
/* Both ends of a pool count: with next_mac 100 and last_mac 103, 103 - 100 + 1 = 4 addresses are
   free, just enough for four ports. */
static const char *kPools = "SELECT first_mac, next_mac FROM pools WHERE last_mac - next_mac + 1 >= $1 "
                            "ORDER BY first_mac LIMIT 1";
static const char *kMark = "UPDATE pools SET next_mac = $2 WHERE first_mac = $1";
static const char *kLeft = "SELECT last_mac - next_mac + 1 AS free, warn_below FROM pools";
/* The parameters first appear in the order $1 to $6, so SQLite numbers them the same way and
   sqliteNext can bind them by plain number. */
static const char *kAdapter = "INSERT INTO adapters (serial, part, ports, base_mac, state, reserved_station, "
                              "reserved_at) VALUES ($1, $2, $3, $4, 'reserved', $5, $6)";
static const char *kAddress = "INSERT INTO addresses (mac, serial, port) VALUES ($1, $2, $3)";

/* dirFd stays open until the process ends and holds the directory's lock; tempFd and tempName are
   set by stage and used by replace, so the two must run in that order. */
static int dirFd, tempFd;
static char tempName[64];

static void stage(long long base) {
  char line[64];
  int n = snprintf(line, sizeof line, "Base MAC: %012llX\n", base);
  /* mkstemp overwrites the X's in place, so the name has to be copied into a writable array first. */
  strcpy(tempName, ".baseMAC.dat.XXXXXX");
  tempFd = mkstemp(tempName);
  (void)!write(tempFd, line, (size_t)n);
  /* mkstemp creates the file with mode 0600; this lets others read it, whatever the umask. */
  fchmod(tempFd, 0644);
  /* The data must be on disk before the rename, or a crash could leave baseMAC.dat naming a file
     without its contents. */
  fsync(tempFd);
}

/* The rename swaps the file in one step, and syncing the directory makes the new name last; the
   address is printed after both. */
static void replace(long long base) {
  rename(tempName, "baseMAC.dat");
  fsync(dirFd);
  close(tempFd);
  printf("%012llX\n", base);
}

/* The caller's buffer must hold 32 bytes; the text takes 20 characters and its terminating null. */
static void utcNow(char *text) {
  time_t now = time(NULL);
  struct tm tm;
  gmtime_r(&now, &tm);
  strftime(text, 32, "%Y-%m-%dT%H:%M:%SZ", &tm);
}

static sqlite3_stmt *prepare(sqlite3 *db, const char *sql) {
  sqlite3_stmt *stmt;
  sqlite3_prepare_v2(db, sql, -1, &stmt, NULL);
  return stmt;
}

/* Steps until no row is left, so it serves statements with and without results. */
static void exec(sqlite3 *db, const char *sql) {
  sqlite3_stmt *stmt = prepare(db, sql);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
  }
  sqlite3_finalize(stmt);
}

/* A serial already in adapters keeps its base and nothing is inserted; a new one takes four
   addresses from the lowest pool with room. */
static int sqliteNext(const char *path, const char *sn) {
  sqlite3 *db;
  sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, NULL);
  sqlite3_busy_timeout(db, 10000);
  exec(db, "PRAGMA synchronous = FULL");
  /* SQLite ignores this setting inside a transaction, so it must come before BEGIN. */
  exec(db, "PRAGMA foreign_keys = ON");
  /* Takes the write lock before anything is read, so no other writer can move next_mac between the
     SELECT and the UPDATE. */
  exec(db, "BEGIN IMMEDIATE");
  exec(db, kSchema);
  exec(db, "PRAGMA user_version");
  sqlite3_stmt *stmt = prepare(db, kKnown);
  sqlite3_bind_text(stmt, 1, sn, -1, SQLITE_TRANSIENT);
  long long base = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW)
    base = sqlite3_column_int64(stmt, 1);
  sqlite3_finalize(stmt);
  if (base < 0) {
    sqlite3_stmt *pools = prepare(db, kPools);
    sqlite3_bind_int64(pools, 1, 4);
    sqlite3_step(pools);
    long long first = sqlite3_column_int64(pools, 0);
    base = sqlite3_column_int64(pools, 1);
    sqlite3_finalize(pools);
    stmt = prepare(db, kMark);
    /* "$2" comes first in the text, so it is not parameter 2. */
    sqlite3_bind_int64(stmt, sqlite3_bind_parameter_index(stmt, "$1"), first);
    sqlite3_bind_int64(stmt, sqlite3_bind_parameter_index(stmt, "$2"), base + 4);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    char now[32];
    utcNow(now);
    stmt = prepare(db, kAdapter);
    sqlite3_bind_text(stmt, 1, sn, -1, SQLITE_TRANSIENT);
    sqlite3_bind_null(stmt, 2);
    sqlite3_bind_int64(stmt, 3, 4);
    sqlite3_bind_int64(stmt, 4, base);
    sqlite3_bind_text(stmt, 5, "floor", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 6, now, -1, SQLITE_TRANSIENT);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    /* Ports are numbered from 1: a base ending in E0 gives E0 to port 1 and E3 to port 4, and the
       pool's mark moves to E4. */
    for (int port = 0; port < 4; ++port) {
      stmt = prepare(db, kAddress);
      sqlite3_bind_int64(stmt, 1, base + port);
      sqlite3_bind_text(stmt, 2, sn, -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 3, port + 1);
      sqlite3_step(stmt);
      sqlite3_finalize(stmt);
    }
    stmt = prepare(db, kLeft);
    while (sqlite3_step(stmt) == SQLITE_ROW)
      ;
    sqlite3_finalize(stmt);
  }
  exec(db, "COMMIT");
  /* The file follows the commit: if the run stops in between, running it again with the same
     serial finds the recorded base and writes it. */
  stage(base);
  replace(base);
  sqlite3_close_v2(db);
  return 0;
}

/* Parameters and results are text, and a NULL entry in values is sent as SQL NULL. The caller
   clears the result. */
static PGresult *pgQuery(PGconn *conn, const char *sql, int n, const char *const *values) {
  return PQexecParams(conn, sql, n, NULL, values, NULL, NULL, 0);
}

static int failed(PGresult *result) {
  ExecStatusType status = PQresultStatus(result);
  return status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
}

/* One attempt; 1 when it must run again. */
static int pgAttempt(PGconn *conn, const char *sn, long long *base) {
  PGresult *r;
  /* PQexec accepts several statements in one string and returns the last one's result, here the
     settings. The lock comes before the first SELECT, so the transaction's snapshot is taken once
     the previous writer has finished. */
  r = PQexec(conn, kPgBegin);
  const char *level = PQntuples(r) ? PQgetvalue(r, 0, 0) : "on";
  if (strcmp(level, "off") == 0 || strcmp(level, "local") == 0 || strcmp(level, "remote_write") == 0)
    PQclear(PQexec(conn, "SET LOCAL synchronous_commit = on"));
  /* level points into this result, so it is cleared only after the comparisons. */
  PQclear(r);
  PQclear(pgQuery(conn, kPgSchema, 0, NULL));
  r = pgQuery(conn, kVersionTable, 0, NULL);
  int bVersioned = PQntuples(r) && strcmp(PQgetvalue(r, 0, 0), "0") != 0;
  PQclear(r);
  if (bVersioned)
    PQclear(pgQuery(conn, "SELECT version FROM ledger_version", 0, NULL));
  const char *known[] = {sn};
  r = pgQuery(conn, kKnown, 1, known);
  *base = PQntuples(r) ? atoll(PQgetvalue(r, 0, 1)) : -1;
  PQclear(r);
  if (*base < 0) {
    const char *ports[] = {"4"};
    PGresult *pools = pgQuery(conn, kPools, 1, ports);
    char now[32], baseText[24], mac[24], port[4], first[24], mark[24];
    /* Copied because PQclear frees the text that PQgetvalue points to. */
    snprintf(first, sizeof first, "%s", PQgetvalue(pools, 0, 0));
    *base = atoll(PQgetvalue(pools, 0, 1));
    PQclear(pools);
    snprintf(mark, sizeof mark, "%lld", *base + 4);
    const char *marked[] = {first, mark};
    PQclear(pgQuery(conn, kMark, 2, marked));
    utcNow(now);
    snprintf(baseText, sizeof baseText, "%lld", *base);
    const char *adapter[] = {sn, NULL, "4", baseText, "floor", now};
    r = pgQuery(conn, kAdapter, 6, adapter);
    /* An error aborts the whole transaction, so the remaining inserts are skipped and the attempt
       ends in ROLLBACK, leaving the connection ready for another BEGIN. */
    int bFailed = failed(r);
    PQclear(r);
    for (int p = 0; !bFailed && p < 4; ++p) {
      snprintf(mac, sizeof mac, "%lld", *base + p);
      snprintf(port, sizeof port, "%d", p + 1);
      const char *address[] = {mac, sn, port};
      r = pgQuery(conn, kAddress, 3, address);
      bFailed = failed(r);
      PQclear(r);
    }
    if (!bFailed)
      PQclear(pgQuery(conn, kLeft, 0, NULL));
    if (bFailed) {
      PQclear(pgQuery(conn, "ROLLBACK", 0, NULL));
      return 1;
    }
  }
  /* A failed commit is retried too; the next attempt looks the serial up again before taking new
     addresses. */
  r = pgQuery(conn, "COMMIT", 0, NULL);
  int bRetry = failed(r);
  PQclear(r);
  return bRetry;
}

static int pgNext(const char *url, const char *sn) {
  const char *keys[] = {"dbname",           "connect_timeout",     "keepalives",
                        "keepalives_idle",  "keepalives_interval", "keepalives_count",
                        "tcp_user_timeout", "application_name",    NULL};
  const char *values[] = {url, "10", "1", "5", "2", "3", "10000", "recordVPD/floor", NULL};
  /* The final 1 makes libpq expand the URL given as dbname; the keys after it override the same
     settings in the URL. */
  PGconn *conn = PQconnectdbParams(keys, values, 1);
  long long base = -1;
  /* At most 21 attempts, with a pause of 1 to about 51 milliseconds after each one that must be
     repeated. */
  for (int attempt = 0; attempt <= 20; ++attempt) {
    if (!pgAttempt(conn, sn, &base))
      break;
    usleep((useconds_t)(1000 + rand() % 50000));
  }
  stage(base);
  replace(base);
  PQfinish(conn);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3)
    return 2;
  dirFd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  /* Waits for other runs in this directory and covers both the ledger's transaction and the file;
     the lock goes when the process ends. */
  flock(dirFd, LOCK_EX);
  /* libcrypto is linked as recordVPD links it. */
  (void)EVP_sha256();
  if (strncmp(argv[1], "postgres", 8) == 0)
    return pgNext(argv[1], argv[2]);
  return sqliteNext(argv[1], argv[2]);
}
