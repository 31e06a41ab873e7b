// Helpers shared by the JSON reader/writer and the command code; not part of the public API.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvel/session_meta/model.hpp"

namespace korvel::meta::detail {

using nlohmann::json;

// A command that cannot be applied; the text goes back to the sender.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A tree from a command, checked strictly (null gives no tree). Throws CommandError.
Layout parseLayoutStrict(const json& j, const std::string& what);

// The fields of `obj` not in `known`, as JSON object text ("" when none).
std::string extrasOf(const json& obj, std::initializer_list<std::string_view> known);
// Writes stored extras into `out` without overriding fields already there.
void mergeExtras(json& out, const std::string& extra);

// JSON of one opaque record; null when the stored text is not an object.
json opaqueToJson(const OpaqueRecord& r);
OpaqueRecord opaqueFromJson(const json& obj);

}  // namespace korvel::meta::detail
