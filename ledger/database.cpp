// What --db names: a PostgreSQL URL or an SQLite file, and how messages show it.
#include <cctype>
#include <charconv>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "database.h"
#include "ledger.h"

namespace ledger {

namespace {

constexpr const char *kUrlSchemes[] = {"postgresql://", "postgres://"};

constexpr char sHidden[] = "***";

// Replaces the value of every password=... parameter after the '?'.
void hideQueryPassword(std::string &url) {
  const size_t query = url.find('?');
  if (query == std::string::npos)
    return;
  for (size_t at = query; at < url.size();) {
    const size_t start = at + 1;
    if (url.compare(start, 9, "password=") == 0) {
      const size_t value = start + 9;
      const size_t end = std::min(url.find('&', value), url.size());
      url.replace(value, end - value, sHidden);
    }
    at = url.find('&', start);
  }
}

} // namespace

void Database::transact(Access access, const std::function<Ending()> &body) {
  retried([&] { attempt(access, body); });
}

void Database::retried(const std::function<void()> &once) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause(retry.nMinPauseMs, retry.nMaxPauseMs);
  for (int nAttempt = 0; nAttempt <= retry.nMaxRetries; ++nAttempt) {
    try {
      once();
      return;
    } catch (const DatabaseError &error) {
      switch (error.failure) {
      case Failure::Conflict:
        break;
      case Failure::Lost:
        if (!beforeLockDeadline())
          throw;
        reconnect();
        break;
      case Failure::LockTimeout:
        if (!beforeLockDeadline())
          throw;
        break;
      default:
        throw;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
  }
  throw DatabaseError("too much contention", Failure::Contention);
}

const std::optional<std::string> &Row::value(std::string_view column) const {
  for (size_t i = 0; i < names->size(); ++i)
    if ((*names)[i] == column)
      return values.at(i);
  throw DatabaseError("no column " + std::string(column) + " in the result");
}

int64_t Row::toInteger(std::string_view column, const std::string &text) {
  int64_t n = 0;
  const char *end = text.data() + text.size();
  const auto [stop, err] = std::from_chars(text.data(), end, n);
  if (err != std::errc() || stop != end || text.empty())
    throw DatabaseError("column " + std::string(column) + " holds '" + text + "', not an integer",
                        Failure::BadValue);
  return n;
}

bool isPostgresUrl(const std::string &db) {
  for (const char *scheme : kUrlSchemes)
    if (db.starts_with(scheme))
      return true;
  return false;
}

bool isKeyValueString(const std::string &db) {
  size_t i = 0;
  while (i < db.size() && std::isspace(static_cast<unsigned char>(db[i])))
    ++i;
  const size_t key = i;
  while (i < db.size() && (std::isalnum(static_cast<unsigned char>(db[i])) || db[i] == '_'))
    ++i;
  if (i == key)
    return false;
  while (i < db.size() && std::isspace(static_cast<unsigned char>(db[i])))
    ++i;
  return i < db.size() && db[i] == '=';
}

std::string displayName(const std::string &db) {
  if (!isPostgresUrl(db))
    return db;
  std::string url = db;
  // user:password@ before the host: the password goes.
  const size_t authority = url.find("://") + 3;
  const size_t end = std::min(url.find_first_of("/?", authority), url.size());
  const size_t at = url.rfind('@', end);
  if (at != std::string::npos && at >= authority) {
    const size_t colon = url.find(':', authority);
    if (colon < at)
      url.replace(colon + 1, at - colon - 1, sHidden);
  }
  hideQueryPassword(url);
  return url;
}

} // namespace ledger
