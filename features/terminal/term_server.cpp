// The serving side of "korvel/term/1": the accept step, one task per stream with its
// open request and answer, then the SSH server on the same stream, reached through a
// socket pair by a thread of its own.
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

#include "base/runtime.h"
#include "core/link/common.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "features/terminal/terminal_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using LocalSocket = asio::local::stream_protocol::socket;

constexpr std::chrono::seconds kRefusalDrain{5};
constexpr std::size_t kBridgeChunk = 32 * 1024;
// A request that is not own-device sized is refused anyway.
constexpr std::size_t kRequestMax = 64 * 1024;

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
  (void)send.finish();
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

asio::awaitable<Status> send_finish(p2p::SendStream& send, const Json& answer) {
  if (Status s = co_await send_json(send, answer); !s) co_return s;
  co_return send.finish();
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

asio::awaitable<Status> term_serve(Link node, std::string peer, p2p::Connection conn, p2p::SendStream& send,
                                   p2p::RecvStream& recv) {
  TermSection& t = term_section(*node);
  auto request = co_await with_timeout(recv_json(recv, kRequestMax), t.times.request);
  if (!request) {
    if (request.error().is(ErrorKind::kTimeout)) co_return fail(ErrorKind::kTimeout, "нет запроса");
    co_return fail(std::move(request).error());
  }
  std::string kind;
  std::string proto;
  if (request->is_object()) {
    if (auto it = request->find("t"); it != request->end() && it->is_string()) kind = it->get<std::string>();
    if (auto it = request->find("proto"); it != request->end() && it->is_string()) proto = it->get<std::string>();
  }
  if (kind != "open") {
    Json unknown{{"error", "unknown"}, {"text", fmt::format("неизвестный запрос «{}»", kind)}};
    co_return co_await send_finish(send, unknown);
  }
  std::string reason = term_admit_peer(*node, peer, proto);
  if (!reason.empty()) {
    Json refused{{"error", reason}, {"text", connect_refusal_text(reason)}};
    if (Status s = co_await send_finish(send, refused); !s) co_return s;
    (void)co_await with_timeout(send.stopped(), kRefusalDrain);
    co_return Status{};
  }
  if (t.serving.fetch_add(1) >= kTermMaxServed) {
    t.serving.fetch_sub(1);
    Json busy{{"error", "busy"}, {"text", "на устройстве открыто слишком много сессий Терминала"}};
    co_return co_await send_finish(send, busy);
  }
  struct Release {
    TermSection& t;
    ~Release() { t.serving.fetch_sub(1); }
  } release{t};
  std::string sid = term_new_sid(*node);
  Json ok{{"ok", true}, {"sid", sid}};
  if (Status s = co_await send_json(send, ok); !s) co_return s;
  std::string name = device_name_of(*node, peer);
  term_in_add(*node, TermInEntry{TermSess{sid, "ssh", peer, link_now_ms(*node)}, conn});
  node->env->journal("security", fmt::format("Терминал: SSH-сессия с «{}»", name), short_id(peer));
  term_publish_state(node);

  TermServerConfig config;
  config.handshake = t.times.handshake;
  config.keepalive = t.times.keepalive;
  config.refusal_delay = t.times.refusal_delay;
  Status result = co_await run_ssh_server(config, send, recv);

  if (term_in_remove(*node, sid)) term_publish_state(node);
  node->env->journal("security", fmt::format("Терминал: SSH-сессия с «{}» закрыта", name), short_id(peer));
  co_return result;
}

asio::awaitable<void> term_conn_task(std::weak_ptr<LinkNode> weak, std::string peer, p2p::Connection conn,
                                     p2p::SendStream send, p2p::RecvStream recv) {
  Link node = weak.lock();
  if (!node) co_return;
  Status s = co_await term_serve(node, peer, conn, send, recv);
  if (!s) node->env->log(fmt::format("term: сессия с {}: {}", short_id(peer), s.error().long_text()));
}

class TermHandler final : public p2p::ProtocolHandler {
 public:
  explicit TermHandler(const Link& node) : node_(node) {}
  std::string debug_name() const override { return "TermHandler"; }

  // Stealth mode is the router's gate (code 1, "stealth").
  asio::awaitable<void> accept(p2p::Connection connection) override {
    std::string peer = connection.remote_node_id().to_hex();
    {
      Link node = node_.lock();
      if (!node) co_return;
      if (!term_is_own_device(*node, peer)) {
        connection.close(0, "not own");
        co_return;
      }
    }
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) co_return;
      auto& [send, recv] = *stream;
      spawn(executor, term_conn_task(node_, peer, connection, std::move(send), std::move(recv)), "term stream");
    }
  }

 private:
  std::weak_ptr<LinkNode> node_;
};

}  // namespace

std::shared_ptr<p2p::ProtocolHandler> make_term_handler(const Link& node) { return std::make_shared<TermHandler>(node); }

}  // namespace korvel
