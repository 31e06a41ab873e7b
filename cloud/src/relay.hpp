#pragma once
// The relay: browser clients on /session/ws, zels on /zel/ws (protocol in
// RELAY.md). Forwards client frames to their zel and the zel's answers to one
// client (or all of its clients) without reading encrypted payloads; reads only
// the clear types it must handle; holds each account's session meta.
//
// All of its state sits behind one strand on the server's I/O threads: socket events
// run on it at once when it is free, the HTTP side and the disk loop hand their work
// to it, and it never waits for the disk. Frames leave through Transport::send, which
// only queues.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "korvel/net/server.hpp"
#include "korvel/net/transport.hpp"

namespace korvel::loop {
class EventLoop;
}

namespace korvel::cloud {

class Store;
using loop::EventLoop;
using net::Transport;

struct RelayOptions {
  std::chrono::milliseconds zel_grace{10'000};  // a dropped zel link may come back this long
  std::chrono::milliseconds zel_ping_every{15'000};
  std::size_t max_pending_frames = 256;  // frames held while a socket is authenticated
  std::size_t max_pending_bytes = 8u << 20;
  // Tests only: every frame a client sends towards its zel is appended to this file, to
  // show what a relay could read. Empty (the default) keeps no log.
  std::string test_frame_log;
};

class Relay {
 public:
  Relay(RelayOptions options, Store& store, EventLoop& disk);
  ~Relay();
  // Before the server starts: where frames go, and the strand the relay lives on.
  void attach(Transport* transport, std::unique_ptr<net::Strand> strand);

  // WebSocket events for /session/ws and /zel/ws.
  void on_open(net::ConnectionId id, const net::HttpRequest& upgrade);
  void on_message(net::ConnectionId id, net::Frame frame);
  void on_close(net::ConnectionId id);

  // From the HTTP side (any thread but the server's).
  std::set<std::string> online_zels(std::int64_t account_id);
  // An account-level message (settings, team layout): every client of the account and
  // every zel link of it get it.
  void account_message(std::int64_t account_id, const std::string& message_json);
  void zel_revoked(std::int64_t account_id, const std::string& zel_id);
  void zel_renamed(std::int64_t account_id, const std::string& zel_id, const std::string& label);
  // Tests only (the caller checks the test switch): sends `message_json` to every client
  // of the zel, as a relay that tampers with the link would.
  void test_inject_to_clients(const std::string& zel_id, const std::string& message_json);

  // Planned stop: tells every client and zel, then closes every socket.
  void shutdown_notice();
  // After the server has stopped: writes every account's session meta (on the disk
  // loop) and waits.
  void flush();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  Transport* transport_ = nullptr;
};

}  // namespace korvel::cloud
