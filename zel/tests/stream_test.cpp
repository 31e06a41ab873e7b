// The screen stream against a reader that falls behind. A slow reader cannot be
// made to order on loopback (socket buffers absorb megabytes), so the transport
// here reports its queue as full or empty on demand; the pane and shell are real.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "korvel/net/frame_codec.hpp"
#include "korvel_process.hpp"
#include "core/service.hpp"
#include "settings/zel_config.hpp"

using namespace korvel::test;

namespace {

// Test transport that decodes and records every frame the service sends, and reports its send
// queue as full or empty depending on a flag the test flips.
class ScriptedTransport : public korvel::zel::Transport {
 public:
  // Flipped by the test thread while service threads read it through queued_bytes, hence atomic.
  std::atomic<bool> congested{false};
  // Always reports success; a frame that fails to decode is silently not recorded.
  bool send(korvel::net::ConnectionId, korvel::net::SharedFrame frame) override {
    auto m = korvel::net::decode_frame(*frame);
    std::lock_guard lock(mu_);
    if (m) messages_.push_back(std::move(*m));
    return true;
  }
  // A congested queue reports 64 MiB (64 << 20 = 67108864 bytes), otherwise zero, so the service
  // sees either a hopelessly backed-up reader or an idle one.
  std::size_t queued_bytes(korvel::net::ConnectionId) const override { return congested ? (64u << 20) : 0; }
  void close(korvel::net::ConnectionId, std::uint16_t, const std::string&) override {}

  // Drains under the lock, leaving an empty vector, so each message is returned by exactly one
  // call.
  std::vector<json> take() {
    std::lock_guard lock(mu_);
    return std::exchange(messages_, {});
  }

 private:
  std::mutex mu_;
  std::vector<json> messages_;
};

// Only a "full" screen counts; "cells" updates never match here, so the final check looks for a
// complete repaint.
bool shows(const json& m, const std::string& line) {
  const json* rows = nullptr;
  if (m.value("type", "") == "full") rows = &m["grid"];
  if (!rows) return false;
  for (const auto& r : *rows)
    if (row_text(r) == line) return true;
  return false;
}

}  // namespace

TEST(KorvelStream, AReaderThatFellBehindGetsTheLatestScreenNotABacklog) {
  TempDir home;
  // The pane's shell reads the environment's HOME and SHELL: keep it quick and quiet.
  setenv("HOME", home.path().c_str(), 1);
  setenv("SHELL", "/bin/sh", 1);
  korvel::zel::ZelConfig config(home.path() / ".korvel");
  korvel::zel::ServiceOptions o;
  o.home = home.path();
  o.persist = false;
  o.system_changes = false;
  ScriptedTransport transport;
  korvel::zel::Service service(o, config);
  service.attach(&transport);
  service.start();
  auto text = [](const json& j) { return korvel::net::Frame{korvel::net::FrameKind::text, j.dump(), 0}; };
  // Every message goes through connection id 1, the same connection the transport records for.
  service.handle_now(1, text({{"type", "hello"}, {"client_id", "slow"}}));
  service.handle_now(1, text({{"type", "canvas_active"},
                              {"panes", {{{"id", "1"}, {"rows", 24}, {"cols", 80}}}},
                              {"reason", "interactive"}}));
  // Polls every 20 ms, keeping all messages taken so far, and returns the success flag with
  // everything seen, even after a timeout.
  auto wait_until = [&](const std::function<bool(const std::vector<json>&)>& done, std::chrono::seconds limit) {
    std::vector<json> seen;
    bool ok = false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& m : transport.take()) seen.push_back(std::move(m));
      if (done(seen)) {
        ok = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::make_pair(ok, seen);
  };
  auto first = wait_until([](const auto& s) {
    for (const auto& m : s) if (m.value("type", "") == "full") return true;
    return false;
  }, 10s);
  ASSERT_TRUE(first.first) << "no first screen";
  // The shell joins READ''Y into READY, so only the command's output, not the echoed keystrokes,
  // can match below.
  service.handle_now(1, text({{"type", "input"}, {"pane_id", "1"}, {"data", "echo READ''Y\r"}}));
  auto ready = wait_until([](const auto& s) {
    for (const auto& m : s)
      if (m.value("type", "") == "cells")
        for (const auto& r : m["rows"])
          if (row_text(r["cells"]).find("READY") != std::string::npos) return true;
    return false;
  }, 10s);
  ASSERT_TRUE(ready.first) << "the shell did not answer";

  transport.congested = true;
  // The same quoting trick yields ENDX; 50000 lines of seq produce far more screen changes than
  // one frame can hold.
  service.handle_now(1, text({{"type", "input"}, {"pane_id", "1"}, {"data", "seq 1 50000; echo END''X\r"}}));
  std::this_thread::sleep_for(3s);
  std::size_t screen_frames = 0;
  for (const auto& m : transport.take()) {
    std::string t = m.value("type", "");
    if (t == "cells" || t == "full") ++screen_frames;
  }
  // While the queue reads as full, no screen frame of either kind may be sent.
  EXPECT_EQ(screen_frames, 0u) << "frames were sent to a reader whose queue is full";

  transport.congested = false;
  auto after = wait_until([](const auto& s) {
    for (const auto& m : s) if (shows(m, "ENDX")) return true;
    return false;
  }, 10s);
  std::size_t until_latest = 0;
  bool found = false;
  ASSERT_TRUE(after.first) << "the final screen never came";
  // Counts screen frames up to and including the first one showing ENDX; other message types are
  // skipped.
  for (const auto& m : after.second) {
    std::string t = m.value("type", "");
    if (t != "cells" && t != "full") continue;
    ++until_latest;
    if (shows(m, "ENDX")) {
      found = true;
      break;
    }
  }
  ASSERT_TRUE(found) << "the final screen never came";
  // Exactly one means the first screen frame after the queue drained was already the latest
  // screen.
  EXPECT_EQ(until_latest, 1u) << "the latest screen came after stale ones";
  service.shutdown();
}
