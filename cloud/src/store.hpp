#pragma once
// The cloud's SQLite database: one file in WAL mode, a versioned schema with
// migrations, prepared statements only, and every read or write of user data
// scoped to one account. Not thread-safe: it lives on the disk worker.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace korvel::cloud {

struct Account {
  std::int64_t id = 0;
  std::string email;
  std::string name;
  std::string tier;
  std::string default_zel_id;
};

struct IssuedToken {
  std::string token;  // the secret, handed out once and never stored
  std::int64_t expires_at = 0;
};

struct TokenCheck {
  std::int64_t account_id = 0;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
};

struct ZelRow {
  std::string zel_id;
  std::string label;
  std::string version;
  std::string platform;
  std::string agent_harnesses = "[]";  // JSON array text
  std::int64_t last_seen = 0;
};

enum class ZelOwnership { none, mine, revoked, other_account };

enum class DeviceState { unknown, expired, pending, approved, consumed };

struct DeviceLogin {
  DeviceState state = DeviceState::unknown;
  std::string user_code;
  std::string label;
  std::int64_t account_id = 0;
  std::int64_t expires_at = 0;
};

class Store {
 public:
  // Opens (creating) <dir>/cloud.db and migrates it. Throws std::runtime_error.
  explicit Store(const std::filesystem::path& dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  static int schema_version();

  // Accounts
  // A new account; nullopt when the email has one already.
  std::optional<Account> create_account(const std::string& email, const std::string& name,
                                        const std::string& password_hash, std::int64_t now);
  std::optional<Account> account_by_email(const std::string& email);
  std::string password_hash(std::int64_t account_id);  // "" when none is set
  void set_password_hash(std::int64_t account_id, const std::string& password_hash);

  // Failed password sign-ins per email, kept in memory: after kSignInAttempts within
  // kSignInWindow seconds, that email is refused until the window has passed.
  static constexpr int kSignInAttempts = 5;
  static constexpr std::int64_t kSignInWindow = 300;
  bool sign_in_blocked(const std::string& email, std::int64_t now);
  void sign_in_failed(const std::string& email, std::int64_t now);
  void sign_in_succeeded(const std::string& email);

  std::optional<Account> account(std::int64_t account_id);

  // Tokens (stored as SHA-256 only)
  IssuedToken issue_token(std::int64_t account_id, const std::string& kind, std::int64_t now,
                          std::int64_t ttl);
  std::optional<TokenCheck> check_token(const std::string& token, std::int64_t now);
  // Shortens an account token's life (refresh grace, logout).
  void expire_token(std::int64_t account_id, const std::string& token, std::int64_t at);

  // Settings: the JSON object text ("{}" when none).
  std::string settings(std::int64_t account_id);
  void put_settings(std::int64_t account_id, const std::string& json_text);
  std::string team_layout(std::int64_t account_id);  // "" when none
  void put_team_layout(std::int64_t account_id, const std::string& json_text);

  // Usage events: one row per event.
  void add_event(std::int64_t account_id, const std::string& event, const std::string& zel_id,
                 const std::string& json_text, std::int64_t now);
  std::int64_t event_count(std::int64_t account_id);

  // Zel directory
  ZelOwnership zel_ownership(std::int64_t account_id, const std::string& zel_id);
  // A zel linking with a token issued at `token_created_at`: claims or refreshes its row.
  // A zel deleted by the user comes back only with a token issued after the deletion.
  ZelOwnership link_zel(std::int64_t account_id, const ZelRow& row, std::int64_t token_created_at,
                        std::int64_t now);
  void zel_seen(std::int64_t account_id, const std::string& zel_id, std::int64_t now);
  std::vector<ZelRow> zels(std::int64_t account_id);  // not revoked
  bool rename_zel(std::int64_t account_id, const std::string& zel_id, const std::string& label);
  bool revoke_zel(std::int64_t account_id, const std::string& zel_id, std::int64_t now);

  // Session meta of the account's relay routes (nullopt: never had one).
  std::optional<std::string> session_meta(std::int64_t account_id);
  void put_session_meta(std::int64_t account_id, const std::string& json_text, std::int64_t now);

  // Device sign-in
  void create_device_login(const std::string& device_code, const std::string& user_code,
                           const std::string& label, std::int64_t now, std::int64_t expires_at);
  DeviceLogin device_by_user_code(const std::string& user_code, std::int64_t now);
  bool approve_device(const std::string& user_code, std::int64_t account_id, std::int64_t now);
  // Looks the device code up; an approved one is consumed by this call.
  DeviceLogin take_device_login(const std::string& device_code, std::int64_t now);

 private:
  void exec(const char* sql);
  void migrate();
  sqlite3* db_ = nullptr;
  struct Failures {
    int count = 0;
    std::int64_t since = 0;
  };
  std::unordered_map<std::string, Failures> failures_;  // by lower-cased email
};

}  // namespace korvel::cloud
