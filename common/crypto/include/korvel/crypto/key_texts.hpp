#pragma once
// The fixed labels shared with the web client, and the texts a person sees
// for a session key: the key string, the 12-word recovery phrase and the
// fingerprint.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::crypto {

inline constexpr std::string_view kKeyStringPrefix = "korvelkey:";
inline constexpr std::string_view kPhrasePrefix = "korvelwords:";
inline constexpr std::string_view kExchangeLabel = "korvel-kx1";
inline constexpr std::string_view kIdentityLabel = "korvel-identity-proof-1";
inline constexpr std::string_view kPhraseLabel = "korvel-phrase-1";

inline constexpr std::size_t kPhraseEntropyBytes = 16;

const std::array<std::string_view, 2048>& bip39_words();

// "korvelkey:" + base64url of the 32-byte key.
std::string key_string(std::string_view key);
// The key of a key string (surrounding white space ignored), or empty.
std::optional<std::string> parse_key_string(std::string_view text);

// 16 bytes of entropy as 12 words joined by single spaces (BIP-39 with its checksum).
std::string entropy_to_phrase(std::string_view entropy);
// The entropy of a phrase, with or without the phrase prefix, in any case; empty
// when it is not exactly 12 list words or the checksum does not match.
std::optional<std::string> phrase_to_entropy(std::string_view text);
// The session key a phrase stands for: HKDF-SHA-256(entropy, no salt, phrase label).
std::string phrase_key(std::string_view entropy);

// First 6 bytes of SHA-256 of the key, as 12 lower-case hex digits.
std::string key_fingerprint(std::string_view key);

// X25519 then HKDF with the exchange label: the AES key that carries a key over.
std::string agreed_key(std::string_view private_key, std::string_view peer_public);
// HMAC-SHA-256(ephemeral public || zel public) keyed by
// HKDF(X25519(identity private, zel public), identity label). The zel computes it
// with its own private key and the identity public key; the result is the same.
std::string identity_proof(std::string_view own_private, std::string_view peer_public,
                           std::string_view ephemeral_public, std::string_view zel_public);

}  // namespace korvel::crypto
