/*
 * Writes "[korvel] " lines to standard error, flushing each. fatal appends the caller's file and
 * line and ends the process with status 101 through _Exit, which skips atexit handlers and static
 * destructors.
 */
#include "fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace korvel::desktop {

void logLine(std::string_view text) {
  std::string line = "[korvel] ";
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view message, std::source_location where) {
  std::string line = "[korvel] fatal: ";
  line.append(message);
  line += " (" + std::string(where.file_name()) + ":" + std::to_string(where.line()) + ")\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(kFatalExitStatus);
}

}  // namespace korvel::desktop
