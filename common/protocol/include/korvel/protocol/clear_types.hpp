#pragma once
// Message types that always travel in the clear (common/protocol/clear_types.txt):
// never encrypted, accepted in plain text on every connection.

#include <span>
#include <string_view>

namespace korvel::protocol {

bool is_clear_type(std::string_view type);
// The whole list, sorted.
std::span<const std::string_view> clear_types();

}  // namespace korvel::protocol
