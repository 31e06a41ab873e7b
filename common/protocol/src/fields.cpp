/*
 * Reads typed fields out of a JSON message, calling fail with a text that names the field. The
 * static helpers find, integral and str_or_empty never fail; the member readers build on them and
 * raise FieldError through the virtual fail, which a subclass can replace. Optional readers return
 * nothing for a missing or null field, and the required forms turn that into "missing field …".
 */
#include "korvel/protocol/fields.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace korvel::protocol {

void Fields::fail(const std::string& text) const { throw FieldError(text); }

std::string Fields::name(const char* key) const {
  // Quote::backtick gives field `x`, and double_quote gives field "x".
  const char* q = quote_ == Quote::backtick ? "`" : "\"";
  return std::string("field ") + q + key + q;
}

const nlohmann::json* Fields::find(const json& m, const char* key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  // A JSON null counts as absent, so optional readers treat {"k": null} the same as a missing k.
  return it == m.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::int64_t> Fields::integral(const json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (!v.is_number_float()) return std::nullopt;
  double d = v.get<double>();
  // 2^63 is the first double past the int64 range.
  if (!std::isfinite(d) || d != std::floor(d) || std::abs(d) >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::string Fields::str_or_empty(const json& m, const char* key) {
  const json* v = find(m, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

nlohmann::json Fields::req_id(const json& m) {
  const json* v = find(m, "req_id");
  // Any other type, such as a float or an object, gives null instead of an error.
  if (v && (v->is_string() || v->is_number_integer())) return *v;
  return nullptr;
}

std::optional<std::string> Fields::opt_str(const json& m, const char* key, std::size_t max_len) const {
  const json* v = find(m, key);
  if (!v) return std::nullopt;
  // fail never returns, so the code below may assume a string.
  if (!v->is_string()) fail(name(key) + " must be a string");
  const auto& s = v->get_ref<const std::string&>();
  if (s.size() > max_len) fail(name(key) + " is too long");
  return s;
}

std::string Fields::str(const json& m, const char* key, bool required, std::size_t max_len) const {
  auto v = opt_str(m, key, max_len);
  if (v) return std::move(*v);
  // An absent field only fails when it is required. Otherwise the result is "", which looks the
  // same as a field sent as an empty string.
  if (required) fail("missing " + name(key));
  return {};
}

bool Fields::boolean(const json& m, const char* key, bool required, bool fallback) const {
  const json* v = find(m, key);
  if (!v) {
    if (required) fail("missing " + name(key));
    return fallback;
  }
  if (!v->is_boolean()) fail(name(key) + " must be a boolean");
  return v->get<bool>();
}

std::optional<std::int64_t> Fields::opt_integer(const json& m, const char* key, std::int64_t lo,
                                                std::int64_t hi) const {
  const json* v = find(m, key);
  if (!v) return std::nullopt;
  auto i = integral(*v);
  if (!i) fail(name(key) + " must be an integer");
  // For example, a value of 70 with lo 1 and hi 65 fails with "must be between 1 and 65".
  if (*i < lo || *i > hi)
    fail(name(key) + " must be between " + std::to_string(lo) + " and " + std::to_string(hi));
  return i;
}

std::int64_t Fields::integer(const json& m, const char* key, std::int64_t lo, std::int64_t hi, bool required,
                             std::int64_t fallback) const {
  auto v = opt_integer(m, key, lo, hi);
  if (v) return *v;
  if (required) fail("missing " + name(key));
  return fallback;
}

std::vector<std::string> Fields::str_array(const json& m, const char* key, bool required,
                                           std::size_t max_items) const {
  const json* v = find(m, key);
  if (!v) {
    if (required) fail("missing " + name(key));
    return {};
  }
  if (!v->is_array()) fail(name(key) + " must be an array of strings");
  // The count is checked before any element is copied, so an oversized array fails without
  // building the vector.
  if (v->size() > max_items) fail(name(key) + " has too many entries");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) fail(name(key) + " must be an array of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

const nlohmann::json& Fields::object(const json& m, const char* key) const {
  // Unlike find, this does not treat null as absent: a null value fails with "must be an object".
  auto it = m.find(key);
  if (it == m.end()) fail("missing " + name(key));
  if (!it->is_object()) fail(name(key) + " must be an object");
  return *it;
}

}  // namespace korvel::protocol
