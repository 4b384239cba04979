#include "core/link/default_server.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "core/diag.h"
#include "core/link/framed.h"
#include "platform/p2p/discovery.h"
#include "tests/platform/p2p/p2p_test_util.h"
#include "tests/platform/p2p/relay_test_util.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using json::Json;
using p2p::testing::eventually;

constexpr const char* kSetting = "KORVEL_DEFAULT_SERVER";
// Stops at the opening parenthesis because the reason that follows varies, for example
// "(таймаут)".
constexpr std::string_view kFallbackLine = "сервер svc.test: по известному адресу не вышло (";

std::string table_text(const std::string& id, const std::string& direct = "", const std::string& relay = "") {
  // Empty fields keep their commas, so later fields hold their position: an id of "ab" with only a
  // relay "u" gives "svc.test,ab,,u".
  return "svc.test," + id + "," + direct + "," + relay;
}

int lines_with(std::string_view part) {
  int n = 0;
  // A line adds at most one, however often the text occurs in it. The log is shared by the
  // process, so counts are meaningful only from the diag_clear in SetUp onwards.
  for (const auto& line : diag_lines()) n += line.find(part) != std::string::npos;
  return n;
}

std::string fallback_line() {
  for (const auto& line : diag_lines()) {
    if (line.find(kFallbackLine) != std::string::npos) return line;
  }
  return "";
}

// A "korvel/svc/1" node: counts connections, keeps each request's body text and answers
// as the test sets it.
class StandIn : public p2p::ProtocolHandler {
 public:
  enum class Mode {
    kEcho,          // {"ok":true,"t":<the request's t>}
    kFixed,         // `fixed`
    kSilent,        // no answer; notes how the client let go of the stream
    kCloseInstead,  // closes the connection instead of answering
    kSite,          // {} and then the stream's further bytes echoed back
  };

  std::string debug_name() const override { return "svc stand-in"; }

  asio::awaitable<void> accept(p2p::Connection c) override {
    ++connections;
    {
      // The inner block ends the lock before the first co_await, so the mutex is not held while
      // the coroutine is suspended. The stored copy is what close_all later closes from the test
      // thread.
      std::lock_guard lock(mu_);
      conns_.push_back(c);
    }
    for (;;) {
      auto bi = co_await c.accept_bi();
      if (!bi) co_return;
      // Streams of one connection are served one after another: the next is accepted only when
      // serve has returned. A failed accept_bi, as after a close, ends the handler.
      co_await serve(c, std::move(*bi));
    }
  }

  // The connections kept here hold the endpoint, which holds this handler.
  void shutdown() override {
    std::lock_guard lock(mu_);
    conns_.clear();
  }

