// Window queries and the five window actions the page's own title bar needs.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "korvel_launcher.hpp"
#include "main_window.hpp"

namespace korvel::desktop {

// Runs on the GTK thread. Unknown names answer an error.
CommandOutcome runWindowCommand(const MainWindow& main, std::string_view command,
                                const nlohmann::json& args);

}  // namespace korvel::desktop
