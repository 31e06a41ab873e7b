#pragma once
// Opens a web page in the user's browser through the desktop's standard opener.

#include <chrono>
#include <string>

namespace korvel::zel {

// Runs `xdg-open <url>` (found on PATH) for an http(s) URL. True when it succeeded, or
// is still running after `wait` (some openers stay in the foreground with the browser);
// false when the URL is not a web link, no opener exists, or it failed (no display).
bool open_in_browser(const std::string& url, std::chrono::milliseconds wait = std::chrono::seconds(3));

}  // namespace korvel::zel
