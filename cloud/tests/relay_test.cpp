// The relay between browser clients and zels: authentication, routing by client,
// opaque forwarding, account isolation, layout authority, presence, pings,
// zel reconnects and the planned-restart notice.
#include <gtest/gtest.h>

#include <algorithm>

#include "cloud_process.hpp"

using namespace korvel::cloud::test;

namespace {

// Each test gets its own cloud and empty data directory; KORVEL_CLOUD_ZEL_GRACE_MS is 1500, short
// enough that a link left away turns offline within the 4 s wait of the reconnect test.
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

// Every field derives from the id, e.g. tab-a gives device dev-tab-a and label "tab tab-a", which
// the peers test reads back.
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
  // Data without the marker is consumed and dropped; an empty string means no matching frame
  // arrived within the default 15 s.
  auto d = zel.wait_data(
      [&](const ZelLink::Data& d) { return d.payload.find(marker) != std::string::npos; });
  return d ? d->conn : std::string();
}

// The same for several clients whose frames reach the relay in any order: marker → conn.
std::map<std::string, std::string> conns_of(ZelLink& zel, const std::vector<std::string>& markers) {
  // Loops until every marker has a conn. The predicate accepts only frames carrying a marker not
  // yet found, and a frame naming several markers records them all; a timeout stops the loop early
  // and leaves missing markers out of the map.
  std::map<std::string, std::string> found;
  while (found.size() < markers.size()) {
    auto d = zel.wait_data([&](const ZelLink::Data& d) {
      for (const auto& m : markers)
        if (!found.count(m) && d.payload.find(m) != std::string::npos) return true;
      return false;
    });
    if (!d) break;
    for (const auto& m : markers)
      if (d->payload.find(m) != std::string::npos) found.emplace(m, d->conn);
  }
  return found;
}

