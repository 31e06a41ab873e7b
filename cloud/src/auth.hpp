#pragma once
// Where a request's credentials are, and the cookies that carry a browser session.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "korvel/net/server.hpp"

namespace korvel::cloud {

// One cookie's value from the Cookie header, or "".
std::string cookie_value(const net::HttpRequest& request, const std::string& name);

// The session token: bearer header first, then (for sockets) the `token` query
// parameter, then the `korvel_token` cookie.
std::string request_token(const net::HttpRequest& request, bool allow_query);
bool token_from_cookie(const net::HttpRequest& request);

// Set-Cookie lines for a session: `korvel_token` (HttpOnly) and `korvel_expires`.
void add_session_cookies(net::HttpResponse& response, const std::string& token,
                         std::int64_t expires_at, std::int64_t now);
void clear_session_cookies(net::HttpResponse& response);

// `bytes` random bytes as base64url without padding: tokens and device codes.
std::string random_token(std::size_t bytes = 32);
// A short code a person can read and type: "ABCD-EFGH" from an unambiguous alphabet.
std::string random_user_code();

// Account passwords, stored as "scrypt$<log2 N>$<r>$<p>$<salt>$<key>" (base64): a memory-hard
// hash (OpenSSL's scrypt, 32 MiB per hash) with a random salt. verify_password compares in
// constant time and is false for anything it cannot read.
std::string hash_password(const std::string& password);
bool verify_password(const std::string& password, const std::string& stored);
// A hash no password matches, for the accounts that do not exist: a sign-in costs the same.
const std::string& unusable_password_hash();
inline constexpr std::size_t kMinPasswordBytes = 8, kMaxPasswordBytes = 1024;
// Why `password` cannot be an account's password, or nullopt.
std::optional<std::string> password_problem(const std::string& password);

// `next` when it is a path on this origin ("/..." but not "//..." or "/\..."), else "/session".
std::string safe_next(const std::string& next);

}  // namespace korvel::cloud
