// The compiled-in clear list is exactly the text file's, and lookups agree with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

#include "korvel/protocol/clear_types.hpp"

namespace korvel::protocol {
namespace {

std::set<std::string> file_types() {
  // The path comes from the build, so the test reads the same file the list was compiled from.
  std::ifstream in(KORVEL_CLEAR_TYPES_FILE);
  std::set<std::string> out;
  // Blank lines and lines starting with '#' are not type names.
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.insert(line);
  return out;
}

TEST(ClearTypes, CompiledListIsTheFilesList) {
  auto want = file_types();
  // Requiring more than ten entries catches a file that failed to open, which would otherwise
  // yield an empty set that could match an empty list.
  ASSERT_GT(want.size(), 10u);
  std::set<std::string> got(clear_types().begin(), clear_types().end());
  EXPECT_EQ(got, want);
  // Sorting the list is part of what clear_types() promises.
  EXPECT_TRUE(std::is_sorted(clear_types().begin(), clear_types().end()));
  for (const auto& t : want) EXPECT_TRUE(is_clear_type(t)) << t;
}

TEST(ClearTypes, HandshakeAndRelayTypesAreClearAndPaneTrafficIsNot) {
  for (const char* t : {"key_exchange", "key_exchange_ack", "crypto_confirm", "ping", "pong", "hello",
                        "client_presence", "focus", "refresh", "meta_cmd", "session_meta"})
    EXPECT_TRUE(is_clear_type(t)) << t;
  // The empty string, "pin" and "pings" show that matching is exact, not by prefix.
  for (const char* t : {"input", "cells", "full", "create_pane", "get_key", "key_info", "", "pin", "pings"})
    EXPECT_FALSE(is_clear_type(t)) << t;
}

}  // namespace
}  // namespace korvel::protocol
