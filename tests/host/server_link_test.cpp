// Two real servers on 127.0.0.1 with no relay and no discovery, as on a LAN without the
// Internet: the stored tickets are all they have to find each other after a restart.
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using korvel::testing::ApiClient;
using korvel::testing::ServerDevice;
using korvel::testing::ServerProgram;
using korvel::testing::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using korvel::testing::scaled;
const std::chrono::milliseconds kReachLimit = scaled(5s);

// What `from`'s status says of its one paired device: nothing before it is listed.
std::optional<bool> peer_ok(ApiClient& api) {
  auto st = api.call(json{{"type", "core_status"}}, "core_status", 10s);
  if (!st || !(*st)["link"].is_object() || !(*st)["link"]["devices"].is_array()) return std::nullopt;
  for (const auto& d : (*st)["link"]["devices"]) {
    if (d.is_object()) return d.value("ok", false);
  }
  return std::nullopt;
}

// Waits until `from`'s check of its paired device ends with `ok`, asking for checks as
// the window's «check now» does. The time it took, or nothing after `limit`.
std::optional<std::chrono::milliseconds> until_peer(ServerDevice& from, bool ok, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  std::optional<ApiClient> api;
  while (Clock::now() - start < limit) {
    if (!api) {
      auto c = ApiClient::connect(from.dir());
      if (c) api.emplace(std::move(*c));
    }
    if (api && api->send(json{{"type", "link_ping"}})) {
      const auto asked = Clock::now();
      while (Clock::now() - asked < scaled(1s)) {
        if (peer_ok(*api) == ok) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        std::this_thread::sleep_for(50ms);
      }
    } else {
      api.reset();
      std::this_thread::sleep_for(50ms);
    }
  }
  return std::nullopt;
}

uint16_t link_port(const ServerDevice& d) {
  return static_cast<uint16_t>(std::stoul(korvel::testing::read_file(d.dir() / "link.port")));
}

class PairedServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.wait_online()) << a_.program().err();
    ASSERT_TRUE(b_.wait_online()) << b_.program().err();
    ASSERT_OK(korvel::testing::pair_devices(a_, b_));
    ASSERT_TRUE(until_peer(a_, true, scaled(30s))) << a_.program().err();
    ASSERT_TRUE(until_peer(b_, true, scaled(30s))) << b_.program().err();
  }

  // Kills `d` and waits until `other` has seen it gone, so that the next "ok" is a check
  // of the new run.
  void stop(ServerDevice& d, ServerDevice& other) {
    d.kill();
    ASSERT_TRUE(until_peer(other, false, scaled(60s))) << other.program().err();
  }

  // Both directions answer within the limit, counted from the (re)start of `started`.
  void expect_reach(ServerDevice& x, ServerDevice& y, Clock::time_point started, const char* what,
                    std::chrono::milliseconds limit = kReachLimit) {
    for (ServerDevice* d : {&x, &y}) {
      const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      const auto took = until_peer(*d, true, std::max(left, std::chrono::milliseconds(1)));
      EXPECT_TRUE(took) << what << ": " << d->program().err();
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      std::printf("[figure] %s: %s reached its peer %lld ms after the restart\n", what, d == &a_ ? "A" : "B",
                  static_cast<long long>(since.count()));
    }
  }

  TempDir tmp_;
  ServerDevice a_{tmp_, "a"}, b_{tmp_, "b"};
};

TEST_F(PairedServersTest, ReachEachOtherWithinSecondsAfterEachRestartInTurnAndBothTogether) {
  const uint16_t port_a = link_port(a_), port_b = link_port(b_);

  stop(b_, a_);
  auto started = Clock::now();
  b_.restart();
  expect_reach(a_, b_, started, "B restarted");
  EXPECT_EQ(link_port(b_), port_b);

  stop(a_, b_);
  started = Clock::now();
  a_.restart();
  expect_reach(a_, b_, started, "A restarted");
  EXPECT_EQ(link_port(a_), port_a);

  a_.kill();
  b_.kill();
  started = Clock::now();
  a_.restart();
  b_.restart();
  expect_reach(a_, b_, started, "both restarted");
  EXPECT_EQ(link_port(a_), port_a);
  EXPECT_EQ(link_port(b_), port_b);
}

TEST_F(PairedServersTest, ABusyLastPortGivesANewOneAndThePairingRecoversThroughTheOtherSide) {
  const uint16_t old_port = link_port(b_);
  stop(b_, a_);
  // Another program took B's port while B was down; it swallows what A sends there.
  asio::io_context ioc;
  asio::ip::udp::socket squatter(ioc, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), old_port));
  const auto started = Clock::now();
  b_.restart();
  // B still knows where A is and calls; A learns B's new address from that call (A's
  // first check may still be dialling the old port then, so A may need a second one).
  expect_reach(b_, a_, started, "B on a new port", scaled(30s));
  EXPECT_NE(link_port(b_), old_port);
}

// The pair subcommand on a server that paired outward: the code of its pair.txt is no
// longer accepted, so it is not shown.
TEST_F(PairedServersTest, PairShowsNoUsedCode) {
  EXPECT_TRUE(fs::exists(b_.dir() / "pair.txt"));
  ServerProgram pair(tmp_, {"pair", "--data-dir", b_.dir().string()}, "pair-b");
  EXPECT_EQ(pair.wait_exit(), 2);
  EXPECT_EQ(pair.out().rfind("Сервер уже привязан к владельцу.", 0), 0u) << pair.out();
  EXPECT_EQ(pair.out().find("?pair="), std::string::npos);
  EXPECT_NE(pair.out().find("«Устройства» → «Добавить»"), std::string::npos);
}

// No relay or discovery answers (the relay address names a port that takes connections
// and never says a word): the server waits at most its 30 s for the endpoint to be on line,
// then shows the code it has.
TEST(ServerFirstRunTest, HeadlessServerShowsItsPairingCodeAfterItsWaitWhenNoServiceAnswers) {
  TempDir tmp;
  asio::io_context ioc;
  asio::ip::tcp::acceptor silent(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string url = fmt::format("https://127.0.0.1:{}", silent.local_endpoint().port());
  const auto started = Clock::now();
  ServerProgram server(tmp, {"--headless", "--data-dir", (tmp / "data").string()}, "server",
                       {"KORVEL_RELAY_URL=" + url, "KORVEL_DISCOVERY_URL=" + url});
  ASSERT_TRUE(server.stdout_has("?pair=", 60s)) << server.err();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  std::printf("[figure] pairing code on standard output %lld ms after start\n", static_cast<long long>(took.count()));
  EXPECT_GE(took, 29s) << "the code came before the wait for the endpoint ended";
  EXPECT_LE(took, 30s + scaled(10s)) << server.err();
  EXPECT_NE(server.out().find("Korvel Veko: сервер ещё не привязан к владельцу."), std::string::npos);
  const std::string file = korvel::testing::read_file(tmp / "data" / "pair.txt");
  EXPECT_NE(file.find("?pair="), std::string::npos);
  EXPECT_NE(server.out().find(file.substr(0, file.size() - 1)), std::string::npos);
}

}  // namespace
}  // namespace korvel
