// The protocol "korvel/group/1": its server (the request edge of core/link/peer_edge.h:
// one request per stream, at most kGroupStreamsPerConn served at once per connection, a
// request within kEdgeReadLimit), its client (one request to one
// device, bounded in time) and the catch-up of missed membership commits.
//
// Wire format: one bidirectional stream per request, one framed JSON value each way.
//   {"t":"mls","gid","data"}            → {"ok":true}
//   {"t":"log","gid","from"}            → {"ok":true,"items":[{"e","data"}]}
//   {"t":"relay","gid","data"}          → {"ok":true}
//   {"t":"commit","gid","epoch","data"} → {"ok":true} or {"stale":true,"epoch":n}
//   {"t":"join","gid","invite","id","nick","kp","dev"} → {"ok":true}
//   {"t":"welcome","gid","data"}        → {"ok":true}
//   {"t":"dev_offer","gid","name"}      → {"ok":true,"kp","dev"} or {"ok":true,"have":true}
// or {"error": text}, or {"error": "behind"}, a bare code that asks the sender to try again
// later (the client hands it on as an error of kind kBusy); a "join" whose invitation the
// roster does not hold is refused with "code": "invite_gone" beside the text.
#include <algorithm>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/dropped.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/comm_log.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/peer_answer.h"
#include "core/link/peer_edge.h"
#include "features/groups/groups_internal.h"

