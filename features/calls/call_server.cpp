// "korvel/call/1": one framed JSON request and one answer per connection. The client
// side (call_send) and the serving side (the request edge of
// core/link/peer_edge.h and the rules by which each request is answered). Bounds: one
// request per connection, in within kCallRequestLimit; a device of no contact
// sends at most kCallStrangerFrameMax bytes and is refused.
#include <algorithm>
#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "base/json.h"
#include "core/link/framed.h"
#include "core/link/node_time.h"
#include "core/link/peer_answer.h"
#include "core/link/peer_edge.h"
#include "core/link/ui_events.h"
#include "features/calls/calls_internal.h"
#include "features/contacts/contacts.h"
#include "features/notify/notify.h"

namespace korvel {

using Json = nlohmann::json;

namespace {

std::string hangup_outcome(const Json& request) {
  auto it = request.find("reason");
  std::string reason = it != request.end() && it->is_string() ? it->get<std::string>() : std::string("done");
  if (reason == "failed" || reason == "declined") return reason;
  if (reason == "canceled" || reason == "no_answer") return "missed";
  return "done";
}

Json serve_ring(const Link& node, const Json& contact, const std::string& peer, const std::string& id) {
  auto address = contact_device_addr(contact, peer);
  if (!address) return Json{{"error", address.error().message()}};
  const std::string nick = contact_shown_nick(json::text_or_empty(contact, "nick"));
  {
    CallsState& s = calls_state(*node);
    std::lock_guard lock(s.mu);
    if (s.call) return s.call->id == id ? Json{{"ok", true}} : Json{{"busy", true}};
    Call c;
    c.id = id;
    c.contact = json::text_or_empty(contact, "id");
    c.nick = nick;
    c.state = "ringing";
    c.peer = peer;
    c.peer_address = *address;
    c.started = link_now_ms(*node);
    s.call = std::move(c);
  }
  call_set_state(*node, "");
  // About "call": the pages take it away with the ringing bar, once the call no longer rings.
  emit_toast(*node, fmt::format("Входящий звонок от «{}» — Коммуникатор", nick), "call");
  (void)notify_route(node, nick, "Входящий звонок", "call");
  spawn(node->executor, call_missed_timeout(node, id), "call missed timer");
  return Json{{"ok", true}};
}

Json serve_answer(const Link& node, const Json& request, const std::string& peer, const std::string& id) {
  bool outgoing = false;
  {
    CallsState& s = calls_state(*node);
    std::lock_guard lock(s.mu);
    // Only the caller takes an answer, and only from the device it rang.
    if (!s.call || s.call->id != id || s.call->state != "ringing" || !s.call->out || s.call->peer != peer) {
      return Json{{"ok", true}};
    }
    outgoing = true;
  }
  auto it = request.find("accept");
  if (outgoing && it != request.end() && it->is_boolean() && it->get<bool>()) {
    call_set_connecting(*node, id);
    call_set_state(*node, "");
    spawn(node->executor, call_media_start(node, id), "call media start");
  } else {
    call_record_in_chat(node, id, "declined", false);
  }
  return Json{{"ok", true}};
}

// Why the callee's device ended an outgoing call it could not take: while it still rang,
// only its own microphone failing makes it say "failed" (its answer opens the microphone
// first); later, the media never came up.
std::string_view failed_code(const std::string& state) {
  if (state == "ringing") return kCallCodePeerMic;
  if (state == "connecting") return kCallCodePeerMedia;
  return {};
}

Json serve_hangup(const Link& node, const Json& request, const std::string& peer, const std::string& id) {
  const std::string outcome = hangup_outcome(request);
  std::string_view code;
  {
    CallsState& s = calls_state(*node);
    std::lock_guard lock(s.mu);
    // Another contact's device that knows the id cannot end the call.
    if (!s.call || s.call->id != id || s.call->peer != peer) return Json{{"ok", true}};
    if (outcome == "failed" && s.call->out) code = failed_code(s.call->state);
  }
  call_record_in_chat(node, id, outcome, false, code);
  return Json{{"ok", true}};
}

}  // namespace

std::string call_filter_id(const Json& request) {
  std::string out;
  for (char ch : json::text_or_empty(request, "call")) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (ok && out.size() < 64) out.push_back(ch);
  }
  return out;
}

