// The node side of "korvel/home/1": the request edge (core/link/peer_edge.h) with an own
// device's bounds (kFrameMax, kEdgeStreams) or a stranger's (kEdgeSmallFrameMax,
// kUnpairedStreams), a request within kEdgeReadLimit; the watch with its bounded queue.
#include <deque>
#include <span>
#include <utility>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/devices.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "core/link/peer_answer.h"
#include "core/link/peer_edge.h"
#include "core/link/request_server.h"
#include "features/home/home.h"
#include "features/home/home_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// How much of a refused request's name the journal keeps.
constexpr std::size_t kRefusedKindMax = 64;

// Sends the queued events and the pings until the queue is drained after being closed,
// a send fails, the peer is no longer an own device or the node is gone. A due ping goes
// before waiting events, so the interval holds however busy the feed is. The node is
// locked only for the check before each frame, never across a send or the wait.
asio::awaitable<void> watch_send(std::weak_ptr<LinkNode> weak, std::string peer, p2p::SendStream& send,
                                 std::shared_ptr<WatchQueue> q, MonoTime next_ping) {
  std::shared_ptr<Clock> clock = clock_of(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<Json> frame;
    const MonoTime now = clock->mono_now();
    if (now >= next_ping) {
      frame = Json{{"t", "ping"}};
      next_ping += kHomePingEvery;
      if (next_ping <= now) next_ping = now + kHomePingEvery;
    } else {
      std::lock_guard lock(q->mu);
      if (!q->items.empty()) {
        frame = std::move(q->items.front());
        q->items.pop_front();
      } else if (q->closed) {
        co_return;
      }
    }
    if (!frame) {
      // Woken by a frame or at the ping's time: the queue is looked at either way.
      (void)co_await q->wake.wait_for(next_ping - now);
      continue;
    }
    {
      Link node = weak.lock();
      if (!node || !is_live_own_device(*node, peer)) co_return;
    }
    if (Status sent = co_await send_json(send, *frame); !sent) co_return;
  }
}

// Any byte from the watching peer, the end of its side or an error ends the watch.
asio::awaitable<void> watch_peer_done(p2p::RecvStream& recv) {
  uint8_t byte = 0;
  (void)co_await recv.read_some(std::span<uint8_t>(&byte, 1));
}

// The node is locked to subscribe and for the opening answer's info; the watch then runs
// on the session's own queue.
asio::awaitable<Status> serve_watch(std::weak_ptr<LinkNode> weak, const std::string& peer, p2p::SendStream& send,
                                    p2p::RecvStream& recv) {
  auto q = std::make_shared<WatchQueue>();
  Json opened;
  {
    Link node = weak.lock();
    if (!node) co_return Status{};
    HomeFeed& feed = *home_state(*node).feed;
    {
      std::lock_guard lock(feed.mu);
      feed.subscribers.push_back(home_watch_subscriber(q));
    }
    opened = Json{{"ok", true}, {"info", home_service_info(*node)}};
  }
  // The queue is the session's own: the feed drops its subscriber once it is marked gone,
  // so this needs no node.
  const auto gone = [&q] {
    std::lock_guard lock(q->mu);
    q->receiver_gone = true;
    q->items.clear();
  };
  // The interval starts with the answer, so the first ping comes 20 s after it.
  auto executor = co_await asio::this_coro::executor;
  const MonoTime first_ping = clock_of(executor)->mono_now() + kHomePingEvery;
  if (Status s = co_await send_json(send, opened); !s) {
    gone();
    co_return s;
  }
  namespace ex = asio::experimental;
  auto group = ex::make_parallel_group(asio::co_spawn(executor, watch_send(weak, peer, send, q, first_ping), ex::deferred),
                                       asio::co_spawn(executor, watch_peer_done(recv), ex::deferred));
  // Whichever ends first cancels the other; their exceptions are those of the cancellation.
  auto [order, sent_end, read_end] = co_await std::move(group).async_wait(ex::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)sent_end;
  (void)read_end;
  gone();
  (void)send.finish();  // fails only on a stream already broken, which the peer sees
  co_return Status{};
}

