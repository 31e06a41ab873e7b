/*
 * Looks up, inflates and labels the brotli-compressed files built into the executable. serveAsset
 * drops the query and fragment, then findAsset binary-searches the table, which must be sorted by
 * path. A root path or an unknown path falls back to "/index.html". decompress inflates the chosen
 * body, and contentTypeFor picks a MIME type from the served entry's extension.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace korvel::desktop {

const EmbeddedAsset* findAsset(std::span<const EmbeddedAsset> table, std::string_view path) {
  // lower_bound only finds entries if the table is sorted in the same byte order that this path
  // comparison uses.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  // lower_bound returns the first entry not less than the path, so equality must be checked:
  // asking for "/app.js" when only "/app.json" exists lands on "/app.json".
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // The decoder reads this as the buffer's capacity and overwrites it with the number of bytes
  // produced.
  size_t decoded = asset.size;
  // An empty asset is returned without running the decoder, so its compressed bytes are never
  // read.
  if (asset.size == 0) return out;
  auto result = BrotliDecoderDecompress(asset.compressed_size, asset.body, &decoded,
                                        reinterpret_cast<uint8_t*>(out.data()));
  // Output shorter than the recorded size is rejected too, not just decoder errors.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
  return out;
}

std::string contentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes{{
      {".html", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},
      {".json", "application/json"}, {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"},       {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
      {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},
      {".map", "application/json"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot only counts as an extension after the last slash: "/v1.2/readme" has none and gets
  // octet-stream.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const auto ext = path.substr(dot);
  for (const auto& [known, type] : kTypes) {
    // The four-iterator equal also requires equal lengths, so ".js" does not match ".json". Only
    // the path's letters are lowercased, so ".PNG" matches ".png".
    if (std::equal(known.begin(), known.end(), ext.begin(), ext.end(),
                   [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + 32 : b); })) {
      return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serveAsset(std::span<const EmbeddedAsset> table, std::string_view path) {
  // "/app.js?v=3#top" becomes "/app.js"; with neither character, find gives npos and the whole
  // path stays.
  path = path.substr(0, path.find_first_of("?#"));
  const EmbeddedAsset* asset = path.empty() || path == "/" ? nullptr : findAsset(table, path);
  if (!asset) asset = findAsset(table, "/index.html");
  if (!asset) return std::nullopt;
  auto body = decompress(*asset);
  if (!body) return std::nullopt;
  return ServedAsset{asset->path, contentTypeFor(asset->path), std::move(*body)};
}

}  // namespace korvel::desktop