  // Mode and answer change together under the lock. Leaving out the answer resets it to null. A
  // request whose body has already been recorded keeps the mode it was given.
  void set_mode(Mode m, Json answer = Json()) {
    std::lock_guard lock(mu_);
    mode_ = m;
    fixed_ = std::move(answer);
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  void close_all(std::string_view reason) {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c.close(0, reason);
  }

  std::atomic<int> connections{0};
  OneShot<std::string> released;  // kSilent: "stopped <code>, end" once the client let go

 private:
  asio::awaitable<void> serve(p2p::Connection& c, p2p::BiStream bi) {
    auto head = co_await bi.second.read_exact(4);
    if (!head) co_return;
    // The length prefix is big-endian: bytes 0, 0, 1, 2 mean 258. Widening to size_t before
    // shifting keeps a top byte of 128 or more from overflowing an int.
    std::size_t n = (std::size_t{(*head)[0]} << 24) | (std::size_t{(*head)[1]} << 16) |
                    (std::size_t{(*head)[2]} << 8) | std::size_t{(*head)[3]};
    auto body = co_await bi.second.read_exact(n);
    if (!body) co_return;
    std::string text(body->begin(), body->end());
    Mode mode;
    Json answer;
    {
      // Takes a snapshot of mode and answer while recording the body, so the sends below run
      // without the lock and a set_mode in the meantime cannot mix two settings.
      std::lock_guard lock(mu_);
      bodies_.push_back(text);
      mode = mode_;
      answer = fixed_;
    }
    if (mode == Mode::kEcho) {
      auto request = json::parse(text);
      // A body that does not parse, or has no "t", is answered with a null "t" instead of being
      // dropped.
      answer = Json{{"ok", true}, {"t", request && request->contains("t") ? request->at("t") : Json()}};
    }
    switch (mode) {
      case Mode::kEcho:
      case Mode::kFixed:
        (void)co_await send_json(bi.first, answer);
        break;
      case Mode::kSilent: {
        // Waits first for the client to stop this side's sending half, then reads the other half
        // to its end. A client that lets go of both cleanly yields "stopped 0, end"; a failed wait
        // or one without a code prints "?", and a failed read or leftover bytes print "no end".
        auto stopped = co_await bi.first.stopped();
        auto rest = co_await bi.second.read_to_end(1024);
        released.set(fmt::format("stopped {}, {}", stopped && *stopped ? std::to_string(**stopped) : "?",
                                 rest && rest->empty() ? "end" : "no end"));
        break;
      }
      case Mode::kCloseInstead:
        c.close(0, "restart");
        break;
      case Mode::kSite: {
        (void)co_await send_json(bi.first, Json::object());
        // Nothing is echoed until the client finishes its half, so a client that waits for the
        // echo without finishing would wait along with this handler. The finish after the write is
        // what ends the client's own read.
        auto rest = co_await bi.second.read_to_end(1 << 20);
        if (!rest) break;
        (void)co_await bi.first.write_all(std::span<const uint8_t>(*rest));
        (void)bi.first.finish();
        break;
      }
    }
  }

  // Guards mode_, fixed_, bodies_ and conns_, which the handler and the test thread both use.
  // connections is atomic and stays outside it.
  std::mutex mu_;
  Mode mode_ = Mode::kEcho;
  Json fixed_;
  std::vector<std::string> bodies_;
  std::vector<p2p::Connection> conns_;
};

// The client on a runtime of its own (its clock real or moved by hand); the stand-in node,
// a relay with discovery and a silent UDP port on a separate loop.
class DefaultServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    diag_clear();
    make_runtime(nullptr);
  }
  void TearDown() override {
    // The variable belongs to the process and would leak into the next test. The client endpoints
    // are closed next, while their runtime can still run the closing coroutine; the runtime is
    // shut down last.
    unsetenv(kSetting);
    for (auto& ep : client_endpoints_) rt_->block_on(ep.close());
    if (server_ep_) loop_.run(server_ep_->close());
    rt_->shutdown();
  }
  void make_runtime(std::shared_ptr<ManualClock> clock) {
    // Null leaves the runtime on real time. A ManualClock is shared between the runtime and this
    // field, through which a test advances it.
    clock_ = std::move(clock);
    RuntimeOptions o;
    o.clock = clock_;
    auto rt = Runtime::create(o);
    ASSERT_OK(rt);
    rt_ = std::move(*rt);
  }

  static p2p::EndpointConfig loopback() { return p2p::testing::loopback_config(); }
  // With the relay's discovery: the node publishes itself there and id-only connects look
  // nodes up there.
  p2p::EndpointConfig with_discovery() {
    // Created on first use and then reused, so the server and client of one test meet at the same
    // discovery service.
    if (!relay_) relay_.emplace("/disc");
    p2p::EndpointConfig c = loopback();
    c.discovery.dns_url = relay_->discovery_url;
    c.test_relay_ca_file = relay_->ca_file;
    return c;
  }

  // Starts the stand-in node; with discovery it waits until its record can be found.
  void start_server(p2p::EndpointConfig cfg) {
    // Read before cfg is moved from on the next line.
    bool published = cfg.discovery.dns_url.has_value();
    server_ep_.emplace(p2p::testing::bind_endpoint(loop_, std::move(cfg)));
    auto router = p2p::Router::builder(*server_ep_, loop_.ex()).accept(std::string(kServiceAlpn), stand_in_).spawn();
    ASSERT_OK(router);
    router_.emplace(std::move(*router));
    if (!published) return;
    p2p::DiscoveryClientOptions o;
    o.extra_ca_file = relay_->ca_file;
    auto probe = p2p::DiscoveryClient::create(relay_->discovery_url, o);
    ASSERT_OK(probe);
    const p2p::NodeId id = server_ep_->node_id();
    // Publishing runs in the background. Without this wait a client's first lookup could come
    // before the record and fail for the wrong reason.
    ASSERT_TRUE(eventually([&] { return loop_.run((*probe)->lookup(id)).has_value(); }, 10s));
  }
  std::string server_id() const { return server_ep_->node_id().to_hex(); }
  std::string server_addr() const { return p2p::socket_addr_text(server_ep_->node_addr().direct.at(0)); }

  p2p::Endpoint client(p2p::EndpointConfig cfg = loopback()) {
    auto ep = rt_->block_on(p2p::Endpoint::bind(std::move(cfg)));
    EXPECT_OK(ep);
    if (!ep) std::abort();
    client_endpoints_.push_back(*ep);
    return *ep;
  }

  // A UDP port on 127.0.0.1 that takes packets and never answers.
  std::string silent_addr() {
    // The port is bound but nobody reads it, so packets vanish without the "port unreachable"
    // reply that an unbound port could trigger. A connect therefore waits instead of failing
    // early. Repeated calls return the same port.
    if (!hole_) hole_.emplace(hole_ctx_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return fmt::format("127.0.0.1:{}", hole_->local_endpoint().port());
  }
  // The address of a node that is not the server (a connect to it is refused at once).
  std::string other_node_addr() {
    other_ep_.emplace(p2p::testing::bind_endpoint(loop_));
    auto router = p2p::Router::builder(*other_ep_, loop_.ex())
                      .accept("korvel/other/1", p2p::testing::handler([](p2p::Connection) -> asio::awaitable<void> {
                        co_return;
                      }))
                      .spawn();
    EXPECT_OK(router);
    other_router_.emplace(std::move(*router));
    return p2p::socket_addr_text(other_ep_->node_addr().direct.at(0));
  }

  void use_table(const std::string& text) { setenv(kSetting, text.c_str(), 1); }

  Result<Json> request(p2p::Endpoint ep, Json req = Json{{"t", "wake"}}) {
    // Blocks the test thread until the call ends, so it does not suit a test that must advance the
    // clock meanwhile; start_request is for that.
    return rt_->block_on(servers_request(conns_, std::move(ep), std::move(req)));
  }

  // A call run as a task of the runtime, so that the test thread can move the clock.
  std::shared_ptr<OneShot<Result<Json>>> start_request(p2p::Endpoint ep) {
    auto slot = std::make_shared<OneShot<Result<Json>>>();
    // The endpoint and the slot are held by the task, but conns_ is reached through this, so the
    // call has to end before the fixture goes away.
    spawn(rt_->executor(), [this, ep, slot]() -> asio::awaitable<void> {
      Json req = {{"t", "wake"}};
      Result<Json> r = co_await servers_request(conns_, ep, std::move(req));
      slot->set(std::move(r));
    }, "test-call");
    return slot;
  }
  static Result<Json> finished(const std::shared_ptr<OneShot<Result<Json>>>& slot) {
    EXPECT_TRUE(eventually([&] { return slot->is_set(); }, 60s));
    if (!slot->is_set()) std::abort();
    return *slot->try_get();
  }

  // The cache's entries, read under its lock (no call may be running).
  std::vector<ServerConn> entries() {
    // Tries instead of waiting, so a lock left held shows up as a failure and not as a hang. The
    // entries are returned as a copy, and the guard is released on return.
    auto guard = conns_.mu.try_lock();
    EXPECT_TRUE(guard.has_value()) << "the cache lock is held";
    return guard ? conns_.entries : std::vector<ServerConn>{};
  }

  // Declared first: the server side's handlers may still run while the loop winds down.
  std::shared_ptr<StandIn> stand_in_ = std::make_shared<StandIn>();
  std::optional<p2p::testing::LocalRelay> relay_;
  p2p::testing::Loop loop_;
  // Must come before hole_, whose socket refers to this context: members are destroyed in reverse
  // order. For the same reason loop_ precedes the server's endpoint and router, and rt_ precedes
  // the client endpoints and the cache.
  asio::io_context hole_ctx_;
  std::optional<asio::ip::udp::socket> hole_;
  std::optional<p2p::Endpoint> server_ep_, other_ep_;
  std::optional<p2p::Router> router_, other_router_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<Runtime> rt_;
  std::vector<p2p::Endpoint> client_endpoints_;
  ServerConns conns_;
};

