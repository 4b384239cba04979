/*
 * Serves framed JSON in both directions: requests that peers open here, and notices pushed on
 * connections this device opened. edge_accept admits a connection, settles the peer's standing and
 * hands each stream to serve_one, which reads the request, has the protocol's callbacks answer it,
 * writes the answer and runs `after`. One immutable PeerEdge is shared by a handler and its tasks,
 * while the node is held weakly and locked for short steps. serve_pushes is a separate loop that
 * uses no PeerEdge.
 */
#include "core/link/peer_edge.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/own_devices.h"
#include "core/link/peer_answer.h"
#include "core/link/router.h"
#include "core/link/ui_events.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

void edge_log(const std::weak_ptr<LinkNode>& node, const PeerEdge& edge, std::string_view peer, const Error& e) {
  if (!edge.logs_failures) return;
  node_log(node, fmt::format("{}: {} {}: {:#}", edge.name, edge.log_what, short_id(peer), e));
}

Result<Json> answer_blocking(Link node, std::shared_ptr<const PeerEdge> edge, EdgeRequest request) {
  return edge->answer(*node, request);
}

void after_blocking(Link node, std::shared_ptr<const PeerEdge> edge, EdgeRequest request, Json answer) {
  edge->after(*node, request, answer);
}

bool known_blocking(Link node, std::shared_ptr<const PeerEdge> edge, std::string peer) {
  return edge->known(*node, peer);
}

void conn_hook_blocking(Link node, std::shared_ptr<const PeerEdge> edge, bool open, p2p::Connection connection) {
  (open ? edge->on_open : edge->on_close)(*node, connection);
}

asio::awaitable<void> serve_one(std::weak_ptr<LinkNode> weak, std::shared_ptr<const PeerEdge> edge,
                                std::function<bool()> gate, EdgeRequest request, p2p::SendStream send,
                                p2p::RecvStream recv) {
  if (gate && !gate()) co_return;
  const EdgeBounds& b = edge->bounds;
  auto value = co_await with_timeout(recv_json(recv, request.known ? b.known_frame_max : b.stranger_frame_max),
                                     b.read_limit);
  if (!value) {
    if (value.error().is(ErrorKind::kTimeout)) {
      edge_log(weak, *edge, request.peer,
               edge->read_timeout_text.empty()
                   ? Error::make(ErrorKind::kTimeout, "запрос не пришёл за {} с", b.read_limit.count())
                   : Error(ErrorKind::kTimeout, edge->read_timeout_text));
    } else {
      edge_log(weak, *edge, request.peer, value.error());
    }
    co_return;
  }
  request.value = std::move(*value);
  request.kind = request_kind(request.value);
  std::optional<Json> answer;
  // With `answer` set and stream_kinds {"get"}, "get" goes to serve_stream and every other kind,
  // unknown ones included, to `answer`. Without `answer` all of them go to serve_stream, which
  // must then be set.
  if (!edge->answer ||
      std::find(edge->stream_kinds.begin(), edge->stream_kinds.end(), request.kind) != edge->stream_kinds.end()) {
    // Holds references into this coroutine's frame, valid only until serve_stream's awaitable
    // finishes; a task the kind starts beside itself must copy what it needs.
    EdgeStream stream{weak, *edge, request, send, recv};
    EdgeStreamResult taken = co_await edge->serve_stream(stream);
    if (!taken) {
      edge_log(weak, *edge, request.peer, taken.error());
      send.reset(0);
      co_return;
    }
    // The kind ended its stream itself: nothing is written or drained here, and `after` does not
    // run.
    if (!*taken) co_return;
    answer = std::move(**taken);
  } else {
    // The lock lives only in this branch, so a peer slow to take the answer does not keep the node
    // alive. `request` is copied into the call because `after` still needs it.
    Link node = weak.lock();
    if (!node) co_return;
    Result<Json> made = co_await run_blocking(answer_blocking, node, edge, request);
    if (made) {
      answer = std::move(*made);
    } else {
      // A failure becomes an ordinary answer value: it is sent and drained like a success, and
      // `after` receives it too.
      answer = edge->refusal(*node, request.peer, made.error());
    }
  }
  Status sent = co_await send_json_last(send, *answer);
  if (sent) {
    // The answer is not cut off by dropping the stream before the peer took it.
    auto taken = send.stopped();
    (void)co_await with_timeout(std::move(taken), b.drain_limit);
  } else {
    edge_log(weak, *edge, request.peer, sent.error());
  }
  if (!edge->after) co_return;
  if (Link node = weak.lock()) co_await run_blocking(after_blocking, std::move(node), edge, std::move(request), std::move(*answer));
}

}  // namespace

Json edge_error_answer(LinkNode& node, std::string_view name, std::string_view peer, const Error& e,
                       std::string_view what) {
  Json out = error_answer_of(e);
  if (is_live_own_device(node, peer)) {
    out["error"] = e.long_text();
    return out;
  }
  node.env->log(fmt::format("{}: {} {}: {:#}", name, what, short_id(peer), e));
  return out;
}

