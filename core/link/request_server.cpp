#include "core/link/request_server.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/device_names.h"
#include "core/link/devices.h"
#include "core/link/framed.h"
#include "core/link/link_conn.h"
#include "core/link/own_devices.h"
#include "core/link/pairing.h"
#include "core/link/peer_answer.h"
#include "core/link/peer_edge.h"

namespace korvel {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kStealthRefusal = "устройство в режиме невидимки";

// How much of a refused kind's name the journal keeps.
constexpr std::size_t kRefusedKindMax = 64;

Json error_answer(std::string_view text) { return Json{{"error", std::string(text)}}; }

}  // namespace

LinkKinds::LinkKinds() {
  auto add = [&](std::string_view name, KindSender sender, bool sent_in_stealth = false) {
    kinds_.push_back(LinkKind{std::string(name), sender, false, {}, sent_in_stealth});
  };
  add("hello", KindSender::kAny);
  add("family_relay", KindSender::kAny);
  add("topo", KindSender::kOwn, true);
  for (std::string_view k : {"ping", "kind", "tarni", "rename", "netstats"}) add(k, KindSender::kOwn);
}

std::vector<LinkKind> LinkKinds::list() const {
  std::lock_guard lock(mu_);
  return kinds_;
}

std::optional<LinkKind> LinkKinds::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& k : kinds_) {
    if (k.name == name) return k;
  }
  return std::nullopt;
}

bool LinkKinds::set(std::string_view name, LinkKindHandler handler) {
  std::lock_guard lock(mu_);
  for (auto& k : kinds_) {
    if (k.name == name) {
      k.handler = std::move(handler);
      return true;
    }
  }
  return false;
}

Status LinkKinds::add(LinkKind kind) {
  std::lock_guard lock(mu_);
  for (const auto& k : kinds_) {
    if (k.name == kind.name) return fail(ErrorKind::kInvalid, "запрос «{}» зарегистрирован дважды", kind.name);
  }
  kinds_.push_back(std::move(kind));
  return {};
}

std::string request_kind(const Json& request) { return json::member_as<std::string>(request, "t").value_or(""); }


asio::awaitable<Json> link_dispatch(LinkRequest& request, bool peer_is_own, bool stealth_on) {
  std::optional<LinkKind> row = request.node->kinds.find(request.kind);
  if (stealth_on && !(row && row->open_in_stealth && peer_is_own)) co_return error_answer(kStealthRefusal);
  const bool open = row && row->sender == KindSender::kAny;
  if (!open && !peer_is_own) {
    co_return error_answer_of(Error(ErrorKind::kDenied, std::string(kNotOwnRefusal)).with_code(std::string(kCodeNotOwnDevice)));
  }
  if (!open && device_removed(*request.node, request.peer)) {
    removed_device_refused(*request.node, request.peer, clean_peer_text(request.kind, kRefusedKindMax));
    request.removed = true;
    co_return error_answer(kRemovedDeviceRefusal);
  }
  if (!row || !row->handler) co_return error_answer_of(unknown_request(request.kind));
  std::exception_ptr thrown;
  try {
    Result<Json> answer = co_await row->handler(request);
    if (answer) co_return std::move(*answer);
    if (request.answered) {
      request.failure = std::move(answer).error();
      co_return Json();
    }
    co_return edge_error_answer(*request.node, "link", request.peer, answer.error());
  } catch (...) {
    thrown = std::current_exception();
  }
  if (is_cancellation(thrown)) std::rethrow_exception(thrown);
  // A handler must not throw; one that does is answered like a failure, not a crash.
  std::string what = "внутренняя ошибка";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    what += fmt::format(": {}", e.what());
  } catch (...) {
    // Not a standard exception: the answer says no more than "внутренняя ошибка".
  }
  co_return error_answer(what);
}

asio::awaitable<Status> link_serve(std::weak_ptr<LinkNode> weak, p2p::SendStream send, p2p::RecvStream recv,
                                   std::string peer) {
  bool own_at_start = false;
  {
    Link node = weak.lock();
    if (!node) co_return Status{};
    // A removed device is refused whatever it asks, so it gets a stranger's bounds.
    own_at_start = is_live_own_device(*node, peer);
  }
  const std::chrono::seconds wait = own_at_start ? kOwnRequestWait : kUnpairedRequestWait;
  Result<Json> value = co_await with_timeout(recv_json(recv, own_at_start ? kFrameMax : kUnpairedFrameMax), wait);
  if (!value && value.error().is(ErrorKind::kTimeout)) value = fail(ErrorKind::kTimeout, "запрос не пришёл за {} с", wait.count());
  if (!value) co_return fail(std::move(value).error());
  Link node = weak.lock();
  if (!node) co_return Status{};
  LinkRequest request{node, peer, std::move(*value), {}, send, recv, false};
  request.kind = request_kind(request.req);
  const bool own = is_own_device(*node, peer);
  if (own) pair_pending_confirm(*node, peer);
  const bool stealth = node->stealth_is_on();
  Json answer = co_await link_dispatch(request, own, stealth);
  if (request.answered) {
    if (request.failure) co_return fail(std::move(*request.failure));
    co_return Status{};
  }
  Status sent = co_await send_json(send, answer);
  if (sent) sent = send.finish();
  if (sent) {
    // Give the peer time to take the answer; what happens then does not matter.
    auto taken = send.stopped();
    (void)co_await with_timeout(std::move(taken), kAnswerDrainLimit);
  }
  // A refused removed device gets its tombstone only now: once it learns of its removal
  // it closes its connections, and the refusal would be cut off on its way.
  if (request.removed) removed_device_tell(*node, request.peer);
  co_return sent;
}

