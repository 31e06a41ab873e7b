// The web client's files, carried inside the executable brotli-compressed.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel::desktop {

struct EmbeddedAsset {
  const char* path;  // URL path, beginning with "/"
  const unsigned char* body;
  std::size_t compressed_size;
  std::size_t size;
};

// Sorted by path; produced by the build step.
std::span<const EmbeddedAsset> embeddedAssets();

struct ServedAsset {
  std::string path;  // the table entry actually served
  std::string content_type;
  std::string body;  // decompressed
};

// Exact lookup in a sorted table; nullptr when absent.
const EmbeddedAsset* findAsset(std::span<const EmbeddedAsset> table, std::string_view path);

// Answers a request path the way the page expects: the query and fragment are
// ignored, "/" and unknown paths yield "/index.html". Empty when the table has
// no index either or a body fails to decompress.
std::optional<ServedAsset> serveAsset(std::span<const EmbeddedAsset> table, std::string_view path);

std::string contentTypeFor(std::string_view path);

// Decompresses one brotli body; empty optional on corrupt data.
std::optional<std::string> decompress(const EmbeddedAsset& asset);

}  // namespace korvel::desktop
