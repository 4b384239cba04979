// The stable UDP port: a restarted endpoint binds the port of its last run, so that the
// tickets its peers stored stay valid, and takes a new one only when that one is taken.
#include <sys/socket.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/platform/p2p/p2p_test_util.h"
#include "tests/support/test_util.h"

namespace korvel::p2p {
namespace {

namespace fs = std::filesystem;
using korvel::testing::TempDir;
using korvel::testing::read_file;
using korvel::testing::write_file;
using testing::Loop;

// The ports the endpoint bound, one per family, from its own address.
std::vector<uint16_t> bound_ports(const Endpoint& ep) {
  std::vector<uint16_t> out;
  for (const auto& a : ep.node_addr().direct) out.push_back(a.port());
  return out;
}

EndpointConfig config_with(const fs::path& port_file, std::vector<SocketAddr> binds) {
  EndpointConfig cfg = testing::loopback_config();
  cfg.bind_addrs = std::move(binds);
  cfg.port_file = port_file;
  cfg.watch_network = false;
  return cfg;
}

// Binds, reads the ports, closes.
std::vector<uint16_t> one_run(Loop& loop, const fs::path& port_file, std::vector<SocketAddr> binds) {
  Endpoint ep = testing::bind_endpoint(loop, config_with(port_file, std::move(binds)));
  auto ports = bound_ports(ep);
  loop.run(ep.close());
  return ports;
}

TEST(EndpointStablePortTest, KeepsThePortOfTheLastRunAndMovesOnlyWhenItIsTaken) {
  Loop loop;
  TempDir dir;
  const fs::path file = dir / "link.port";
  const std::vector<SocketAddr> v4 = {SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};

  const auto first = one_run(loop, file, v4);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(read_file(file), std::to_string(first[0]) + "\n");
  EXPECT_EQ(korvel::testing::file_mode(file), 0600u);
  EXPECT_EQ(one_run(loop, file, v4), first);

  // Another program holds the port now: a new one, recorded for the next run.
  asio::io_context ioc;
  asio::ip::udp::socket squatter(ioc, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), first[0]));
  const auto moved = one_run(loop, file, v4);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_NE(moved[0], first[0]);
  EXPECT_EQ(read_file(file), std::to_string(moved[0]) + "\n");
  squatter.close();
  EXPECT_EQ(one_run(loop, file, v4), moved);

  // Both families share the port; an address with its own port keeps it.
  const std::vector<SocketAddr> both = {SocketAddr(asio::ip::make_address("127.0.0.1"), 0),
                                        SocketAddr(asio::ip::make_address("::1"), 0)};
  EXPECT_EQ(one_run(loop, file, both), (std::vector<uint16_t>{moved[0], moved[0]}));
}

TEST(EndpointStablePortTest, ABrokenFileIsMovedAsideAndANewPortRecorded) {
  Loop loop;
  for (const std::string text : {"port", "0\n", "70000", "12 34", ""}) {
    SCOPED_TRACE(text);
    TempDir dir;
    const fs::path file = dir / "link.port";
    write_file(file, text);
    const auto ports = one_run(loop, file, {SocketAddr(asio::ip::make_address("127.0.0.1"), 0)});
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(read_file(file), std::to_string(ports[0]) + "\n");
    size_t aside = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("link.port.broken-")) {
        ++aside;
        EXPECT_EQ(read_file(e.path()), text);
      }
    }
    EXPECT_EQ(aside, 1u);
  }
}

}  // namespace
}  // namespace korvel::p2p
