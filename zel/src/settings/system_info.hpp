#pragma once
// What this machine really has: login shell, background-service state,
// agent tools on PATH. Anything that runs a program or touches the disk is
// called off the socket threads.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvel::zel {

std::string os_name();  // "linux"
std::string login_shell();
std::string korvel_version();
// Absolute path of a program found on PATH, or empty.
std::string find_on_path(const std::string& program);

struct CommandResult {
  int exit_code = -1;  // -1: could not run or timed out
  std::string output;  // stdout and stderr
};
CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds{5000});

struct ServiceState {
  bool installed = false;
  bool active = false;
  std::string error;  // set when an asked-for action could not be done
};

// Background service as a systemd user unit.
class BackgroundService {
 public:
  explicit BackgroundService(std::filesystem::path home);
  std::filesystem::path unit_file() const;
  bool user_manager_available() const;
  ServiceState status() const;
  ServiceState install(const std::string& executable);
  ServiceState uninstall();

 private:
  std::filesystem::path home_;
};

struct ToolEvent {
  std::string kind;  // "attention", "completion" or other
  std::string description;
};

struct ToolInfo {
  std::string name;
  std::string program;  // looked up on PATH
  bool detected = false;
  bool installed = false;
  bool update_available = false;
  std::vector<ToolEvent> events;
};

// The agent tools this korvel knows how to hook, with detection done now.
std::vector<ToolInfo> detect_tools();

}  // namespace korvel::zel