TEST(ServerTableTest, ReadsTheSettingText) {
  struct Case {
    const char* text;
    std::size_t servers;
    const char* name;
    const char* id;
    const char* direct;
    const char* relay;
  };
  // Blank text is a valid table with no servers, not an error. Spaces around fields are trimmed,
  // and the fourth field lands in the table's relay_url, not in the server entry.
  for (const Case& c : {Case{"", 0, "", "", "", ""}, Case{"  ", 0, "", "", "", ""},
                        Case{"svc.test,ab", 1, "svc.test", "ab", "", ""},
                        Case{" svc.test , ab , 1.2.3.4:5 ", 1, "svc.test", "ab", "1.2.3.4:5", ""},
                        Case{"svc.test,ab,,https://relay.test", 1, "svc.test", "ab", "", "https://relay.test"}}) {
    auto t = parse_default_servers(c.text);
    ASSERT_OK(t) << c.text;
    ASSERT_EQ(t->servers.size(), c.servers) << c.text;
    EXPECT_EQ(t->relay_url, c.relay) << c.text;
    if (c.servers == 0) continue;
    EXPECT_EQ(t->servers[0].server_name, c.name);
    EXPECT_EQ(t->servers[0].node_id, c.id);
    EXPECT_EQ(t->servers[0].direct_addr, c.direct);
  }
  // One field has no key, an empty name is refused, and five fields are one too many.
  for (const char* bad : {"svc.test", ",ab", "a,b,c,d,e"}) {
    auto t = parse_default_servers(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().message(),
              "настройка KORVEL_DEFAULT_SERVER не разобрана: ожидается «имя,ключ[,адрес[,relay]]»");
  }
}

