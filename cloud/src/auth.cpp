#include "auth.hpp"

#include <algorithm>

#include "korvel/crypto/crypto.hpp"

namespace korvel::cloud {

std::string random_token(std::size_t bytes) { return crypto::base64url_encode(crypto::random_bytes(bytes)); }

std::string random_user_code() {
  // No 0/O, 1/I/L: read off one screen and typed on another.
  static constexpr char kAlphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  constexpr unsigned kSize = sizeof(kAlphabet) - 1;
  std::string out;
  while (out.size() < 9) {
    auto b = static_cast<unsigned char>(crypto::random_bytes(1)[0]);
    if (b >= 256 - 256 % kSize) continue;  // no modulo bias
    if (out.size() == 4) out.push_back('-');
    out.push_back(kAlphabet[b % kSize]);
  }
  return out;
}

std::string cookie_value(const net::HttpRequest& request, const std::string& name) {
  for (const auto& [k, header] : request.headers) {
    if (k != "cookie") continue;
    std::string_view rest = header;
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
  return auth.size() <= 7 && !cookie_value(request, "korvel_token").empty();
}

void add_session_cookies(net::HttpResponse& response, const std::string& token,
                         std::int64_t expires_at, std::int64_t now) {
  std::string age = std::to_string(std::max<std::int64_t>(0, expires_at - now));
  response.headers.emplace_back("Set-Cookie", "korvel_token=" + token + "; Path=/; Max-Age=" + age +
                                                  "; HttpOnly; SameSite=Lax");
  response.headers.emplace_back("Set-Cookie", "korvel_expires=" + std::to_string(expires_at) +
                                                  "; Path=/; Max-Age=" + age + "; SameSite=Lax");
}

void clear_session_cookies(net::HttpResponse& response) {
  response.headers.emplace_back("Set-Cookie",
                                "korvel_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  response.headers.emplace_back("Set-Cookie", "korvel_expires=; Path=/; Max-Age=0; SameSite=Lax");
}

std::string safe_next(const std::string& next) {
  bool ok = !next.empty() && next.size() <= 2048 && next[0] == '/' &&
            (next.size() == 1 || (next[1] != '/' && next[1] != '\\'));
  ok = ok && std::none_of(next.begin(), next.end(),
                          [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\'; });
  return ok ? next : "/session";
}

}  // namespace korvel::cloud
