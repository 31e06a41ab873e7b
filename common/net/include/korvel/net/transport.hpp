#pragma once
// Where a service's outgoing frames go: the WebSocket server, a split between
// local and relay clients, or nowhere (fuzzing). Sending only queues.

#include <cstddef>
#include <cstdint>
#include <string>

#include "korvel/net/server.hpp"

namespace korvel::net {

class Transport {
 public:
  static constexpr std::uint16_t kNormalClose = 1000;

  virtual ~Transport() = default;
  // False when the connection is gone.
  virtual bool send(ConnectionId id, SharedFrame frame) = 0;
  // Bytes queued on the connection and not yet written (0 when gone).
  virtual std::size_t queued_bytes(ConnectionId id) const = 0;
  virtual void close(ConnectionId id, std::uint16_t code = kNormalClose, const std::string& reason = {}) = 0;
};

// Frames go straight to the server's connections.
class ServerTransport : public Transport {
 public:
  explicit ServerTransport(Server& server) : server_(server) {}
  bool send(ConnectionId id, SharedFrame frame) override;
  std::size_t queued_bytes(ConnectionId id) const override;
  void close(ConnectionId id, std::uint16_t code = kNormalClose, const std::string& reason = {}) override;

 private:
  Server& server_;
};

}  // namespace korvel::net
