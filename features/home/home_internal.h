// The state of the home feature on one node, shared by its files.
//
// Locks: `started_mu`, `kinds_mu` and `watches_mu` are each held only to read or change
// their own field, never two at once and never across a wait. The AsyncMutex `conns_lock`
// guards the whole map of cached connections and is held for a whole connection attempt
// (at most 30 s): every home request of this device waits for another's attempt.
//
// Threads: any thread, under the lock rules above; connections run as tasks on the
// node's executor.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.h"
#include "core/link/node.h"
#include "features/home/home.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

struct HomeKindRow {
  std::string_view type;
  HomeSection section;
  HomeActHandler handler;  // empty: its subsystem is not carried by this build
};

// One subscriber of the home feed: takes a copy of an event of type "update", "gw" or
// "fc"; returns false once its receiving side is gone, which drops it from the feed.
using HomeSubscriber = std::function<bool(const nlohmann::json& event)>;

// The home feed: the watches' subscribers, fed by the feature's event tap.
struct HomeFeed {
  std::mutex mu;
  std::vector<HomeSubscriber> subscribers;
};

// The tap that hands each event of type "update", "gw" or "fc" the node sends to the
// user interface to every subscriber of `feed` (under its lock); a subscriber that
// returns false or throws is dropped. It listens only while the feed has subscribers.
FeatureEventTap home_feed_tap(std::shared_ptr<HomeFeed> feed);

struct HomeFeatureState {
  std::mutex started_mu;
  std::optional<uint64_t> started;  // set once, at link start
  std::mutex kinds_mu;
  std::vector<HomeKindRow> kinds;
  // Home node id -> its cached connection, read and written only under `conns_lock`.
  AsyncMutex conns_lock;
  std::map<std::string, p2p::Connection> conns;
  // Node id -> the set running its watch task (empty once the task ended).
  std::mutex watches_mu;
  std::map<std::string, std::shared_ptr<TaskSet>> watches;
  // Shared with the feed's event tap.
  const std::shared_ptr<HomeFeed> feed = std::make_shared<HomeFeed>();
};

HomeFeatureState& home_state(LinkNode& node);

// The 23 kinds with only "service_state" served.
std::vector<HomeKindRow> home_kind_table();

// One watch's queue. The event tap fills it (through the feed subscriber) and closes it
// when it is full; the watch drains it.
struct WatchQueue {
  std::mutex mu;
  std::deque<nlohmann::json> items;
  bool closed = false;         // dropped by the tap: drain, then end
  bool receiver_gone = false;  // the watch ended: the tap drops the subscriber
  Notify wake;
};

// The feed subscriber of a watch: queues a copy of each event; once kHomeWatchQueue
// events wait unsent it closes the queue and drops out of the feed.
HomeSubscriber home_watch_subscriber(std::shared_ptr<WatchQueue> q);

// The command "home_cmd": the answer's "ev" (when not null) or the failure as a "home" event.
asio::awaitable<void> home_cmd_task(Link node, std::string node_id, nlohmann::json cmd);

// The handler of "korvel/home/1".
std::shared_ptr<p2p::ProtocolHandler> make_home_handler(const Link& node);

}  // namespace korvel
