// Queued requests, online announcements and reconnects, contacts back on line, live
// activity, and the presence seams.
#include <fmt/format.h>

#include "base/codec.h"
#include "core/link/comm_log.h"
#include "core/link/device_names.h"
#include "core/link/link_conn.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/peer_answer.h"
#include "features/chat/chat.h"
#include "features/contacts/contacts.h"
#include "features/delivery/postman_internal.h"
#include "features/notify/notify.h"

namespace korvel {
namespace {

using Json = nlohmann::json;


bool same_json(const Json& a, const Json& b) { return json_same(a, b); }

// What one contact is to be told, gathered on the blocking pool so that the announcing tasks need
// not read the contacts again.
struct Target {
  Json contact;
  Json status;
  std::string my_id;
};
struct Broadcast {
  std::vector<Target> targets;
  Json own_devices = Json::array();
};

Broadcast broadcast_targets(Link node) {
  Broadcast out;
  // An unreadable list says nothing about who is still a contact: no targets, no own
  // devices, and no wake pair withdrawn.
  auto list = contacts_load(*node);
  if (!list) return out;
  std::vector<Json> active;
  for (const Json& r : *list) {
    if (contact_is_active(r)) active.push_back(r);
  }
  // The keep list is built from all active contacts, before the loop below skips some of them: a
  // contact that gets no announcement now must still keep its wake pair. Groups share the list
  // under a prefix, so group "ab" is kept as "grp-ab".
  std::vector<std::string> keep;
  for (const Json& r : active) keep.push_back(json::text_or_empty(r, "id"));
  if (const auto* groups = node->published<PostmanGroupsApi>()) {
    for (const std::string& g : groups->group_ids(*node)) keep.push_back("grp-" + g);
  }
  wake_prune_contacts(node, keep);
  for (const Json& r : active) {
    auto st = pm_status_for(*node, r);
    std::string my = comm_my_id_for(*node, r);
    // No status means nothing may be said to this contact, and an empty own id leaves nothing to
    // announce under. Either way the contact is left out of this round only.
    if (!st || my.empty()) continue;
    out.targets.push_back({r, std::move(*st), std::move(my)});
  }
  out.own_devices = comm_own_devices(*node);
  return out;
}

void on_status_blocking(Link node, Json contact, std::string device, Json status) {
  if (const auto* p = node->published<PostmanPresenceApi>()) p->on_status(*node, contact, device, status);
}

// The device list goes first and the "here" message second; if the list cannot be sent, the device
// counts as off line and the second step is skipped. The answer may carry the other side's status,
// which goes to the presence feature.
asio::awaitable<void> announce_device(Link node, Json contact, std::string device, p2p::NodeAddr addr, Json status,
                                      std::string my_id, Json own_devices) {
  const std::string c = short_id(json::text_or_empty(contact, "id"));
  const std::string d = short_id(device);
  const MonoTime start = node->clock->mono_now();
  DeviceListInputs inputs{contact, my_id, own_devices};
  auto listed = co_await postman_send_device_list(node, json::text_or_empty(contact, "id"), std::move(inputs), addr);
  if (!listed) {
    comm_log(*node, fmt::format("{}: «я на связи» — устройство {} не на связи ({})", c, d, listed.error().message()));
    co_return;
  }
  Json here = {{"t", "here"}, {"st", status}};
  PmResult answer = co_await postman_connection(node, std::move(addr), std::move(here));
  if (!answer) {
    // This error still shows that the device answered, so it is logged as an older version and not
    // as a device off line.
    if (answer.error().has_code(kCodeUnknownRequest)) {
      comm_log(*node, fmt::format("{}: «я на связи» — у устройства {} старая версия", c, d));
    } else {
      comm_log(*node, fmt::format("{}: «я на связи» — устройство {}: {}", c, d, answer.error().message()));
    }
    co_return;
  }
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(node->clock->mono_now() - start).count();
  comm_log(*node, fmt::format("{}: «я на связи» — принято устройством {} за {} мс", c, d, ms));
  // An answer without a status is passed on as a null value, so the presence feature hears of the
  // device either way.
  Json st = answer->is_object() && answer->contains("st") ? (*answer)["st"] : Json();
  co_await run_blocking(on_status_blocking, node, contact, device, st);
}

asio::awaitable<void> broadcast_online(Link node, std::string reason) {
  Broadcast b = co_await run_blocking(broadcast_targets, node);
  comm_log(*node, fmt::format("связь: «я на связи» — {} контактам ({})", b.targets.size(), reason));
  if (const auto* p = node->published<PostmanPresenceApi>()) p->refresh_my_status(*node);
  // Each device gets a task of its own and none is awaited here, so a device that is slow to
  // answer does not delay the rest.
  for (const Target& t : b.targets) {
    for (const std::string& id : contact_device_ids(t.contact)) {
      auto addr = contact_device_addr(t.contact, id);
      // An unreadable device key skips just this device, unlike in the delivery pass, where it
      // ends the whole pass.
      if (!addr) continue;
      postman_spawn(*node, announce_device(node, t.contact, id, std::move(*addr), t.status, t.my_id, b.own_devices),
                    "postman here");
    }
  }
}

asio::awaitable<void> act_task(Link node, p2p::NodeAddr addr, std::string kind) {
  Json act = {{"t", "act"}, {"what", kind}};
  // Best effort and never logged: a lost signal changes nothing on either side.
  (void)co_await postman_connection(node, std::move(addr), std::move(act));
}

}  // namespace

// ---- presence seams -------------------------------------------------------------------------

uint8_t pm_device_priority(LinkNode& node, std::string_view device_id) {
  if (const auto* p = node.published<PostmanPresenceApi>()) return p->device_priority(node, device_id);
  // With no presence feature all devices rank equal, so the delivery order rests on cached
  // connections and the contact's own order.
  return 9;
}

// An empty optional means the contact is to be told nothing, while an empty object means there is
// no status to show but the announcement still goes out. Without the presence feature, stealth
// alone decides between the two.
std::optional<Json> pm_status_for(LinkNode& node, const Json& contact) {
  if (const auto* p = node.published<PostmanPresenceApi>()) return p->status_for(node, contact);
  if (node.stealth_is_on()) return std::nullopt;
  return Json::object();
}

// ---- queued requests ------------------------------------------------------------------------

namespace {

void request_queued(LinkNode& node, std::string_view contact, std::string_view kind, std::string_view qid, bool merged) {
  comm_log(node, fmt::format("{}: запрос {} {} — в очереди{}", short_id(contact), kind, short_id(qid),
                             merged ? " (склеен с ждущим)" : ""));
  postman_kick(node, contact, "новый запрос", true);
}

}  // namespace

// Stores the request in the outbox and kicks the delivery only after the write succeeded, since
// the loop reads its work from there. A receipt may join one already waiting instead of taking a
// new item.
Status postman_queue_request(LinkNode& node, std::string_view contact, const Json& request) {
  ChatState* chat = chat_of(node);
  if (!chat) return fail(ErrorKind::kUnsupported, "переписки нет в этой сборке");
  // Twelve random bytes become a qid of 24 hex characters. It enters the outbox only if a new item
  // is appended; a merged receipt stays under the qid of the item it joined.
  std::array<uint8_t, 12> raw{};
  node.env->random()->fill(raw);
  const std::string qid = hex_encode(std::span<const uint8_t>(raw));
  const std::string kind = json::text_or_empty(request, "t");
  bool merged = false;
  Status written = chat_outbox_update(*chat, [&](std::vector<Json>& items) {
    if (kind == "rcpt") {
      const Json what = request.is_object() && request.contains("what") ? request["what"] : Json();
      // The search runs from the newest item back and takes the first receipt for the same contact
      // with an equal "what". Receipts that differ in "what" must stay apart, because one item
      // carries a single "what" for all its ids.
      for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (json::text_or_empty(*it, "contact") != contact || !it->contains("req") || !(*it)["req"].is_object()) continue;
        Json& req = (*it)["req"];
        if (json::text_or_empty(req, "t") != "rcpt") continue;
        const Json their = req.contains("what") ? req["what"] : Json();
        if (!same_json(their, what)) continue;
        Json ids = req.contains("ids") && req["ids"].is_array() ? req["ids"] : Json::array();
        if (request.contains("ids") && request["ids"].is_array()) {
          for (const Json& id : request["ids"]) {
            bool present = false;
            // Ids already waiting are not added twice: ["a","b"] joined by ["b","c"] becomes
            // ["a","b","c"].
            for (const Json& have : ids) present = present || same_json(have, id);
            if (!present && ids.size() < 500) ids.push_back(id);
          }
        }
        req["ids"] = std::move(ids);
        merged = true;
        return;
      }
    }
    items.push_back(Json{{"contact", contact}, {"qid", qid}, {"req", request}});
  });
  if (!written) return written;
  request_queued(node, contact, kind, qid, merged);
  return {};
}

