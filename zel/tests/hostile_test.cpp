// Hostile input against the real korvel: every bad frame gets its refusal, and
// the service goes on answering, echoing keystrokes and saving settings.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "korvel/testing/hostile_frames.hpp"
#include "korvel_process.hpp"

using namespace korvel::test;
namespace fs = std::filesystem;
namespace hostile = korvel::testing::hostile;

namespace {

// Reads and parses the whole file; json::parse throws if the file is missing or is not valid JSON,
// so callers need zel.json to exist already.
json read_json(const fs::path& p) {
  std::ifstream in(p);
  return json::parse(in);
}

// Each test gets a fresh temporary HOME, its own korvel and one client viewing the single starting
// pane at 24 by 80; start() builds the process and client, and the other members keep what the
// tests need between calls.
struct HostileTest : ::testing::Test {
  TempDir home;
  std::unique_ptr<KorvelProcess> zel;
  std::unique_ptr<Client> c;
  std::string pane;
  // Counts expect_serving calls so each probe types a different marker, and an echo left over from
  // an earlier probe cannot satisfy a later wait.
  int probes = 0;

  fs::path zel_json() const { return home.path() / ".korvel" / "zel.json"; }

  // Used by SetUp and again after a kill, so it replaces both the process and the client; the
  // cloud URL is pointed at a second port on the loopback address, and `true` makes the
  // constructor wait until korvel answers.
  void start() {
    zel = std::make_unique<KorvelProcess>(
        home.path(), free_port(), true,
        std::vector<std::string>{"KORVEL_CLOUD_URL=http://127.0.0.1:" +
                                 std::to_string(free_port())});
    c = std::make_unique<Client>(zel->port());
    auto s = c->hello_refresh("hostile");
    // An ASSERT failing here returns only from start(), not from the calling test.
    ASSERT_EQ(s.pane_list["panes"].size(), 1u);
    pane = s.pane_list["panes"][0]["id"];
    // Making the pane active at 24 by 80 and waiting for its "full" screen means the pane streams
    // to this client before any test types into it.
    c->send({{"type", "canvas_active"},
             {"client_id", "hostile"},
             {"panes", {{{"id", pane}, {"rows", 24}, {"cols", 80}}}},
             {"reason", "interactive"}});
    ASSERT_TRUE(c->wait_for([&](const json& m) { return m.value("type", "") == "full"; }));
  }

  // The .korvel directory must exist before korvel starts; the '$ ' prompt keeps prompt rows
  // short, so a command's output row can be compared exactly.
  void SetUp() override {
    fs::create_directories(home.path() / ".korvel");
    std::ofstream(home.path() / ".bash_profile") << "PS1='$ '\n";
    start();
  }

  // The next refresh is answered and a typed command echoes back.
  void expect_serving(const std::string& after) {
    // For the third probe the marker is "alive3".
    std::string mark = "alive" + std::to_string(++probes);
    c->send({{"type", "refresh"}});
    EXPECT_TRUE(c->wait_type("pane_list", 5s)) << "no refresh answer after " << after;
    // The typed line shows as "$ echo alive3", so only the command's output row equals the marker
    // exactly.
    c->send({{"type", "input"}, {"pane_id", pane}, {"data", "echo " + mark + "\r"}});
    bool echoed = c->wait_for(
                       [&](const json& m) {
                         if (m.value("type", "") != "cells") return false;
                         for (const auto& r : m["rows"])
                           if (row_text(r["cells"]) == mark) return true;
                         return false;
                       },
                       10s)
                      .has_value();
    EXPECT_TRUE(echoed) << "no echo after " << after;
  }
};

bool is_error(const json& m) {
  return m.value("type", "") == "error";
}

}  // namespace

