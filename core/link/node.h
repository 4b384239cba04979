// The link node: the one shared state object of the running link.
//
// Link start builds exactly one LinkNode per running core and hands out shared handles
// (`Link`); the service, every protocol handler and every link task hold one. There is
// no other global state of the link and no stop operation: the node lives until the last
// handle is gone. Fields never change identity after the build; what changes stands
// behind the lock named beside it:
//   - a std::mutex held only to copy or replace a value, never across co_await, a file
//     write, an event, a log line or a network wait;
//   - an AsyncMutex where the holder waits on the network (connection cache and slots);
//   - std::atomic for single flags and counters.
// No two node locks are held at once by the common services.
//
// The node keeps the kernel: endpoint, event sink, clock, executor, folders, peers and
// device tree, security and shared settings, connections, and the per-node tables of
// request kinds, ALPN handlers and hooks. A feature keeps its state in the typed registry
// (feature<T>(), see core/link/feature.h); the node knows no feature by name. The
// loaders of the kernel's state files are in core/link/loaders.h.
//
// The node also implements LinkControl, the narrow view the service side (dispatcher
// gates, "state" and status answers) works with; link code uses the node directly.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <typeinfo>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/runtime.h"
#include "base/sink.h"
#include "core/link/comm_log.h"
#include "core/link/default_server.h"
#include "core/link/events.h"
#include "core/link/feature.h"
#include "core/link/hooks.h"
#include "core/link/device_items.h"
#include "core/link/kinds.h"
#include "core/link/loaders.h"
#include "core/link/netstats.h"
#include "core/link/records.h"
#include "core/link/sec.h"
#include "core/link/settings.h"
#include "core/service/link_node.h"
#include "core/service/service.h"
#include "core/vault.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

class LinkNode;
// The shared handle of the node; copying it is the only way to keep the node.
using Link = std::shared_ptr<LinkNode>;

// ---- event sink -----------------------------------------------------------------------

// The one operation that sends an event (compact JSON text) to the user interface.
// Thread-safe; never fails. While one of the features' taps listens, an event object is
// first handed to each tap that names its "type" (see FeatureEventTap); the text is not
// parsed while none listens. Then the output callback gets the unchanged text.
class EventSink {
 public:
  explicit EventSink(SharedSink output, std::vector<FeatureEventTap> taps = {});
  void emit(std::string text) const;

 private:
  SharedSink output_;
  std::shared_ptr<const std::vector<FeatureEventTap>> taps_;
};

// ---- core sections -------------------------------------------------------------------

// The place that holds the open "korvel/link/1" connection to one own device. The
// async lock keeps two connects to one device from running at once; `conn` is read and
// written only while holding it. Lives on while any holder keeps it.
struct ConnSlot {
  AsyncMutex lock;
  std::optional<p2p::Connection> conn;
};

// The current pairing code and when it was made.
struct PairingCode {
  std::string code;  // 32 lower-case hex
  MonoTime made{};
};

// A device this one accepted by a pairing code and has not heard from as an own device
// since (see core/link/pairing.h).
struct PairPending {
  std::string id;
  std::string name;
  uint64_t at_ms = 0;  // when it was accepted, Unix ms
};

// ---- the node -------------------------------------------------------------------------

// What link start puts into a new node, besides the sections that start empty.
struct LinkNodeParts {
  p2p::Endpoint endpoint;
  std::shared_ptr<NameCell> name_cell;
  NameSender names;
  EventSink sink;
  std::filesystem::path data_dir;
  std::filesystem::path recv_dir;
  std::filesystem::path cloud_dir;
  std::vector<Peer> peers;
  std::map<std::string, DevRec> topo;
  Sec sec;
  TarniSettings tarni;
  std::shared_ptr<Vault> vault;
  Executor executor;  // the runtime link start runs on
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Environment> env;  // nullptr: the process's, on `clock`
  FeatureStates features;  // loaded by core/link/loaders.h
  std::function<void(Link)> on_ready_hook;  // link-ready hook; may be empty
  FeatureRegistry feature_states;           // what the features' attach registered
  std::vector<FeatureProtocol> protocols;   // the features' ALPN handlers
  std::vector<FeatureCodeRoute> code_routes;  // the features' code markers
  FeatureEvents events;                    // the features' event subscribers
  FeatureRegistry interfaces;              // what the features published
  std::vector<KnownPeers> known_peers;              // the features' known remote ids
  LinkHooks hooks;
};

