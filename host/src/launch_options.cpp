/*
 * Turns the command-line arguments and the automation environment setting into launch options. The
 * automation argument is the only one accepted, and it takes effect only when the setting is
 * exactly "1"; any other argument, or the flag without that setting, leaves a refusal text for the
 * caller to report.
 */
#include <cstring>

#include "automation.hpp"

namespace korvel::desktop {

bool isTestRun(const char* setting) { return setting && std::strcmp(setting, "1") == 0; }

LaunchOptions parseLaunchOptions(const std::vector<std::string>& arguments, const char* setting) {
  LaunchOptions options;
  for (const std::string& argument : arguments) {
    if (argument == kAutomationArgument) {
      options.automation = true;
    } else {
      return {.automation = false, .refusal = "unknown argument: " + argument};
    }
  }
  if (options.automation && !isTestRun(setting)) {
    options.automation = false;
    options.refusal = std::string(kAutomationArgument) + " is for test runs only; it needs " +
                      kAutomationSetting + "=1 in the environment";
  }
  return options;
}

}  // namespace korvel::desktop
