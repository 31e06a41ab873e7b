/*
 * Holds the fixed table that maps every invoke name to a CommandArea and decides each invoke from
 * it. checkInvoke looks the name up linearly. kOwn commands pass from any window; other areas pass
 * only from the "main" window, and shell process and updater commands never pass. Two string rules
 * sit alongside: which URLs the shell may open and which pages may read the clipboard.
 */
#include "capabilities.hpp"

#include <algorithm>
#include <array>
#include <regex>
#include <utility>

namespace korvel::desktop {
namespace {

using enum CommandArea;

// A linear scan returns the first match, so a duplicate name would shadow the later entry. A new
// command also needs a branch in the bridge's dispatch.
constexpr auto kCommands = std::to_array<std::pair<std::string_view, CommandArea>>({
    {"check_korvel", kOwn},
    {"start_korvel", kOwn},
    {"app_name", kApplication},
    {"app_version", kApplication},
    {"app_identifier", kApplication},
    {"window_title", kWindowQuery},
    {"window_inner_size", kWindowQuery},
    {"window_outer_size", kWindowQuery},
    {"window_outer_position", kWindowQuery},
    {"window_scale_factor", kWindowQuery},
    {"window_is_maximized", kWindowQuery},
    {"window_is_minimized", kWindowQuery},
    {"window_is_fullscreen", kWindowQuery},
    {"window_is_focused", kWindowQuery},
    {"window_is_visible", kWindowQuery},
    {"window_is_decorated", kWindowQuery},
    {"window_is_resizable", kWindowQuery},
    {"window_is_closable", kWindowQuery},
    {"window_minimize", kWindowAction},
    {"window_toggle_maximize", kWindowAction},
    {"window_close", kWindowAction},
    {"window_start_dragging", kWindowAction},
    {"window_set_fullscreen", kWindowAction},
    {"notification_is_permission_granted", kNotification},
    {"notification_request_permission", kNotification},
    {"notification_notify", kNotification},
    {"shell_open", kShellOpen},
    {"shell_execute", kShellProcess},
    {"shell_spawn", kShellProcess},
    {"shell_kill", kShellProcess},
    {"shell_stdin_write", kShellProcess},
    {"updater_check", kUpdater},
    {"updater_download", kUpdater},
    {"updater_install", kUpdater},
    {"updater_download_and_install", kUpdater},
});

}  // namespace

InvokeVerdict checkInvoke(std::string_view command, std::string_view window_label) {
  InvokeVerdict verdict;
  const auto* found = std::find_if(kCommands.begin(), kCommands.end(),
                                   [&](const auto& entry) { return entry.first == command; });
  // An unknown name leaves area at its default kOwn, but allowed stays false, so callers must test
  // allowed before area.
  if (found == kCommands.end()) {
    verdict.error = "command " + std::string(command) + " not found";
    return verdict;
  }
  verdict.area = found->second;
  // kOwn skips the window-label check entirely.
  if (verdict.area == kOwn) {
    verdict.allowed = true;
    return verdict;
  }
  const bool permitted_area = verdict.area != kShellProcess && verdict.area != kUpdater;
  // "shell_spawn" from "main" fails here with "shell_spawn not allowed by the capability set
  // korvel-desktop".
  if (window_label != kMainWindowLabel || !permitted_area) {
    verdict.error = std::string(command) + " not allowed by the capability set " +
                    std::string(kCapabilitySetName);
    return verdict;
  }
  verdict.allowed = true;
  return verdict;
}

bool shellOpenAllowed(std::string_view url) {
  static const std::regex kRule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(url.begin(), url.end(), kRule);
}

bool clipboardReadAllowed(std::string_view page_uri) {
  constexpr std::string_view kOwnPages = "zel://localhost/";
  return page_uri.starts_with(kOwnPages);
}

}  // namespace korvel::desktop
