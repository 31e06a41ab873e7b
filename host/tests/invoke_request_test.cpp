/*
 * Checks the parser that turns a JSON invoke message into either an InvokeRequest or an error
 * text, and the reply builders that wrap a value or an error in JSON. Each malformed input must
 * come back as the string alternative carrying one exact message, while a well-formed one keeps
 * its token, command and args.
 */
#include "invoke_request.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace korvel::desktop {
namespace {

TEST(InvokeRequest, MalformedMessagesGetAnErrorText) {
  // Each row pairs an input with the exact error string the parser must return for it, covering
  // non-objects, a missing or non-string command, a command of 0 or 129 bytes, non-object args and
  // an oversized message.
  struct Case {
    std::string message;
    const char* error;
  } cases[] = {
      {"", "invalid invoke: not a JSON object"},
      {"{", "invalid invoke: not a JSON object"},
      {"[1,2]", "invalid invoke: not a JSON object"},
      {R"("check_korvel")", "invalid invoke: not a JSON object"},
      {R"({"args":{}})", "invalid invoke: command must be a string"},
      {R"({"command":42})", "invalid invoke: command must be a string"},
      {R"({"command":null})", "invalid invoke: command must be a string"},
      {R"({"command":""})", "invalid invoke: command name must be 1 to 128 bytes"},
      {R"({"command":")" + std::string(129, 'a') + "\"}",
       "invalid invoke: command name must be 1 to 128 bytes"},
      {R"({"command":"window_close","args":[1]})", "invalid invoke: args must be an object"},
      {R"({"command":"window_close","args":"x"})", "invalid invoke: args must be an object"},
      {R"({"command":"x","args":{"a":")" + std::string(kMaxInvokeBytes, 'a') + "\"}}",
       "invalid invoke: message exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto parsed = parseInvokeRequest(c.message);
    // The failure output shows at most the first 60 bytes of the input, since the size case is
    // longer than kMaxInvokeBytes.
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.message.substr(0, 60);
    EXPECT_EQ(std::get<std::string>(parsed), c.error) << c.message.substr(0, 60);
  }
}

// A message with only a command still yields an object for args and an empty token, so callers
// need no null checks for either.
TEST(InvokeRequest, WellFormedMessageKeepsCommandTokenAndArgs) {
  auto parsed = parseInvokeRequest(
      R"({"token":"abc","command":"window_set_fullscreen","args":{"fullscreen":true}})");
  ASSERT_TRUE(std::holds_alternative<InvokeRequest>(parsed));
  const auto& request = std::get<InvokeRequest>(parsed);
  EXPECT_EQ(request.token, "abc");
  EXPECT_EQ(request.command, "window_set_fullscreen");
  // args is held behind a pointer-like handle, so it is dereferenced before indexing by key.
  EXPECT_EQ((*request.args)["fullscreen"], true);

  // std::get throws when the parse gave an error text, so this line also requires the bare message
  // to be accepted.
  auto bare = std::get<InvokeRequest>(parseInvokeRequest(R"({"command":"check_korvel"})"));
  EXPECT_TRUE(bare.args->is_object());
  EXPECT_TRUE(bare.token.empty());
}

// invokeSuccessRaw embeds text that is already serialized JSON as the value, invokeSuccess takes a
// json value, and invokeFailure escapes quotes and newlines into the error field.
TEST(InvokeRequest, RepliesAreJsonTheBridgeScriptUnwraps) {
  EXPECT_EQ(nlohmann::json::parse(invokeSuccessRaw("true")),
            (nlohmann::json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(nlohmann::json::parse(invokeSuccess(nullptr))["value"], nullptr);
  auto failure = nlohmann::json::parse(invokeFailure("bad \"x\"\n"));
  EXPECT_EQ(failure["ok"], false);
  EXPECT_EQ(failure["error"], "bad \"x\"\n");
  // Invalid UTF-8 in an error text must not throw or produce invalid JSON.
  EXPECT_NO_THROW(nlohmann::json::parse(invokeFailure("\xff\xfe")));
}

}  // namespace
}  // namespace korvel::desktop
