#pragma once
// The cloud's HTTP side: sign-in pages, the API families and the web client's files.
// Runs on the disk worker (every route may touch the database).

#include <cstdint>
#include <filesystem>
#include <string>

#include "korvel/net/server.hpp"

namespace korvel::cloud {

class Store;
class Relay;

struct ApiOptions {
  std::filesystem::path web_dist;
  std::string public_origin;               // e.g. "http://localhost:8090", for device sign-in links
  std::int64_t token_ttl = 7 * 24 * 3600;  // seconds
  std::int64_t device_code_ttl = 600;      // seconds
  std::string latest_version = "0.1.0";
  std::size_t max_settings_bytes = 2u << 20;  // stored settings object
};

class Api {
 public:
  Api(ApiOptions options, Store& store, Relay& relay)
      : opts_(std::move(options)), store_(store), relay_(relay) {}
  net::HttpResponse handle(const net::HttpRequest& request);

 private:
  ApiOptions opts_;
  Store& store_;
  Relay& relay_;
};

// A file under `root` for a URL path, never outside it; the index.html fallback for
// client-side routes. Answers 404 when nothing fits.
net::HttpResponse serve_static(const std::filesystem::path& root, const std::string& url_path);

}  // namespace korvel::cloud
