// The relay between browser clients and zels: authentication, routing by client,
// opaque forwarding, account isolation, layout authority, presence, pings,
// zel reconnects and the planned-restart notice.
#include <gtest/gtest.h>

#include "cloud_process.hpp"

using namespace korvel::cloud::test;

namespace {

struct RelayTest : ::testing::Test {
  TempDir dir;
  std::unique_ptr<CloudProcess> cloud;
  void SetUp() override {
    cloud = std::make_unique<CloudProcess>(
        dir.path() / "data", free_port(),
        std::map<std::string, std::string>{{"KORVEL_CLOUD_ZEL_GRACE_MS", "1500"}});
  }
  unsigned short port() const { return cloud->port(); }
};

json hello_msg(const std::string& client_id) {
  return {{"type", "hello"},
          {"device_id", "dev-" + client_id},
          {"device_label", "tab " + client_id},
          {"client_id", client_id},
          {"platform", "web"},
          {"notification_group_id", "web-device:dev"}};
}

// The conn id the zel sees for the client that just sent `marker`.
std::string conn_of(ZelLink& zel, const std::string& marker) {
  auto d = zel.wait_data(
      [&](const ZelLink::Data& d) { return d.payload.find(marker) != std::string::npos; });
  return d ? d->conn : std::string();
}

}  // namespace

TEST_F(RelayTest, RefusesBadTokensAndOtherAccountsZels) {
  std::string ann = cloud->sign_in("ann%40example.com");
  std::string bob = cloud->sign_in("bob%40example.com");
  ZelLink zel(port(), "zel-a", ann);
  zel.hello();
  struct Case {
    std::string zel;
    std::string token;
    int code;
  };
  const Case cases[] = {
      {"zel-a", "", 4001},        {"zel-a", "not-a-token", 4001},
      {"default", "x", 4001},     {"zel-a", bob, 4003},  // another account's zel
      {"zel-unknown", ann, 4003},                        // never linked
      {"bad:id", ann, 4003},
  };
  for (const auto& c : cases) {
    RelayClient client(port(), c.zel, c.token);
    EXPECT_EQ(client.wait_closed(), c.code) << c.zel << " / " << c.token.size();
  }
  ZelLink bad_link(port(), "zel-b", "nope");
  EXPECT_EQ(bad_link.wait_closed(), 4001);
  // The refused sockets reached nothing: the zel saw no client.
  auto e = zel.next(300ms);
  EXPECT_FALSE(e && e->control && e->control->value("type", "") == "client_open");
}

TEST_F(RelayTest, ClientFramesCarryTheirClientAndAnswersReachOnlyThatClient) {
  std::string token = cloud->sign_in("ann%40example.com");
  ZelLink zel(port(), "zel-a", token);
  zel.hello();
  RelayClient a(port(), "zel-a", token);
  RelayClient b(port(), "default", token);  // the account's default zel is zel-a
  a.send(hello_msg("tab-a"));
  b.send(hello_msg("tab-b"));
  // hello is forwarded to the zel, tagged with the relay's id for that socket.
  std::string ca = conn_of(zel, "tab-a");
  std::string cb = conn_of(zel, "tab-b");
  ASSERT_FALSE(ca.empty());
  ASSERT_FALSE(cb.empty());
  EXPECT_NE(ca, cb);

  json envelope = {{"type", "input"}, {"e", 1}, {"p", "AAAA"}, {"n", "BBBB"}};
  a.send(envelope);
  auto d = zel.wait_data(
      [](const ZelLink::Data& d) { return d.payload.find("\"input\"") != std::string::npos; });
  ASSERT_TRUE(d);
  EXPECT_EQ(d->conn, ca);
  EXPECT_FALSE(d->binary);
  EXPECT_EQ(json::parse(d->payload), envelope);

  zel.send_data(ca, R"({"type":"cells","e":1,"p":"only-a"})");
  auto got = a.wait_for([](const json& m) { return m["type"] == "cells"; });
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["p"], "only-a");
  EXPECT_FALSE(b.wait_for([](const json& m) { return m["type"] == "cells"; }, 400ms));

  zel.send_data("*", R"({"type":"pane_list","panes":[]})");
  EXPECT_TRUE(a.wait_type("pane_list"));
  EXPECT_TRUE(b.wait_type("pane_list"));
  zel.send_data("c999999", R"({"type":"cells"})");  // a socket that is not its client: dropped
  EXPECT_FALSE(a.wait_type("cells", 300ms));
}

