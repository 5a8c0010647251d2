// recordVPD run as an operator runs it, against both engines: one table of
// cases, then the races, the kills and the line's whole flow.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

using harness::Result;
using harness::WorkDir;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A descriptor of a test's, closed with it.
struct OwnedFd {
  explicit OwnedFd(int fd) : fd(fd) {}
  OwnedFd(const OwnedFd &) = delete;
  OwnedFd &operator=(const OwnedFd &) = delete;
  ~OwnedFd() {
    if (fd >= 0)
      ::close(fd);
  }
  int fd;
};

enum class Engine { Sqlite, Postgres };

// What a failure's "where GetParam() = ..." shows.
void PrintTo(Engine engine, std::ostream *out) {
  *out << (engine == Engine::Sqlite ? "SQLite" : "PostgreSQL");
}

const char *postgresUrl() {
  const char *url = std::getenv("RECORDVPD_TEST_PG_URL");
  return url && *url ? url : nullptr;
}

// The server's notices ("does not exist, skipping") are no test's business.
void ignoreNotice(void *, const char *) {}

// A PostgreSQL schema of its own for each test, named in the URL, so tests
// run side by side on one server and leave nothing behind.
class PostgresSchema {
public:
  PostgresSchema() {
    static int nCount = 0;
    name = "recordvpd_test_" + std::to_string(::getpid()) + "_" + std::to_string(++nCount);
    sql("CREATE SCHEMA " + name);
    const std::string base = postgresUrl();
    url = base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + name;
  }
  ~PostgresSchema() { sql("DROP SCHEMA IF EXISTS " + name + " CASCADE"); }
  const std::string &dbUrl() const { return url; }

private:
  void sql(const std::string &statement) {
    PGconn *conn = PQconnectdb(postgresUrl());
    PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
    PGresult *result = PQexec(conn, statement.c_str());
    const bool bOk = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    PQfinish(conn);
    if (!bOk)
      throw std::runtime_error("cannot run " + statement);
  }

  std::string name, url;
};

// The ledger of one test: a file in a directory of its own, or a schema.
class Ledger {
public:
  explicit Ledger(Engine engine) : kind(engine) {
    if (engine == Engine::Postgres) {
      schema.emplace();
      db = schema->dbUrl();
      // The URL's password, hidden in every message.
      shownDb = std::regex_replace(db, std::regex("^(postgres(ql)?://[^:/@]*:)[^@]*@"), "$1***@");
    } else {
      db = shownDb = (dir.path() / "ledger.sqlite").string();
    }
  }
  const std::string &url() const { return db; }
  const std::string &shown() const { return shownDb; }
  const WorkDir &directory() const { return dir; }
  // SQL run on the ledger directly, as another hand would; false when refused.
  bool sql(const std::string &statements) const {
    if (kind == Engine::Sqlite) {
      sqlite3 *handle = nullptr;
      const bool bOpened = sqlite3_open(db.c_str(), &handle) == SQLITE_OK;
      const bool bOk =
          bOpened && sqlite3_exec(handle, statements.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_close(handle);
      return bOk;
    }
    PGconn *conn = PQconnectdb(db.c_str());
    PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
    PGresult *result = PQexec(conn, statements.c_str());
    const ExecStatusType status = PQresultStatus(result);
    error = PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }
  // Why the last sql() on PostgreSQL was refused.
  const std::string &lastError() const { return error; }

private:
  Engine kind;
  WorkDir dir;
  std::optional<PostgresSchema> schema;
  std::string db, shownDb;
  mutable std::string error;
};

Result ledger(const WorkDir &station, const std::string &db, const std::vector<std::string> &args,
              harness::Environment env = {}) {
  std::vector<std::string> argv{"--db", db};
  argv.insert(argv.end(), args.begin(), args.end());
  env.binary = RECORDVPD_BINARY;
  return harness::run(station, argv, env);
}

std::string hostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// Times differ from run to run; each must be a UTC time of this run.
std::string withoutTimes(const std::string &text) {
  return std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"), "<time>");
}

harness::Image image(const std::string &serial, const std::string &base, unsigned nPorts = 4,
                     const std::string &part = "VNA-2P25-0100") {
  harness::Image built{.partNumber = part,
                       .pcbVersion = "B3",
                       .serialNumber = serial,
                       .fwVersion = "2.42.5000",
                       .nLAN = nPorts,
                       .macs = {}};
  const uint64_t nBase = std::stoull(base, nullptr, 16);
  for (unsigned port = 0; port < nPorts; ++port) {
    char text[16];
    std::snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(nBase + port));
    built.macs.push_back(text);
  }
  return built;
}

class LedgerTest : public testing::TestWithParam<Engine> {
protected:
  void SetUp() override {
    if (GetParam() == Engine::Postgres && !postgresUrl()) {
      const char *ci = std::getenv("CI");
      if (ci && std::string(ci) == "true")
        FAIL() << "CI=true, but RECORDVPD_TEST_PG_URL is not set, so the PostgreSQL cases cannot run";
      GTEST_SKIP() << "RECORDVPD_TEST_PG_URL is not set: the PostgreSQL cases are skipped";
    }
    db.emplace(GetParam());
  }

  Result run(const std::vector<std::string> &args, harness::Environment env = {}) {
    return ledger(station, db->url(), args, std::move(env));
  }
  // A step before the case's own; it must succeed.
  void step(const std::vector<std::string> &args) {
    const Result result = run(args);
    ASSERT_EQ(result.status, 0) << args[0] << ": " << result.err;
  }
  std::string exported() { return run({"export"}).out; }

  std::optional<Ledger> db;
  WorkDir station;
};

std::string engineName(const testing::TestParamInfo<Engine> &info) {
  return info.param == Engine::Sqlite ? "SQLite" : "PostgreSQL";
}

const std::string kHeader = "serial,part,pcb,ports,base_mac,state,reserved_station,reserved_at,station,"
                            "recorded_at,image_sha256,voided_at,void_reason,taken_over_from\r\n";

// init, the pool 02A0B1000000 to 02A0B1FFFFFF, then the steps given.
std::vector<std::vector<std::string>> afterPool(std::vector<std::vector<std::string>> steps) {
  steps.insert(steps.begin(), {{"init"}, {"pool", "add", "02A0B1000000", "02A0B1FFFFFF"}});
  return steps;
}

// One behaviour per row: the steps before, the command, and all it prints.
// In expected texts <db> stands for the ledger as messages name it, <host> for
// this host's name; times show as <time>.
struct Case {
  const char *sName;
  std::vector<std::vector<std::string>> before = {{"init"}, {"pool", "add", "02A0B1000000", "02A0B1FFFFFF"}};
  harness::Files files = {};
  std::vector<std::string> args;
  int status = 0;
  std::string out = "", err = "";
  std::optional<std::string> baseMAC = std::nullopt; // baseMAC.dat after
};

const std::string kReserved4 = "VT26120001234,,,4,02A0B1000000,reserved,<host>,<time>,,,,,,\r\n";