// Memory is sampled before any case so growth over the whole run is bounded, and zel.json is read
// now to compare label and settings afterwards.
TEST_F(HostileTest, EveryBadInputIsRefusedAndTheServiceGoesOn) {
  long rss_start = korvel::testing::resident_kib(zel->pid());
  json before = read_json(zel_json());
  auto msgpack = [](std::vector<std::pair<std::string, std::string>> f) {
    return hostile::msgpack_message(f);
  };
  // Wraps a patch object into a text zel_settings_patch frame.
  auto patch = [](json p) { return json{{"type", "zel_settings_patch"}, {"patch", p}}.dump(); };
  // `binary` picks a binary or a text WebSocket frame; `refusal` need only be a substring of the
  // error text.
  struct Case {
    std::string name;
    bool binary;
    std::string bytes;
    std::string refusal;  // part of the error text
  };
  // One of the library's non-UTF-8 sequences, reused by the three UTF-8 cases.
  const std::string bad = hostile::not_utf8()[1];
  // Sizes are chosen so the refusal names them: 4u << 20 is 4194304 nils, 0xffffffff declares
  // 4294967295 entries, 512u << 20 bytes is 512 MiB; the "valid and invalid together" patch must
  // be refused whole, which the settings comparison after the loop checks.
  const std::vector<Case> cases = {
      // nesting
      {"msgpack nested 150000", true, hostile::msgpack_nested_arrays(150000), "nested deeper than"},
      {"msgpack nested 150000, deflated", true,
       hostile::deflated(hostile::msgpack_nested_arrays(150000)), "nested deeper than"},
      {"settings patch nested 100000", false,
       hostile::json_message_nested("zel_settings_patch", "patch", 100000), "nested deeper than"},
      {"ping id nested 100000", false, hostile::json_message_nested("ping", "id", 100000),
       "nested deeper than"},
      // bombs
      {"512 MiB of compressed zeros", true, hostile::zero_bomb(512u << 20), "inflates past"},
      {"nine compressed layers", true, hostile::layered(9), "compressed layers"},
      {"four million nils", true, hostile::msgpack_nils(4u << 20), "declares 4194304"},
      {"array declaring 4G entries", true, hostile::msgpack_declared_array(0xffffffffu),
       "declares 4294967295"},
      // bad UTF-8, as MessagePack (a text frame carrying it is closed by the WebSocket layer)
      {"set_label not UTF-8", true, msgpack({{"type", "set_label"}, {"label", "x" + bad}}),
       "not UTF-8"},
      {"set_prefix not UTF-8", true, msgpack({{"type", "set_prefix"}, {"prefix", bad}}),
       "not UTF-8"},
      {"hello not UTF-8", true,
       msgpack({{"type", "hello"}, {"device_label", bad}, {"client_id", "hostile"}}), "not UTF-8"},
      // settings a client may not change, or with the wrong type or range
      {"allowed_origins", false, patch({{"allowed_origins", {"http://evil.example"}}}),
       "may change"},
      {"unknown setting", false, patch({{"max_frame_bytes", 1}}), "may change"},
      {"nested unknown setting", false,
       patch({{"blob", json::parse(hostile::json_nested_arrays(100))}}), "may change"},
      {"empty prefix", false, patch({{"prefix", ""}}), "must not be empty"},
      {"prefix too long", false, patch({{"prefix", std::string(65, 'a')}}), "too long"},
      {"auto_update text", false, patch({{"auto_update", "yes"}}), "must be a boolean"},
      {"valid and invalid together", false,
       patch({{"auto_update", true}, {"allowed_origins", json::array()}}), "may change"},
      {"set_prefix empty", false, json{{"type", "set_prefix"}, {"prefix", ""}}.dump(),
       "must not be empty"},
      // oversize fields
      {"label too long", false,
       json{{"type", "set_label"}, {"label", std::string(300, 'l')}}.dump(), "too long"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Frames go out unchanged, bypassing Client::send's serialisation, so malformed payloads reach
    // korvel as built.
    if (tc.binary)
      c->send_raw_binary(tc.bytes);
    else
      c->send_raw_text(tc.bytes);
    std::optional<json> m;
    // next() throws if korvel answers with an undecodable frame; the catch turns that into a
    // failure carrying korvel's stderr, and FAIL() ends the test.
    try {
      m = c->wait_for(is_error, 10s);
    } catch (const std::exception& e) {
      FAIL() << tc.name << ": " << e.what() << "\n" << zel->stderr_text();
    }
    // Stops at the first case with no answer, since later cases would read a stale stream.
    ASSERT_TRUE(m) << tc.name << ": no error answer";
    std::string text = m->value("error", "");
    EXPECT_NE(text.find(tc.refusal), std::string::npos) << tc.name << ": " << text;
    // After every refusal the service must still answer a refresh and run a typed command, named
    // after the case that preceded it.
    expect_serving(tc.name);
  }
  long rss_end = korvel::testing::resident_kib(zel->pid());
  // 100 * 1024 KiB is 100 MiB of allowed growth in resident memory across all cases.
  EXPECT_LT(rss_end - rss_start, 100 * 1024)
      << "RSS grew from " << rss_start << " to " << rss_end << " KiB";
  // Nothing refused reached the settings; the file stays small.
  json after = read_json(zel_json());
  EXPECT_EQ(after["label"], before["label"]);
  EXPECT_EQ(after["settings"], before["settings"]);
  // Checks that nothing oversized was written into zel.json.
  EXPECT_LT(fs::file_size(zel_json()), 4096u);
  // A separate `korvel status` run with the same HOME must exit 0 and report the settings as
  // saved.
  auto [code, out] = run_korvel(home.path(), {"status"});
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(json::parse(out).value("settings_saved", false), true) << out;
}

TEST_F(HostileTest, AcknowledgedSettingsSurviveAKillAndAFailedSaveIsRetried) {
  // The settings file cannot be replaced while a directory stands where its
  // temporary file goes (root ignores permission bits, so a mode would not do).
  fs::path blocker = home.path() / ".korvel" / ("zel.json.tmp-" + std::to_string(zel->pid()));
  // The nested "x" makes the blocking directory non-empty.
  fs::create_directories(blocker / "x");
  c->send({{"type", "set_label"}, {"label", "Blocked label"}});
  auto err = c->wait_for(is_error, 5s);
  ASSERT_TRUE(err) << "a failed save was not reported";
  // The failed save is reported to the client with "not saved yet" in its text.
  EXPECT_NE(err->value("error", "").find("not saved yet"), std::string::npos) << err->dump();
  auto [code, out] = run_korvel(home.path(), {"status"});
  ASSERT_EQ(code, 0) << out;
  json status = json::parse(out);
  EXPECT_EQ(status["settings_saved"], false) << out;
  // Status reports the unsaved state and the write failure while the blocker is in place.
  EXPECT_NE(status.value("settings_save_error", "").find("cannot write"), std::string::npos) << out;
  // The retry lands once the way is clear, and later saves are not dropped.
  fs::remove_all(blocker);
  bool saved = false;
  // Polls every 100 ms for up to 10 s for the retried save to reach the file.
  for (int i = 0; i < 100 && !saved; ++i) {
    std::this_thread::sleep_for(100ms);
    saved = read_json(zel_json()).value("label", "") == "Blocked label";
  }
  EXPECT_TRUE(saved) << "the failed save was not retried";
  EXPECT_EQ(json::parse(run_korvel(home.path(), {"status"}).second)["settings_saved"], true);

  // Acknowledgement is the update_status reporting auto_update true; the kill below tests that
  // what was acknowledged was already on disk.
  c->send({{"type", "zel_settings_patch"}, {"patch", {{"auto_update", true}, {"prefix", "C-a"}}}});
  auto status_msg = c->wait_for([](const json& m) {
    return m.value("type", "") == "update_status" && m["update_status"].value("auto_update", false);
  });
  ASSERT_TRUE(status_msg) << "the patch was not acknowledged";
  c->send({{"type", "set_label"}, {"label", "Kept label"}});
  ASSERT_TRUE(c->wait_for([](const json& m) {
    return m.value("type", "") == "tree" && m["zel_label"] == "Kept label";
  }));
  ::kill(zel->pid(), SIGKILL);
  zel->wait_exit(5s);
  // The client is dropped before the process; start() then launches a fresh korvel on a new port
  // with the same HOME, without rerunning SetUp.
  c.reset();
  zel.reset();
  start();
  c->send({{"type", "refresh"}});
  auto tree = c->wait_type("tree");
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)["zel_label"], "Kept label");
  EXPECT_EQ((*tree)["prefix"], "C-a");
  EXPECT_EQ((*tree)["update_status"]["auto_update"], true);
}

