// Notifications raised by panes of the real korvel: bells, OSC 9 / 777 texts and
// exits, with their routing fields.

#include <gtest/gtest.h>

#include <fstream>

#include "korvel_process.hpp"

using namespace korvel::test;
namespace fs = std::filesystem;

namespace {

bool is_type(const json& m, const char* t) { return m.value("type", "") == t; }

struct NotificationTest : ::testing::Test {
  TempDir home;
  std::unique_ptr<KorvelProcess> zel;
  std::unique_ptr<Client> c;
  std::string pane;

  void SetUp() override {
    fs::create_directories(home.path() / ".korvel");
    std::ofstream(home.path() / ".bash_profile") << "PS1='$ '\n";
    zel = std::make_unique<KorvelProcess>(home.path(), free_port());
    c = std::make_unique<Client>(zel->port());
    auto s = c->hello_refresh("driver");
    ASSERT_EQ(s.pane_list["panes"].size(), 1u);
    pane = s.pane_list["panes"][0]["id"];
  }

  void input(const std::string& text, Client* who = nullptr) {
    (who ? who : c.get())->send({{"type", "input"}, {"pane_id", pane}, {"data", text}});
  }

  std::optional<json> next_notification(Client& cl, std::chrono::milliseconds timeout = 10s) {
    return cl.wait_for([](const json& m) { return is_type(m, "notification"); }, timeout);
  }

  // A pane running `cmd`, its id.
  std::string create_pane(const std::string& cmd) {
    c->send({{"type", "create_pane"}, {"cmd", cmd}});
    auto list = c->wait_for([&](const json& m) {
      if (!is_type(m, "pane_list")) return false;
      for (const auto& p : m["panes"])
        if (p["id"] != pane) return true;
      return false;
    });
    if (!list) return {};
    for (const auto& p : (*list)["panes"])
      if (p["id"] != pane) return p["id"];
    return {};
  }
};

}  // namespace

TEST_F(NotificationTest, EachSourceGivesItsFields) {
  struct Case {
    const char* what;
    std::string typed;  // into the shell
    const char* category;
    const char* title;  // nullptr: the pane's name, not checked
    const char* message;
  };
  const Case cases[] = {
      {"OSC 9", "printf '\\e]9;hello there\\a'\r", "attention", nullptr, "hello there"},
      {"OSC 777", "printf '\\e]777;notify;Build;all; green\\a'\r", "attention", "Build", "all; green"},
      {"OSC 777 with no title", "printf '\\e]777;notify;;body only\\a'\r", "attention", nullptr, "body only"},
      // Progress reports and other numbered OSC 9 commands are skipped: the next one is the text.
      {"OSC 9;4 progress", "printf '\\e]9;4;1;50\\a\\e]9;1;2\\a\\e]9;after progress\\a'\r", "attention", nullptr,
       "after progress"},
      // Not a notify verb.
      {"OSC 777 other verb", "printf '\\e]777;precmd\\a\\e]9;after verb\\a'\r", "attention", nullptr, "after verb"},
      // C0 controls inside the sequence never get past the terminal; C1 ones, tabs and
      // runs of blanks become one space.
      {"control characters", "printf '\\e]9;a\\001b\\177c\\302\\205d  \\te\\a'\r", "attention", nullptr, "abc d e"},
      // The shell's own bell right after typing stays quiet; one after a pause is news.
      {"bell", "printf '\\a'; sleep 2.5; printf '\\a'\r", "attention", "Bell", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    input(k.typed);
    auto n = next_notification(*c);
    ASSERT_TRUE(n) << "no notification";
    EXPECT_EQ((*n)["category"], k.category);
    EXPECT_EQ((*n)["pane"], pane);
    EXPECT_TRUE((*n)["id"].is_string());
    EXPECT_EQ((*n)["defer"], false);
    EXPECT_FALSE((*n)["title"].get<std::string>().empty());
    if (k.title) {
      EXPECT_EQ((*n)["title"], k.title);
    }
    if (k.message) {
      EXPECT_EQ((*n)["message"], k.message);
    }
    // The one client of group "local-zel:local" owns it.
    EXPECT_EQ((*n)["notification_owner_by_group"], (json{{"local-zel:local", "driver"}}));
  }
}

TEST_F(NotificationTest, ExitsSayDoneOrErrorButAKillSaysNothing) {
  struct Case {
    const char* cmd;
    const char* category;
    const char* message_end;
  };
  const Case cases[] = {{"true", "done", "exited"},
                        {"exit 3", "error", "exited with status 3"},
                        {"kill -TERM $$", "error", "ended by signal 15"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cmd);
    std::string id = create_pane(std::string("sleep 0.3; ") + k.cmd);
    ASSERT_FALSE(id.empty());
    auto n = next_notification(*c);
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)["pane"], id);
    EXPECT_EQ((*n)["category"], k.category);
    std::string msg = (*n)["message"];
    EXPECT_TRUE(msg.ends_with(k.message_end)) << msg;
  }
  // A notified pane that is killed: its notifications are dismissed, no exit news.
  std::string id = create_pane("printf '\\e]9;before kill\\a'; sleep 60");
  auto n = next_notification(*c);
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["message"], "before kill");
  c->send({{"type", "kill_pane"}, {"pane_id", id}});
  auto d = c->wait_for([&](const json& m) {
    if (is_type(m, "notification")) ADD_FAILURE() << "notification after a kill: " << m.dump();
    return is_type(m, "dismiss_notification");
  });
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["pane_ids"], (json{id}));
  c->wait_for([&](const json& m) {
    if (is_type(m, "notification")) ADD_FAILURE() << "notification after a kill: " << m.dump();
    return false;
  }, 1500ms);
}

