/*
 * Tests the capability checks: checkInvoke's verdict and exact error text for each kind of command
 * from the main window, how the verdict depends on the window label, and the URL rules that
 * shellOpenAllowed and clipboardReadAllowed apply.
 */
#include "capabilities.hpp"

#include <gtest/gtest.h>

namespace korvel::desktop {
namespace {

TEST(Capabilities, DecidesEveryKindOfCommandForTheMainWindow) {
  struct Case {
    const char* command;
    bool allowed;
    const char* error;
  } cases[] = {
      {"check_korvel", true, ""},
      {"start_korvel", true, ""},
      {"window_minimize", true, ""},
      {"window_toggle_maximize", true, ""},
      {"window_close", true, ""},
      {"window_start_dragging", true, ""},
      {"window_set_fullscreen", true, ""},
      {"window_is_maximized", true, ""},
      {"app_version", true, ""},
      {"notification_request_permission", true, ""},
      {"shell_open", true, ""},
      {"updater_check", false, "updater_check not allowed by the capability set korvel-desktop"},
      {"updater_download_and_install", false,
       "updater_download_and_install not allowed by the capability set korvel-desktop"},
      {"shell_execute", false, "shell_execute not allowed by the capability set korvel-desktop"},
      {"shell_spawn", false, "shell_spawn not allowed by the capability set korvel-desktop"},
      {"check_korvelx", false, "command check_korvelx not found"},
      {"CHECK_KORVEL", false, "command CHECK_KORVEL not found"},
      {"window_set_title", false, "command window_set_title not found"},
  };
  // Three outcomes are checked: allowed with an empty error, known but outside the korvel-desktop
  // set (updater, shell execute and spawn), or unknown, which includes case and suffix variants of
  // real names.
  for (const auto& c : cases) {
    auto verdict = checkInvoke(c.command, "main");
    EXPECT_EQ(verdict.allowed, c.allowed) << c.command;
    EXPECT_EQ(verdict.error, c.error) << c.command;
  }
}

// A label other than main gets no capability set, so even window_close and shell_open are refused,
// while the host's own check_korvel is allowed for any label.
TEST(Capabilities, OnlyTheMainWindowGetsTheSetButOwnCommandsAlwaysAnswer) {
  EXPECT_FALSE(checkInvoke("window_close", "other").allowed);
  EXPECT_FALSE(checkInvoke("shell_open", "").allowed);
  EXPECT_TRUE(checkInvoke("check_korvel", "other").allowed);
}

TEST(Capabilities, ShellOpenRuleAcceptsMailPhoneAndWebLinksOnly) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/login?next=/session", true},
      {"http://localhost:8090/login", true},
      {"mailto:someone@example.com", true},
      {"tel:12345", true},
      {"https://", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/x", false},
      {"/usr/bin/xterm", false},
      {" https://example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shellOpenAllowed(c.url), c.allowed) << c.url;
}

TEST(Capabilities, ClipboardReadsOnlyForTheAppsOwnPages) {
  struct Case {
    const char* uri;
    bool allowed;
  } cases[] = {
      {"zel://localhost/", true},
      {"zel://localhost/session?x=1", true},
      {"zel://localhost.evil.example/", false},
      {"zel://other/", false},
      {"http://localhost:5173/", false},
      {"https://example.com/zel://localhost/", false},
      {"", false},
  };
  // The zel scheme with a host of exactly localhost passes; a longer host, another host or scheme,
  // a zel URI inside a path, or an empty URI is refused.
  for (const auto& c : cases) EXPECT_EQ(clipboardReadAllowed(c.uri), c.allowed) << c.uri;
}

}  // namespace
}  // namespace korvel::desktop
