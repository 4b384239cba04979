// The distributor: one loop per node that delivers the queued items over
// "korvel/group/1", one task per target device per pass, with the pause schedule; a
// member whose home stays unreachable hands its message to every member device itself.
#include <fmt/format.h>

#include "base/codec.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/comm_log.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "features/groups/groups_internal.h"
#include "features/notify/notify.h"

namespace korvel {

using Json = nlohmann::json;

// The pause before the next look at the outbox, where m counts passes in a row that left something
// behind. 0 is the idle pause of 120 s; then 3, 6, 12, 24 and 48 s, and 90 s from the sixth such
// pass on.
MonoDuration group_out_pause(uint64_t m) {
  using std::chrono::seconds;
  switch (m) {
    case 0: return seconds(120);
    case 1: return seconds(3);
    case 2: return seconds(6);
    case 3: return seconds(12);
    case 4: return seconds(24);
    case 5: return seconds(48);
    default: return seconds(90);
  }
}

namespace {

using json::text_or_empty;

// A change of the outbox that did not hold: the item stays as it was and is tried again.
void outbox_logged(LinkNode& node, const Status& s, std::string_view what) {
  if (!s) comm_log(node, fmt::format("группы: очередь рассылки — {} не удалось: {:#}", what, s.error()));
}

// A count that was not stored only makes the next try come sooner.
void set_tries(LinkNode& node, std::string id, uint64_t tries) {
  outbox_logged(node, group_outbox_set_tries(node, id, tries), "записать счёт попыток");
}
// Removes the item first and then marks the chat message as sent. Items without a message id, such
// as ones whose "msg" is null, change nothing in the chat.
void delivered(LinkNode& node, std::string id, std::string gid, Json msg) {
  outbox_logged(node, group_outbox_remove_delivered(node, id), "снять доставленное");
  if (msg.is_string()) group_chat_set_sent(node, gid, msg.get<std::string>());
}
// A refusal is final for the item: it leaves the queue and is not tried again, unlike an item
// whose target could not be reached.
void refused(LinkNode& node, std::string id, std::string gid, std::string kind, Json msg, std::string text) {
  outbox_logged(node, group_outbox_remove(node, id), "снять отказанное");
  // Only the home's refusal of a relay ends the message: other targets' refusals are
  // theirs alone.
  if (kind == "relay" && msg.is_string()) group_chat_set_failed(node, gid, msg.get<std::string>(), text);
}
void self_distribute(LinkNode& node, Json item) { group_distribute_self(node, item); }
std::vector<Json> read_items(LinkNode& node, uint64_t now) { return group_outbox_items(node, now); }

// Takes the node and the items by value, so the coroutine owns both for as long as the delivery is
// suspended.
asio::awaitable<uint64_t> distribute_one(Link node, std::vector<Json> items) {
  co_return co_await group_distribute(std::move(node), std::move(items));
}

asio::awaitable<void> outbox_worker(Link node) {
  // One endless loop per node, started by group_kick_outbox. A pass ends only when all of its
  // target tasks have reported, so two passes never send the same item side by side.
  GroupsState& st = groups_state(*node);
  uint64_t m = 0;
  for (;;) {
    // Woken by a new item or at the pause's end: the outbox is looked at either way.
    (void)co_await st.out_notify.wait_for(group_out_pause(m));
    const uint64_t now = link_now_ms(*node);
    std::vector<Json> items = co_await run_blocking_on(node, read_items, now);
    // An empty queue resets the count, which puts the loop back on the 120 s idle pause.
    if (items.empty()) {
      m = 0;
      continue;
    }
    // order keeps the targets as they first appear, and each list keeps the order read from the
    // outbox, so one device gets its items in sequence.
    std::vector<std::string> order;
    std::map<std::string, std::vector<Json>> by_target;
    for (auto& item : items) {
      std::string to = text_or_empty(item, "to");
      if (!by_target.contains(to)) order.push_back(to);
      by_target[to].push_back(std::move(item));
    }
    // One task per target, side by side; each reports how many of its items stay.
    auto left = std::make_shared<std::atomic<uint64_t>>(0);
    auto done = std::make_shared<std::atomic<size_t>>(0);
    auto all_done = std::make_shared<Notify>();
    // Taken before any task starts: the last task to finish recognises itself by comparing the
    // done count with n. It is at least 1, since an empty queue never gets this far.
    const size_t n = order.size();
    for (const auto& to : order) {
      spawn(
          node->executor,
          [node, list = std::move(by_target[to]), left, done, all_done, n]() mutable -> asio::awaitable<void> {
            uint64_t l = 1;  // a task that ends abnormally counts as one left
            try {
              l = co_await distribute_one(node, std::move(list));
            } catch (const std::exception& e) {
              comm_log(*node, fmt::format("группы: рассылка прервана: {}", e.what()));
            } catch (...) {
              comm_log(*node, "группы: рассылка прервана");
            }
            *left += l;
            // left is raised before done, so once the last task notifies, the sum the loop reads
            // is complete. A task that failed with an exception reaches this line too; otherwise
            // the wait below would never end.
            if (++*done == n) all_done->notify_one();
          },
          "group distribute");
    }
    co_await all_done->wait();
    // One unfinished item anywhere moves the pause on for the whole outbox: after a clean pass a
    // failure gives m = 1 and a 3 s pause, the next one m = 2 and 6 s.
    m = *left > 0 ? m + 1 : 0;
  }
}

}  // namespace

void group_kick_outbox(const Link& node) {
  GroupsState& st = groups_state(*node);
  // exchange lets exactly one caller start the loop, even when several threads kick at once. Later
  // calls only notify.
  if (!st.out_started.exchange(true)) spawn(node->executor, outbox_worker(node), "group outbox");
  st.out_notify.notify_one();
}

// Sends the items in order and returns how many were not dealt with. The list is expected to be
// for one target, because an unreachable or busy device ends the run for all that follow.
asio::awaitable<uint64_t> group_distribute(Link node, std::vector<Json> items) {
  const uint64_t n = items.size();
  for (uint64_t i = 0; i < n; ++i) {
    const Json& item = items[i];
    const std::string id = text_or_empty(item, "id");
    const std::string gid = text_or_empty(item, "gid");
    const std::string kind = text_or_empty(item, "t");
    const Json* data = gfield(item, "data");
    Json request{{"t", kind}, {"gid", gid}, {"data", data ? *data : Json()}};
    const Json* ticket = gfield(item, "ticket");
    Json target{{"id", gfield(item, "to") ? *gfield(item, "to") : Json()}, {"ticket", ticket ? *ticket : Json()}};
    Result<Json> answer = co_await group_request(node, std::move(target), std::move(request));
    const Json msg = gfield(item, "msg") ? *gfield(item, "msg") : Json();
    if (answer) {
      co_await run_blocking_on(node, delivered, id, gid, msg);
      continue;
    }
    const Error& e = answer.error();
    // Busy stops the run without counting a try or pushing a wake. With five items and busy at
    // index 2 the result is 3: that item and the two behind it.
    if (e.is(ErrorKind::kBusy)) co_return n - i;
    if (e.is(ErrorKind::kRefused)) {
      comm_log(*node, fmt::format("группа {}: устройство {} отказало ({}): {}", short_id(gid),
                                  short_id(text_or_empty(item, "to")), kind, clean_peer_text(e.message(), 400)));
      std::string text = e.message();
      co_await run_blocking_on(node, refused, id, gid, kind, msg, std::move(text));
      continue;
    }
    // The count includes the failure just seen. A relay item at 0 is stored as 1 and stays queued;
    // at its second failure the count is 2 and this device takes over the distribution.
    const uint64_t tries = guint(item, "tries").value_or(0) + 1;
    if (kind == "relay" && tries >= 2) {
      comm_log(*node, fmt::format("группа {}: «дом» не на связи ({}) — раздаю сам", short_id(gid), e.long_text()));
      co_await run_blocking_on(node, self_distribute, item);
      // The relay item has been replaced by items for the devices, so it does not count as left,
      // and the next item to the home is still tried.
      continue;
    }
    co_await run_blocking_on(node, set_tries, id, tries);
    const Json* wake = gfield(item, "wake");
    // A wake is pushed only when the item carries both id and key as strings. Its result is
    // ignored, since the item stays queued whether or not the push goes through.
    if (wake && gfield(*wake, "id") && gfield(*wake, "id")->is_string() && gfield(*wake, "key") &&
        gfield(*wake, "key")->is_string()) {
      std::string label = group_chat_id(gid);
      std::string to = text_or_empty(item, "to");
      std::string wake_id = json::text_or_empty(*wake, "id");
      std::string wake_key = json::text_or_empty(*wake, "key");
      (void)co_await wake_push(node, std::move(label), std::move(to), std::move(wake_id), std::move(wake_key));
    }
    // The remaining items go to the same device, so they wait with this one; sending them now
    // could also put them ahead of it.
    co_return n - i;
  }
  co_return 0;
}

// Replaces one relay item with "mls" items addressed to the devices in the stored roster. The
// relay item goes first, so that the home is not asked again once the devices are served directly.
void group_distribute_self(LinkNode& node, const Json& item) {
  outbox_logged(node, group_outbox_remove(node, text_or_empty(item, "id")), "снять переданное");
  const std::string gid = text_or_empty(item, "gid");
  const Json record = group_get(node, gid);
  std::vector<Json> devices;
  // Without a stored state the device list stays empty.
  if (const Json* state = gfield(record, "state")) devices = group_all_devices(roster_members(*state));
  auto bytes = hex_decode(text_or_empty(item, "data"));
  if (!bytes) return;
  const Json* msg = gfield(item, "msg");
  std::optional<std::string> msg_id;
  // The message id travels on with the new items, so that their delivery can still mark the chat
  // message as sent. As their kind is no longer "relay", one device's refusal does not mark it
  // failed.
  if (msg && msg->is_string()) msg_id = msg->get<std::string>();
  outbox_logged(node, group_outbox_add(node, gid, "mls", *bytes, devices, msg_id), "поставить на раздачу");
}

}  // namespace korvel