const Case kCases[] = {
    {.sName = "init_again",
     .before = {{"init"}},
     .args = {"init"},
     .err = "recordVPD: <db>: already a ledger; nothing changed\n"},
    {.sName = "init_again_after_use",
     .before = afterPool({{"next", "--sn", "VT1"}}),
     .args = {"init"},
     .err = "recordVPD: <db>: already a ledger; nothing changed\n"},
    {.sName = "upgrade_of_a_current_ledger",
     .before = {{"init"}},
     .args = {"upgrade"},
     .err = "recordVPD: <db>: already at version 3; nothing changed\n"},
    {.sName = "upgrade_without_ledger",
     .before = {},
     .args = {"upgrade"},
     .status = 2,
     .err = "recordVPD: <db>: no ledger; run 'recordVPD init'\n"},
    {.sName = "pool_list_empty", .before = {{"init"}}, .args = {"pool", "list"}},
    {.sName = "pool_list_in_order_of_first",
     .before = {{"init"}, {"pool", "add", "0AA0B1000000", "0AA0B10000ff"}, {"pool", "add", "02a0b1000000", "02A0B1FFFFFF"}},
     .args = {"pool", "list"},
     .out = "02A0B1000000 02A0B1FFFFFF used 0 free 16777216 warn below 167772\n0AA0B1000000 0AA0B10000FF used 0 free 256 warn below 1000\n"},
    {.sName = "pool_list_counts_used",
     .before = afterPool({{"next", "--sn", "VT1"},
                {"next", "--sn", "VT2", "--ports", "2"}}),
     .args = {"pool", "list"},
     .out = "02A0B1000000 02A0B1FFFFFF used 6 free 16777210 warn below 167772\n"},
    {.sName = "pool_overlapping",
     .args = {"pool", "add", "02A0B0FFFFFF", "02A0B1000000"},
     .status = 1,
     .err = "recordVPD: pool 02A0B0FFFFFF 02A0B1000000: overlaps pool 02A0B1000000 02A0B1FFFFFF\n"},
    {.sName = "pool_inside_another",
     .args = {"pool", "add", "02A0B1000010", "02A0B1000020"},
     .status = 1,
     .err = "recordVPD: pool 02A0B1000010 02A0B1000020: overlaps pool 02A0B1000000 02A0B1FFFFFF\n"},
    {.sName = "pool_group",
     .args = {"pool", "add", "03A0B1000000", "03A0B1FFFFFF"},
     .status = 1,
     .err = "recordVPD: pool 03A0B1000000 03A0B1FFFFFF: its first octet is odd, so its addresses are group "
            "addresses\n"},
    {.sName = "pool_mixed_octets",
     .before = {{"init"}},
     .args = {"pool", "add", "02FFFFFFFF00", "04000000000F"},
     .status = 1,
     .err = "recordVPD: pool 02FFFFFFFF00 04000000000F: FIRST and LAST differ in their first octet\n"},
    {.sName = "pool_holding_zero",
     .before = {{"init"}},
     .args = {"pool", "add", "000000000000", "0000000000FF"},
     .status = 1,
     .err = "recordVPD: pool 000000000000 0000000000FF: it holds the address zero\n"},
    {.sName = "pool_reversed",
     .before = {{"init"}},
     .args = {"pool", "add", "02A0B1000010", "02A0B1000000"},
     .status = 1,
     .err = "recordVPD: pool 02A0B1000010 02A0B1000000: FIRST is above LAST\n"},
    {.sName = "pool_malformed_address",
     .args = {"pool", "add", "02A0B100000", "02A0B1FFFFFF"},
     .status = 2,
     .err = "recordVPD: 02A0B100000: not 12 hexadecimal digits; see 'recordVPD pool add --help'\n"},
    {.sName = "next_main_path",
     .args = {"next", "--sn", "VT26120001234"},
     .out = "02A0B1000000\n",
     .baseMAC = "Base MAC: 02A0B1000000\n"},
    {.sName = "next_after_another",
     .before = afterPool({{"next", "--sn", "VT1", "--ports", "2"}}),
     .args = {"next", "--sn", "VT2", "--ports", "1", "--pn", "VNA-1P25-0100", "--station", "line 3, station 2"},
     .out = "02A0B1000002\n",
     .baseMAC = "Base MAC: 02A0B1000002\n"},
    {.sName = "next_same_serial_same_block",
     .before = afterPool({{"next", "--sn", "VT26120001234"},
                {"next", "--sn", "VT26120001235"}}),
     .args = {"next", "--sn", "VT26120001234"},
     .out = "02A0B1000000\n",
     .baseMAC = "Base MAC: 02A0B1000000\n"},
    {.sName = "next_serial_with_other_ports",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--ports", "2"}}),
     .args = {"next", "--sn", "VT26120001234"},
     .status = 1,
     .err = "recordVPD: VT26120001234: reserved with 2 ports\n",
     .baseMAC = "Base MAC: 02A0B1000000\n"},
    {.sName = "next_serial_recorded",
     .before = afterPool({{"next", "--sn", "VT26120001234"}, {"record"}}),
     .files = {{"VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000000"))}},
     .args = {"next", "--sn", "VT26120001234"},
     .status = 1,
     .err = "recordVPD: VT26120001234: already recorded; for the same adapter, --again writes its baseMAC.dat "
            "again\n",
     .baseMAC = "Base MAC: 02A0B1000000\n"},
    {.sName = "next_reserved_by_another_station",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--station", "station-1"}}),
     .args = {"next", "--sn", "VT26120001234", "--station", "station-2"},
     .status = 1,
     .err = "recordVPD: VT26120001234: reserved by station station-1 at <time>\n"},
    {.sName = "next_reserved_by_this_host_from_another_station",
     .before = afterPool({{"next", "--sn", "VT26120001234"}}),
     .args = {"next", "--sn", "VT26120001234", "--station", "station-2"},
     .status = 1,
     .err = "recordVPD: VT26120001234: reserved by station <host> at <time>\n"},
    {.sName = "next_take_over",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--station", "station-1"},
                          {"next", "--sn", "VT26120001235", "--station", "station-1"}}),
     .args = {"next", "--sn", "VT26120001234", "--station", "station-2", "--take-over"},
     .out = "02A0B1000000\n",
     .err = "recordVPD: VT26120001234: taken over from station station-1 (reserved at <time>) by station "
            "station-2 at <time>\n",
     .baseMAC = "Base MAC: 02A0B1000000\n"},
    {.sName = "next_taken_over_is_the_new_stations",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--station", "station-1"},
                          {"next", "--sn", "VT26120001234", "--station", "station-2", "--take-over"}}),
     .args = {"next", "--sn", "VT26120001234", "--station", "station-1"},
     .status = 1,
     .err = "recordVPD: VT26120001234: reserved by station station-2 at <time>\n",
     .baseMAC = "Base MAC: 02A0B1000000\n"},
    {.sName = "next_take_over_of_its_own",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--station", "station-1"}}),
     .args = {"next", "--sn", "VT26120001234", "--station", "station-1", "--take-over"},
     .out = "02A0B1000000\n",
     .baseMAC = "Base MAC: 02A0B1000000\n"},
    {.sName = "next_recorded_by_another_station",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--station", "station-1"},
                          {"record", "--station", "station-1"}}),
     .files = {{"VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000000"))}},
     .args = {"next", "--sn", "VT26120001234", "--station", "station-2", "--take-over"},
     .status = 1,
     .err = "recordVPD: VT26120001234: recorded by station station-1 at <time>\n",
     .baseMAC = "Base MAC: 02A0B1000000\n"},
    {.sName = "record_reserved_by_another_station",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--station", "station-1"}}),
     .files = {{"VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000000"))}},
     .args = {"record", "--station", "station-2"},
     .status = 1,
     .err = "recordVPD: VT26120001234: reserved by station station-1 at <time>\n"},
    {.sName = "next_again_for_a_recorded_adapter",
     .before = afterPool({{"next", "--sn", "VT26120001234"}, {"record"}, {"next", "--sn", "VT26120001235"}}),
     .files = {{"VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000000"))}},
     .args = {"next", "--sn", "VT26120001234", "--pn", "VNA-2P25-0100", "--again"},
     .out = "02A0B1000000\n",
     .err = "recordVPD: VT26120001234: already recorded; baseMAC.dat written again for the same adapter\n",
     .baseMAC = "Base MAC: 02A0B1000000\n"},
    {.sName = "next_again_with_other_ports",
     .before = afterPool({{"next", "--sn", "VT26120001234"}, {"record"}, {"next", "--sn", "VT26120001235"}}),
     .files = {{"VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000000"))}},
     .args = {"next", "--sn", "VT26120001234", "--ports", "2", "--again"},
     .status = 1,
     .err = "recordVPD: VT26120001234: recorded with 4 ports\n",
     .baseMAC = "Base MAC: 02A0B1000004\n"},
    {.sName = "next_again_with_another_part",
     .before = afterPool({{"next", "--sn", "VT26120001234"}, {"record"}}),
     .files = {{"VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000000"))}},
     .args = {"next", "--sn", "VT26120001234", "--pn", "VNA-4P25-0100", "--again"},
     .status = 1,
     .err = "recordVPD: VT26120001234: recorded for part number VNA-2P25-0100\n",
     .baseMAC = "Base MAC: 02A0B1000000\n"},
    {.sName = "next_again_at_another_station",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--station", "station-1"},
                          {"record", "--station", "station-1"}}),
     .files = {{"VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000000"))}},
     .args = {"next", "--sn", "VT26120001234", "--station", "station-2", "--again"},
     .status = 1,
     .err = "recordVPD: VT26120001234: recorded by station station-1 at <time>\n",
     .baseMAC = "Base MAC: 02A0B1000000\n"},
    {.sName = "next_again_for_a_reservation",
     .before = afterPool({{"next", "--sn", "VT26120001234"}}),
     .args = {"next", "--sn", "VT26120001234", "--again"},
     .out = "02A0B1000000\n",
     .baseMAC = "Base MAC: 02A0B1000000\n"},
    {.sName = "next_serial_reserved_with_one_port",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--ports", "1"}}),
     .args = {"next", "--sn", "VT26120001234"},
     .status = 1,
     .err = "recordVPD: VT26120001234: reserved with 1 port\n",
     .baseMAC = "Base MAC: 02A0B1000000\n"},
    {.sName = "next_block_ending_at_the_pools_last_address",
     .before = {{"init"}, {"pool", "add", "02A0B1000000", "02A0B1000005"}, {"next", "--sn", "VT1"}},
     .args = {"next", "--sn", "VT2", "--ports", "2"},
     .out = "02A0B1000004\n",
     .err = "recordVPD: warning: 0 addresses left in the pools with room\n",
     .baseMAC = "Base MAC: 02A0B1000004\n"},
    {.sName = "next_one_address_past_the_pools_end",
     .before = {{"init"},
                {"pool", "add", "02A0B1000000", "02A0B1000005"},
                {"next", "--sn", "VT1"},
                {"next", "--sn", "VT2", "--ports", "2"}},
     .args = {"next", "--sn", "VT3", "--ports", "1"},
     .status = 1,
     .err = "recordVPD: VT3: no pool has room for 1 address\n",
     .baseMAC = "Base MAC: 02A0B1000004\n"},
    {.sName = "next_with_a_wait_bound",
     .args = {"--wait", "5", "next", "--sn", "VT26120001234"},
     .out = "02A0B1000000\n",
     .baseMAC = "Base MAC: 02A0B1000000\n"},
    {.sName = "next_pool_exhausted",
     .before = {{"init"}, {"pool", "add", "02A0B1000000", "02A0B1000006"}, {"next", "--sn", "VT1"}},
     .args = {"next", "--sn", "VT2"},
     .status = 1,
     .err = "recordVPD: VT2: no pool has room for 4 addresses\n"},
    {.sName = "next_into_the_next_pool",
     .before = {{"init"},
                {"pool", "add", "0AA0B1000000", "0AA0B10000FF"},
                {"pool", "add", "02A0B1000000", "02A0B1000006"},
                {"next", "--sn", "VT1"}},
     .args = {"next", "--sn", "VT2"},
     .out = "0AA0B1000000\n",
     .err = "recordVPD: warning: 255 addresses left in the pools with room\n",
     .baseMAC = "Base MAC: 0AA0B1000000\n"},
    {.sName = "next_fills_a_pool_to_its_end",
     .before = {{"init"}, {"pool", "add", "02A0B1000000", "02A0B1000006"}, {"next", "--sn", "VT1"}},
     .args = {"next", "--sn", "VT2", "--ports", "2"},
     .out = "02A0B1000004\n",
     .err = "recordVPD: warning: 1 address left in the pools with room\n",
     .baseMAC = "Base MAC: 02A0B1000004\n"},
    {.sName = "next_no_pool",
     .before = {{"init"}},
     .args = {"next", "--sn", "VT1"},
     .status = 1,
     .err = "recordVPD: VT1: no pool has room for 4 addresses\n"},
    {.sName = "next_serial_control_byte",
     .args = {"next", "--sn", "VT2612\x1b[2J"},
     .status = 2,
     .err = "recordVPD: --sn: must be 1 to 20 printable ASCII characters; see 'recordVPD next --help'\n"},
    {.sName = "next_serial_too_long",
     .args = {"next", "--sn", "VT2612000123456789012"},
     .status = 2,
     .err = "recordVPD: --sn: must be 1 to 20 printable ASCII characters; see 'recordVPD next --help'\n"},
    {.sName = "next_part_control_byte",
     .args = {"next", "--sn", "VT1", "--pn", "VNA\t2P25"},
     .status = 2,
     .err = "recordVPD: --pn: must be 1 to 20 printable ASCII characters; see 'recordVPD next --help'\n"},
    {.sName = "next_station_too_long",
     .args = {"next", "--sn", "VT1", "--station", std::string(33, 's')},
     .status = 2,
     .err = "recordVPD: --station: must be 1 to 32 printable ASCII characters; see 'recordVPD next --help'\n"},
    {.sName = "next_serial_trailing_blank",
     .args = {"next", "--sn", "VT7 "},
     .status = 2,
     .err = "recordVPD: --sn: must not begin or end with a blank; see 'recordVPD next --help'\n"},
    {.sName = "next_serial_leading_blank",
     .args = {"next", "--sn", " VT7"},
     .status = 2,
     .err = "recordVPD: --sn: must not begin or end with a blank; see 'recordVPD next --help'\n"},
    {.sName = "next_serial_with_equals",
     .args = {"next", "--sn", "SN=VT7"},
     .status = 2,
     .err = "recordVPD: --sn: must not hold '=': createVPD keeps only what follows the last one; see 'recordVPD next --help'\n"},
    {.sName = "next_serial_formula",
     .args = {"next", "--sn", "+VT7"},
     .status = 2,
     .err = "recordVPD: --sn: must not begin with '+', '-' or '@', which a spreadsheet takes for a formula; see 'recordVPD next --help'\n"},
    {.sName = "next_part_trailing_blank",
     .args = {"next", "--sn", "VT7", "--pn", "VNA-2P25-0100 "},
     .status = 2,
     .err = "recordVPD: --pn: must not begin or end with a blank; see 'recordVPD next --help'\n"},
    {.sName = "next_part_formula",
     .args = {"next", "--sn", "VT7", "--pn", "-2P25"},
     .status = 2,
     .err = "recordVPD: --pn: must not begin with '+', '-' or '@', which a spreadsheet takes for a formula; see 'recordVPD next --help'\n"},
    {.sName = "next_station_formula",
     .args = {"next", "--sn", "VT7", "--station", "@station-1"},
     .status = 2,
     .err = "recordVPD: --station: must not begin with '+', '-' or '@', which a spreadsheet takes for a "
            "formula; see 'recordVPD next --help'\n"},
    {.sName = "record_station_with_equals",
     .before = afterPool({{"next", "--sn", "VT26120001234"}}),
     .files = {{"VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000000"))}},
     .args = {"record", "--station", "a=b"},
     .status = 2,
     .err = "recordVPD: --station: must not hold '=': createVPD keeps only what follows the last one; see 'recordVPD record --help'\n"},
    {.sName = "next_three_ports",
     .args = {"next", "--sn", "VT1", "--ports", "3"},
     .status = 2,
     .err = "recordVPD: --ports: must be 1, 2 or 4; see 'recordVPD next --help'\n"},
    {.sName = "next_without_serial", .args = {"next"}, .status = 2, .err = "recordVPD: next: --sn is required; see 'recordVPD next --help'\n"},
    {.sName = "no_ledger", .before = {}, .args = {"pool", "list"}, .status = 2,
     .err = "recordVPD: <db>: no ledger; run 'recordVPD init'\n"},
    {.sName = "no_ledger_next", .before = {}, .args = {"next", "--sn", "VT1"}, .status = 2,
     .err = "recordVPD: <db>: no ledger; run 'recordVPD init'\n"},
    {.sName = "record_burn_file",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--pn", "VNA-2P25-0100", "--station", "st-7"}}),
     .files = {{"VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000000"))}},
     .args = {"record", "--station", "st-7"},
     .out = "recorded VT26120001234\n"},
    {.sName = "record_whole_image",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--ports", "2"}}),
     .files = {{"image.bin", harness::fullImage(image("VT26120001234", "02A0B1000000", 2))}},
     .args = {"record", "image.bin"},
     .out = "recorded VT26120001234\n"},
    {.sName = "record_report",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--ports", "1"}}),
     .files = {{"VPDInfo.txt", harness::reportFile(image("VT26120001234", "02A0B1000000", 1))}},
     .args = {"record", "VPDInfo.txt"},
     .out = "recorded VT26120001234\n"},
    {.sName = "record_the_same_image_again",
     .before = afterPool({{"next", "--sn", "VT26120001234"}, {"record"}}),
     .files = {{"VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000000"))},
               {"VPDInfo.txt", harness::reportFile(image("VT26120001234", "02A0B1000000"))}},
     .args = {"record", "VPDInfo.txt"},
     .out = "already recorded VT26120001234\n"},
    // The station that lost the serial to a take-over burned it too: its
    // adapter is a second one with the same serial and block.
    {.sName = "record_at_the_station_a_reservation_was_taken_from",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--station", "st-1"},
                          {"next", "--sn", "VT26120001234", "--station", "st-2", "--take-over"},
                          {"record", "--station", "st-2"}}),
     .files = {{"VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000000"))}},
     .args = {"record", "--station", "st-1"},
     .status = 1,
     .err = "recordVPD: VT26120001234: recorded by station st-2 at <time>\n"},
    {.sName = "record_another_image_of_a_recorded_serial",
     .before = afterPool({{"next", "--sn", "VT26120001234"}, {"record"}}),
     .files = {{"VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000000"))},
               {"other.bin", harness::binFile(image("VT26120001234", "02A0B1000000", 4, "VNA-4P25-0100"))}},
     .args = {"record", "other.bin"},
     .status = 1,
     .err = "recordVPD: VT26120001234: recorded with another image\n"},
    {.sName = "record_other_mac",
     .before = afterPool({{"next", "--sn", "VT26120001234"}}),
     .files = {{"VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000004"))}},
     .args = {"record"},
     .status = 1,
     .err = "recordVPD: VT26120001234: reserved with base 02A0B1000000, the image has 02A0B1000004\n"},
    {.sName = "record_other_serial",
     .before = afterPool({{"next", "--sn", "VT26120001234"}}),
     .files = {{"VPDfile.bin", harness::binFile(image("VT26120001299", "02A0B1000000"))}},
     .args = {"record"},
     .status = 1,
     .err = "recordVPD: VT26120001299: not reserved\n"},
    {.sName = "record_other_port_count",
     .before = afterPool({{"next", "--sn", "VT26120001234"}}),
     .files = {{"VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000000", 2))}},
     .args = {"record"},
     .status = 1,
     .err = "recordVPD: VT26120001234: reserved with 4 ports, the image has 2\n"},
    {.sName = "record_other_part",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--pn", "VNA-4P25-0100"}}),
     .files = {{"VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000000"))}},
     .args = {"record"},
     .status = 1,
     .err = "recordVPD: VT26120001234: reserved for part number VNA-4P25-0100, the image has VNA-2P25-0100\n"},
    {.sName = "record_failing_check",
     .before = afterPool({{"next", "--sn", "VT26120001234"}}),
     .files = {{"VPDfile.bin", [] {
                  std::string bytes = harness::binFile(image("VT26120001234", "02A0B1000000"));
                  bytes[125] ^= 1; // inside V3: the checksum and the port's address break
                  return bytes;
                }()}},
     .args = {"record"},
     .status = 1,
     .err = "<findings>"},
    {.sName = "find_by_port_mac",
     .before = afterPool({{"next", "--sn", "VT26120001234"}}),
     .args = {"find", "02a0b1000003"},
     .out = kHeader + kReserved4},
    {.sName = "find_by_serial",
     .before = afterPool({{"next", "--sn", "VT26120001234"}}),
     .args = {"find", "VT26120001234"},
     .out = kHeader + kReserved4},
    {.sName = "find_by_mac_with_colons",
     .before = afterPool({{"next", "--sn", "VT26120001234"}}),
     .args = {"find", "02:A0:B1:00:00:03"},
     .out = kHeader + kReserved4},
    {.sName = "find_by_mac_with_hyphens",
     .before = afterPool({{"next", "--sn", "VT26120001234"}}),
     .args = {"find", "02-a0-b1-00-00-01"},
     .out = kHeader + kReserved4},
    {.sName = "find_by_mac_with_mixed_separators",
     .before = afterPool({{"next", "--sn", "VT26120001234"}}),
     .args = {"find", "02:A0-B1:00:00:03"},
     .status = 1,
     .err = "recordVPD: 02:A0-B1:00:00:03: not found\n"},
    {.sName = "find_hex_serial",
     .before = afterPool({{"next", "--sn", "0123456789AB"}}),
     .args = {"find", "0123456789AB"},
     .out = kHeader + "0123456789AB,,,4,02A0B1000000,reserved,<host>,<time>,,,,,,\r\n"},
    {.sName = "find_unknown",
     .args = {"find", "VT2612\x1b"},
     .status = 1,
     .err = "recordVPD: VT2612\\x1b: not found\n"},
    {.sName = "find_unknown_backslash",
     .args = {"find", "VT\\2612"},
     .status = 1,
     .err = "recordVPD: VT\\\\2612: not found\n"},
    {.sName = "find_unused_address",
     .args = {"find", "02A0B1000000"},
     .status = 1,
     .err = "recordVPD: 02A0B1000000: not found\n"},
    {.sName = "export_empty", .args = {"export"}, .out = kHeader},
    {.sName = "export_quotes",
     .before = afterPool({{"next", "--sn", "VT1", "--ports", "1", "--station", "line \"3\", station 2"}}),
     .args = {"export"},
     .out = kHeader + "VT1,,,1,02A0B1000000,reserved,\"line \"\"3\"\", station 2\",<time>,,,,,,\r\n"},
    {.sName = "export_json_empty", .args = {"export", "--json"}, .out = "[]\n"},
    {.sName = "export_in_order_of_serial",
     .before = afterPool({{"next", "--sn", "VT2", "--ports", "1"}, {"next", "--sn", "VT1", "--ports", "1"}}),
     .args = {"export"},
     .out = kHeader + "VT1,,,1,02A0B1000001,reserved,<host>,<time>,,,,,,\r\n" +
            "VT2,,,1,02A0B1000000,reserved,<host>,<time>,,,,,,\r\n"},
    {.sName = "find_json_is_an_array_of_the_export_objects",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--ports", "2", "--station", "st-1"}}),
     .args = {"find", "--json", "02A0B1000001"},
     .out = "[\n  {\n    \"serial\": \"VT26120001234\",\n    \"part\": null,\n    \"pcb\": null,\n"
            "    \"ports\": 2,\n    \"base_mac\": \"02A0B1000000\",\n    \"state\": \"reserved\",\n"
            "    \"reserved_station\": \"st-1\",\n    \"reserved_at\": \"<time>\",\n    \"station\": null,\n"
            "    \"recorded_at\": null,\n    \"image_sha256\": null,\n    \"voided_at\": null,\n"
            "    \"void_reason\": null,\n    \"taken_over_from\": null\n  }\n]\n"},
    {.sName = "find_json_unknown",
     .args = {"find", "--json", "VT404"},
     .status = 1,
     .err = "recordVPD: VT404: not found\n"},
    {.sName = "export_since_not_a_date",
     .args = {"export", "--since", "2026-12-32"},
     .status = 2,
     .err = "recordVPD: --since: must be a UTC time such as <time>, or a date such as 2026-12-18; see 'recordVPD export --help'\n"},
    {.sName = "export_until_no_leap_day",
     .args = {"export", "--until", "2026-02-29"},
     .status = 2,
     .err = "recordVPD: --until: must be a UTC time such as <time>, or a date such as 2026-12-18; see 'recordVPD export --help'\n"},
    {.sName = "export_since_hour_24",
     .args = {"export", "--since", "2026-12-18T24:00:00Z"},
     .status = 2,
     .err = "recordVPD: --since: must be a UTC time such as <time>, or a date such as 2026-12-18; see 'recordVPD export --help'\n"},
    {.sName = "export_since_without_zone",
     .args = {"export", "--json", "--since", "2026-12-18T12:00:00"},
     .status = 2,
     .err = "recordVPD: --since: must be a UTC time such as <time>, or a date such as 2026-12-18; see 'recordVPD export --help'\n"},
    {.sName = "export_until_with_a_blank",
     .args = {"export", "--until", "2026-12-18 12:00:00Z"},
     .status = 2,
     .err = "recordVPD: --until: must be a UTC time such as <time>, or a date such as 2026-12-18; see 'recordVPD export --help'\n"},
    {.sName = "export_until_short_digits",
     .args = {"export", "--until", "2026-1-8T1:00:00Z"},
     .status = 2,
     .err = "recordVPD: --until: must be a UTC time such as <time>, or a date such as 2026-12-18; see 'recordVPD export --help'\n"},
    {.sName = "export_since_not_before_until",
     .args = {"export", "--since", "2026-12-18T12:00:00Z", "--until", "2026-12-18T12:00:00Z"},
     .status = 2,
     .err = "recordVPD: --since: must be before --until; see 'recordVPD export --help'\n"},
    {.sName = "export_bad_state",
     .args = {"export", "--state", "voided"},
     .status = 2,
     .err = "recordVPD: --state: must be reserved, recorded or void; see 'recordVPD export --help'\n"},
    {.sName = "export_bad_station",
     .args = {"export", "--station", "st-1 "},
     .status = 2,
     .err = "recordVPD: --station: must not begin or end with a blank; see 'recordVPD export --help'\n"},
    {.sName = "export_bad_part",
     .args = {"export", "--part", "=VNA"},
     .status = 2,
     .err = "recordVPD: --part: must not hold '=': createVPD keeps only what follows the last one; see 'recordVPD export --help'\n"},
    {.sName = "export_filter_without_value",
     .args = {"export", "--since"},
     .status = 2,
     .err = "recordVPD: --since: needs a value; see 'recordVPD export --help'\n"},
    {.sName = "unknown_command", .args = {"burn"}, .status = 2,
     .err = "recordVPD: burn: not a command; see 'recordVPD --help'\n"},
    {.sName = "db_option_with_a_password",
     .args = {"--db", "postgresql://vpd:s3cr3t-pw@127.0.0.1:1/ledger", "pool", "list"},
     .status = 2,
     .err = "recordVPD: --db: holds a password, which every user's ps shows; give it in a PGPASSFILE, or the "
            "whole URL in VPD_LEDGER; see 'recordVPD --help'\n"},
    // No block is held for an adapter whose baseMAC.dat cannot be written.
    {.sName = "next_where_baseMAC_is_a_directory",
     .files = {{"baseMAC.dat", harness::kDir}},
     .args = {"next", "--sn", "VT26120001234"},
     .status = 2,
     .err = "recordVPD: baseMAC.dat: Is a directory\n"},
    {.sName = "pool_add_again",
     .args = {"pool", "add", "02A0B1000000", "02A0B1FFFFFF"},
     .err = "recordVPD: pool 02A0B1000000 02A0B1FFFFFF: already a pool; nothing changed\n"},
    {.sName = "pool_add_again_with_a_threshold",
     .args = {"pool", "add", "02A0B1000000", "02A0B1FFFFFF", "--warn-below", "1"},
     .err = "recordVPD: pool 02A0B1000000 02A0B1FFFFFF: already a pool; its warning now below 1 address\n"},
    {.sName = "pool_list_shows_a_threshold",
     .before = {{"init"}, {"pool", "add", "--warn-below", "0", "02A0B1000000", "02A0B10000FF"}},
     .args = {"pool", "list"},
     .out = "02A0B1000000 02A0B10000FF used 0 free 256 warn below 0\n"},
    {.sName = "pool_add_threshold_not_a_number",
     .args = {"pool", "add", "--warn-below", "-1", "0AA0B1000000", "0AA0B10000FF"},
     .status = 2,
     .err = "recordVPD: --warn-below: must be a number of addresses; see 'recordVPD pool add --help'\n"},
    {.sName = "pool_list_json",
     .before = {{"init"},
                {"pool", "add", "0AA0B1000000", "0AA0B10000FF"},
                {"pool", "add", "02A0B1000000", "02A0B1FFFFFF", "--warn-below", "4096"},
                {"next", "--sn", "VT1", "--ports", "2"}},
     .args = {"pool", "list", "--json"},
     .out = "[\n"
            "  {\"first\": \"02A0B1000000\", \"last\": \"02A0B1FFFFFF\", \"used\": 2, \"free\": 16777214, "
            "\"warn_below\": 4096},\n"
            "  {\"first\": \"0AA0B1000000\", \"last\": \"0AA0B10000FF\", \"used\": 0, \"free\": 256, "
            "\"warn_below\": 1000}\n"
            "]\n"},
    {.sName = "pool_list_json_empty", .before = {{"init"}}, .args = {"pool", "list", "--json"}, .out = "[]\n"},
    {.sName = "next_above_the_threshold",
     .before = {{"init"}, {"pool", "add", "--warn-below", "8", "02A0B1000000", "02A0B100000F"}},
     .args = {"next", "--sn", "VT1"},
     .out = "02A0B1000000\n",
     .baseMAC = "Base MAC: 02A0B1000000\n"},
    {.sName = "next_below_the_threshold",
     .before = {{"init"},
                {"pool", "add", "--warn-below", "9", "02A0B1000000", "02A0B100000F"},
                {"next", "--sn", "VT1"}},
     .args = {"next", "--sn", "VT2"},
     .out = "02A0B1000004\n",
     .err = "recordVPD: warning: 8 addresses left in the pools with room\n",
     .baseMAC = "Base MAC: 02A0B1000004\n"},
    // A full pool's threshold is no longer the line's: another has room.
    {.sName = "next_fills_a_pool_beside_one_with_room",
     .before = {{"init"},
                {"pool", "add", "02A0B1000000", "02A0B1000003"},
                {"pool", "add", "--warn-below", "4", "0AA0B1000000", "0AA0B100000F"}},
     .args = {"next", "--sn", "VT1"},
     .out = "02A0B1000000\n",
     .baseMAC = "Base MAC: 02A0B1000000\n"},
    {.sName = "next_again_warns_of_nothing",
     .before = {{"init"}, {"pool", "add", "02A0B1000000", "02A0B1000007"}, {"next", "--sn", "VT1"}},
     .args = {"next", "--sn", "VT1"},
     .out = "02A0B1000000\n",
     .baseMAC = "Base MAC: 02A0B1000000\n"},
    {.sName = "void_a_reservation",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--station", "st-1"}}),
     .args = {"void", "VT26120001234", "--reason", "SN mistyped: VT26120001243", "--station", "st-1"},
     .out = "voided VT26120001234\n"},
    {.sName = "void_again",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--station", "st-1"},
                          {"void", "VT26120001234", "--reason", "dropped", "--station", "st-1"}}),
     .args = {"void", "VT26120001234", "--reason", "dropped", "--station", "st-1"},
     .out = "voided VT26120001234\n",
     .err = "recordVPD: VT26120001234: already voided by station st-1 at <time>: dropped\n"},
    {.sName = "next_for_a_void_serial",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--station", "st-1"},
                          {"void", "VT26120001234", "--reason", "label = misprinted", "--station", "st-1"}}),
     .args = {"next", "--sn", "VT26120001234", "--station", "st-1"},
     .status = 1,
     .err = "recordVPD: VT26120001234: voided by station st-1 at <time>: label = misprinted\n"},
    {.sName = "next_after_a_void_takes_no_voided_address",
     .before = afterPool({{"next", "--sn", "VT26120001234"}, {"void", "VT26120001234", "--reason", "dropped"}}),
     .args = {"next", "--sn", "VT26120001235"},
     .out = "02A0B1000004\n",
     .baseMAC = "Base MAC: 02A0B1000004\n"},
    {.sName = "record_of_a_void_serial",
     .before = afterPool({{"next", "--sn", "VT26120001234"}, {"void", "VT26120001234", "--reason", "dropped"}}),
     .files = {{"VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000000"))}},
     .args = {"record"},
     .status = 1,
     .err = "recordVPD: VT26120001234: voided by station <host> at <time>: dropped\n"},
    {.sName = "void_of_another_stations_reservation",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--station", "st-1"}}),
     .args = {"void", "VT26120001234", "--reason", "dropped", "--station", "st-2"},
     .status = 1,
     .err = "recordVPD: VT26120001234: reserved by station st-1 at <time>\n"},
    {.sName = "void_taken_over_is_exported_with_both_stations",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--station", "st-1"},
                          {"void", "VT26120001234", "--reason", "dropped", "--station", "st-2", "--take-over"}}),
     .args = {"export"},
     .out = kHeader + "VT26120001234,,,4,02A0B1000000,void,st-1,<time>,st-2,,,<time>,dropped,st-1\r\n"},
    {.sName = "void_of_a_recorded_adapter",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--station", "st-1"}, {"record", "--station", "st-1"}}),
     .files = {{"VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000000"))}},
     .args = {"void", "VT26120001234", "--reason", "dropped", "--station", "st-1", "--take-over"},
     .status = 1,
     .err = "recordVPD: VT26120001234: recorded by station st-1 at <time>; a recorded adapter cannot be voided\n"},
    {.sName = "void_unknown_serial",
     .args = {"void", "VT26120001234", "--reason", "dropped"},
     .status = 1,
     .err = "recordVPD: VT26120001234: not reserved\n"},
    {.sName = "void_without_a_reason",
     .args = {"void", "VT26120001234"},
     .status = 2,
     .err = "recordVPD: void: --reason is required; see 'recordVPD void --help'\n"},
    {.sName = "void_reason_a_formula",
     .args = {"void", "VT26120001234", "--reason", "=1+1"},
     .status = 2,
     .err = "recordVPD: --reason: must not begin with '=', '+', '-' or '@', which a spreadsheet takes for a "
            "formula; see 'recordVPD void --help'\n"},
    {.sName = "void_serial_with_a_blank",
     .args = {"void", "VT26120001234 ", "--reason", "dropped"},
     .status = 2,
     .err = "recordVPD: SN: must not begin or end with a blank; see 'recordVPD void --help'\n"},
    {.sName = "take_over_is_exported_with_both_stations",
     .before = afterPool({{"next", "--sn", "VT26120001234", "--station", "st-1"},
                          {"next", "--sn", "VT26120001234", "--station", "st-2", "--take-over"}}),
     .args = {"find", "VT26120001234"},
     .out = kHeader + "VT26120001234,,,4,02A0B1000000,reserved,st-2,<time>,,,,,,st-1\r\n"},
    {.sName = "command_help",
     .args = {"pool", "list", "--help"},
     .out = "Usage: recordVPD [--db DB] pool list [--json]\n"
            "Lists each pool: its first and last address, the addresses used and free, and\n"
            "its threshold. --json: an array of objects with first, last, used, free and\n"
            "warn_below.\n"},
    {.sName = "command_help_short_among_options",
     .args = {"void", "VT1", "-h", "--reason"},
     .out = "Usage: recordVPD [--db DB] void SN --reason TEXT [--station NAME] [--take-over]\n"
            "Ends the reservation of SN, an adapter that was never burned, for TEXT. Its\n"
            "addresses are never handed out again, and next refuses SN. Only the station\n"
            "that reserved it voids it, or another with --take-over; a recorded adapter\n"
            "cannot be voided.\n"},
    {.sName = "pool_without_subcommand",
     .args = {"pool"},
     .status = 2,
     .err = "recordVPD: pool: needs a subcommand: add or list; see 'recordVPD --help'\n"},
    {.sName = "no_command", .args = {}, .status = 2, .err = "recordVPD: needs a command; see 'recordVPD --help'\n"},
    {.sName = "unknown_option", .args = {"next", "--sn", "VT1", "--prts", "2"}, .status = 2,
     .err = "recordVPD: --prts: unknown option; see 'recordVPD next --help'\n"},
    {.sName = "option_without_value", .args = {"next", "--sn"}, .status = 2, .err = "recordVPD: --sn: needs a value; see 'recordVPD next --help'\n"},
};

