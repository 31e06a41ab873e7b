// The field kit: what each reader accepts, and the text it fails with.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "korvel/protocol/fields.hpp"

namespace korvel::protocol {
namespace {

using json = nlohmann::json;

// Runs one read and returns the text of the FieldError it throws, or "" when the read succeeds, so
// a row expecting "" would pass for a read that does not fail; any other exception type escapes
// and fails the test.
std::string failure(const std::function<void()>& read) {
  try {
    read();
  } catch (const FieldError& e) {
    return e.what();
  }
  return "";
}

TEST(Fields, ReadsWellFormedFields) {
  Fields f;
  json m = {{"s", "text"}, {"b", true}, {"i", 7}, {"fi", 8.0}, {"a", {"x", "y"}}, {"o", {{"k", 1}}}, {"n", nullptr}};
  EXPECT_EQ(f.str(m, "s"), "text");
  EXPECT_EQ(f.str(m, "absent", false), "");
  EXPECT_EQ(f.opt_str(m, "n"), std::nullopt);
  EXPECT_TRUE(f.boolean(m, "b"));
  EXPECT_TRUE(f.boolean(m, "absent", false, true));
  EXPECT_EQ(f.integer(m, "i", 0, 10), 7);
  EXPECT_EQ(f.integer(m, "fi", 0, 10), 8);
  EXPECT_EQ(f.integer(m, "absent", 0, 10, false, 3), 3);
  EXPECT_EQ(f.str_array(m, "a"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(f.object(m, "o"), json({{"k", 1}}));
  // str_or_empty gives "" for a value that is present but not a string, instead of failing.
  EXPECT_EQ(Fields::str_or_empty(m, "i"), "");
  EXPECT_EQ(Fields::req_id({{"req_id", 4}}), json(4));
  // req_id passes a number through unchanged but turns a boolean into null.
  EXPECT_EQ(Fields::req_id({{"req_id", true}}), json(nullptr));
}

TEST(Fields, FailsWithATextNamingTheField) {
  Fields f;
  // "big" is 1e300, a whole number far outside any integer type, so it fails as "must be an
  // integer" and not with the range text that "r" (50 against 0..10) gets.
  json m = {{"s", 1}, {"long", std::string(10, 'x')}, {"i", 1.5}, {"big", 1e300}, {"r", 50},
            {"a", {"x", 2}}, {"many", {"a", "b", "c"}}, {"o", "not"}};
  struct Row {
    std::function<void()> read;
    const char* text;
  };
  const Row rows[] = {
      {[&] { f.str(m, "s"); }, "field `s` must be a string"},
      {[&] { f.str(m, "absent"); }, "missing field `absent`"},
      {[&] { f.str(m, "long", true, 9); }, "field `long` is too long"},
      {[&] { f.boolean(m, "s"); }, "field `s` must be a boolean"},
      {[&] { f.integer(m, "i", 0, 10); }, "field `i` must be an integer"},
      {[&] { f.integer(m, "big", 0, 10); }, "field `big` must be an integer"},
      {[&] { f.integer(m, "r", 0, 10); }, "field `r` must be between 0 and 10"},
      {[&] { f.str_array(m, "a"); }, "field `a` must be an array of strings"},
      {[&] { f.str_array(m, "many", true, 2); }, "field `many` has too many entries"},
      {[&] { f.object(m, "o"); }, "field `o` must be an object"},
      {[&] { f.object(m, "absent"); }, "missing field `absent`"},
  };
  // Each row must match its text exactly, including the backtick quoting of the field name.
  for (const auto& r : rows) EXPECT_EQ(failure(r.read), r.text);
  // With Quote::double_quote the same failure names the field in double quotes instead of
  // backticks.
  Fields quoted(Fields::Quote::double_quote);
  EXPECT_EQ(failure([&] { quoted.str(m, "s"); }), "field \"s\" must be a string");
}

// A service turns a failure into its own error by overriding fail.
TEST(Fields, SubclassChoosesWhatAFailureThrows) {
  struct Refusal {
    std::string text;
  };
  struct Mine : Fields {
    // Overriding fail alone reroutes every reader's failure: boolean on an empty object reaches it
    // with the usual "missing field" text, which the subclass wraps and throws as its own type.
    [[noreturn]] void fail(const std::string& text) const override { throw Refusal{"refused: " + text}; }
  } mine;
  try {
    mine.boolean(json::object(), "on");
    FAIL() << "no failure";
  } catch (const Refusal& r) {
    EXPECT_EQ(r.text, "refused: missing field `on`");
  }
}

}  // namespace
}  // namespace korvel::protocol