// logs_failures has no say here: it governs edge_log, while a refusal made through
// edge_error_answer is logged for every peer but a live own device.
Json PeerEdge::refusal(LinkNode& node, std::string_view peer, const Error& e) const {
  if (whole_chain_to_all) {
    Json out = error_answer_of(e);
    out["error"] = e.long_text();
    return out;
  }
  return edge_error_answer(node, name, peer, e, log_what);
}

Json EdgeStream::refusal(const Error& e) const {
  if (Link held = node.lock()) return edge.refusal(*held, request.peer, e);
  return Json{{"error", edge.whole_chain_to_all ? e.long_text() : e.message()}};
}

asio::awaitable<void> edge_accept(std::weak_ptr<LinkNode> weak, p2p::Connection connection,
                                  std::shared_ptr<const PeerEdge> edge) {
  const std::string peer = connection.remote_node_id().to_hex();
  bool known = false;
  std::function<bool()> gate;
  {
    Link node = weak.lock();
    if (!node) co_return;
    if (!edge->serves_in_stealth && node->stealth_is_on()) {
      connection.close(kCloseStealth, std::string(kCloseStealthReason));
      co_return;
    }
    if (edge->known) known = co_await run_blocking(known_blocking, node, edge, peer);
    if (!known && edge->stranger_close) {
      connection.close(edge->stranger_close->first, edge->stranger_close->second);
      co_return;
    }
    // Each stream gets its own copy of this function, so a count the gate keeps across streams
    // must sit behind a shared pointer, not in a by-value capture.
    if (edge->stream_gate) gate = edge->stream_gate(*node, connection);
    if (edge->on_open) co_await run_blocking(conn_hook_blocking, std::move(node), edge, true, connection);
  }
  // Standing is fixed here for the whole connection: a peer that becomes known later keeps the
  // stranger bounds until it reconnects.
  const std::size_t limit = known ? edge->bounds.known_streams : edge->bounds.stranger_streams;
  // A plain lambda returning serve_one's awaitable: the captures are copied into serve_one's own
  // frame, so a running stream does not depend on this lambda's lifetime.
  StreamTask serve = [edge, known, connection, gate](std::weak_ptr<LinkNode> node, std::string peer,
                                                     p2p::SendStream send, p2p::RecvStream recv) {
    EdgeRequest request{std::move(peer), known, connection, {}, {}};
    return serve_one(std::move(node), edge, gate, std::move(request), std::move(send), std::move(recv));
  };
  co_await serve_streams_bounded(weak, connection, limit, std::move(serve), edge->name + " stream");
  if (!edge->on_close) co_return;
  if (Link node = weak.lock()) co_await run_blocking(conn_hook_blocking, std::move(node), edge, false, connection);
}

// `handle` runs inside the loop, so notices are handled in the order accepted and a slow handler
// delays the next stream.
asio::awaitable<void> serve_pushes(std::weak_ptr<LinkNode> weak, p2p::Connection connection, std::string host,
                                   PushBounds bounds, PushHandler handle, std::string name) {
  for (;;) {
    auto bi = co_await connection.accept_bi();
    if (!bi) co_return;
    auto notice = co_await with_timeout(recv_json(bi->second, bounds.frame_max), bounds.read_limit);
    if (!notice) {
      const Error e = notice.error().is(ErrorKind::kTimeout)
                          ? Error::make(ErrorKind::kTimeout, "запрос не пришёл за {} с", bounds.read_limit.count())
                          : notice.error();
      node_log(weak, fmt::format("{}: запрос от {}: {:#}", name, short_id(host), e));
      continue;
    }
    // Sent before the node is locked, so {"ok":true} means the notice was read, not that it was
    // handled.
    const Json ok{{"ok", true}};
    (void)co_await send_json_last(bi->first, ok);  // the notice is handled whether or not its ack arrives
    Link node = weak.lock();
    if (!node) co_return;
    handle(node, host, *notice);
  }
}

namespace {

class EdgeHandler final : public p2p::ProtocolHandler {
 public:
  EdgeHandler(const Link& node, std::shared_ptr<const PeerEdge> edge) : node_(node), edge_(std::move(edge)) {}
  std::string debug_name() const override { return edge_->handler_name; }
  asio::awaitable<void> accept(p2p::Connection connection) override {
    co_await edge_accept(node_, std::move(connection), edge_);
  }

 private:
  std::weak_ptr<LinkNode> node_;
  std::shared_ptr<const PeerEdge> edge_;
};

}  // namespace

// The edge becomes const here, so concurrent connections can read its settings without a lock.
std::shared_ptr<p2p::ProtocolHandler> make_edge_handler(const Link& node, PeerEdge edge) {
  return std::make_shared<EdgeHandler>(node, std::make_shared<const PeerEdge>(std::move(edge)));
}

}  // namespace korvel
