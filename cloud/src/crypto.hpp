#pragma once
// Secrets: random tokens and the hashes they are stored under.

#include <string>
#include <string_view>

namespace korvel::cloud {

// `bytes` random bytes from the system generator as base64url without padding.
std::string random_token(std::size_t bytes = 32);
// Raw SHA-256 digest (32 bytes) of `text`; tokens are only ever stored this way.
std::string sha256(std::string_view text);
// A short code a person can read and type: "ABCD-EFGH" from an unambiguous alphabet.
std::string random_user_code();

}  // namespace korvel::cloud
