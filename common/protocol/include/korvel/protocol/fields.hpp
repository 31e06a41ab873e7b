#pragma once
// Reading a message's fields once, at entry, into typed values. Every reader
// fails with a text that names the field and what is wrong with it; the
// service decides what a failure becomes (an `error` answer, a refused command).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace korvel::protocol {

// What Fields::fail throws unless a subclass throws its own error.
class FieldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Fields {
 public:
  using json = nlohmann::json;
  // How a field is named in texts: field `x` (korvel's messages) or field "x" (meta_cmd).
  enum class Quote { backtick, double_quote };

  explicit Fields(Quote quote = Quote::backtick) : quote_(quote) {}
  virtual ~Fields() = default;

  [[noreturn]] virtual void fail(const std::string& text) const;
  // `field `key``, quoted in this reader's style.
  std::string name(const char* key) const;

  // The value under `key`, or null when it is missing or JSON null.
  static const json* find(const json& m, const char* key);
  // An integer, or a float with an integral value that fits one.
  static std::optional<std::int64_t> integral(const json& v);
  // A string field, or "" when it is missing or not a string (for messages read leniently).
  static std::string str_or_empty(const json& m, const char* key);
  // `req_id` as sent (string or integer), or null.
  static json req_id(const json& m);

  std::optional<std::string> opt_str(const json& m, const char* key, std::size_t max_len = 4096) const;
  std::string str(const json& m, const char* key, bool required = true, std::size_t max_len = 4096) const;
  bool boolean(const json& m, const char* key, bool required = true, bool fallback = false) const;
  std::optional<std::int64_t> opt_integer(const json& m, const char* key, std::int64_t lo, std::int64_t hi) const;
  std::int64_t integer(const json& m, const char* key, std::int64_t lo, std::int64_t hi, bool required = true,
                       std::int64_t fallback = 0) const;
  std::vector<std::string> str_array(const json& m, const char* key, bool required = true,
                                     std::size_t max_items = 4096) const;
  const json& object(const json& m, const char* key) const;

 private:
  Quote quote_;
};

}  // namespace korvel::protocol