// The error findings of record_failing_check, as checkVPD itself gives them.
std::string checkerFindings(const WorkDir &dir) {
  harness::Environment env;
  env.binary = harness::checkToolPath();
  const nlohmann::json result = nlohmann::json::parse(harness::run(dir, {"--json"}, env).out);
  std::string lines;
  for (const nlohmann::json &finding : result["findings"])
    if (finding["severity"] == "error")
      lines += "recordVPD: VPDfile.bin: " + finding["message"].get<std::string>() + "\n";
  return lines;
}

class LedgerCases : public LedgerTest {};

TEST_P(LedgerCases, EachCase) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.sName);
    db.emplace(GetParam());
    const WorkDir dir;
    dir.putAll(c.files);
    for (const std::vector<std::string> &args : c.before) {
      const Result result = ledger(dir, db->url(), args);
      ASSERT_EQ(result.status, 0) << args[0] << ": " << result.err;
    }
    const Result result = ledger(dir, db->url(), c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(withoutTimes(result.out), std::regex_replace(c.out, std::regex("<host>"), hostName()));
    std::string err = std::regex_replace(c.err, std::regex("<db>"), db->shown());
    if (err == "<findings>") {
      err = checkerFindings(dir);
      EXPECT_FALSE(err.empty());
    }
    EXPECT_EQ(withoutTimes(result.err), std::regex_replace(err, std::regex("<host>"), hostName()));
    if (c.baseMAC) {
      EXPECT_EQ(dir.read("baseMAC.dat"), *c.baseMAC);
    } else if (c.before.size() <= 2 && !c.files.contains("baseMAC.dat")) {
      // No step wrote one, and a refused or failed next writes none.
      EXPECT_EQ(dir.read("baseMAC.dat"), std::nullopt);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, LedgerCases, testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

class LedgerFlows : public LedgerTest {};

// What record stores, and find and export show: PN, PCB, ports, the base, the
// hash of the file's bytes, the station (else the host) and the times.
TEST_P(LedgerFlows, RecordStoresWhatExportShows) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  step({"next", "--sn", "VT26120001234", "--ports", "2"});
  step({"next", "--sn", "VT26120001235", "--pn", "VNA-4P25-0100", "--station", "st-1"});
  const std::string bytes = harness::binFile(image("VT26120001234", "02A0B1000000", 2));
  station.put("VPDfile.bin", bytes);
  step({"record"});
  // The same image again, as a report: the first file's hash stays. From
  // another station the same image is another adapter of the same serial.
  station.put("VPDInfo.txt", harness::reportFile(image("VT26120001234", "02A0B1000000", 2)));
  EXPECT_EQ(run({"record", "VPDInfo.txt"}).out, "already recorded VT26120001234\n");
  const Result elsewhere = run({"record", "VPDInfo.txt", "--station", "st-2"});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_EQ(withoutTimes(elsewhere.err),
            "recordVPD: VT26120001234: recorded by station " + hostName() + " at <time>\n");
  FILE *sha = ::popen(("sha256sum " + (station.path() / "VPDfile.bin").string()).c_str(), "r");
  char digest[65] = {};
  ASSERT_EQ(std::fread(digest, 1, 64, sha), 64u);
  ::pclose(sha);
  const std::string recorded = "VT26120001234,VNA-2P25-0100,B3,2,02A0B1000000,recorded," + hostName() +
                               ",<time>," + hostName() + ",<time>," + digest + ",,,\r\n";
  const std::string reserved = "VT26120001235,VNA-4P25-0100,,4,02A0B1000002,reserved,st-1,<time>,,,,,,\r\n";
  EXPECT_EQ(withoutTimes(exported()), kHeader + recorded + reserved);
  EXPECT_EQ(withoutTimes(run({"find", "02A0B1000001"}).out), kHeader + recorded);
  const std::string json = withoutTimes(run({"export", "--json"}).out);
  EXPECT_NE(
      json.find(
          "\"serial\": \"VT26120001235\",\n    \"part\": \"VNA-4P25-0100\",\n    \"pcb\": null,\n"
          "    \"ports\": 4,\n    \"base_mac\": \"02A0B1000002\",\n    \"state\": \"reserved\",\n"
          "    \"reserved_station\": \"st-1\",\n    \"reserved_at\": \"<time>\",\n    \"station\": null,\n"
          "    \"recorded_at\": null,\n    \"image_sha256\": null,\n    \"voided_at\": null,\n"
          "    \"void_reason\": null,\n    \"taken_over_from\": null\n"),
      std::string::npos)
      << json;
  // Times are this run's, in UTC.
  char now[32];
  const std::time_t t = std::time(nullptr);
  std::strftime(now, sizeof now, "%Y-%m-%dT%H", std::gmtime(&t));
  EXPECT_NE(exported().find(std::string(",") + now), std::string::npos);
}

// A reservation made before names were checked, its PN with a blank at the
// end: the image holds the same PN, padding aside, so it records, and next
// takes the PN without the blank as the same.
TEST_P(LedgerFlows, PartNumberComparedAsTheImageHoldsIt) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  step({"next", "--sn", "VT26120001234", "--pn", "VNA-2P25-0100"});
  ASSERT_TRUE(db->sql("UPDATE adapters SET part = 'VNA-2P25-0100  '"));
  const Result again = run({"next", "--sn", "VT26120001234", "--pn", "VNA-2P25-0100"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "02A0B1000000\n");
  station.put("VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000000")));
  const Result recorded = run({"record"});
  EXPECT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_EQ(recorded.out, "recorded VT26120001234\n");
}

// A reservation made before stations were kept belongs to the first station
// that takes it or records it; the station comes from --station, else
// VPD_STATION, else the host's name.
TEST_P(LedgerFlows, ReservationWithoutStationGoesToTheFirstTaker) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  step({"next", "--sn", "VT26120001234"});
  step({"next", "--sn", "VT26120001235"});
  ASSERT_TRUE(db->sql("UPDATE adapters SET reserved_station = NULL"));
  harness::Environment atStation2;
  atStation2.wrapper = {"/usr/bin/env", "VPD_STATION=station-2"};
  const Result taken = run({"next", "--sn", "VT26120001234"}, atStation2);
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_EQ(taken.err, "");
  const Result other = run({"next", "--sn", "VT26120001234", "--station", "station-3"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(withoutTimes(other.err), "recordVPD: VT26120001234: reserved by station station-2 at <time>\n");
  station.put("VPDfile.bin", harness::binFile(image("VT26120001235", "02A0B1000004")));
  const Result recorded = run({"record", "--station", "station-3"});
  EXPECT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_NE(withoutTimes(exported())
                .find("VT26120001235,VNA-2P25-0100,B3,4,02A0B1000004,recorded,,<time>,station-3"),
            std::string::npos)
      << exported();
  harness::Environment badStation;
  badStation.wrapper = {"/usr/bin/env", "VPD_STATION=station 1 "};
  const Result refused = run({"next", "--sn", "VT26120001236"}, badStation);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "recordVPD: VPD_STATION: must not begin or end with a blank; see 'recordVPD next --help'\n");
}

// A working directory where this user cannot replace baseMAC.dat (a
// directory there, another operator's file): next fails before it reserves,
// so no block is held for an adapter that never got it.
TEST_P(LedgerFlows, NextThatCannotWriteBaseMacReservesNothing) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  station.put("baseMAC.dat", harness::kDir);
  const Result blocked = run({"next", "--sn", "VT26120001234"});
  EXPECT_EQ(blocked.status, 2);
  EXPECT_EQ(blocked.err, "recordVPD: baseMAC.dat: Is a directory\n");
  EXPECT_EQ(exported(), kHeader);
  EXPECT_EQ(run({"pool", "list"}).out, "02A0B1000000 02A0B1FFFFFF used 0 free 16777216 warn below 167772\n");
}

// The version a ledger records: none (an older ledger) reads as 1.
bool setVersion(const Ledger &db, Engine engine, int nVersion) {
  if (engine == Engine::Sqlite)
    return db.sql("PRAGMA user_version = " + std::to_string(nVersion == 1 ? 0 : nVersion));
  return db.sql(nVersion == 1 ? "DROP TABLE ledger_version"
                              : "UPDATE ledger_version SET version = " + std::to_string(nVersion));
}

