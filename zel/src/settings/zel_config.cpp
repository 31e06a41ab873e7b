/*
 * Loads zel.json into a JSON document held behind the Doc pointer, fills in any missing id, label,
 * settings or creation time, and writes the file back only when something was added. Getters take
 * the mutex and return copies. apply_settings_patch and set_label change only the in-memory
 * document and return all of it, for the caller to persist through write_atomically.
 */
#include "settings/zel_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

namespace korvel::zel {

using json = nlohmann::json;
namespace fs = std::filesystem;

struct ZelConfig::Doc {
  json value;
};

// Sixteen random bytes, with byte 6 forced to version 4 and byte 8 to variant 10, printed as
// 8-4-4-4-12 hex groups by inserting a dash before bytes 4, 6, 8 and 10.
std::string random_uuid() {
  std::random_device rd;
  std::array<unsigned char, 16> b;
  for (auto& x : b) x = static_cast<unsigned char>(rd());
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[b[i] >> 4]);
    s.push_back(hex[b[i] & 15]);
  }
  return s;
}

namespace {

std::string host_name() {
  char buf[256] = {};
  // Passing one less than the zeroed buffer's size keeps a terminating NUL even if the name is
  // truncated; a failed call or an empty name falls back to "zel".
  if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "zel";
  return buf;
}

std::size_t size_setting(const json& s, const char* key, std::size_t fallback) {
  auto it = s.find(key);
  // Only a positive unsigned integer overrides the default: for example, "scrollback_lines": 5000
  // gives 5000, while 0, -1, 2.5 or "5000" all keep 10000.
  if (it == s.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() == 0) return fallback;
  return static_cast<std::size_t>(it->get<std::uint64_t>());
}

}  // namespace

void ZelConfig::write_atomically(const fs::path& file, const json& doc) {
  fs::path tmp = file;
  // The temp file sits next to the target, so the rename stays within one directory; the pid
  // suffix keeps two processes from sharing a temp file.
  tmp += ".tmp-" + std::to_string(getpid());
  // Strings are checked at entry; should one slip through, a replacement character
  // is better than a file that can never be written again.
  std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp.string());
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    // write may take only part of the text, so the loop resumes at the offset; a zero or negative
    // return removes the temp file and throws.
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error("cannot write " + tmp.string());
    }
    off += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  // The rename swaps the file in one step, so a reader sees either the old or the new document.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot replace " + file.string());
  }
}

ZelConfig::ZelConfig(fs::path dir) : dir_(std::move(dir)), doc_(new Doc) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) throw std::runtime_error("cannot create " + dir_.string() + ": " + ec.message());
  // A failure to restrict permissions is ignored.
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace, ec);
  std::ifstream in(file());
  json& d = doc_->value;
  bool dirty = false;
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    try {
      d = json::parse(ss.str());
    } catch (const json::exception& e) {
      // Never overwrite a file we cannot read: it may hold the user's identity.
      throw std::runtime_error(file().string() + " is not valid JSON: " + e.what());
    }
    if (!d.is_object()) throw std::runtime_error(file().string() + " does not hold a JSON object");
  } else {
    d = json::object();
    created_ = true;
    dirty = true;
  }
  // The id is regenerated only when it is absent, not a string or empty; an existing id is never
  // replaced.
  if (!d.contains("zel_id") || !d["zel_id"].is_string() || d["zel_id"].get<std::string>().empty()) {
    d["zel_id"] = random_uuid();
    dirty = true;
  }
  if (!d.contains("label") || !d["label"].is_string()) {
    d["label"] = host_name();
    dirty = true;
  }
  if (!d.contains("settings") || !d["settings"].is_object()) {
    d["settings"] = json{{"auto_update", false}, {"prefix", "C-Space"}};
    dirty = true;
  }
  if (!d.contains("created_at")) {
    d["created_at"] = static_cast<std::int64_t>(std::time(nullptr));
    dirty = true;
  }
  // A file that already holds every field is left untouched.
  if (dirty) write_atomically(file(), d);
}

ZelConfig::~ZelConfig() { delete doc_; }

std::string ZelConfig::zel_id() const {
  std::lock_guard lock(mu_);
  return doc_->value["zel_id"].get<std::string>();
}

std::string ZelConfig::label() const {
  std::lock_guard lock(mu_);
  return doc_->value["label"].get<std::string>();
}

json ZelConfig::settings() const {
  std::lock_guard lock(mu_);
  return doc_->value["settings"];
}

json ZelConfig::document() const {
  std::lock_guard lock(mu_);
  return doc_->value;
}

Limits ZelConfig::limits() const {
  std::lock_guard lock(mu_);
  Limits l;
  // Indexing the const document relies on the constructor having made "settings" an object.
  const json& s = doc_->value["settings"];
  l.max_frame_bytes = size_setting(s, "max_frame_bytes", l.max_frame_bytes);
  l.max_http_body_bytes = size_setting(s, "max_http_body_bytes", l.max_http_body_bytes);
  l.small_frame_bytes = size_setting(s, "small_frame_bytes", l.small_frame_bytes);
  l.max_queued_bytes = size_setting(s, "max_queued_bytes", l.max_queued_bytes);
  l.scrollback_lines = size_setting(s, "scrollback_lines", l.scrollback_lines);
  return l;
}

json ZelConfig::apply_settings_patch(const json& patch) {
  std::lock_guard lock(mu_);
  json& s = doc_->value["settings"];
  // A top-level merge: a nested object in the patch replaces the stored value whole, and null
  // erases the key.
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it->is_null())
      s.erase(it.key());
    else
      s[it.key()] = *it;
  }
  return doc_->value;
}

json ZelConfig::set_label(const std::string& label) {
  std::lock_guard lock(mu_);
  doc_->value["label"] = label;
  return doc_->value;
}

}  // namespace korvel::zel
