// Fuzz entry: arbitrary bytes as meta commands against a small seeded model. Kept apart from
// the library so a clang-built fuzz target links just this and the library.
#include "korvel/session_meta/fuzz_entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "korvel/session_meta/session_meta.hpp"

namespace {

void mustHold(const korvel::meta::SessionMeta& m, std::int64_t expected_version) {
  std::string broken = korvel::meta::checkInvariants(m.meta());
  if (!broken.empty()) {
    std::fprintf(stderr, "session meta invariant broken: %s\n", broken.c_str());
    std::abort();
  }
  if (m.version() != expected_version) {
    std::fprintf(stderr, "session meta version moved wrongly\n");
    std::abort();
  }
}

}  // namespace

int sessionMetaFuzzOne(const std::uint8_t* data, std::size_t size) {
  using namespace korvel::meta;
  int counter = 0;
  ApplyContext ctx;
  ctx.zel_id = "z1";
  ctx.client_id = "c1";
  ctx.now_ms = 1'700'000'000'000;
  // Short, predictable ids so fuzzed commands can name what earlier ones created.
  ctx.new_id = [&counter] { return "f" + std::to_string(++counter); };
  SessionMeta m;
  m.createDefaultLayout(PaneRef{"z1", "p1"}, ctx);
  m.apply(R"({"action":"split_frame","window_id":"f1","frame_id":"f2","axis":"v"})", ctx);
  m.apply(R"({"action":"upsert_view","view":{"name":"v","layout":{"type":"pane","id":"vf"}}})",
          ctx);

  std::string text(reinterpret_cast<const char*>(data), size);
  auto commands = nlohmann::json::parse(text, nullptr, false);
  if (commands.is_discarded()) {
    auto before = m.version();
    auto r = m.apply(text, ctx);
    mustHold(m, before + (r.ok ? 1 : 0));
    SessionMeta loaded = SessionMeta::load(text);  // the loader must survive it too
    mustHold(loaded, loaded.version());
    return 0;
  }
  if (!commands.is_array()) commands = nlohmann::json::array({commands});
  for (const auto& c : commands) {
    auto before = m.version();
    auto r = m.applyJson(c, ctx);
    mustHold(m, before + (r.ok ? 1 : 0));
    if (c.is_object() && c.contains("pane_id") && c["pane_id"].is_string()) {
      before = m.version();
      auto p = m.placeCreatedPane(
          PanePlacement{"c1", PaneRef{"", c["pane_id"].get<std::string>()}, "", ""}, ctx);
      // A placement bumps the version once when it changed something, never on failure.
      if (m.version() != before && !(p.ok && m.version() == before + 1)) std::abort();
      mustHold(m, m.version());
    }
  }
  SessionMeta loaded = SessionMeta::load(m.save());
  if (loaded.meta() != m.meta()) {
    std::fprintf(stderr, "session meta did not survive save/load\n");
    std::abort();
  }
  SessionMeta fromInput = SessionMeta::load(text);
  mustHold(fromInput, fromInput.version());
  return 0;
}
