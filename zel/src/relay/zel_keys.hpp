#pragma once
// ~/.korvel/zel_keys.json (owner only): the zel's X25519 key, the entropy its
// session key is derived from (so the recovery phrase gives the same key) and
// the identity keys of devices another device has authorised.

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace korvel::zel {

enum class CryptoMode { flex, secure };

class ZelKeys {
 public:
  // Loads the file or makes it on first run. Throws std::runtime_error when
  // the file exists but cannot be used (it is never overwritten then).
  ZelKeys(std::filesystem::path dir, CryptoMode mode);

  CryptoMode mode() const { return mode_; }
  const std::string& private_key() const { return private_key_; }
  const std::string& public_key() const { return public_key_; }
  const std::string& session_key() const { return session_key_; }

  std::string phrase() const;      // 12 words
  std::string key_string() const;  // "korvelkey:..."
  std::string fingerprint() const;

  bool authorized(const std::string& identity_public) const;
  std::set<std::string> authorized_devices() const;
  // Records and writes the file; false when it was already known.
  bool authorize(const std::string& identity_public);

 private:
  void save() const;

  std::filesystem::path file_;
  CryptoMode mode_;
  std::string private_key_, public_key_, entropy_, session_key_;
  mutable std::mutex mu_;
  std::set<std::string> authorized_;
};

// "flex" or "secure"; anything else is empty.
std::optional<CryptoMode> parse_crypto_mode(const std::string& text);

}  // namespace korvel::zel