asio::awaitable<void> link_request_task(std::weak_ptr<LinkNode> node, p2p::SendStream send, p2p::RecvStream recv,
                                        std::string peer) {
  std::string who = short_id(peer);
  // The environment stays here for the line after the request.
  std::shared_ptr<Environment> env;
  if (Link held = node.lock()) env = held->env;
  if (!env) co_return;
  Status served = co_await link_serve(std::move(node), std::move(send), std::move(recv), std::move(peer));
  if (!served) env->log(fmt::format("link: запрос от {}: {:#}", who, served.error()));
}

namespace {

// At most how many streams of the connection may be served at once, asked before each
// one; nothing once the node is gone.
using StreamLimit = std::function<std::optional<std::size_t>()>;

// The one accept loop of the stream servers: waits for a free place, accepts the next
// stream and serves it as a task of its own, until the connection or the node is gone.
asio::awaitable<void> accept_streams(std::weak_ptr<LinkNode> weak, p2p::Connection& connection, StreamLimit limit,
                                     StreamTask serve, std::string name) {
  const std::string peer = connection.remote_node_id().to_hex();
  std::optional<IncomingConn> tracked;
  if (Link node = weak.lock()) tracked.emplace(node, peer, connection);
  auto in_flight = std::make_shared<StreamsInFlight>();
  for (;;) {
    for (auto n = limit(); !n || in_flight->count.load() >= *n; n = limit()) {
      if (!n) co_return;
      // Freed or a second gone: the limit is read again either way.
      (void)co_await in_flight->freed.wait_for(std::chrono::seconds(1));
      if (connection.is_closed()) co_return;
    }
    auto bi = co_await connection.accept_bi();
    if (!bi) co_return;
    Link node = weak.lock();
    if (!node) co_return;
    in_flight->count.fetch_add(1);
    auto task = [](StreamTask serve, std::weak_ptr<LinkNode> weak, std::string peer, p2p::BiStream stream,
                   std::shared_ptr<StreamsInFlight> in_flight) -> asio::awaitable<void> {
      co_await serve(std::move(weak), std::move(peer), std::move(stream.first), std::move(stream.second));
      in_flight->count.fetch_sub(1);
      in_flight->freed.notify_one();
    };
    spawn(node->executor, task(serve, weak, peer, std::move(*bi), in_flight), name);
  }
}

}  // namespace

asio::awaitable<void> link_accept(std::weak_ptr<LinkNode> weak, p2p::Connection connection) {
  const std::string peer = connection.remote_node_id().to_hex();
  // Asked again before each stream: the peer may get paired, or removed, meanwhile.
  StreamLimit limit = [weak, peer]() -> std::optional<std::size_t> {
    Link node = weak.lock();
    if (!node) return std::nullopt;
    return is_live_own_device(*node, peer) ? kOwnLinkStreams : kUnpairedStreams;
  };
  StreamTask serve = [](std::weak_ptr<LinkNode> node, std::string peer, p2p::SendStream send,
                        p2p::RecvStream recv) -> asio::awaitable<void> {
    co_await link_request_task(std::move(node), std::move(send), std::move(recv), std::move(peer));
  };
  co_await accept_streams(std::move(weak), connection, std::move(limit), std::move(serve), "link-request");
}

asio::awaitable<void> serve_streams_bounded(std::weak_ptr<LinkNode> weak, p2p::Connection& connection,
                                            std::size_t limit, StreamTask serve, std::string_view task_name) {
  StreamLimit fixed = [limit]() -> std::optional<std::size_t> { return limit; };
  co_await accept_streams(std::move(weak), connection, std::move(fixed), std::move(serve), std::string(task_name));
}

asio::awaitable<void> accept_planned_streams(std::weak_ptr<LinkNode> weak, p2p::Connection connection,
                                             StreamPlanner plan, std::string_view task_name) {
  Link node = weak.lock();
  if (!node) co_return;
  if (node->stealth_is_on()) {
    connection.close(1, "stealth");
    co_return;
  }
  StreamPlan chosen = co_await run_blocking(plan, node, connection.remote_node_id().to_hex());
  node.reset();
  co_await serve_streams_bounded(std::move(weak), connection, chosen.limit, std::move(chosen.serve), task_name);
}

namespace {

// Keeps a weak handle of the node: the router lives inside the node (through its endpoint),
// so a strong one would keep both alive for ever. A connection arriving while the node is
// being released is closed with code 0.
class LinkHandler final : public p2p::ProtocolHandler {
 public:
  explicit LinkHandler(const Link& node) : node_(node) {}
  std::string debug_name() const override { return "LinkHandler"; }
  asio::awaitable<void> accept(p2p::Connection connection) override {
    if (node_.expired()) {
      connection.close(0, "");
      co_return;
    }
    co_await link_accept(node_, std::move(connection));
  }

 private:
  std::weak_ptr<LinkNode> node_;
};

}  // namespace

std::shared_ptr<p2p::ProtocolHandler> make_link_handler(const Link& node) {
  return std::make_shared<LinkHandler>(node);
}

}  // namespace korvel
