/*
 * Serves a built web client from a root directory. The URL path is percent-decoded and split into
 * segments, and it is rejected if any segment could climb out of the root. The result is resolved
 * against the canonical root, checked to stay under it, and read whole into a response typed by
 * its extension. Paths with no extension that match no file fall back to index.html.
 */
#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "http_api.hpp"

namespace korvel::cloud {

namespace fs = std::filesystem;

namespace {

// The match is exact and case-sensitive on the last extension only: "a.tar.gz" looks up ".gz", and
// "LOGO.PNG" finds nothing, so it is served as application/octet-stream.
std::string content_type(const fs::path& p) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".webp", "image/webp"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ttf", "font/ttf"}};
  auto ext = p.extension().string();
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoded path segments; nullopt for anything that could leave the root.
std::optional<fs::path> relative_path(const std::string& url_path) {
  std::string decoded;
  // Decoding comes before splitting, so "%2e%2e" and "%2f" are treated as ".." and "/" below. An
  // escape needs two hex digits, so "%4" or "%zz" stays as typed.
  for (std::size_t i = 0; i < url_path.size(); ++i) {
    if (url_path[i] == '%' && i + 2 < url_path.size() && hex(url_path[i + 1]) >= 0 &&
        hex(url_path[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex(url_path[i + 1]) * 16 + hex(url_path[i + 2])));
      i += 2;
    } else {
      decoded.push_back(url_path[i]);
    }
  }
  fs::path out;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    auto slash = decoded.find('/', start);
    std::string seg =
        decoded.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == ".." || seg.find('\\') != std::string::npos || seg.find('\0') != std::string::npos)
      return std::nullopt;
    // Empty and "." segments are dropped, so "/a//./b" yields "a/b" and "/" yields an empty path.
    if (!seg.empty() && seg != ".") out /= seg;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

net::HttpResponse file_response(const fs::path& p, bool immutable) {
  auto body = read_file(p);
  if (!body) return {404, "application/json", R"({"error":"not found"})"};
  net::HttpResponse r{200, content_type(p), std::move(*body)};
  r.headers.emplace_back("Cache-Control",
                         immutable ? "public, max-age=31536000, immutable" : "no-cache");
  return r;
}

}  // namespace

net::HttpResponse serve_static(const fs::path& root, const std::string& url_path) {
  std::error_code ec;
  auto base = fs::weakly_canonical(root, ec);
  if (ec || !fs::is_directory(base))
    return {404, "application/json", R"({"error":"web client not built"})"};
  auto rel = relative_path(url_path);
  if (!rel) return {404, "application/json", R"({"error":"not found"})"};
  if (!rel->empty()) {
    // weakly_canonical resolves dots and symlinks even when the tail is missing. The mismatch
    // below accepts full only when every component of base leads it.
    auto full = fs::weakly_canonical(base / *rel, ec);
    // Symlinks included: whatever the path resolves to must still lie under the root.
    auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    // An existing directory such as "/docs" fails is_regular_file and, having no extension, gets
    // index.html. The immutable test is a prefix check on the raw, undecoded URL.
    if (!ec && b == base.end() && fs::is_regular_file(full, ec))
      return file_response(full, url_path.rfind("/_app/immutable/", 0) == 0);
    // A missing asset is a 404; only client-side routes (no extension) get the page.
    if (rel->has_extension()) return {404, "application/json", R"({"error":"not found"})"};
  }
  // Reached for "/" and for extensionless paths with no regular file behind them. A missing
  // index.html becomes a 404 in file_response.
  return file_response(base / "index.html", false);
}

}  // namespace korvel::cloud
