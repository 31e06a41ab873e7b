// Fatal stops and diagnostics: every line on standard error starts "[korvel] ".
#pragma once

#include <source_location>
#include <string_view>

namespace korvel::desktop {

inline constexpr int kFatalExitStatus = 101;
// Refused arguments: nothing was started.
inline constexpr int kUsageExitStatus = 2;

void logLine(std::string_view text);

[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace korvel::desktop
