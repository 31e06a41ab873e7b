#include "store.hpp"

#include <sqlite3.h>

#include <stdexcept>
#include <unordered_map>

#include "auth.hpp"
#include "korvel/crypto/crypto.hpp"

namespace korvel::cloud {

using crypto::sha256;  // tokens and device codes are stored only as their digest

namespace {

// Each entry moves the schema one version up; never edit a released one.
const char* const kMigrations[] = {
    // 1: accounts, tokens, settings, events, zels, session meta, device sign-in
    R"sql(
    CREATE TABLE accounts(
      id INTEGER PRIMARY KEY,
      email TEXT NOT NULL UNIQUE COLLATE NOCASE,
      name TEXT NOT NULL,
      tier TEXT NOT NULL DEFAULT 'free',
      default_zel_id TEXT NOT NULL DEFAULT '',
      created_at INTEGER NOT NULL);
    CREATE TABLE tokens(
      id INTEGER PRIMARY KEY,
      account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
      token_hash BLOB NOT NULL UNIQUE,
      kind TEXT NOT NULL,
      created_at INTEGER NOT NULL,
      expires_at INTEGER NOT NULL);
    CREATE INDEX tokens_account ON tokens(account_id);
    CREATE TABLE settings(
      account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
      settings TEXT NOT NULL DEFAULT '{}',
      team_layout TEXT NOT NULL DEFAULT '');
    CREATE TABLE events(
      id INTEGER PRIMARY KEY,
      account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
      event TEXT NOT NULL,
      zel_id TEXT NOT NULL DEFAULT '',
      body TEXT NOT NULL,
      received_at INTEGER NOT NULL);
    CREATE INDEX events_account ON events(account_id);
    CREATE TABLE zels(
      zel_id TEXT PRIMARY KEY,
      account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
      label TEXT NOT NULL DEFAULT '',
      version TEXT NOT NULL DEFAULT '',
      platform TEXT NOT NULL DEFAULT '',
      agent_harnesses TEXT NOT NULL DEFAULT '[]',
      created_at INTEGER NOT NULL,
      last_seen INTEGER NOT NULL DEFAULT 0,
      revoked_at INTEGER);
    CREATE INDEX zels_account ON zels(account_id);
    CREATE TABLE session_meta(
      account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
      meta TEXT NOT NULL,
      updated_at INTEGER NOT NULL);
    CREATE TABLE device_logins(
      id INTEGER PRIMARY KEY,
      device_hash BLOB NOT NULL UNIQUE,
      user_code TEXT NOT NULL UNIQUE,
      label TEXT NOT NULL DEFAULT '',
      created_at INTEGER NOT NULL,
      expires_at INTEGER NOT NULL,
      account_id INTEGER REFERENCES accounts(id) ON DELETE CASCADE,
      approved_at INTEGER,
      consumed_at INTEGER);
    )sql",
    // 2: account passwords ('' for accounts made before there were any: they cannot sign in
    // until `korvel-cloud account add` sets one)
    R"sql(
    ALTER TABLE accounts ADD COLUMN password_hash TEXT NOT NULL DEFAULT '';
    )sql",
};

// The number of migrations, 2 here. Appending an entry raises it, and migrate() then applies only
// the new entry to existing databases.
constexpr int kSchemaVersion = static_cast<int>(sizeof(kMigrations) / sizeof(kMigrations[0]));

