// Feeds arbitrary frames to the message handler table, as one client would.
// The service must answer or drop every one of them and never crash.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/service.hpp"
#include "settings/zel_config.hpp"

namespace {

class NullTransport : public korvel::zel::Transport {
 public:
  bool send(korvel::net::ConnectionId, korvel::net::SharedFrame) override { return true; }
  std::size_t queued_bytes(korvel::net::ConnectionId) const override { return 0; }
  void close(korvel::net::ConnectionId, std::uint16_t, const std::string&) override {}
};

struct Harness {
  std::filesystem::path dir;
  std::unique_ptr<korvel::zel::ZelConfig> config;
  std::unique_ptr<korvel::zel::Service> service;
  NullTransport transport;
  Harness() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-fuzz-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    config = std::make_unique<korvel::zel::ZelConfig>(dir / ".korvel");
    korvel::zel::ServiceOptions o;
    o.home = dir;
    o.start_first_pane = false;  // no shells: the fuzzer would type into them
    o.persist = false;
    o.system_changes = false;  // never install a real background service
    o.start_programs = false;  // create_pane would run whatever command the fuzzer made up
    service = std::make_unique<korvel::zel::Service>(o, *config);
    service->attach(&transport);
    service->start();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  if (size == 0) return 0;
  // First byte picks the frame kind and one of two clients.
  korvel::net::Frame f;
  f.kind = (data[0] & 1) ? korvel::net::FrameKind::binary : korvel::net::FrameKind::text;
  f.data.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  h.service->handle_now(1 + ((data[0] >> 1) & 1), std::move(f));
  return 0;
}