// The tables as init made them at versions 1 and 2, and a line's rows in
// them: two pools, one of them full, a recorded adapter and a reserved one.
constexpr char sLedgerBefore3[] =
    "CREATE TABLE IF NOT EXISTS pools (\n"
    "  first_mac BIGINT PRIMARY KEY,\n"
    "  last_mac BIGINT NOT NULL,\n"
    "  CHECK (first_mac > 0 AND first_mac <= last_mac AND last_mac <= 281474976710655)\n"
    ");\n"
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
    ");\n"
    "CREATE TABLE IF NOT EXISTS addresses (\n"
    "  mac BIGINT PRIMARY KEY,\n"
    "  serial TEXT NOT NULL REFERENCES adapters (serial),\n"
    "  port INTEGER NOT NULL CHECK (port BETWEEN 1 AND 4),\n"
    "  UNIQUE (serial, port)\n"
    ");\n"
    // 02A0B1000000 to 02A0B10000FF, 0AA0B1000000 to 0AA0B1000001.
    "INSERT INTO pools VALUES (2889187590144, 2889187590399), (11685280612352, 11685280612353);\n"
    "INSERT INTO adapters VALUES ('VT26120001234', 'VNA-2P25-0100', 'B3', 2, 11685280612352, 'recorded', "
    "'st-1', '2026-11-02T08:00:00Z', 'st-1', '2026-11-02T08:05:00Z', 'ab12', 'PN=VNA-2P25-0100\n'), "
    "('VT26120001235', NULL, NULL, 4, 2889187590144, 'reserved', 'st-2', '2026-11-03T09:00:00Z', NULL, NULL, "
    "NULL, NULL);\n"
    "INSERT INTO addresses VALUES (11685280612352, 'VT26120001234', 1), (11685280612353, 'VT26120001234', "
    "2), "
    "(2889187590144, 'VT26120001235', 1), (2889187590145, 'VT26120001235', 2), "
    "(2889187590146, 'VT26120001235', 3), (2889187590147, 'VT26120001235', 4);\n";

// A ledger of version 1 or 2 is read as it is, written only once upgraded;
// upgrade is one transaction that brings its tables to version 3 and keeps
// every row.
TEST_P(LedgerFlows, OlderLedgerIsReadAndWrittenOnceUpgraded) {
  const std::string exportedBefore3 =
      kHeader + "VT26120001234,VNA-2P25-0100,B3,2,0AA0B1000000,recorded,st-1,2026-11-02T08:00:00Z,st-1,"
                "2026-11-02T08:05:00Z,ab12,,,\r\n"
                "VT26120001235,,,4,02A0B1000000,reserved,st-2,2026-11-03T09:00:00Z,,,,,,\r\n";
  for (const int nVersion : {1, 2}) {
    SCOPED_TRACE(nVersion);
    db.emplace(GetParam());
    const bool bPostgres = GetParam() == Engine::Postgres;
    const std::string stamp =
        bPostgres
            ? (nVersion == 1 ? ""
                             : "CREATE TABLE ledger_version (one BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK "
                               "(one), version INTEGER NOT NULL); INSERT INTO ledger_version (version) "
                               "VALUES (2);")
            : (nVersion == 1 ? "PRAGMA journal_mode = WAL;"
                             : "PRAGMA journal_mode = WAL; PRAGMA user_version = 2;");
    ASSERT_TRUE(db->sql(stamp + sLedgerBefore3));
    EXPECT_EQ(exported(), exportedBefore3);
    EXPECT_EQ(run({"pool", "list"}).out, "02A0B1000000 02A0B10000FF used 4 free 252 warn below 1000\n"
                                         "0AA0B1000000 0AA0B1000001 used 2 free 0 warn below 1000\n");
    const std::string older = "recordVPD: " + db->shown() + ": a ledger of version " +
                              std::to_string(nVersion) +
                              ", which this recordVPD reads but writes only at version 3; "
                              "run 'recordVPD upgrade' as the ledger's owner\n";
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"next", "--sn", "VT26120001236"},
             {"pool", "add", "0AA0B1000100", "0AA0B10001FF"},
             {"void", "VT26120001235", "--reason", "dropped", "--station", "st-2"}}) {
      const Result result = run(args);
      EXPECT_EQ(result.status, 2) << args[0];
      EXPECT_EQ(result.err, older) << args[0];
    }
    const Result upgraded = run({"upgrade"});
    EXPECT_EQ(upgraded.status, 0) << upgraded.err;
    EXPECT_EQ(upgraded.out, "upgraded to version 3\n");
    EXPECT_EQ(exported(), exportedBefore3);
    EXPECT_EQ(run({"pool", "list"}).out, "02A0B1000000 02A0B10000FF used 4 free 252 warn below 1000\n"
                                         "0AA0B1000000 0AA0B1000001 used 2 free 0 warn below 1000\n");
    // The high-water marks came from the addresses handed out.
    const Result reserved = run({"next", "--sn", "VT26120001236", "--station", "st-2"});
    EXPECT_EQ(reserved.status, 0) << reserved.err;
    EXPECT_EQ(reserved.out, "02A0B1000004\n");
    // The state's new value, and the schema's rules kept through the rebuild.
    const Result voided = run({"void", "VT26120001235", "--reason", "dropped", "--station", "st-2"});
    EXPECT_EQ(voided.status, 0) << voided.err;
    EXPECT_FALSE(db->sql("INSERT INTO addresses VALUES (2889187590148, 'VT26120009999', 1)"));
    EXPECT_FALSE(db->sql("INSERT INTO addresses VALUES (2889187590144, 'VT26120001236', 4)"));
    EXPECT_FALSE(db->sql("UPDATE pools SET next_mac = last_mac + 2"));
    EXPECT_FALSE(db->sql("UPDATE adapters SET state = 'burned'"));
    EXPECT_EQ(run({"upgrade"}).err,
              "recordVPD: " + db->shown() + ": already at version 3; nothing changed\n");
  }
}

// A ledger of a newer version is neither read nor written, nor made again.
TEST_P(LedgerFlows, NewerLedgerIsRefused) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  ASSERT_TRUE(setVersion(*db, GetParam(), 4));
  const std::string newer = "recordVPD: " + db->shown() +
                            ": a ledger of version 4, newer than this recordVPD's 3; use a newer recordVPD\n";
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"export"}, {"next", "--sn", "VT1"}, {"init"}, {"upgrade"}, {"pool", "list"}}) {
    const Result result = run(args);
    EXPECT_EQ(result.status, 2) << args[0];
    EXPECT_EQ(result.err, newer) << args[0];
  }
}

// Some of the ledger's tables but not all: init refuses to add the others.
TEST_P(LedgerFlows, InitRefusesPartOfALedger) {
  step({"init"});
  ASSERT_TRUE(db->sql("DROP TABLE addresses"));
  const Result result = run({"init"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "recordVPD: " + db->shown() +
                            ": holds some of the ledger's tables but not all; nothing changed\n");
  EXPECT_EQ(run({"next", "--sn", "VT1"}).status, 2);
}

// Inits at once make one ledger, and each says done.
TEST_P(LedgerFlows, ConcurrentInitsMakeOneLedger) {
  constexpr int nInits = 48;
  std::vector<Result> results(nInits);
  std::vector<std::thread> threads;
  for (int i = 0; i < nInits; ++i)
    threads.emplace_back([&, i] {
      const WorkDir dir;
      results[i] = ledger(dir, db->url(), {"init"});
    });
  for (std::thread &thread : threads)
    thread.join();
  int nAlready = 0;
  for (const Result &result : results) {
    EXPECT_EQ(result.status, 0) << result.err;
    nAlready += result.err == "recordVPD: " + db->shown() + ": already a ledger; nothing changed\n";
  }
  EXPECT_EQ(nAlready, nInits - 1);
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  EXPECT_EQ(run({"next", "--sn", "VT1"}).out, "02A0B1000000\n");
  if (GetParam() == Engine::Sqlite) {
    for (const auto &entry : std::filesystem::directory_iterator(db->directory().path()))
      EXPECT_EQ(entry.path().filename().string().find(".init-"), std::string::npos) << entry.path();
  }
}

// The schema itself refuses an address given twice, on either engine.
TEST_P(LedgerFlows, SchemaRefusesADuplicateAddressRow) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  step({"next", "--sn", "VT26120001234"});
  ASSERT_TRUE(db->sql("INSERT INTO adapters (serial, ports, base_mac, state, reserved_at) VALUES ('VT2', 1, "
                      "2889187590160, 'reserved', 'now')"));
  EXPECT_FALSE(db->sql("INSERT INTO addresses (mac, serial, port) VALUES (2889187590144, 'VT2', 1)"));
  EXPECT_FALSE(
      db->sql("INSERT INTO addresses (mac, serial, port) VALUES (2889187590160, 'VT26120001234', 1)"));
  EXPECT_TRUE(db->sql("INSERT INTO addresses (mac, serial, port) VALUES (2889187590160, 'VT2', 1)"));
}

// Values stored before names were checked that a spreadsheet would take for
// formulas: the CSV prefixes each with a quote, the JSON keeps them exact.
TEST_P(LedgerFlows, ExportIsSafeToOpen) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  step({"next", "--sn", "VT26120001234", "--ports", "1"});
  ASSERT_TRUE(db->sql("UPDATE adapters SET part = '=HYPERLINK(\"x\",\"y\")', pcb = '@SUM(1)', "
                      "reserved_station = '-1+2', serial = serial"));
  const std::string csv = withoutTimes(exported());
  EXPECT_EQ(csv,
            kHeader +
                "VT26120001234,\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\",'@SUM(1),1,02A0B1000000,reserved,'-1+2,"
                "<time>,,,,,,\r\n");
  const nlohmann::json json = nlohmann::json::parse(run({"export", "--json"}).out);
  EXPECT_EQ(json.at(0).at("part"), "=HYPERLINK(\"x\",\"y\")");
  EXPECT_EQ(json.at(0).at("pcb"), "@SUM(1)");
  EXPECT_EQ(json.at(0).at("reserved_station"), "-1+2");
}

// Five adapters, reserved in an order that is not their serial numbers',
// their states, stations and times set as the stations would have left them.
//   VT01 reserved by st-1 on the 10th, recorded by st-2 at 2026-12-18T00:00:00Z, part 0100
//   VT02 reserved by st-2 at 2026-12-19T00:00:00Z, part 4P25
//   VT03 reserved by st-1, recorded by st-1 at 2026-12-18T23:59:59Z, part 4P25
//   VT04 reserved by st-1 at 2026-12-17T23:59:59Z
//   VT05 reserved by st-1 on the 1st, voided by st-2 at 2026-12-18T12:00:00Z
constexpr char sFilterRows[] =
    "UPDATE adapters SET part = 'VNA-2P25-0100', state = 'recorded', reserved_at = '2026-12-10T08:00:00Z', "
    "station = 'st-2', recorded_at = '2026-12-18T00:00:00Z' WHERE serial = 'VT01'; "
    "UPDATE adapters SET reserved_station = 'st-2', reserved_at = '2026-12-19T00:00:00Z' WHERE serial = "
    "'VT02'; "
    "UPDATE adapters SET state = 'recorded', reserved_at = '2026-12-18T10:00:00Z', station = 'st-1', "
    "recorded_at = '2026-12-18T23:59:59Z' WHERE serial = 'VT03'; "
    "UPDATE adapters SET reserved_at = '2026-12-17T23:59:59Z' WHERE serial = 'VT04'; "
    "UPDATE adapters SET reserved_at = '2026-12-01T00:00:00Z', voided_at = '2026-12-18T12:00:00Z' "
    "WHERE serial = 'VT05'; "
    "UPDATE adapters SET part = 'VNA-4P25-0100' WHERE serial IN ('VT02', 'VT03')";

struct FilterCase {
  const char *sName;
  std::vector<std::string> filters;
  std::vector<std::string> serials; // in the export's order
};

const FilterCase kFilterCases[] = {
    {.sName = "none", .filters = {}, .serials = {"VT01", "VT02", "VT03", "VT04", "VT05"}},
    {.sName = "since_a_date_includes_its_first_second",
     .filters = {"--since", "2026-12-18"},
     .serials = {"VT01", "VT02", "VT03", "VT05"}},
    {.sName = "since_after_the_recording_leaves_it_out",
     .filters = {"--since", "2026-12-18T00:00:01Z"},
     .serials = {"VT02", "VT03", "VT05"}},
    {.sName = "until_a_date_includes_the_whole_day",
     .filters = {"--until", "2026-12-18"},
     .serials = {"VT01", "VT03", "VT04", "VT05"}},
    {.sName = "until_a_time_excludes_it",
     .filters = {"--until", "2026-12-18T23:59:59Z"},
     .serials = {"VT01", "VT04", "VT05"}},
    {.sName = "one_day",
     .filters = {"--since", "2026-12-18", "--until", "2026-12-18"},
     .serials = {"VT01", "VT03", "VT05"}},
    {.sName = "until_a_leap_day",
     .filters = {"--until", "2028-02-29"},
     .serials = {"VT01", "VT02", "VT03", "VT04", "VT05"}},
    {.sName = "a_void_adapter_by_its_voiding_not_its_reservation",
     .filters = {"--until", "2026-12-02"},
     .serials = {}},
    {.sName = "void_until_just_after_the_voiding",
     .filters = {"--state", "void", "--until", "2026-12-18T12:00:01Z"},
     .serials = {"VT05"}},
    {.sName = "void_since_just_after_the_voiding",
     .filters = {"--state", "void", "--since", "2026-12-18T12:00:01Z"},
     .serials = {}},
    {.sName = "station_of_the_recording_or_the_reservation",
     .filters = {"--station", "st-1"},
     .serials = {"VT03", "VT04"}},
    {.sName = "station_of_the_voiding",
     .filters = {"--station", "st-2"},
     .serials = {"VT01", "VT02", "VT05"}},
    {.sName = "state_reserved", .filters = {"--state", "reserved"}, .serials = {"VT02", "VT04"}},
    {.sName = "state_recorded", .filters = {"--state", "recorded"}, .serials = {"VT01", "VT03"}},
    {.sName = "state_void", .filters = {"--state", "void"}, .serials = {"VT05"}},
    {.sName = "part", .filters = {"--part", "VNA-4P25-0100"}, .serials = {"VT02", "VT03"}},
    {.sName = "part_as_next_names_it", .filters = {"--pn", "VNA-4P25-0100"}, .serials = {"VT02", "VT03"}},
    {.sName = "unknown_part", .filters = {"--part", "VNA-1P10-0100"}, .serials = {}},
    {.sName = "all_combined",
     .filters = {"--state", "recorded", "--part", "VNA-4P25-0100", "--station", "st-1", "--since",
                 "2026-12-18", "--until", "2026-12-19"},
     .serials = {"VT03"}},
    {.sName = "combined_to_none",
     .filters = {"--state", "reserved", "--station", "st-2", "--until", "2026-12-18"},
     .serials = {}},
};

// The serial numbers of an export's CSV rows, in order.
std::vector<std::string> serialsOf(const std::string &csv) {
  std::vector<std::string> serials;
  for (size_t at = csv.find("\r\n"); at != std::string::npos && at + 2 < csv.size();
       at = csv.find("\r\n", at + 2))
    serials.push_back(csv.substr(at + 2, csv.find(',', at + 2) - at - 2));
  return serials;
}

TEST_P(LedgerFlows, ExportFilters) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  for (const char *serial : {"VT04", "VT02", "VT05", "VT01", "VT03"})
    step({"next", "--sn", serial, "--station", "st-1"});
  step({"void", "VT05", "--reason", "serial mistyped", "--station", "st-2", "--take-over"});
  ASSERT_TRUE(db->sql(sFilterRows));
  for (const FilterCase &c : kFilterCases) {
    SCOPED_TRACE(c.sName);
    std::vector<std::string> args{"export"};
    args.insert(args.end(), c.filters.begin(), c.filters.end());
    const Result csv = run(args);
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.err, "");
    EXPECT_TRUE(csv.out.starts_with(kHeader));
    EXPECT_EQ(serialsOf(csv.out), c.serials);
    args.push_back("--json");
    const Result json = run(args);
    EXPECT_EQ(json.status, 0) << json.err;
    std::vector<std::string> serials;
    for (const nlohmann::json &object : nlohmann::json::parse(json.out))
      serials.push_back(object.at("serial"));
    EXPECT_EQ(serials, c.serials);
  }
  // A filter's value is bound, never a piece of the statement.
  const Result quoted = run({"export", "--station", "st-1' OR 'a' <> 'b"});
  EXPECT_EQ(quoted.status, 0) << quoted.err;
  EXPECT_EQ(quoted.out, kHeader);
}

// What a run of recordVPD that the test waits for itself gives: its exit
// status, standard error and peak resident memory.
struct Finished {
  int status = -1;
  std::string err;
  long nPeakKiB = 0;
};

