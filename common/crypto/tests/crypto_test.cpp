/*
 * Checks the primitives against fixed vectors and against bad input; inputs are built from hex
 * with unhex, and results are compared through hex.
 */
#include <gtest/gtest.h>

#include "korvel/crypto/crypto.hpp"

namespace korvel::crypto {
namespace {

// Turns each pair of hex digits into one byte; an odd trailing digit is ignored.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Besides matching the fixed public keys and the shared value, both sides must reach the same
// secret whichever private key is used.
TEST(Primitives, X25519MatchesRfc7748) {
  std::string alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  std::string bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(x25519_public(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(hex(x25519_shared(alice, x25519_public(bob))),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(x25519_shared(bob, x25519_public(alice)), x25519_shared(alice, x25519_public(bob)));
}

// A 31-byte key fails the size check before OpenSSL sees it.
TEST(Primitives, X25519RefusesBadPeerKeys) {
  auto pair = x25519_generate();
  EXPECT_THROW(x25519_shared(pair.private_key, std::string(31, 'a')), CryptoError);
  // The all-zero point has low order: the agreement would be all zeros.
  EXPECT_THROW(x25519_shared(pair.private_key, std::string(32, '\0')), CryptoError);
}

// The second check takes the path where the salt parameter is left out entirely.
TEST(Primitives, HkdfMatchesRfc5869) {
  std::string ikm(22, '\x0b');
  EXPECT_EQ(hex(hkdf_sha256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Empty salt and info (the form the protocol uses for its salt).
  EXPECT_EQ(hex(hkdf_sha256(ikm, "", "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Primitives, HmacAndShaMatchKnownVectors) {
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The fixed vector uses an all-zero key, nonce and message; the 32-byte result is 16 bytes of
// ciphertext followed by the 16-byte tag.
TEST(Primitives, AesGcmMatchesKnownVectorAndRefusesTampering) {
  std::string key(32, '\0'), nonce(12, '\0');
  std::string sealed = aes_gcm_seal(key, nonce, std::string(16, '\0'));
  EXPECT_EQ(hex(sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(aes_gcm_open(key, nonce, sealed), std::string(16, '\0'));

  std::string k = random_bytes(32), n = random_bytes(12);
  std::string s = aes_gcm_seal(k, n, "echo secret");
  std::string flipped = s;
  flipped[3] ^= 1;
  std::string other_nonce = n;
  other_nonce[0] ^= 1;
  // Covers both kinds of refusal: size checks (short nonce, shorter than a tag) and tag failures
  // (flipped bit, other nonce, other key, and a truncated tag that moves the tag boundary by one
  // byte).
  struct Case {
    const char* name;
    std::string key, nonce, sealed;
  } cases[] = {
      {"flipped ciphertext bit", k, n, flipped},
      {"other nonce", k, other_nonce, s},
      {"short nonce", k, n.substr(0, 11), s},
      {"truncated tag", k, n, s.substr(0, s.size() - 1)},
      {"shorter than a tag", k, n, s.substr(0, 15)},
      {"other key", random_bytes(32), n, s},
  };
  for (const auto& c : cases) EXPECT_FALSE(aes_gcm_open(c.key, c.nonce, c.sealed)) << c.name;
  // The unchanged sealed text still opens, so the failures above come only from the changes made
  // to it.
  EXPECT_EQ(aes_gcm_open(k, n, s), "echo secret");
}

TEST(Primitives, Base64AcceptsBothAlphabetsWithOrWithoutPadding) {
  // The first three bytes encode to digits 62 and 63 only, the positions where the two alphabets
  // differ.
  std::string bytes = "\xfb\xff\xfe\x01";
  EXPECT_EQ(base64url_encode(bytes), "-__-AQ");
  EXPECT_EQ(base64_encode(bytes), "+//+AQ==");
  for (const char* text : {"-__-AQ", "+//+AQ==", "+//+AQ", "-__-AQ=="}) EXPECT_EQ(base64_decode(text), bytes) << text;
  // Rejected, in order, for a length of 5 mod 4 == 1, a character outside both alphabets, three
  // padding signs, and white space.
  for (const char* text : {"-__-A", "ab$d", "AQ===", "a b c"}) EXPECT_FALSE(base64_decode(text)) << text;
  // Lengths 0 to 39 cover every tail of 0, 1 or 2 bytes in both encoders, the empty string
  // included.
  for (std::size_t n = 0; n < 40; ++n) {
    std::string r = random_bytes(n);
    EXPECT_EQ(base64_decode(base64url_encode(r)), r);
    EXPECT_EQ(base64_decode(base64_encode(r)), r);
  }
}

}  // namespace
}  // namespace korvel::crypto