TEST_F(DefaultServerTest, SettingsThatCannotReachAServerFailWithTheirText) {
  p2p::Endpoint ep = client();
  const std::string valid_id = p2p::SecretKey::generate().public_key().to_hex();
  // As long as the hex form of a 32-byte key, but without a single hex digit, so the content is
  // what fails and not the length.
  const std::string bad_id(64, 'z');
  struct Case {
    std::string table;
    std::string error;
  };
  // Two of the expected texts are built by calling the same validators, so they follow those
  // functions' wording. Errors about a particular server carry its name as a prefix; an empty or
  // unparsable table has no name to give.
  for (const Case& c :
       {Case{"", "нет серверов Korvel"},
        Case{table_text(bad_id), "svc.test: ключ сервера: " + p2p::NodeId::parse(bad_id).error().long_text()},
        Case{table_text(valid_id, "", "ftp://relay.test"),
             "svc.test: " + p2p::check_relay_url("ftp://relay.test").error().long_text()},
        Case{"svc.test", "настройка KORVEL_DEFAULT_SERVER не разобрана: ожидается «имя,ключ[,адрес[,relay]]»"}}) {
    use_table(c.table);
    auto r = request(ep);
    ASSERT_FALSE(r) << c.table;
    EXPECT_EQ(r.error().message(), c.error) << c.table;
  }
  EXPECT_EQ(lines_with(kFallbackLine), 0) << "no connect was attempted";
  EXPECT_TRUE(entries().empty());
}

TEST_F(DefaultServerTest, TwoCallsTogetherMakeOneConnection) {
  start_server(loopback());
  use_table(table_text(server_id(), server_addr()));
  p2p::Endpoint ep = client();
  // Both calls queue for the cache before either can connect.
  auto hold = conns_.mu.try_lock();
  ASSERT_TRUE(hold);
  auto first = start_request(ep);
  auto second = start_request(ep);
  // Without this check one call might finish before the other starts, and the test would pass
  // without the two ever competing. Once the lock is free, one call connects and the other finds
  // its entry: two bodies over one connection.
  ASSERT_TRUE(eventually([&] { return conns_.mu.waiting() == 2; }, 20s));
  hold->unlock();
  auto a = finished(first);
  auto b = finished(second);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(*a, (Json{{"ok", true}, {"t", "wake"}}));
  EXPECT_EQ(stand_in_->connections.load(), 1);
  EXPECT_EQ(entries().size(), 1u);
  EXPECT_EQ(stand_in_->bodies().size(), 2u);
}