// Writes nothing itself: the item must already be in the outbox, or the kicked loop may find
// nothing to deliver and end.
void postman_request_queued(LinkNode& node, std::string_view contact, const Json& item) {
  const Json* req = json::member_ptr(item, "req");
  request_queued(node, contact, req ? json::text_or_empty(*req, "t") : std::string(), outbox_item_qid(item), false);
}

// ---- announcements and reconnects -----------------------------------------------------------

void postman_announce_online(const Link& node, std::string_view reason) {
  PostmanState* st = postman_state(*node);
  // Stealth and a closed vault stop the announcement before the time is stamped, so a refused call
  // does not use up the gap.
  if (!st || node->stealth_is_on() || !vault_is_open(*node->vault)) return;
  const MonoTime now = node->clock->mono_now();
  {
    // The check and the stamp share one lock, so of two calls arriving together only one goes on.
    // The stamp is set before the broadcast runs, hence the gap counts from the attempt and not
    // from its outcome.
    std::lock_guard lock(st->announce_mu);
    if (st->last_announce) {
      if (now < *st->last_announce) return;
      if (std::chrono::duration_cast<std::chrono::seconds>(now - *st->last_announce) < kAnnounceGap) return;
    }
    st->last_announce = now;
  }
  if (const auto* groups = node->published<PostmanGroupsApi>()) groups->kick_worker(*node);
  // The exchange lets only the first announcement start the sharing task; later ones find the flag
  // set.
  if (!st->share_task_started.exchange(true)) {
    if (const auto* sharing = node->published<PostmanSharingApi>()) {
      postman_spawn(*node, sharing->task(node), "share task");
    } else {
      postman_seam_missing(*node, "напоминания «поделиться контактом»");
    }
  }
  // The reason is copied into a string because the task runs after this call returns, when the
  // caller's view may no longer be valid.
  postman_spawn(*node, broadcast_online(node, std::string(reason)), "postman broadcast");
}

