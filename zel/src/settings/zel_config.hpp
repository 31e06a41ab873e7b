#pragma once
// ~/.korvel/zel.json: this machine's zel id, label and settings. Written
// atomically; keys this version does not know are kept as they are.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace korvel::zel {

struct Limits {
  std::size_t max_frame_bytes = 64u << 20;  // documents will need tens of MiB
  std::size_t max_http_body_bytes = 1u << 20;
  std::size_t small_frame_bytes = 8u << 10;
  std::size_t max_queued_bytes = 256u << 20;
  std::size_t scrollback_lines = 10000;
};

class ZelConfig {
 public:
  // Loads the file, creating it (and the directory) on first run.
  // Throws std::runtime_error when the file exists but cannot be used.
  explicit ZelConfig(std::filesystem::path dir);
  ~ZelConfig();

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path file() const { return dir_ / "zel.json"; }
  std::string zel_id() const;
  std::string label() const;
  bool created() const { return created_; }
  Limits limits() const;

  // The "settings" object (copy).
  nlohmann::json settings() const;
  // Merges `patch` into "settings" (null removes a key). Returns the
  // document to be written; the caller writes it off the socket threads.
  nlohmann::json apply_settings_patch(const nlohmann::json& patch);
  // Replaces the label; returns the document to be written, like apply_settings_patch.
  nlohmann::json set_label(const std::string& label);
  nlohmann::json document() const;

  // Atomic replace of zel.json with `doc`.
  static void write_atomically(const std::filesystem::path& file, const nlohmann::json& doc);

 private:
  std::filesystem::path dir_;
  mutable std::mutex mu_;
  struct Doc;
  Doc* doc_;
  bool created_ = false;
};

std::string random_uuid();

}  // namespace korvel::zel
