// The storage layer on its own: the retry loop over a stub engine, and rows
// read by column name with their types.
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database.h"

namespace {

using ledger::Access;
using ledger::Database;
using ledger::DatabaseError;
using ledger::Ending;
using ledger::Failure;

// An engine whose every attempt fails as told, the first nFailures times.
class StubEngine : public Database {
public:
  // Inside each initializer's parentheses the name means the parameter, so failure(failure) copies
  // the argument into the member. The defaults give a 60 second wait and no refusals, so a case
  // need state just what it is about.
  StubEngine(Failure failure, int nFailures, double nWaitSeconds = 60, int nRefusals = 0,
             Failure refusal = Failure::Lost)
      : Database("stub", nWaitSeconds), failure(failure), nFailures(nFailures), nRefusals(nRefusals),
        refusal(refusal) {
    // Zero pauses keep cases with dozens of failures quick. The reconnect pause stays above zero,
    // so that a case refused until its wait runs out does not spin.
    retry.nMinPauseMs = retry.nMaxPauseMs = 0;
    retry.nReconnectPauseMs = 10;
  }
  // Left public for the test to read after the run. nAttempts and nReconnects also decide which
  // calls fail, so a fresh count needs a fresh engine.
  int nAttempts = 0, nCommitted = 0, nReconnects = 0;
  int ledgerTables() override { return 3; }
  int64_t schemaVersion() override { return 3; }
  bool altersInPlace() const override { return false; }
  void setSchemaVersion(int64_t) override {}

protected:
  // The first nRefusals connections made again are refused as told.
  void reconnect() override {
    // Counted before the comparison, so refused calls are included: with nRefusals = 25, calls 1
    // to 25 throw, call 26 returns, and nReconnects ends at 26.
    if (++nReconnects <= nRefusals)
      throw DatabaseError("planted refusal", refusal);
  }
  // A planted failure is thrown before body runs, so a failed attempt leaves nCommitted alone.
  // With nFailures = 2, attempts 1 and 2 throw and attempt 3 runs body.
  void attempt(Access, const std::function<Ending()> &body) override {
    ++nAttempts;
    if (nAttempts <= nFailures)
      throw DatabaseError("planted", failure);
    // The comparison adds 1 for a commit and 0 for another ending; if body throws, nothing is
    // added.
    nCommitted += body() == Ending::Commit;
  }
  ledger::Rows execute(const std::string &, std::initializer_list<ledger::Param>) override { return {}; }
  void stream(const std::string &, const std::vector<ledger::Param> &,
              const std::function<bool(const ledger::Row &)> &) override {}

private:
  Failure failure;
  int nFailures, nRefusals;
  Failure refusal;
};

// Stands for a failure that does not stop: well above the 21 attempts at which conflicts give up,
// and above the 30 or so reconnections that fit in 0.3 seconds at 10 ms a pause.
constexpr int nAlways = 1000;

// The cases use designated initializers, which must follow the order of these fields; a field with
// a default may be left out.
struct RetryCase {
  const char *sName;
  Failure failure;
  int nFailures;
  int nAttempts;                      // attempts made in all
  std::optional<Failure> thrown;      // what the caller gets, if not a commit
  double nWaitSeconds = 60;           // the bound of the lock's waits
  std::optional<int> nReconnects = 0; // connections made again, refused ones included; nullopt: some
  int nRefusals = 0;                  // of which refused, as refusal
  Failure refusal = Failure::Lost;
};

// The retry limit shows in the numbers: 21 attempts are the first plus 20 retries, after which
// Conflict reaches the caller as Contention. The 30 lock time-outs and 25 refusals lie beyond 20
// on purpose, to show that the wait bounds them and not that limit.
const RetryCase kRetryCases[] = {
    {.sName = "conflicts_twice_then_commits",
     .failure = Failure::Conflict,
     .nFailures = 2,
     .nAttempts = 3,
     .thrown = std::nullopt},
    {.sName = "conflicts_always_gives_up_after_the_retries",
     .failure = Failure::Conflict,
     .nFailures = nAlways,
     .nAttempts = 21,
     .thrown = Failure::Contention},
    {.sName = "constraint_failure_never_retried",
     .failure = Failure::Constraint,
     .nFailures = nAlways,
     .nAttempts = 1,
     .thrown = Failure::Constraint},
    {.sName = "other_failure_never_retried",
     .failure = Failure::Other,
     .nFailures = 1,
     .nAttempts = 1,
     .thrown = Failure::Other},
    {.sName = "lost_twice_reconnects_and_commits",
     .failure = Failure::Lost,
     .nFailures = 2,
     .nAttempts = 3,
     .thrown = std::nullopt,
     .nReconnects = 2},
    {.sName = "lost_after_the_wait_is_not_reconnected",
     .failure = Failure::Lost,
     .nFailures = 1,
     .nAttempts = 1,
     .thrown = Failure::Lost,
     .nWaitSeconds = 0},
    // A server restarting refuses connections for a while: they are tried
    // again while the wait lasts, not counted against the retries.
    {.sName = "lost_then_refused_beyond_the_retries_then_commits",
     .failure = Failure::Lost,
     .nFailures = 1,
     .nAttempts = 2,
     .thrown = std::nullopt,
     .nReconnects = 26,
     .nRefusals = 25},
    {.sName = "lost_then_refused_after_the_wait_gives_up",
     .failure = Failure::Lost,
     .nFailures = 1,
     .nAttempts = 1,
     .thrown = Failure::Lost,
     .nWaitSeconds = 0.3,
     .nReconnects = std::nullopt,
     .nRefusals = nAlways},
    {.sName = "lost_then_refused_otherwise_ends_at_once",
     .failure = Failure::Lost,
     .nFailures = 1,
     .nAttempts = 1,
     .thrown = Failure::Other,
     .nReconnects = 1,
     .nRefusals = 1,
     .refusal = Failure::Other},
    {.sName = "lock_wait_run_out_waits_again_beyond_the_retries",
     .failure = Failure::LockTimeout,
     .nFailures = 30,
     .nAttempts = 31,
     .thrown = std::nullopt},
    {.sName = "lock_wait_run_out_after_the_wait_gives_up",
     .failure = Failure::LockTimeout,
     .nFailures = nAlways,
     .nAttempts = 1,
     .thrown = Failure::LockTimeout,
     .nWaitSeconds = 0},
    {.sName = "no_failure_one_attempt",
     .failure = Failure::Conflict,
     .nFailures = 0,
     .nAttempts = 1,
     .thrown = std::nullopt},
};

TEST(LedgerStorage, RetryLoop) {
  for (const RetryCase &c : kRetryCases) {
    SCOPED_TRACE(c.sName);
    // A new engine for each case starts the counters at zero.
    StubEngine engine(c.failure, c.nFailures, c.nWaitSeconds, c.nRefusals, c.refusal);
    std::optional<Failure> thrown;
    try {
      // The body asks for a commit without touching the engine, so the planted failures alone
      // decide the outcome.
      engine.transact(Access::Write, [] { return Ending::Commit; });
    } catch (const DatabaseError &error) {
      thrown = error.failure;
    }
    EXPECT_EQ(engine.nAttempts, c.nAttempts);
    // Compares two optionals: an empty one equals an empty one, so this also checks that a case
    // meant to commit threw nothing.
    EXPECT_EQ(thrown, c.thrown);
    // Exactly one commit is wanted, so a loop that ran the body again after success would fail
    // here.
    EXPECT_EQ(engine.nCommitted, c.thrown ? 0 : 1);
    // Tests whether a count is given, not whether it is nonzero: the default 0 still demands that
    // no reconnection was made. Where time ends the loop the count varies with the machine, so
    // more than one is enough.
    if (c.nReconnects)
      EXPECT_EQ(engine.nReconnects, *c.nReconnects);
    else
      EXPECT_GT(engine.nReconnects, 1);
  }
}

// Values go by position under the three fixed column names, so callers pass them in the order
// ports, part, base_mac, with nullopt for a null.
ledger::Row row(std::vector<std::optional<std::string>> values) {
  return ledger::Row(
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"ports", "part", "base_mac"}),
      std::move(values));
}