TEST_F(NotificationTest, BellsAreRateLimited) {
  // Five bells over about a second, after a quiet pause: one notification, and the
  // marker after them is the next one.
  input("sleep 2.5; for i in 1 2 3 4 5; do printf '\\a'; sleep 0.2; done; printf '\\e]9;marker\\a'\r");
  auto first = next_notification(*c, 15s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["title"], "Bell");
  auto second = next_notification(*c);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["message"], "marker");
}

TEST_F(NotificationTest, OversizedTextIsBounded) {
  // A megabyte OSC 9 and OSC 777 title: cut, still one notification each, korvel alive.
  // (The terminal keeps 64 KiB of a sequence, so the 777 body after the title is gone.)
  input("x=$(head -c 1048576 /dev/zero | tr '\\0' x); printf '\\e]9;%s\\a' \"$x\"; "
        "printf '\\e]777;notify;%s;tail\\a' \"$x\"\r");
  auto a = next_notification(*c, 20s);
  ASSERT_TRUE(a);
  std::string msg = (*a)["message"];
  EXPECT_GT(msg.size(), 100u);
  EXPECT_LE(msg.size(), 2048u);
  EXPECT_EQ(msg.find_first_not_of('x'), std::string::npos);
  auto b = next_notification(*c, 20s);
  ASSERT_TRUE(b);
  std::string title = (*b)["title"];
  EXPECT_GT(title.size(), 100u);
  EXPECT_LE(title.size(), 256u);
  EXPECT_EQ(title.find_first_not_of('x'), std::string::npos);
  c->send({{"type", "ping"}, {"id", "alive"}});
  EXPECT_TRUE(c->wait_type("pong"));
}

