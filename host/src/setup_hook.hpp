// Runs once after the main window and its webview exist and before the event
// loop: empties GTK's title bar, shows the window, switches X11 frame sync
// off and arms the optional latch probe.
#pragma once

#include <map>
#include <string>

#include "main_window.hpp"

namespace korvel::desktop {

// Windows by label; the hook looks up "main".
using WindowRegistry = std::map<std::string, MainWindow>;

void runSetupHook(const WindowRegistry& windows);

}  // namespace korvel::desktop
