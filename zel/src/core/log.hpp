#pragma once
// Diagnostics: one line per event on standard error, prefixed "[korvel] ".
// Writes to a closed or discarded stderr are ignored.

#include <string_view>

namespace korvel::zel {
void log_line(std::string_view text);
}
