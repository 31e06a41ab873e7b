#pragma once
// A real service executable started for a test or a benchmark: its own
// environment, standard input closed, standard error kept in a file.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

// A loopback port nobody listens on right now.
unsigned short free_port();

// A fresh temporary directory, removed when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "korvel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ServiceOptions {
  std::filesystem::path exe;
  std::vector<std::string> args;
  // Variables of this process left out of the child's environment, by prefix.
  std::vector<std::string> drop_env_prefixes;
  // "NAME=value" entries added after the inherited ones; each replaces an inherited
  // variable of its name.
  std::vector<std::string> env;
  std::filesystem::path stderr_path;
};

class ServiceProcess {
 public:
  explicit ServiceProcess(const ServiceOptions& options);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Exit status (128 + signal for a signal) once it ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }
  // SIGTERM, then SIGKILL when it has not ended within `grace`.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  void terminate();  // SIGTERM without waiting
  void crash();      // SIGKILL and wait
  std::string stderr_text() const;

  // Waits until GET /health on `port` answers 200; throws with the service's
  // standard error when it exits first or never answers.
  void wait_healthy(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  std::string name_;
  pid_t pid_ = -1;
  std::filesystem::path stderr_path_;
  std::optional<int> status_;
};

// Resident memory of a process in KiB, from /proc; -1 when it cannot be read.
long resident_kib(pid_t pid);

}  // namespace korvel::testing
