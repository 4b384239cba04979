// Chat connections to contact devices, the own device list, and the delivery of a
// contact's queue to one device.
#include <fmt/format.h>

#include "core/link/comm_log.h"
#include "core/link/device_connect.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/peer_answer.h"
#include "features/chat/chat.h"
#include "features/delivery/postman_internal.h"
#include "features/notify/notify.h"

namespace korvel {
namespace {

using Json = nlohmann::json;


int64_t ms_since(LinkNode& node, MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(node.clock->mono_now() - start).count();
}

}  // namespace

std::string device_id_text(const p2p::NodeAddr& addr) { return addr.id.to_hex(); }

std::optional<p2p::Connection> postman_cached_conn(LinkNode& node, std::string_view device_id) {
  PostmanState* st = postman_state(node);
  if (!st) return std::nullopt;
  std::lock_guard lock(st->conns_mu);
  auto it = st->conns.find(device_id);
  if (it == st->conns.end()) return std::nullopt;
  if (it->second.is_closed()) {
    st->conns.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void postman_conn_close(LinkNode& node, std::string_view device_id) {
  PostmanState* st = postman_state(node);
  if (!st) return;
  std::optional<p2p::Connection> conn;
  {
    std::lock_guard lock(st->conns_mu);
    auto it = st->conns.find(device_id);
    if (it == st->conns.end()) return;
    conn = std::move(it->second);
    st->conns.erase(it);
  }
  conn->close(0, "retry");
}

asio::awaitable<std::expected<p2p::Connection, std::string>> postman_dial(Link node, p2p::NodeAddr device) {
  const std::string id = device_id_text(device);
  if (auto c = postman_cached_conn(*node, id)) co_return *c;
  PostmanState* st = postman_state(*node);
  if (!st) co_return std::unexpected(std::string("доставка не запущена"));
  std::shared_ptr<AsyncMutex> dial_lock;
  {
    std::lock_guard lock(st->dial_mu);
    auto& slot = st->dial_locks[id];
    if (!slot) slot = std::make_shared<AsyncMutex>();
    dial_lock = slot;
  }
  AsyncMutex::Guard held = co_await dial_lock->lock();
  if (auto c = postman_cached_conn(*node, id)) co_return *c;
  const MonoTime start = node->clock->mono_now();
  p2p::Endpoint endpoint = node->endpoint;
  auto conn = co_await with_timeout(endpoint.connect(std::move(device), std::string(kChatAlpn)), kPmDialLimit);
  if (!conn) {
    if (conn.error().is(ErrorKind::kTimeout)) {
      co_return std::unexpected(fmt::format("устройство не ответило за {} с", kPmDialLimit.count()));
    }
    co_return std::unexpected(fmt::format("нет связи с устройством: {:#}", conn.error()));
  }
  comm_log(*node, fmt::format("связь: соединение с {} за {} мс ({})", short_id(id), ms_since(*node, start),
                              conn_path_text(*conn)));
  std::optional<p2p::Connection> replaced;
  {
    std::lock_guard lock(st->conns_mu);
    auto it = st->conns.find(id);
    if (it != st->conns.end()) {
      replaced = std::move(it->second);
      it->second = *conn;
    } else {
      st->conns.emplace(id, *conn);
    }
  }
  co_return std::move(*conn);
}

namespace {

// One request on a connection made already; `reused`: it came from the cache.
asio::awaitable<PmResult> postman_request_on(Link node, std::string device_id, p2p::Connection conn, bool reused,
                                             Json request) {
  const std::chrono::seconds limit = reused ? kPmReusedLimit : kPmFreshLimit;
  auto answer = co_await with_timeout(request_on_stream(std::move(conn), std::move(request)), limit);
  if (!answer) {
    // A failed stream or framing on a cached connection too: the next attempt dials anew.
    postman_conn_close(*node, device_id);
    if (answer.error().is(ErrorKind::kTimeout)) {
      co_return fail(Error(ErrorKind::kTimeout, reused ? fmt::format("прежнее соединение не ответило за {} с", limit.count())
                                                       : fmt::format("устройство не ответило за {} с", limit.count())));
    }
    co_return fail(Error(answer.error().kind(), fmt::format("{:#}", answer.error())));
  }
  if (auto error = answer_error(*answer, kChatFixedTexts)) co_return fail(std::move(*error));
  co_return std::move(*answer);
}

}  // namespace

asio::awaitable<PmResult> postman_connection(Link node, p2p::NodeAddr device, Json request) {
  if (node->stealth_is_on()) co_return fail(ErrorKind::kDenied, "{}", kStealthNoLinks);
  std::string id = device_id_text(device);
  const bool reused = postman_cached_conn(*node, id).has_value();
  auto conn = co_await postman_dial(node, std::move(device));
  if (!conn) co_return fail(ErrorKind::kClosed, "{}", conn.error());
  co_return co_await postman_request_on(node, std::move(id), std::move(*conn), reused, std::move(request));
}

asio::awaitable<Result<bool>> postman_send_device_list(Link node, std::string contact, DeviceListInputs inputs,
                                                     p2p::NodeAddr device) {
  const std::string id = device_id_text(device);
  const std::string key = fmt::format("{}|{}", contact, id);
  Json list = inputs.own_devices.is_array() ? inputs.own_devices : Json::array();
  if (auto pair = wake_pair_for(node, contact)) {
    const std::string me = own_id(*node);
    for (Json& d : list) {
      if (json::text_or_empty(d, "id") == me) d["wake"] = Json{{"id", pair->first}, {"key", pair->second}};
    }
  }
  const std::string text = list.dump(-1, ' ', false, Json::error_handler_t::replace);
  PostmanState* st = postman_state(*node);
  if (!st) co_return fail(ErrorKind::kClosed, "доставка не запущена");
  {
    std::lock_guard lock(st->lists_mu);
    auto it = st->sent_lists.find(key);
    if (it != st->sent_lists.end() && it->second.text == text) co_return !it->second.old;
  }
  Json frame = {{"t", "devices"},
                {"id", inputs.my_id},
                {"key", inputs.contact.is_object() && inputs.contact.contains("key") ? inputs.contact["key"] : Json()},
                {"list", list}};
  PmResult answer = co_await postman_connection(node, std::move(device), std::move(frame));
  const std::string c = short_id(contact);
  if (answer) {
    comm_log(*node, fmt::format("{}: мои устройства ({}) — сообщены устройству {}", c, list.size(), short_id(id)));
    std::lock_guard lock(st->lists_mu);
    st->sent_lists[key] = {text, false};
    co_return true;
  }
  if (answer.error().has_code(kCodeUnknownRequest)) {
    comm_log(*node, fmt::format("{}: устройство {} — старая версия, списка устройств не знает", c, short_id(id)));
    std::lock_guard lock(st->lists_mu);
    st->sent_lists[key] = {text, true};
    co_return false;
  }
  co_return std::unexpected(std::move(answer).error());
}

void postman_forget_device_list(LinkNode& node, std::string_view contact, std::string_view device_id) {
  PostmanState* st = postman_state(node);
  if (!st) return;
  std::lock_guard lock(st->lists_mu);
  auto it = st->sent_lists.find(fmt::format("{}|{}", contact, device_id));
  if (it != st->sent_lists.end()) st->sent_lists.erase(it);
}

std::string postman_item_label(const Json& item) {
  const std::string qid = short_id(outbox_item_qid(item));
  if (item.is_object() && item.contains("req") && item["req"].is_object()) {
    return fmt::format("запрос {} {}", json::text_or_empty(item["req"], "t"), qid);
  }
  const Json msg = item.is_object() && item.contains("msg") ? item["msg"] : Json();
  const Json* kind = msg.is_object() && msg.contains("kind") && msg["kind"].is_string() ? &msg["kind"] : nullptr;
  return fmt::format("сообщение {} ({})", qid, kind ? kind->get<std::string>() : std::string("text"));
}

namespace {

// The bookkeeping of a delivered item: its copy marked "sent" and its outbox entry removed,
// and when `next_qid` is given the next item marked as leaving in the same write (nullopt:
// that item is gone; an error: the write failed and nothing is marked). Without a next
// item its commit waits for the next one's sync (as a rule the next post's): lost in a
// crash, it only sends the item again, which the contact keeps once. With one it is
// synced, since the next item's bytes go once it returns.
Result<std::optional<Json>> record_delivered(std::shared_ptr<ChatState> chat, std::string qid, std::string contact,
                                             Json request, bool whole, bool share_ask, std::string next_qid) {
  std::optional<VaultUnsyncedCommits> unsynced;
  if (next_qid.empty()) unsynced.emplace();
  return delivery_outcome_delivered_take_next(*chat, std::move(qid), std::move(contact), std::move(request), whole,
                                              share_ask, std::move(next_qid));
}

// The item as it stands in the outbox now, marked as leaving; nullopt when it left the
// outbox since the queue was read.
Result<std::optional<Json>> take_leaving(std::shared_ptr<ChatState> chat, std::string qid) {
  return chat_outbox_take_leaving(*chat, qid);
}

}  // namespace

asio::awaitable<DeliveryOutcome> postman_deliver_to_device(Link node, std::string contact, p2p::NodeAddr device,
                                                           std::vector<Json> items, DeviceListInputs inputs) {
  const std::string c = short_id(contact);
  const std::string dev = device_id_text(device);
  ChatState* chat_raw = chat_of(*node);
  std::shared_ptr<ChatState> chat = chat_raw ? std::shared_ptr<ChatState>(node, chat_raw) : nullptr;
  auto listed = co_await postman_send_device_list(node, contact, std::move(inputs), device);
  if (!listed) {
    if (listed.error().has_code(kChatCodeNotContact)) {
      comm_log(*node, fmt::format("{}: отказ «вы не в контактах» — очередь больше не повторяется", c));
      co_await postman_fail_queue(node, contact, std::string(kFailNotContact));
      co_return DeliveryOutcome{true, false, {}};
    }
    co_return DeliveryOutcome{false, false, listed.error().message()};
  }
  const bool knows_list = *listed;
  bool delivered_any = false;
  // The next item as the last delivered one's bookkeeping took it, marked as leaving in
  // that write, with the cached connection it goes on.
  std::optional<Json> next_taken;
  std::optional<p2p::Connection> next_conn;
  for (size_t at = 0; at < items.size(); ++at) {
    const Json& read = items[at];
    const std::string qid = outbox_item_qid(read);
    const MonoTime start = node->clock->mono_now();
    if (node->stealth_is_on()) {
      co_return DeliveryOutcome{false, delivered_any,
                                fmt::format("{}: {} (через 0 мс)", postman_item_label(read), kStealthNoLinks)};
    }
    Json item = read;
    const bool taken_before = next_taken.has_value();
    if (taken_before) item = *std::exchange(next_taken, std::nullopt);
    // A connection that closed meanwhile is dialled again, for a taken item too: it only
    // means a change made while the dial runs follows as a request.
    std::optional<p2p::Connection> conn = std::exchange(next_conn, std::nullopt);
    if (conn && conn->is_closed()) conn.reset();
    bool reused = conn.has_value();
    if (!conn) {
      // The connection first: while it is being made nothing has left, and a change made
      // meanwhile still goes in the copy alone.
      reused = postman_cached_conn(*node, dev).has_value();
      auto dialled = co_await postman_dial(node, device);
      if (!dialled) {
        co_return DeliveryOutcome{false, delivered_any,
                                  fmt::format("{}: {} (через {} мс)", postman_item_label(item), dialled.error(),
                                              ms_since(*node, start))};
      }
      conn = std::move(*dialled);
    }
    // Taken as it stands now and marked as leaving in one write: a change made before this
    // goes in the copy, one made after it follows as a request of its own.
    if (chat && !taken_before) {
      auto taken = co_await run_blocking(take_leaving, chat, qid);
      if (!taken) {
        co_return DeliveryOutcome{false, delivered_any, fmt::format("{}: {:#}", postman_item_label(read), taken.error())};
      }
      if (!*taken) continue;  // removed or delivered since the queue was read
      item = std::move(**taken);
    }
    const bool is_request = item.is_object() && item.contains("req") && item["req"].is_object();
    const Json msg = !is_request && item.is_object() && item.contains("msg") ? item["msg"] : Json();
    Json frame = is_request ? item["req"] : Json{{"t", "msg"}, {"msg", msg}};
    const Json request = is_request ? item["req"] : Json();
    const std::string label = postman_item_label(item);
    const std::string kind = json::text_or_empty(msg, "kind");
    PmResult answer = co_await postman_request_on(node, dev, std::move(*conn), reused, std::move(frame));
    const int64_t ms = ms_since(*node, start);
    if (answer) {
      delivered_any = true;
      comm_log(*node, fmt::format("{}: {} — доставлено на {} за {} мс", c, label, short_id(dev), ms));
      if (!is_request && item.contains("box") && item["box"].is_object()) {
        if (const auto* boxes = node->published<PostmanBoxesApi>()) {
          co_await run_blocking([](Link n, const PostmanBoxesApi* b, Json it) { b->done_request(*n, it); }, node, boxes,
                                item);
        }
      }
      // Awaited: the next item goes only once this one left the outbox and the chat shows it.
      // The next one is taken in the same write while its way is open as it was for this
      // one (no stealth, the connection still cached); else it is taken on its own.
      if (chat) {
        std::string next_qid;
        if (at + 1 < items.size() && !node->stealth_is_on()) {
          if (auto cached = postman_cached_conn(*node, dev)) {
            next_qid = outbox_item_qid(items[at + 1]);
            next_conn = std::move(cached);
          }
        }
        auto recorded = co_await run_blocking(record_delivered, chat, qid, contact, request, !is_request,
                                              kind == "share_ask", next_qid);
        // Gone since the queue was read, or the write failed: the next item is taken on its
        // own, which skips it or reports the failure.
        if (recorded && *recorded) next_taken = std::move(*recorded);
        if (!next_taken) next_conn.reset();
      }
      continue;
    }
    const Error& failed = answer.error();
    const std::string& e = failed.message();
    if (is_request && failed.has_code(kCodeUnknownRequest)) {
      comm_log(*node, fmt::format("{}: {} — у собеседника старая версия, пропущено", c, label));
      Status dropped;
      if (chat) dropped = co_await run_blocking([](std::shared_ptr<ChatState> ch, std::string q) {
        return delivery_outcome_old_request(*ch, std::move(q));
      }, chat, qid);
      // Kept, the request only goes to the old version once more.
      if (!dropped) comm_log(*node, fmt::format("{}: {} не снят с очереди: {:#}", c, label, dropped.error()));
      continue;
    }
    if (failed.has_code(kChatCodeNotContact)) {
      comm_log(*node, fmt::format("{}: {} — отказ «вы не в контактах»{}, больше не повторяется", c, label,
                                  knows_list ? "" : " (старая версия)"));
      co_await postman_fail_queue(node, contact, std::string(knows_list ? kFailNotContact : kFailOldPeer));
      co_return DeliveryOutcome{true, delivered_any, {}};
    }
    if (!is_request && failed.has_code(kChatCodeUnknownKind) && (kind == "share_answer" || kind == "share_ask")) {
      comm_log(*node, fmt::format("{}: {} — у собеседника старая версия, отправляю прежним запросом", c, label));
      if (chat) co_await run_blocking([](std::shared_ptr<ChatState> ch, std::string q, std::string ct, Json m) {
        delivery_outcome_old_share(*ch, std::move(q), std::move(ct), std::move(m));
      }, chat, qid, contact, msg);
      continue;
    }
    if (failed.has_code(kChatCodeUnknownKind)) {
      comm_log(*node, fmt::format("{}: {} — у собеседника старая версия без этого вида", c, label));
      if (chat) co_await run_blocking([](std::shared_ptr<ChatState> ch, std::string q, std::string ct) {
        delivery_outcome_old_kind(*ch, std::move(q), std::move(ct));
      }, chat, qid, contact);
      continue;
    }
    postman_conn_close(*node, dev);
    co_return DeliveryOutcome{false, delivered_any, fmt::format("{}: {} (через {} мс)", label, e, ms)};
  }
  co_return DeliveryOutcome{true, delivered_any, {}};
}

}  // namespace korvel
