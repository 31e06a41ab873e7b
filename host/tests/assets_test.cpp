/*
 * Tests serveAsset and contentTypeFor on a small hand-built table of Brotli-compressed entries.
 * The fixture keeps paths and compressed bodies in its own vectors and rebuilds the table after
 * each add, because table rows hold raw pointers into those strings. The cases cover lookup with
 * query strings, fallback to /index.html, exact decompression, refusal of a corrupt body, and
 * content types by extension.
 */
#include "assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::desktop {
namespace {

std::string compress(const std::string& raw) {
  // size goes in as the buffer capacity and comes out as the compressed length, which the resize
  // below keeps.
  size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small table shaped like the generated one: sorted by path.
class AssetTable : public ::testing::Test {
 protected:
  void SetUp() override {
    add("/_app/immutable/assets/0.css", "");
    add("/_app/version.json", R"({"version":"1"})");
    add("/index.html", "<!doctype html><title>Z.E.L</title>");
    add("/logo-small.png", std::string("\x89PNG\r\n\x1a\n", 8));
  }
  void add(const std::string& path, const std::string& body) {
    paths_.push_back(path);
    bodies_.push_back(compress(body));
    sizes_.push_back(body.size());
    // The table is rebuilt from scratch because push_back on paths_ or bodies_ can reallocate and
    // move the strings earlier rows point into.
    table_.clear();
    for (size_t i = 0; i < paths_.size(); ++i) {
      table_.push_back({paths_[i].c_str(),
                        reinterpret_cast<const unsigned char*>(bodies_[i].data()),
                        bodies_[i].size(), sizes_[i]});
    }
  }
  std::vector<std::string> paths_, bodies_;
  std::vector<size_t> sizes_;
  std::vector<EmbeddedAsset> table_;
};

TEST_F(AssetTable, AnswersPathsAndFallsBackToThePageShell) {
  struct Case {
    const char* request;
    const char* served;
    const char* type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"/zels", "/index.html", "text/html"},
      {"/admin/metrics?x=1", "/index.html", "text/html"},
      {"/_app/version.json", "/_app/version.json", "application/json"},
      {"/_app/version.json?t=5", "/_app/version.json", "application/json"},
      {"/logo-small.png", "/logo-small.png", "image/png"},
      {"/_app/immutable/assets/0.css", "/_app/immutable/assets/0.css", "text/css"},
      {"/../index.html", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
  };
  // Root, unknown routes, queries, a ../ climb and the empty request all get /index.html; a query
  // is dropped before lookup, so /_app/version.json?t=5 still serves the JSON file.
  for (const auto& c : cases) {
    auto served = serveAsset(table_, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
  }
}

TEST_F(AssetTable, DecompressesBodiesExactly) {
  EXPECT_EQ(serveAsset(table_, "/")->body, "<!doctype html><title>Z.E.L</title>");
  EXPECT_EQ(serveAsset(table_, "/_app/version.json")->body, R"({"version":"1"})");
  auto empty = serveAsset(table_, "/_app/immutable/assets/0.css");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "");
}

TEST_F(AssetTable, CorruptBodyIsRefusedNotServedTruncated) {
  // Row 2 is /index.html in the sorted table; its body becomes bytes Brotli rejects, and the row
  // is repointed because it still refers to the old string.
  bodies_[2] = "not brotli at all";
  table_[2].body = reinterpret_cast<const unsigned char*>(bodies_[2].data());
  table_[2].compressed_size = bodies_[2].size();
  // Asking for / must fail outright rather than serve a partial page.
  EXPECT_FALSE(serveAsset(table_, "/"));
}

// Matching ignores case (.CSS), uses only the last segment's extension (dir.v2/noext has none) and
// falls back to application/octet-stream.
TEST(AssetContentTypes, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/a.js", "text/javascript"},
      {"/a.CSS", "text/css"},
      {"/f/jb-mono.woff2", "font/woff2"},
      {"/a.svg", "image/svg+xml"},
      {"/artifact-media-sw.js", "text/javascript"},
      {"/noext", "application/octet-stream"},
      {"/dir.v2/noext", "application/octet-stream"},
      {"/a.wasm", "application/wasm"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeFor(c.path), c.type) << c.path;
}

TEST(AssetTableEmpty, NoIndexMeansNothingToServe) {
  // With an empty table even the fallback has no /index.html, so nothing is served.
  EXPECT_FALSE(serveAsset({}, "/"));
}

}  // namespace
}  // namespace korvel::desktop
