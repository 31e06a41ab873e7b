// What the page may invoke through the host bridge: the command table of the
// host and the capability set "korvel-desktop", applied to the window "main".
#pragma once

#include <string>
#include <string_view>

namespace korvel::desktop {

enum class CommandArea {
  kOwn,           // check_korvel, start_korvel: outside the capability system
  kApplication,   // name, version, identifier
  kWindowQuery,   // read-only window state
  kWindowAction,  // the five actions the page's own title bar needs
  kNotification,  // permission query and request, show
  kShellOpen,     // a URL in the system browser, under the URL rule
  kShellProcess,  // execute, spawn, kill, stdin: never permitted
  kUpdater,       // configured but never permitted
};

inline constexpr std::string_view kCapabilitySetName = "korvel-desktop";
inline constexpr std::string_view kMainWindowLabel = "main";

struct InvokeVerdict {
  bool allowed = false;
  CommandArea area = CommandArea::kOwn;
  std::string error;  // set when refused or unknown
};

// Decides one invoke before anything runs. `window_label` is the window
// whose page sent it; the capability set applies to "main" only.
InvokeVerdict checkInvoke(std::string_view command, std::string_view window_label);

// The shell's open rule: mail, telephone and web links only.
bool shellOpenAllowed(std::string_view url);

// The clipboard-read rule: the embedded client's own pages (zel://localhost/…)
// may read it, for their "Paste" command; a page navigated to elsewhere may not.
bool clipboardReadAllowed(std::string_view page_uri);

}  // namespace korvel::desktop