TEST(LedgerStorage, RowsByNameWithTypes) {
  const ledger::Row full = row({"4", "VNA-2P25-0100", "2889187590144"});
  EXPECT_EQ(full.get<int64_t>("ports"), 4);
  EXPECT_EQ(full.get<std::string>("part"), "VNA-2P25-0100");
  // The number needs more than 32 bits, so a read that narrowed it on the way would show.
  EXPECT_EQ(full.get<std::optional<int64_t>>("base_mac"), 2889187590144);
  const ledger::Row empty = row({"4", std::nullopt, std::nullopt});
  EXPECT_EQ(empty.get<std::optional<std::string>>("part"), std::nullopt);
  EXPECT_EQ(empty.get<std::optional<int64_t>>("base_mac"), std::nullopt);
  // Asks about the null without choosing a type to read the column as.
  EXPECT_TRUE(empty.isNull("part"));
}

// Each a DatabaseError, never an exception the program does not expect.
struct BadRead {
  const char *sName;
  std::vector<std::optional<std::string>> values;
  // Picks the column and the type; the value read is dropped, since what counts is the exception.
  std::function<void(const ledger::Row &)> read;
  Failure failure;
};

// A value that does not fit the type asked for gives BadValue, while a column that is not in the
// row ("port" for "ports") gives Other. The out_of_range value has 20 digits, past the 19 of the
// largest int64_t, 9223372036854775807.
TEST(LedgerStorage, ValuesThatDoNotParseAreErrors) {
  const BadRead kReads[] = {
      {.sName = "text_as_integer",
       .values = {"four", "p", "1"},
       .read = [](const ledger::Row &r) { r.get<int64_t>("ports"); },
       .failure = Failure::BadValue},
      {.sName = "trailing_bytes",
       .values = {"4 ", "p", "1"},
       .read = [](const ledger::Row &r) { r.get<int64_t>("ports"); },
       .failure = Failure::BadValue},
      {.sName = "empty_text",
       .values = {"", "p", "1"},
       .read = [](const ledger::Row &r) { r.get<int64_t>("ports"); },
       .failure = Failure::BadValue},
      {.sName = "out_of_range",
       .values = {"4", "p", "99999999999999999999"},
       .read = [](const ledger::Row &r) { r.get<std::optional<int64_t>>("base_mac"); },
       .failure = Failure::BadValue},
      {.sName = "null_as_plain_text",
       .values = {"4", std::nullopt, "1"},
       .read = [](const ledger::Row &r) { r.get<std::string>("part"); },
       .failure = Failure::BadValue},
      {.sName = "no_such_column",
       .values = {"4", "p", "1"},
       .read = [](const ledger::Row &r) { r.get<int64_t>("port"); },
       .failure = Failure::Other},
  };
  for (const BadRead &c : kReads) {
    SCOPED_TRACE(c.sName);
    const ledger::Row r = row(c.values);
    try {
      c.read(r);
      // Reached when the read returned normally. It records a failure without leaving the test, so
      // the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError &error) {
      EXPECT_EQ(error.failure, c.failure);
    }
  }
}

} // namespace
