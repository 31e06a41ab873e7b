/*
 * Wraps OpenSSL 3 calls behind string-in, string-out functions. Each function sizes an output
 * std::string up front, lets OpenSSL write into its buffer through the u8 casts, and checks both
 * the return code and the reported length before returning. Library handles are held by unique_ptr
 * with small deleters, so a throw on any path frees them. X25519 keys enter as raw 32-byte strings
 * and are turned into an EVP_PKEY by private_key before use. Seal and open are a pair: seal
 * appends the tag after the ciphertext, and open splits the last 16 bytes off as the tag.
 */
#include "korvel/crypto/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace korvel::crypto {

namespace {

// Views the bytes of a string as unsigned char for OpenSSL; the non-const overload lets the
// library write straight into a preallocated std::string.
const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Deleters for unique_ptr, so each OpenSSL handle is released on every return and throw path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Builds an X25519 key object from raw bytes; the size is checked here so OpenSSL is only ever
// handed exactly 32 bytes.
Pkey private_key(std::string_view raw) {
  if (raw.size() != kKeyBytes) throw CryptoError("X25519 private key must be 32 bytes");
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(raw), raw.size()));
  if (!k) throw CryptoError("X25519 private key rejected");
  return k;
}

// Copies the 32-byte public half of a key object into a preallocated string; len is in and out, so
// any other reported size counts as failure.
std::string raw_public(EVP_PKEY* k) {
  std::string out(kKeyBytes, '\0');
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(k, u8(out), &len) != 1 || len != kKeyBytes)
    throw CryptoError("X25519 public key unavailable");
  return out;
}

}  // namespace

// An n of zero skips the generator and returns an empty string.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(u8(out), static_cast<int>(n)) != 1) throw CryptoError("random generator failed");
  return out;
}

std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), u8(out), &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw CryptoError("SHA-256 failed");
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  // HMAC() with a null key pointer misbehaves; an empty key is a valid HMAC key.
  static const unsigned char kEmpty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(key.data()), static_cast<int>(key.size()), u8(data),
            data.size(), u8(out), &len) ||
      len != 32)
    throw CryptoError("HMAC-SHA-256 failed");
  return out;
}

// Parameters go into a fixed array of five: digest, key, optional salt, info and the end marker.
// The caller chooses the output length, for example 42 bytes in the tests or 32 for keys.
std::string hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info,
                        std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw CryptoError("HKDF unavailable");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw CryptoError("HKDF unavailable");
  // Kept as a writable array because the parameter constructor takes char*; the size 0 lets
  // OpenSSL measure the string itself.
  char digest[] = "SHA256";
  std::array<OSSL_PARAM, 5> params{};
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
  // No salt parameter at all means the RFC's string of zeros.
  if (!salt.empty())
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), u8(out), out.size(), params.data()) != 1) throw CryptoError("HKDF failed");
  return out;
}

// The public half is derived from the random private bytes, so the two fields of the pair belong
// together.
X25519KeyPair x25519_generate() {
  std::string priv = random_bytes(kKeyBytes);
  return {priv, x25519_public(priv)};
}

std::string x25519_public(std::string_view private_key_bytes) {
  Pkey k = private_key(private_key_bytes);
  return raw_public(k.get());
}

// The peer size is checked before any OpenSSL object is made; the context is bound to the own key,
// and the peer must be set before the derive call.
std::string x25519_shared(std::string_view private_key_bytes, std::string_view peer_public) {
  if (peer_public.size() != kKeyBytes) throw CryptoError("X25519 public key must be 32 bytes");
  Pkey own = private_key(private_key_bytes);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u8(peer_public), peer_public.size()));
  if (!peer) throw CryptoError("X25519 public key rejected");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    throw CryptoError("X25519 agreement failed");
  std::string out(kKeyBytes, '\0');
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero result (a low-order peer key) here.
  if (EVP_PKEY_derive(ctx.get(), u8(out), &len) != 1 || len != kKeyBytes)
    throw CryptoError("X25519 agreement failed");
  return out;
}

// The output is the plaintext size plus 16: ciphertext first, then the tag written at offset
// plaintext.size(). GCM is a stream mode, so the update call writes all the ciphertext; for
// example 11 bytes of plaintext give 27 bytes.
std::string aes_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  if (key.size() != kKeyBytes || nonce.size() != kNonceBytes) throw CryptoError("AES-GCM key or nonce size");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(plaintext.size() + kTagBytes, '\0');
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), u8(out), &len, u8(plaintext), static_cast<int>(plaintext.size())) != 1)
    throw CryptoError("AES-GCM encryption failed");
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), u8(out) + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, u8(out) + plaintext.size()) != 1)
    throw CryptoError("AES-GCM encryption failed");
  return out;
}

// Every failure, whether a wrong key or nonce size, a library error or a failed tag check, becomes
// nullopt rather than an exception.
std::optional<std::string> aes_gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed) {
  if (key.size() != kKeyBytes || nonce.size() != kNonceBytes || sealed.size() < kTagBytes) return std::nullopt;
  std::size_t n = sealed.size() - kTagBytes;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(n, '\0');
  // The tag is copied into its own string because the control call takes a non-const pointer.
  std::string tag(sealed.substr(n));
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), u8(out), &len, u8(sealed), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1)
    return std::nullopt;
  int tail = 0;
  // The tag is only checked in this final step; until it succeeds, out holds unverified plaintext,
  // which is dropped on failure.
  if (EVP_DecryptFinal_ex(ctx.get(), u8(out) + len, &tail) != 1) return std::nullopt;
  return out;
}

namespace {

// Packs each 3 bytes into a 24-bit value and emits four 6-bit digits. A tail of 1 or 2 bytes gives
// 2 or 3 digits, plus 2 or 1 '=' when padding is on; for example 4 bytes give 4 + 2 digits,
// "-__-AQ" or "+//+AQ==".
std::string encode64(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (u8(bytes)[i] << 16) | (u8(bytes)[i + 1] << 8) | u8(bytes)[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest) {
    unsigned v = u8(bytes)[i] << 16;
    if (rest == 2) v |= u8(bytes)[i + 1] << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// Maps both alphabets onto the same values, so '+' and '-' are both 62, and '/' and '_' are both
// 63. Any other character, including white space and '=', gives -1.
int value64(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  return encode64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::string base64_encode(std::string_view bytes) {
  return encode64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

// Strips trailing '=' first, then rejects more than two of them, a digit count leaving one spare
// digit (six bits cannot make a byte), and padding on text whose full length is not a multiple of
// 4. For example "AQ===" fails on the count and "-__-A" on 5 mod 4 == 1.
std::optional<std::string> base64_decode(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  if (text.size() - end > 2) return std::nullopt;
  if (end % 4 == 1) return std::nullopt;
  if (text.size() != end && text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(end * 3 / 4);
  // Gathers 6 bits per digit and emits a byte once 8 are held; fewer than 8 bits left at the end
  // are dropped, so 6 digits (36 bits) give 4 bytes.
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    int v = value64(text[i]);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// Two lower-case hex digits per byte, high nibble first.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace korvel::crypto