// Every "<zel>:<pane>" a snapshot binds (window tabs and view frames), sorted.
std::vector<std::string> bound_keys(const json& snap) {
  // A window binding holds a tab group per frame, each tab giving one key, while a view binding
  // maps a frame straight to one pane. Duplicates are kept, so a pane bound both as a tab and by a
  // view appears twice.
  std::vector<std::string> keys;
  for (const auto& s : snap["sessions"])
    for (const auto& w : s["windows"])
      for (const auto& [frame, group] : w["bindings"].items())
        for (const auto& t : group["tabs"])
          keys.push_back(t["zel_id"].get<std::string>() + ":" + t["pane_id"].get<std::string>());
  for (const auto& v : snap["views"])
    for (const auto& [frame, b] : v["bindings"].items())
      keys.push_back(b["zel_id"].get<std::string>() + ":" + b["pane_id"].get<std::string>());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The client ids of a presence or peers list, sorted.
std::vector<std::string> client_ids(const json& list) {
  std::vector<std::string> ids;
  for (const auto& c : list) ids.push_back(c["client_id"]);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

// One zel is linked first so the final check can show no refused socket produced a client_open. A
// missing or invalid token closes with 4001; a valid token naming a zel that is not the account's,
// was never linked or is malformed closes with 4003.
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
    // The failure message shows the token's length, not the token.
    EXPECT_EQ(client.wait_closed(), c.code) << c.zel << " / " << c.token.size();
  }
  ZelLink bad_link(port(), "zel-b", "nope");
  EXPECT_EQ(bad_link.wait_closed(), 4001);
  // The refused sockets reached nothing: the zel saw no client.
  auto e = zel.next(300ms);
  // Only the first event within 300 ms is inspected; the check fails only if it is a client_open.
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
  auto conns = conns_of(zel, {"tab-a", "tab-b"});
  // A marker that was not found reads as an empty string here, which the asserts below catch.
  std::string ca = conns["tab-a"];
  std::string cb = conns["tab-b"];
  ASSERT_FALSE(ca.empty());
  ASSERT_FALSE(cb.empty());
  EXPECT_NE(ca, cb);

  // The envelope must reach the zel unchanged, as a text frame tagged with a's conn.
  json envelope = {{"type", "input"}, {"e", 1}, {"p", "AAAA"}, {"n", "BBBB"}};
  a.send(envelope);
  auto d = zel.wait_data(
      [](const ZelLink::Data& d) { return d.payload.find("\"input\"") != std::string::npos; });
  ASSERT_TRUE(d);
  EXPECT_EQ(d->conn, ca);
  EXPECT_FALSE(d->binary);
  EXPECT_EQ(json::parse(d->payload), envelope);

  // An answer addressed to ca reaches a; b gets 400 ms to show it receives nothing.
  zel.send_data(ca, R"({"type":"cells","e":1,"p":"only-a"})");
  auto got = a.wait_for([](const json& m) { return m["type"] == "cells"; });
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["p"], "only-a");
  EXPECT_FALSE(b.wait_for([](const json& m) { return m["type"] == "cells"; }, 400ms));

  // "*" addresses every client of this zel, so both tabs get the pane list.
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
  // All 256 byte values twice, 512 bytes in all, so any byte the relay alters or drops shows as a
  // mismatch.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes += bytes;
  a.ws().send_binary(bytes);
  auto d = zel.wait_data([](const ZelLink::Data& d) { return d.binary; });
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, bytes);
  // Text that is no JSON at all is still someone's payload.
  a.ws().send_text("\x01not json {");
  // Text that is not JSON is forwarded as a text frame with its bytes intact.
  auto t = zel.wait_data([](const ZelLink::Data& d) { return !d.binary; });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->payload, "\x01not json {");

  std::string back = "\x01\x7b\x00\xff" + bytes;
  zel.send_data(conn, back, true);
  // Skips any text frames a receives until the first binary one, which must equal what the zel
  // sent.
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
  // Each account's default resolves to its own zel, so both clients attach by the same name yet
  // reach different zels.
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
  // Each zel gets 500 ms to show it never receives the other account's secret.
  EXPECT_FALSE(zel_a.wait_data(
      [](const ZelLink::Data& d) { return d.payload.find("bob-secret") != std::string::npos; },
      500ms));
  EXPECT_FALSE(zel_b.wait_data(
      [](const ZelLink::Data& d) { return d.payload.find("ann-secret") != std::string::npos; },
      500ms));

  // A zel naming the other account's client, or broadcasting, reaches only its own.
  zel_a.send_data(conn_b, R"({"type":"cells","p":"from-a"})");
  zel_a.send_data("*", R"({"type":"pane_list","p":"from-a"})");
  // Neither zel-a's frame addressed to bob's conn nor its broadcast may reach bob, while ann's own
  // client does get the broadcast.
  EXPECT_FALSE(cb.wait_for([](const json& m) { return m.value("p", "") == "from-a"; }, 500ms));
  EXPECT_TRUE(ca.wait_for([](const json& m) { return m.value("p", "") == "from-a"; }));

  // Layout and presence stay within the account.
  ca.send({{"type", "meta_cmd"},
           {"action", "upsert_session"},
           {"session_obj", {{"name", "Ann only"}, {"position", 0}}}});
  EXPECT_TRUE(ca.wait_for(
      [](const json& m) { return m["type"] == "session_meta" && !m["sessions"].empty(); }));
  // bob must see neither ann's new session snapshot nor any frame mentioning ann's client.
  EXPECT_FALSE(cb.wait_for(
      [](const json& m) {
        return (m["type"] == "session_meta" && !m["sessions"].empty()) ||
               m.dump().find("ann-tab") != std::string::npos;
      },
      500ms));

  // Account-level messages and zel announcements too.
  ASSERT_EQ(
      cloud->send_json("PUT", "/api/user/settings", ann, {{"x_marker", "ann-settings"}}).status,
      200);
  // A settings PUT is pushed to ann's clients as settings and to ann's zel as an account_message;
  // zel-b gets 300 ms to show it hears nothing.
  EXPECT_TRUE(ca.wait_for([](const json& m) { return m["type"] == "settings"; }));
  EXPECT_TRUE(zel_a.wait_control("account_message"));
  EXPECT_FALSE(zel_b.wait_control("account_message", 300ms));
  // zel-b leaving shows as offline only to bob; the last two checks keep ann's settings marker
  // from bob and zel-b's name from ann.
  zel_b.send({{"type", "zel_bye"}});
  EXPECT_TRUE(cb.wait_for(
      [](const json& m) { return m["type"] == "zel_status" && m["status"] == "offline"; }));
  EXPECT_FALSE(cb.wait_for(
      [](const json& m) { return m.dump().find("ann-settings") != std::string::npos; }, 300ms));
  EXPECT_FALSE(ca.wait_for(
      [](const json& m) { return m.dump().find("zel-b") != std::string::npos; }, 300ms));
}

