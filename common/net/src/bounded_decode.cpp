/*
 * Decodes JSON text, MessagePack, and 0x01-prefixed raw DEFLATE layers into a json tree while
 * enforcing DecodeLimits. nlohmann's SAX parser feeds BoundedDom, which builds the tree itself and
 * returns false at the first limit passed, so parsing stops there and the reason ends up in
 * Decoded::error. decode_layers strips compressed layers one at a time, with each inflation
 * capped, before choosing JSON or MessagePack by the first byte; text frames always take the JSON
 * path.
 */
#include "korvel/net/bounded_decode.hpp"

#include <nlohmann/json.hpp>

#include "korvel/net/frame_codec.hpp"

namespace korvel::net {

using json = nlohmann::json;

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // n is the number of continuation bytes after the lead byte. lo and hi bound the first of
    // them, which is where overlong forms, surrogates and code points past U+10FFFF show up; for
    // example, E0 80 80 is refused because 80 is below the A0 allowed after E0.
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      // C0, C1 and F5 to FF never start a character, and neither does a bare continuation byte
      // from 80 to BF.
      return false;
    }
    // The lead plus n continuation bytes need n + 1 bytes left, so fewer means a truncated
    // sequence.
    if (static_cast<std::size_t>(end - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= n; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += n + 1;
  }
  return true;
}

namespace {

// Builds the tree like nlohmann's own DOM reader, refusing as soon as a limit is
// passed. Returning false stops the reader, so the MessagePack reader's recursion
// never goes deeper than max_depth.
class BoundedDom {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  BoundedDom(json& root, const DecodeLimits& limits, std::size_t input_bytes, bool check_utf8)
      : root_(root), limits_(limits), input_bytes_(input_bytes), check_utf8_(check_utf8) {}

  std::string error;

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(number_integer_t v) { return value(v); }
  bool number_unsigned(number_unsigned_t v) { return value(v); }
  bool number_float(number_float_t v, const string_t&) { return value(v); }
  bool string(string_t& v) {
    if (check_utf8_ && !valid_utf8(v)) return refuse("a string is not UTF-8");
    return value(std::move(v));
  }
  bool binary(binary_t& v) { return value(json::binary(std::move(v))); }

  bool start_object(std::size_t len) { return open(len, json::value_t::object); }
  bool start_array(std::size_t len) { return open(len, json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (check_utf8_ && !valid_utf8(k)) return refuse("a key is not UTF-8");
    // Object entries are counted at their key, so value() counts only array elements.
    if (!count_item()) return false;
    // The key is inserted at once and its slot kept for the value that follows; a repeated key
    // reuses the same slot, so the later value replaces the earlier one.
    object_element_ = &stack_.back().node->get_ref<json::object_t&>()[k];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error.empty()) error = e.what();
    return false;
  }

 private:
  struct Open {
    json* node;
    std::size_t items;
  };

