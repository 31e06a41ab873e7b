#pragma once
// The primitives of the end-to-end encryption, on OpenSSL 3. Bytes travel as
// std::string (raw, not text). Failures of the library throw CryptoError;
// authentication failures are an empty optional, not an exception.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvel::crypto {

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kKeyBytes = 32;    // AES-256 keys, X25519 keys
inline constexpr std::size_t kNonceBytes = 12;  // AES-GCM nonces
inline constexpr std::size_t kTagBytes = 16;

std::string random_bytes(std::size_t n);

std::string sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
// RFC 5869 with SHA-256; an empty salt is the RFC's default (zeros).
std::string hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info,
                        std::size_t length);

struct X25519KeyPair {
  std::string private_key;  // 32 raw bytes
  std::string public_key;   // 32 raw bytes
};
X25519KeyPair x25519_generate();
// The public half of a 32-byte private key.
std::string x25519_public(std::string_view private_key);
// Shared secret; throws CryptoError for a malformed or low-order peer key.
std::string x25519_shared(std::string_view private_key, std::string_view peer_public);

// AES-256-GCM, 12-byte nonce, no additional data; the 16-byte tag is appended.
std::string aes_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext);
// Empty when the key or nonce has the wrong size, the input is shorter than a
// tag, or the tag does not verify.
std::optional<std::string> aes_gcm_open(std::string_view key, std::string_view nonce,
                                        std::string_view sealed);

// base64url without padding.
std::string base64url_encode(std::string_view bytes);
// Standard base64 with padding (for data that is shown as an image source).
std::string base64_encode(std::string_view bytes);
// Either alphabet, padding optional; white space is not allowed.
std::optional<std::string> base64_decode(std::string_view text);

std::string hex(std::string_view bytes);

}  // namespace korvel::crypto