TEST_F(RelayTest, MetaCommandsBroadcastSnapshotsToEveryClientOfTheAccount) {
  std::string token = cloud->sign_in("ann%40example.com");
  ZelLink z1(port(), "zel-1", token);
  z1.hello();
  ZelLink z2(port(), "zel-2", token);
  z2.hello();
  RelayClient a(port(), "zel-1", token);
  RelayClient b(port(), "zel-2", token);
  // The first snapshot's version is the base: one applied command raises it by exactly one for
  // both clients, though they are attached through different zels.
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
  // The error goes to the sender with a non-empty text, while b gets 400 ms to show neither an
  // error nor a new snapshot.
  auto e = a.wait_type("error");
  ASSERT_TRUE(e);
  EXPECT_FALSE((*e)["error"].get<std::string>().empty());
  EXPECT_FALSE(b.wait_for(
      [](const json& m) { return m["type"] == "error" || m["type"] == "session_meta"; }, 400ms));
}

TEST_F(RelayTest, FirstZelLayoutIsAdoptedOnce) {
  std::string token = cloud->sign_in("ann%40example.com");
  // One window whose single tab has an empty zel_id. The first zel to send a layout in its hello
  // has it adopted and the empty id replaced by its own id; a second zel sending a renamed copy
  // gets adopted false.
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

// A korvel that restarted has new panes; the layout must not keep tabs of the old ones.
TEST_F(RelayTest, ALinkDropsTabsOfPanesItsZelNoLongerHas) {
  std::string token = cloud->sign_in("ann%40example.com");
  auto tab = [](const std::string& zel, const std::string& pane) {
    return json{{"zel_id", zel}, {"pane_id", pane}};
  };
  auto leaf = [](const std::string& id) { return json{{"type", "pane"}, {"id", id}}; };
  auto split = [](json a, json b) {
    return json{{"type", "split"}, {"axis", "v"}, {"ratio", 50}, {"children", {a, b}}};
  };
  // A two-level split of frames f1 to f4: f1 holds panes 1 and 2 with 2 active, f2 pane 3, f3
  // another zel's pane 1, f4 the code pane ed-1, and view vf1 binds pane 2 too. Empty zel ids
  // become zel-1 on adoption, which gives the six keys below.
  json local_meta = {
      {"version", 1},
      {"sessions",
       {{{"id", "s1"},
         {"name", "S"},
         {"position", 0},
         {"windows",
          {{{"id", "w1"},
            {"name", "W"},
            {"position", 0},
            {"layout", split(split(leaf("f1"), leaf("f2")), split(leaf("f3"), leaf("f4")))},
            {"bindings",
             {{"f1", {{"tabs", {tab("", "1"), tab("", "2")}}, {"active_pane_id", "2"}}},
              {"f2", {{"tabs", {tab("", "3")}}, {"active_pane_id", "3"}}},
              {"f3", {{"tabs", {tab("zel-2", "1")}}, {"active_pane_id", "1"}}},
              {"f4", {{"tabs", {tab("", "ed-1")}}, {"active_pane_id", "ed-1"}}}}}}}}}}},
      {"views",
       {{{"id", "v1"},
         {"name", "view"},
         {"position", 0},
         {"layout", leaf("vf1")},
         {"bindings", {{"vf1", {{"zel_id", ""}, {"pane_id", "2"}, {"binding_type", "linked"}}}}}}}},
      {"code_panes", {{{"pane_id", "ed-1"}, {"project_id", "p1"}}}}};
  auto zel = std::make_unique<ZelLink>(port(), "zel-1", token);
  ASSERT_EQ(zel->hello({{"session_meta", local_meta}})["adopted"], true);
  RelayClient c(port(), "zel-1", token);
  auto snap = c.wait_type("session_meta");
  ASSERT_TRUE(snap);
  // zel-1:2 appears twice, once from f1's tab group and once from the view.
  const std::vector<std::string> all = {"zel-1:1", "zel-1:2",    "zel-1:2",
                                        "zel-1:3", "zel-1:ed-1", "zel-2:1"};
  ASSERT_EQ(bound_keys(*snap), all);

  // Steps run in order on one layout, each starting from what the previous step left.
  struct Step {
    const char* what;
    bool relink;  // a new link with zel_hello, else zel_update on the live one
    json fields;
    std::optional<std::vector<std::string>> left;  // nullopt: no new snapshot
  };
  using Keys = std::vector<std::string>;
  // Relinks with the same panes, with no pane list, or with a non-string id must publish nothing.
  // The update drops 3, emptying f2; the same run listing 1 and 9 drops 2 from f1 and the view; a
  // new run_id drops 1 although its list names 1. ed-1 and zel-2's tab remain throughout.
  const Step steps[] = {
      {"reconnect with the same panes",
       true,
       {{"run_id", "run-1"}, {"pane_ids", {"1", "2", "3"}}},
       std::nullopt},
      {"hello without a pane list", true, json::object(), std::nullopt},
      {"pane ids that are not strings",
       true,
       {{"run_id", "run-1"}, {"pane_ids", {"1", 2}}},
       std::nullopt},
      {"update: 3 exited while the link was down",
       false,
       {{"pane_ids", {"1", "2"}}},
       Keys{"zel-1:1", "zel-1:2", "zel-1:2", "zel-1:ed-1", "zel-2:1"}},
      {"same run: 2 gone, 9 new",
       true,
       {{"run_id", "run-1"}, {"pane_ids", {"1", "9"}}},
       Keys{"zel-1:1", "zel-1:ed-1", "zel-2:1"}},
      {"new run that reuses pane id 1",
       true,
       {{"run_id", "run-2"}, {"pane_ids", {"1"}}},
       Keys{"zel-1:ed-1", "zel-2:1"}},
  };
  auto version = (*snap)["version"].get<long long>();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.relink) {
      // The new link is made and greeted before the old one is destroyed by the assignment, so the
      // old link is replaced while still open.
      auto next = std::make_unique<ZelLink>(port(), "zel-1", token);
      next->hello(step.fields);
      zel = std::move(next);
    } else {
      json update = step.fields;
      update["type"] = "zel_update";
      zel->send(update);
    }
    // Steps that must publish nothing wait only 600 ms.
    auto got = c.wait_for([](const json& m) { return m["type"] == "session_meta"; },
                          step.left ? 15s : 600ms);
    if (!step.left) {
      EXPECT_FALSE(got) << got->dump();
      continue;
    }
    ASSERT_TRUE(got);
    // Each published snapshot must carry a higher version than the last one seen.
    EXPECT_GT((*got)["version"].get<long long>(), version);
    version = (*got)["version"];
    EXPECT_EQ(bound_keys(*got), *step.left);
    // Emptied frames stay in the tree; a group that lost its active tab gets another.
    const json& w = (*got)["sessions"][0]["windows"][0];
    // The tree must equal the original split; the active id is then looked up as a quoted string
    // in each group's dumped tab list.
    EXPECT_EQ(w["layout"], local_meta["sessions"][0]["windows"][0]["layout"]);
    for (const auto& [frame, group] : w["bindings"].items())
      EXPECT_NE(group["tabs"].dump().find("\"" + group["active_pane_id"].get<std::string>() + "\""),
                std::string::npos)
          << frame;
  }
  // A client that attaches now gets the same layout.
  RelayClient late(port(), "zel-1", token);
  // A client attaching after all steps gets the last step's keys as its first snapshot.
  auto now = late.wait_type("session_meta");
  ASSERT_TRUE(now);
  EXPECT_EQ(bound_keys(*now), (std::vector<std::string>{"zel-1:ed-1", "zel-2:1"}));
}

