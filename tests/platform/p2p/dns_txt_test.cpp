// Address records in DNS TXT records, served by dnsmasq on 127.0.0.1.
#include "platform/p2p/dns_txt.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "platform/p2p/discovery.h"
#include "platform/p2p/endpoint.h"
#include "tests/platform/p2p/discovery_test_util.h"
#include "tests/platform/p2p/p2p_test_util.h"
#include "tests/platform/p2p/relay_test_util.h"
#include "tests/support/test_util.h"

// Starts a real dnsmasq process with chosen TXT records and checks how signed address records are
// found through it, first with a discovery client alone and then with an endpoint that connects by
// id. The records go into a configuration written once, so they have to exist before the process
// is constructed, and its address is usable only once it reports that it runs. Tests that need
// dnsmasq skip when it is not installed. The timeout and bad-address checks need only a local UDP
// socket that stays silent.
extern char** environ;

namespace korvel::p2p {
namespace {

using namespace std::chrono_literals;
using testing::bind_endpoint;
using testing::echo_streams;
using testing::eventually;
using testing::handler;
using testing::Loop;
using testing::round_trip;
using testing::ScopedEnv;

constexpr std::string_view kZone = "nodes.korvel.test";
constexpr std::string_view kAlpn = "korvel/test/1";

// Looks in fixed places instead of PATH, since the sbin directories are often not in an ordinary
// user's PATH. An empty result makes the tests skip, not fail.
std::optional<std::string> dnsmasq_path() {
  for (const char* p : {"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq", "/sbin/dnsmasq"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

// A free port on 127.0.0.1 for UDP and TCP at the moment of asking.
uint16_t free_port() {
  asio::io_context io;
  // Port 0 lets the kernel choose. The socket closes on return, so another process may take the
  // port before dnsmasq binds it; the Dnsmasq constructor therefore tries again with a new one.
  asio::ip::udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

// One TXT record's text in a dnsmasq configuration line: strings of at most 255 bytes,
// quoted, with '"' and '\' escaped.
std::string txt_strings(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    // Cuts by raw bytes: a text of 600 bytes becomes strings of 255, 255 and 90. An empty text
    // gives an empty result, without even a pair of quotes.
    std::string_view part = text.substr(0, 255);
    text.remove_prefix(part.size());
    if (!out.empty()) out += ',';
    out += '"';
    for (char c : part) {
      // Escaping comes after the cut, so the added backslashes do not count towards the 255 bytes
      // of a string.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

// dnsmasq serving the given TXT records of the zone on 127.0.0.1 at a high port, with no
// upstream and no hosts file, in the foreground; stopped by the destructor.
class Dnsmasq {
 public:
  // `records`: (name, record text); a name may repeat for several records.
  Dnsmasq(const std::string& binary, const std::vector<std::pair<std::string, std::string>>& records) {
    // The zone is local: names without records are NXDOMAIN rather than refused.
    std::string conf = fmt::format("local=/{}/\ntxt-record=probe.{},\"up\"\n", kZone, kZone);
    // One directive per line: a line break inside a record text is not escaped and would end the
    // directive early, so texts must be single-line.
    for (const auto& [name, text] : records) conf += "txt-record=" + name + "," + txt_strings(text) + "\n";
    conf_ = dir_ / "dnsmasq.conf";
    korvel::testing::write_file(conf_, conf);
    // pid_ stays at -1 until a start succeeds, which ends the loop. Each attempt asks for a new
    // port, as the last one may have been taken. After five failures running() is false.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(binary, free_port());
  }
  ~Dnsmasq() {
    // The check matters: kill() with -1 would signal every process the user may signal. Waiting
    // reaps the child and also keeps the temporary directory, a member destroyed after this body,
    // in place until dnsmasq has ended.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  // What dnsmasq wrote when it did not start.
  const std::string& log() const { return log_; }
  // The port is 0 until a start has succeeded, so check running() first.
  std::string server() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  // Spawns one process and polls it until it answers. pid_ and port_ are set only on success; on
  // every other path the child, if there was one, has been reaped before the return.
  void start(const std::string& binary, uint16_t port) {
    std::vector<std::string> args = {binary,
                                     "--no-daemon",
                                     fmt::format("--port={}", port),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--pid-file=",
                                     fmt::format("--conf-file={}", conf_.string())};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not grow or change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string log = (dir_ / "dnsmasq.log").string();
    // Appending keeps the output of earlier attempts, so the log of a failed start covers all of
    // them.
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return;
    // Ready once it answers; gone at once when the port was taken meanwhile. The probe's
    // loop lives as long as this object: a blocking-pool thread may still be dropping its
    // copy of the loop's strand just after the last lookup returned.
    Loop& loop = probe_loop_;
    DnsTxtOptions o;
    o.servers = {fmt::format("127.0.0.1:{}", port)};
    // Short, so that a probe sent before dnsmasq listens uses up little of the 10 s allowed below.
    o.timeout = 500ms;
    bool exited = false;
    bool up = eventually(
        [&] {
          int status = 0;
          // A child that has ended is reaped here, and returning true stops the polling at once.
          // So `up` is true in this case as well, and `exited` has to be tested beside it.
          if (::waitpid(pid, &status, WNOHANG) == pid) return exited = true;
          return loop.run(lookup_txt("probe." + std::string(kZone), o)).has_value();
        },
        10s);
    if (exited || !up) {
      log_ = korvel::testing::read_file(log);
      // A child that is alive but never answered is unknown to the destructor, because pid_ is not
      // set yet; it has to be killed and reaped here. One that exited is already reaped, and its
      // pid may belong to another process by now.
      if (!exited) {
        int status = 0;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
      return;
    }
    pid_ = pid;
    port_ = port;
  }

  Loop probe_loop_{1};
  korvel::testing::TempDir dir_;
  std::filesystem::path conf_;
  std::string log_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The long relay URL pushes the record text over 255 bytes, so lookups have to join several
// strings. Only the port varies, which lets a test tell two records of one node apart.
NodeAddr addr_on_port(uint16_t port) {
  NodeAddr a;
  a.relay_url = "https://relay.example.org/with/a/longer/path/so/the/record/needs/two/strings";
  a.direct = {SocketAddr(asio::ip::make_address("192.0.2.7"), port),
              SocketAddr(asio::ip::make_address("2001:db8::7"), port)};
  return a;
}

// Zone and server go in as options here, while the endpoint test below hands them over through
// environment variables.
std::shared_ptr<DiscoveryClient> dns_client(const Dnsmasq& dns) {
  DiscoveryClientOptions o;
  o.dns_zone = std::string(kZone);
  o.dns_servers = {dns.server()};
  auto c = DiscoveryClient::create("", std::move(o));
  EXPECT_OK(c);
  return *c;
}

TEST(DnsTxtTest, NewestRecordIsFoundAndRecordsOfOtherKeysAreRefused) {
  auto binary = dnsmasq_path();
  if (!binary) GTEST_SKIP() << "dnsmasq is not installed (package dnsmasq-base)";
  std::int64_t now = default_clock()->unix_ms();
  SecretKey key = SecretKey::generate();
  // The node restarted on a new port: the old record is still served beside the new one.
  AddressRecord before = AddressRecord::make(key, addr_on_port(4000), uint64_t(now - 1000), now - 1000, 600s);
  // One second newer than `before`, in sequence number and in time. Both are well inside their 600
  // s, so the older one must lose by its age and not by having expired.
  AddressRecord after = AddressRecord::make(key, addr_on_port(4100), uint64_t(now), now, 600s);
  ASSERT_GT(after.to_text().size(), 255u) << "the record should need more than one string";

  SecretKey other = SecretKey::generate();
  SecretKey foreign_owner = SecretKey::generate();
  SecretKey claimed_owner = SecretKey::generate();
  // Validly signed by `other`, but served below under the name of foreign_owner.
  AddressRecord foreign = AddressRecord::make(other, addr_on_port(4200), 1, now, 600s);
  json::Json claimed = *json::parse(foreign.to_text());
  // The id is replaced after signing: the record now names the owner it is served under, while the
  // signature is still that of `other`.
  claimed["id"] = claimed_owner.public_key().to_hex();

  Dnsmasq dns(*binary, {
                           {discovery_dns_name(key.public_key(), kZone), before.to_text()},
                           {discovery_dns_name(key.public_key(), kZone), after.to_text()},
                           {discovery_dns_name(foreign_owner.public_key(), kZone), foreign.to_text()},
                           {discovery_dns_name(claimed_owner.public_key(), kZone), json::dump_canonical(claimed)},
                       });
  ASSERT_TRUE(dns.running()) << "dnsmasq did not start: " << dns.log();

  Loop loop;
  auto found = loop.run(dns_client(dns)->lookup(key.public_key()));
  ASSERT_OK(found);
  EXPECT_EQ(found->seq, after.seq);
  EXPECT_EQ(found->addr, after.addr);

  struct Case {
    const char* name;
    NodeId id;
    ErrorKind kind;
  } cases[] = {
      {"another node's record", foreign_owner.public_key(), ErrorKind::kCrypto},
      {"claims the owner but signed by another key", claimed_owner.public_key(), ErrorKind::kCrypto},
      {"no record", SecretKey::generate().public_key(), ErrorKind::kNotFound},
  };
  // The first two ids have a record that must be refused, the last has none at all. The different
  // error kinds keep a forged record from passing as a missing one.
  for (const auto& c : cases) {
    auto r = loop.run(dns_client(dns)->lookup(c.id));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().long_text();
    if (c.kind == ErrorKind::kCrypto) {
      EXPECT_NE(r.error().long_text().find("запись адреса отвергнута"), std::string::npos) << r.error().long_text();
    }
  }
}

TEST(DnsTxtTest, SilentServerTimesOutAndBadServersAreRefused) {
  Loop loop;
  asio::io_context io;
  // The socket is bound but never read, so the query is taken in without any reply or
  // port-unreachable error, and the lookup has to run into its own timeout.
  asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});  // never answers
  DnsTxtOptions o;
  o.servers = {fmt::format("127.0.0.1:{}", silent.local_endpoint().port())};
  o.timeout = 400ms;
  auto started = std::chrono::steady_clock::now();
  auto r = loop.run(lookup_txt("x." + std::string(kZone), o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout) << r.error().long_text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, korvel::testing::scaled(5s));

  // In turn a host name, port zero, an IPv4 address in brackets, an IPv6 address without them, and
  // a port that is not a number. Each must fail as invalid, not as a timeout.
  for (const char* bad : {"localhost:53", "127.0.0.1:0", "[127.0.0.1]:53", "::1:53", "1.2.3.4:x"}) {
    DnsTxtOptions b;
    b.servers = {bad};
    auto e = loop.run(lookup_txt("x." + std::string(kZone), b));
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().kind(), ErrorKind::kInvalid) << bad;
  }
  // The zone has 9 characters and the dot before it makes 10, which leaves 52 for the part made
  // from the key.
  EXPECT_EQ(discovery_dns_name(SecretKey::generate().public_key(), "z.example").size(), 52u + 10u);
}

TEST(EndpointDnsTest, RestartedNodeIsReachedByIdAloneThroughDns) {
  auto binary = dnsmasq_path();
  if (!binary) GTEST_SKIP() << "dnsmasq is not installed (package dnsmasq-base)";
  Loop loop;
  SecretKey key = SecretKey::generate();
  EndpointConfig sc = testing::loopback_config();
  // Both server endpoints below use this key, so the node keeps its id while its port changes.
  sc.secret_key = key;
  uint16_t first_port = 0;
  {
    Endpoint first = bind_endpoint(loop, sc);
    first_port = first.node_addr().direct.at(0).port();
    loop.run(first.close());
  }
  Endpoint server = bind_endpoint(loop, sc);
  auto router = Router::builder(server, loop.ex()).accept(std::string(kAlpn), handler(echo_streams)).spawn();
  ASSERT_OK(router);
  uint16_t port = server.node_addr().direct.at(0).port();
  // With the same port again the stale address would still work, and the connect would prove
  // nothing about DNS.
  ASSERT_NE(port, first_port);
  std::int64_t now = default_clock()->unix_ms();
  Dnsmasq dns(*binary, {{discovery_dns_name(key.public_key(), kZone),
                         AddressRecord::make(key, server.node_addr(), uint64_t(now), now, 600s).to_text()}});
  ASSERT_TRUE(dns.running()) << "dnsmasq did not start: " << dns.log();

  // Both variables are set before the client is created and, being declared earlier, are unset
  // only after it is destroyed.
  ScopedEnv zone("KORVEL_DISCOVERY_DNS_ZONE", std::string(kZone));
  ScopedEnv resolver("KORVEL_DNS_SERVER", dns.server());
  Endpoint client = bind_endpoint(loop, testing::loopback_config());
  // Gives the client the address from before the restart, so that it starts with a stale entry for
  // this id and not with none.
  client.add_node_addr(NodeAddr{key.public_key(), std::nullopt,
                                {SocketAddr(asio::ip::make_address("127.0.0.1"), first_port)}});
  NodeAddr by_id;
  by_id.id = key.public_key();
  auto conn = loop.run(client.connect(by_id, std::string(kAlpn)), 30s);
  ASSERT_OK(conn);
  // The port shows which address won: the stale entry has first_port, and only the DNS record
  // carries this one.
  EXPECT_EQ(conn->remote_address().port(), port);
  auto echoed = loop.run(round_trip(*conn, "через DNS"));
  ASSERT_OK(echoed);
  EXPECT_EQ(*echoed, "через DNS");
  conn->close(0, "");
}

}  // namespace
}  // namespace korvel::p2p
