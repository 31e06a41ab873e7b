/*
 * Makes the service's secrets from OpenSSL's generator: base64url tokens, the SHA-256 digests they
 * are stored under, and short codes a person types. All randomness goes through fill_random, which
 * throws instead of returning when RAND_bytes reports failure.
 */
#include "crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <vector>

namespace korvel::cloud {

namespace {

void fill_random(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1)
    throw std::runtime_error("random generator failed");
}

}  // namespace

std::string random_token(std::size_t bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<unsigned char> raw(bytes);
  fill_random(raw.data(), raw.size());
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 63]);
    }
  }
  // Leftover bits are padded with zeros on the right. For example, 32 bytes are 256 bits: that
  // gives 42 full characters with 4 bits over, which become a 43rd character. No '=' is added.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 63]);
  return out;
}

std::string sha256(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 failed");
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string random_user_code() {
  // No 0/O, 1/I/L: read off one screen and typed on another.
  static constexpr char kAlphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  constexpr unsigned kSize = sizeof(kAlphabet) - 1;
  std::string out;
  while (out.size() < 9) {
    unsigned char b;
    fill_random(&b, 1);
    // kSize is 31 and 256 % 31 is 8, so bytes 248 to 255 are drawn again and 0 to 247 cover each
    // character exactly eight times. The hyphen goes in only with an accepted byte, giving four
    // characters, '-', four characters.
    if (b >= 256 - 256 % kSize) continue;  // no modulo bias
    if (out.size() == 4) out.push_back('-');
    out.push_back(kAlphabet[b % kSize]);
  }
  return out;
}

}  // namespace korvel::cloud
