// Hostile input against the real korvel-cloud: JSON bodies, relay client frames and
// zel link messages built to crash or stall it are refused, and it goes on serving.
#include <gtest/gtest.h>

#include <fstream>

#include "cloud_process.hpp"
#include "korvel/testing/hostile_frames.hpp"

using namespace korvel::cloud::test;
namespace hostile = korvel::testing::hostile;

namespace {

}  // namespace

// One cloud process takes every hostile case in turn, and expect_serving runs after each, so a
// case that crashes or stalls the server fails under that case's own name.
TEST(CloudHostile, EveryBadInputIsRefusedAndTheCloudGoesOn) {
  TempDir dir;
  CloudProcess cloud(dir.path() / "data", free_port());
  std::string token = cloud.sign_in("ann%40example.com");
  ZelLink zel(cloud.port(), "zel-a", token);
  zel.hello();
  RelayClient client(cloud.port(), "zel-a", token);
  // Resident memory of the child in KiB, sampled before any case so the end of the test can bound
  // its growth.
  long rss_start = korvel::testing::resident_kib(cloud.pid());
  const std::string bad = hostile::not_utf8()[1];
  int probes = 0;

  // The relay answers this client's refresh and ping itself, and still carries a
  // keystroke to the zel and its echo back.
  auto expect_serving = [&](const std::string& after) {
    // Each probe gets a fresh mark, probe1, probe2 and so on, so an answer left over from an
    // earlier probe cannot satisfy a later wait.
    std::string mark = "probe" + std::to_string(++probes);
    client.send({{"type", "refresh"}});
    EXPECT_TRUE(client.wait_type("session_meta", 5s)) << "no refresh answer after " << after;
    client.send({{"type", "ping"}, {"id", mark}});
    EXPECT_TRUE(
        client.wait_for([&](const json& m) { return m["type"] == "pong" && m["id"] == mark; }, 5s))
        << "no pong after " << after;
    client.send({{"type", "input"}, {"e", 1}, {"p", mark}, {"n", "n"}});
    auto d = zel.wait_data(
        [&](const ZelLink::Data& d) { return d.payload.find(mark) != std::string::npos; }, 5s);
    // ASSERT inside a lambda returns from the lambda only: the rest of this probe is skipped, but
    // the test goes on to the next case. d is needed below for the conn to echo to.
    ASSERT_TRUE(d) << "input not relayed after " << after;
    zel.send_data(d->conn, json{{"type", "cells"}, {"e", 1}, {"p", mark}}.dump());
    EXPECT_TRUE(
        client.wait_for([&](const json& m) { return m["type"] == "cells" && m["p"] == mark; }, 5s))
        << "no echo after " << after;
    EXPECT_EQ(cloud.get("/api/user/settings", token).status, 200) << "API down after " << after;
  };

  struct HttpCase {
    std::string name, method, target, body;
    int status;
  };
  // Each case must get 400. The nesting cases wrap 100000 arrays; the last builds one array of (1
  // << 20) + 11 zeros, that is 1048587 entries.
  const std::vector<HttpCase> http_cases = {
      {"settings nested 100000", "PUT", "/api/user/settings",
       "{\"a\":" + hostile::json_nested_arrays(100000) + "}", 400},
      {"events nested 100000", "POST", "/api/events",
       "{\"events\":" + hostile::json_nested_arrays(100000) + "}", 400},
      {"settings not UTF-8", "PUT", "/api/user/settings", "{\"theme\":\"" + bad + "\"}", 400},
      {"settings array past the entry limit", "PUT", "/api/user/settings",
       [] {
         std::string s = "{\"a\":[0";
         for (int i = 0; i < (1 << 20) + 10; ++i) s += ",0";
         return s + "]}";
       }(),
       400},
  };
  // Every request carries the account's token and a JSON content type, so only the body differs
  // from an ordinary request.
  for (const auto& tc : http_cases) {
    auto r = cloud.request(
        tc.method, tc.target,
        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    expect_serving(tc.name);
  }

  struct FrameCase {
    std::string name, text, refusal;
  };
  // (A text frame that is not UTF-8 never gets this far: the WebSocket layer closes it.)
  const std::vector<FrameCase> frame_cases = {
      {"ping id nested 100000", hostile::json_message_nested("ping", "id", 100000),
       "nested deeper than"},
      {"meta_cmd nested 100000", hostile::json_message_nested("meta_cmd", "args", 100000),
       "nested deeper than"},
      {"hello nested", hostile::json_message_nested("hello", "device_label", 100000),
       "nested deeper than"},
  };
  for (const auto& tc : frame_cases) {
    client.ws().send_text(tc.text);
    // Skips everything until the first error message and then requires its text to name the
    // nesting refusal.
    auto m = client.wait_for([](const json& m) { return m["type"] == "error"; }, 10s);
    ASSERT_TRUE(m) << tc.name << ": no error answer";
    EXPECT_NE(m->value("error", "").find(tc.refusal), std::string::npos)
        << tc.name << ": " << m->dump();
    expect_serving(tc.name);
  }

  // A link message nested beyond the limit is dropped; the link stays up.
  zel.ws().send_text(hostile::json_message_nested("zel_update", "label", 100000));
  // The ping follows the nested message on the same socket, so a pong with this id shows the link
  // read past the refused message.
  zel.send({{"type", "ping"}, {"id", "link-alive"}});
  auto pong = zel.wait_control("pong", 5s);
  ASSERT_TRUE(pong) << "the link stopped answering";
  EXPECT_EQ((*pong)["id"], "link-alive");
  expect_serving("nested link message");
  // The refused link message gets no answer on the wire, so the child's stderr is where the test
  // finds its refusal.
  EXPECT_NE(cloud.stderr_text().find("nested deeper than"), std::string::npos);

  long rss_end = korvel::testing::resident_kib(cloud.pid());
  // Growth of more than 100 MiB (100 * 1024 KiB) across all cases fails the test.
  EXPECT_LT(rss_end - rss_start, 100 * 1024)
      << "RSS grew from " << rss_start << " to " << rss_end << " KiB";
}
