// Answering and removing relatives, and the family outbox that carries answers and the
// latest confirmed profile to the relatives' devices across restarts and pauses.
#include <algorithm>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/json.h"
#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/ui_events.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/family/family_internal.h"

namespace korvel::family {
namespace {

constexpr std::chrono::seconds kFirstPass{7};
constexpr std::chrono::seconds kPassPause{60};
constexpr uint64_t kRefusedAgainMs = 43'200'000;

Status outbox_change(LinkNode& node, const std::function<void(std::vector<Json>&)>& change) {
  FamilyState& st = family_state(node);
  std::lock_guard lock(st.lock);
  Json doc = TRY(kv_get(node, kOutboxDoc));
  if (!doc.is_object()) doc = Json::object();
  std::vector<Json> items = items_of(doc);
  change(items);
  doc["items"] = Json(items);
  return kv_put(node, kOutboxDoc, doc);
}

Status outbox_drop_key(LinkNode& node, std::string key) {
  return outbox_change(node, [&](std::vector<Json>& items) { items = items_drop_key(items, key); });
}

Status psent_set(LinkNode& node, std::string key, Json entry) {
  FamilyState& st = family_state(node);
  std::lock_guard lock(st.lock);
  Json doc = TRY(kv_get(node, kPsentDoc));
  if (!doc.is_object()) doc = Json::object();
  doc[key] = std::move(entry);
  return kv_put(node, kPsentDoc, doc);
}

// The answer request of an item, signed for the relation: the relation key comes from the
// member record (the requester's profile) and this user's profile.
Json answer_request_of(LinkNode& node, const Json& item) {
  const std::string key = text_or_empty(item, "key");
  Json req{{"t", "answer"}, {"key", key}, {"accept", field_or_null(item, "accept")}, {"profile", field_or_null(item, "profile")}};
  auto doc = kv_get(node, kProfileDoc);
  const std::string fid = doc ? text_or_empty(*doc, "fid") : "";
  if (field_or_null(item, "accept") != Json(true)) req["fid"] = fid;
  for (const auto& m : members_load(node)) {
    if (text_of(m, "key") != key) continue;
    auto rk = relation_key(key, fid, text_or_empty(field_or_null(m, "profile"), "fid"));
    return signed_devices(node, Json{{"key", key}, {"secret", hex_encode(rk)}}, std::move(req));
  }
  return req;
}

struct PassInput {
  bool readable = false;
  std::vector<Json> items;
  Json profile;  // the member-facing profile when it is to be delivered, else null
  uint64_t ts = 0;
  Json psent = Json::object();
  std::vector<Json> addrs;
};

PassInput pass_input(Link node) {
  PassInput in;
  auto outbox = kv_get(*node, kOutboxDoc);
  if (!outbox) return in;
  in.readable = true;
  in.items = items_of(*outbox);
  auto doc = kv_get(*node, kProfileDoc);
  if (!doc) return in;
  in.ts = uint_or_zero(*doc, "ts");
  if (!is_confirmed(*doc) || in.ts == 0) return in;
  auto clean = profile_clean(*doc, node_today(*node));
  if (!clean) return in;
  in.profile = std::move(*clean);
  auto ps = kv_get(*node, kPsentDoc);
  if (ps && ps->is_object()) in.psent = *ps;
  in.addrs = family_member_addrs(*node);
  return in;
}

// A change that did not save is ignored: the next pass sends its item or profile again,
// which the member answers as before.
void drop_key_job(Link node, std::string key) { (void)outbox_drop_key(*node, std::move(key)); }
void psent_job(Link node, std::string key, Json entry) { (void)psent_set(*node, std::move(key), std::move(entry)); }

}  // namespace

void outbox_kick(LinkNode& node) { spawn(node.executor, outbox_pass(node.shared_from_this()), "family_outbox_pass"); }

asio::awaitable<void> outbox_pass(Link node) {
  if (node->stealth_is_on()) co_return;
  PassInput in = co_await run_blocking(pass_input, node);
  if (!in.readable) co_return;
  for (const auto& item : in.items) {
    const std::string key = text_or_empty(item, "key");
    auto addr = p2p::Ticket::parse(text_or_empty(item, "ticket"));
    if (!addr) {
      co_await run_blocking(drop_key_job, node, key);
      continue;
    }
    Json req = co_await run_blocking([](Link n, Json i) { return answer_request_of(*n, i); }, node, item);
    auto answer = co_await request_io(node, *addr, std::move(req), kExchangeLimit);
    if (!answer) {
      node->env->log(fmt::format("family: ответ не доставлен: {}", answer.error().long_text()));
      continue;
    }
    if (answer->is_object() && answer->contains("error") && !(*answer)["error"].is_null()) {
      node->env->log(
          fmt::format("family: ответ не принят: {}", peer_text(json::dump_compact((*answer)["error"]), 400)));
      continue;
    }
    co_await run_blocking(drop_key_job, node, key);
  }
  if (in.profile.is_null()) co_return;
  for (const auto& a : in.addrs) {
    const std::string mkey = text_or_empty(a, "key");
    const Json entry = field_or_null(in.psent, mkey);
    bool send = uint_or_zero(entry, "ts") < in.ts;
    if (!send) {
      const uint64_t refused = uint_or_zero(entry, "refused_at");
      const uint64_t now = link_now_ms(*node);
      send = refused != 0 && now > 0 && (now > refused ? now - refused : 0) > kRefusedAgainMs;
    }
    if (!send) continue;
    Json req{{"t", "profile_update"}, {"profile", in.profile}, {"ts", in.ts}};
    auto answer = co_await family_member_deliver(node, a, std::move(req));
    if (answer) {
      Json entry{{"ts", in.ts}};
      co_await run_blocking(psent_job, node, mkey, std::move(entry));
    } else if (answer.error().is(ErrorKind::kRefused)) {
      node->env->log(
          fmt::format("family: профиль не принят членом Семьи (прежняя версия?): {}", answer.error().long_text()));
      Json entry{{"ts", in.ts}, {"refused_at", link_now_ms(*node)}};
      co_await run_blocking(psent_job, node, mkey, std::move(entry));
    }
  }
}

asio::awaitable<void> outbox_loop(Link node) {
  co_await node->clock->sleep_until(node->clock->mono_now() + kFirstPass);
  for (;;) {
    co_await outbox_pass(node);
    co_await node->clock->sleep_until(node->clock->mono_now() + kPassPause);
  }
}

Status answer_request(LinkNode& node, std::string_view key, bool accept) {
  Json profile;
  if (accept) profile = TRY(profile_confirmed(node));
  std::string name;
  {
    FamilyState& st = family_state(node);
    std::lock_guard lock(st.lock);
    std::vector<Json> items = items_of(TRY(kv_get(node, kMembersDoc)));
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const Json& r) { return text_of(r, "key") == key && text_of(r, "state") == "incoming"; });
    if (it == items.end()) return fail(ErrorKind::kNotFound, "запроса уже нет");
    // The answer is queued before the record changes: a record that says "answered"
    // always has its answer on the way.
    Json outbox = TRY(kv_get(node, kOutboxDoc));
    if (!outbox.is_object()) outbox = Json::object();
    const Json before = outbox;
    std::vector<Json> queue = items_of(outbox);
    queue.push_back(Json{{"key", std::string(key)}, {"accept", accept}, {"ticket", field_or_null(*it, "ticket")},
                         {"profile", accept ? profile : Json()}});
    outbox["items"] = Json(queue);
    TRY(kv_put(node, kOutboxDoc, outbox));
    const uint64_t now = link_now_ms(node);
    (*it)["state"] = accept ? "active" : "declined";
    if (accept) (*it)["confirmed_at"] = now;
    (*it)["ts"] = now;
    const Json p = field_or_null(*it, "profile");
    // As stored, joined by one blank: a missing name or surname leaves the blank at the
    // end or the start. Each part is cleaned of control characters as any peer text.
    name = peer_text(text_or_empty(p, "name"), 100) + " " + peer_text(text_or_empty(p, "surname"), 100);
    if (Status w = kv_put(node, kMembersDoc, items_doc(items)); !w) {
      // Not taken back, the answer goes while the request still reads as waiting here.
      if (Status back = kv_put(node, kOutboxDoc, before); !back) {
        node.env->log(fmt::format("family: очередь ответов не возвращена: {:#}", back.error()));
      }
      return w;
    }
  }
  node.env->journal("comm", fmt::format("{} родство: {}", accept ? "Подтверждено" : "Отклонено", name), "");
  changed_spread(node);
  outbox_kick(node);
  return {};
}

