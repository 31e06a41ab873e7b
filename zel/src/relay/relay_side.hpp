#pragma once
// Everything between the service and the cloud relay: the link (up while the
// machine is signed in and publication is on), the relay clients with their
// encryption, the link messages, and the transport that sends a frame to a
// local socket or through the link.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "relay/relay_hooks.hpp"
#include "core/service.hpp"

namespace korvel::zel {

class CloudAccount;
class RelayClients;
class RelayLink;
class ZelConfig;
class ZelKeys;

class RelaySide : public RelayHooks {
 public:
  RelaySide(Service& service, CloudAccount& account, ZelKeys& keys, ZelConfig& config, Transport& local);
  ~RelaySide() override;
  RelaySide(const RelaySide&) = delete;
  RelaySide& operator=(const RelaySide&) = delete;

  // The transport to attach to the service: relay clients' frames go through the link.
  Transport& transport();
  // Follows the account from now on: links when signed in and published.
  void start();
  // Says goodbye to the relay and closes the link.
  void stop();

  // RelayHooks
  std::string link_status() const override;
  void publication_changed(bool enabled) override;
  void pane_created(net::ConnectionId client, const std::string& pane_id, const std::string& window_id,
                    const std::string& frame_id) override;
  void pane_exited(const std::string& pane_id) override;
  void label_changed(const std::string& label) override;
  std::pair<std::string, std::string> key_info() override;

 private:
  class Split;
  void update_link();
  void link_message(const std::string& text);
  void link_closed(int code);
  void announce_status();
  void post(std::function<void(Service::State&)> fn);

  Service& service_;
  CloudAccount& account_;
  ZelKeys& keys_;
  ZelConfig& config_;
  std::unique_ptr<RelayClients> clients_;
  std::unique_ptr<RelayLink> link_;
  std::unique_ptr<Split> split_;

  std::mutex mu_;
  bool enabled_ = true;
  bool linking_ = false;  // the link has been started and has not given up
  bool stopped_ = false;
  std::atomic<bool> serving_{true};
  std::string qr_;  // cached base64 PNG
  // Names this run of korvel to the relay: a new one means every pane it knew of is gone.
  const std::string run_id_;
};

}  // namespace korvel::zel
