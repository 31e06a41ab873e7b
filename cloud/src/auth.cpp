/*
 * Issues random tokens and typeable user codes, finds a request's session token, writes and clears
 * the session cookies, filters redirect targets, and hashes and checks passwords with OpenSSL's
 * scrypt. hash_password writes a six-field "$"-separated string, and verify_password splits that
 * string back, bounds its parameters, re-derives the key with the stored salt and compares in
 * constant time. unusable_password_hash runs one scrypt on its first call and reuses the result
 * after that.
 */
#include "auth.hpp"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "korvel/crypto/crypto.hpp"

namespace korvel::cloud {

std::string random_token(std::size_t bytes) { return crypto::base64url_encode(crypto::random_bytes(bytes)); }

std::string random_user_code() {
  // No 0/O, 1/I/L: read off one screen and typed on another.
  static constexpr char kAlphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  // 31 symbols: 23 letters and 8 digits, without the trailing NUL.
  constexpr unsigned kSize = sizeof(kAlphabet) - 1;
  std::string out;
  while (out.size() < 9) {
    auto b = static_cast<unsigned char>(crypto::random_bytes(1)[0]);
    // 256 % 31 is 8, so bytes 248 to 255 are drawn again. That leaves 248 values, exactly 8 for
    // each symbol.
    if (b >= 256 - 256 % kSize) continue;  // no modulo bias
    // The dash counts toward the 9, so the result is always four symbols, '-', four symbols.
    if (out.size() == 4) out.push_back('-');
    out.push_back(kAlphabet[b % kSize]);
  }
  return out;
}

std::string cookie_value(const net::HttpRequest& request, const std::string& name) {
  for (const auto& [k, header] : request.headers) {
    if (k != "cookie") continue;
    std::string_view rest = header;
    // Splits on ';' and strips leading spaces only. The first piece whose name matches wins,
    // across every Cookie header.
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name)
        return std::string(pair.substr(eq + 1));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return {};
}

std::string request_token(const net::HttpRequest& request, bool allow_query) {
  std::string auth = request.header("authorization");
  // Needs more than the seven prefix characters, so a bare "Bearer " falls through to the query
  // parameter and the cookie.
  if (auth.size() > 7 && (auth.compare(0, 7, "Bearer ") == 0 || auth.compare(0, 7, "bearer ") == 0))
    return auth.substr(7);
  if (allow_query) {
    std::string q = request.query_param("token");
    if (!q.empty()) return q;
  }
  return cookie_value(request, "korvel_token");
}

bool token_from_cookie(const net::HttpRequest& request) {
  std::string auth = request.header("authorization");
  // True only when the authorization header is too short to carry a bearer token and a non-empty
  // korvel_token cookie is present.
  return auth.size() <= 7 && !cookie_value(request, "korvel_token").empty();
}

void add_session_cookies(net::HttpResponse& response, const std::string& token,
                         std::int64_t expires_at, std::int64_t now) {
  // Clamped so an already expired session gets Max-Age=0, not a negative age. For example,
  // expires_at 1000 and now 400 give 600.
  std::string age = std::to_string(std::max<std::int64_t>(0, expires_at - now));
  response.headers.emplace_back("Set-Cookie", "korvel_token=" + token + "; Path=/; Max-Age=" + age +
                                                  "; HttpOnly; SameSite=Lax");
  // Not HttpOnly, unlike the token, so page scripts can read when the session ends.
  response.headers.emplace_back("Set-Cookie", "korvel_expires=" + std::to_string(expires_at) +
                                                  "; Path=/; Max-Age=" + age + "; SameSite=Lax");
}

void clear_session_cookies(net::HttpResponse& response) {
  response.headers.emplace_back("Set-Cookie",
                                "korvel_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  response.headers.emplace_back("Set-Cookie", "korvel_expires=; Path=/; Max-Age=0; SameSite=Lax");
}

std::string safe_next(const std::string& next) {
  // "/" and "/a/b" pass, while "", "//x" and "/\x" fail. Control characters and backslashes
  // anywhere also fail.
  bool ok = !next.empty() && next.size() <= 2048 && next[0] == '/' &&
            (next.size() == 1 || (next[1] != '/' && next[1] != '\\'));
  ok = ok && std::none_of(next.begin(), next.end(),
                          [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\'; });
  return ok ? next : "/session";
}

namespace {

// N = 2^15, r = 8: 32 MiB and a few tens of milliseconds per hash.
constexpr int kLogN = 15, kR = 8, kP = 1;
constexpr std::size_t kSaltBytes = 16, kKeyBytes = 32;

std::optional<std::string> scrypt(const std::string& password, const std::string& salt, int log_n,
                                  int r, int p) {
  std::string key(kKeyBytes, '\0');
  std::uint64_t n = 1ull << log_n;
  // scrypt needs 128·r·N bytes: for r=8 and N=2^15 that is 32 MiB, and twice that is allowed as
  // headroom.
  std::uint64_t maxmem = 128ull * r * n * 2;
  if (EVP_PBE_scrypt(password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), n,
                     static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(p), maxmem,
                     reinterpret_cast<unsigned char*>(key.data()), key.size()) != 1)
    return std::nullopt;
  return key;
}

}  // namespace

std::string hash_password(const std::string& password) {
  std::string salt(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    throw std::runtime_error("no random bytes for a salt");
  auto key = scrypt(password, salt, kLogN, kR, kP);
  if (!key) throw std::runtime_error("scrypt failed");
  // For example "scrypt$15$8$1$<salt>$<key>", with standard base64 for the 16-byte salt and the
  // 32-byte key.
  return "scrypt$" + std::to_string(kLogN) + "$" + std::to_string(kR) + "$" + std::to_string(kP) +
         "$" + crypto::base64_encode(salt) + "$" + crypto::base64_encode(*key);
}

bool verify_password(const std::string& password, const std::string& stored) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto end = stored.find('$', start);
    // At the last field, npos minus start takes the rest of the string. A trailing '$' adds an
    // empty field, so the count check rejects it.
    parts.push_back(stored.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  int log_n = 0, r = 0, p = 0;
  try {
    log_n = std::stoi(parts[1]);
    r = std::stoi(parts[2]);
    p = std::stoi(parts[3]);
  } catch (const std::exception&) {
    return false;
  }
  // Parameters within reach of what this program writes: a stored hash cannot make a
  // sign-in allocate more than 64 MiB.
  if (log_n < 10 || log_n > 16 || r < 1 || r > 8 || p < 1 || p > 4) return false;
  auto salt = crypto::base64_decode(parts[4]);
  auto want = crypto::base64_decode(parts[5]);
  // The key length is checked first because CRYPTO_memcmp reads exactly kKeyBytes from both
  // buffers.
  if (!salt || !want || want->size() != kKeyBytes) return false;
  auto got = scrypt(password, *salt, log_n, r, p);
  return got && CRYPTO_memcmp(got->data(), want->data(), kKeyBytes) == 0;
}

const std::string& unusable_password_hash() {
  // A local static is built once, under the language's guarantee of thread-safe initialisation.
  static const std::string hash = hash_password(random_token(32));
  return hash;
}

std::optional<std::string> password_problem(const std::string& password) {
  // Both limits count bytes, not characters: a multi-byte UTF-8 character counts several times.
  if (password.size() < kMinPasswordBytes)
    return "The password needs at least " + std::to_string(kMinPasswordBytes) + " characters.";
  if (password.size() > kMaxPasswordBytes) return std::string("The password is too long.");
  return std::nullopt;
}

}  // namespace korvel::cloud