class LinkNode final : public LinkControl, public std::enable_shared_from_this<LinkNode> {
 public:
  static Link create(LinkNodeParts parts);

  LinkNode(const LinkNode&) = delete;
  LinkNode& operator=(const LinkNode&) = delete;
  // The link ends here: the traffic counters are saved once more, so the bytes counted
  // since the last periodic save are not lost.
  ~LinkNode() override;

  // The bound endpoint; its public key is this device's id.
  const p2p::Endpoint endpoint;
  // This device's name, shared with the service (read copies through device_name()).
  const std::shared_ptr<NameCell> name_cell;
  // Where a link feature sends a new name for this device; the service checks it.
  const NameSender name_sender;
  const EventSink sink;
  // The link data directory (link.key and every link_ state file).
  const std::filesystem::path data_dir;
  const std::filesystem::path recv_dir;
  const std::filesystem::path cloud_dir;

  // Paired own devices in pairing order.
  std::mutex peers_mu;
  std::vector<Peer> peers;
  // Device id -> record; own record and tombstones included. `repaired`: the devices whose
  // tombstone a new pairing ended, here or on the own device that passed the record on.
  // `tombstones_out`: how the handing over of each removed device's tombstone stands; in
  // memory only.
  struct TombstoneOut {
    uint64_t taken_ver = 0;  // the "ver" of the tombstone it took; 0: none
    bool sending = false;    // one is on its way
  };
  std::mutex topo_mu;
  std::map<std::string, DevRec> topo;
  std::set<std::string> repaired;
  std::map<std::string, TombstoneOut> tombstones_out;
  // This device's security settings.
  std::mutex sec_mu;
  Sec sec;
  // The lock views lock_state_save took, numbered in the order taken, and the newest one
  // whose event went out (under lock_event_mu, which the sending holds): an older view
  // that comes late is not sent after a newer one.
  std::atomic<uint64_t> lock_views{0};
  std::mutex lock_event_mu;
  uint64_t lock_event_sent = 0;
  // The shared local-cloud settings.
  std::mutex tarni_mu;
  TarniSettings tarni;
  // Own device id -> outcome of its last check.
  std::mutex status_mu;
  std::map<std::string, LinkCheckView> status;
  // Connections other devices opened to this one (see core/link/link_conn.h), and when
  // each removed device was last handed its tombstone.
  std::mutex incoming_mu;
  std::map<uint64_t, std::pair<std::string, p2p::Connection>> incoming;
  uint64_t incoming_next = 0;
  std::map<std::string, MonoTime> removed_told;


  // The open "korvel/link/1" connection to each own device.
  AsyncMutex conn_cache_mu;
  std::map<std::string, p2p::Connection> conn_cache;
  // The default-server connection cache; only the default-server client changes it.
  ServerConns server_conns;
  // Own device id -> connection slot; the table lock is held only to find or insert.
  std::mutex slots_mu;
  std::map<std::string, std::shared_ptr<ConnSlot>> slots;
  std::mutex pairing_mu;
  std::optional<PairingCode> pairing;
  // Kept in "link_pair_in.json"; the lock is held only to change or copy the list.
  std::mutex pair_pending_mu;
  std::vector<PairPending> pair_pending;
  // The local Cloud: built by link start, not opened there.
  const std::shared_ptr<Vault> vault;
  // The runtime link start ran on; link tasks are spawned here.
  const Executor executor;
  // Traffic counters (atomic; see core/link/netstats.h).
  const std::shared_ptr<NetStats> stats;
  // The running router, once link start has started it.
  std::mutex router_mu;
  std::optional<p2p::Router> router;
  // Own device id -> monotonic instant of the last transfer activity.
  std::mutex fresh_mu;
  std::map<std::string, MonoTime> fresh;
  // Called once with the node at the end of link start; may be empty.
  const std::function<void(Link)> on_ready_hook;
  // This device serves the zone: the flag its own record carries (set by the zone feature).
  std::atomic<bool> zone_server{false};

