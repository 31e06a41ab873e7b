#pragma once
// The korvel service: client records, the message handler table, the layout
// authority and the panes, all kept on one event loop. The network server
// and the tests talk to it through ServerHandler and Transport.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "korvel/net/server.hpp"
#include "korvel/net/transport.hpp"

namespace korvel::zel {

class ZelConfig;
class RelayHooks;
using net::Transport;

struct ServiceOptions {
  std::filesystem::path home;        // the user's home; state lives in home/.korvel
  unsigned short port = 8080;
  std::string executable;            // this program, for the background-service unit
  bool start_first_pane = true;      // first start: a shell in "Session 1" / "Window 1"
  bool persist = true;               // write session meta and settings to disk
  bool system_changes = true;        // may install or remove the background-service unit
  bool start_programs = true;        // may start panes (off under the fuzzer: it would run commands)
};

class Service : public net::ServerHandler {
 public:
  Service(ServiceOptions options, ZelConfig& config);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void attach(Transport* transport);
  // Loads the stored layout and starts the first pane when there is none.
  void start();
  // Stops the panes, flushes pending disk writes.
  void shutdown();

  net::HttpResponse on_http(const net::HttpRequest& request) override;
  void on_open(net::ConnectionId id, const net::HttpRequest& upgrade) override;
  void on_message(net::ConnectionId id, net::Frame frame) override;
  void on_close(net::ConnectionId id) override;

  // Runs one frame through the handler table and waits for it (fuzzing).
  void handle_now(net::ConnectionId id, net::Frame frame);
  // A JSON summary for `korvel status`.
  std::string status_json();
  // `korvel notify`: a JSON request {pane, level, title, text}; answers {"ok":true} or {"error":...}.
  std::string notify_json(const std::string& request);

  struct State;

  // Connects the relay side, once, after start().
  void set_relay(RelayHooks* relay);
  // Runs `fn` on the service loop (link messages that change the service's state).
  void post(std::function<void(State&)> fn);

 private:
  std::unique_ptr<State> s_;
};

}  // namespace korvel::zel