Json call_serve_request(const Link& node, const std::string& peer, const Json& request) {
  auto list = contacts_load(*node);
  if (!list) return Json{{"error", list.error().message()}};
  auto contact = contact_find_by_device(*list, peer);
  if (!contact || (contact->contains("blocked") && (*contact)["blocked"] == true)) {
    return Json{{"error", "вы не в контактах"}};
  }
  const std::string id = call_filter_id(request);
  if (id.empty()) return Json{{"error", "звонок без id"}};
  const std::string t = json::text_or_empty(request, "t");
  if (t == "ring") return serve_ring(node, *contact, peer, id);
  if (t == "answer") return serve_answer(node, request, peer, id);
  if (t == "hangup") return serve_hangup(node, request, peer, id);
  return error_answer_of(unknown_request(t));
}

namespace {

// The one limit passed before the exchange ended.
Error no_answer() {
  return Error::make(ErrorKind::kTimeout, "собеседник не ответил за {} с", kCallSendLimit.count());
}

}  // namespace

asio::awaitable<Result<Json>> call_send(Link node, p2p::NodeAddr address, Json request) {
  if (node->stealth_is_on()) co_return fail(ErrorKind::kDenied, "режим невидимки — связи с устройствами нет");
  const MonoTime start = node->clock->mono_now();
  p2p::Endpoint endpoint = node->endpoint;
  auto conn = co_await with_timeout(endpoint.connect(std::move(address), std::string(kCallAlpn)), kCallSendLimit);
  if (!conn) {
    if (is_timeout_error(conn.error())) co_return fail(no_answer().with_code(std::string(kCallCodeUnreachable)));
    co_return fail(ErrorKind::kIo, "собеседник не на связи или у него старая версия Korvel ({})",
                   conn.error().message());
  }
  // The request gets what the connection left of the one limit.
  const MonoDuration left = std::max(MonoDuration::zero(), MonoDuration(kCallSendLimit) - (node->clock->mono_now() - start));
  auto answer = co_await with_timeout(request_on_stream(*conn, std::move(request)), left);
  conn->close(0, "done");
  if (!answer) {
    if (is_timeout_error(answer.error())) co_return fail(no_answer());
    co_return fail(std::move(answer).error());
  }
  if (answer->is_object()) {
    auto it = answer->find("error");
    if (it != answer->end() && it->is_string()) co_return fail(ErrorKind::kRefused, "{}", it->get<std::string>());
  }
  co_return std::move(*answer);
}

// The bounds of the request edge (core/link/peer_edge.h).
constexpr EdgeBounds kEdgeBounds{kFrameMax, kCallStrangerFrameMax, kCallRequestLimit,
                                 1, 1, kCallRequestLimit};

std::shared_ptr<p2p::ProtocolHandler> make_call_handler(const Link& node) {
  PeerEdge edge{"call", "CallHandler", kEdgeBounds};
  // Looked up before anything is read: a stranger's request is read with a small cap.
  edge.known = [](LinkNode& n, const std::string& peer) {
    auto list = contacts_load(n);
    return list && contact_find_by_device(*list, peer).has_value();
  };
  edge.answer = [](LinkNode& n, const EdgeRequest& r) -> Result<Json> {
    return call_serve_request(n.shared_from_this(), r.peer, r.value);
  };
  // One exchange per connection: the first stream is served, any later one dropped unread.
  edge.stream_gate = [](LinkNode&, const p2p::Connection&) -> std::function<bool()> {
    auto served = std::make_shared<std::atomic<bool>>(false);
    return [served] { return !served->exchange(true); };
  };
  return make_edge_handler(node, std::move(edge));
}

}  // namespace korvel
