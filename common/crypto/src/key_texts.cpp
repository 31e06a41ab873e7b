/*
 * Turns session keys and phrase entropy into the texts people handle and back, and derives the
 * keys built on them. The key string is the prefix plus base64url, and parsing goes through the
 * general base64 decoder. The phrase maps 16 bytes plus a 4-bit checksum onto 12 word-list indexes
 * of 11 bits each, and phrase_to_entropy reverses the same bit order before it checks the
 * checksum. Each derived key uses HKDF-SHA-256 with no salt and its own label.
 */
#include "korvel/crypto/key_texts.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "korvel/crypto/crypto.hpp"

namespace korvel::crypto {

namespace {

// Strips characters that std::isspace accepts from both ends; the cast to unsigned char keeps
// bytes above 127 valid for isspace.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The match is exact and case-sensitive, so a caller must lower-case the word first; a word not in
// the list gives -1.
int word_index(std::string_view word) {
  const auto& words = bip39_words();
  // The list is sorted, so a binary search finds the index.
  auto it = std::lower_bound(words.begin(), words.end(), word);
  if (it == words.end() || *it != word) return -1;
  return static_cast<int>(it - words.begin());
}

}  // namespace

std::string key_string(std::string_view key) { return std::string(kKeyStringPrefix) + base64url_encode(key); }

// Since decoding goes through base64_decode, either alphabet and optional padding are accepted
// after the prefix. The prefix itself must match exactly, and any decoded length other than 32 is
// refused.
std::optional<std::string> parse_key_string(std::string_view text) {
  text = trim(text);
  if (text.substr(0, kKeyStringPrefix.size()) != kKeyStringPrefix) return std::nullopt;
  auto key = base64_decode(text.substr(kKeyStringPrefix.size()));
  if (!key || key->size() != 32) return std::nullopt;
  return key;
}

std::string entropy_to_phrase(std::string_view entropy) {
  if (entropy.size() != kPhraseEntropyBytes) throw CryptoError("phrase entropy must be 16 bytes");
  // 128 bits of entropy and the top 4 bits of its SHA-256: 132 bits, 11 per word.
  std::string bits = std::string(entropy) + sha256(entropy).substr(0, 1);
  // Bit i counts from the most significant bit of byte 0. Word w takes bits w*11 to w*11+10, so
  // the last word takes bits 121 to 131, and its final 4 come from the checksum byte.
  auto bit = [&](int i) { return (static_cast<unsigned char>(bits[i / 8]) >> (7 - i % 8)) & 1; };
  std::string out;
  for (int w = 0; w < 12; ++w) {
    int index = 0;
    for (int b = 0; b < 11; ++b) index = (index << 1) | bit(w * 11 + b);
    if (w) out += ' ';
    out += bip39_words()[index];
  }
  return out;
}

// The whole text is lower-cased, so both the prefix and the words match in any case; words are
// split on runs of white space, and a 13th word ends the parse at once.
std::optional<std::string> phrase_to_entropy(std::string_view text) {
  text = trim(text);
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = lowered;
  if (rest.substr(0, kPhrasePrefix.size()) == kPhrasePrefix) rest = trim(rest.substr(kPhrasePrefix.size()));
  std::vector<int> indexes;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    std::size_t start = i;
    while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    if (i == start) break;
    if (indexes.size() == 12) return std::nullopt;
    int index = word_index(rest.substr(start, i - start));
    if (index < 0) return std::nullopt;
    indexes.push_back(index);
  }
  if (indexes.size() != 12) return std::nullopt;
  // Rebuilds the 132 bits in 17 bytes: 16 bytes of entropy, then a last byte whose top 4 bits are
  // the checksum and whose low 4 bits stay zero.
  std::string bytes(17, '\0');
  for (int n = 0; n < 132; ++n) {
    int v = (indexes[n / 11] >> (10 - n % 11)) & 1;
    if (v) bytes[n / 8] = static_cast<char>(static_cast<unsigned char>(bytes[n / 8]) | (0x80 >> (n % 8)));
  }
  std::string entropy = bytes.substr(0, 16);
  unsigned char checksum = static_cast<unsigned char>(bytes[16]) >> 4;
  if (checksum != (static_cast<unsigned char>(sha256(entropy)[0]) >> 4)) return std::nullopt;
  return entropy;
}

std::string phrase_key(std::string_view entropy) { return hkdf_sha256(entropy, {}, kPhraseLabel, 32); }

std::string key_fingerprint(std::string_view key) { return hex(sha256(key).substr(0, 6)); }

std::string agreed_key(std::string_view private_key, std::string_view peer_public) {
  return hkdf_sha256(x25519_shared(private_key, peer_public), {}, kExchangeLabel, 32);
}

std::string identity_proof(std::string_view own_private, std::string_view peer_public,
                           std::string_view ephemeral_public, std::string_view zel_public) {
  // The MAC key is not the raw shared secret: its own label keeps it apart from agreed_key's
  // output for the same pair of keys.
  std::string mac_key = hkdf_sha256(x25519_shared(own_private, peer_public), {}, kIdentityLabel, 32);
  return hmac_sha256(mac_key, std::string(ephemeral_public) + std::string(zel_public));
}

}  // namespace korvel::crypto