void postman_reset_announce(const Link& node) {
  if (PostmanState* st = postman_state(*node)) {
    std::lock_guard lock(st->announce_mu);
    st->last_announce.reset();
  }
  if (const auto* sync = node->published<PostmanChatSyncApi>()) {
    sync->reset_kick(*node);
  } else {
    postman_seam_missing(*node, "синхронизация переписок");
  }
}

// Clears only the time stamp and then takes the ordinary path, so stealth and a closed vault still
// prevent the announcement.
void postman_announce_online_now(const Link& node, std::string_view reason) {
  if (PostmanState* st = postman_state(*node)) {
    std::lock_guard lock(st->announce_mu);
    st->last_announce.reset();
  }
  postman_announce_online(node, reason);
}

// Returns how many own and contact connections were closed. It opens none itself; it empties the
// cache, so later calls no longer find the closed ones there.
std::pair<size_t, size_t> postman_reconnect_all(const Link& node, std::string_view reason, bool own_devices) {
  size_t own = 0;
  if (own_devices) own = conn_close_all_for_resume(*node);
  std::map<std::string, p2p::Connection, std::less<>> contacts;
  if (PostmanState* st = postman_state(*node)) {
    std::lock_guard lock(st->conns_mu);
    // The whole map is taken out under the lock and closed after it is released. Other tasks see
    // an empty cache at once and do not wait for the closing.
    contacts = std::exchange(st->conns, {});
  }
  for (auto& [id, conn] : contacts) conn.close(0, "resume");
  if (own + contacts.size() == 0) return {0, 0};
  comm_log(*node, fmt::format("связь: {} — соединения открываются заново (своих {}, контактов {})", reason, own,
                              contacts.size()));
  return {own, contacts.size()};
}

// ---- contacts back on line ------------------------------------------------------------------