// Every kind is checked for the sender first, so all of them take the stream: a refusal,
// a command's answer (the edge drains it) or the watch. A command holds the node while it
// runs, as an ordinary kind's answer does; the refusal's drain and the watch do not.
asio::awaitable<EdgeStreamResult> serve_stream(EdgeStream& s) {
  Link node = s.node.lock();
  if (!node) co_return std::nullopt;
  const std::string& peer = s.request.peer;
  if (!is_own_device(*node, peer)) co_return Json{{"error", "нет прав управлять этим домом"}};
  const std::string& t = s.request.kind;
  if (device_removed(*node, peer)) {
    removed_device_refused(*node, peer, fmt::format("дом: {}", clean_peer_text(t, kRefusedKindMax)));
    node.reset();
    const Json refused{{"error", std::string(kRemovedDeviceRefusal)}};
    Status sent = co_await send_json_last(s.send, refused);
    // Its tombstone only once it took the refusal: learning of its removal closes its
    // connections. A node that is gone by then hands no tombstone.
    if (sent) (void)co_await with_timeout(s.send.stopped(), kAnswerDrainLimit);
    if (Link again = s.node.lock()) removed_device_tell(*again, peer);
    if (!sent) co_return fail(std::move(sent).error());
    co_return std::nullopt;
  }
  if (t == "cmd") {
    Json cmd;
    if (const Json* c = json::member_ptr(s.request.value, "cmd")) cmd = *c;
    auto done = co_await home_act(std::move(node), peer, std::move(cmd));
    if (!done) co_return s.refusal(done.error());
    if (*done) co_return Json{{"ok", true}, {"ev", std::move(**done)}};
    co_return Json{{"ok", true}};
  }
  if (t == "watch") {
    node.reset();
    if (Status done = co_await serve_watch(s.node, peer, s.send, s.recv); !done) co_return fail(std::move(done).error());
    co_return std::nullopt;
  }
  co_return error_answer_of(unknown_request(t));
}

}  // namespace

FeatureEventTap home_feed_tap(std::shared_ptr<HomeFeed> feed) {
  auto listening = [feed] {
    std::lock_guard lock(feed->mu);
    return !feed->subscribers.empty();
  };
  auto see = [feed](const Json& event) {
    std::lock_guard lock(feed->mu);
    std::erase_if(feed->subscribers, [&](const HomeSubscriber& s) {
      try {
        return !s || !s(event);
      } catch (...) {
        return true;  // a subscriber that throws is gone
      }
    });
  };
  return FeatureEventTap{{"update", "gw", "fc"}, std::move(listening), std::move(see)};
}

HomeSubscriber home_watch_subscriber(std::shared_ptr<WatchQueue> q) {
  return [q = std::move(q)](const Json& event) {
    bool keep = true;
    {
      std::lock_guard lock(q->mu);
      if (q->receiver_gone || q->closed) return false;
      if (q->items.size() >= kHomeWatchQueue) {
        q->closed = true;
        keep = false;
      } else {
        q->items.push_back(event);
      }
    }
    q->wake.notify_one();
    return keep;
  };
}

// The bounds of the request edge (core/link/peer_edge.h). Own devices hold a watch stream
// beside their commands; a stranger only ever gets its refusal, so it gets the few streams
// of any unpaired peer and a small frame: its request is refused whatever it holds.
constexpr EdgeBounds kEdgeBounds{kFrameMax, kEdgeSmallFrameMax, kEdgeReadLimit,
                                 kEdgeStreams, kUnpairedStreams, kAnswerDrainLimit};

std::shared_ptr<p2p::ProtocolHandler> make_home_handler(const Link& node) {
  PeerEdge edge{"home", "HomeHandler", kEdgeBounds};
  edge.known = [](LinkNode& n, const std::string& peer) { return is_live_own_device(n, peer); };
  edge.serve_stream = serve_stream;
  return make_edge_handler(node, std::move(edge));
}

}  // namespace korvel
