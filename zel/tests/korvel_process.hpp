#pragma once
// Test fixture: the real korvel executable with a temporary HOME on a free
// port, and a WebSocket client that speaks its JSON messages.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/net/client.hpp"
#include "korvel/testing/service_process.hpp"

namespace korvel::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

using testing::free_port;
using testing::TempDir;

class KorvelProcess {
 public:
  // Starts korvel with HOME=home and KORVEL_PORT=port, standard input closed
  // and standard output discarded; waits until the port answers. `env` adds
  // NAME=value settings (KORVEL_TEST_* ones are otherwise not passed on). Unless `env`
  // sets PATH, a stand-in xdg-open comes first on it and appends each URL it is given to
  // <home>/.test-bin/opened.log.
  KorvelProcess(std::filesystem::path home, unsigned short port, bool wait_ready = true,
                std::vector<std::string> env = {});
  ~KorvelProcess();

  unsigned short port() const { return port_; }
  const std::filesystem::path& home() const { return home_; }
  pid_t pid() const { return process_.pid(); }
  // Exit status once it has ended within `timeout`, else nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) { return process_.wait_exit(timeout); }
  bool running() { return process_.running(); }
  void stop() { process_.stop(); }  // SIGTERM, then SIGKILL after 5 s
  std::string stderr_text() const { return process_.stderr_text(); }

 private:
  std::filesystem::path home_;
  unsigned short port_;
  testing::ServiceProcess process_;
};

// Runs `korvel <args>` to completion; returns {exit status, stdout}.
std::pair<int, std::string> run_korvel(const std::filesystem::path& home, const std::vector<std::string>& args);

class Client {
 public:
  explicit Client(unsigned short port, std::string origin = {});
  void send(const json& message);
  void send_raw_text(const std::string& text);
  void send_raw_binary(const std::string& bytes);
  // Next decoded message, or nullopt after the timeout.
  std::optional<json> next(std::chrono::milliseconds timeout = 5s);
  // Reads until a message satisfies `pred` (others are dropped); nullopt on timeout.
  std::optional<json> wait_for(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout = 10s);
  std::optional<json> wait_type(const std::string& type, std::chrono::milliseconds timeout = 10s);
  // hello + refresh, returning the first tree, pane_list and session_meta.
  struct State {
    json tree, pane_list, session_meta;
  };
  State hello_refresh(const std::string& client_id);
  net::WsClient& ws() { return *ws_; }

 private:
  std::unique_ptr<net::WsClient> ws_;
};

// Text of one wire row (cells array): characters, blanks for missing ones.
std::string row_text(const json& cells);

}  // namespace korvel::test
