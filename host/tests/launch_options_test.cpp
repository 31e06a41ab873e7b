/*
 * Checks parseLaunchOptions against a table of argument lists and values of the test-automation
 * setting. Automation turns on only in the row with --automation alone and the setting "1"; an
 * absent, "0" or empty setting gives a refusal naming the variable, and any other argument gives
 * an unknown-argument refusal.
 */
#include <gtest/gtest.h>

#include "automation.hpp"

namespace korvel::desktop {
namespace {

TEST(LaunchOptions, AutomationOnlyWithTheTestRunsSetting) {
  struct Case {
    std::vector<std::string> arguments;
    // Null stands for the setting being absent, kept apart from the empty string; both are
    // refused.
    const char* setting;
    bool automation;
    const char* refusal;
  } cases[] = {
      {{}, nullptr, false, ""},
      {{}, "1", false, ""},
      {{"--automation"}, "1", true, ""},
      {{"--automation"},
       nullptr,
       false,
       "--automation is for test runs only; it needs ZEL_DESKTOP_TEST_AUTOMATION=1 in the "
       "environment"},
      {{"--automation"},
       "0",
       false,
       "--automation is for test runs only; it needs ZEL_DESKTOP_TEST_AUTOMATION=1 in the "
       "environment"},
      {{"--automation"},
       "",
       false,
       "--automation is for test runs only; it needs ZEL_DESKTOP_TEST_AUTOMATION=1 in the "
       "environment"},
      {{"--automation", "--verbose"}, "1", false, "unknown argument: --verbose"},
      {{"zel://localhost/"}, nullptr, false, "unknown argument: zel://localhost/"},
  };
  for (const Case& c : cases) {
    // Prints the row's argument list with any failure, since the table rows have no names of their
    // own.
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const LaunchOptions options = parseLaunchOptions(c.arguments, c.setting);
    EXPECT_EQ(options.automation, c.automation);
    EXPECT_EQ(options.refusal, c.refusal);
  }
}

}  // namespace
}  // namespace korvel::desktop
