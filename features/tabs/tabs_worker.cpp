/*
 * Runs the tab events of one node in order: tabs_notify_worker queues an event, and the single
 * worker_loop takes them one by one and finishes each before the next. A change is made to the
 * local set first and then carried to every storage device, as the operation itself or as the
 * whole set when the two sides may differ. A request for the sets gathers the stores of the
 * devices on line, merges them by time and repairs the copies that disagree with the local one.
 * The local record is shared through local_mu, which is held for short blocks and never across a
 * co_await; file work goes to the blocking pool.
 */
#include "features/tabs/tabs_worker.h"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/ui_events.h"
#include "features/tabs/tabs_client.h"
#include "features/tabs/tabs_server.h"
#include "features/tabs/tabs_sets.h"
#include "features/tabs/tabs_store.h"

namespace korvel::tabs {
namespace {

using Json = nlohmann::json;

// Applies to each storage device separately, and they are asked in turn: three silent ones hold up
// the answer, and the events queued behind it, for about 30 seconds.
constexpr auto kFetchLimit = std::chrono::seconds(10);

// Goes through text to turn the ordered JSON of the records into the plain type that requests and
// UI events use.
Json plain(const OJson& v) { return Json::parse(v.dump()); }

// `pending` lists the storage devices that missed a change. Erasing before adding keeps each id in
// it at most once.
void pending_set(TabsState& st, const std::string& id, bool missed) {
  std::lock_guard lock(st.local_mu);
  std::erase(st.local.pending, id);
  if (missed) st.local.pending.push_back(id);
}

void save_local_job(LinkNode& node) { tabs_local_save(node.feature<TabsState>()); }
void cleanup_job(LinkNode& node) { tabs_cleanup(node); }

bool is_pending(TabsState& st, const std::string& id) {
  std::lock_guard lock(st.local_mu);
  return std::find(st.local.pending.begin(), st.local.pending.end(), id) != st.local.pending.end();
}

asio::awaitable<void> handle_op(Link node, Op op) {
  TabsState& st = node->feature<TabsState>();
  const uint64_t now = link_now_ms(*node);
  uint64_t n = 0;
  bool fits = false;
  {
    std::lock_guard lock(st.local_mu);
    // Taken before the change and under the same lock, as tabs_node_apply_op expects: opening a
    // sixth tab sends n = 5. A count read afterwards would differ from the node's for every open
    // and close.
    n = st.local.set.tabs.size();
    fits = tabset_apply(st.local.set, op, now);
  }
  if (!fits) node->env->log(fmt::format("tabs: изменение не подходит к набору: {}", render(op)));
  const std::string me = own_id(*node);
  const std::vector<StorageEntry> nodes = co_await tabs_storage_nodes(node, false);
  size_t delivered = 0;
  for (const auto& entry : nodes) {
    const std::string& id = entry.id;
    bool ok = false;
    // A device that missed an earlier change would apply this one to an older set, and an
    // operation refused here has no meaning there either. In both cases the whole set goes
    // instead.
    if (is_pending(st, id) || !fits) {
      ok = co_await tabs_push_set(node, id);
    } else {
      Result<Json> r;
      // This device can itself be in the list of storage devices; its store is then changed
      // directly, without a request.
      if (id == me) {
        auto applied = co_await run_blocking_on(node, tabs_node_apply_op, id, op, std::optional<uint64_t>(n));
        r = applied ? Result<Json>(Json{{"ok", true}}) : Result<Json>(std::unexpected(std::move(applied).error()));
      } else {
        // Pictures go first, so the device already has them when the operation names them.
        co_await tabs_push_pictures(node, id, op_picture_hashes(op));
        Json request{{"t", "op"}, {"op", plain(to_json(op))}, {"n", n}};
        r = co_await tabs_call(node, id, std::move(request));
      }
      if (r) {
        // The device answered that its set is not the one changed here; sending the whole set
        // settles that, and the change counts as delivered if it succeeds.
        ok = true;
      } else if (r.error().has_code(kDriftedCode)) {
        ok = co_await tabs_push_set(node, id);
      } else {
        node->env->log(fmt::format("tabs: изменение для {} не отправлено: {:#}", short_id(id), r.error()));
      }
    }
    if (ok) ++delivered;
    pending_set(st, id, !ok);
  }
  bool keep = false;
  {
    std::lock_guard lock(st.local_mu);
    // Also true when there is no storage device at all. With two devices of which one accepts,
    // `delivered` is 1 and `offline` is false, but the other is pending, so `keep` is still true.
    st.local.offline = delivered == 0;
    keep = delivered == 0 || !st.local.pending.empty();
  }
  co_await run_blocking_on(node, save_local_job);
  // Once every storage device has the snapshot, a device that is not one itself needs no copy.
  // While something is still owed the file stays, because a later whole-set push refers to it.
  if (const auto* snap = std::get_if<OpSnapshot>(&op); snap && !keep && !this_device_is_stationary(*node))
    tabs_blob_remove(st, snap->hash);
  co_await run_blocking_on(node, cleanup_job);
}

asio::awaitable<void> handle_sets(Link node, std::string for_) {
  TabsState& st = node->feature<TabsState>();
  const std::string me = own_id(*node);
  const std::vector<StorageEntry> nodes = co_await tabs_storage_nodes(node, true);
  std::vector<std::pair<std::string, NodeStore>> answers;
  for (const auto& entry : nodes) {
    if (!entry.on_line) continue;
    auto store = co_await with_timeout(tabs_fetch_store(node, entry.id), kFetchLimit);
    if (store) {
      answers.emplace_back(entry.id, std::move(*store));
      continue;
    }
    const std::string text = store.error().kind() == ErrorKind::kTimeout ? "нет ответа" : store.error().long_text();
    node->env->log(fmt::format("tabs: наборы с {} не получены: {}", short_id(entry.id), text));
  }
  Settings merged;
  {
    std::lock_guard lock(st.local_mu);
    merged = st.local.settings;
  }
  std::map<std::string, TabSet> others;
  for (const auto& [id, store] : answers) {
    for (const auto& [device, set] : store.sets) {
      // The own set comes from the local record, not from a storage device, and sets of devices
      // that are no longer own are passed over.
      if (device == me || !is_own_device(*node, device)) continue;
      auto it = others.find(device);
      // The copy with the newest time wins, and of equal times the one from the device that
      // answered first: copies of 100 and 120 give 120.
      if (it == others.end() || it->second.ts < set.ts) others.insert_or_assign(device, set);
    }
    // The comparison is strict, so the local settings stay when the times are equal.
    if (store.settings.ts > merged.ts) merged = store.settings;
  }
  TabSet own;
  bool here = true;
  {
    std::lock_guard lock(st.local_mu);
    st.local.settings = merged;
    // A copy, so that the comparisons and the answer below work on one state without holding the
    // lock over the requests.
    own = st.local.set;
    here = st.local.ask_here;
  }
  for (const auto& [id, store] : answers) {
    const bool pending = is_pending(st, id);
    auto theirs = store.sets.find(me);
    const bool has_theirs = theirs != store.sets.end();
    if (pending || !has_theirs || !tabset_same_content(theirs->second, own)) {
      bool equal = false;
      // An empty local set is still sent when the device holds a set for this one, since that copy
      // has to become empty too.
      if (!own.tabs.empty() || has_theirs) {
        equal = co_await tabs_push_set(node, id);
      } else {
        equal = true;  // nothing here and nothing there: the copies agree
      }
      if (equal) {
        pending_set(st, id, false);
        std::lock_guard lock(st.local_mu);
        st.local.offline = false;
      }
    }
    // Only devices behind the merged settings get them: with times 5 and 8, `merged` has 8 and the
    // first device is sent it.
    if (store.settings.ts < merged.ts) (void)co_await tabs_push_settings(node, id, merged);  // logs its own failure
  }
  co_await run_blocking_on(node, save_local_job);

  Json sets = Json::array();
  auto entry = [&](const std::string& id, const TabSet& set, bool mine) {
    Json tabs = Json::array();
    for (const auto& t : set.tabs) tabs.push_back(plain(to_json(t)));
    sets.push_back(Json{{"device", id}, {"name", device_name_of(*node, id)}, {"me", mine}, {"tabs", std::move(tabs)},
                        {"ts", set.ts}});
  };
  entry(me, own, true);
  for (const auto& [id, set] : others) entry(id, set, false);
  // The answer goes out even when no storage device replied; it then holds the own set alone and
  // says "local". `for_` is handed back unchanged.
  emit_ui_event(*node, Json{{"type", "tabs"},
                            {"kind", "sets"},
                            {"for", for_},
                            {"from", answers.empty() ? "local" : "cloud"},
                            {"sets", std::move(sets)},
                            {"ask", {{"here", here}, {"all", merged.ask_open_active}}}});
  co_await run_blocking_on(node, cleanup_job);
}

asio::awaitable<void> handle_ask(Link node, EvAsk ask) {
  TabsState& st = node->feature<TabsState>();
  Settings settings;
  bool here = true;
  {
    std::lock_guard lock(st.local_mu);
    if (ask.here) st.local.ask_here = *ask.here;
    // `here` stays on this device, while `all` is shared. The new time lets this choice win over
    // older ones when handle_sets merges the settings.
    if (ask.all) st.local.settings = Settings{*ask.all, link_now_ms(*node)};
    settings = st.local.settings;
    here = st.local.ask_here;
  }
  // Saved before the devices are told, so the choice is on disk however long the requests take.
  co_await run_blocking_on(node, save_local_job);
  if (ask.all) {
    const std::vector<StorageEntry> nodes = co_await tabs_storage_nodes(node, false);
    for (const auto& entry : nodes) (void)co_await tabs_push_settings(node, entry.id, settings);  // each logs its failure
  }
  // Sent with both current values, also when the event changed only one of them.
  emit_ui_event(*node, Json{{"type", "tabs"}, {"kind", "ask"}, {"here", here}, {"all", settings.ask_open_active}});
}

asio::awaitable<void> worker_loop(std::weak_ptr<LinkNode> weak) {
  for (;;) {
    Link node = weak.lock();
    if (!node) co_return;
    TabsWorker& w = node->feature<TabsWorker>();
    std::optional<TabsEvent> ev;
    {
      std::lock_guard lock(w.mu);
      if (!w.queue.empty()) {
        ev = std::move(w.queue.front());
        w.queue.pop_front();
      }
    }
    if (!ev) {
      node.reset();  // a waiting worker does not keep the node alive
      co_await w.wake.wait();
      continue;
    }
    if (auto* op = std::get_if<EvOp>(&*ev)) {
      co_await handle_op(node, std::move(op->op));
    } else if (std::holds_alternative<EvPull>(*ev)) {
      tabs_emit_local_set(*node);
    } else if (auto* sets = std::get_if<EvSets>(&*ev)) {
      co_await handle_sets(node, std::move(sets->for_));
    } else {
      co_await handle_ask(node, std::get<EvAsk>(*ev));
    }
  }
}

}  // namespace

bool tabs_start_worker(const Link& node) {
  TabsWorker& w = node->feature<TabsWorker>();
  {
    // One consumer per channel: a second start would take events out of order.
    std::lock_guard lock(w.mu);
    // The exchange tests and sets the flag in one step under the lock, so of two simultaneous
    // starts exactly one spawns the loop.
    if (std::exchange(w.running, true)) return false;
  }
  spawn(node->executor, worker_loop(node), "tabs worker");
  return true;
}

bool tabs_notify_worker(LinkNode& node, TabsEvent event) {
  TabsWorker* w = node.feature_if<TabsWorker>();
  if (!w) return false;
  {
    std::lock_guard lock(w->mu);
    // An event for a worker that was not started is dropped, and false tells the caller so.
    // Checking under the same lock as the push keeps the queue empty until the start.
    if (!w->running) return false;
    w->queue.push_back(std::move(event));
  }
  w->wake.notify_one();
  return true;
}

bool tabs_worker_running(LinkNode& node) {
  TabsWorker* w = node.feature_if<TabsWorker>();
  // A node that has no worker state counts as not running.
  if (!w) return false;
  std::lock_guard lock(w->mu);
  return w->running;
}

}  // namespace korvel::tabs