// recordVPD with its standard output on outFd, VPD_STATION=station, its
// standard error into a file of dir; its process id.
pid_t spawnLedger(const WorkDir &dir, const std::string &db, const std::vector<std::string> &args, int outFd,
                  const std::string &station = "export-1") {
  std::vector<std::string> words{RECORDVPD_BINARY, "--db", db};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars{"VPD_STATION=" + station};
  for (char **e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("VPD_STATION="))
      vars.emplace_back(*e);
  // The memory a sanitizer build keeps in its quarantine of freed blocks
  // (256 MiB by default) would count as the export's own.
  for (std::string &var : vars)
    if (var.starts_with("ASAN_OPTIONS="))
      var += ":quarantine_size_mb=0";
  std::vector<char *> envp;
  for (std::string &var : vars)
    envp.push_back(var.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  const std::string err = (dir.path() / "err").string();
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    throw std::runtime_error("cannot start recordVPD");
  return pid;
}

Finished waitLedger(pid_t pid, const WorkDir &dir) {
  int wstatus = 0;
  struct rusage usage {};
  Finished finished;
  if (::wait4(pid, &wstatus, 0, &usage) != pid)
    return finished;
  finished.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  finished.err = dir.read("err").value_or("");
  finished.nPeakKiB = usage.ru_maxrss;
  return finished;
}

Finished runToFd(const Ledger &db, const std::vector<std::string> &args, int outFd) {
  const WorkDir dir;
  return waitLedger(spawnLedger(dir, db.url(), args, outFd), dir);
}

// Adapters filled by SQL, as a factory's years would leave them: VT00000000000 on.
bool fillAdapters(const Ledger &db, Engine engine, int nAdapters) {
  const std::string last = std::to_string(nAdapters - 1);
  return db.sql(
      engine == Engine::Sqlite
          ? "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + last +
                ") INSERT INTO adapters (serial, part, ports, base_mac, state, reserved_station, "
                "reserved_at) "
                "SELECT printf('VT%011d', i), 'VNA-2P25-0100', 4, 2889187590144 + 4 * i, 'reserved', 'st-1', "
                "'2026-12-18T12:00:00Z' FROM n"
          : "INSERT INTO adapters (serial, part, ports, base_mac, state, reserved_station, reserved_at) "
            "SELECT 'VT' || lpad(i::text, 11, '0'), 'VNA-2P25-0100', 4, 2889187590144 + 4 * i, 'reserved', "
            "'st-1', '2026-12-18T12:00:00Z' FROM generate_series(0, " +
                last + ") AS i");
}

constexpr int nLongExport = 200000;

// An export of 200,000 adapters streams: every row, in order, in the memory
// of an export of one, within 8 MiB (what it would hold of the rows alone is
// some 40 MiB); and an output that fails partway, a reader gone or a full
// disk, ends it at once with status 2 and the reason.
TEST_P(LedgerFlows, LongExportStreams) {
  step({"init"});
  ASSERT_TRUE(fillAdapters(*db, GetParam(), nLongExport));
  Ledger small(GetParam());
  for (const std::vector<std::string> &args : afterPool({{"next", "--sn", "VT1"}}))
    ASSERT_EQ(ledger(station, small.url(), args).status, 0);

  const Result csv = run({"export"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  const std::vector<std::string> serials = serialsOf(csv.out);
  ASSERT_EQ(serials.size(), static_cast<size_t>(nLongExport));
  EXPECT_EQ(serials.front(), "VT00000000000");
  EXPECT_EQ(serials.back(), "VT00000199999");
  EXPECT_TRUE(std::is_sorted(serials.begin(), serials.end()));

  const OwnedFd nullFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  for (const std::vector<std::string> &args : {std::vector<std::string>{"export"}, {"export", "--json"}}) {
    SCOPED_TRACE(args.back());
    const Finished big = runToFd(*db, args, nullFd.fd), one = runToFd(small, args, nullFd.fd);
    EXPECT_EQ(big.status, 0) << big.err;
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_LE(big.nPeakKiB, one.nPeakKiB + 8 * 1024) << "one adapter: " << one.nPeakKiB << " KiB";

    const OwnedFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    const Finished onFull = runToFd(*db, args, full.fd);
    EXPECT_EQ(onFull.status, 2);
    EXPECT_EQ(onFull.err, "recordVPD: write error: No space left on device\n");

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    const Clock::time_point start = Clock::now();
    const Finished onClosed = runToFd(*db, args, fds[1]);
    ::close(fds[1]);
    EXPECT_EQ(onClosed.status, 2);
    EXPECT_EQ(onClosed.err, "recordVPD: write error: Broken pipe\n");
    EXPECT_LT(secondsSince(start), 10);
  }
}

// A run killed after record committed: the operator's rerun of the same
// adapter with --again writes its baseMAC.dat again, whatever is there now;
// record of the same image stays done.
TEST_P(LedgerFlows, AgainFinishesARunKilledAfterRecord) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  step({"next", "--sn", "VT26120001234", "--ports", "2", "--pn", "VNA-2P25-0100"});
  station.put("VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000000", 2)));
  step({"record"});
  step({"next", "--sn", "VT26120001235"});
  ASSERT_EQ(station.read("baseMAC.dat"), "Base MAC: 02A0B1000002\n");
  const Result again =
      run({"next", "--sn", "VT26120001234", "--ports", "2", "--pn", "VNA-2P25-0100", "--again"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "02A0B1000000\n");
  EXPECT_EQ(station.read("baseMAC.dat"), "Base MAC: 02A0B1000000\n");
  const Result recorded = run({"record"});
  EXPECT_EQ(recorded.status, 0);
  EXPECT_EQ(recorded.out, "already recorded VT26120001234\n");
  EXPECT_EQ(run({"pool", "list"}).out, "02A0B1000000 02A0B1FFFFFF used 6 free 16777210 warn below 167772\n");
}

// A value the ledger did not write itself, bytes that are no UTF-8 among
// them, still exports: the JSON valid, each byte outside 0x20-0x7E as \xNN,
// and the CSV field as the bytes are. Only SQLite's text holds such bytes.
TEST(LedgerExport, ValuesOfAnyBytes) {
  const Ledger db(Engine::Sqlite);
  const WorkDir station;
  for (const std::vector<std::string> &args : afterPool({{"next", "--sn", "VT26120001234", "--ports", "1"}}))
    ASSERT_EQ(ledger(station, db.url(), args).status, 0) << args[0];
  sqlite3 *handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.url().c_str(), &handle), SQLITE_OK);
  const int rc =
      sqlite3_exec(handle, "UPDATE adapters SET reserved_station = CAST(X'6C696E65FF1B225C2C33' AS TEXT)",
                   nullptr, nullptr, nullptr);
  sqlite3_close(handle);
  ASSERT_EQ(rc, SQLITE_OK);

  const Result json = ledger(station, db.url(), {"export", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find(R"("reserved_station": "line\\xff\\x1b\"\\,3",)"), std::string::npos) << json.out;
  EXPECT_EQ(nlohmann::json::parse(json.out).at(0).at("reserved_station"), "line\\xff\\x1b\"\\,3");
  EXPECT_NE(ledger(station, db.url(), {"export"}).out.find(",\"line\xff\x1b\"\"\\,3\","), std::string::npos);
}

// SQL run on an SQLite ledger directly, as another hand would; its result code.
int sqliteExec(const Ledger &db, const std::string &sql) {
  sqlite3 *handle = nullptr;
  if (sqlite3_open(db.url().c_str(), &handle) != SQLITE_OK)
    return -1;
  const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(handle);
  return rc;
}

// A stored number that does not parse ends the command with status 2 and a
// reason, never an abort; SQLite's columns take any text.
TEST(LedgerSqlite, StoredValueThatIsNoNumber) {
  const Ledger db(Engine::Sqlite);
  const WorkDir station;
  for (const std::vector<std::string> &args : afterPool({{"next", "--sn", "VT26120001234"}}))
    ASSERT_EQ(ledger(station, db.url(), args).status, 0) << args[0];
  ASSERT_EQ(sqliteExec(db, "UPDATE adapters SET base_mac = '02A0B1000000x'"), SQLITE_OK);
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"export"}, {"export", "--json"}, {"find", "VT26120001234"}, {"next", "--sn", "VT26120001234"}}) {
    const Result result = ledger(station, db.url(), args);
    EXPECT_EQ(result.status, 2) << args[0];
    EXPECT_EQ(result.err,
              "recordVPD: " + db.url() + ": column base_mac holds '02A0B1000000x', not an integer\n");
  }
}

// An emptied or foreign file is no ledger, and init does not make one in it:
// the next serial would get the pool's first block again.
TEST(LedgerSqlite, InitRefusesAnEmptiedOrForeignFile) {
  const Ledger db(Engine::Sqlite);
  const WorkDir station;
  for (const std::vector<std::string> &args : afterPool({{"next", "--sn", "VT26120001234"}}))
    ASSERT_EQ(ledger(station, db.url(), args).status, 0) << args[0];
  ASSERT_EQ(::truncate(db.url().c_str(), 0), 0);
  std::filesystem::remove(db.url() + "-wal");
  std::filesystem::remove(db.url() + "-shm");
  Result result = ledger(station, db.url(), {"init"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "recordVPD: " + db.url() +
                ": an empty file, not a ledger; init makes a ledger only where there is no file\n");
  EXPECT_EQ(ledger(station, db.url(), {"next", "--sn", "VT26120001235"}).status, 2);
  ASSERT_EQ(sqliteExec(db, "CREATE TABLE parts (pn TEXT)"), SQLITE_OK);
  result = ledger(station, db.url(), {"init"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "recordVPD: " + db.url() +
                ": an SQLite file without the ledger's tables; init makes a ledger only where there "
                "is no file\n");
  // Not an SQLite file at all: another program's data, or a report saved here.
  std::filesystem::remove(db.url());
  db.directory().put("ledger.sqlite", std::string(4096, 'V'));
  result = ledger(station, db.url(), {"init"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "recordVPD: " + db.url() +
                            ": not an SQLite file; init makes a ledger only where there is no file\n");
  result = ledger(station, db.url(), {"export"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "recordVPD: " + db.url() + ": not an SQLite file, so no ledger\n");
  EXPECT_EQ(db.directory().read("ledger.sqlite"), std::string(4096, 'V'));
}

// A ledger under two names would have two -wal files: refused, as a symlink is.
TEST(LedgerSqlite, LedgerIsOneFileUnderOneName) {
  const Ledger db(Engine::Sqlite);
  const WorkDir station;
  for (const std::vector<std::string> &args : afterPool({}))
    ASSERT_EQ(ledger(station, db.url(), args).status, 0) << args[0];
  const std::string linked = (db.directory().path() / "linked.sqlite").string();
  const std::string symlinked = (db.directory().path() / "symlinked.sqlite").string();
  ASSERT_EQ(::link(db.url().c_str(), linked.c_str()), 0);
  ASSERT_EQ(::symlink(db.url().c_str(), symlinked.c_str()), 0);
  struct Name {
    std::string path, reason;
  };
  const std::string twoLinks = ": has 2 links; a ledger must be one file under one name, so that its -wal "
                               "and -shm files are its only ones\n";
  const std::string fifo = (db.directory().path() / "fifo.sqlite").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = db.directory().path().string();
  for (const Name &name :
       {Name{.path = db.url(), .reason = twoLinks}, Name{.path = linked, .reason = twoLinks},
        Name{.path = symlinked, .reason = ": a symbolic link; a ledger must be one file under one name\n"},
        Name{.path = directory, .reason = ": a directory; a ledger is a file, such as DIR/ledger.sqlite\n"},
        Name{.path = fifo, .reason = ": not a regular file; a ledger is one\n"}})
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"next", "--sn", "VT1"}, {"init"}, {"export"}}) {
      const Result result = ledger(station, name.path, args);
      EXPECT_EQ(result.status, 2) << name.path << " " << args[0];
      EXPECT_EQ(result.err, "recordVPD: " + name.path + name.reason) << args[0];
    }
  EXPECT_EQ(station.read("baseMAC.dat"), std::nullopt);
}

// The schema itself refuses an address given twice, whatever the commands check.
TEST(LedgerSqlite, SchemaRefusesAnAddressTwice) {
  const Ledger db(Engine::Sqlite);
  const WorkDir station;
  for (const std::vector<std::string> &args : afterPool({{"next", "--sn", "VT26120001234"}}))
    ASSERT_EQ(ledger(station, db.url(), args).status, 0) << args[0];
  EXPECT_EQ(sqliteExec(db, "PRAGMA foreign_keys = ON; INSERT INTO adapters (serial, ports, base_mac, state, "
                           "reserved_at) VALUES ('VT2', 1, 2889187590160, 'reserved', 'now')"),
            SQLITE_OK);
  EXPECT_EQ(sqliteExec(db, "INSERT INTO addresses (mac, serial, port) VALUES (2889187590144, 'VT2', 1)"),
            SQLITE_CONSTRAINT);
  EXPECT_EQ(sqliteExec(db, "INSERT INTO addresses (mac, serial, port) VALUES (2889187590160, "
                           "'VT26120001234', 1)"),
            SQLITE_CONSTRAINT);
}

// 16 stations take 100 blocks each at once: 1,600 rows and no address twice.
TEST_P(LedgerFlows, SixteenStationsNeverShareAnAddress) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  constexpr int nStations = 16, nEach = 100;
  std::vector<std::vector<Result>> results(nStations);
  std::vector<std::thread> threads;
  for (int s = 0; s < nStations; ++s)
    threads.emplace_back([&, s] {
      const WorkDir dir;
      for (int i = 0; i < nEach; ++i)
        results[s].push_back(ledger(dir, db->url(), {"next", "--sn", "VT" + std::to_string(s * 1000 + i)}));
    });
  for (std::thread &thread : threads)
    thread.join();
  std::set<std::string> bases;
  for (const auto &station : results)
    for (const Result &result : station) {
      ASSERT_EQ(result.status, 0) << result.err;
      bases.insert(result.out);
    }
  EXPECT_EQ(bases.size(), 1600u);
  // Each base 4 apart from the next: blocks of 4 that never overlap.
  uint64_t nExpected = 0x02A0B1000000;
  for (const std::string &base : bases) {
    EXPECT_EQ(std::stoull(base, nullptr, 16), nExpected);
    nExpected += 4;
  }
  EXPECT_EQ(run({"pool", "list"}).out,
            "02A0B1000000 02A0B1FFFFFF used 6400 free 16770816 warn below 167772\n");
  const std::string all = exported();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1601);
}

// Eight stations reserve one SN at once: they all get the one block.
TEST_P(LedgerFlows, OneSerialFromEightStationsGetsOneBlock) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  std::vector<Result> results(8);
  std::vector<std::thread> threads;
  for (int s = 0; s < 8; ++s)
    threads.emplace_back([&, s] {
      const WorkDir dir;
      results[s] = ledger(dir, db->url(), {"next", "--sn", "VT26120001234", "--ports", "2"});
    });
  for (std::thread &thread : threads)
    thread.join();
  for (const Result &result : results) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "02A0B1000000\n");
  }
  EXPECT_EQ(run({"pool", "list"}).out, "02A0B1000000 02A0B1FFFFFF used 2 free 16777214 warn below 167772\n");
}

// A PostgreSQL backend outlives its killed client for a moment, and may
// still commit what the client sent: waits until no backend of the
// application is left.
void waitForBackendsToEnd(const std::string &application) {
  PGconn *conn = PQconnectdb(postgresUrl());
  const char *values[] = {application.c_str()};
  for (int i = 0; i < 100; ++i) {
    PGresult *result = PQexecParams(conn, "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1",
                                    1, nullptr, values, nullptr, nullptr, 0);
    const bool bGone =
        PQresultStatus(result) == PGRES_TUPLES_OK && std::string(PQgetvalue(result, 0, 0)) == "0";
    PQclear(result);
    if (bGone)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  PQfinish(conn);
}

// A next killed at any moment leaves a whole reservation or none, and
// baseMAC.dat old or new.
TEST_P(LedgerFlows, KilledNextLeavesNoHalfReservation) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delayUs(0, 30000);
  std::string before = "Base MAC: 02A0B1C2D3E0\n";
  station.put("baseMAC.dat", before);
  int nKilled = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string serial = "VT" + std::to_string(i);
    harness::Environment env;
    char delay[32];
    std::snprintf(delay, sizeof delay, "%.6f", delayUs(random) / 1e6);
    env.wrapper = {"/usr/bin/timeout", "-s", "KILL", delay};
    const std::string killedStation = "killed-" + std::to_string(::getpid());
    const Result killed = run({"next", "--sn", serial, "--station", killedStation}, env);
    nKilled += killed.status == 137;
    if (GetParam() == Engine::Postgres)
      waitForBackendsToEnd("recordVPD/" + killedStation);
    const std::string found = run({"find", serial}).out;
    const std::string after = station.read("baseMAC.dat").value_or("<none>");
    if (found.empty()) {
      EXPECT_EQ(after, before) << serial;
    } else {
      const std::string base =
          found.substr(kHeader.size()).substr(found.substr(kHeader.size()).find(",4,") + 3, 12);
      EXPECT_TRUE(after == before || after == "Base MAC: " + base + "\n") << serial << ": " << after;
      before = after;
    }
    // Every row holds its four addresses: the used count is four per row.
    const std::string all = exported();
    const auto nRows = std::count(all.begin(), all.end(), '\n') - 1;
    ASSERT_EQ(run({"pool", "list"}).out, "02A0B1000000 02A0B1FFFFFF used " + std::to_string(4 * nRows) +
                                             " free " + std::to_string(16777216 - 4 * nRows) +
                                             " warn below 167772\n");
  }
  EXPECT_GT(nKilled, 0);
  // The next run that takes the lock removes what the killed ones left.
  step({"next", "--sn", "VT-after"});
  for (const auto &[name, content] : station.all())
    EXPECT_FALSE(name.starts_with(".recordVPD-") || name.starts_with(".createVPD-")) << name;
}