TEST_F(NotificationTest, OwnerPerGroupAndDeferWhenAFocusedClientShowsThePane) {
  // Same group as the driver ("local-zel:local"), plus a second device.
  Client tab2(zel->port());
  tab2.hello_refresh("tab2");
  Client phone(zel->port());
  phone.send({{"type", "hello"}, {"client_id", "phone"}, {"notification_group_id", "web-device:phone"}});
  auto presence = [](Client& cl, bool focused, std::int64_t ago, json visible) {
    cl.send({{"type", "client_presence"}, {"focused", focused}, {"last_input_ago", ago}, {"visible_panes", visible}});
  };
  struct Step {
    const char* what;
    std::function<void()> setup;
    const char* local_owner;
    bool defer;
  };
  const Step steps[] = {
      {"nobody focused or typing: the earliest", [&] {}, "driver", false},
      {"latest input wins", [&] {
         presence(*c, false, 600, json::array());
         presence(tab2, false, 1, json::array());
       }, "tab2", false},
      {"focused wins over input; showing the pane elsewhere is no defer", [&] {
         presence(*c, true, 600, json::array());
         presence(tab2, false, 0, json{pane});
       }, "driver", false},
      {"a focused client that shows the pane defers", [&] {
         presence(*c, true, 600, json{pane});
       }, "driver", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.setup();
    // Presence is applied in order before this input on the same sockets.
    c->send({{"type", "ping"}, {"id", 1}});
    tab2.send({{"type", "ping"}, {"id", 1}});
    ASSERT_TRUE(c->wait_type("pong"));
    ASSERT_TRUE(tab2.wait_type("pong"));
    input("printf '\\e]9;routed\\a'\r");
    for (Client* cl : {c.get(), &tab2, &phone}) {
      auto n = next_notification(*cl);
      ASSERT_TRUE(n);
      EXPECT_EQ((*n)["notification_owner_by_group"],
                (json{{"local-zel:local", s.local_owner}, {"web-device:phone", "phone"}}));
      EXPECT_EQ((*n)["defer"], s.defer);
    }
  }
}

TEST_F(NotificationTest, KorvelNotifyNamesItsPaneAndFailsClearlyElsewhere) {
  std::string exe = fs::read_symlink("/proc/" + std::to_string(zel->pid()) + "/exe");
  input(exe + " notify --level done --title Agent 'the work is done'\r");
  auto n = next_notification(*c);
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["pane"], pane);
  EXPECT_EQ((*n)["category"], "done");
  EXPECT_EQ((*n)["title"], "Agent");
  EXPECT_EQ((*n)["message"], "the work is done");

  struct Case {
    const char* what;
    const char* pane_env;  // nullptr: unset
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"outside any pane", nullptr, {"notify", "hi"}, 2},
      {"a pane this korvel does not have", "999", {"notify", "hi"}, 1},
      {"an unknown level", "1", {"notify", "--level", "loud", "hi"}, 2},
      {"nothing to say", "1", {"notify"}, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.pane_env) setenv("KORVEL_PANE_ID", k.pane_env, 1);
    else unsetenv("KORVEL_PANE_ID");
    auto [status, out] = run_korvel(home.path(), k.args);
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(out, "");
  }
  unsetenv("KORVEL_PANE_ID");
  // None of them reached a client.
  c->wait_for([&](const json& m) {
    if (is_type(m, "notification")) ADD_FAILURE() << "unexpected " << m.dump();
    return false;
  }, 1000ms);
}

TEST_F(NotificationTest, ShellMarksNotifyOnlyForLongCommands) {
  // What a shell's rc block prints around each command (OSC 133 B, C, D;status).
  auto marked = [](const std::string& cmd, int status) {
    return "printf '\\e]133;B\\a\\e]133;C\\a'; " + cmd + "; printf '\\e]133;D;" + std::to_string(status) +
           "\\a'\r";
  };
  input(marked("sleep 0.5", 0));
  input(marked("sleep 10.5", 3));
  auto n = next_notification(*c, 20s);
  ASSERT_TRUE(n);
  // The short one said nothing; the long one failed.
  EXPECT_EQ((*n)["category"], "error");
  EXPECT_EQ((*n)["title"], "Command failed");
  std::string msg = (*n)["message"];
  EXPECT_NE(msg.find("status 3 after 10 s"), std::string::npos) << msg;
  input(marked("sleep 10.2", 0));
  n = next_notification(*c, 20s);
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["category"], "done");
  EXPECT_EQ((*n)["title"], "Command finished");
  // A D without its start says nothing.
  input("printf '\\e]133;D;1\\a'; printf '\\e]9;after\\a'\r");
  n = next_notification(*c);
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["message"], "after");
}
