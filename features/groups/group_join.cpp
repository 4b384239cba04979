// Coming into a group: the worker pass over this device's groups, the join task of a
// pending join (with its pauses and its 30-day expiry), the addition of the user's other
// own devices, the refresh of this device's own entry, and the server's branches of
// "join", "welcome" and "dev_offer".
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/utf8.h"
#include "core/link/comm_log.h"
#include "core/link/device_connect.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/ui_events.h"
#include "features/chat/chat.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/delivery/delivery.h"
#include "features/groups/groups_internal.h"

namespace korvel {

using Json = nlohmann::json;

namespace {

// Upper limit for a ticket text taken from a join request before it goes into the roster.
constexpr size_t kTicketChars = 4096;

// The group's entry in the running join tasks, erased when the task ends however it ends.
struct JoinSlot {
  // wake is set only in the slot that owns the map entry. A null wake tells the task that another
  // one already serves this gid.
  GroupsState* st;
  std::string gid;
  std::shared_ptr<Notify> wake;
  JoinSlot(GroupsState& s, std::string g, bool restart) : st(&s), gid(std::move(g)) {
    std::lock_guard lock(st->members_mu);
    // The entry is inserted and given its Notify under one hold of members_mu, so another task
    // never finds the gid with a null pointer.
    auto [it, fresh] = st->joining.try_emplace(gid);
    if (fresh) {
      it->second = wake = std::make_shared<Notify>();
    } else if (restart) {
      // The task already running is woken, which makes it ask at once; a plain worker pass passes
      // no restart and leaves its pauses alone.
      it->second->notify_one();
    }
  }
  JoinSlot(const JoinSlot&) = delete;
  JoinSlot& operator=(const JoinSlot&) = delete;
  ~JoinSlot() {
    // A slot that lost the race must not erase the entry, which belongs to the running task.
    if (!wake) return;
    std::lock_guard lock(st->members_mu);
    st->joining.erase(gid);
  }
};

Json value_or_null(const Json& object, std::string_view key) {
  const Json* v = gfield(object, key);
  return v ? *v : Json();
}

Json roster_of(const Json& record) {
  const Json* s = gfield(record, "state");
  return s ? *s : Json();
}

// Returns the "devs" array of member `me`, or null when any step on the way is missing. The
// pointer leads into `roster`, so the roster must outlive it.
const Json* my_devs(const Json& roster, const std::string& me) {
  const Json* members = roster_members(roster);
  const Json* entry = members ? gfield(*members, me) : nullptr;
  const Json* devs = entry ? gfield(*entry, "devs") : nullptr;
  return devs && devs->is_array() ? devs : nullptr;
}

bool lists_device(const Json* devs, std::string_view id) {
  if (!devs) return false;
  return std::any_of(devs->begin(), devs->end(), [&](const Json& d) { return json::text_or_empty(d, "id") == id && d.is_object(); });
}

struct JoinContact {
  std::optional<Json> record;
};
// Turns a failed read into an empty record: the join can still go to the home without the
// contact's devices.
JoinContact read_contact(LinkNode& node, std::string id) {
  auto got = contact_get_writable(node, id);
  return JoinContact{got ? std::optional<Json>(std::move(*got)) : std::nullopt};
}

// Setting the record to null is how this file drops a group; worker_pass skips what is not an
// object.
Status drop_record(LinkNode& node, std::string gid) {
  return group_update_record(node, gid, [](Json& r) { r = Json(); });
}

// Marks the invitation card of `code` in the conversation with `contact` as `state`:
// "gone" when it no longer holds, "in" once the group was joined with it, so that the
// card never offers it again, also after the group was left.
void mark_card(LinkNode& node, const std::string& gid, const std::string& contact, const std::string& code,
               const std::string& state) {
  auto chat = group_chat(node);
  // Without a contact or a code no card can be identified, so nothing is marked. The card is found
  // by its invitation code here, not by message id as in cmd_comm_group_decline.
  if (!chat || contact.empty() || code.empty()) return;
  if (Status marked = chat_update(**chat, contact, chat_update_mark_invite({.code = code}, state)); marked) {
    chat_emit_update(**chat, contact);
  } else {
    comm_log(node, fmt::format("группа {}: карточка приглашения не отмечена: {:#}", short_id(gid), marked.error()));
  }
}

// Ends the pending join that carried `request`, marks its card "gone" and tells the person;
// a join of another invitation, accepted meanwhile, stays.
void give_up_join(LinkNode& node, std::string gid, Json request) {
  std::string contact;
  std::string name;
  bool dropped = false;
  Status s = group_update_record(node, gid, [&](Json& r) {
    const Json* p = gfield(r, "pending");
    // The whole request is compared inside the update, so the check and the removal act on the
    // same record. If the person accepted invitation B while A was being refused, "req" differs,
    // dropped stays false and B goes on.
    if (!p || !p->is_object() || value_or_null(*p, "req") != request) return;
    // Contact and name are copied out before the record is cleared, as the card and the message to
    // the person need them afterwards.
    contact = json::text_or_empty(*p, "contact");
    name = clean_peer_text(json::text_or_empty(r, "name"), kNameChars);
    r = Json();
    dropped = true;
  });
  if (!s) {
    comm_log(node, fmt::format("группа {}: вступление не снято: {:#}", short_id(gid), s.error()));
    return;
  }
  // No matching join was found, so no card is marked and the person is told nothing.
  if (!dropped) return;
  comm_log(node, fmt::format("группа {}: приглашения больше нет — вступление отменено", short_id(gid)));
  mark_card(node, gid, contact, json::text_or_empty(request, "invite"), "gone");
  group_emit_lists(node);
  emit_error(node, fmt::format("Вступление в группу «{}» не состоялось: это приглашение больше не действует — "
                               "примите более новое или попросите пригласить снова",
                               name));
}

// One read of the group on the blocking pool: the roster, my id and either the user's own
// devices or this device's fresh entry.
struct GroupSnapshot {
  Json roster;
  Json own;
  Json fresh;
  std::string me;
};
// own_devices chooses which half is filled: `own` for adding the user's devices, `fresh` for
// refreshing this device's entry. The other stays null.
Result<GroupSnapshot> group_snapshot(LinkNode& node, std::string gid, bool own_devices) {
  GroupSnapshot out;
  out.roster = roster_of(group_get(node, gid));
  if (own_devices) {
    out.own = comm_own_devices(node);
  } else {
    out.fresh = group_my_device_entry(node, gid);
  }
  out.me = TRY(communicator_my_id(node));
  return out;
}

// The identity {"id","dev"} of a key package, null when it does not parse.
Json key_package_identity(const mls::Bytes& kp) {
  auto id = group_parse_key_package(kp);
  return id ? *id : Json();
}

asio::awaitable<void> worker_pass(Link node) {
  // The list is a copy taken at the start of the pass. The tasks below read their group again, so
  // a change made meanwhile is seen by them and not by this loop.
  const Json all = co_await run_blocking_on(node, [](LinkNode& n) { return group_load_all(n); });
  for (const auto& [gid, record] : all.items()) {
    if (!record.is_object() || record.empty()) continue;
    // A pending join waits through its pauses for many minutes: it runs beside the pass
    // (one task per group, a second start ends at once), so the other groups' work
    // goes on.
    if (const Json* p = gfield(record, "pending"); p && p->is_object()) {
      spawn(node->executor, group_task_join_request(node, gid), "group join request");
      continue;
    }
    const Json* state = gfield(record, "state");
    // A group that was left gets no more work. The two tasks are awaited one after the other, so
    // their roster changes do not compete with each other.
    if (state && state->is_object() && !gflag(record, "left")) {
      co_await group_task_add_my_device(node, gid);
      co_await group_task_refresh_my_entry(node, gid);
    }
  }
}

}  // namespace

// ---- the worker --------------------------------------------------------------------------------

void group_kick_worker(LinkNode& node) {
  Link link = node.shared_from_this();
  // Every kick of the worker also wakes the outbox loop, even when a worker pass is already
  // running.
  group_kick_outbox(link);
  GroupsState& st = groups_state(node);
  {
    std::lock_guard lock(st.members_mu);
    if (st.worker_running) {
      // The running pass may already be past the group this kick is about, so a further pass is
      // asked for instead of a second worker.
      st.worker_again = true;
      return;
    }
    st.worker_running = true;
  }
  spawn(link->executor, group_worker(link), "group worker");
}

asio::awaitable<void> group_worker(Link node) {
  GroupsState& st = groups_state(*node);
  for (;;) {
    co_await worker_pass(node);
    // The flag is tested and worker_running cleared under the same lock that group_kick_worker
    // takes. A kick therefore either gets another pass or starts a new worker, and none is lost.
    // The lock is released at the end of each round, before the next pass suspends.
    std::lock_guard lock(st.members_mu);
    if (!st.worker_again) {
      st.worker_running = false;
      co_return;
    }
    st.worker_again = false;
  }
}

// ---- the join request --------------------------------------------------------------------------

void group_join_request_spawn(LinkNode& node, std::string gid) {
  Link link = node.shared_from_this();
  spawn(link->executor, group_task_join_request(link, std::move(gid), true), "group join request");
}

asio::awaitable<void> group_task_join_request(Link node, std::string gid, bool restart) {
  // Lives in the coroutine frame, so the gid is freed on each return below and when an exception
  // ends the task.
  JoinSlot slot(groups_state(*node), gid, restart);
  if (!slot.wake) co_return;
  // Each round waits, reads the record again and asks the targets. When the pauses run out the
  // task ends, and a pending join is taken up again by the next worker pass.
  for (size_t i = 0; i < std::size(kJoinPauses); ++i) {
    Status woken = co_await slot.wake->wait_for(kJoinPauses[i]);
    // A wake starts the schedule over, but this round is run first and then ++i applies: woken
    // while waiting at index 5, the task asks now and next waits kJoinPauses[1].
    if (woken) i = 0;
    std::optional<Json> record = co_await group_get_job(node, gid);
    if (!record || !record->is_object()) co_return;
    const Json* pending = gfield(*record, "pending");
    // No pending object means there is nothing left to ask for, whether the join was completed or
    // dropped.
    if (!pending || !pending->is_object()) co_return;
    // A pending record written by group_serve_dev_offer holds no request; the user's other device
    // adds this one, so there is nothing to send.
    if (gflag(*pending, "own")) co_return;
    if (group_age_ms(*pending, "ts", link_now_ms(*node)) > kInviteLifeMs) {
      // The card is marked only after the record is really gone. If the removal fails, the pending
      // join stays for a later task to expire.
      if (Status s = co_await run_blocking_on(node, drop_record, gid); !s) {
        comm_log(*node, fmt::format("группы: истёкшее приглашение не снято: {:#}", s.error()));
      } else {
        co_await run_blocking_on(node, mark_card, gid, json::text_or_empty(*pending, "contact"),
                                 json::text_or_empty(value_or_null(*pending, "req"), "invite"), std::string("gone"));
        group_emit_lists(*node);
      }
      co_return;
    }
    const std::string contact_id = json::text_or_empty(*pending, "contact");
    JoinContact contact = co_await run_blocking_on(node, read_contact, contact_id);
    // The home must stay first in the list, because the check for a final answer below recognises
    // it by its place.
    std::vector<Json> targets{value_or_null(*pending, "home")};
    if (contact.record) {
      for (const std::string& id : contact_device_ids(*contact.record)) {
        // Devices of the inviter for which no address is known are not asked.
        auto addr = contact_device_addr(*contact.record, id);
        if (addr) targets.push_back(Json{{"id", id}, {"ticket", p2p::Ticket::format(*addr)}});
      }
    }
    const Json request = value_or_null(*pending, "req");
    bool accepted = false;
    // A device of the inviter that has not yet applied the commit holding the invitation
    // answers "gone" too: that answer is final from the home or from every device asked.
    bool home_gone = false;
    size_t gone_answers = 0;
    for (const Json& target : targets) {
      Json to = target;
      Json req = request;
      Result<Json> answer = co_await group_request(node, std::move(to), std::move(req));
      const std::string who = short_id(json::text_or_empty(target, "id"));
      if (answer) {
        comm_log(*node, fmt::format("группа {}: вступление принято устройством {}", short_id(gid), who));
        // One acceptance is enough, but the task does not end with it: it keeps waiting and asks
        // again if the join is still pending. group_serve_join answers such repeats with ok and
        // starts nothing twice.
        accepted = true;
        break;
      }
      if (answer.error().is(ErrorKind::kRefused)) {
        comm_log(*node, fmt::format("группа {}: устройство {} не приняло вступление: {}", short_id(gid), who,
                                    clean_peer_text(answer.error().message(), 200)));
        // Only the code for a missing invitation counts here. Another refusal, such as from a
        // device that may not admit members, says nothing about the invitation.
        if (answer.error().has_code(kCodeInviteGone)) {
          ++gone_answers;
          home_gone = home_gone || &target == &targets.front();
        }
      }
    }
    // With the home and two devices as targets, "gone" from both devices while the home is silent
    // gives 2 of 3 and is not final; "gone" from the home alone is. An acceptance by a later
    // target overrides both.
    const bool gone = home_gone || gone_answers == targets.size();
    // The invitation this join carries is no more: asking again cannot help.
    // The task goes on waiting: an invitation accepted meanwhile, or soon after, wakes it.
    if (!accepted && gone) {
      co_await run_blocking_on(node, give_up_join, gid, request);
      continue;
    }
    // When nobody accepted and the join is still wanted, the inviter's phones are woken so that a
    // later round may find one reachable.
    if (!accepted && contact.record) {
      comm_log(*node, fmt::format("группа {}: принять некому — бужу телефоны пригласившего", short_id(gid)));
      co_await postman_push_wake(node, contact_id, *contact.record);
    }
  }
}

// ---- own devices -------------------------------------------------------------------------------

asio::awaitable<void> group_task_add_my_device(Link node, std::string gid) {
  // Offers the group to each of the user's devices not yet in the roster, asks it for a key
  // package and commits the addition. A device that does not answer or fails a check is skipped,
  // and the rest go on.
  Result<GroupSnapshot> snap = co_await run_blocking_on(node, group_snapshot, gid, true);
  if (!snap || snap->me.empty()) co_return;
  const std::string self = own_id(*node);
  // Points into snap->roster, which stays unchanged through the loop; the devices added here do
  // not show up in it.
  const Json* listed = my_devs(snap->roster, snap->me);
  if (!snap->own.is_array()) co_return;
  for (const Json& own : snap->own) {
    const std::string id = json::text_or_empty(own, "id");
    if (id == self || lists_device(listed, id)) continue;
    Json target{{"id", id}};
    // The ticket is optional: without a known address the target carries the id alone.
    if (auto addr = own_device_addr(*node, id)) target["ticket"] = p2p::Ticket::format(*addr);
    Json request{{"t", "dev_offer"}, {"gid", gid}, {"name", value_or_null(snap->roster, "name")}};
    Result<Json> answer = co_await group_request(node, std::move(target), std::move(request));
    if (!answer) continue;
    const std::string kp_hex = json::text_or_empty(*answer, "kp");
    // An empty "kp" is turned into an error on purpose. A device that already has the group
    // answers {"ok", "have"} without a key package, and this makes the next check pass it over.
    auto kp = kp_hex.size() % 2 == 0 && !kp_hex.empty() ? hex_decode(kp_hex) : Result<mls::Bytes>(fail(ErrorKind::kInvalid, "kp"));
    const Json dev = value_or_null(*answer, "dev");
    if (!kp || !dev.is_object() || json::text_or_empty(dev, "id") != id || !gfield(dev, "id")->is_string()) continue;
    // The key package must be this user's, made by the device that answered.
    const Json identity = co_await run_blocking_on(node, [](LinkNode&, mls::Bytes b) { return key_package_identity(b); }, *kp);
    if (json::text_or_empty(identity, "id") != snap->me || json::text_or_empty(identity, "dev") != id) continue;
    GroupPrepare prepare = group_roster_prepare(group_change_add_device(snap->me, *kp, dev));
    // Awaited before the next device is offered, so each addition is prepared only when the one
    // before it has finished.
    Status done = co_await group_change_via_home(node, gid, std::move(prepare));
    if (done) {
      comm_log(*node, fmt::format("группа {}: моё устройство {} добавлено", short_id(gid), short_id(id)));
    } else {
      comm_log(*node, fmt::format("группа {}: моё устройство {} не добавлено: {:#}", short_id(gid), short_id(id),
                                  done.error()));
    }
  }
}

// Tells the group about a new wake pair of this device. Only "wake" is compared, so a changed
// ticket alone causes no commit, though the whole fresh entry is sent once the pair differs.
asio::awaitable<void> group_task_refresh_my_entry(Link node, std::string gid) {
  Result<GroupSnapshot> snap = co_await run_blocking_on(node, group_snapshot, gid, false);
  if (!snap || snap->me.empty()) co_return;
  const Json* fresh_wake = gfield(snap->fresh, "wake");
  // Without a pair of its own the device has nothing to report, and a pair already in the roster
  // is left standing.
  if (!fresh_wake || !fresh_wake->is_object()) co_return;
  const Json* devs = my_devs(snap->roster, snap->me);
  if (!devs) co_return;
  const Json fresh_id = value_or_null(snap->fresh, "id");
  auto listed = std::find_if(devs->begin(), devs->end(), [&](const Json& d) { return value_or_null(d, "id") == fresh_id; });
  // A device absent from the roster is not added here; that is the job of group_task_add_my_device
  // on another device.
  if (listed == devs->end()) co_return;
  // Equal pairs end the task. Without this each worker pass would make a commit for every group.
  if (const Json* wake = gfield(*listed, "wake"); wake && *wake == *fresh_wake) co_return;
  GroupPrepare prepare = group_roster_prepare(group_change_update_device(snap->me, snap->fresh));
  if (Status s = co_await group_change_via_home(node, gid, std::move(prepare)); !s) comm_log(*node, fmt::format("группы: новая пара пробуждения не сообщена группе: {:#}", s.error()));
}

// ---- the server's branches ---------------------------------------------------------------------

Result<Json> group_serve_join(LinkNode& node, const std::string& gid, const std::string& peer, const Json& request,
                              const Json& record) {
  const Json* roster = gfield(record, "state");
  // Only a member whose user may moderate can admit. This refusal carries no invite-gone code, so
  // the asking side keeps its join and tries elsewhere.
  if (!roster || !roster->is_object() || gflag(record, "left") || !group_can_moderate(*roster, group_my_id(node))) {
    return fail(ErrorKind::kDenied, "это устройство не принимает в группу");
  }
  const std::string id = json::text_or_empty(request, "id");
  const std::string token = group_invite_token(gid, json::text_or_empty(request, "invite"));
  const uint64_t now = link_now_ms(node);
  // A repeated request from a device already in the roster is answered before the invitation is
  // looked at, since by then the invitation need no longer be listed.
  if (lists_device(my_devs(*roster, id), peer)) return Json{{"ok", true}};
  const Json* invites = gfield(*roster, "invites");
  // The invitation must match in three ways: the token computed from the gid and the code sent,
  // the user it was made out to, and its age. A valid code sent by another user id does not match.
  const bool invited = invites && invites->is_array() && std::any_of(invites->begin(), invites->end(), [&](const Json& inv) {
    return json::text_or_empty(inv, "h") == token && gfield(inv, "to") && gfield(inv, "to")->is_string() && json::text_or_empty(inv, "to") == id &&
           group_age_ms(inv, "ts", now) < kInviteLifeMs;
  });
  // The code attached here is what group_task_join_request looks for to tell a dead invitation
  // from other refusals.
  if (!invited) return fail(Error(ErrorKind::kNotFound, std::string(kInviteGoneText)).with_code(std::string(kCodeInviteGone)));
  const std::string kp_hex = json::text_or_empty(request, "kp");
  auto kp = kp_hex.size() % 2 == 0 ? hex_decode(kp_hex) : Result<mls::Bytes>(fail(ErrorKind::kInvalid, "kp"));
  if (!kp) return fail(ErrorKind::kInvalid, "вступление без пакета ключей");
  Json identity = TRY(group_parse_key_package(*kp));
  // The key package has to name both the user in the request and the device on the other end of
  // this connection; otherwise a peer could have someone else's device admitted under its own
  // entry.
  if (json::text_or_empty(identity, "id") != id || json::text_or_empty(identity, "dev") != peer) {
    return fail(ErrorKind::kDenied, "пакет ключей не этого устройства");
  }
  const std::string nick = utf8_cut(json::text_or_empty(request, "nick"), kNameChars);
  const Json* dev = gfield(request, "dev");
  const Json dev_in = dev && dev->is_object() ? *dev : Json::object();
  // The entry is rebuilt field by field: the id comes from the connection and not from the
  // request, an unknown "app" becomes "veko", and extra fields are not carried over.
  Json entry{{"id", peer},
             {"app", json::text_or_empty(dev_in, "app") == "mirel" ? "mirel" : "veko"},
             // As sent: whoever dials the entry checks that its ticket names the device.
             {"ticket", utf8_cut(json::text_or_empty(dev_in, "ticket"), kTicketChars)}};
  // A wake pair is taken over only when both halves are strings. Otherwise the entry goes without
  // one and the join still proceeds.
  if (const Json* wake = gfield(dev_in, "wake"); wake && gfield(*wake, "id") && gfield(*wake, "id")->is_string() &&
                                                  gfield(*wake, "key") && gfield(*wake, "key")->is_string()) {
    entry["wake"] = Json{{"id", *gfield(*wake, "id")}, {"key", *gfield(*wake, "key")}};
  }
  const std::string key = gid + "/" + peer;
  GroupsState& st = groups_state(node);
  {
    std::lock_guard lock(st.members_mu);
    // The asking device repeats its request while an admission may still be running. insert
    // reports the key as present then, and the repeat gets ok without a second admission.
    if (!st.admitting.insert(key).second) return Json{{"ok", true}};
  }
  Admission a{gid, json::text_or_empty(*roster, "name"), id, nick, std::move(entry), std::move(*kp), token, key};
  Link link = node.shared_from_this();
  spawn(link->executor, group_task_admit_invited(link, std::move(a)), "group admission");
  // This ok means the admission has been started, not that it is complete; the joining device
  // becomes a member only through the Welcome it gets later.
  return Json{{"ok", true}};
}

Result<Json> group_serve_welcome(LinkNode& node, const std::string& gid, const std::string& peer, const Json& request,
                                 const Json& record) {
  const Json* pending = gfield(record, "pending");
  // A Welcome is taken only for a group this device is waiting for, by an accepted invitation or
  // by an offer from one of the user's own devices.
  if (!pending || !pending->is_object()) return fail(ErrorKind::kNotFound, "приглашения в эту группу здесь нет");
  const bool own = gflag(*pending, "own");
  const Json* data = gfield(request, "data");
  const std::string hex = data && data->is_string() ? data->get<std::string>() : std::string();
  auto welcome = hex.size() % 2 == 0 ? hex_decode(hex) : Result<mls::Bytes>(fail(ErrorKind::kInvalid, "data"));
  if (!welcome) return fail(ErrorKind::kInvalid, "запрос без данных");
  GroupsState& st = groups_state(node);
  {
    // Held from the join to the checks and the possible removal, so no other holder of mls_lock
    // works with a group that is about to be rejected.
    std::lock_guard lock(st.mls_lock);
    MlsContext ctx = TRY(group_mls_client(node));
    // The group id and roster can be read only once the Welcome has been processed, which is why
    // the join comes first and the checks after it.
    mls::Bytes joined = TRY(group_join_welcome(ctx, *welcome));
    group_mls_persist(node);
    // Only the group named, and only from one of its devices or the home it was offered
    // through: anyone else's Welcome leaves nothing behind.
    Json roster = group_mls_roster(ctx, joined).value_or(Json());
    bool from_group = false;
    for (const Json& d : group_all_devices(roster_members(roster)))
      if (json::text_or_empty(d, "id") == peer) from_group = true;
    // The home is accepted even when the roster does not list it among the devices. A pending
    // record made by a device offer has no "home", so there the sender must be in the roster.
    if (const Json* home = gfield(*pending, "home"); home && json::text_or_empty(*home, "id") == peer) from_group = true;
    const bool same = hex_encode(joined) == gid;
    if (!same || !from_group) {
      // The joined state was already persisted above, so it has to be deleted and the deletion
      // persisted too, or the rejected group would come back after a restart.
      ctx.store->delete_group(joined);
      group_mls_persist(node);
      if (!same) return fail(ErrorKind::kInvalid, "приглашение в другую группу");
      return fail(ErrorKind::kDenied, "приглашение прислало устройство не из этой группы");
    }
  }
  group_update_epoch(node, gid);
  // A join through the user's own device had no invitation, so there is no card to mark and no
  // toast to show.
  if (!own) {
    mark_card(node, gid, json::text_or_empty(*pending, "contact"), json::text_or_empty(value_or_null(*pending, "req"), "invite"),
              "in");
  }
  const std::string name = clean_peer_text(json::text_or_empty(roster_of(group_get(node, gid)), "name"), kNameChars);
  comm_log(node, fmt::format("группа {}: вход выполнен («{}»)", short_id(gid), name));
  if (!own) emit_toast(node, fmt::format("Вы вступили в группу «{}»", name));
  // The new member's worker then offers the group to the user's other devices and checks this
  // device's own entry.
  group_kick_worker(node);
  return Json{{"ok", true}};
}

namespace {

// An own device known only through the device tree (paired with another of the user's
// devices) is offered groups too: the tree decides, not the peer list.
bool in_device_tree(LinkNode& node, const std::string& id) {
  // The tree is shared, so it is read under topo_mu. A device marked as removed is treated like an
  // unknown one.
  std::lock_guard lock(node.topo_mu);
  auto it = node.topo.find(id);
  return it != node.topo.end() && !it->second.removed;
}

}  // namespace

Result<Json> group_serve_dev_offer(LinkNode& node, const std::string& gid, const std::string& peer,
                                   const Json& request) {
  // The offer is honoured only from the user's own devices, since accepting it hands out a key
  // package with which this device can be added to a group.
  if (!in_device_tree(node, peer)) return fail(ErrorKind::kDenied, "{}", kNotMemberText);
  GroupsState& st = groups_state(node);
  std::lock_guard lock(st.mls_lock);
  MlsContext ctx = TRY(group_mls_client(node));
  const mls::Bytes id = hex_decode(gid).value_or(mls::Bytes{});
  // The "have" answer carries no key package, so the offering device makes no change to the
  // roster.
  if (group_mls_has_state(ctx, id)) return Json{{"ok", true}, {"have", true}};
  mls::Bytes kp = TRY(group_make_key_package(ctx));
  // Persisted before the answer leaves, because the Welcome made for this key package can be
  // opened only with the private part kept here.
  group_mls_persist(node);
  const uint64_t now = link_now_ms(node);
  const std::string name = utf8_cut(json::text_or_empty(request, "name"), kNameChars);
  TRY(group_update_record(node, gid, [&](Json& r) {
    // "own" steers what follows: group_task_join_request sends nothing for such a record, and
    // group_serve_welcome marks no card. The name is kept beside it, as the offer is its only
    // source until the roster arrives.
    Json offered{{"pending", {{"own", true}, {"ts", now}}}, {"name", name}};
    if (r != offered) r = std::move(offered);
  }));
  // The entry is built for this group, wake pair included when there is one, and the offering
  // device commits it together with the key package.
  return Json{{"ok", true}, {"kp", hex_encode(kp)}, {"dev", group_my_device_entry(node, gid)}};
}

}  // namespace korvel
