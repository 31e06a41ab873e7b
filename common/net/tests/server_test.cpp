/*
 * Drives a live Server over real sockets with WsClient and http_request. ServerTest starts a
 * server with an origin allow-list and a 64 KiB frame limit. Its TestHandler echoes frames, sends
 * bursts of large frames for ordering checks, and sends a last frame before closing. The tests
 * cover upgrade origin policy, CORS headers, small frames passing queued large ones unless they
 * share a key, per-connection size limits, and close ordering. A second handler answers HTTP from
 * its own threads and closes sockets with custom codes.
 */
#include "korvel/net/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "korvel/net/client.hpp"

using namespace korvel::net;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAllowed = "http://localhost:5173";

// Echo server: "burst:<key>" answers with large frames and then a small one.
class TestHandler : public ServerHandler {
 public:
  Server* server = nullptr;
  std::atomic<int> closes{0};
  HttpResponse on_http(const HttpRequest& r) override {
    // Copies the `name` query value into the body as it is; the CORS test expects the %20 already
    // decoded to a space.
    if (r.path == "/hello") return {200, "application/json", R"({"q":")" + r.query_param("name") + "\"}"};
    return {404, "application/json", R"({"error":"not found"})"};
  }
  void on_open(ConnectionId, const HttpRequest&) override {}
  void on_message(ConnectionId id, Frame f) override {
    // A "burst:<key>" message gets twelve 1 MiB binary frames keyed 5, then one small text frame
    // keyed with the number after the colon.
    if (f.data.rfind("burst:", 0) == 0) {
      std::uint64_t key = std::stoull(f.data.substr(6));
      for (int i = 0; i < 12; ++i)
        server->send(id, std::make_shared<Frame>(Frame{FrameKind::binary, std::string(1 << 20, 'L'), 5}));
      server->send(id, std::make_shared<Frame>(Frame{FrameKind::text, "small", key}));
      return;
    }
    // After four large frames and a small "last" frame, the handler asks the server to close with
    // code 1012. The close test expects every one of these frames to arrive first.
    if (f.data == "bye") {
      // A last word behind large frames, then a close.
      for (int i = 0; i < 4; ++i)
        server->send(id, std::make_shared<Frame>(Frame{FrameKind::binary, std::string(1 << 20, 'L'), 0}));
      server->send(id, std::make_shared<Frame>(Frame{FrameKind::text, "last", 0}));
      server->close(id, 1012, "restarting");
      return;
    }
    // Any other frame is echoed back unchanged.
    server->send(id, std::make_shared<Frame>(std::move(f)));
  }
  void on_close(ConnectionId) override { ++closes; }
};

struct ServerTest : ::testing::Test {
  TestHandler handler;
  std::unique_ptr<Server> server;
  void SetUp() override {
    ServerOptions o;
    o.allowed_origins = {"zel://localhost", kAllowed};
    // 1 << 16 is 64 KiB, the largest incoming frame a connection may send.
    o.max_frame_bytes = 1 << 16;
    o.log_prefix = "[test] ";
    server = std::make_unique<Server>(o, handler);
    // The handler sends through this pointer from its callbacks, so it is set before start().
    handler.server = server.get();
    server->start();
  }
  // Origin defaults to empty, and the origin test shows an empty origin is accepted.
  ClientOptions client(std::string origin = {}) {
    ClientOptions c;
    c.port = server->port();
    c.origin = std::move(origin);
    return c;
  }
};

}  // namespace

TEST_F(ServerTest, UpgradeOriginPolicy) {
  struct Case {
    std::string origin;
    int refused_status;  // 0: accepted
  };
  // An empty origin and the two listed origins upgrade. Any other origin is refused with 403,
  // including the literal "null" and the allowed host on another port.
  const Case cases[] = {{"", 0}, {"zel://localhost", 0}, {kAllowed, 0}, {"http://evil.example", 403},
                        {"null", 403}, {"http://localhost:5174", 403}};
  for (const auto& c : cases) {
    // An accepted upgrade must echo "x" and expect status 0. A refused one throws
    // HandshakeRefused, whose HTTP status is compared instead.
    try {
      WsClient ws(client(c.origin));
      ws.send_text("x");
      auto f = ws.read(2s);
      ASSERT_TRUE(f.has_value()) << c.origin;
      EXPECT_EQ(f->data, "x");
      EXPECT_EQ(c.refused_status, 0) << c.origin;
    } catch (const HandshakeRefused& e) {
      EXPECT_EQ(e.status(), c.refused_status) << c.origin;
    }
  }
}

TEST_F(ServerTest, CorsOnlyForAllowedOrigins) {
  struct Case {
    std::string method, origin;
    int status;
    std::string allow_origin;
  };
  const Case cases[] = {
      {"GET", "", 200, ""},
      {"GET", kAllowed, 200, kAllowed},
      {"GET", "zel://localhost", 200, "zel://localhost"},
      {"GET", "http://evil.example", 403, ""},
      {"OPTIONS", kAllowed, 204, kAllowed},
      {"OPTIONS", "http://evil.example", 403, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    // An OPTIONS request with Access-Control-Request-Method is a CORS preflight, answered 204 for
    // an allowed origin.
    if (c.method == "OPTIONS") h.emplace_back("Access-Control-Request-Method", "POST");
    auto r = http_request("127.0.0.1", server->port(), c.method, "/hello?name=a%20b", h);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.origin;
    EXPECT_EQ(r.header("access-control-allow-origin"), c.allow_origin) << c.method << " " << c.origin;
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"q":"a b"})");
    }
  }
}

