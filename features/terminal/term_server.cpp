// The serving side of "korvel/term/1": the request edge (core/link/peer_edge.h), one
// stream per session with its open request and answer, then the SSH server on the same
// stream, reached through a socket pair by a thread of its own.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/peer_edge.h"
#include "features/terminal/terminal_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using LocalSocket = asio::local::stream_protocol::socket;

// The request edge's bounds (core/link/peer_edge.h): only own devices are served, each
// stream one session; the open request is small.
constexpr std::chrono::seconds kRefusalDrain{5};
constexpr std::size_t kBridgeChunk = 32 * 1024;

asio::awaitable<void> pump_in(p2p::RecvStream& recv, LocalSocket& local) {
  std::vector<uint8_t> buf(kBridgeChunk);
  for (;;) {
    auto n = co_await recv.read_some(buf);
    if (!n || *n == 0) break;
    std::error_code ec;
    co_await asio::async_write(local, asio::buffer(buf.data(), *n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  std::error_code ec;
  local.shutdown(asio::socket_base::shutdown_send, ec);
  // The other direction may still carry the session's last words: the bridge ends with it.
  for (;;) co_await sleep_for(std::chrono::hours(24));
}

asio::awaitable<void> pump_out(LocalSocket& local, p2p::SendStream& send) {
  std::vector<uint8_t> buf(kBridgeChunk);
  for (;;) {
    std::error_code ec;
    std::size_t n = co_await local.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    if (Status s = co_await send.write_all(std::span<const uint8_t>(buf.data(), n)); !s) co_return;
  }
  (void)send.finish();  // fails only on a stream already broken, which the peer sees
}

}  // namespace

asio::awaitable<void> term_bridge(int fd, p2p::SendStream& send, p2p::RecvStream& recv) {
  auto executor = co_await asio::this_coro::executor;
  LocalSocket local(executor);
  std::error_code ec;
  local.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  namespace ex = asio::experimental;
  // The session's side closing its socket ends the bridge; the peer finishing its
  // stream only half-closes the socket, so the session still says its last words.
  auto group = ex::make_parallel_group(asio::co_spawn(executor, pump_in(recv, local), ex::deferred),
                                       asio::co_spawn(executor, pump_out(local, send), ex::deferred));
  auto [order, e1, e2] = co_await std::move(group).async_wait(ex::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)e1;
  (void)e2;
  local.close(ec);
}

namespace {

// The SSH session on a thread of its own (libssh blocks); its error text, empty when
// the client simply left.
asio::awaitable<std::string> serve_on_thread(int fd, TermServerConfig config) {
  auto done = std::make_shared<OneShot<std::string>>();
  std::thread([done, fd, config] {
    Status s = term_ssh_serve_fd(fd, config);
    done->set(s ? std::string() : s.error().long_text());
  }).detach();
  co_return co_await done->wait();
}

asio::awaitable<Status> run_ssh_server(TermServerConfig config, p2p::SendStream& send, p2p::RecvStream& recv) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    co_return fail(ErrorKind::kIo, "socketpair: {}", std::strerror(errno));
  }
  auto executor = co_await asio::this_coro::executor;
  auto result = std::make_shared<OneShot<std::string>>();
  spawn(executor, [result, fd = pair[1], config]() -> asio::awaitable<void> {
    std::string text = co_await serve_on_thread(fd, config);
    result->set(std::move(text));
  }, "term ssh thread");
  co_await term_bridge(pair[0], send, recv);
  std::string text = co_await result->wait();
  if (!text.empty()) co_return fail(ErrorKind::kClosed, "{}", text);
  co_return Status{};
}

// Gives the session's place among the served ones back; a node that is gone took its
// count with it.
struct ServedPlace {
  std::weak_ptr<LinkNode> node;
  ~ServedPlace() {
    if (Link n = node.lock()) term_section(*n).serving.fetch_sub(1);
  }
};

// "open": the answer, then the SSH session on the same stream; anything else a refusal.
// The node is locked for the admission, for the session's entry and journal line and for
// their end, never across the answer or the session: a session can run for hours.
asio::awaitable<EdgeStreamResult> term_serve(EdgeStream& s) {
  Link node = s.node.lock();
  if (!node) co_return std::nullopt;
  const std::string& peer = s.request.peer;
  TermSection& t = term_section(*node);
  const std::string proto = json::member_as<std::string>(s.request.value, "proto").value_or("");
  if (s.request.kind != "open") {
    co_return Json{{"error", "unknown"}, {"text", fmt::format("неизвестный запрос «{}»", echo_cut(s.request.kind))}};
  }
  std::string reason = term_admit_peer(*node, peer, proto);
  if (!reason.empty()) co_return Json{{"error", reason}, {"text", connect_refusal_text(reason)}};
  if (t.serving.fetch_add(1) >= kTermMaxServed) {
    t.serving.fetch_sub(1);
    co_return Json{{"error", "busy"}, {"text", "на устройстве открыто слишком много сессий Терминала"}};
  }
  ServedPlace place{s.node};
  const std::string sid = term_new_sid(*node);
  TermServerConfig config;
  config.handshake = t.times.handshake;
  config.keepalive = t.times.keepalive;
  config.refusal_delay = t.times.refusal_delay;
  node.reset();

  Json ok{{"ok", true}, {"sid", sid}};
  if (Status done = co_await send_json(s.send, ok); !done) co_return fail(std::move(done).error());
  node = s.node.lock();
  if (!node) {
    s.send.reset(0);
    co_return std::nullopt;
  }
  // Named once the answer is out, for both journal lines.
  const std::string name = device_name_of(*node, peer);
  term_in_add(*node, TermInEntry{TermSess{sid, "ssh", peer, link_now_ms(*node)}, s.request.connection});
  node->env->journal("security", fmt::format("Терминал: SSH-сессия с «{}»", name), short_id(peer));
  term_publish_state(node);
  node.reset();

  Status result = co_await run_ssh_server(config, s.send, s.recv);

  // A node that is gone took the session list and its journal with it: nothing to close.
  node = s.node.lock();
  if (node) {
    if (term_in_remove(*node, sid)) term_publish_state(node);
    node->env->journal("security", fmt::format("Терминал: SSH-сессия с «{}» закрыта", name), short_id(peer));
  }
  CO_TRY(std::move(result));
  co_return std::nullopt;
}

}  // namespace

// The bounds of the request edge (core/link/peer_edge.h).
constexpr EdgeBounds kEdgeBounds{kEdgeSmallFrameMax, kEdgeSmallFrameMax, kEdgeShortReadLimit,
                                 kTermMaxServed, kTermMaxServed, kRefusalDrain};

std::shared_ptr<p2p::ProtocolHandler> make_term_handler(const Link& node) {
  PeerEdge edge{"term", "TermHandler", kEdgeBounds};
  edge.log_what = "сессия с";
  edge.read_timeout_text = "нет запроса";
  edge.known = [](LinkNode& n, const std::string& peer) { return term_is_own_device(n, peer); };
  edge.stranger_close = std::pair<uint64_t, std::string>{0, "not own"};
  edge.serve_stream = term_serve;
  return make_edge_handler(node, std::move(edge));
}

}  // namespace korvel
