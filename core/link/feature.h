// Features: the subsystems that plug into the link kernel, one folder each under
// features/.
//
// A feature registers everything it brings through one interface. Its command rows are
// static data: the host joins them with the kernel's rows into the dispatcher's index at
// core start (command_rows_of), because commands arrive before the link is up. Everything
// per node goes through attach, which link start calls once for every listed feature
// before it builds the node: request kinds of "korvel/link/1", ALPN handlers, the
// feature's state object (read back through LinkNode::feature<T>()), its state files
// (read from FeatureSetup::data_dir in attach) and the steps it runs once the node is up.
// Nothing of a feature is process-wide, so two nodes in one process may carry different
// features.
//
// Between features there are two ways. A feature publishes a small interface of its own
// (publish<I>); another finds it by type on the node (LinkNode::published<I>()), which is
// null when that feature is not in the build. And a feature learns that something
// happened through typed events (core/link/events.h, or a type of its own published
// interface) with fan-out: it subscribes at attach (subscribe<E>), whoever saw it emits
// (LinkNode::emit), and every subscriber of the node runs in the order of the features.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "core/environment.h"
#include "core/link/kinds.h"
#include "core/service/commands.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

// The state objects of the features of one node, one per type. Filled before the node is
// built and never changed afterwards, so reading needs no lock; each state keeps its own
// locks.
class FeatureRegistry {
 public:
  template <typename T>
  void put(std::shared_ptr<T> state) {
    slots_[std::type_index(typeid(T))] = std::move(state);
  }
  template <typename T>
  T* find() const {
    auto it = slots_.find(std::type_index(typeid(T)));
    return it == slots_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <typename T>
  std::shared_ptr<T> shared() const {
    auto it = slots_.find(std::type_index(typeid(T)));
    return it == slots_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  bool contains(std::type_index type) const { return slots_.contains(type); }

 private:
  std::map<std::type_index, std::shared_ptr<void>> slots_;
};

// The subscribers of the typed events of one node, by event type. Filled before the node
// is built and never changed afterwards, so emitting needs no lock. A subscriber runs on
// the emitting thread with no node lock held and must not block (longer work goes to the
// node's executor); one that throws is logged and the others still run.
class FeatureEvents {
 public:
  template <typename E>
  using Subscriber = std::function<void(const Link& node, const E& event)>;

  template <typename E>
  void subscribe(Subscriber<E> subscriber) {
    lists_[std::type_index(typeid(E))].push_back(
        [subscriber = std::move(subscriber)](const Link& node, const void* event) {
          subscriber(node, *static_cast<const E*>(event));
        });
  }
  template <typename E>
  void emit(const Link& node, const E& event) const {
    auto it = lists_.find(std::type_index(typeid(E)));
    if (it != lists_.end()) call_each(it->second, node, &event, typeid(E).name());
  }
  size_t count(std::type_index type) const {
    auto it = lists_.find(type);
    return it == lists_.end() ? 0 : it->second.size();
  }

 private:
  using Erased = std::function<void(const Link&, const void*)>;
  static void call_each(const std::vector<Erased>& list, const Link& node, const void* event, const char* type);
  std::map<std::type_index, std::vector<Erased>> lists_;
};

// A handler of one ALPN. The handler may keep only a weak handle of the node (the router
// lives inside the node). `gated`: wrapped in the stealth gate. `more_alpns`: further
// ALPNs served by the same handler.
using ProtocolFactory = std::function<std::shared_ptr<p2p::ProtocolHandler>(const Link& node)>;
struct FeatureProtocol {
  std::string alpn;
  bool gated = true;
  ProtocolFactory make;
  std::vector<std::string> more_alpns;
};

// A feature's handler of the codes that carry its marker (for example "?contact="), which
// the kernel's code commands ("comm_add", "qr_scanned", "use_code") hand over once the
// link has started; `text` is the trimmed code.
using CodeRoute = std::function<Status(CommandCall& call, const Link& node, std::string text)>;
struct FeatureCodeRoute {
  std::string marker;
  CodeRoute route;
};

// A step run once on the new node near the end of link start.
using FeatureStep = std::function<void(const Link& node)>;

// A feature's view of the events the node sends to the user interface (EventSink), by
// their "type". While no tap is `listening`, the sink does not parse its texts; `see`
// gets each event object whose "type" is one of `types`. Both run on the emitting thread
// under no node lock and must not block.
struct FeatureEventTap {
  std::vector<std::string> types;
  std::function<bool()> listening;
  std::function<void(const nlohmann::json& event)> see;
};

// The remote device ids a feature knows (contacts, family members' devices): they get in
// past the endpoint's caps for strangers. Called with no node lock held, at most about
// once a second (core/link/admission.h).
using KnownPeers = std::function<std::vector<std::string>(LinkNode& node)>;

// What the features register on one node; link start reads it back.
class FeatureSetup {
 public:
  // `clock`: the node's; nullptr gives the process's (default_clock). `env`: the node's
  // environment; nullptr gives the process's on that clock.
  FeatureSetup(std::filesystem::path data_dir, uint64_t now_ms, std::shared_ptr<Clock> clock = nullptr,
               std::shared_ptr<Environment> env = nullptr)
      : data_dir_(std::move(data_dir)),
        now_ms_(now_ms),
        clock_(clock ? std::move(clock) : default_clock()),
        env_(env ? std::move(env) : std::make_shared<ProcessEnvironment>(clock_)) {}

  // The link data directory, where a feature's state files live.
  const std::filesystem::path& data_dir() const { return data_dir_; }
  uint64_t now_ms() const { return now_ms_; }
  // The node's clock, for state that keeps time without reaching the node.
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  // The node's environment, for the journal and log lines of state loaders in attach.
  Environment& env() const { return *env_; }
  // The same, for state that keeps it for run-time lines after attach.
  const std::shared_ptr<Environment>& shared_env() const { return env_; }

  void add_kind(LinkKind kind) { kinds_.push_back(std::move(kind)); }
  void add_protocol(FeatureProtocol protocol) { protocols_.push_back(std::move(protocol)); }
  void on_start(FeatureStep step) { steps_.push_back(std::move(step)); }
  void add_code_route(FeatureCodeRoute route) { code_routes_.push_back(std::move(route)); }
  // A step run right after the node is built, before its first own record: for the hooks
  // that the record already reads.
  void on_build(FeatureStep step) { build_steps_.push_back(std::move(step)); }
  // Calls `subscriber` with every event of type E that the node emits.
  template <typename E>
  void subscribe(FeatureEvents::Subscriber<E> subscriber) {
    events_.subscribe<E>(std::move(subscriber));
  }
  // Publishes the interface that other features call; one per type.
  template <typename I>
  void publish(std::shared_ptr<I> api) {
    if (interfaces_.contains(std::type_index(typeid(I)))) duplicate_state_ = true;
    interfaces_.put(std::move(api));
  }
  // Tests only: a test feature listed after the one that published I puts its stand-in
  // of that interface in place of the real one.
  // Answers the interface it replaced (null when none was published).
  template <typename I>
  std::shared_ptr<I> test_publish_in_place(std::shared_ptr<I> api) {
    std::shared_ptr<I> before = interfaces_.shared<I>();
    interfaces_.put(std::move(api));
    return before;
  }
  void add_event_tap(FeatureEventTap tap) { event_taps_.push_back(std::move(tap)); }
  void add_known_peers(KnownPeers known) { known_peers_.push_back(std::move(known)); }
  template <typename T>
  void add_state(std::shared_ptr<T> state) {
    if (states_.contains(std::type_index(typeid(T)))) duplicate_state_ = true;
    states_.put(std::move(state));
  }

  std::vector<LinkKind>& kinds() { return kinds_; }
  std::vector<FeatureProtocol>& protocols() { return protocols_; }
  std::vector<FeatureStep>& steps() { return steps_; }
  std::vector<FeatureCodeRoute>& code_routes() { return code_routes_; }
  std::vector<FeatureStep>& build_steps() { return build_steps_; }
  FeatureEvents& events() { return events_; }
  FeatureRegistry& interfaces() { return interfaces_; }
  std::vector<FeatureEventTap>& event_taps() { return event_taps_; }
  std::vector<KnownPeers>& known_peers() { return known_peers_; }
  FeatureRegistry& states() { return states_; }
  bool duplicate_state() const { return duplicate_state_; }

 private:
  std::filesystem::path data_dir_;
  uint64_t now_ms_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Environment> env_;
  std::vector<LinkKind> kinds_;
  std::vector<FeatureProtocol> protocols_;
  std::vector<FeatureStep> steps_;
  std::vector<FeatureCodeRoute> code_routes_;
  std::vector<FeatureStep> build_steps_;
  FeatureEvents events_;
  FeatureRegistry interfaces_;
  std::vector<FeatureEventTap> event_taps_;
  std::vector<KnownPeers> known_peers_;
  FeatureRegistry states_;
  bool duplicate_state_ = false;
};

class Feature {
 public:
  virtual ~Feature() = default;
  // The folder's name, for log lines and errors.
  virtual std::string_view name() const = 0;
  // The feature's command rows (static data that outlives every index built on it).
  virtual std::span<const CommandRow> command_rows() const { return {}; }
  // The name prefixes whose commands the feature takes whole, without a row (static data;
  // its published PrefixCommandRunner starts them).
  virtual std::span<const std::string_view> command_prefixes() const { return {}; }
  // Registers the feature on one node. A failure stops link start.
  virtual Status attach(FeatureSetup& setup) const = 0;
};
using FeatureList = std::vector<std::shared_ptr<const Feature>>;

// The kernel's own rows and those of every feature, in that order, for the dispatcher's
// index (CoreOptions::command_rows).
std::vector<std::span<const CommandRow>> command_rows_of(const FeatureList& features);
// Every feature's claimed prefixes, in the features' order (CoreOptions::command_prefixes).
std::vector<std::string_view> command_prefixes_of(const FeatureList& features);

// The kernel's command rows (own devices, the app on screen, code routing).
std::span<const CommandRow> link_command_rows();

}  // namespace korvel