TEST_F(RelayTest, ForwardsOpaqueBinaryPayloadsByteForByte) {
  std::string token = cloud->sign_in("ann%40example.com");
  ZelLink zel(port(), "zel-a", token);
  zel.hello();
  RelayClient a(port(), "zel-a", token);
  a.send(hello_msg("tab-a"));
  std::string conn = conn_of(zel, "tab-a");
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes += bytes;
  a.ws().send_binary(bytes);
  auto d = zel.wait_data([](const ZelLink::Data& d) { return d.binary; });
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, bytes);
  // Text that is no JSON at all is still someone's payload.
  a.ws().send_text("\x01not json {");
  auto t = zel.wait_data([](const ZelLink::Data& d) { return !d.binary; });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->payload, "\x01not json {");

  std::string back = "\x01\x7b\x00\xff" + bytes;
  zel.send_data(conn, back, true);
  std::optional<korvel::net::Frame> f;
  do f = a.next_frame(2s);
  while (f && f->kind != korvel::net::FrameKind::binary);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, back);
}

TEST_F(RelayTest, TwoAccountsNeverSeeEachOthersFrames) {
  std::string ann = cloud->sign_in("ann%40example.com");
  std::string bob = cloud->sign_in("bob%40example.com");
  ZelLink zel_a(port(), "zel-a", ann);
  zel_a.hello();
  ZelLink zel_b(port(), "zel-b", bob);
  zel_b.hello();
  RelayClient ca(port(), "default", ann);
  RelayClient cb(port(), "default", bob);
  ca.send(hello_msg("ann-tab"));
  cb.send(hello_msg("bob-tab"));
  std::string conn_a = conn_of(zel_a, "ann-tab");
  std::string conn_b = conn_of(zel_b, "bob-tab");
  ASSERT_FALSE(conn_a.empty());
  ASSERT_FALSE(conn_b.empty());

  ca.send({{"type", "input"}, {"data", "ann-secret"}});
  cb.send({{"type", "input"}, {"data", "bob-secret"}});
  EXPECT_FALSE(zel_a.wait_data(
      [](const ZelLink::Data& d) { return d.payload.find("bob-secret") != std::string::npos; },
      500ms));
  EXPECT_FALSE(zel_b.wait_data(
      [](const ZelLink::Data& d) { return d.payload.find("ann-secret") != std::string::npos; },
      500ms));

  // A zel naming the other account's client, or broadcasting, reaches only its own.
  zel_a.send_data(conn_b, R"({"type":"cells","p":"from-a"})");
  zel_a.send_data("*", R"({"type":"pane_list","p":"from-a"})");
  EXPECT_FALSE(cb.wait_for([](const json& m) { return m.value("p", "") == "from-a"; }, 500ms));
  EXPECT_TRUE(ca.wait_for([](const json& m) { return m.value("p", "") == "from-a"; }));

  // Layout and presence stay within the account.
  ca.send({{"type", "meta_cmd"},
           {"action", "upsert_session"},
           {"session_obj", {{"name", "Ann only"}, {"position", 0}}}});
  EXPECT_TRUE(ca.wait_for(
      [](const json& m) { return m["type"] == "session_meta" && !m["sessions"].empty(); }));
  EXPECT_FALSE(cb.wait_for(
      [](const json& m) {
        return (m["type"] == "session_meta" && !m["sessions"].empty()) ||
               m.dump().find("ann-tab") != std::string::npos;
      },
      500ms));
}

TEST_F(RelayTest, MetaCommandsBroadcastSnapshotsToEveryClientOfTheAccount) {
  std::string token = cloud->sign_in("ann%40example.com");
  ZelLink z1(port(), "zel-1", token);
  z1.hello();
  ZelLink z2(port(), "zel-2", token);
  z2.hello();
  RelayClient a(port(), "zel-1", token);
  RelayClient b(port(), "zel-2", token);
  auto first = a.wait_type("session_meta");
  ASSERT_TRUE(first);
  ASSERT_TRUE(b.wait_type("session_meta"));
  auto v0 = (*first)["version"].get<long long>();

  a.send({{"type", "meta_cmd"},
          {"action", "upsert_window"},
          {"session", "Work"},
          {"window", {{"name", "Window 1"}, {"position", 0}, {"preset_index", 0}}}});
  for (RelayClient* c : {&a, &b}) {
    auto snap = c->wait_for(
        [](const json& m) { return m["type"] == "session_meta" && !m["sessions"].empty(); });
    ASSERT_TRUE(snap);
    EXPECT_EQ((*snap)["version"], v0 + 1);
    EXPECT_EQ((*snap)["sessions"][0]["name"], "Work");
    EXPECT_EQ((*snap)["sessions"][0]["windows"][0]["name"], "Window 1");
  }
  // meta_cmd is the relay's: the zels never see it.
  EXPECT_FALSE(z1.wait_data(
      [](const ZelLink::Data& d) { return d.payload.find("meta_cmd") != std::string::npos; },
      300ms));

  // A command that cannot apply: an error to the sender only, and no new version.
  a.send({{"type", "meta_cmd"},
          {"action", "rename_window"},
          {"window_id", "no-such-window"},
          {"name", "x"}});
  auto e = a.wait_type("error");
  ASSERT_TRUE(e);
  EXPECT_FALSE((*e)["error"].get<std::string>().empty());
  EXPECT_FALSE(b.wait_for(
      [](const json& m) { return m["type"] == "error" || m["type"] == "session_meta"; }, 400ms));
}

