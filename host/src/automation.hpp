// The test-only automation switch: with it, WebKitGTK's WebDriver drives the real
// window and page. It needs the test run's explicit setting besides the argument,
// so no ordinary start can leave the app open to remote control.
#pragma once

#include <string>
#include <vector>

#include "main_window.hpp"

namespace korvel::desktop {

inline constexpr const char* kAutomationArgument = "--automation";
inline constexpr const char* kAutomationSetting = "ZEL_DESKTOP_TEST_AUTOMATION";

struct LaunchOptions {
  bool automation = false;
  // Non-empty when the app must not start; the text says why.
  std::string refusal;
};

// Whether `setting` (the value of kAutomationSetting in the environment, or null) marks
// a test run; every test-only hook asks this.
bool isTestRun(const char* setting);

// `setting` is the value of kAutomationSetting in the environment, or null.
LaunchOptions parseLaunchOptions(const std::vector<std::string>& arguments, const char* setting);

// Lets a WebDriver session take the main window's webview (made controlled by automation).
void allowAutomation(WebKitWebContext* context, const MainWindow& main);

}  // namespace korvel::desktop