  bool refuse(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  // Entries counted as they arrive: JSON declares no lengths.
  bool count_item() {
    if (stack_.empty()) return true;
    if (++stack_.back().items > limits_.max_container_items)
      return refuse("a container holds more than " + std::to_string(limits_.max_container_items) +
                    " entries");
    return true;
  }

  template <class V>
  json* place(V&& v) {
    if (stack_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    json* top = stack_.back().node;
    if (top->is_array()) {
      auto& a = top->get_ref<json::array_t&>();
      a.emplace_back(std::forward<V>(v));
      return &a.back();
    }
    *object_element_ = json(std::forward<V>(v));
    return object_element_;
  }

  template <class V>
  bool value(V&& v) {
    if (++values_ > limits_.max_values)
      return refuse("more than " + std::to_string(limits_.max_values) + " values");
    if (!stack_.empty() && stack_.back().node->is_array() && !count_item()) return false;
    place(std::forward<V>(v));
    return true;
  }

  bool open(std::size_t len, json::value_t kind) {
    // Depth is the number of open containers, so with max_depth 32, thirty-two nested arrays pass
    // and the thirty-third is refused.
    if (stack_.size() >= limits_.max_depth)
      return refuse("nested deeper than " + std::to_string(limits_.max_depth) + " levels");
    // A declared length (MessagePack) is checked before anything is read for it:
    // every entry takes at least one byte of the input.
    if (len != static_cast<std::size_t>(-1) &&
        (len > limits_.max_container_items || len > input_bytes_))
      return refuse("a container declares " + std::to_string(len) + " entries");
    // A container counts as one value toward max_values, as well as one entry of its parent array.
    if (++values_ > limits_.max_values)
      return refuse("more than " + std::to_string(limits_.max_values) + " values");
    if (!stack_.empty() && stack_.back().node->is_array() && !count_item()) return false;
    // place returns where the new empty container now sits; later values go into it until close
    // pops it.
    stack_.push_back({place(kind), 0});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  const DecodeLimits& limits_;
  std::size_t input_bytes_;
  bool check_utf8_;
  std::vector<Open> stack_;
  json* object_element_ = nullptr;
  std::size_t values_ = 0;
};

// The SAX parser runs in strict mode, so trailing bytes after one complete value also fail.
Decoded run(std::string_view bytes, const DecodeLimits& limits, json::input_format_t format) {
  Decoded out;
  json root;
  // The JSON reader checks UTF-8 itself; MessagePack strings are taken as bytes.
  BoundedDom dom(root, limits, bytes.size(),
                 limits.check_utf8 && format != json::input_format_t::json);
  bool ok = false;
  try {
    ok = json::sax_parse(bytes.begin(), bytes.end(), &dom, format, true);
  } catch (const std::exception& e) {
    if (dom.error.empty()) dom.error = e.what();
    ok = false;
  }
  if (!ok) {
    out.error = dom.error.empty() ? "does not decode" : dom.error;
    return out;
  }
  out.value = std::move(root);
  return out;
}

Decoded decode_layers(std::string_view b, const DecodeLimits& limits, std::size_t layer) {
  if (b.empty()) return {std::nullopt, "empty frame"};
  // A lone 0x01 byte is not treated as compressed and falls through to MessagePack.
  if (b.size() > 1 && static_cast<unsigned char>(b[0]) == 0x01) {
    // layer counts the inflations done so far; with max_layers 2, the first two layers inflate and
    // a third is refused.
    if (layer >= limits.max_layers)
      return {std::nullopt,
              "more than " + std::to_string(limits.max_layers) + " compressed layers"};
    auto inflated = inflate_raw(b.substr(1), limits.max_inflated_bytes);
    if (!inflated)
      return {std::nullopt, "compressed data is corrupt or inflates past " +
                                std::to_string(limits.max_inflated_bytes) + " bytes"};
    // The inflated bytes are decoded again, so a layer may wrap another compressed layer, or a
    // JSON or MessagePack payload.
    return decode_layers(*inflated, limits, layer + 1);
  }
  // Binary JSON is recognised only by a leading '{'; anything else is taken as MessagePack.
  if (b[0] == '{') return decode_json(b, limits);
  return decode_msgpack(b, limits);
}

}  // namespace

Decoded decode_json(std::string_view text, const DecodeLimits& limits) {
  return run(text, limits, json::input_format_t::json);
}

Decoded decode_msgpack(std::string_view bytes, const DecodeLimits& limits) {
  return run(bytes, limits, json::input_format_t::msgpack);
}

Decoded decode_binary_frame(std::string_view bytes, const DecodeLimits& limits) {
  return decode_layers(bytes, limits, 0);
}

Decoded decode_frame(const Frame& frame, const DecodeLimits& limits) {
  // Text frames never go through decompression; only binary frames may carry 0x01 layers.
  if (frame.kind == FrameKind::binary) return decode_binary_frame(frame.data, limits);
  return decode_json(frame.data, limits);
}

}  // namespace korvel::net
