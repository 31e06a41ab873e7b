// The frame decoder's fuzz entry on the hostile shapes (made by the generator, so
// every run replays them) and on a bounded number of seeded mutations of them.
#include <gtest/gtest.h>

#include <random>

#include "../fuzz/frame_decode_entry.hpp"
#include "korvel/testing/hostile_frames.hpp"

namespace hostile = korvel::testing::hostile;
using korvel::net::fuzz::frame_decode_one;

namespace {

// Builds the seed inputs: each hostile shape from the generator, plus small valid messages so the
// mutations also start from decodable input.
std::vector<std::string> shapes() {
  std::vector<std::string> out;
  // Byte 0 is 0x01 for binary shapes and 0x00 for text ones. The mutations below start at index 1
  // and keep this byte as it is.
  auto binary = [&](const std::string& s) { out.push_back(std::string(1, '\x01') + s); };
  auto text = [&](const std::string& s) { out.push_back(std::string(1, '\x00') + s); };
  binary(hostile::msgpack_nested_arrays(150000));
  binary(hostile::deflated(hostile::msgpack_nested_arrays(150000)));
  binary(hostile::msgpack_nested_arrays(32));
  text(hostile::json_message_nested("zel_settings_patch", "patch", 100000));
  text(hostile::json_message_nested("ping", "id", 32));
  binary(hostile::zero_bomb(8u << 20));
  binary(hostile::layered(9));
  binary(hostile::layered(2));
  binary(hostile::msgpack_nils(1u << 16));
  binary(hostile::msgpack_declared_array(0xffffffffu));
  binary(hostile::msgpack_declared_map(0xffffffffu));
  for (const auto& bad : hostile::not_utf8()) {
    binary(hostile::msgpack_message({{"type", "set_label"}, {"label", bad}}));
    binary(hostile::msgpack_message({{bad, "x"}}));
    text("{\"type\":\"hello\",\"device_label\":\"" + bad + "\"}");
  }
  binary(hostile::msgpack_message({{"type", "input"}, {"pane_id", "1"}, {"data", "ls\r"}}));
  text(R"({"type":"zel_settings_patch","patch":{"auto_update":true,"prefix":"C-a"}})");
  return out;
}

// frame_decode_one returns 0 when an input was handled. Any other value fails the test.
int run(const std::string& input) {
  return frame_decode_one(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

}  // namespace

TEST(FrameDecodeFuzzReplay, HostileShapesAndTheirMutations) {
  auto seeds = shapes();
  for (const auto& s : seeds) EXPECT_EQ(run(s), 0);
  // Mutations of the small shapes: byte flips, cuts and splices, from a fixed seed.
  std::mt19937 rng(1313);
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    // Shapes longer than 4096 bytes are cut to between 4096 and 4159 bytes, which keeps each
    // mutation cheap.
    if (s.size() > 4096) s.resize(4096 + rng() % 64);
    switch (rng() % 3) {
      case 0:
        for (int k = 0; k < 4; ++k) s[1 + rng() % (s.size() - 1)] = static_cast<char>(rng());
        break;
      case 1:
        // Cuts to a length from 1 to the current size, so at least the kind byte survives.
        s.resize(1 + rng() % s.size());
        break;
      default: {
        const std::string& other = seeds[rng() % seeds.size()];
        std::size_t at = 1 + rng() % (s.size() - 1);
        // The splice keeps s up to `at` and appends at most 512 bytes of another seed, leaving out
        // that seed's kind byte.
        s = s.substr(0, at) + other.substr(1, std::min<std::size_t>(other.size() - 1, 512));
      }
    }
    ASSERT_EQ(run(s), 0);
  }
}