TEST_F(DefaultServerTest, ClosedConnectionIsReplacedByTheNextCall) {
  start_server(loopback());
  use_table(table_text(server_id(), server_addr()));
  p2p::Endpoint ep = client();
  ASSERT_OK(request(ep));
  ASSERT_EQ(entries().size(), 1u);
  // This handle keeps the old connection comparable after the cache has replaced it.
  p2p::Connection old = entries()[0].connection;

  // Closed between calls: the next call finds it closed and connects anew.
  stand_in_->close_all("restart");
  // The close has to travel to the client first. Calling earlier could pick up an entry that still
  // looks open.
  ASSERT_TRUE(eventually([&] { return old.is_closed(); }, 20s));
  ASSERT_OK(request(ep));
  EXPECT_EQ(stand_in_->connections.load(), 2);
  auto now = entries();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_FALSE(now[0].connection == old);
  EXPECT_FALSE(now[0].connection.is_closed());

  // Closed during an exchange: the call fails and leaves no entry behind.
  stand_in_->set_mode(StandIn::Mode::kCloseInstead);
  auto failed = request(ep);
  ASSERT_FALSE(failed);
  // A result of 0 from rfind with position 0 means the text starts with the prefix. The rest is
  // left unchecked and is printed if the check fails.
  EXPECT_EQ(failed.error().message().rfind("svc.test: ", 0), 0u) << failed.error().message();
  EXPECT_TRUE(entries().empty());
  stand_in_->set_mode(StandIn::Mode::kEcho);
  ASSERT_OK(request(ep));
  // The failed exchange used the second connection, so the third is made by the call after it.
  EXPECT_EQ(stand_in_->connections.load(), 3);
  EXPECT_EQ(lines_with(kFallbackLine), 0);
}

TEST_F(DefaultServerTest, OnlyAStringErrorFailsAndTheConnectionStays) {
  start_server(loopback());
  use_table(table_text(server_id(), server_addr()));
  p2p::Endpoint ep = client();
  struct Case {
    Json answer;
    std::string error;  // "" = success with the answer
  };
  // A string under "error" becomes the failure text. A number or null there, an array and a bare
  // string are ordinary answers and come back unchanged.
  for (const Case& c : {Case{Json{{"error", "нет такой службы"}}, "svc.test: нет такой службы"},
                        Case{Json{{"error", 5}, {"ok", true}}, ""}, Case{Json{{"error", nullptr}}, ""},
                        Case{Json::array({1, 2}), ""}, Case{Json("текст"), ""}}) {
    stand_in_->set_mode(StandIn::Mode::kFixed, c.answer);
    auto r = request(ep);
    if (c.error.empty()) {
      ASSERT_OK(r) << c.answer;
      EXPECT_EQ(*r, c.answer);
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().message(), c.error);
    }
    // An error reported by the server says nothing against the connection, so the entry stays and
    // all five requests share one connection.
    ASSERT_EQ(entries().size(), 1u) << c.answer;
  }
  EXPECT_EQ(stand_in_->connections.load(), 1);
}

TEST_F(DefaultServerTest, SiteQuerySendsItsRequestAndHandsBackBothStreams) {
  start_server(loopback());
  use_table(table_text(server_id(), server_addr()));
  stand_in_->set_mode(StandIn::Mode::kSite);
  p2p::Endpoint ep = client();
  auto streams = rt_->block_on(servers_site_query(conns_, ep, "a", 8080));
  ASSERT_OK(streams);
  // Compares the exact text sent: compact JSON with keys in alphabetical order and the port as a
  // number.
  EXPECT_EQ(stand_in_->bodies(), std::vector<std::string>{R"({"name":"a","port":8080,"t":"site"})"});
  // The stream is passed as a parameter and not captured: a lambda's captures live in the closure
  // object, not in the coroutine frame.
  auto echoed = rt_->block_on([](p2p::BiStream& s) -> asio::awaitable<Result<std::string>> {
    Status sent = co_await s.first.write_all(std::string_view("GET / HTTP/1.1\r\n\r\n"));
    if (!sent) co_return fail(std::move(sent).error());
    if (Status fin = s.first.finish(); !fin) co_return fail(std::move(fin).error());
    auto back = co_await s.second.read_to_end(1 << 20);
    if (!back) co_return fail(std::move(back).error());
    co_return std::string(back->begin(), back->end());
  }(*streams));
  ASSERT_OK(echoed);
  EXPECT_EQ(*echoed, "GET / HTTP/1.1\r\n\r\n");
}

