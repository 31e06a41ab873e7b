#pragma once
// The WebSocket from this zel to the cloud relay (/zel/ws): connects,
// reconnects with backoff, and carries link messages (text frames) and
// client data frames (binary: kind, conn id, the client's frame). The Beast
// code lives in relay_link.cpp on the link's own I/O thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korvel::zel {

class RelayLink {
 public:
  struct Callbacks {
    std::function<void()> opened;                  // upgraded: send zel_hello now
    std::function<void(std::string text)> message;  // a link message
    std::function<void(std::string conn, bool binary, std::string payload)> data;
    // The socket is gone (close code, 0 without one). Called before any reconnect.
    std::function<void(int code)> closed;
  };
  enum class State { stopped, connecting, connected };

  RelayLink(std::string host, unsigned short port, std::string zel_id, Callbacks callbacks);
  ~RelayLink();
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  // Connects (or reconnects at once) with this token and keeps the link up.
  void start(std::string token);
  // Sends what is queued, closes, and stays down until start().
  void stop();

  void send_text(std::string text);
  // One frame for client `conn` ("*": every client of this zel).
  void send_data(std::string_view conn, bool binary, std::string_view payload);
  std::size_t queued_bytes() const;
  State state() const;

  // Reconnect delays: 500 ms doubling to 5 s; a planned relay restart waits 1 s.
  // These close codes end linking until start() is called again.
  static bool is_final_close(int code) { return code == 4001 || code == 4003 || code == 4000 || code == 1008; }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvel::zel