TEST_F(ServerTest, SmallFramePassesQueuedLargeOnesUnlessOrdered) {
  struct Case {
    std::uint64_t key;
    int small_position;  // index at which "small" arrives
  };
  // Key 5 is the large frames' key: the small frame must stay behind them.
  const Case cases[] = {{0, 1}, {9, 1}, {5, 12}};
  for (const auto& c : cases) {
    WsClient ws(client());
    ws.send_text("burst:" + std::to_string(c.key));
    int position = -1;
    // Thirteen reads: twelve large frames and the small one.
    for (int i = 0; i < 13; ++i) {
      auto f = ws.read(5s);
      ASSERT_TRUE(f.has_value());
      if (f->data == "small") position = i;
    }
    EXPECT_EQ(position, c.small_position) << "key " << c.key;
  }
}

TEST_F(ServerTest, OversizedFrameClosesOnlyThatConnection) {
  // This second connection is opened first, so it is already live when the oversized frame closes
  // the other.
  WsClient other(client());
  {
    WsClient big(client());
    // 1 << 17 is 128 KiB, twice max_frame_bytes.
    big.send_binary(std::string(1 << 17, 'x'));
    EXPECT_THROW(
        {
          for (int i = 0; i < 10; ++i) big.read(1s);
        },
        ConnectionClosed);
  }
  other.send_text("still here");
  auto f = other.read(2s);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->data, "still here");
}

namespace {

// Answers HTTP from its own thread, adds headers, and closes sockets with a code on request.
class AsyncHandler : public ServerHandler {
 public:
  Server* server = nullptr;
  std::vector<std::thread> threads;
  // Joins the answering threads so none outlives the handler that created them.
  ~AsyncHandler() override {
    for (auto& t : threads) t.join();
  }
  HttpResponse on_http(const HttpRequest&) override { return {500, "application/json", "{}"}; }
  void on_http_async(const HttpRequest& r, Responder respond) override {
    // r and respond are captured by value because the thread runs after on_http_async returns.
    threads.emplace_back([r, respond] {
      std::this_thread::sleep_for(20ms);
      HttpResponse out{200, "text/plain", "late " + r.path};
      // Two Set-Cookie headers with the same name; the test counts both to show neither is merged
      // or dropped.
      out.headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Location", "/x"}};
      respond(out);
      respond(HttpResponse{500, "text/plain", "twice"});  // only the first answer counts
    });
  }
  void on_open(ConnectionId id, const HttpRequest& r) override {
    // Closing from on_open with 4003 lets the test check that a custom close code reaches the
    // client.
    if (r.query_param("close") == "4003") server->close(id, 4003, "go away");
  }
  void on_message(ConnectionId, Frame) override {}
  void on_close(ConnectionId) override {}
};

}  // namespace

TEST(ServerAsync, AnswersFromAnotherThreadWithHeadersAndClosesWithCodes) {
  AsyncHandler handler;
  ServerOptions o;
  o.allowed_origins = {kAllowed};
  // With credentials allowed, responses to an allowed origin carry
  // access-control-allow-credentials: true.
  o.allow_credentials = true;
  o.ws_path = "/a/ws";
  o.extra_ws_paths = {"/b/ws"};
  Server server(o, handler);
  handler.server = &server;
  server.start();

  auto r = http_request("127.0.0.1", server.port(), "GET", "/p", {{"Origin", kAllowed}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "late /p");
  EXPECT_EQ(r.header("location"), "/x");
  int cookies = 0;
  // Header names are compared in lower case, as the response stores them.
  for (const auto& [k, v] : r.headers) cookies += k == "set-cookie";
  EXPECT_EQ(cookies, 2);
  EXPECT_EQ(r.header("access-control-allow-credentials"), "true");

  struct Case {
    std::string path;
    int refused;  // 0: upgraded
  };
  // Only ws_path and extra_ws_paths upgrade, so /c/ws gets 404.
  for (const Case& c : {Case{"/a/ws", 0}, Case{"/b/ws", 0}, Case{"/c/ws", 404}}) {
    ClientOptions co;
    co.port = server.port();
    // The query asks the handler's on_open to close the socket with 4003 right after the upgrade.
    co.path = c.path + "?close=4003";
    try {
      WsClient ws(co);
      EXPECT_EQ(c.refused, 0) << c.path;
      EXPECT_THROW(
          {
            for (int i = 0; i < 20; ++i) ws.read(100ms);
          },
          ConnectionClosed);
      EXPECT_EQ(ws.close_code(), 4003) << c.path;
    } catch (const HandshakeRefused& e) {
      EXPECT_EQ(e.status(), c.refused) << c.path;
    }
  }
}

TEST_F(ServerTest, CloseSendsWhatWasQueuedBeforeIt) {
  // Five rounds give the close more than one chance to overtake the queued frames.
  for (int round = 0; round < 5; ++round) {
    WsClient ws(client());
    ws.send_text("bye");
    std::vector<std::string> got;
    try {
      while (auto f = ws.read(5s)) got.push_back(f->data.size() > 16 ? "large" : f->data);
      FAIL() << "no close";
    } catch (const ConnectionClosed&) {
    }
    // The small frame may pass the large ones (as ever); none is lost to the close.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"large", "large", "large", "large", "last"}));
    EXPECT_EQ(ws.close_code(), 1012);
  }
}