TEST_F(RelayTest, FirstZelLayoutIsAdoptedOnce) {
  std::string token = cloud->sign_in("ann%40example.com");
  json local_meta = {
      {"version", 5},
      {"sessions",
       {{{"id", "s1"},
         {"name", "Local"},
         {"position", 0},
         {"windows",
          {{{"id", "w1"},
            {"name", "Window 1"},
            {"position", 0},
            {"layout", {{"type", "pane"}, {"id", "f1"}}},
            {"bindings",
             {{"f1",
               {{"tabs", {{{"zel_id", ""}, {"pane_id", "7"}}}}, {"active_pane_id", "7"}}}}}}}}}}},
      {"views", json::array()}};
  ZelLink z1(port(), "zel-1", token);
  EXPECT_EQ(z1.hello({{"session_meta", local_meta}})["adopted"], true);
  RelayClient c(port(), "zel-1", token);
  auto snap = c.wait_type("session_meta");
  ASSERT_TRUE(snap);
  ASSERT_EQ((*snap)["sessions"].size(), 1u);
  EXPECT_EQ((*snap)["sessions"][0]["name"], "Local");
  auto tab = (*snap)["sessions"][0]["windows"][0]["bindings"]["f1"]["tabs"][0];
  EXPECT_EQ(tab["zel_id"], "zel-1");  // "" becomes the real zel
  ZelLink z2(port(), "zel-2", token);
  local_meta["sessions"][0]["name"] = "Second";
  EXPECT_EQ(z2.hello({{"session_meta", local_meta}})["adopted"], false);
}

TEST_F(RelayTest, PresencePingAndCreatedPanePlacement) {
  std::string token = cloud->sign_in("ann%40example.com");
  ZelLink zel(port(), "zel-a", token);
  zel.hello();
  RelayClient a(port(), "zel-a", token);
  RelayClient b(port(), "zel-a", token);
  a.send(hello_msg("tab-a"));
  b.send(hello_msg("tab-b"));
  a.send({{"type", "focus"}, {"pane_id", "zel-a:3"}});
  auto p = b.wait_for([](const json& m) {
    if (m["type"] != "presence") return false;
    for (auto& c : m["clients"])
      if (c["client_id"] == "tab-a" && c["focused_pane_id"] == "zel-a:3") return true;
    return false;
  });
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["clients"].size(), 2u);

  // ping: answered by the relay with its own leg to the zel (the zel link answers relay pings).
  while (zel.next(300ms)) {
  }
  std::optional<json> pong;
  for (int i = 0; i < 20 && !(pong && pong->contains("relay_rtt")); ++i) {
    a.send({{"type", "ping"}, {"id", "p" + std::to_string(i)}});
    pong = a.wait_type("pong");
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["id"], "p" + std::to_string(i));
  }
  EXPECT_TRUE((*pong)["relay_rtt"].is_number());
  // The relay answers pings itself; they never reach the zel.
  EXPECT_FALSE(zel.wait_data(
      [](const ZelLink::Data& d) { return d.payload.find("\"ping\"") != std::string::npos; },
      200ms));

  // expect_pane, then the zel reports the pane it created for that client: the relay places it.
  a.send({{"type", "meta_cmd"},
          {"action", "upsert_window"},
          {"session", "S"},
          {"window", {{"name", "W"}, {"position", 0}}}});
  auto snap = a.wait_for(
      [](const json& m) { return m["type"] == "session_meta" && !m["sessions"].empty(); });
  ASSERT_TRUE(snap);
  std::string window_id = (*snap)["sessions"][0]["windows"][0]["id"];
  a.send({{"type", "meta_cmd"},
          {"action", "expect_pane"},
          {"window_id", window_id},
          {"frame_id", nullptr},
          {"as_tab", false}});
  a.wait_type("session_meta");
  a.send({{"type", "create_pane"}, {"e", 1}, {"window_id", window_id}, {"p", "x"}, {"n", "y"}});
  std::string conn = conn_of(zel, "create_pane");
  ASSERT_FALSE(conn.empty());
  zel.send({{"type", "pane_created"}, {"conn", conn}, {"pane_id", "42"}});
  auto placed = b.wait_for([](const json& m) {
    return m["type"] == "session_meta" && m.dump().find("\"42\"") != std::string::npos;
  });
  ASSERT_TRUE(placed);
  zel.send({{"type", "pane_exit"}, {"pane_id", "42"}});
  EXPECT_TRUE(b.wait_for([](const json& m) {
    return m["type"] == "session_meta" && m.dump().find("\"42\"") == std::string::npos;
  }));
}