// One prepared statement, reset after each use. Values are always bound, never spliced.
class Stmt {
 public:
  // nByte -1 makes SQLite read up to the NUL. On a failed prepare s_ stays null, so the
  // destructor's finalize does nothing.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("sql prepare failed: ") + sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, std::int64_t v) {
    check(sqlite3_bind_int64(s_, i, v));
    return *this;
  }
  // Parameter indexes are 1-based, matching ?1 and ?2 in the SQL, while column indexes below are
  // 0-based. SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as sha256 results
  // may die right after the call.
  Stmt& bind(int i, const std::string& v) {
    check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // Digests must be bound as blobs, because SQLite never treats a text value as equal to a blob. A
  // text bind would match no token_hash or device_hash row.
  Stmt& bind_blob(int i, const std::string& v) {
    check(sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // True while a row is available.
  bool step() {
    // Any other code throws, such as SQLITE_BUSY after the busy timeout or a UNIQUE violation on
    // insert. The exception aborts the calling method.
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("sql step failed: ") + sqlite3_errmsg(db_));
  }
  void run() {
    while (step()) {
    }
  }
  std::int64_t i64(int col) { return sqlite3_column_int64(s_, col); }
  bool is_null(int col) { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  // Text is fetched before its byte count, the order SQLite documents. A NULL column yields an
  // empty string.
  std::string text(int col) {
    auto p = sqlite3_column_text(s_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(s_, col)))
             : std::string();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK)
      throw std::runtime_error(std::string("sql bind failed: ") + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

// Expects the column order of ACCOUNT_COLS: id, email, name, tier, default_zel_id.
Account read_account(Stmt& s) {
  return Account{s.i64(0), s.text(1), s.text(2), s.text(3), s.text(4)};
}

// Column lists as macros so each query stays one string literal.
#define ACCOUNT_COLS "SELECT id, email, name, tier, default_zel_id FROM accounts "

}  // namespace

Store::Store(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto file = (dir / "cloud.db").string();
  if (sqlite3_open_v2(file.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can return a handle even when it fails. Its message is taken before closing,
    // and a null handle means allocation failed.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open " + file + ": " + msg);
  }
  // A statement waits up to 5000 ms on a locked database before it fails with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 5000);
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  // SQLite enforces foreign keys per connection and not by default. Without this, the ON DELETE
  // CASCADE clauses would leave an account's tokens, settings, events, zels and device logins
  // behind.
  exec("PRAGMA foreign_keys=ON");
  migrate();
}

Store::~Store() {
  if (db_) sqlite3_close(db_);
}

int Store::schema_version() {
  return kSchemaVersion;
}

void Store::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("sql failed: " + msg);
  }
}

void Store::migrate() {
  // A fresh file reports user_version 0, so every migration runs. At version 1, with
  // kSchemaVersion 2, only kMigrations[1] is applied.
  int version = 0;
  {
    Stmt s(db_, "PRAGMA user_version");
    if (s.step()) version = static_cast<int>(s.i64(0));
  }
  // A schema newer than this binary is refused rather than written with tables the binary does not
  // know.
  if (version > kSchemaVersion)
    throw std::runtime_error("database schema " + std::to_string(version) +
                             " is newer than this korvel-cloud (" + std::to_string(kSchemaVersion) +
                             ")");
  for (int v = version; v < kSchemaVersion; ++v) {
    // IMMEDIATE takes the write lock up front. The migration and its user_version bump commit
    // together, so a failure rolls both back and the same step runs again on the next start.
    exec("BEGIN IMMEDIATE");
    try {
      exec(kMigrations[v]);
      exec(("PRAGMA user_version=" + std::to_string(v + 1)).c_str());
      exec("COMMIT");
    } catch (...) {
      exec("ROLLBACK");
      throw;
    }
  }
}

std::optional<Account> Store::create_account(const std::string& email, const std::string& name,
                                             const std::string& password_hash, std::int64_t now) {
  {
    // email is COLLATE NOCASE, so "A@x" and "a@x" conflict. DO NOTHING turns a duplicate into zero
    // changes instead of an exception.
    Stmt s(db_,
           "INSERT INTO accounts(email, name, password_hash, created_at) VALUES(?1, ?2, ?3, ?4) "
           "ON CONFLICT(email) DO NOTHING");
    s.bind(1, email)
        .bind(2, name.empty() ? email.substr(0, email.find('@')) : name)
        .bind(3, password_hash)
        .bind(4, now)
        .run();
    if (sqlite3_changes(db_) == 0) return std::nullopt;
  }
  // Read back by email so the result carries the column defaults, tier "free" and an empty
  // default_zel_id.
  return account_by_email(email);
}

std::optional<Account> Store::account_by_email(const std::string& email) {
  Stmt s(db_, ACCOUNT_COLS "WHERE email = ?1");
  s.bind(1, email);
  if (!s.step()) return std::nullopt;
  return read_account(s);
}

std::string Store::password_hash(std::int64_t account_id) {
  Stmt s(db_, "SELECT password_hash FROM accounts WHERE id = ?1");
  s.bind(1, account_id);
  return s.step() ? s.text(0) : std::string();
}

void Store::set_password_hash(std::int64_t account_id, const std::string& password_hash) {
  Stmt s(db_, "UPDATE accounts SET password_hash = ?2 WHERE id = ?1");
  s.bind(1, account_id).bind(2, password_hash).run();
}

// A lapsed window is erased on read. With 5 attempts and 300 s, failures at t=0 to t=4 block the
// email until t=300, when the entry is dropped.
bool Store::sign_in_blocked(const std::string& email, std::int64_t now) {
  auto it = failures_.find(email);
  if (it == failures_.end()) return false;
  if (now - it->second.since >= kSignInWindow) {
    failures_.erase(it);
    return false;
  }
  return it->second.count >= kSignInAttempts;
}

void Store::sign_in_failed(const std::string& email, std::int64_t now) {
  if (failures_.size() > 10000) failures_.clear();  // bounded: a flood of made-up emails
  auto& f = failures_[email];
  // The window starts at the first failure and restarts once it has lapsed. Failures inside it
  // only raise the count.
  if (f.count == 0 || now - f.since >= kSignInWindow) f = {0, now};
  ++f.count;
}

void Store::sign_in_succeeded(const std::string& email) {
  failures_.erase(email);
}

std::optional<Account> Store::account(std::int64_t account_id) {
  Stmt s(db_, ACCOUNT_COLS "WHERE id = ?1");
  s.bind(1, account_id);
  if (!s.step()) return std::nullopt;
  return read_account(s);
}

IssuedToken Store::issue_token(std::int64_t account_id, const std::string& kind, std::int64_t now,
                               std::int64_t ttl) {
  // expires_at is now + ttl, so now 1000 and ttl 3600 give 4600.
  IssuedToken t{random_token(32), now + ttl};
  Stmt s(db_,
         "INSERT INTO tokens(account_id, token_hash, kind, created_at, expires_at) VALUES(?1, ?2, "
         "?3, ?4, ?5)");
  s.bind(1, account_id)
      .bind_blob(2, sha256(t.token))
      .bind(3, kind)
      .bind(4, now)
      .bind(5, t.expires_at)
      .run();
  // Expired tokens are useless; drop the account's old ones while we are here.
  Stmt gc(db_, "DELETE FROM tokens WHERE account_id = ?1 AND expires_at < ?2");
  // Only tokens expired for more than a day are removed. With now 100000 the cutoff is 13600, so a
  // token that expired at 50000 stays.
  gc.bind(1, account_id).bind(2, now - 86400).run();
  return t;
}

std::optional<TokenCheck> Store::check_token(const std::string& token, std::int64_t now) {
  // Empty input or input over 512 bytes is rejected before hashing. The strict expires_at > now
  // makes a token invalid from its expiry second.
  if (token.empty() || token.size() > 512) return std::nullopt;
  Stmt s(db_,
         "SELECT account_id, created_at, expires_at FROM tokens WHERE token_hash = ?1 AND "
         "expires_at > ?2");
  s.bind_blob(1, sha256(token)).bind(2, now);
  if (!s.step()) return std::nullopt;
  return TokenCheck{s.i64(0), s.i64(1), s.i64(2)};
}

// MIN only ever shortens a token's life: with expires_at 5000, at 3000 sets 3000 but at 9000
// leaves 5000. The account_id match keeps one account from touching another's token.
void Store::expire_token(std::int64_t account_id, const std::string& token, std::int64_t at) {
  Stmt s(db_,
         "UPDATE tokens SET expires_at = MIN(expires_at, ?3) WHERE account_id = ?1 AND token_hash "
         "= ?2");
  s.bind(1, account_id).bind_blob(2, sha256(token)).bind(3, at).run();
}

std::string Store::settings(std::int64_t account_id) {
  Stmt s(db_, "SELECT settings FROM settings WHERE account_id = ?1");
  s.bind(1, account_id);
  // A missing row reads as "{}". If put_team_layout created the row, the column default '{}' is
  // returned.
  return s.step() ? s.text(0) : std::string("{}");
}

// The upsert writes only the settings column, so an existing team_layout is kept; put_team_layout
// likewise keeps settings.
void Store::put_settings(std::int64_t account_id, const std::string& json_text) {
  Stmt s(db_,
         "INSERT INTO settings(account_id, settings) VALUES(?1, ?2) "
         "ON CONFLICT(account_id) DO UPDATE SET settings = excluded.settings");
  s.bind(1, account_id).bind(2, json_text).run();
}

std::string Store::team_layout(std::int64_t account_id) {
  Stmt s(db_, "SELECT team_layout FROM settings WHERE account_id = ?1");
  s.bind(1, account_id);
  return s.step() ? s.text(0) : std::string();
}

void Store::put_team_layout(std::int64_t account_id, const std::string& json_text) {
  Stmt s(db_,
         "INSERT INTO settings(account_id, team_layout) VALUES(?1, ?2) "
         "ON CONFLICT(account_id) DO UPDATE SET team_layout = excluded.team_layout");
  s.bind(1, account_id).bind(2, json_text).run();
}

void Store::add_event(std::int64_t account_id, const std::string& event, const std::string& zel_id,
                      const std::string& json_text, std::int64_t now) {
  Stmt s(db_,
         "INSERT INTO events(account_id, event, zel_id, body, received_at) VALUES(?1, ?2, ?3, ?4, "
         "?5)");
  s.bind(1, account_id).bind(2, event).bind(3, zel_id).bind(4, json_text).bind(5, now).run();
}

std::int64_t Store::event_count(std::int64_t account_id) {
  Stmt s(db_, "SELECT COUNT(*) FROM events WHERE account_id = ?1");
  s.bind(1, account_id);
  return s.step() ? s.i64(0) : 0;
}

ZelOwnership Store::zel_ownership(std::int64_t account_id, const std::string& zel_id) {
  // The comparison and the IS NOT NULL test come back as 0 or 1 in columns 0 and 1.
  Stmt s(db_, "SELECT account_id = ?1, revoked_at IS NOT NULL FROM zels WHERE zel_id = ?2");
  s.bind(1, account_id).bind(2, zel_id);
  if (!s.step()) return ZelOwnership::none;
  // Another account's ownership is reported before revocation, so another account's revoked zel
  // reads as other_account.
  if (!s.i64(0)) return ZelOwnership::other_account;
  return s.i64(1) ? ZelOwnership::revoked : ZelOwnership::mine;
}

ZelOwnership Store::link_zel(std::int64_t account_id, const ZelRow& row,
                             std::int64_t token_created_at, std::int64_t now) {
  {
    Stmt s(db_, "SELECT account_id = ?1, revoked_at FROM zels WHERE zel_id = ?2");
    s.bind(1, account_id).bind(2, row.zel_id);
    // A missing row, or an own zel that is not revoked, goes on to the upsert. Another account's
    // revoked zel is taken over. An own revoked zel with revoked_at 150 is refused for a token
    // created at 150 and relinked for one created at 151.
    if (s.step()) {
      bool mine = s.i64(0) != 0;
      bool revoked = !s.is_null(1);
      std::int64_t revoked_at = revoked ? s.i64(1) : 0;
      // Another account's zel stays theirs until they delete it.
      if (!mine && !revoked) return ZelOwnership::other_account;
      if (mine && revoked && token_created_at <= revoked_at) return ZelOwnership::revoked;
    }
  }
  // ?7 fills both created_at and last_seen. On conflict created_at is kept and revoked_at is
  // cleared. A non-empty label survives only when the owner is unchanged, so a zel taken over gets
  // the caller's label.
  Stmt s(db_,
         "INSERT INTO zels(zel_id, account_id, label, version, platform, agent_harnesses, "
         "created_at, last_seen) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) "
         "ON CONFLICT(zel_id) DO UPDATE SET account_id = excluded.account_id, "
         "label = CASE WHEN zels.account_id = excluded.account_id AND zels.label != '' THEN "
         "zels.label "
         "ELSE excluded.label END, "
         "version = excluded.version, platform = excluded.platform, agent_harnesses = "
         "excluded.agent_harnesses, "
         "last_seen = excluded.last_seen, revoked_at = NULL");
  s.bind(1, row.zel_id)
      .bind(2, account_id)
      .bind(3, row.label)
      .bind(4, row.version)
      .bind(5, row.platform);
  s.bind(6, row.agent_harnesses).bind(7, now).run();
  // The first zel linked becomes the account's default, and later links leave an existing default
  // alone.
  Stmt d(db_, "UPDATE accounts SET default_zel_id = ?2 WHERE id = ?1 AND default_zel_id = ''");
  d.bind(1, account_id).bind(2, row.zel_id).run();
  return ZelOwnership::mine;
}

void Store::zel_seen(std::int64_t account_id, const std::string& zel_id, std::int64_t now) {
  // Scoped to account_id, so a zel_id owned by another account updates nothing. Revoked rows are
  // still updated.
  Stmt s(db_, "UPDATE zels SET last_seen = ?3 WHERE account_id = ?1 AND zel_id = ?2");
  s.bind(1, account_id).bind(2, zel_id).bind(3, now).run();
}

std::vector<ZelRow> Store::zels(std::int64_t account_id) {
  // Revoked zels are hidden. Ordering by created_at and then zel_id keeps ties in a stable order.
  Stmt s(db_,
         "SELECT zel_id, label, version, platform, agent_harnesses, last_seen FROM zels "
         "WHERE account_id = ?1 AND revoked_at IS NULL ORDER BY created_at, zel_id");
  s.bind(1, account_id);
  std::vector<ZelRow> out;
  while (s.step())
    out.push_back(ZelRow{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.i64(5)});
  return out;
}

bool Store::rename_zel(std::int64_t account_id, const std::string& zel_id,
                       const std::string& label) {
  Stmt s(db_,
         "UPDATE zels SET label = ?3 WHERE account_id = ?1 AND zel_id = ?2 AND revoked_at IS NULL");
  s.bind(1, account_id).bind(2, zel_id).bind(3, label).run();
  // sqlite3_changes reports the UPDATE just run, so false means this account has no live zel with
  // that id.
  return sqlite3_changes(db_) > 0;
}

bool Store::revoke_zel(std::int64_t account_id, const std::string& zel_id, std::int64_t now) {
  Stmt s(db_,
         "UPDATE zels SET revoked_at = ?3 WHERE account_id = ?1 AND zel_id = ?2 AND revoked_at IS "
         "NULL");
  s.bind(1, account_id).bind(2, zel_id).bind(3, now).run();
  bool changed = sqlite3_changes(db_) > 0;
  // Only a real revocation clears the default, and only when the default was this zel.
  if (changed) {
    Stmt d(db_, "UPDATE accounts SET default_zel_id = '' WHERE id = ?1 AND default_zel_id = ?2");
    d.bind(1, account_id).bind(2, zel_id).run();
  }
  return changed;
}

std::optional<std::string> Store::session_meta(std::int64_t account_id) {
  Stmt s(db_, "SELECT meta FROM session_meta WHERE account_id = ?1");
  s.bind(1, account_id);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

void Store::put_session_meta(std::int64_t account_id, const std::string& json_text,
                             std::int64_t now) {
  Stmt s(db_,
         "INSERT INTO session_meta(account_id, meta, updated_at) VALUES(?1, ?2, ?3) "
         "ON CONFLICT(account_id) DO UPDATE SET meta = excluded.meta, updated_at = "
         "excluded.updated_at");
  s.bind(1, account_id).bind(2, json_text).bind(3, now).run();
}

void Store::create_device_login(const std::string& device_code, const std::string& user_code,
                                const std::string& label, std::int64_t now,
                                std::int64_t expires_at) {
  // Rows expired more than an hour ago are purged on each new login: with now 10000, rows with
  // expires_at below 6400 go.
  Stmt gc(db_, "DELETE FROM device_logins WHERE expires_at < ?1");
  gc.bind(1, now - 3600).run();
  Stmt s(db_,
         "INSERT INTO device_logins(device_hash, user_code, label, created_at, expires_at) "
         "VALUES(?1, ?2, ?3, ?4, ?5)");
  // The device code is stored only as a digest and the user code as plain text. Both are UNIQUE,
  // so a repeated code makes run() throw.
  s.bind_blob(1, sha256(device_code))
      .bind(2, user_code)
      .bind(3, label)
      .bind(4, now)
      .bind(5, expires_at)
      .run();
}

namespace {

// Columns follow DEVICE_COLS, from 0 user_code to 5 consumed_at. The checks run consumed, then
// expired, then approved, then pending, so a consumed row never reads as expired. Expiry is
// expires_at <= now, the complement of approve_device's expires_at > now.
DeviceLogin read_device(Stmt& s, std::int64_t now) {
  DeviceLogin d;
  d.user_code = s.text(0);
  d.label = s.text(1);
  d.expires_at = s.i64(2);
  // An unapproved row has a NULL account_id, which is reported as 0.
  d.account_id = s.is_null(3) ? 0 : s.i64(3);
  if (!s.is_null(5))
    d.state = DeviceState::consumed;
  else if (d.expires_at <= now)
    d.state = DeviceState::expired;
  else if (!s.is_null(4))
    d.state = DeviceState::approved;
  else
    d.state = DeviceState::pending;
  return d;
}

#define DEVICE_COLS \
  "SELECT user_code, label, expires_at, account_id, approved_at, consumed_at FROM device_logins "

}  // namespace

DeviceLogin Store::device_by_user_code(const std::string& user_code, std::int64_t now) {
  Stmt s(db_, DEVICE_COLS "WHERE user_code = ?1");
  s.bind(1, user_code);
  // An unknown code yields a default DeviceLogin, whose state is unknown.
  if (!s.step()) return {};
  return read_device(s, now);
}

bool Store::approve_device(const std::string& user_code, std::int64_t account_id,
                           std::int64_t now) {
  // Approves at most once. An approved, consumed or expired row is left as it is, and the call
  // returns false.
  Stmt s(
      db_,
      "UPDATE device_logins SET account_id = ?2, approved_at = ?3 "
      "WHERE user_code = ?1 AND approved_at IS NULL AND consumed_at IS NULL AND expires_at > ?3");
  s.bind(1, user_code).bind(2, account_id).bind(3, now).run();
  return sqlite3_changes(db_) > 0;
}

DeviceLogin Store::take_device_login(const std::string& device_code, std::int64_t now) {
  DeviceLogin d;
  {
    Stmt s(db_, DEVICE_COLS "WHERE device_hash = ?1");
    s.bind_blob(1, sha256(device_code));
    if (!s.step()) return {};
    d = read_device(s, now);
  }
  // Only an approved login is marked consumed, yet the returned state is still approved. The first
  // poll after approval sees approved, and later polls see consumed.
  if (d.state == DeviceState::approved) {
    Stmt s(db_, "UPDATE device_logins SET consumed_at = ?2 WHERE device_hash = ?1");
    s.bind_blob(1, sha256(device_code)).bind(2, now).run();
  }
  return d;
}

}  // namespace korvel::cloud