// `peers` gives each socket the clients of its own zel, after every presence change.
TEST_F(RelayTest, PeersListTheClientsOfTheSameZel) {
  std::string token = cloud->sign_in("ann%40example.com");
  auto z1 = std::make_unique<ZelLink>(port(), "zel-1", token);
  z1->hello();
  ZelLink z2(port(), "zel-2", token);
  z2.hello();
  RelayClient a(port(), "zel-1", token);
  auto b = std::make_unique<RelayClient>(port(), "zel-1", token);
  RelayClient c(port(), "zel-2", token);
  a.send(hello_msg("tab-a"));
  b->send(hello_msg("tab-b"));
  c.send(hello_msg("tab-c"));
  a.send({{"type", "focus"}, {"pane_id", "zel-1:3"}});

  // Matches only a peers list with exactly these sorted ids that also mentions tab-a's focus on
  // zel-1:3, so a list sent before the focus arrived does not count.
  auto peers_with = [](RelayClient& rc, std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return rc.wait_for([&](const json& m) {
      return m["type"] == "peers" && client_ids(m["peers"]) == ids &&
             m["peers"].dump().find("zel-1:3") != std::string::npos;
    });
  };
  auto pb = peers_with(*b, {"tab-a", "tab-b"});
  ASSERT_TRUE(pb);
  for (const auto& rec : (*pb)["peers"]) {
    if (rec["client_id"] != "tab-a") continue;
    EXPECT_EQ(rec["device_id"], "dev-tab-a");
    EXPECT_EQ(rec["label"], "tab tab-a");
    EXPECT_EQ(rec["platform"], "web");
    EXPECT_EQ(rec["focused_pane_id"], "zel-1:3");
    EXPECT_EQ(rec["zel_id"], "zel-1");
    // The color is only checked to start with '#'.
    EXPECT_EQ(rec["color"].get<std::string>().front(), '#');
  }
  // The other zel's client hears the account's presence, but its peers are its own zel's.
  // (The three sockets' hellos may reach the relay in any order: wait for the last state.)
  auto pc = c.wait_for([](const json& m) {
    return m["type"] == "presence" && m["clients"].dump().find("zel-1:3") != std::string::npos &&
           client_ids(m["clients"]) == std::vector<std::string>{"tab-a", "tab-b", "tab-c"};
  });
  ASSERT_TRUE(pc);
  // The peers list to c must follow that presence within 2 s and hold only tab-c, the one client
  // of zel-2.
  auto after = c.wait_type("peers", 2s);
  ASSERT_TRUE(after) << "presence without the socket's own list after it";
  EXPECT_EQ(client_ids((*after)["peers"]), std::vector<std::string>{"tab-c"});

  // A client that leaves is gone from its zel's peers.
  b.reset();
  // After b is destroyed, a must get a peers list holding only tab-a.
  EXPECT_TRUE(a.wait_for([](const json& m) {
    return m["type"] == "peers" && client_ids(m["peers"]) == std::vector<std::string>{"tab-a"};
  }));
  // Drains what c received from b's leaving, so the final check on c sees only what zel-1's
  // reconnect causes.
  while (c.next_frame(300ms)) {
  }

  // zel_reconnecting makes clients drop that zel's list; the new link brings it back.
  z1->ws().abort();
  // Once zel-1's link is aborted and destroyed, its client gets zel_reconnecting; a new hello
  // brings zel_reconnected and a fresh peers list, while zel-2's client must get no peers within
  // 400 ms.
  z1.reset();
  ASSERT_TRUE(a.wait_type("zel_reconnecting"));
  ZelLink back(port(), "zel-1", token);
  back.hello();
  ASSERT_TRUE(a.wait_type("zel_reconnected"));
  auto again = a.wait_type("peers");
  ASSERT_TRUE(again);
  EXPECT_EQ(client_ids((*again)["peers"]), std::vector<std::string>{"tab-a"});
  EXPECT_FALSE(c.wait_type("peers", 400ms)) << "the other zel's clients were not affected";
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
  // b waits for a presence showing tab-a focused on zel-a:3; that presence must list both clients.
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
  // Pings are repeated, at most 20 times, until a pong carries relay_rtt, and each pong must echo
  // its own id. The zel answers relay pings only while ZelLink::next runs, which the drain above
  // and the later wait_data do.
  std::optional<json> pong;
  for (int i = 0; i < 20 && !(pong && pong->contains("relay_rtt")); ++i) {
    a.send({{"type", "ping"}, {"id", "p" + std::to_string(i)}});
    pong = a.wait_type("pong");
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["id"], "p" + std::to_string(i));
  }
  // If 20 pongs pass without relay_rtt, this field reads as null and the check fails.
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
  // expect_pane names the window, a null frame and as_tab false; the snapshot answering it is
  // awaited and its contents ignored.
  a.send({{"type", "meta_cmd"},
          {"action", "expect_pane"},
          {"window_id", window_id},
          {"frame_id", nullptr},
          {"as_tab", false}});
  a.wait_type("session_meta");
  a.send({{"type", "create_pane"}, {"e", 1}, {"window_id", window_id}, {"p", "x"}, {"n", "y"}});
  // The zel finds the create_pane frame by its type text; its conn is what pane_created must name
  // for the relay to place pane 42.
  std::string conn = conn_of(zel, "create_pane");
  ASSERT_FALSE(conn.empty());
  zel.send({{"type", "pane_created"}, {"conn", conn}, {"pane_id", "42"}});
  // b sees pane 42 placed in a snapshot, and after pane_exit a snapshot without it.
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
  // Two passes on one cloud: first the old link says zel_bye and the client sees offline, then a
  // new link replaces one still open. Either way the new link gets client_open for a, and a gets
  // zel_reconnected naming zel-a.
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
    // The old link is destroyed only after the announcement, so in the second pass it stays open
    // through its replacement.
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
  // The replayed client keeps the conn it had before the drop, and its hello is forwarded to the
  // new link again.
  EXPECT_EQ((*open)["conn"], conn);
  EXPECT_EQ(conn_of(back, "tab-a"), conn);  // its hello, replayed
  EXPECT_TRUE(a.wait_for(
      [](const json& m) { return m["type"] == "zel_reconnected" && m["zel_id"] == "zel-a"; }));

  // A link that stays away past the grace period is offline.
  back.ws().abort();
  // 4 s leaves room past the 1500 ms grace set in SetUp.
  EXPECT_TRUE(a.wait_for(
      [](const json& m) { return m["type"] == "zel_status" && m["status"] == "offline"; }, 4s));
  RelayClient late(port(), "zel-a", token);
  // With the zel offline, a new client is closed with 1013, the WebSocket code for try again
  // later.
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
  // terminate does not wait for the child, so the client can still read the notice while the cloud
  // stops.
  cloud->terminate();
  auto note = a.wait_for([](const json& m) { return m["type"] == "notification"; });
  ASSERT_TRUE(note);
  EXPECT_EQ((*note)["id"], "relay-restart");
  EXPECT_EQ((*note)["category"], "status");
  // The client socket then closes with 1012, the WebSocket code for a service restart, and the zel
  // gets relay_restart.
  EXPECT_EQ(a.wait_closed(), 1012);
  EXPECT_TRUE(zel.wait_control("relay_restart"));
  // The stopped process must exit with status 0 within 5 s.
  EXPECT_EQ(cloud->wait_exit(5s), 0);
}