namespace korvel {

using Json = nlohmann::json;

namespace {

// What older peers say where this version adds a code.
constexpr FixedText kGroupFixedTexts[] = {{kInviteGoneText, kCodeInviteGone}};

constexpr std::chrono::seconds kConnectLimit{10};
constexpr std::chrono::seconds kAnswerLimit{25};

Result<mls::Bytes> request_data(const Json& request) {
  const Json* d = gfield(request, "data");
  if (!d || !d->is_string()) return mls::Bytes{};
  auto bytes = hex_decode(d->get<std::string>());
  if (!bytes) return fail(ErrorKind::kInvalid, "запрос без данных");
  return bytes;
}

bool from_member(const Json& record, const std::string& peer) {
  const Json* state = gfield(record, "state");
  if (!state) return false;
  for (const Json& d : group_all_devices(roster_members(*state)))
    if (json::text_or_empty(d, "id") == peer && !peer.empty()) return true;
  return false;
}

std::vector<Json> member_devices(LinkNode& node, const std::string& gid) {
  const Json record = group_get(node, gid);
  const Json* state = gfield(record, "state");
  return state ? group_all_devices(roster_members(*state)) : std::vector<Json>{};
}

std::vector<Json> without_peer(std::vector<Json> devices, const std::string& peer) {
  devices.erase(std::remove_if(devices.begin(), devices.end(), [&](const Json& d) { return json::text_or_empty(d, "id") == peer; }),
                devices.end());
  return devices;
}

Result<Json> serve_commit(LinkNode& node, const std::string& gid, const std::string& peer, const Json& request,
                          const Json& record) {
  if (!from_member(record, peer) || gflag(record, "left")) return fail(ErrorKind::kDenied, "{}", kNotMemberText);
  const Json* state = gfield(record, "state");
  const Json* home = state ? gfield(*state, "home") : nullptr;
  if (!home || json::text_or_empty(*home, "id") != own_id(node)) {
    return fail(ErrorKind::kDenied, "это устройство не «дом» группы");
  }
  const uint64_t stored = guint(record, "epoch").value_or(0);
  const auto epoch = guint(request, "epoch");
  if (!epoch || *epoch != stored) return Json{{"stale", true}, {"epoch", stored}};
  mls::Bytes data = TRY(request_data(request));
  const std::vector<Json> before = member_devices(node, gid);
  GroupApplied applied = TRY(group_on_mls(node, gid, data, peer));
  if (applied != GroupApplied::kCommit) return fail(ErrorKind::kInvalid, "изменение группы не принято");
  // The removed devices too get the commit that removed them.
  std::vector<Json> targets = member_devices(node, gid);
  for (auto& d : devices_without(before, targets)) targets.push_back(std::move(d));
  if (Status s = group_outbox_add(node, gid, "mls", data, without_peer(std::move(targets), peer), std::nullopt); !s) comm_log(node, fmt::format("группы: изменение группы не поставлено на раздачу (участники возьмут его из журнала дома): {:#}", s.error()));
  return Json{{"ok", true}};
}

}  // namespace

// The bounds of the request edge (core/link/peer_edge.h), the same for every sender: a
// Welcome or a commit of a large group is big, and membership is checked per kind.
constexpr EdgeBounds kEdgeBounds{kFrameMax,           kFrameMax,           kEdgeReadLimit,
                                 kGroupStreamsPerConn, kGroupStreamsPerConn, kAnswerDrainLimit};

std::shared_ptr<p2p::ProtocolHandler> group_protocol_handler(const Link& node) {
  PeerEdge edge{"group", "GroupHandler", kEdgeBounds};
  edge.answer = [](LinkNode& n, const EdgeRequest& r) { return group_serve(n, r.peer, r.value); };
  return make_edge_handler(node, std::move(edge));
}

Result<Json> group_serve(LinkNode& node, const std::string& peer, const Json& request) {
  const Json* g = gfield(request, "gid");
  if (!g || !g->is_string() || !group_id_check(g->get<std::string>())) {
    return fail(ErrorKind::kInvalid, "запрос без группы");
  }
  // Read in lower case, as every gid made here is written: taken as written, traffic under
  // an upper-case gid would start a second record of a group stored in lower case.
  const std::string gid = group_lower(g->get<std::string>());
  const std::string kind = json::text_or_empty(request, "t");
  if (kind == "mls") {
    mls::Bytes data = TRY(request_data(request));
    TRY(group_on_mls(node, gid, data, peer));
    return Json{{"ok", true}};
  }
  const Json record = group_get(node, gid);
  if (kind == "log") {
    if (!from_member(record, peer)) return fail(ErrorKind::kDenied, "{}", kNotMemberText);
    const uint64_t from = guint(request, "from").value_or(0);
    Json items = Json::array();
    if (const Json* log = gfield(record, "log"); log && log->is_array()) {
      for (const Json& e : *log)
        if (guint(e, "e").value_or(0) >= from) items.push_back(e);
    }
    return Json{{"ok", true}, {"items", std::move(items)}};
  }
  if (kind == "relay") {
    if (!from_member(record, peer) || gflag(record, "left")) return fail(ErrorKind::kDenied, "{}", kNotMemberText);
    mls::Bytes data = TRY(request_data(request));
    TRY(group_on_mls(node, gid, data, peer));
    // Handed on whatever this device made of it, also when it had it already: a relay
    // comes again only when its answer never arrived, and then the item may be missing.
    // The sender counts the message sent on this answer, so it comes after the stored
    // item.
    TRY(group_outbox_add(node, gid, "mls", data, without_peer(member_devices(node, gid), peer), std::nullopt));
    group_kick_outbox(node.shared_from_this());
    return Json{{"ok", true}};
  }
  if (kind == "commit") {
    Result<Json> answer = serve_commit(node, gid, peer, request, record);
    if (answer && gfield(*answer, "ok")) group_kick_outbox(node.shared_from_this());
    return answer;
  }
  if (kind == "join") return group_serve_join(node, gid, peer, request, record);
  if (kind == "welcome") return group_serve_welcome(node, gid, peer, request, record);
  if (kind == "dev_offer") return group_serve_dev_offer(node, gid, peer, request);
  return fail(unknown_request(kind));
}

Result<p2p::NodeAddr> group_device_addr(const Json& entry) {
  const std::string id = json::text_or_empty(entry, "id");
  const Json* ticket = gfield(entry, "ticket");
  if (ticket && ticket->is_string()) {
    if (auto addr = p2p::Ticket::parse(ticket->get<std::string>())) {
      // A ticket counts only for the device the entry names.
      if (addr->id.to_hex() == group_lower(id)) return addr;
      return fail(ErrorKind::kInvalid, "неверный ключ устройства");
    }
  }
  if (auto key = p2p::NodeId::parse(id)) return p2p::NodeAddr{*key, std::nullopt, {}};
  return fail(ErrorKind::kInvalid, "неверный ключ устройства");
}

namespace {

asio::awaitable<Result<p2p::Connection>> group_connect(Link node, p2p::NodeAddr addr) {
  p2p::Endpoint endpoint = node->endpoint;
  std::string alpn(kGroupAlpn);
  asio::awaitable<Result<p2p::Connection>> connecting = endpoint.connect(std::move(addr), std::move(alpn));
  auto conn = co_await with_timeout(std::move(connecting), kConnectLimit);
  if (!conn) {
    if (is_timeout_error(conn.error())) {
      co_return fail(ErrorKind::kTimeout, "устройство не ответило");
    }
    co_return fail(ErrorKind::kClosed, "нет связи с устройством: {}", conn.error().long_text());
  }
  co_return std::move(*conn);
}

}  // namespace

asio::awaitable<Result<Json>> group_request(Link node, Json target, Json request) {
  if (node->stealth_is_on()) co_return fail(ErrorKind::kDenied, "режим невидимки — связи с устройствами нет");
  auto addr = group_device_addr(target);
  if (!addr) co_return fail(std::move(addr).error());
  // Every request has a connection of its own, closed or dropped before it returns.
  auto conn = co_await group_connect(node, std::move(*addr));
  if (!conn) co_return fail(std::move(conn).error());
  asio::awaitable<Result<Json>> asking = request_on_stream(*conn, request);
  auto answer = co_await with_timeout(std::move(asking), kAnswerLimit);
  if (!answer) {
    conn->close(0, "");
    if (is_timeout_error(answer.error())) co_return fail(ErrorKind::kTimeout, "устройство не ответило на запрос");
    co_return fail(std::move(answer).error());
  }
  conn->close(0, "ok");
  if (const Json* e = gfield(*answer, "error"); e && e->is_string()) {
    const std::string& text = e->get_ref<const std::string&>();
    if (text == kBehindCode) co_return fail(ErrorKind::kBusy, "{}", text);
    co_return fail(*answer_error(*answer, kGroupFixedTexts));
  }
  co_return std::move(*answer);
}

// ---- catch-up -----------------------------------------------------------------------------

namespace {

struct ApplyLog {
  std::string gid;
  std::string sender;
  std::vector<Json> items;
};
void apply_log(LinkNode& node, ApplyLog job) {
  for (const Json& item : job.items) {
    const Json* d = gfield(item, "data");
    if (!d || !d->is_string()) continue;
    auto bytes = hex_decode(d->get<std::string>());
    if (!bytes) continue;
    drop_failure(*node.env, group_on_mls(node, job.gid, *bytes, job.sender),
                 "остальной журнал применяется дальше, пропущенное догонит следующая сверка");
  }
}

Json record_of(LinkNode& node, std::string gid) { return group_get(node, gid); }

}  // namespace

asio::awaitable<void> group_catch_up(Link node, std::string gid, std::string peer) {
  const Json record = co_await run_blocking_on(node, record_of, gid);
  const Json roster = gfield(record, "state") ? *gfield(record, "state") : Json::object();
  const uint64_t epoch = guint(record, "epoch").value_or(0);
  std::vector<Json> candidates;
  for (const Json& d : group_all_devices(roster_members(roster)))
    if (json::text_or_empty(d, "id") == peer) candidates.push_back(d);
  if (candidates.empty()) candidates.push_back(Json{{"id", peer}});
  const Json* home = gfield(roster, "home");
  if (!home || json::text_or_empty(*home, "id") != peer) candidates.push_back(home ? *home : Json());
  for (const Json& c : candidates) {
    Json request{{"t", "log"}, {"gid", gid}, {"from", epoch}};
    Json target = c;
    Result<Json> answer = co_await group_request(node, std::move(target), std::move(request));
    if (!answer) continue;
    const Json* items = gfield(*answer, "items");
    if (!items || !items->is_array() || items->empty()) continue;
    std::vector<Json> sorted(items->begin(), items->end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Json& a, const Json& b) { return guint(a, "e").value_or(0) < guint(b, "e").value_or(0); });
    const size_t received = sorted.size();
    ApplyLog job{gid, json::text_or_empty(c, "id"), std::move(sorted)};
    co_await run_blocking_on(node, apply_log, std::move(job));
    comm_log(*node, fmt::format("группа {}: догнал {} изменений состава у {}", short_id(gid), received,
                                short_id(json::text_or_empty(c, "id"))));
    co_return;
  }
}

void group_catch_up_spawn(LinkNode& node, std::string gid, std::string peer) {
  Link link = node.shared_from_this();
  spawn(link->executor, group_catch_up(link, std::move(gid), std::move(peer)), "group catch-up");
}

}  // namespace korvel
