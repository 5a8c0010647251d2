// What --db names: a PostgreSQL URL or an SQLite file, and how messages show it.
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "database.h"
#include "ledger.h"

namespace ledger {

namespace {

constexpr const char *kUrlSchemes[] = {"postgresql://", "postgres://"};

constexpr char sHidden[] = "***";

// The URL of a connection string that libpq cannot parse: its parser's
// message may echo what it read, a secret among it, so nothing more.
constexpr char sUnparsable[] = "postgresql://...";

// A URL's value with every byte but the unreserved ones percent-encoded.
std::string encoded(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// libpq's parse of a URL, freed with it.
class ConnInfo {
public:
  explicit ConnInfo(const std::string &url) : options(PQconninfoParse(url.c_str(), &error)) {}
  ~ConnInfo() {
    PQconninfoFree(options);
    PQfreemem(error);
  }
  ConnInfo(const ConnInfo &) = delete;
  ConnInfo &operator=(const ConnInfo &) = delete;
  const PQconninfoOption *begin() const { return options; }
  bool parsed() const { return options != nullptr; }
  // The value given for keyword, or nullptr.
  const char *value(std::string_view keyword) const {
    for (const PQconninfoOption *o = options; o && o->keyword; ++o)
      if (keyword == o->keyword)
        return o->val;
    return nullptr;
  }

private:
  char *error = nullptr;
  PQconninfoOption *options;
};

bool isSecret(const PQconninfoOption &option) {
  return option.dispchar && std::string_view(option.dispchar) == "*";
}

// The URL again, as libpq read it: user, host, port and database in their
// places, every other option given after the '?', each secret one (its
// display character '*': password, sslpassword, whatever its spelling in the
// URL) as ***.
std::string rebuiltUrl(const ConnInfo &info) {
  std::string url = "postgresql://";
  const char *sUser = info.value("user");
  const char *sPassword = info.value("password");
  if (sUser || sPassword)
    url += encoded(sUser ? sUser : "") + (sPassword ? std::string(":") + sHidden : "") + "@";
  if (const char *sHost = info.value("host"))
    url += sHost;
  if (const char *sPort = info.value("port"))
    url += std::string(":") + sPort;
  url += "/";
  if (const char *sDbName = info.value("dbname"))
    url += encoded(sDbName);
  char separator = '?';
  for (const PQconninfoOption *o = info.begin(); o->keyword; ++o) {
    const std::string_view keyword = o->keyword;
    if (!o->val || keyword == "user" || keyword == "password" || keyword == "host" || keyword == "port" ||
        keyword == "dbname")
      continue;
    url += separator + std::string(keyword) + "=" + (isSecret(*o) ? std::string(sHidden) : encoded(o->val));
    separator = '&';
  }
  return url;
}

} // namespace

void Database::transact(Access access, const std::function<Ending()> &body) {
  retried([&] { attempt(access, body); });
}

void Database::retried(const std::function<void()> &once) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause(retry.nMinPauseMs, retry.nMaxPauseMs);
  bool bConnect = false;
  // A lock wait that ran out counts against --wait, not against the retries;
  // so does a connection that cannot be made again yet (a server restarting).
  for (int nRetries = 0; nRetries <= retry.nMaxRetries;) {
    if (bConnect) {
      try {
        reconnect();
        bConnect = false;
      } catch (const DatabaseError &error) {
        if (error.failure != Failure::Lost || !beforeLockDeadline())
          throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(retry.nReconnectPauseMs));
        continue;
      }
    }
    try {
      once();
      return;
    } catch (const DatabaseError &error) {
      switch (error.failure) {
      case Failure::Conflict:
        ++nRetries;
        break;
      case Failure::Lost:
        if (!beforeLockDeadline())
          throw;
        bConnect = true;
        ++nRetries;
        break;
      case Failure::LockTimeout:
        if (!beforeLockDeadline())
          throw;
        continue;
      default:
        throw;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
  }
  throw DatabaseError("too much contention", Failure::Contention);
}

size_t Row::indexOf(std::string_view column) const {
  for (size_t i = 0; i < names->size(); ++i)
    if ((*names)[i] == column)
      return i;
  throw DatabaseError("no column " + std::string(column) + " in the result");
}

std::string_view Row::textAt(size_t i) const {
  const std::optional<std::string_view> text = at(i);
  if (!text)
    throw DatabaseError("column " + (*names)[i] + " is NULL", Failure::BadValue);
  return *text;
}

int64_t Row::integerAt(size_t i) const {
  const std::string_view text = textAt(i);
  int64_t n = 0;
  const char *end = text.data() + text.size();
  const auto [stop, err] = std::from_chars(text.data(), end, n);
  if (err != std::errc() || stop != end || text.empty())
    throw DatabaseError("column " + (*names)[i] + " holds '" + std::string(text) + "', not an integer",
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
  const ConnInfo info(db);
  return info.parsed() ? rebuiltUrl(info) : sUnparsable;
}

bool isReadableUrl(const std::string &url) {
  return ConnInfo(url).parsed();
}

std::vector<std::string> secretsOf(const std::string &url) {
  std::vector<std::string> secrets;
  const ConnInfo info(url);
  if (!info.parsed())
    return secrets;
  for (const PQconninfoOption *o = info.begin(); o->keyword; ++o)
    if (isSecret(*o) && o->val && *o->val)
      secrets.emplace_back(o->val);
  return secrets;
}

std::string withoutSecrets(std::string message, const std::vector<std::string> &secrets) {
  for (const std::string &secret : secrets)
    for (size_t at = 0; (at = message.find(secret, at)) != std::string::npos;)
      message.replace(at, secret.size(), sHidden);
  return message;
}

} // namespace ledger
