#pragma once
// The clients that reach this zel through the relay: one record per relay
// conn id, each with its own encryption state. Frames from a client are
// decrypted here and handed to the service like a local client's; frames the
// service sends a relay client are encrypted here (clear-list types excepted).
// The handshake and grant messages are answered here and never reach the
// service's handler table.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/net/frame.hpp"
#include "korvel/net/server.hpp"

namespace korvel::zel {

class ZelKeys;

// Relay clients share the service's connection ids; this bit marks theirs.
inline constexpr net::ConnectionId kRelayConnBit = net::ConnectionId{1} << 62;
inline bool is_relay_conn(net::ConnectionId id) { return (id & kRelayConnBit) != 0; }

class RelayClients {
 public:
  struct Callbacks {
    // Into the service, as for a local socket.
    std::function<void(net::ConnectionId)> opened;
    std::function<void(net::ConnectionId, net::Frame)> message;
    std::function<void(net::ConnectionId)> closed;
    // A text frame to one client through the link.
    std::function<void(const std::string& conn, std::string text)> send;
  };

  RelayClients(ZelKeys& keys, Callbacks callbacks);
  ~RelayClients();

  // From the link.
  void open(const std::string& conn);
  void close(const std::string& conn);
  void frame(const std::string& conn, bool binary, std::string payload);
  void close_all();  // the link went down; the relay replays the clients still attached

  // From the service: one frame for one relay client. False when it is gone.
  bool send(net::ConnectionId id, const net::SharedFrame& frame);
  std::optional<std::string> conn_of(net::ConnectionId id) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::zel
