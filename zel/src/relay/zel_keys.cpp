/*
 * Loads or creates the zel's key file and keeps the set of authorised device keys. The constructor
 * reads zel_private_key, phrase_entropy and authorized_devices, or makes fresh random keys and
 * saves them. Either way it then derives the public key and the session key. authorize adds a
 * device under mu_ and rewrites the whole file through save.
 */
#include "relay/zel_keys.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "korvel/crypto/crypto.hpp"
#include "korvel/crypto/key_texts.hpp"
#include "core/log.hpp"
#include "settings/zel_config.hpp"

namespace korvel::zel {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::optional<CryptoMode> parse_crypto_mode(const std::string& text) {
  if (text == "flex") return CryptoMode::flex;
  if (text == "secure") return CryptoMode::secure;
  return std::nullopt;
}

namespace {

// Throws for a missing or non-string field, and for one that does not decode to exactly size
// bytes; the message names the file and the field.
std::string decode_field(const json& doc, const char* key, std::size_t size, const fs::path& file) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string())
    throw std::runtime_error(file.string() + ": field " + key + " is missing");
  auto raw = crypto::base64_decode(it->get<std::string>());
  if (!raw || raw->size() != size) throw std::runtime_error(file.string() + ": field " + key + " is malformed");
  return *raw;
}

}  // namespace

ZelKeys::ZelKeys(fs::path dir, CryptoMode mode) : file_(dir / "zel_keys.json"), mode_(mode) {
  std::error_code ec;
  if (fs::exists(file_, ec)) {
    struct stat st {};
    // Any group or other permission bit (mask 077) counts; e.g. mode 0644 is set back to 0600.
    if (::stat(file_.c_str(), &st) == 0 && (st.st_mode & 077)) {
      // Someone widened the permissions; the key is a secret, narrow them again.
      ::chmod(file_.c_str(), 0600);
      log_line(file_.string() + " was readable by others; made it owner-only");
    }
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    json doc;
    try {
      doc = json::parse(ss.str());
    } catch (const json::exception&) {
      // A file that cannot be used stops startup instead of being replaced, since replacing it
      // would lose the keys.
      throw std::runtime_error(file_.string() + " is not JSON; move it away to make new keys");
    }
    if (!doc.is_object()) throw std::runtime_error(file_.string() + " is not a JSON object");
    private_key_ = decode_field(doc, "zel_private_key", crypto::kKeyBytes, file_);
    entropy_ = decode_field(doc, "phrase_entropy", crypto::kPhraseEntropyBytes, file_);
    // Entries that are not strings, do not decode, or are not kKeyBytes long are skipped without
    // an error.
    if (doc.contains("authorized_devices") && doc["authorized_devices"].is_array())
      for (const auto& d : doc["authorized_devices"])
        if (d.is_string())
          if (auto raw = crypto::base64_decode(d.get<std::string>()); raw && raw->size() == crypto::kKeyBytes)
            authorized_.insert(*raw);
  } else {
    private_key_ = crypto::random_bytes(crypto::kKeyBytes);
    entropy_ = crypto::random_bytes(crypto::kPhraseEntropyBytes);
    save();
    log_line("made the zel's encryption keys in " + file_.string());
  }
  // Neither key is stored; both are derived on each start, so the session key always follows from
  // phrase_entropy.
  public_key_ = crypto::x25519_public(private_key_);
  session_key_ = crypto::phrase_key(entropy_);
}

void ZelKeys::save() const {
  json devices = json::array();
  for (const auto& d : authorized_) devices.push_back(crypto::base64url_encode(d));
  json doc{{"zel_private_key", crypto::base64url_encode(private_key_)},
           {"phrase_entropy", crypto::base64url_encode(entropy_)},
           {"authorized_devices", devices}};
  // write_atomically creates the file owner-only.
  ZelConfig::write_atomically(file_, doc);
}

std::string ZelKeys::phrase() const { return crypto::entropy_to_phrase(entropy_); }
std::string ZelKeys::key_string() const { return crypto::key_string(session_key_); }
std::string ZelKeys::fingerprint() const { return crypto::key_fingerprint(session_key_); }

bool ZelKeys::authorized(const std::string& identity_public) const {
  std::lock_guard lock(mu_);
  return authorized_.count(identity_public) > 0;
}

std::set<std::string> ZelKeys::authorized_devices() const {
  std::lock_guard lock(mu_);
  return authorized_;
}

// A duplicate returns false and writes nothing. A failed save is only logged: the device stays
// authorised in memory for this run, but the file does not list it.
bool ZelKeys::authorize(const std::string& identity_public) {
  std::lock_guard lock(mu_);
  if (!authorized_.insert(identity_public).second) return false;
  try {
    save();
  } catch (const std::exception& e) {
    log_line(std::string("cannot save the authorised devices: ") + e.what());
  }
  return true;
}

}  // namespace korvel::zel