void postman_on_contact_online(LinkNode& node, std::string_view contact, std::string_view device,
                               std::string_view reason) {
  PostmanState* st = postman_state(node);
  if (!st) return;
  const MonoTime now = node.clock->mono_now();
  {
    std::lock_guard lock(st->heard_mu);
    // Kept for chat_send_activity, which falls back on this device when none has a cached
    // connection.
    st->last_heard[std::string(contact)] = {now, std::string(device)};
  }
  ChatState* chat = chat_of(node);
  if (!chat) return;
  // Only a queue with items is kicked, so a contact who comes on line often does not start loops
  // that end at once. The kick also cuts short the pause of a loop already waiting.
  if (postman_cloud_open(node) && !postman_queue_of(chat_outbox_items(*chat), contact).empty()) {
    comm_log(node, fmt::format("{}: на связи ({}) — отправляю очередь", short_id(contact), reason));
    postman_kick(node, contact, reason, true);
  }
  if (node.stealth_is_on()) return;
  {
    std::lock_guard lock(st->resumed_mu);
    // Expired entries go first, so any entry still found for this contact means its downloads were
    // resumed within the gap. Entries from the future, left by a clock that went back, are dropped
    // too, or they could block the contact for longer than the gap.
    std::erase_if(st->resumed, [&](const auto& e) { return now - e.second >= kResumeGap || now < e.second; });
    for (const auto& e : st->resumed) {
      if (e.first == contact) return;
    }
    st->resumed.emplace_back(std::string(contact), now);
  }
  const auto* files = node.published<PostmanFilesApi>();
  if (!files) {
    postman_seam_missing(node, "докачка файлов переписки");
    return;
  }
  const uint64_t now_ms = link_now_ms(node);
  // Both numbers are unsigned, so a clock reading below the window would wrap to a huge cutoff and
  // reject every file. Zero lets them all through instead.
  const uint64_t cutoff = now_ms > kResumeWindowMs ? now_ms - kResumeWindowMs : 0;
  auto doc = chat_load(*chat, contact);
  if (!doc || !doc->contains("messages") || !(*doc)["messages"].is_array()) return;
  const Json& messages = (*doc)["messages"];
  std::vector<std::string> ids;
  // Walks from the end of the list, so downloads are started in the reverse of the stored order.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const Json& m = *it;
    if (!m.is_object() || json::text_or_empty(m, "kind") != "file") continue;
    if (m.contains("out") && m["out"] == true) continue;
    // A message without a usable time counts as time 0 and falls before the cutoff, except when
    // the cutoff is itself 0.
    const uint64_t ts = m.contains("ts") && m["ts"].is_number_unsigned() ? m["ts"].get<uint64_t>() : 0;
    if (ts < cutoff) continue;
    const std::string state = m.contains("file") ? json::text_or_empty(m["file"], "state") : std::string();
    // "loading" with no task behind it is a download cut by a crash; a running one is
    // not started twice.
    if (state != "wait" && state != "error" && state != "loading") continue;
    if (!m.contains("id") || !m["id"].is_string()) continue;
    ids.push_back(m["id"].get<std::string>());
  }
  for (const std::string& id : ids) files->start_download(node, contact, id);
}

// ---- live activity --------------------------------------------------------------------------

std::optional<std::string> chat_send_activity(LinkNode& node, std::string_view chat_id, std::string_view kind) {
  if (kind != "typing" && kind != "voice" && kind != "video" && kind != "none") {
    return fmt::format("неизвестное действие «{}»", kind);
  }
  PostmanState* st = postman_state(node);
  if (!st || node.stealth_is_on() || chat_is_group_id(chat_id)) return std::nullopt;
  const MonoTime now = node.clock->mono_now();
  {
    std::lock_guard lock(st->act_mu);
    auto it = st->activity.find(chat_id);
    // Example: "typing" is sent, "typing" again within the repeat gap is dropped, "none" goes out
    // at once because the kind changed, and a second "none" is dropped since there is nothing left
    // to end.
    if (kind == "none" && (it == st->activity.end() || it->second.first == "none")) return std::nullopt;
    if (it != st->activity.end() && it->second.first == kind && now >= it->second.second &&
        std::chrono::duration_cast<std::chrono::seconds>(now - it->second.second) < kActRepeat) {
      return std::nullopt;
    }
    // Recorded before a device is looked for, so a signal that finds no device also counts towards
    // the repeat gap, and quick repeats do not search again.
    st->activity[std::string(chat_id)] = {std::string(kind), now};
  }
  auto contact = contact_get_writable(node, chat_id);
  if (!contact) return std::nullopt;
  std::optional<std::string> device;
  // A device with a cached connection is preferred; failing that, the one last heard from, if
  // recent enough. With neither the signal is dropped, as it is not worth trying devices that may
  // be off line.
  for (const std::string& id : contact_device_ids(*contact)) {
    if (postman_cached_conn(node, id)) {
      device = id;
      break;
    }
  }
  if (!device) {
    std::lock_guard lock(st->heard_mu);
    auto it = st->last_heard.find(chat_id);
    if (it != st->last_heard.end() && now >= it->second.first &&
        std::chrono::duration_cast<std::chrono::seconds>(now - it->second.first) < kActHeard) {
      device = it->second.second;
    }
  }
  if (!device) return std::nullopt;
  auto addr = contact_device_addr(*contact, *device);
  if (!addr) return std::nullopt;
  // The task takes shared ownership of the node, which keeps it alive until the signal has been
  // sent or has failed.
  postman_spawn(node, act_task(node.shared_from_this(), std::move(*addr), std::string(kind)), "postman act");
  return std::nullopt;
}

}  // namespace korvel