// next stages baseMAC.dat under recordVPD's own prefix, and before it does,
// removes the leftovers of both programs: its own, those of an earlier
// version that staged under createVPD's prefix, and createVPD's. Other names
// stay.
TEST_P(LedgerFlows, NextStagesUnderItsOwnNameAndRemovesLeftovers) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  const harness::Files kept = {{".recordVPD-VPDInfo.txt-Ab12Cd", "not a file recordVPD writes"},
                               {".recordVPD-baseMAC.dat-Ab12", "not a temporary name"},
                               {"baseMAC.dat.backup", "an operator's"}};
  station.putAll(kept);
  station.putAll({{".recordVPD-baseMAC.dat-Ab12Cd", "x"},
                  {".createVPD-baseMAC.dat-Ab12Cd", "x"},
                  {".createVPD-VPDInfo.txt-Ab12Cd", "x"},
                  {".createVPD-VPDfile.bin-Ab12Cd", "x"},
                  {".createVPD-vpd_vtl_dump.txt-Ab12Cd", "x"},
                  {".createVPD-.VPDcommit-Ab12Cd", "x"}});
  harness::Environment env;
  WorkDir logs;
  const bool bTraced = harness::haveStrace();
  if (bTraced)
    env.wrapper = {"/usr/bin/strace",        "-f", "-qq", "-o", (logs.path() / "calls").string(), "-e",
                   "trace=open,openat,creat"};
  const Result result = run({"next", "--sn", "VT26120001234"}, env);
  ASSERT_EQ(result.status, 0) << result.err;
  harness::Files expected = kept;
  expected["baseMAC.dat"] = "Base MAC: 02A0B1000000\n";
  EXPECT_EQ(station.all(), expected);
  if (bTraced) {
    const std::string calls = logs.read("calls").value_or("");
    EXPECT_TRUE(
        std::regex_search(calls, std::regex(R"("\.recordVPD-baseMAC\.dat-[A-Za-z0-9]{6}", [^\n]*O_CREAT)")))
        << calls;
    EXPECT_FALSE(std::regex_search(calls, std::regex(R"("\.createVPD-[^"]*", [^\n]*O_CREAT)"))) << calls;
  }
}

// The line's flow: next, generate, check, record, find.
TEST_P(LedgerFlows, LineRun) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  const Result reserved =
      run({"next", "--sn", "VT26120001234", "--ports", "2", "--pn", "VNA-2P25-0100", "--station", "st-1"});
  ASSERT_EQ(reserved.status, 0) << reserved.err;
  station.put("FWVersion.dat", "F/W Version: 2.42.5000\n");
  const Result generated =
      harness::run(station, {"/PN=VNA-2P25-0100", "/PCB=B3", "/SN=VT26120001234", "/PORTS=2"});
  ASSERT_EQ(generated.status, 0) << generated.out;
  harness::Environment checker;
  checker.binary = harness::checkToolPath();
  const std::string base = reserved.out.substr(0, 12);
  const Result checked =
      harness::run(station, {"-q", "--expect", "V2=" + base, "--expect", "SN=VT26120001234"}, checker);
  ASSERT_EQ(checked.status, 0) << checked.out << checked.err;
  const Result recorded = run({"record", "--station", "st-1"});
  EXPECT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_EQ(recorded.out, "recorded VT26120001234\n");
  const std::string found = run({"find", "02A0B1000001"}).out;
  EXPECT_NE(found.find("VT26120001234,VNA-2P25-0100,B3,2,02A0B1000000,recorded,st-1,"), std::string::npos)
      << found;
  EXPECT_EQ(run({"find", "02A0B1000002"}).status, 1);
}

// example/line.sh with a ledger: next, the line's steps checking the base,
// record. Its stand-ins are those of the line's own tests.
class LineScriptWithLedger : public LedgerTest {
protected:
  Result runLine(const WorkDir &tools, const std::vector<std::string> &args = kLineArgs,
                 const std::vector<std::string> &variables = {}) {
    station.put("FWVersion.dat", "FW Version: 2.42.5000\n");
    harness::Environment env;
    env.binary = "/bin/sh";
    env.wrapper = {"/usr/bin/env", "VPD_LEDGER=" + db->url(), std::string("BURN=") + LINE_STANDINS + "/burn",
                   std::string("VTL_TOOLS=") + LINE_STANDINS};
    env.wrapper.insert(env.wrapper.end(), variables.begin(), variables.end());
    env.pathPrefix = tools.path().string() + ":" +
                     std::filesystem::path(RECORDVPD_BINARY).parent_path().string() + ":" +
                     std::filesystem::path(harness::toolPath()).parent_path().string();
    std::vector<std::string> argv{LINE_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run(station, argv, env);
  }
  static inline const std::vector<std::string> kLineArgs = {"VT26120000002", "VNA-2P25-0100", "B3", "2"};
};

TEST_P(LineScriptWithLedger, ReservesChecksTheBaseAndRecords) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  step({"next", "--sn", "VT26120000001", "--ports", "2"});
  const WorkDir tools;
  const Result result = runLine(tools);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("== 0. reserve the addresses\nbase MAC address 02A0B1000002\n"),
            std::string::npos);
  EXPECT_NE(result.out.find("== 6. record\nrecorded VT26120000002\n== done"), std::string::npos)
      << result.out;
  EXPECT_EQ(station.read("baseMAC.dat"), std::nullopt);
  EXPECT_EQ(station.read("baseMAC.dat.recorded"), "Base MAC: 02A0B1000002\n");
  // Both steps as this station, the host when VPD_STATION is not set.
  EXPECT_NE(withoutTimes(run({"find", "02A0B1000003"}).out)
                .find("VT26120000002,VNA-2P25-0100,B3,2,02A0B1000002,recorded," + hostName() + ",<time>," +
                      hostName() + ","),
            std::string::npos);
}

// The next adapter run here without the ledger (a sudo that dropped
// VPD_LEDGER) finds no block to burn: the recorded adapter's is retired.
TEST_P(LineScriptWithLedger, RecordedBlockIsNotBurnedAgainWithoutTheLedger) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  const WorkDir tools;
  ASSERT_EQ(runLine(tools).status, 0);
  harness::Environment env;
  env.binary = "/bin/sh";
  env.wrapper = {"/usr/bin/env", "-u", "VPD_LEDGER", std::string("BURN=") + LINE_STANDINS + "/burn",
                 std::string("VTL_TOOLS=") + LINE_STANDINS};
  env.pathPrefix = std::filesystem::path(harness::toolPath()).parent_path().string();
  const Result ledgerless =
      harness::run(station, {LINE_SCRIPT, "VT26120000003", "VNA-2P25-0100", "B3", "2"}, env);
  EXPECT_EQ(ledgerless.status, 11) << ledgerless.out << ledgerless.err;
  EXPECT_EQ(ledgerless.out.find("== 3. burn"), std::string::npos) << ledgerless.out;
}

// A baseMAC.dat that is not the reservation's when createVPD reads it, as if
// another hand had written it: the check before burning stops the line.
TEST_P(LineScriptWithLedger, StaleBaseMACIsNeverBurned) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  const WorkDir tools;
  tools.put("createVPD", "#!/bin/sh\necho 'Base MAC: 02A0B1C2D3E0' >baseMAC.dat\nexec " +
                             std::string(harness::toolPath()) + " \"$@\"\n");
  ::chmod((tools.path() / "createVPD").c_str(), 0755);
  ::chmod(tools.path().c_str(), 0755);
  const Result result = runLine(tools);
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.out.find("== 2. check before burning"), std::string::npos);
  EXPECT_EQ(result.out.find("== 3. burn"), std::string::npos) << result.out;
  EXPECT_EQ(station.read("standin-adapter.bin"), std::nullopt);
  EXPECT_NE(run({"find", "VT26120000002"}).out.find(",reserved,"), std::string::npos);
}

// A run killed after record: the plain rerun stops at step 0 (status 10,
// naming --again), the rerun with --again finishes the same adapter; each run
// appends its JSON line to VPD_LINE_LOG.
TEST_P(LineScriptWithLedger, RerunWithAgainAfterAnInterruption) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  const WorkDir tools, logs;
  const std::string log = (logs.path() / "line.log").string();
  const std::vector<std::string> atStation1 = {"VPD_STATION=station-1", "VPD_LINE_LOG=" + log};
  ASSERT_EQ(runLine(tools, kLineArgs, atStation1).status, 0);
  const Result plain = runLine(tools, kLineArgs, atStation1);
  EXPECT_EQ(plain.status, 10);
  EXPECT_TRUE(plain.out.ends_with("== failed at step 0: reserve the addresses\n")) << plain.out;
  EXPECT_NE(plain.err.find("--again"), std::string::npos) << plain.err;
  std::vector<std::string> again = {"--again"};
  again.insert(again.end(), kLineArgs.begin(), kLineArgs.end());
  const Result rerun = runLine(tools, again, atStation1);
  EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  EXPECT_NE(rerun.out.find("== 6. record\nalready recorded VT26120000002\n== done"), std::string::npos)
      << rerun.out;
  // Another station typing the same serial is stopped before it burns.
  const Result other = runLine(tools, kLineArgs, {"VPD_STATION=station-2", "VPD_LINE_LOG=" + log});
  EXPECT_EQ(other.status, 10);
  EXPECT_EQ(other.out.find("== 1. generate"), std::string::npos) << other.out;
  std::istringstream lines(logs.read("line.log").value_or(""));
  std::vector<nlohmann::json> entries;
  for (std::string line; std::getline(lines, line);)
    entries.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].at("serial"), "VT26120000002");
  EXPECT_EQ(entries[0].at("station"), "station-1");
  EXPECT_EQ(entries[0].at("base"), "02A0B1000000");
  EXPECT_EQ(entries[0].at("ports"), 2);
  EXPECT_EQ(entries[0].at("steps"),
            nlohmann::json::parse(R"({"0": 0, "1": 0, "2": 0, "3": 0, "4": 0, "5": 0, "6": 0})"));
  EXPECT_TRUE(std::regex_match(entries[0].at("time").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(entries[1].at("base"), nullptr);
  EXPECT_EQ(entries[1].at("steps"), nlohmann::json::parse(R"({"0": 1})"));
  EXPECT_EQ(entries[2].at("steps").size(), 7u);
  EXPECT_EQ(entries[3].at("station"), "station-2");
  EXPECT_EQ(entries[3].at("steps"), nlohmann::json::parse(R"({"0": 1})"));
}

INSTANTIATE_TEST_SUITE_P(Engines, LineScriptWithLedger, testing::Values(Engine::Sqlite, Engine::Postgres),
                         engineName);

INSTANTIATE_TEST_SUITE_P(Engines, LedgerFlows, testing::Values(Engine::Sqlite, Engine::Postgres), engineName);

// Another process holds the SQLite ledger's write lock for a while: next
// waits, says so once after a second, and succeeds once the lock is free.
TEST(LedgerSqlite, WriterWaitsForTheLockThenSucceeds) {
  const Ledger db(Engine::Sqlite);
  const WorkDir station;
  for (const std::vector<std::string> &args : afterPool({}))
    ASSERT_EQ(ledger(station, db.url(), args).status, 0) << args[0];
  sqlite3 *holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.url().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  const Clock::time_point start = Clock::now();
  const Result result = ledger(station, db.url(), {"next", "--sn", "VT26120001234"});
  const double nSeconds = secondsSince(start);
  release.join();
  sqlite3_close(holder);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "02A0B1000000\n");
  EXPECT_EQ(result.err, "recordVPD: waiting for the ledger's lock\n");
  EXPECT_GE(nSeconds, 2.4);
}

// Past the bound of --wait, the reason says who holds the ledger.
TEST(LedgerSqlite, WriterGivesUpAtTheWaitBound) {
  const Ledger db(Engine::Sqlite);
  const WorkDir station;
  for (const std::vector<std::string> &args : afterPool({}))
    ASSERT_EQ(ledger(station, db.url(), args).status, 0) << args[0];
  sqlite3 *holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.url().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const Clock::time_point start = Clock::now();
  const Result result = ledger(station, db.url(), {"--wait", "0.5", "next", "--sn", "VT26120001234"});
  const double nSeconds = secondsSince(start);
  sqlite3_close(holder);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err,
            "recordVPD: " + db.url() +
                ": the ledger is locked by another process (waited 0.5 s, the bound of --wait)\n");
  EXPECT_LT(nSeconds, 5);
  EXPECT_EQ(station.read("baseMAC.dat"), std::nullopt);
}

// The working directory's lock is bounded by --wait too.
TEST(LedgerSqlite, WorkingDirectoryWaitIsBounded) {
  const Ledger db(Engine::Sqlite);
  const WorkDir station;
  for (const std::vector<std::string> &args : afterPool({}))
    ASSERT_EQ(ledger(station, db.url(), args).status, 0) << args[0];
  const int fd = ::open(station.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const Clock::time_point start = Clock::now();
  const Result result = ledger(station, db.url(), {"--wait", "1", "next", "--sn", "VT26120001234"});
  const double nSeconds = secondsSince(start);
  ::close(fd);
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_LT(nSeconds, 6);
  EXPECT_EQ(station.read("baseMAC.dat"), std::nullopt);
}

TEST(LedgerCommandLine, WaitMustBeSeconds) {
  const WorkDir station, dir;
  for (const char *value : {"-1", "x", "", "1e9", "nan"}) {
    const Result result = ledger(station, (dir.path() / "l.sqlite").string(), {"--wait", value, "init"});
    EXPECT_EQ(result.status, 2) << value;
    EXPECT_EQ(result.err,
              "recordVPD: --wait: must be a number of seconds from 0 to 86400; see 'recordVPD --help'\n")
        << value;
  }
}

// A PostgreSQL connection of the test's own, to the test's schema.
class Connection {
public:
  explicit Connection(const std::string &url) : conn(PQconnectdb(url.c_str())) {
    PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  }
  ~Connection() { PQfinish(conn); }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  // The first value of the first row, or nullopt when there is none.
  std::optional<std::string> value(const std::string &sql) {
    PGresult *result = PQexec(conn, sql.c_str());
    std::optional<std::string> first;
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0 && !PQgetisnull(result, 0, 0))
      first = PQgetvalue(result, 0, 0);
    const bool bOk = PQresultStatus(result) == PGRES_TUPLES_OK || PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (!bOk)
      throw std::runtime_error("cannot run " + sql + ": " + PQerrorMessage(conn));
    return first;
  }

private:
  PGconn *conn;
};

// Waits until a backend of the application waits for a lock; its pid.
std::optional<std::string> waitingBackend(Connection &watcher, const std::string &application) {
  for (int i = 0; i < 200; ++i) {
    if (auto pid = watcher.value("SELECT pid FROM pg_stat_activity WHERE application_name = '" + application +
                                 "' AND wait_event_type = 'Lock'"))
      return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

class LedgerPostgresFlows : public LedgerTest {};

// The server's weaker synchronous_commit, even from the URL, is raised for
// every write transaction: a trigger sees the setting the insert ran under.
TEST_P(LedgerPostgresFlows, CommitsAreDurableWhateverTheServerSays) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  ASSERT_TRUE(db->sql(
      "CREATE TABLE seen (level TEXT); "
      "CREATE FUNCTION note_level() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "INSERT INTO seen VALUES (current_setting('synchronous_commit')); RETURN NEW; END $$; "
      "CREATE TRIGGER note_level AFTER INSERT ON adapters FOR EACH ROW EXECUTE FUNCTION note_level()"))
      << db->lastError();
  for (const char *level : {"off", "local", "remote_write"}) {
    const Result result = ledger(station, db->url() + "%20-csynchronous_commit%3D" + level,
                                 {"next", "--sn", std::string("VT-") + level});
    ASSERT_EQ(result.status, 0) << result.err;
  }
  Connection check(db->url());
  EXPECT_EQ(check.value("SELECT string_agg(level, ',') FROM seen"), "on,on,on");
}

// A station's backend terminated while it waits for the ledger's lock: it
// connects again and its next succeeds. Its application_name names it.
TEST_P(LedgerPostgresFlows, TerminatedBackendIsReconnected) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  Connection holder(db->url()), watcher(postgresUrl());
  holder.value("BEGIN");
  holder.value("LOCK TABLE addresses IN ACCESS EXCLUSIVE MODE");
  Result result;
  std::thread station9([&] { result = run({"next", "--sn", "VT26120001234", "--station", "station-9"}); });
  const std::optional<std::string> pid = waitingBackend(watcher, "recordVPD/station-9");
  EXPECT_TRUE(pid.has_value());
  if (pid)
    watcher.value("SELECT pg_terminate_backend(" + *pid + ")");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  holder.value("COMMIT");
  station9.join();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "02A0B1000000\n");
  EXPECT_EQ(station.read("baseMAC.dat"), "Base MAC: 02A0B1000000\n");
}

// An export whose backend is terminated after rows went out is not run
// again on a new connection, which would write them twice: status 2, the
// rows before the cut once each, and the reason says the output is cut.
TEST_P(LedgerPostgresFlows, ExportCutOffIsNotRunAgain) {
  step({"init"});
  ASSERT_TRUE(fillAdapters(*db, GetParam(), nLongExport));
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  OwnedFd reader(fds[0]), writer(fds[1]);
  const WorkDir dir;
  // Nothing is read until the backend is gone: the export waits on the pipe.
  const pid_t pid = spawnLedger(dir, db->url(), {"export"}, writer.fd, "export-9");
  ::close(writer.fd);
  writer.fd = -1;
  Connection watcher(postgresUrl());
  // The export's statement runs and its first rows fill the pipe.
  std::optional<std::string> backend;
  for (int i = 0; i < 200 && !backend; ++i) {
    int nPending = 0;
    if (::ioctl(reader.fd, FIONREAD, &nPending) == 0 && nPending >= 65536)
      backend =
          watcher.value("SELECT pid FROM pg_stat_activity WHERE application_name = 'recordVPD/export-9' "
                        "AND state = 'active' AND query LIKE '%ORDER BY serial'");
    if (!backend)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(backend.has_value());
  watcher.value("SELECT pg_terminate_backend(" + *backend + ")");
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = ::read(reader.fd, buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<size_t>(n));
  const Finished finished = waitLedger(pid, dir);
  EXPECT_EQ(finished.status, 2);
  EXPECT_TRUE(std::regex_match(
      finished.err,
      std::regex("recordVPD: " + std::regex_replace(db->shown(), std::regex(R"([.?%])"), R"(\$&)") +
                 ": .*; the export stopped after [0-9]+ adapters, its output "
                 "incomplete\n")))
      << finished.err;
  EXPECT_TRUE(out.starts_with(kHeader));
  EXPECT_EQ(out.find(kHeader, 1), std::string::npos);
  const std::vector<std::string> serials = serialsOf(out.substr(0, out.rfind("\r\n") + 2));
  EXPECT_LT(serials.size(), static_cast<size_t>(nLongExport));
  EXPECT_TRUE(std::adjacent_find(serials.begin(), serials.end(), std::greater_equal<>()) == serials.end());
}

// Another station holds the lock past the bound of --wait: status 2, and the
// reason says where to look.
TEST_P(LedgerPostgresFlows, LockWaitIsBounded) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  // A writer waits behind another writer, and says so after a second; a
  // reader too, behind a DBA's ALTER TABLE, which takes the lock that even
  // reads wait for.
  const std::string said = "recordVPD: waiting for the ledger's lock\n";
  struct Waiter {
    std::vector<std::string> args;
    std::string err = "";
  };
  for (const Waiter &waiter : {Waiter{.args = {"--wait", "1", "next", "--sn", "VT26120001234"}},
                               Waiter{.args = {"--wait", "3", "next", "--sn", "VT26120001234"}, .err = said},
                               Waiter{.args = {"--wait", "1", "export"}},
                               Waiter{.args = {"--wait", "1", "find", "VT26120001234"}}}) {
    const std::vector<std::string> &args = waiter.args;
    SCOPED_TRACE(args[1] + " " + args[2]);
    Connection holder(db->url());
    holder.value("BEGIN");
    holder.value("LOCK TABLE addresses, adapters, pools IN ACCESS EXCLUSIVE MODE");
    const Clock::time_point start = Clock::now();
    const Result result = run(args);
    const double nSeconds = secondsSince(start);
    holder.value("ROLLBACK");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              waiter.err + "recordVPD: " + db->shown() +
                  ": the ledger is locked by another station; pg_stat_activity shows each station's "
                  "application_name, recordVPD/STATION\n");
    EXPECT_LT(nSeconds, std::stod(args[1]) + 5);
  }
}