  // Fields beside the sections.
  Notify connector_wake;               // ends the device connector's wait at once
  std::mutex foreground_mu;
  std::optional<MonoTime> app_seen_at; // when the app was last on screen
  std::mutex on_screen_mu;
  std::optional<bool> on_screen_override;
  std::atomic<bool> window_focused{false};
  // The open communication log (core/link/comm_log.h); only comm_log touches it.
  CommLogFile comm_log_file;

  // The wall and monotonic clock every link feature reads.
  const std::shared_ptr<Clock> clock;
  // The random source, journal, diagnostic log and headless flag of this node
  // (core/environment.h); never null.
  const std::shared_ptr<Environment> env;

  // The request kinds of "korvel/link/1" this node serves.
  LinkKinds kinds;
  // The features' ALPN handlers, read by the router at link start.
  const std::vector<FeatureProtocol> protocols;
  // The features' handlers of scanned or typed codes, by marker.
  const std::vector<FeatureCodeRoute> code_routes;
  // The features' lists of known remote ids, and their last reading (core/link/admission.h).
  const std::vector<KnownPeers> known_peers;
  std::mutex known_mu;
  std::set<std::string> known_ids;
  std::optional<MonoTime> known_read_at;

  // The state object a feature registered; throws std::logic_error when no feature of
  // this node registered one (a composition fault, not a run-time condition).
  template <typename T>
  T& feature() const {
    if (T* state = feature_states_.find<T>()) return *state;
    throw std::logic_error(std::string("no feature state ") + typeid(T).name());
  }
  template <typename T>
  T* feature_if() const {
    return feature_states_.find<T>();
  }
  // The interface a feature of this node published, or null when none did (that feature
  // is not in the build).
  template <typename I>
  I* published() const {
    return interfaces_.find<I>();
  }
  // Hands `event` to every subscriber of its type on this node (see FeatureEvents).
  template <typename E>
  void emit(const E& event) {
    if (Link self = weak_from_this().lock()) events_.emit(self, event);
  }

  // A copy of the node's hooks, and their replacement; the lock is held only for the copy.
  LinkHooks hooks() const;
  void set_hooks(LinkHooks hooks);
  // Changes the hooks in place; `change` runs under the lock and must only assign.
  template <typename F>
  void update_hooks(F&& change) {
    std::lock_guard lock(hooks_mu_);
    change(hooks_);
  }

  // LinkControl (the service side's view).
  bool is_browser_locked() override;
  bool stealth_is_on() override;
  void lock_state_save() override;
  void stealth_emit_state() override;
  void refresh_own_record() override;
  nlohmann::json link_status_text() override;
  bool prefix_command(std::string type, nlohmann::json command) override;

 private:
  explicit LinkNode(LinkNodeParts&& parts);

  const FeatureRegistry feature_states_;
  const FeatureRegistry interfaces_;
  const FeatureEvents events_;
  mutable std::mutex hooks_mu_;
  LinkHooks hooks_;
};

// The concrete node behind the service's view, or null for another implementation.
Link link_node_of(const std::shared_ptr<LinkControl>& control);

// Tells every feature of `node` that stealth mode was switched on (`on`) or lifted: the
// event StealthChanged.
void stealth_changed(const Link& node, bool on);

struct CommandCall;
// The node a command runs on; a command that reaches no node (the link is another
// implementation) fails as not supported.
Result<Link> command_node(const CommandCall& call);

}  // namespace korvel
