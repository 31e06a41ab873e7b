#pragma once
// What the service asks of the relay side. run.cpp connects it once the
// service has started; a service without it (tests, fuzzing) runs local only.

#include <string>
#include <utility>

#include "korvel/net/server.hpp"

namespace korvel::zel {

class RelayHooks {
 public:
  virtual ~RelayHooks() = default;
  // The link as relay_status reports it: "connected", "connecting" or "disconnected".
  virtual std::string link_status() const = 0;
  // relay_toggle changed the publication setting.
  virtual void publication_changed(bool enabled) = 0;
  // A relay client's create_pane made a pane: the relay places it in its layout.
  virtual void pane_created(net::ConnectionId client, const std::string& pane_id, const std::string& window_id,
                            const std::string& frame_id) = 0;
  virtual void pane_exited(const std::string& pane_id) = 0;
  // The zel's label changed: the directory shows the new one.
  virtual void label_changed(const std::string& label) = 0;
  // {recovery phrase, base64 PNG of the key's QR code} for key_info.
  virtual std::pair<std::string, std::string> key_info() = 0;
};

}  // namespace korvel::zel