// A station's role with a schema of its own name first on its search_path
// (PostgreSQL's default is "$user", public) finds the line's ledger where its
// statements find its tables, and is never told to make a second one there.
TEST_P(LedgerPostgresFlows, LedgerIsFoundWhereTheSearchPathFindsIt) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  step({"next", "--sn", "VT26120001234", "--station", "st-1"});
  const std::string own = "recordvpd_own_" + std::to_string(::getpid());
  ASSERT_TRUE(db->sql("CREATE SCHEMA " + own));
  const std::string schema = db->url().substr(db->url().rfind("%3D") + 3);
  const std::string url = postgresUrl() + std::string("?options=-csearch_path%3D") + own + "%2C" + schema;
  const Result next = ledger(station, url, {"next", "--sn", "VT26120001235", "--station", "st-2"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.out, "02A0B1000004\n");
  const Result init = ledger(station, url, {"init"});
  EXPECT_EQ(init.status, 0);
  EXPECT_NE(init.err.find("already a ledger; nothing changed"), std::string::npos) << init.err;
  Connection check(postgresUrl());
  EXPECT_EQ(check.value("SELECT count(*) FROM pg_tables WHERE schemaname = '" + own + "'"), "0");
  ASSERT_TRUE(db->sql("DROP SCHEMA " + own));
}

// An upgrade waits for a station of the older version that is in the middle
// of its next: the pool's high-water mark is above the block it commits.
TEST_P(LedgerPostgresFlows, UpgradeWaitsForTheOlderWriters) {
  ASSERT_TRUE(
      db->sql(std::string("CREATE TABLE ledger_version (one BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (one), "
                          "version INTEGER NOT NULL); INSERT INTO ledger_version (version) VALUES (2);") +
              sLedgerBefore3));
  Connection older(db->url());
  // Its first round trip, as the older recordVPD sent it; its block after
  // the upgrade has begun.
  older.value("BEGIN");
  older.value("LOCK TABLE addresses IN SHARE ROW EXCLUSIVE MODE");
  Result upgraded;
  std::thread owner([&] { upgraded = run({"upgrade"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  older.value("INSERT INTO adapters (serial, ports, base_mac, state, reserved_station, reserved_at) VALUES "
              "('VT26120001236', 1, 2889187590148, 'reserved', 'st-3', '2026-11-04T10:00:00Z')");
  older.value("INSERT INTO addresses VALUES (2889187590148, 'VT26120001236', 1)");
  older.value("COMMIT");
  owner.join();
  EXPECT_EQ(upgraded.status, 0) << upgraded.err;
  const Result reserved = run({"next", "--sn", "VT26120001237", "--station", "st-2"});
  EXPECT_EQ(reserved.status, 0) << reserved.err;
  EXPECT_EQ(reserved.out, "02A0B1000005\n");
}

// A TCP relay to the server on 127.0.0.1 with a fault. FreezeAfterLock:
// once it has passed on the answer to a station's LOCK TABLE, it stops
// forwarding anything, the connections kept open: a network frozen under a
// station mid-transaction. FsyncOff: the server's answer to the query of its
// settings says fsync is not on, as a server run without it would.
// TrickleAfterLock: once it has passed on the answer to LOCK TABLE, the
// server's bytes reach the station one every two seconds, a link that all
// but died.
enum class RelayFault { FreezeAfterLock, FsyncOff, TrickleAfterLock };

class FreezingRelay {
public:
  FreezingRelay(int nServerPort, RelayFault fault = RelayFault::FreezeAfterLock)
      : serverPort(nServerPort), fault(fault) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(listener, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
    acceptor = std::thread([this] { acceptAll(); });
  }
  ~FreezingRelay() {
    bStop = true;
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    for (std::thread &pipe : pipes)
      pipe.join();
    ::close(listener);
  }
  int relayPort() const { return port; }
  bool frozen() const { return bFrozen; }

private:
  void acceptAll() {
    while (!bStop) {
      struct pollfd fd = {.fd = listener, .events = POLLIN, .revents = 0};
      if (::poll(&fd, 1, 100) <= 0)
        continue;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0)
        continue;
      pipes.emplace_back([this, client] { forward(client); });
    }
  }

  void forward(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(serverPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      ::close(client);
      ::close(server);
      return;
    }
    bool bArmed = false, bTrickling = false;
    char buffer[65536];
    while (!bStop) {
      if (bFrozen) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      struct pollfd fds[2] = {{.fd = client, .events = POLLIN, .revents = 0},
                              {.fd = server, .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, 100) <= 0)
        continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
          continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          bStop = bStop || false;
          ::close(client);
          ::close(server);
          return;
        }
        const std::string_view chunk(buffer, static_cast<size_t>(n));
        if (i == 0 && chunk.find("LOCK TABLE") != std::string_view::npos)
          bArmed = fault == RelayFault::FreezeAfterLock || fault == RelayFault::TrickleAfterLock;
        if (i == 1 && fault == RelayFault::FsyncOff)
          sayFsyncIsOff(buffer, static_cast<size_t>(n));
        if (i == 1 && bTrickling) {
          trickle(chunk, client);
          continue;
        }
        if (::write(fds[1 - i].fd, buffer, static_cast<size_t>(n)) != n)
          return;
        if (i == 1 && bArmed && fault == RelayFault::FreezeAfterLock)
          bFrozen = true;
        if (i == 1 && bArmed && fault == RelayFault::TrickleAfterLock)
          bTrickling = true;
      }
    }
    ::close(client);
    ::close(server);
  }

  void trickle(std::string_view chunk, int client) {
    for (const char byte : chunk) {
      for (int i = 0; i < 20 && !bStop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (bStop || ::write(client, &byte, 1) != 1)
        return;
    }
  }

  // The fsync column's value, the last "on" of the row after its name.
  static void sayFsyncIsOff(char *buffer, size_t nBytes) {
    const std::string_view chunk(buffer, nBytes);
    const size_t column = chunk.find(std::string_view("fsync\0", 6));
    const size_t value = chunk.rfind(std::string_view("\0\0\0\2on", 6));
    if (column != std::string_view::npos && value != std::string_view::npos && value > column)
      std::memcpy(buffer + value + 4, "no", 2);
  }

  int serverPort;
  RelayFault fault;
  int port = 0, listener = -1;
  std::atomic<bool> bStop = false, bFrozen = false;
  std::thread acceptor;
  std::vector<std::thread> pipes;
};

// One station's network freezes while it holds the addresses table's lock:
// the server cuts it off, another station gets its block within the bounds,
// and the frozen one ends with status 2 and a reason, never waiting for ever.
TEST_P(LedgerPostgresFlows, StalledStationDoesNotStopTheLine) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  const std::smatch where = [&] {
    std::smatch match;
    std::regex_search(db->url(), match, std::regex("@127\\.0\\.0\\.1:([0-9]+)/"));
    return match;
  }();
  ASSERT_EQ(where.size(), 2u) << "the tests' server is on 127.0.0.1";
  FreezingRelay relay(std::stoi(where[1].str()));
  const std::string relayed = std::regex_replace(db->url(), std::regex("@127\\.0\\.0\\.1:[0-9]+/"),
                                                 "@127.0.0.1:" + std::to_string(relay.relayPort()) + "/");
  const WorkDir frozenStation;
  Result frozen;
  double nFrozenSeconds = 0;
  std::thread stalled([&] {
    const Clock::time_point start = Clock::now();
    frozen = ledger(frozenStation, relayed, {"next", "--sn", "VT26120000001", "--station", "station-1"});
    nFrozenSeconds = secondsSince(start);
  });
  for (int i = 0; i < 200 && !relay.frozen(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(relay.frozen());
  const Clock::time_point start = Clock::now();
  const Result other = run({"next", "--sn", "VT26120000002", "--station", "station-2"});
  const double nOtherSeconds = secondsSince(start);
  stalled.join();
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out, "02A0B1000000\n");
  EXPECT_LT(nOtherSeconds, 30);
  EXPECT_EQ(frozen.status, 2) << frozen.err;
  EXPECT_EQ(std::count(frozen.err.begin(), frozen.err.end(), '\n'), 1) << frozen.err;
  EXPECT_LT(nFrozenSeconds, 90);
  EXPECT_EQ(frozenStation.read("baseMAC.dat"), std::nullopt);
}

// A link that trickles the server's answers in, a byte at a time, holds a
// station no longer than one round trip's bound: each answer must come whole
// within it, however its bytes arrive.
TEST_P(LedgerPostgresFlows, TricklingLinkIsCutOffWithinTheBound) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  std::smatch where;
  ASSERT_TRUE(std::regex_search(db->url(), where, std::regex("@127\\.0\\.0\\.1:([0-9]+)/")));
  FreezingRelay relay(std::stoi(where[1].str()), RelayFault::TrickleAfterLock);
  const std::string relayed = std::regex_replace(db->url(), std::regex("@127\\.0\\.0\\.1:[0-9]+/"),
                                                 "@127.0.0.1:" + std::to_string(relay.relayPort()) + "/");
  const Clock::time_point start = Clock::now();
  const Result result = ledger(station, relayed, {"--wait", "5", "next", "--sn", "VT26120000001"});
  const double nSeconds = secondsSince(start);
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find("no answer from the server within 35 s"), std::string::npos) << result.err;
  EXPECT_LT(nSeconds, 45);
  EXPECT_EQ(station.read("baseMAC.dat"), std::nullopt);
}