TEST_F(HostileTest, FramesDecodedAsideKeepTheirConnectionsOrder) {
  // Large and compressed frames are decoded off the service loop; the small ones
  // after them on the same connection must still be handled after them.
  const std::string big(100 << 10, 'x');
  std::vector<std::string> sent;
  for (int i = 0; i < 6; ++i) {
    // Even ids carry the big suffix: i = 0 gives "0xxxxxxx…", i = 1 just "1"; only the first 8
    // characters are compared.
    std::string id = std::to_string(i) + (i % 2 ? "" : big);
    sent.push_back(id.substr(0, 8));
    // i = 2 and i = 5 go as deflated binary frames, one large and one small; the rest go as plain
    // text JSON.
    if (i % 3 == 2)
      c->send_raw_binary(hostile::deflated(json{{"type", "ping"}, {"id", id}}.dump()));
    else
      c->send({{"type", "ping"}, {"id", id}});
  }
  std::vector<std::string> got;
  // Pongs are collected in arrival order; each wait drops any other message in between.
  while (got.size() < sent.size()) {
    auto m = c->wait_type("pong", 10s);
    ASSERT_TRUE(m) << "pongs so far: " << got.size();
    got.push_back((*m)["id"].get<std::string>().substr(0, 8));
  }
  EXPECT_EQ(got, sent);
}
