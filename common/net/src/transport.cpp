/*
 * ServerTransport forwards each call to server_ by connection id and adds no logic of its own; the
 * frame is moved through to send.
 */
#include "korvel/net/transport.hpp"

namespace korvel::net {

bool ServerTransport::send(ConnectionId id, SharedFrame frame) { return server_.send(id, std::move(frame)); }

std::size_t ServerTransport::queued_bytes(ConnectionId id) const { return server_.queued_bytes(id); }

void ServerTransport::close(ConnectionId id, std::uint16_t code, const std::string& reason) {
  server_.close(id, code, reason);
}

}  // namespace korvel::net