// 16 stations race on a database of the test's own: the writers queue on
// the addresses table's lock, so the server rolls no transaction back.
TEST_P(LedgerPostgresFlows, RaceRollsNothingBack) {
  const std::string database = "recordvpd_race_" + std::to_string(::getpid());
  Connection admin(postgresUrl());
  admin.value("DROP DATABASE IF EXISTS " + database);
  admin.value("CREATE DATABASE " + database);
  const std::string url =
      std::regex_replace(std::string(postgresUrl()), std::regex("/[^/?]*(\\?|$)"), "/" + database + "$1");
  ASSERT_NE(url, postgresUrl());
  ASSERT_EQ(ledger(station, url, {"init"}).status, 0);
  ASSERT_EQ(ledger(station, url, {"pool", "add", "02A0B1000000", "02A0B1FFFFFF"}).status, 0);
  constexpr int nStations = 16, nEach = 100;
  std::vector<int> failures(nStations, 0);
  std::vector<std::thread> threads;
  for (int s = 0; s < nStations; ++s)
    threads.emplace_back([&, s] {
      const WorkDir dir;
      for (int i = 0; i < nEach; ++i)
        failures[s] += ledger(dir, url, {"next", "--sn", "VT" + std::to_string(s * 1000 + i)}).status != 0;
    });
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(std::count(failures.begin(), failures.end(), 0), nStations);
  EXPECT_EQ(ledger(station, url, {"pool", "list"}).out,
            "02A0B1000000 02A0B1FFFFFF used 6400 free 16770816 warn below 167772\n");
  // Each backend reports its counts as it ends; the last ones a moment later.
  std::optional<std::string> nRolledBack;
  for (int i = 0; i < 50; ++i) {
    admin.value("SELECT pg_stat_clear_snapshot()");
    nRolledBack =
        admin.value("SELECT xact_rollback FROM pg_stat_database WHERE datname = '" + database + "'");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(nRolledBack, "0");
  admin.value("DROP DATABASE " + database);
}

// A server that does not sync its commits is not written; it is still read.
TEST_P(LedgerPostgresFlows, ServerWithoutFsyncIsNotWritten) {
  step({"init"});
  step({"pool", "add", "02A0B1000000", "02A0B1FFFFFF"});
  std::smatch where;
  ASSERT_TRUE(std::regex_search(db->url(), where, std::regex("@127\\.0\\.0\\.1:([0-9]+)/")));
  FreezingRelay relay(std::stoi(where[1].str()), RelayFault::FsyncOff);
  const std::string relayed = std::regex_replace(db->url(), std::regex("@127\\.0\\.0\\.1:[0-9]+/"),
                                                 "@127.0.0.1:" + std::to_string(relay.relayPort()) + "/");
  const Result refused = ledger(station, relayed, {"next", "--sn", "VT26120001234"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "recordVPD: " + relayed +
                ": the server runs with fsync off, so a commit may not survive its crash; recordVPD "
                "writes no ledger there\n");
  EXPECT_EQ(station.read("baseMAC.dat"), std::nullopt);
  const Result read = ledger(station, relayed, {"export"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, kHeader);
}

INSTANTIATE_TEST_SUITE_P(Engines, LedgerPostgresFlows, testing::Values(Engine::Postgres), engineName);

// synchronous=FULL: the -wal file is synced after its last frame is written
// and before baseMAC.dat is renamed in, so a block in the file is one the
// ledger holds on the disk.
TEST(LedgerSqlite, WalIsSyncedBeforeBaseMacIsRenamedIn) {
  if (!harness::haveStrace())
    GTEST_SKIP() << "strace is not installed";
  const Ledger db(Engine::Sqlite);
  const WorkDir station, logs;
  for (const std::vector<std::string> &args : afterPool({}))
    ASSERT_EQ(ledger(station, db.url(), args).status, 0) << args[0];
  harness::Environment env;
  env.wrapper = {"/usr/bin/strace",
                 "-f",
                 "-qq",
                 "-y",
                 "-o",
                 (logs.path() / "calls").string(),
                 "-e",
                 "trace=write,pwrite64,fsync,fdatasync,rename,renameat,renameat2"};
  const Result result = ledger(station, db.url(), {"next", "--sn", "VT26120001234"}, env);
  ASSERT_EQ(result.status, 0) << result.err;
  std::istringstream calls(logs.read("calls").value_or(""));
  // Up to the rename: the last frame written, and whether a sync of the
  // -wal came after it.
  bool bFrame = false, bSyncedAfterFrame = false, bRenamed = false;
  for (std::string line; !bRenamed && std::getline(calls, line);) {
    const bool bWal = line.find("ledger.sqlite-wal>") != std::string::npos;
    if (bWal && line.find("pwrite64(") != std::string::npos)
      bFrame = true, bSyncedAfterFrame = false;
    if (bWal && (line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos))
      bSyncedAfterFrame = bFrame;
    bRenamed = line.find("rename") != std::string::npos && line.find("\"baseMAC.dat\"") != std::string::npos;
  }
  EXPECT_TRUE(bRenamed) << logs.read("calls").value_or("");
  EXPECT_TRUE(bFrame) << logs.read("calls").value_or("");
  EXPECT_TRUE(bSyncedAfterFrame) << logs.read("calls").value_or("");
}

// The engine-bound faults.
TEST(LedgerSqlite, FileAndItsJournalsAreForTheGroup) {
  const WorkDir dir, station;
  const std::string db = (dir.path() / "ledger.sqlite").string();
  const mode_t mask = ::umask(022);
  EXPECT_EQ(ledger(station, db, {"init"}).status, 0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(ledger(station, db, {"pool", "add", "02A0B1000000", "02A0B1FFFFFF"}).status, 0);
  // The journals stay while a connection is open: this test holds one.
  sqlite3 *reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "SELECT count(*) FROM pools", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(ledger(station, db, {"next", "--sn", "VT1"}).status, 0);
  for (const char *suffix : {"-wal", "-shm"}) {
    ASSERT_EQ(::stat((db + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << suffix;
  }
  sqlite3_close(reader);
}

// A ledger whose directory is missing, and the directory init names.
struct MissingDirectory {
  const char *sName;
  std::string below;   // the ledger, under the test's directory
  std::string missing; // the first directory that is not there
};

TEST(LedgerSqlite, MissingOrReadOnlyDirectory) {
  const WorkDir dir, station, tools;
  const MissingDirectory kMissing[] = {
      {.sName = "its_directory", .below = "none/ledger.sqlite", .missing = "none"},
      {.sName = "two_levels", .below = "none/deeper/ledger.sqlite", .missing = "none"},
  };
  for (const MissingDirectory &c : kMissing) {
    SCOPED_TRACE(c.sName);
    const std::filesystem::path missing = dir.path() / c.below;
    const Result made = ledger(station, missing.string(), {"init"});
    EXPECT_EQ(made.status, 2);
    EXPECT_EQ(made.err, "recordVPD: " + missing.string() + ": no directory " +
                            (dir.path() / c.missing).string() + "; make it first (mkdir -p " +
                            missing.parent_path().string() + ")\n");
    EXPECT_EQ(ledger(station, missing.string(), {"pool", "list"}).err,
              "recordVPD: " + missing.string() + ": no ledger; run 'recordVPD init'\n");
  }
  // The default ledger of a source build, which has no package to make its
  // directory.
  if (!std::filesystem::exists("/var/lib/createvpd")) {
    harness::Environment env;
    env.binary = RECORDVPD_BINARY;
    env.wrapper = {"/usr/bin/env", "-u", "VPD_LEDGER"};
    const Result made = harness::run(station, {"init"}, env);
    EXPECT_EQ(made.status, 2);
    EXPECT_EQ(made.err,
              "recordVPD: /var/lib/createvpd/ledger.sqlite: no directory /var/lib/createvpd, which the "
              "package createvpd-ledger makes for the group createvpd; without the package, make it "
              "(mkdir -p /var/lib/createvpd) or give another ledger in --db or VPD_LEDGER\n");
  }
  // Root writes anywhere, so the read-only case runs as nobody.
  harness::Environment env;
  harness::runAsNobody(env, RECORDVPD_BINARY, tools, station);
  const std::filesystem::path readOnly = dir.path() / "ro";
  std::filesystem::create_directory(readOnly);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(readOnly.c_str(), 0555);
  const std::string db = (readOnly / "ledger.sqlite").string();
  std::vector<std::string> args{"--db", db, "init"};
  const Result result = harness::run(station, args, env);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "recordVPD: " + db + ": Permission denied\n");
  EXPECT_FALSE(std::filesystem::exists(db));
}

// recordVPD with the ledger in VPD_LEDGER, where a URL may hold a password.
Result ledgerFromEnvironment(const WorkDir &station, const std::string &url,
                             const std::vector<std::string> &args) {
  harness::Environment env;
  env.binary = RECORDVPD_BINARY;
  env.wrapper = {"/usr/bin/env", "VPD_LEDGER=" + url};
  return harness::run(station, args, env);
}

TEST(LedgerPostgres, NothingListening) {
  const WorkDir station;
  const Result result =
      ledgerFromEnvironment(station, "postgresql://vpd:s3cr3t-pw@127.0.0.1:1/ledger", {"pool", "list"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err,
            "recordVPD: postgresql://vpd:***@127.0.0.1:1/ledger: connection to server at \"127.0.0.1\", "
            "port 1 failed: Connection refused; Is the server running on that host and accepting "
            "TCP/IP connections?\n");
  EXPECT_EQ(result.err.find("s3cr3t"), std::string::npos);
}

// Each URL as messages show it: rebuilt from libpq's own parse, every secret
// option as ***, however it is spelt; one libpq cannot parse, not at all.
struct ShownUrl {
  const char *sName;
  std::string url, shown;
};

TEST(LedgerPostgres, PasswordNeverShown) {
  const WorkDir station;
  const ShownUrl kUrls[] = {
      {.sName = "in_the_authority",
       .url = "postgresql://vpd:s3cr3t-pw@127.0.0.1:1/ledger?connect_timeout=2",
       .shown = "postgresql://vpd:***@127.0.0.1:1/ledger?connect_timeout=2"},
      {.sName = "with_a_question_mark",
       .url = "postgresql://op:Se?s3cr3t1@127.0.0.1:1/ledger",
       .shown = "postgresql://op:***@127.0.0.1:1/ledger"},
      {.sName = "in_the_query",
       .url = "postgres://127.0.0.1:1/ledger?user=vpd&password=s3cr3t-pw",
       .shown = "postgresql://vpd:***@127.0.0.1:1/ledger"},
      {.sName = "percent_encoded_key",
       .url = "postgres://127.0.0.1:1/ledger?user=vpd&pass%77ord=s3cr3t-pw",
       .shown = "postgresql://vpd:***@127.0.0.1:1/ledger"},
      {.sName = "ssl_password",
       .url = "postgresql://vpd@127.0.0.1:1/ledger?sslpassword=s3cr3t-key",
       .shown = "postgresql://vpd@127.0.0.1:1/ledger?sslpassword=***"},
      {.sName = "unparsable",
       .url = "postgresql://vpd:s3cr3t@127.0.0.1:1/ledger?bogus%zz=1",
       .shown = "postgresql://..."},
      {.sName = "unknown_option_echoing_a_secret",
       .url = "postgresql://vpd@127.0.0.1:1/ledger?s3cr3t=1",
       .shown = "postgresql://..."},
  };
  for (const ShownUrl &c : kUrls) {
    SCOPED_TRACE(c.sName);
    const Result result = ledgerFromEnvironment(station, c.url, {"init"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.find("s3cr3t"), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.starts_with("recordVPD: " + c.shown + ": ")) << result.err;
  }
  if (!postgresUrl())
    return;
  // A wrong password, on a server that asks for one.
  const std::string wrong =
      std::regex_replace(postgresUrl(), std::regex("^(postgres(ql)?://[^:/@]*)@"), "$1:wr0ng-pw@");
  const Result result = ledgerFromEnvironment(station, wrong, {"init"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("***"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("wr0ng"), std::string::npos) << result.err;
}

// A password on the command line is in every user's ps: refused, naming the
// ways to give one.
TEST(LedgerPostgres, PasswordOnTheCommandLineIsRefused) {
  const WorkDir station;
  for (const char *url : {"postgresql://vpd:s3cr3t-pw@127.0.0.1:1/ledger",
                          "postgres://127.0.0.1:1/ledger?user=vpd&password=s3cr3t-pw",
                          "postgresql://vpd@127.0.0.1:1/ledger?sslpassword=s3cr3t-key"}) {
    const Result result = ledger(station, url, {"pool", "list"});
    EXPECT_EQ(result.status, 2) << url;
    EXPECT_EQ(result.err, "recordVPD: --db: holds a password, which every user's ps shows; give it in a "
                          "PGPASSFILE, or the whole URL in VPD_LEDGER; see 'recordVPD --help'\n")
        << url;
  }
}

// A program on PATH, as a shell finds it; empty when there is none.
std::string onPath(const std::string &name) {
  const char *sPath = std::getenv("PATH");
  std::stringstream dirs(sPath ? sPath : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
      return dir + "/" + name;
  return {};
}

std::string randomHex() {
  std::random_device random;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", random(), random());
  return text;
}

// A database of its own for the line's two roles of roles.sql, on the test
// server. Roles belong to the whole server, so theirs are named after the
// database; the database and both roles are dropped at the end. Their
// passwords are in a password file of the test's, as a station keeps them.
class LineDatabase {
public:
  LineDatabase() {
    static int nCount = 0;
    name = "recordvpd_roles_" + std::to_string(::getpid()) + "_" + std::to_string(++nCount);
    admin = name + "_admin";
    station = name + "_station";
    PQconninfoOption *options = PQconninfoParse(postgresUrl(), nullptr);
    for (const PQconninfoOption *option = options; option && option->keyword; ++option) {
      const std::string keyword = option->keyword, value = option->val ? option->val : "";
      if (keyword == "host")
        host = value;
      else if (keyword == "port")
        port = value.empty() ? "5432" : value;
      else if (keyword == "user")
        superuser = value;
    }
    PQconninfoFree(options);
    Connection(postgresUrl()).value("CREATE DATABASE " + name);
  }
  ~LineDatabase() {
    try {
      Connection server(postgresUrl());
      server.value("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
      server.value("DROP ROLE IF EXISTS " + admin + ", " + station);
    } catch (const std::runtime_error &) {
      // The server is gone, and what the test made with it.
    }
  }
  // As the role connects: its password from the password file.
  std::string url(const std::string &role) const {
    return "postgresql://" + role + "@" + host + ":" + port + "/" + name;
  }
  // roles.sql, run by the server's superuser with psql, as its comment says.
  Result grant() const {
    harness::Environment env;
    env.binary = onPath("psql");
    return harness::run(dir,
                        {"-X", "-q", "-v", "admin=" + admin, "-v", "station=" + station, "-d", url(superuser),
                         "-f", ROLES_SQL},
                        env);
  }
  // Each role's password, set by the superuser and kept in the password file.
  void setPasswords() {
    Connection server(url(superuser));
    std::string lines;
    for (const std::string *role : {&admin, &station}) {
      const std::string password = randomHex();
      passwords.push_back(password);
      server.value("ALTER ROLE " + *role + " PASSWORD '" + password + "'");
      lines += host + ":" + port + ":" + name + ":" + *role + ":" + password + "\n";
    }
    dir.put("pgpass", lines);
    // libpq ignores a password file that others may read.
    ::chmod((dir.path() / "pgpass").c_str(), 0600);
  }
  // recordVPD as the role, from the station's working directory.
  Result as(const std::string &role, const WorkDir &at, const std::vector<std::string> &args) const {
    harness::Environment env;
    env.wrapper = {"/usr/bin/env", "PGPASSFILE=" + (dir.path() / "pgpass").string()};
    return ledger(at, url(role), args, env);
  }
  // SQL as the role, as a hand other than recordVPD's would run it.
  Connection connect(const std::string &role) const {
    return Connection(url(role) + "?passfile=" + (dir.path() / "pgpass").string());
  }

  std::string name, admin, station;
  std::vector<std::string> passwords;

private:
  std::string host, port, superuser;
  WorkDir dir;
};

// One station command, as its role runs it, and what it prints.
struct StationStep {
  const char *sName;
  std::vector<std::string> args;
  std::string out;
  std::string err = "";
};

// The line's database and roles, and the reason a station's role is
// refused with; it needs the test server and psql.
class LedgerRoles : public testing::Test {
protected:
  void SetUp() override {
    if (!postgresUrl() || onPath("psql").empty()) {
      const char *ci = std::getenv("CI");
      if (ci && std::string(ci) == "true")
        FAIL() << "CI=true, but RECORDVPD_TEST_PG_URL is not set or psql is missing, so roles.sql cannot be "
                  "tried";
      GTEST_SKIP() << "RECORDVPD_TEST_PG_URL is not set or psql is missing: roles.sql is not tried";
    }
    line.emplace();
  }
  // The line of a command the station's role has no grant for.
  std::string denied(const std::string &what) const {
    return "recordVPD: " + line->url(line->station) + ": " + what + ": not granted to role " + line->station +
           " (init, upgrade and pool add are for the ledger's owner; a station's role gets the rest from "
           "/usr/share/createvpd-ledger/roles.sql, run again after init and every upgrade)\n";
  }
  std::string granted() const {
    return "roles.sql: " + line->station + " may run next, record, void, find, export and pool list; " +
           line->admin + " owns the tables\n";
  }
  // No password of the line's in any refusal.
  void expectNoSecretIn(const std::vector<const Result *> &results) const {
    for (const Result *result : results)
      for (const std::string &password : line->passwords)
        EXPECT_EQ(result->err.find(password), std::string::npos) << result->err;
  }

  std::optional<LineDatabase> line;
  WorkDir station, office;
};

// The admin role makes the ledger and adds the pool; the station role runs
// every command of a station, and is refused the owner's with a reason that
// names the role and what to do.
TEST_F(LedgerRoles, StationRunsItsCommandsOnly) {
  const Result before = line->grant();
  ASSERT_EQ(before.status, 0) << before.err;
  EXPECT_EQ(before.out,
            "roles.sql: the roles are ready, the ledger's tables not yet: run recordVPD init as " +
                line->admin + " and then this file again\n");
  line->setPasswords();
  const Result init = line->as(line->station, station, {"init"});
  EXPECT_EQ(init.status, 2);
  EXPECT_EQ(init.err, denied("permission denied for schema public"));
  ASSERT_EQ(line->as(line->admin, office, {"init"}).status, 0);
  ASSERT_EQ(line->as(line->admin, office, {"pool", "add", "02A0B1000000", "02A0B1FFFFFF"}).status, 0);
  const Result after = line->grant();
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, granted());

  station.put("VPDfile.bin", harness::binFile(image("VT26120001234", "02A0B1000000")));
  const StationStep kSteps[] = {
      {.sName = "next",
       .args = {"next", "--sn", "VT26120001234", "--station", "st-1"},
       .out = "02A0B1000000\n"},
      {.sName = "next_another",
       .args = {"next", "--sn", "VT26120001235", "--station", "st-1"},
       .out = "02A0B1000004\n"},
      {.sName = "next_take_over",
       .args = {"next", "--sn", "VT26120001235", "--station", "st-2", "--take-over"},
       .out = "02A0B1000004\n",
       .err =
           "recordVPD: VT26120001235: taken over from station st-1 (reserved at <time>) by station st-2 at "
           "<time>\n"},
      {.sName = "record", .args = {"record", "--station", "st-1"}, .out = "recorded VT26120001234\n"},
      {.sName = "void",
       .args = {"void", "VT26120001235", "--reason", "dropped", "--station", "st-2"},
       .out = "voided VT26120001235\n"},
      // The owner's view, which the station's must equal.
      {.sName = "pool_list", .args = {"pool", "list"}, .out = "<admin>"},
      {.sName = "find", .args = {"find", "02A0B1000005"}, .out = "<admin>"},
      {.sName = "export", .args = {"export", "--json"}, .out = "<admin>"},
  };
  for (const StationStep &step : kSteps) {
    SCOPED_TRACE(step.sName);
    const Result result = line->as(line->station, station, step.args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(withoutTimes(result.err), step.err);
    EXPECT_EQ(result.out, step.out == "<admin>" ? line->as(line->admin, office, step.args).out : step.out);
  }
  EXPECT_EQ(station.read("baseMAC.dat"), "Base MAC: 02A0B1000004\n");
  const nlohmann::json all =
      nlohmann::json::parse(line->as(line->station, station, {"export", "--json"}).out);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["state"], "void");
  EXPECT_EQ(all[1]["void_reason"], "dropped");

  const Result pool = line->as(line->station, station, {"pool", "add", "0AA0B1000000", "0AA0B10000FF"});
  EXPECT_EQ(pool.status, 2);
  EXPECT_EQ(pool.err, denied("permission denied for table pools"));
  // No hand but the owner's changes an adapter's block or a pool's bounds.
  Connection direct = line->connect(line->station);
  EXPECT_THROW(direct.value("UPDATE adapters SET base_mac = base_mac + 1"), std::runtime_error);
  EXPECT_THROW(direct.value("UPDATE pools SET last_mac = last_mac + 1"), std::runtime_error);
  expectNoSecretIn({&init, &pool});
}

// A ledger of version 2, made by its owner: the station reads it, only the
// owner upgrades it, and roles.sql grants the station what version 3 added
// once it runs again.
TEST_F(LedgerRoles, OnlyTheOwnerUpgrades) {
  ASSERT_EQ(line->grant().status, 0);
  line->setPasswords();
  line->connect(line->admin)
      .value(std::string(
                 "CREATE TABLE ledger_version (one BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (one), version "
                 "INTEGER NOT NULL); INSERT INTO ledger_version (version) VALUES (2); ") +
             sLedgerBefore3);
  ASSERT_EQ(line->grant().out, granted());
  const Result read = line->as(line->station, station, {"export"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, line->as(line->admin, office, {"export"}).out);
  const Result upgrade = line->as(line->station, station, {"upgrade"});
  EXPECT_EQ(upgrade.status, 2);
  EXPECT_EQ(upgrade.err, denied("must be owner of table pools"));
  const Result upgraded = line->as(line->admin, office, {"upgrade"});
  EXPECT_EQ(upgraded.status, 0) << upgraded.err;
  EXPECT_EQ(upgraded.out, "upgraded to version 3\n");
  // next moves the pool's next_mac, a column the upgrade added.
  const Result ungranted =
      line->as(line->station, station, {"next", "--sn", "VT26120001236", "--station", "st-2"});
  EXPECT_EQ(ungranted.status, 2);
  EXPECT_EQ(ungranted.err, denied("permission denied for table pools"));
  ASSERT_EQ(line->grant().out, granted());
  const StationStep kSteps[] = {
      // The older ledger's pools are small, below the default threshold.
      {.sName = "next",
       .args = {"next", "--sn", "VT26120001236", "--station", "st-2"},
       .out = "02A0B1000004\n",
       .err = "recordVPD: warning: 248 addresses left in the pools with room\n"},
      {.sName = "void",
       .args = {"void", "VT26120001235", "--reason", "dropped", "--station", "st-2"},
       .out = "voided VT26120001235\n"},
  };
  for (const StationStep &step : kSteps) {
    SCOPED_TRACE(step.sName);
    const Result result = line->as(line->station, station, step.args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, step.err);
    EXPECT_EQ(result.out, step.out);
  }
  expectNoSecretIn({&upgrade, &ungranted});
}

TEST(LedgerCommandLine, UsageErrors) {
  const WorkDir station;
  EXPECT_EQ(ledger(station, "dbname=ledger host=127.0.0.1", {"init"}).err,
            "recordVPD: --db: takes a postgresql:// URL or a file, not a key=value connection string; see "
            "'recordVPD --help'\n");
  harness::Environment env;
  env.binary = RECORDVPD_BINARY;
  const Result help = harness::run(station, {"--help"}, env);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: recordVPD [--db DB] init\n"));
  // The default ledger comes from VPD_LEDGER.
  const WorkDir dir;
  env.wrapper = {"/usr/bin/env", "VPD_LEDGER=" + (dir.path() / "l.sqlite").string()};
  EXPECT_EQ(harness::run(station, {"init"}, env).status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "l.sqlite"));
}

} // namespace
