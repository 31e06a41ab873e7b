/*
 * Turns the page's invoke text into an InvokeRequest or an error message, and builds the
 * {"ok",...} reply envelopes that the bridge script unpacks. The size is checked before parsing,
 * and the command name must have a bounded length.
 */
#include "invoke_request.hpp"

#include <nlohmann/json.hpp>

namespace korvel::desktop {

std::variant<InvokeRequest, std::string> parseInvokeRequest(std::string_view message) {
  if (message.size() > kMaxInvokeBytes) {
    return std::string("invalid invoke: message exceeds ") + std::to_string(kMaxInvokeBytes) +
           " bytes";
  }
  // With exceptions off, malformed JSON yields a discarded value instead of throwing.
  auto parsed = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return std::string("invalid invoke: not a JSON object");
  }
  const auto command = parsed.find("command");
  if (command == parsed.end() || !command->is_string()) {
    return std::string("invalid invoke: command must be a string");
  }
  const auto& name = command->get_ref<const std::string&>();
  if (name.empty() || name.size() > kMaxCommandNameBytes) {
    return std::string("invalid invoke: command name must be 1 to ") +
           std::to_string(kMaxCommandNameBytes) + " bytes";
  }
  InvokeRequest request;
  request.command = name;
  // The token is optional here; a missing or non-string one stays empty, and the bridge's
  // comparison decides.
  if (auto token = parsed.find("token"); token != parsed.end() && token->is_string()) {
    request.token = token->get<std::string>();
  }
  auto args = parsed.find("args");
  // A missing or null args becomes an empty object, so dispatch can always dereference it.
  if (args == parsed.end() || args->is_null()) {
    request.args = std::make_shared<const nlohmann::json>(nlohmann::json::object());
  } else if (args->is_object()) {
    request.args = std::make_shared<const nlohmann::json>(std::move(*args));
  } else {
    return std::string("invalid invoke: args must be an object");
  }
  return request;
}

std::string invokeSuccess(const nlohmann::json& value) {
  // The replace handler substitutes invalid UTF-8 in strings instead of throwing from dump.
  return nlohmann::json{{"ok", true}, {"value", value}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string invokeSuccessRaw(std::string_view value_json) {
  // value_json is spliced in unchecked: "null" gives {"ok":true,"value":null}, and invalid text
  // would give invalid JSON.
  return std::string(R"({"ok":true,"value":)") + std::string(value_json) + "}";
}

std::string invokeFailure(std::string_view error) {
  // dump() replaces invalid UTF-8 rather than throwing.
  return nlohmann::json{{"ok", false}, {"error", std::string(error)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace korvel::desktop
