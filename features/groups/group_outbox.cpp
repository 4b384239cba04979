// The distribution queue `comm_group_out`: adding, pruning, removing and counting the
// tries of its items, each one load-edit-save under the outbox lock.
#include <set>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/dropped.h"
#include "core/link/comm_log.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "features/cloud/cloud.h"
#include "features/groups/groups_internal.h"

namespace korvel {

using Json = nlohmann::json;

namespace {

// Changes the items; writes only when `change` says it changed. REQUIRES: the outbox
// lock is held.
Status outbox_update_locked(LinkNode& node, const std::function<bool(Json& items)>& change) {
  // A failed read returns here, before any write, so a queue that could not be read is never
  // replaced by an empty one.
  Json doc = TRY(kv_get(node, kGroupOutDoc));
  const Json* found = gfield(doc, "items");
  // A missing or malformed "items" counts as an empty queue, and the next edit that reports a
  // change writes a proper array in its place.
  Json items = found && found->is_array() ? *found : Json::array();
  if (!change(items)) return {};
  return kv_put(node, kGroupOutDoc, Json{{"items", std::move(items)}});
}

// Changes the items under the outbox lock.
Status outbox_update(LinkNode& node, const std::function<bool(Json& items)>& change) {
  // The lock covers both the read and the write. Without it two edits could start from the same
  // list, and the later write would undo the earlier one.
  std::lock_guard lock(groups_state(node).out_mu);
  return outbox_update_locked(node, change);
}

// An item whose "id" is missing or not a string matches nothing, so removing by id leaves it in
// place.
bool id_is(const Json& item, std::string_view id) {
  const Json* v = gfield(item, "id");
  return v && v->is_string() && *v == id;
}

}  // namespace

// Makes one item per target device, each with its own random id but the same hex payload and time,
// then appends them all in a single write. Later steps find an item by its own id, while "msg"
// ties it back to the chat message, or is null.
Status group_outbox_add(LinkNode& node, const std::string& gid, std::string_view kind, const mls::Bytes& payload,
                        const std::vector<Json>& targets, const std::optional<std::string>& msg) {
  const std::string me = own_id(node);
  const std::string data = hex_encode(payload);
  const uint64_t now = link_now_ms(node);
  std::vector<Json> made;
  for (const Json& t : targets) {
    const Json* id = gfield(t, "id");
    // Targets without a usable id are skipped, and so is this device, so callers may pass the full
    // device list. For example, targets A, this device and an empty object give one item, for A.
    if (!id || !id->is_string() || id->get<std::string>().empty() || *id == me) continue;
    const Json* ticket = gfield(t, "ticket");
    const Json* wake = gfield(t, "wake");
    made.push_back(Json{{"id", group_random_hex(node, 16)},
                        {"to", *id},
                        {"ticket", ticket ? *ticket : Json()},
                        {"wake", wake ? *wake : Json()},
                        {"gid", gid},
                        {"t", kind},
                        {"data", data},
                        {"at", now},
                        {"tries", 0},
                        {"msg", msg ? Json(*msg) : Json()}});
  }
  // Nothing to send counts as success and leaves the storage untouched. In group_post a home with
  // no other devices therefore still gets its message marked sent.
  if (made.empty()) return {};
  Status written = outbox_update(node, [&](Json& items) {
    for (auto& m : made) items.push_back(std::move(m));
    return true;
  });
  if (!written) comm_log(node, fmt::format("группы: очередь раздачи не записана: {:#}", written.error()));
  groups_state(node).out_notify.notify_one();
  return written;
}

Status group_outbox_prune(LinkNode& node, uint64_t now_ms) {
  return outbox_update(node, [&](Json& items) {
    const size_t before = items.size();
    Json kept = Json::array();
    for (auto& item : items) {
      const auto at = guint(item, "at");
      // Without a readable "at" the item counts as queued at time 0. A time ahead of the clock
      // gives age 0, because the unsigned subtraction would wrap to a huge age and drop a fresh
      // item. With now_ms 5000, an "at" of 3000 gives 2000 and an "at" of 9000 gives 0.
      const uint64_t age = !at ? now_ms : *at > now_ms ? 0 : now_ms - *at;
      if (age < kOutboxMaxAgeMs) kept.push_back(std::move(item));
    }
    items = std::move(kept);
    // Pruning can only shorten the list, so comparing sizes is enough to tell whether a write is
    // needed.
    return items.size() != before;
  });
}

// Returns a snapshot: the read after pruning happens outside the outbox lock, so an item may be
// removed or get new tries while the caller still holds its copy. A failed prune does not stop the
// read, and a failed read looks like an empty queue.
std::vector<Json> group_outbox_items(LinkNode& node, uint64_t now_ms) {
  drop_failure(*node.env, group_outbox_prune(node, now_ms),
               "группы: устаревшее уберётся при следующем взгляде на очередь");
  auto doc = kv_get(node, kGroupOutDoc);
  if (!doc) return {};
  const Json* items = gfield(*doc, "items");
  if (!items || !items->is_array()) return {};
  return std::vector<Json>(items->begin(), items->end());
}

Status group_outbox_remove(LinkNode& node, const std::string& id) {
  return outbox_update(node, [&](Json& items) {
    const size_t before = items.size();
    items.erase(std::remove_if(items.begin(), items.end(), [&](const Json& i) { return id_is(i, id); }), items.end());
    return items.size() != before;
  });
}

Status group_outbox_remove_delivered(LinkNode& node, const std::string& id) {
  GroupsState& st = groups_state(node);
  {
    // The id is published before waiting for out_mu, so whichever thread gets that lock next can
    // take it along. This inner lock must be released first: the code below takes out_done_mu
    // while holding out_mu, and the opposite nesting here could deadlock.
    std::lock_guard done(st.out_done_mu);
    st.out_done.push_back(id);
  }
  // Deliveries to many devices end side by side: the one that gets the lock removes what
  // all of them delivered meanwhile, so the queue is written once, not once per item.
  std::lock_guard lock(st.out_mu);
  std::set<std::string, std::less<>> ids;
  {
    // Held only while the ids are moved out, so other deliveries can keep adding theirs during the
    // queue write; those wait for the next holder of out_mu.
    std::lock_guard done(st.out_done_mu);
    ids.insert(std::make_move_iterator(st.out_done.begin()), std::make_move_iterator(st.out_done.end()));
    st.out_done.clear();
  }
  // Empty: an earlier holder of the lock took this id and wrote the queue without it.
  if (ids.empty()) return {};
  // out_mu is already held here, hence the locked form; outbox_update would try to take it a
  // second time.
  return outbox_update_locked(node, [&](Json& items) {
    const size_t before = items.size();
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const Json& i) {
                                 const Json* v = gfield(i, "id");
                                 return v && v->is_string() && ids.contains(v->get_ref<const std::string&>());
                               }),
                items.end());
    return items.size() != before;
  });
}

Status group_outbox_set_tries(LinkNode& node, const std::string& id, uint64_t tries) {
  return outbox_update(node, [&](Json& items) {
    for (auto& i : items) {
      if (!id_is(i, id)) continue;
      // An equal count is not written again.
      if (i.is_object() && i.value("tries", Json()) == Json(tries)) return false;
      i["tries"] = tries;
      return true;
    }
    // The item may have been delivered or pruned meanwhile; that is no error, and the queue is not
    // written.
    return false;
  });
}

// Removes every queued item of one group, whatever its kind or target. The caller gets no result,
// so a failure shows up only in the log.
void group_outbox_drop_group(LinkNode& node, const std::string& gid) {
  if (Status s = outbox_update(node, [&](Json& items) {
    const size_t before = items.size();
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const Json& i) {
                                 const Json* g = gfield(i, "gid");
                                 return g && g->is_string() && *g == gid;
                               }),
                items.end());
    return items.size() != before;
  }); !s) comm_log(node, fmt::format("группы: очередь рассылки ушедшей группы не снята: {:#}", s.error()));
}

}  // namespace korvel
