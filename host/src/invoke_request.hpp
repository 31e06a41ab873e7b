// One message from the page's bridge, validated at entry: everything past
// parseInvokeRequest trusts its fields.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace korvel::desktop {

inline constexpr std::size_t kMaxInvokeBytes = 1 << 20;
inline constexpr std::size_t kMaxCommandNameBytes = 128;

struct InvokeRequest {
  std::string token;  // proves the message came from the bridge script of the top frame
  std::string command;
  std::shared_ptr<const nlohmann::json> args;  // always an object
};

// Either the request or the error text to answer with.
std::variant<InvokeRequest, std::string> parseInvokeRequest(std::string_view message);

// The texts the bridge script unwraps: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string invokeSuccess(const nlohmann::json& value);
std::string invokeSuccessRaw(std::string_view value_json);
std::string invokeFailure(std::string_view error);

}  // namespace korvel::desktop