TEST_F(DefaultServerTest, CallersLimitDuringTheExchangeDropsTheStreams) {
  start_server(loopback());
  use_table(table_text(server_id(), server_addr()));
  stand_in_->set_mode(StandIn::Mode::kSilent);
  p2p::Endpoint ep = client();
  auto r = rt_->block_on([](ServerConns& conns, p2p::Endpoint ep) -> asio::awaitable<Result<ServerExchange>> {
    auto call = servers_call(conns, std::move(ep), Json{{"t", "wake"}});
    co_return co_await with_timeout(std::move(call), 500ms);
  }(conns_, ep));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kTimeout));
  // The server sees both halves let go: its sending side stopped, its receiving side ended.
  auto released = rt_->block_on(stand_in_->released.wait_for(20s));
  ASSERT_OK(released);
  EXPECT_EQ(*released, "stopped 0, end");
  EXPECT_EQ(entries().size(), 1u) << "the connection itself stays cached";
}

TEST_F(DefaultServerTest, CallersLimitWhileWaitingOrConnectingFreesTheCache) {
  start_server(loopback());
  use_table(table_text(server_id(), silent_addr()));
  p2p::Endpoint ep = client();
  auto limited = [&](std::chrono::milliseconds limit) {
    return rt_->block_on([](ServerConns& conns, p2p::Endpoint ep, std::chrono::milliseconds limit)
                             -> asio::awaitable<Result<Json>> {
      auto call = servers_request(conns, std::move(ep), Json{{"t", "wake"}});
      co_return co_await with_timeout(std::move(call), limit);
    }(conns_, ep, limit));
  };

  // Waiting for the lock that another holder keeps.
  {
    auto hold = conns_.mu.try_lock();
    ASSERT_TRUE(hold);
    auto r = limited(300ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::kTimeout));
    // The timed-out call must leave the queue as well. A forgotten waiter could later be given the
    // lock with nobody left to release it.
    EXPECT_EQ(conns_.mu.waiting(), 0u);
  }
  // Connecting to an address that never answers (8 s would pass before the fallback).
  auto r = limited(1000ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kTimeout));
  EXPECT_TRUE(conns_.mu.try_lock().has_value()) << "the cache lock is free";
  // Polled because a dropped attempt may need a moment to wind down inside the endpoint.
  EXPECT_TRUE(eventually([&] { return rt_->block_on(ep.test_connection_count()) == 0; }, 30s))
      << "the connect attempt was dropped";
  EXPECT_EQ(lines_with(kFallbackLine), 0);
  // The server is running and its id is in the table, but the address given for it is the silent
  // port, so it must have seen nothing.
  EXPECT_EQ(stand_in_->connections.load(), 0);
}

TEST_F(DefaultServerTest, RefusedKnownAddressFallsBackToTheLookupOnce) {
  start_server(with_discovery());
  // The id is the server's but the address is another node's, so the direct attempt is refused and
  // the lookup by id has to find the right address.
  use_table(table_text(server_id(), other_node_addr()));
  p2p::Endpoint ep = client(with_discovery());
  auto r = request(ep);
  ASSERT_OK(r);
  EXPECT_EQ(lines_with(kFallbackLine), 1) << fallback_line();
  // A reason other than the timeout shows that the refusal itself started the fallback, without
  // waiting out the limit for the known address.
  EXPECT_EQ(fallback_line().find("(таймаут)"), std::string::npos) << fallback_line();
  EXPECT_NE(fallback_line().find("), ищу в DHT"), std::string::npos) << fallback_line();
  // The connection found by the lookup is cached: no second attempt, no second line.
  ASSERT_OK(request(ep));
  EXPECT_EQ(lines_with(kFallbackLine), 1);
  EXPECT_EQ(stand_in_->connections.load(), 1);
}

TEST_F(DefaultServerTest, LookupWithNothingToAskFailsAtOnceWithItsText) {
  start_server(loopback());
  use_table(table_text(server_id(), other_node_addr()));
  p2p::Endpoint ep = client();  // no discovery, an empty address book
  auto started = std::chrono::steady_clock::now();
  auto r = request(ep);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing::scaled(5s));
  EXPECT_EQ(r.error().message(),
            "svc.test: DHT: нет адресов узла " + server_ep_->node_id().short_hex());
  // The line is written when the direct attempt fails, before the lookup's outcome is known, so it
  // appears even though the call fails too.
  EXPECT_EQ(lines_with(kFallbackLine), 1);
  EXPECT_TRUE(entries().empty());
}