// However the old link ended, a client still attached must re-key with the new one.
TEST_F(RelayTest, ANewLinkAfterByeOrReplacementIsAnnounced) {
  std::string token = cloud->sign_in("ann%40example.com");
  for (bool bye : {true, false}) {
    SCOPED_TRACE(bye ? "bye" : "replaced");
    auto zel = std::make_unique<ZelLink>(port(), "zel-a", token);
    zel->hello();
    RelayClient a(port(), "zel-a", token);
    a.send(hello_msg("tab-a"));
    conn_of(*zel, "tab-a");
    if (bye) {
      zel->send({{"type", "zel_bye"}});
      EXPECT_TRUE(a.wait_for(
          [](const json& m) { return m["type"] == "zel_status" && m["status"] == "offline"; }));
    }
    ZelLink back(port(), "zel-a", token);
    back.hello();
    EXPECT_TRUE(back.wait_control("client_open"));
    EXPECT_TRUE(a.wait_for(
        [](const json& m) { return m["type"] == "zel_reconnected" && m["zel_id"] == "zel-a"; }));
    zel.reset();
  }
}

TEST_F(RelayTest, ZelReconnectIsAnnouncedAndClientsAreReplayed) {
  std::string token = cloud->sign_in("ann%40example.com");
  auto zel = std::make_unique<ZelLink>(port(), "zel-a", token);
  zel->hello();
  RelayClient a(port(), "zel-a", token);
  a.send(hello_msg("tab-a"));
  std::string conn = conn_of(*zel, "tab-a");
  zel->ws().abort();
  zel.reset();
  EXPECT_TRUE(a.wait_for(
      [](const json& m) { return m["type"] == "zel_reconnecting" && m["zel_id"] == "zel-a"; }));
  EXPECT_TRUE(a.wait_for(
      [](const json& m) { return m["type"] == "relay_status" && m["status"] == "disconnected"; }));

  ZelLink back(port(), "zel-a", token);
  back.hello();
  auto open = back.wait_control("client_open");
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["conn"], conn);
  EXPECT_EQ(conn_of(back, "tab-a"), conn);  // its hello, replayed
  EXPECT_TRUE(a.wait_for(
      [](const json& m) { return m["type"] == "zel_reconnected" && m["zel_id"] == "zel-a"; }));

  // A link that stays away past the grace period is offline.
  back.ws().abort();
  EXPECT_TRUE(a.wait_for(
      [](const json& m) { return m["type"] == "zel_status" && m["status"] == "offline"; }, 4s));
  RelayClient late(port(), "zel-a", token);
  EXPECT_EQ(late.wait_closed(), 1013);
}

TEST_F(RelayTest, PlannedStopSendsTheRestartNotice) {
  std::string token = cloud->sign_in("ann%40example.com");
  ZelLink zel(port(), "zel-a", token);
  zel.hello();
  RelayClient a(port(), "zel-a", token);
  ASSERT_TRUE(a.wait_type("session_meta"));
  a.send({{"type", "meta_cmd"},
          {"action", "upsert_session"},
          {"session_obj", {{"name", "S"}, {"position", 0}}}});
  ASSERT_TRUE(a.wait_for(
      [](const json& m) { return m["type"] == "session_meta" && !m["sessions"].empty(); }));
  cloud->terminate();
  auto note = a.wait_for([](const json& m) { return m["type"] == "notification"; });
  ASSERT_TRUE(note);
  EXPECT_EQ((*note)["id"], "relay-restart");
  EXPECT_EQ((*note)["category"], "status");
  EXPECT_EQ(a.wait_closed(), 1012);
  EXPECT_TRUE(zel.wait_control("relay_restart"));
  EXPECT_EQ(cloud->wait_exit(5s), 0);
}
