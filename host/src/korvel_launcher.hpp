// The host's two own commands: is the local service set up on this machine,
// and start it as a detached side program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvel::desktop {

// Either a JSON value text or an error text for the page.
struct CommandOutcome {
  bool ok = false;
  std::string value_json;
  std::string error;

  static CommandOutcome success(std::string json) { return {true, std::move(json), {}}; }
  static CommandOutcome failure(std::string text) { return {false, {}, std::move(text)}; }
};

// $HOME when set and not empty, else the password database; nullopt when neither.
std::optional<std::filesystem::path> userHomeDirectory();

// true when <home>/.korvel/zel.json can be examined, false otherwise.
CommandOutcome checkKorvel(const std::optional<std::filesystem::path>& home);

// The side program `korvel` in the directory of the running executable.
std::optional<std::filesystem::path> sideProgramPath(std::string* reason);

// Starts `program` with no arguments, this process's environment and working
// directory, in its own session so it outlives the host; its standard input
// is a pipe already closed and its output goes nowhere, so it never blocks.
// Answers null once the program is executing.
CommandOutcome startKorvel(const std::optional<std::filesystem::path>& program,
                           const std::string& resolve_error);

}  // namespace korvel::desktop