TEST_F(DefaultServerTest, UnusableDirectAddressLeavesTheRelayAloneWithoutAMessage) {
  relay_.emplace();
  start_server(relay_->config(false));
  // The relay is the only usable way in here, so the server has to be attached to it before a
  // client tries.
  ASSERT_TRUE(loop_.run(server_ep_->wait_online(10s)));
  p2p::Endpoint ep = client(relay_->config(false));
  // Covers no address, text that is no address, a missing port, port 0, an IPv6 address and 99999,
  // which is above the highest port, 65535.
  for (const char* direct : {"", "junk", "127.0.0.1", "127.0.0.1:0", "[::1]:5", "127.0.0.1:99999"}) {
    // A new cache for each address forces a new connection; a shared one would answer from the
    // first entry and leave the other addresses untested.
    ServerConns fresh;
    use_table(table_text(server_id(), direct, relay_->url));
    auto r = rt_->block_on(servers_request(fresh, ep, Json{{"t", "wake"}}));
    ASSERT_OK(r) << direct;
    EXPECT_EQ(lines_with(kFallbackLine), 0) << direct << ": " << fallback_line();
  }
}

class DefaultServerClockTest : public DefaultServerTest {
 protected:
  // Replaces the base SetUp, which would build a runtime on real time, and so has to clear the log
  // itself.
  void SetUp() override {
    diag_clear();
    make_runtime(std::make_shared<ManualClock>());
  }
};

TEST_F(DefaultServerClockTest, SilentKnownAddressGivesUpAfterEightSeconds) {
  start_server(with_discovery());
  use_table(table_text(server_id(), silent_addr()));
  p2p::Endpoint ep = client(with_discovery());
  auto call = start_request(ep);
  // The call must have set its timer before the clock moves. Advancing earlier would start the
  // limit from the later time, and the steps below would fall short of it.
  ASSERT_TRUE(clock_->wait_for_waiters(1, korvel::testing::scaled(std::chrono::seconds(10))));
  // Stops at 7.999 s of the 8 s limit, where nothing may have happened yet; the further
  // millisecond reaches the limit exactly.
  clock_->advance(kServerKnownLimit - 1ms);
  EXPECT_FALSE(call->is_set());
  EXPECT_EQ(lines_with(kFallbackLine), 0);
  clock_->advance(1ms);
  auto r = finished(call);
  ASSERT_OK(r);
  EXPECT_EQ(lines_with(kFallbackLine), 1);
  EXPECT_NE(fallback_line().find("сервер svc.test: по известному адресу не вышло (таймаут), ищу в DHT"),
            std::string::npos)
      << fallback_line();
}

TEST_F(DefaultServerClockTest, LookupThatDoesNotFinishGivesUpAfterThirtySeconds) {
  start_server(loopback());
  const std::string hole = silent_addr();
  use_table(table_text(server_id(), hole));
  p2p::Endpoint ep = client();
  // The address book's only address for the server is silent too.
  p2p::NodeAddr book;
  book.id = server_ep_->node_id();
  book.direct.push_back(p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), hole_->local_endpoint().port()));
  // Gives the lookup an address to find, so it goes on to a connect that hangs instead of failing
  // at once for lack of addresses.
  ep.add_node_addr(book);
  auto call = start_request(ep);
  ASSERT_TRUE(clock_->wait_for_waiters(1, korvel::testing::scaled(std::chrono::seconds(10))));
  clock_->advance(kServerKnownLimit);
  // The line shows that the first limit has been handled, so the waiter looked for next is the
  // lookup's timer and not the one that just ran out.
  ASSERT_TRUE(eventually([&] { return lines_with(kFallbackLine) == 1; }, 20s));
  ASSERT_TRUE(clock_->wait_for_waiters(1, korvel::testing::scaled(std::chrono::seconds(10))));
  clock_->advance(kServerLookupLimit);
  auto r = finished(call);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "svc.test: DHT: таймаут 30 с");
  // The kind survives although the text has gained the server name and the step, so callers can
  // still tell a timeout from other failures.
  EXPECT_TRUE(r.error().is(ErrorKind::kTimeout));
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace korvel