Status remove_member(LinkNode& node, std::string_view key) {
  std::string name, fid;
  {
    FamilyState& st = family_state(node);
    std::lock_guard lock(st.lock);
    std::vector<Json> items = items_of(TRY(kv_get(node, kMembersDoc)));
    auto it = std::find_if(items.begin(), items.end(), [&](const Json& r) { return text_of(r, "key") == key && is_active(r); });
    if (it == items.end()) return fail(ErrorKind::kNotFound, "такого члена Семьи нет");
    (*it)["state"] = "removed";
    (*it)["ts"] = link_now_ms(node);
    name = display_name(field_or_null(*it, "profile"));
    fid = text_or_empty(field_or_null(*it, "profile"), "fid");
    TRY(kv_put(node, kMembersDoc, items_doc(items)));
  }
  const std::string contact = "fam" + fid;
  contact_family_removed(node, contact);
  node.env->journal("comm", fmt::format("{} удалён из Семьи (временное удаление)", peer_text(name, 200)), "");
  comm_log(node, fmt::format("{}: член Семьи удалён вместе с перепиской", short_id(contact)));
  changed_notify(node);
  emit_ui_event(node, comm_contacts_event(node));
  comm_sync_spawn(node.shared_from_this());
  return {};
}

}  // namespace korvel::family
