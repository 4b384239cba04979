// Two hosts behind masquerading NATs reach each other, first through a relay and then
// directly. The test builds its own network namespaces (it needs root):
//
//   h1 (192.168.1.2) ─ nat1 (masquerade, 10.99.1.2) ─┐
//                                                     r (10.99.1.1, 10.99.2.1): korvel-relay
//   h2 (192.168.2.2) ─ nat2 (masquerade, 10.99.2.2) ─┘
//
// The relay program runs in r; the endpoints run in h1 and h2 as children of this test
// binary (the RelayNetnsChild test, which does nothing unless started that way).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/p2p/endpoint.h"
#include "tests/platform/p2p/p2p_test_util.h"
#include "tests/platform/p2p/relay_test_util.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

extern char** environ;

namespace korvel::p2p {
namespace {

using namespace std::chrono_literals;
using testing::build_dir;
using testing::Child;

constexpr std::string_view kAlpn = "korvel/netns/1";

// Two lowercase digits for each byte, so 0a ff becomes "0aff"; unhex() turns it back in the child
// process.
std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::optional<std::vector<uint8_t>> unhex(std::string_view s) {
  // An odd length cannot be whole bytes. An empty string passes and gives an empty vector.
  if (s.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    unsigned v;
    if (sscanf(std::string(s.substr(i, 2)).c_str(), "%02x", &v) != 1) return std::nullopt;
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

bool run(const std::vector<std::string>& argv) { return korvel::testing::run_program(argv).has_value(); }

// The namespaces and links of the picture above; removed again on destruction.
class Topology {
 public:
  Topology() {
    // The process id keeps runs side by side apart: process 4711 gets kr4711-r, kr4711-h1 and so
    // on.
    std::string tag = std::to_string(getpid());
    for (const char* n : {"r", "n1", "n2", "h1", "h2"}) names_[n] = fmt::format("kr{}-{}", tag, n);
  }
  ~Topology() {
    // Tries all five names however far build() got; a name that was never added just makes the
    // command fail, and the result is ignored. Interfaces inside a namespace go away with it.
    for (const auto& [k, ns] : names_) run({"ip", "netns", "del", ns});
  }
  // `k` must be one of the five short names, since operator[] would add an unknown one with an
  // empty value.
  const std::string& ns(const std::string& k) { return names_[k]; }

  bool build() {
    // All namespaces have to exist before link() can place the two ends of a pair in them.
    for (const auto& [k, n] : names_) {
      if (!run({"ip", "netns", "add", n})) return false;
      made_ = true;
      if (!exec(k, {"ip", "link", "set", "lo", "up"})) return false;
    }
    // The order matters: a default route is accepted only once its gateway lies in the subnet of
    // an interface that is up. The chain stops at the first failure, and the test then skips. r
    // gets no route to the 192.168 networks, so a host is visible there only under its NAT's outer
    // address.
    return link("r", "r1", "10.99.1.1/24", "n1", "n1o", "10.99.1.2/24") &&
           link("r", "r2", "10.99.2.1/24", "n2", "n2o", "10.99.2.2/24") &&
           link("n1", "n1i", "192.168.1.1/24", "h1", "h1e", "192.168.1.2/24") &&
           link("n2", "n2i", "192.168.2.1/24", "h2", "h2e", "192.168.2.2/24") &&
           exec("n1", {"ip", "route", "add", "default", "via", "10.99.1.1"}) &&
           exec("n2", {"ip", "route", "add", "default", "via", "10.99.2.1"}) &&
           exec("h1", {"ip", "route", "add", "default", "via", "192.168.1.1"}) &&
           exec("h2", {"ip", "route", "add", "default", "via", "192.168.2.1"}) && nat("n1", "n1o") &&
           nat("n2", "n2o") && exec("r", {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  }

  bool exec(const std::string& k, std::vector<std::string> argv) {
    // exec("n1", {"ip", "route", ...}) runs `ip netns exec kr4711-n1 ip route ...`.
    std::vector<std::string> full = {"ip", "netns", "exec", names_[k]};
    full.insert(full.end(), argv.begin(), argv.end());
    return run(full);
  }

 private:
  bool link(const std::string& a, const std::string& ia, const std::string& addr_a, const std::string& b,
            const std::string& ib, const std::string& addr_b) {
    // Each end is created right inside its namespace, so the short interface names never appear in
    // the host's own network.
    return run({"ip", "link", "add", ia, "netns", names_[a], "type", "veth", "peer", "name", ib, "netns",
                names_[b]}) &&
           exec(a, {"ip", "addr", "add", addr_a, "dev", ia}) && exec(b, {"ip", "addr", "add", addr_b, "dev", ib}) &&
           exec(a, {"ip", "link", "set", ia, "up"}) && exec(b, {"ip", "link", "set", ib, "up"});
  }
  bool nat(const std::string& k, const std::string& out) {
    return exec(k, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}) &&
           exec(k, {"nft", "add", "table", "ip", "knat"}) &&
           exec(k, {"nft", "add", "chain", "ip", "knat", "post", "{", "type", "nat", "hook", "postrouting",
                    "priority", "100", ";", "}"}) &&
           exec(k, {"nft", "add", "rule", "ip", "knat", "post", "oifname", out, "masquerade"});
  }

  std::map<std::string, std::string> names_;
  bool made_ = false;
};

TEST(RelayNetnsTest, HostsBehindNatConnectThroughRelayThenDirectly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  std::string relay_bin = build_dir() + "/host/korvel-relay";
  if (!std::filesystem::exists(relay_bin)) GTEST_SKIP() << "korvel-relay not built";
  // Declared before the child processes, so it is destroyed after them and the namespaces are not
  // deleted under running programs.
  Topology topo;
  if (!topo.build()) GTEST_SKIP() << "network namespaces with nft are not available here";

  korvel::testing::TempDir dir;
  std::string ca = (dir / "relay.pem").string();
  Child relay({"ip", "netns", "exec", topo.ns("r"), relay_bin, "--listen", "10.99.1.1:0", "--self-signed",
               "10.99.1.1", "--cert-out", ca},
              {});
  ASSERT_TRUE(relay.started());
  auto line = relay.line("url=", 10s);
  ASSERT_TRUE(line) << relay.output();
  // Skips the four characters of "url=" and takes everything up to the next space, or the rest of
  // the line if there is none.
  std::string url = line->substr(4, line->find(' ') - 4);

  SecretKey server_key = SecretKey::generate();
  SecretKey client_key = SecretKey::generate();
  // Resolved here because inside `ip netns exec` the link would point to the ip program and not to
  // this test binary.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> common = {"KORVEL_NETNS_RELAY=" + url, "KORVEL_NETNS_CA=" + ca};
  // Both roles get the server's public key as the peer, but only the client dials it. The secret
  // travels as a hex seed, so each child rebuilds the very key made here.
  auto env = [&](const char* role, const SecretKey& key) {
    auto e = common;
    e.push_back(std::string("KORVEL_NETNS_ROLE=") + role);
    e.push_back("KORVEL_NETNS_SEED=" + hex(key.seed()));
    e.push_back("KORVEL_NETNS_PEER=" + server_key.public_key().to_hex());
    return e;
  };
  Child server({"ip", "netns", "exec", topo.ns("h2"), self, "--gtest_filter=RelayNetnsChild.Run"},
               env("server", server_key));
  ASSERT_TRUE(server.started());
  // The client may start only now: before READY the server is not yet known to the relay, and a
  // connection by id would find nobody there.
  ASSERT_TRUE(server.line("READY", 20s)) << server.output();
  Child client({"ip", "netns", "exec", topo.ns("h1"), self, "--gtest_filter=RelayNetnsChild.Run"},
               env("client", client_key));
  ASSERT_TRUE(client.started());
  auto result = client.line("RESULT", 45s);
  ASSERT_TRUE(result) << client.output();
  EXPECT_EQ(*result, "RESULT first=relay then=direct") << client.output();
  // The child's assertions, such as the echoed text, reach this test only through its exit code.
  EXPECT_EQ(client.wait_exit(10s), 0) << client.output();
}

// The endpoint side, run inside a namespace by the test above.
TEST(RelayNetnsChild, Run) {
  const char* role = std::getenv("KORVEL_NETNS_ROLE");
  if (!role) GTEST_SKIP() << "started by RelayNetnsTest only";
  // The remaining variables are read without a null check, so whoever sets the role has to set
  // them all, as env() does.
  auto seed = unhex(std::getenv("KORVEL_NETNS_SEED"));
  ASSERT_TRUE(seed);
  auto key = SecretKey::from_bytes(*seed);
  ASSERT_OK(key);
  auto peer = NodeId::parse(std::getenv("KORVEL_NETNS_PEER"));
  ASSERT_OK(peer);
  EndpointConfig cfg;
  cfg.secret_key = *key;
  // Listens on all interfaces, because the loopback address of loopback_config() could not be
  // reached from the other namespace.
  cfg.bind_addrs = {SocketAddr(asio::ip::address_v4::any(), 0)};
  cfg.relay_urls = {std::getenv("KORVEL_NETNS_RELAY")};
  cfg.test_relay_ca_file = std::getenv("KORVEL_NETNS_CA");
  testing::Loop loop;
  Endpoint ep = testing::bind_endpoint(loop, cfg);
  ASSERT_TRUE(loop.run(ep.wait_online(15s)));

  if (std::string_view(role) == "server") {
    auto r = Router::builder(ep, loop.ex())
                 .accept(std::string(kAlpn), testing::handler([](Connection c) -> asio::awaitable<void> {
                   for (;;) {
                     // Echoes one stream after another, each up to 1024 bytes, until the
                     // connection ends and accept_bi() fails.
                     auto bi = co_await c.accept_bi();
                     if (!bi) co_return;
                     auto data = co_await bi->second.read_to_end(1024);
                     if (data) (void)co_await bi->first.write_all(std::span<const uint8_t>(*data));
                     (void)bi->first.finish();
                   }
                 }))
                 .spawn();
    ASSERT_OK(r);
    fmt::print("READY\n");
    // Stdout is not a terminal here and is buffered in full, so without the flush READY would stay
    // in the buffer during the sleep.
    std::fflush(stdout);
    std::this_thread::sleep_for(90s);  // ended by the parent long before
    return;
  }

  NodeAddr addr;
  addr.id = *peer;
  // No direct addresses are given, so the first contact has to go through the relay and the direct
  // path must be discovered afterwards.
  addr.relay_url = cfg.relay_urls[0];
  auto conn = loop.run(ep.connect(addr, std::string(kAlpn)), 30s);
  ASSERT_OK(conn);
  // Read right after connecting; any later the connection might already have moved to the direct
  // path.
  std::string first = testing::selected_path(*conn);
  // A timeout does not end the test here: the RESULT line then names the path still in use, and
  // the parent's comparison fails with that text.
  bool direct = testing::eventually([&] { return testing::selected_path(*conn) == "direct"; }, 20s);
  // The closure is a temporary, but it lives until the whole expression ends, and loop.run()
  // blocks inside that expression, so the captured reference to conn stays valid for the
  // coroutine.
  auto echoed = loop.run([&]() -> asio::awaitable<Result<std::string>> {
    auto bi = co_await conn->open_bi();
    if (!bi) co_return fail(bi.error());
    (void)co_await bi->first.write_all("через NAT");
    (void)bi->first.finish();
    auto back = co_await bi->second.read_to_end(1024);
    if (!back) co_return fail(back.error());
    co_return std::string(back->begin(), back->end());
  }());
  EXPECT_OK(echoed);
  for (const auto& p : conn->paths()) {
    // For diagnosis only: the parent waits for the RESULT line and shows these lines when an
    // expectation fails.
    if (auto* d = std::get_if<PathInfo::Direct>(&p.kind)) fmt::print("path {}{}\n", socket_addr_text(d->addr), p.selected ? " *" : "");
  }
  fmt::print("RESULT first={} then={}\n", first, direct ? "direct" : testing::selected_path(*conn));
  std::fflush(stdout);
}

}  // namespace
}  // namespace korvel::p2p
