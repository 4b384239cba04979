// The stream kinds that keep their stream for a whole session, between real nodes on
// 127.0.0.1: once a session is open, the serving node's owner lets it go while the client
// still holds the session's stream open. The node must then be freed at once (a session
// does not keep it), and the session must end its stream the next time it would have
// touched the node, without touching it. The serving nodes are bare nodes with the
// features they need: link start's own loops keep a started node until its runtime ends.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/link/default_server.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "features/gateway/gateway_internal.h"
#include "features/home/home.h"
#include "features/terminal/terminal_internal.h"
#include "features/zone/sites_internal.h"
#include "features/zone/zone_internal.h"
#include "host/features.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A TCP site on 127.0.0.1 that never accepts: the kernel completes each connect into the
// backlog, so a tunnel to it stays open and silent.
class SilentSite {
 public:
  SilentSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~SilentSite() { ::close(fd_); }
  SilentSite(const SilentSite&) = delete;
  SilentSite& operator=(const SilentSite&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// An open session as its client holds it.
struct Session {
  std::optional<p2p::Connection> conn;
  std::optional<p2p::BiStream> stream;
  Result<Json> answer = fail(ErrorKind::kOther, "не открыта");
};

asio::awaitable<Session> open_session(p2p::Endpoint from, p2p::NodeAddr to, std::string alpn,
                                      std::vector<Json> before, Json request) {
  Session s;
  auto conn = co_await from.connect(std::move(to), std::move(alpn));
  if (!conn) {
    s.answer = fail(std::move(conn).error());
    co_return s;
  }
  s.conn = *conn;
  // The requests a session needs first (a guest's activation), each on its own stream.
  for (const Json& r : before) {
    auto bi = co_await conn->open_bi();
    if (!bi) {
      s.answer = fail(std::move(bi).error());
      co_return s;
    }
    (void)co_await send_json_last(bi->first, r);
    auto got = co_await recv_json(bi->second);
    if (!got || !got->contains("ok")) {
      s.answer = got ? fail(ErrorKind::kRefused, "{}", got->dump()) : fail(std::move(got).error());
      co_return s;
    }
  }
  auto bi = co_await conn->open_bi();
  if (!bi) {
    s.answer = fail(std::move(bi).error());
    co_return s;
  }
  if (Status sent = co_await send_json(bi->first, request); !sent) {
    s.answer = fail(std::move(sent).error());
    co_return s;
  }
  s.answer = co_await recv_json(bi->second);
  s.stream.emplace(std::move(*bi));
  co_return s;
}

// What the client read of the stream until it ended (finished or reset).
struct Rest {
  std::string bytes;
  std::string error;  // empty for a finished stream
};

asio::awaitable<Rest> read_rest(p2p::RecvStream& recv) {
  Rest out;
  auto all = co_await recv.read_to_end(1 << 20);
  if (all) {
    out.bytes.assign(all->begin(), all->end());
  } else {
    out.error = all.error().long_text();
  }
  co_return out;
}

class PeerEdgeSessionsTest : public testing::LinkHarness {
 protected:
  void TearDown() override {
    for (p2p::Endpoint& ep : let_go_) rt_->block_on(ep.close());
    LinkHarness::TearDown();
  }

  // A bare node with the host's features `names`, serving their protocols, with `own` as
  // its only own device when given.
  Link server(const std::vector<std::string_view>& names, const Link& own) {
    BareOptions o;
    for (const auto& f : host_features()) {
      if (std::find(names.begin(), names.end(), f->name()) != names.end()) o.features.push_back(f);
    }
    EXPECT_EQ(o.features.size(), names.size());
    if (own) o.peers = {Peer{own_id(*own), "Ноутбук", "linux", ""}};
    o.serve_features = true;
    return bare_node(std::move(o));
  }

  // The owner lets the node go: nothing of the test holds it any more. Its endpoint stays
  // open (the program has not ended), so the client's connection and stream stay up.
  std::weak_ptr<LinkNode> let_go(Link& node) {
    std::weak_ptr<LinkNode> weak = node;
    let_go_.push_back(node->endpoint);
    release_bare(node);
    node.reset();
    return weak;
  }

  // Reads the stream to its end on the workers, with the clock as the test moves it.
  std::future<Rest> reading(p2p::RecvStream& recv) {
    auto p = std::make_shared<std::promise<Rest>>();
    std::future<Rest> f = p->get_future();
    spawn(
        rt_->executor(),
        [](p2p::RecvStream& r, std::shared_ptr<std::promise<Rest>> p) -> asio::awaitable<void> {
          p->set_value(co_await read_rest(r));
        }(recv, p),
        "test read");
    return f;
  }

  std::vector<p2p::Endpoint> let_go_;
};

// One stream kind, served by a node with the host's features `features` (the bare node
// has no local Cloud, which some others need) to a client that is its own device (`own`)
// or a stranger: `arrange` readies the serving node and returns the requests
// (those to send first, then the session's own); `poke` is what the client does once the
// node is gone, after which the session meets its absence.
struct SessionRow {
  std::string_view kind;
  std::vector<std::string_view> features;
  std::string_view alpn;
  bool own;
  std::function<std::pair<std::vector<Json>, Json>(const Link& server)> arrange;
  std::function<void(Session& session)> poke;
  // The poke is a wait's end on the test clock: the clock moves on until the session ends,
  // since the session may read the clock just before the poke and register its wait after.
  bool clock_moves = false;
  // Whether the serving node has begun the session's own work: the answer goes out first,
  // and a node let go before then ends the session at its start, not at the poke.
  std::function<bool(const Link& server)> running;
};

TEST_F(PeerEdgeSessionsTest, ASessionDoesNotKeepItsNodeAndEndsWhenItIsGone) {
  SilentSite site;
  const auto write = [&](Session& s, std::string text) { EXPECT_OK(run(s.stream->first.write_all(text))); };
  const auto nothing_first = [](Json request) { return std::pair{std::vector<Json>{}, std::move(request)}; };
  const SessionRow rows[] = {
      {"gateway tcp", {"notify", "gateway"}, gw::kAlpn, false,
       [&](const Link& server) {
         LinkNode& n = *server;
         gw::section(n).tunnel_to_loopback = true;
         EXPECT_OK(gw::cmd_enable(n, true));
         const Json form{{"name", "Гости"}, {"devices", {{"max", 2}, {"kinds", {"computer"}}, {"confirm", false}}}};
         auto id = gw::cmd_pass_save(n, form);
         EXPECT_OK(id);
         std::string key;
         {
           gw::GatewaySection& s = gw::section(n);
           std::lock_guard lock(s.owner_mu);
           for (const gw::Pass& p : s.owner.passes) {
             if (id && p.id == *id) key = p.key;
           }
         }
         const Json activate{{"t", "activate"}, {"key", key}, {"device", {{"kind", "computer"}, {"name", "Гость"}}}};
         return std::pair{std::vector<Json>{activate}, Json{{"t", "tcp"}, {"host", "127.0.0.1"}, {"port", site.port()}}};
       },
       // Bytes up the tunnel: their pacing step finds the node gone and cuts the tunnel.
       [&](Session& s) { write(s, "GET / HTTP/1.1\r\n\r\n"); }, false,
       // The tunnel counts itself once it holds its stop signals and copies.
       [&](const Link& server) {
         gw::GatewaySection& s = gw::section(*server);
         std::lock_guard lock(s.usage_mu);
         uint32_t tunnels = 0;
         for (const auto& [guest, usage] : s.guest_usage) tunnels += usage.tunnels;
         return tunnels == 1;
       }},
      {"home watch", {"home"}, kHomeAlpn, true, [&](const Link&) { return nothing_first(Json{{"t", "watch"}}); },
       // The first ping is due: its check finds the node gone and the watch finishes.
       [&](Session&) { clock_->advance(kHomePingEvery + 1s); }, true},
      {"terminal open", {"notify", "terminal"}, kTermAlpn, true,
       [&](const Link& server) {
         EXPECT_OK(term_cmd_enable(server, "ssh", true, true));
         return nothing_first(Json{{"t", "open"}, {"proto", "ssh"}});
       },
       // The client leaves: the SSH session ends, and its end finds the node gone.
       [](Session& s) { EXPECT_OK(s.stream->first.finish()); }},
      {"svc site", {"notify", "zone"}, kServiceAlpn, false,
       [&](const Link& server) {
         const std::string me = own_id(*server);
         EXPECT_OK(cmd_zone_create(server));
         EXPECT_OK(cmd_zone_name_set(server, "shop.dht", me, "Магазин", 0));
         EXPECT_OK(cmd_zone_node(server, me, true));
         EXPECT_OK(cmd_web_enable(*server, true));
         const std::filesystem::path folder = zonesite_dir(*server) / "shop.dht";
         std::filesystem::create_directories(folder);
         testing::write_file(folder / "index.html", "<h1>Магазин</h1>");
         return nothing_first(Json{{"t", "site"}, {"name", "shop.dht"}});
       },
       // The HTTP head comes: the answer finds the node gone and the stream is finished empty.
       [&](Session& s) { write(s, "GET / HTTP/1.1\r\nHost: shop.dht\r\n\r\n"); }},
  };
  for (const SessionRow& row : rows) {
    SCOPED_TRACE(std::string(row.kind));
    Link client = bare_node(false);
    Link node = server(row.features, row.own ? client : nullptr);
    auto [before, request] = row.arrange(node);
    Session session = run(open_session(client->endpoint, node->endpoint.node_addr(), std::string(row.alpn),
                                       std::move(before), std::move(request)));
    ASSERT_OK(session.answer);
    ASSERT_TRUE(session.answer->contains("ok")) << session.answer->dump();

    const std::shared_future<Rest> rest = reading(session.stream->second).share();
    if (row.running) {
      ASSERT_TRUE(testing::eventually([&] { return row.running(node); })) << "the session did not begin";
    }
    const std::weak_ptr<LinkNode> weak = let_go(node);
    EXPECT_TRUE(testing::eventually([&] { return weak.expired(); })) << "the session keeps its node";
    // Nothing of the session ended meanwhile: the client's stream is still open.
    EXPECT_EQ(rest.wait_for(0s), std::future_status::timeout) << rest.get().error;

    row.poke(session);
    const bool ended = testing::eventually([&] { return rest.wait_for(0s) == std::future_status::ready; }, 30s, [&] {
      if (row.clock_moves) clock_->advance(kHomePingEvery);
    });
    EXPECT_TRUE(ended) << "the session did not end without its node";
    session.conn->close(0, "done");
    rest.wait();
  }
}

}  // namespace
}  // namespace korvel
