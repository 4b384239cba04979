// The node side of "korvel/home/1": one task per stream, the watch with its bounded queue.
#include <deque>
#include <span>
#include <utility>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <fmt/format.h>

#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/common.h"
#include "core/link/devices.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/request_server.h"
#include "features/home/home.h"
#include "features/home/home_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// A request of a device that is not an own device is refused whatever it holds, so it
// need not be read at the full frame size.
constexpr std::size_t kStrangerFrameMax = 64 * 1024;
// How much of a refused request's name the journal keeps.
constexpr std::size_t kRefusedKindMax = 64;
// How long a stream may stay open before its request frame has arrived.
constexpr std::chrono::seconds kRequestWait{30};

// Sends the queued events and the pings until the queue is drained after being closed,
// a send fails or the peer is no longer an own device. A due ping goes before waiting
// events, so the interval holds however busy the feed is.
asio::awaitable<void> watch_send(Link node, std::string peer, p2p::SendStream& send, std::shared_ptr<WatchQueue> q,
                                 MonoTime next_ping) {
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
      (void)co_await q->wake.wait_for(next_ping - now);
      continue;
    }
    if (!is_live_own_device(*node, peer)) co_return;
    if (Status sent = co_await send_json(send, *frame); !sent) co_return;
  }
}

// Any byte from the watching peer, the end of its side or an error ends the watch.
asio::awaitable<void> watch_peer_done(p2p::RecvStream& recv) {
  uint8_t byte = 0;
  (void)co_await recv.read_some(std::span<uint8_t>(&byte, 1));
}

asio::awaitable<Status> serve_watch(Link node, const std::string& peer, p2p::SendStream& send, p2p::RecvStream& recv) {
  auto q = std::make_shared<WatchQueue>();
  {
    HomeFeed& feed = *home_state(*node).feed;
    std::lock_guard lock(feed.mu);
    feed.subscribers.push_back(home_watch_subscriber(q));
  }
  const auto gone = [&q] {
    std::lock_guard lock(q->mu);
    q->receiver_gone = true;
    q->items.clear();
  };
  // The interval starts with the answer, so the first ping comes 20 s after it.
  auto executor = co_await asio::this_coro::executor;
  const MonoTime first_ping = clock_of(executor)->mono_now() + kHomePingEvery;
  const Json opened{{"ok", true}, {"info", home_service_info(*node)}};
  if (Status s = co_await send_json(send, opened); !s) {
    gone();
    co_return s;
  }
  namespace ex = asio::experimental;
  auto group = ex::make_parallel_group(asio::co_spawn(executor, watch_send(node, peer, send, q, first_ping), ex::deferred),
                                       asio::co_spawn(executor, watch_peer_done(recv), ex::deferred));
  // Whichever ends first cancels the other; their exceptions are those of the cancellation.
  auto [order, sent_end, read_end] = co_await std::move(group).async_wait(ex::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)sent_end;
  (void)read_end;
  gone();
  (void)send.finish();
  co_return Status{};
}

asio::awaitable<Status> send_and_finish(p2p::SendStream& send, const Json& frame) {
  if (Status sent = co_await send_json(send, frame); !sent) co_return sent;
  co_return send.finish();
}

asio::awaitable<Status> serve_stream(Link node, std::string peer, p2p::SendStream& send, p2p::RecvStream& recv) {
  const bool own = is_live_own_device(*node, peer);
  auto request = co_await with_timeout(recv_json(recv, own ? kFrameMax : kStrangerFrameMax), kRequestWait);
  if (!request) co_return fail(std::move(request).error());
  if (!is_own_device(*node, peer)) {
    const Json refused{{"error", "нет прав управлять этим домом"}};
    co_return co_await send_and_finish(send, refused);
  }
  std::string t;
  if (request->is_object()) {
    auto it = request->find("t");
    if (it != request->end() && it->is_string()) t = it->get<std::string>();
  }
  if (device_removed(*node, peer)) {
    removed_device_refused(*node, peer, fmt::format("дом: {}", clean_peer_text(t, kRefusedKindMax)));
    const Json refused{{"error", std::string(kRemovedDeviceRefusal)}};
    Status sent = co_await send_and_finish(send, refused);
    // Its tombstone only once it took the refusal: learning of its removal closes its connections.
    if (sent) (void)co_await with_timeout(send.stopped(), kHomeAnswerDrain);
    removed_device_tell(*node, peer);
    co_return sent;
  }
  if (t == "cmd") {
    Json cmd;
    if (auto it = request->find("cmd"); it != request->end()) cmd = *it;
    auto done = co_await home_act(node, peer, std::move(cmd));
    Json answer = !done ? Json{{"error", done.error().long_text()}}
                  : *done ? Json{{"ok", true}, {"ev", std::move(**done)}}
                          : Json{{"ok", true}};
    if (Status sent = co_await send_and_finish(send, answer); !sent) co_return sent;
    // The answer is not cut off by dropping the stream before the peer took it.
    (void)co_await with_timeout(send.stopped(), kHomeAnswerDrain);
    co_return Status{};
  }
  if (t == "watch") co_return co_await serve_watch(node, peer, send, recv);
  const Json unknown{{"error", fmt::format("неизвестный запрос «{}»", t)}};
  co_return co_await send_and_finish(send, unknown);
}

asio::awaitable<void> home_serve(std::weak_ptr<LinkNode> weak, std::string peer, p2p::SendStream send,
                                 p2p::RecvStream recv) {
  Link node = weak.lock();
  if (!node) co_return;
  Status s = co_await serve_stream(node, peer, send, recv);
  if (!s) node->env->log(fmt::format("home: запрос от {}: {}", short_id(peer), s.error().long_text()));
}

// Own devices hold a watch stream beside their commands; a stranger only ever gets
// its refusal, so it gets the few streams of any unpaired peer.
constexpr std::size_t kOwnHomeStreams = 16;

class HomeHandler final : public p2p::ProtocolHandler {
 public:
  explicit HomeHandler(const Link& node) : node_(node) {}
  std::string debug_name() const override { return "HomeHandler"; }

  // Stealth mode is the router's gate; here only the streams are served.
  asio::awaitable<void> accept(p2p::Connection connection) override {
    std::size_t limit = kUnpairedStreams;
    if (Link node = node_.lock()) {
      if (is_live_own_device(*node, connection.remote_node_id().to_hex())) limit = kOwnHomeStreams;
    } else {
      co_return;
    }
    co_await serve_streams_bounded(node_, connection, limit, home_serve, "home stream");
  }

 private:
  std::weak_ptr<LinkNode> node_;
};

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

std::shared_ptr<p2p::ProtocolHandler> make_home_handler(const Link& node) { return std::make_shared<HomeHandler>(node); }

}  // namespace korvel
