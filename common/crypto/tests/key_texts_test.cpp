/*
 * Checks the recovery-phrase and key-string helpers against fixed BIP39 vectors and random round
 * trips. Sixteen bytes of entropy map to twelve words and back, and one fixed phrase must give one
 * fixed key, fingerprint and key string. Parsing accepts any case, extra whitespace and an
 * optional prefix, and refuses wrong checksums, word counts and words. The agreed key and identity
 * proof must come out the same from either side's keys.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "korvel/crypto/crypto.hpp"
#include "korvel/crypto/key_texts.hpp"

namespace korvel::crypto {
namespace {

// The phrase for sixteen zero bytes; its last word differs from the first eleven because it
// carries the checksum bits.
constexpr const char* kAbandon =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

TEST(KeyTexts, WordListIsTheSortedBip39List) {
  const auto& w = bip39_words();
  EXPECT_EQ(w[0], "abandon");
  EXPECT_EQ(w[2047], "zoo");
  EXPECT_TRUE(std::is_sorted(w.begin(), w.end()));
}

TEST(KeyTexts, PhrasesMatchBip39Vectors) {
  struct Case {
    char byte;
    const char* phrase;
  } cases[] = {
      {'\x00', kAbandon},
      {'\x7f', "legal winner thank year wave sausage worth useful legal winner thank yellow"},
      {'\x80', "letter advice cage absurd amount doctor acoustic avoid letter advice cage above"},
      {'\xff', "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong"},
  };
  for (const auto& c : cases) {
    // Each case fills all 16 bytes with one value: 128 bits plus 4 checksum bits give the 132 bits
    // of twelve 11-bit words.
    std::string entropy(16, c.byte);
    EXPECT_EQ(entropy_to_phrase(entropy), c.phrase);
    EXPECT_EQ(phrase_to_entropy(c.phrase), entropy) << c.phrase;
  }
}

TEST(KeyTexts, FixedPhraseGivesTheSharedKeyAndFingerprint) {
  // Cross-checked with an independent HKDF; the web client asserts the same values.
  auto entropy = phrase_to_entropy(kAbandon);
  ASSERT_TRUE(entropy);
  // The key is derived from the entropy rather than the phrase text, so every spelling of the
  // phrase that parses gives this same key.
  std::string key = phrase_key(*entropy);
  EXPECT_EQ(hex(key), "cd8f34a47e6fe2054ff71c3b66de99af73e5f9536f0673bcd50643546c851d15");
  EXPECT_EQ(key_fingerprint(key), "6fa43aec9a80");
  EXPECT_EQ(key_string(key), "korvelkey:zY80pH5v4gVP9xw7Zt6Zr3Pl-VNvBnO81QZDVGyFHRU");
}

TEST(KeyTexts, PhraseParsing) {
  std::string upper = kAbandon;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string zero(16, '\0');
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {upper, true},
      {std::string("korvelwords: ") + kAbandon, true},
      {std::string("  korvelwords:") + kAbandon + "\n", true},
      {"abandon  abandon\tabandon abandon abandon abandon abandon abandon abandon abandon abandon   about", true},
      // checksum bits wrong
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon", false},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about", false},
      {std::string(kAbandon) + " about", false},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abou", false},
      {"otherwords: " + std::string(kAbandon), false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto e = phrase_to_entropy(c.text);
    EXPECT_EQ(e.has_value(), c.valid) << c.text;
    // Compared only where parsing was expected to succeed and did, so an unexpected refusal fails
    // once above instead of dereferencing an empty result.
    if (c.valid && e) {
      EXPECT_EQ(*e, zero) << c.text;
    }
  }
  for (int i = 0; i < 50; ++i) {
    std::string r = random_bytes(16);
    EXPECT_EQ(phrase_to_entropy(entropy_to_phrase(r)), r);
  }
}

TEST(KeyTexts, KeyStrings) {
  std::string key = random_bytes(32);
  EXPECT_EQ(parse_key_string(" " + key_string(key) + "\n"), key);
  // Only exactly 32 bytes after the prefix are accepted, so 31 and 33 are refused.
  EXPECT_FALSE(parse_key_string("korvelkey:" + base64url_encode(random_bytes(31))));
  EXPECT_FALSE(parse_key_string("korvelkey:" + base64url_encode(random_bytes(33))));
  EXPECT_FALSE(parse_key_string("otherkey:" + base64url_encode(key)));
  EXPECT_FALSE(parse_key_string(base64url_encode(key)));
}

TEST(KeyTexts, AgreedKeyAndIdentityProofAreSymmetric) {
  auto zel = x25519_generate(), client = x25519_generate(), identity = x25519_generate();
  // Each side combines its own private key with the other's public key, and both must reach the
  // same agreed key.
  EXPECT_EQ(agreed_key(zel.private_key, client.public_key), agreed_key(client.private_key, zel.public_key));
  EXPECT_EQ(identity_proof(identity.private_key, zel.public_key, client.public_key, zel.public_key),
            identity_proof(zel.private_key, identity.public_key, client.public_key, zel.public_key));
  // Swapping the last two public keys changes the proof, so their order is part of what it binds.
  EXPECT_NE(identity_proof(identity.private_key, zel.public_key, client.public_key, zel.public_key),
            identity_proof(identity.private_key, zel.public_key, zel.public_key, client.public_key));
}

}  // namespace
}  // namespace korvel::crypto
