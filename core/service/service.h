// Core start and the service side: the state the service loop owns, the two queues that
// feed it, the link slot, and the small operations every command handler uses.
//
// Threads. core_start runs on the host's thread and returns once the thread "korvel-core"
// runs the service loop. That thread owns ServiceState: the loop, the dispatcher and every
// inline handler run there, one command at a time. Link start and every command task run
// on the runtime's workers and hold their own references (the link slot, the node, the
// output callback), never ServiceState. Dropping every command sender stops the core: the
// loop ends, the runtime shuts down and cancels its tasks.
//
// The link slot and the name cell are locked only to copy or replace one value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <typeindex>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/runtime.h"
#include "base/sink.h"
#include "core/config.h"
#include "core/environment.h"
#include "core/service/commands.h"
#include "core/service/link_node.h"
#include "core/store.h"
#include "core/version.h"

namespace korvel {

inline constexpr std::string_view kProductName = "Korvel Veko";

// The platform the "state" event reports, whatever text the host passed.
inline constexpr std::string_view kStatePlatform = "Linux";

// Platform services handed unchanged to link start; no host supplies them yet.
class KeyStore;
class PlatformService;

// A lock around an optional shared reference to the link node: empty until link start
// publishes the node, never emptied again. Until then it also keeps the cause of the
// last failed start (the full error text), so that answers and the status can name it.
class LinkSlot {
 public:
  std::shared_ptr<LinkControl> get() const;
  // Publishing the node forgets a recorded failure.
  void set(std::shared_ptr<LinkControl> node);
  std::optional<std::string> failure() const;
  void set_failure(std::string text);
  // Runs fn with the node (or nullptr) while the lock is held. Only for the one command
  // that must keep the slot locked while its handler runs; fn must not touch the slot.
  template <typename F>
  auto with_locked(F&& fn) const {
    std::lock_guard lock(mu_);
    return fn(node_.get());
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<LinkControl> node_;
  std::optional<std::string> failure_;
};
using SharedLinkSlot = std::shared_ptr<LinkSlot>;

// This device's name as the link side reads it.
class NameCell {
 public:
  std::string get() const;
  void set(std::string name);

 private:
  mutable std::mutex mu_;
  std::string name_;
};

// The two unbounded queues of the service loop: commands from the host and new device
// names from the link. Each has its own senders; a queue is closed once its last sender
// is gone and nothing of it is left queued. Sending never blocks.
class ServiceQueues;

// What one sender (with its copies) has in a queue that the loop has not finished with.
struct SenderPending {
  size_t texts = 0;
  size_t bytes = 0;
};
// One sender's count, and whom to tell when the loop has finished with one of its commands.
struct SenderCount {
  SenderPending pending;
  std::function<void()> done;
};

class QueueSender {
 public:
  QueueSender() = default;
  // False when the receiving loop has ended.
  bool send(std::string text) const;
  // Bytes of texts sent through this queue that the loop has not finished with (a
  // command counts until its handler has returned, a name until it is taken).
  size_t queued_bytes() const;
  // The same, of the texts sent through this sender and its copies alone.
  SenderPending own_pending() const;
  // A new sender on the same queue, counted apart by own_pending: one local session's.
  QueueSender another() const;
  // `done` runs on the loop's thread, outside the queues' lock, each time the loop has
  // finished with a command sent through this sender or its copies.
  void on_done(std::function<void()> done) const;
  explicit operator bool() const { return token_ != nullptr; }

 private:
  friend class ServiceQueues;
  struct Token;
  explicit QueueSender(std::shared_ptr<Token> token) : token_(std::move(token)) {}
  std::shared_ptr<Token> token_;
};
using CommandSender = QueueSender;
using NameSender = QueueSender;

class ServiceQueues : public std::enable_shared_from_this<ServiceQueues> {
 public:
  enum class Which { kCommand, kName };
  struct Item {
    Which from;
    std::string text;
    size_t bytes = 0;                       // the text's size as sent
    std::shared_ptr<SenderCount> sender;  // its sender's count; guarded by the queues' lock
  };

  static std::shared_ptr<ServiceQueues> create();
  CommandSender command_sender();
  NameSender name_sender();

  // Blocks until an item is there, taking one per call; when both queues hold items the
  // queue is chosen at random with equal odds. Nothing once the command queue is closed
  // (queued names are then left). A closed name queue is simply never chosen.
  std::optional<Item> next();
  // Called when the loop ends: later sends report false and are dropped.
  void close_receivers();
  // The loop has finished with the command `item`.
  void command_done(const Item& item);

 private:
  friend class QueueSender;
  struct Queued {
    std::string text;
    std::shared_ptr<SenderCount> sender;
  };
  ServiceQueues() = default;
  QueueSender sender(Which which);
  void sender_gone(Which which);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> commands_;
  std::deque<Queued> names_;
  size_t command_bytes_ = 0;
  size_t name_bytes_ = 0;
  int command_senders_ = 0;
  int name_senders_ = 0;
  bool receivers_closed_ = false;
  uint64_t rng_ = 0x9e3779b97f4a7c15ULL;
};

// The lock and stealth state that the link will load, read from link_sec.json (the lock
// flag, the stealth record, and a PIN together with an existing local Cloud, which is
// closed until the link opens it) and link_lock.json at core start. Until the link node
// exists the gates use it, so that a device that was locked (or in stealth mode) stays so
// while its link starts.
struct PersistedGates {
  bool locked = false;
  bool stealth = false;
};
PersistedGates read_persisted_gates(const std::filesystem::path& data_dir);

// How a task started before the link waits for it: `tries` looks at the slot, `interval`
// apart on the runtime's clock (60 tries, 500 ms: 30 s).
struct LinkWaitPolicy {
  uint32_t tries = 60;
  std::chrono::milliseconds interval{500};
};

// How a failed link start is tried again: after `first`, each pause twice the one before,
// up to `longest`.
struct LinkRetryPolicy {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds longest{std::chrono::minutes(5)};
};

// Per-core state of the features whose commands work before the link starts (the
// microphone and camera slots): one object per type, made on first use and kept for the
// core's life. Thread-safe.
class ServiceSlots {
 public:
  template <typename T>
  std::shared_ptr<T> get() {
    std::lock_guard lock(mu_);
    auto& slot = slots_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }

 private:
  std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> slots_;
};

struct ServiceState {
  std::filesystem::path data_dir;
  std::string device_name;
  std::string browser_version;
  std::string browser_platform;
  KvStore store;
  SharedSink output;
  SharedLinkSlot link_slot;
  std::shared_ptr<NameCell> name_cell;
  std::map<std::string, std::filesystem::path> uploads;
  // Where command tasks run (the runtime's workers).
  Executor tasks;
  PersistedGates persisted;
  LinkWaitPolicy link_wait;
  LinkRetryPolicy link_retry;
  // The dispatcher's rows; built at core start, never changed.
  std::shared_ptr<const CommandIndex> commands;
  std::shared_ptr<ServiceSlots> slots = std::make_shared<ServiceSlots>();
  // The core's environment, which its node shares; never null.
  std::shared_ptr<Environment> env = std::make_shared<ProcessEnvironment>();
};

// Writes `event` as compact JSON (keys in byte order, invalid UTF-8 as U+FFFD) and calls
// the output once with it. Never fails.
void service_emit(const SharedSink& output, const nlohmann::json& event);

// The node once link start has published it.
std::shared_ptr<LinkControl> service_link(const SharedLinkSlot& slot);

// A one-shot callable for link start: stores the node in the slot.
std::function<void(std::shared_ptr<LinkControl>)> link_publisher(SharedLinkSlot slot);

// Copies the device name into the name cell.
void service_name_set(ServiceState& state);

// The "state" event: {"browser_version","device_name","platform","type":"state","version"}.
nlohmann::json state_event(const ServiceState& state);
// Refreshes the name cell and, after link start, this device's own record, then pushes
// the "state" event.
void emit_state(ServiceState& state);

// Trims the name (Unicode white space), checks 1..40 characters, stores it under
// "device_name" and announces it with emit_state. A refusal or a store failure is pushed
// as an error event and keeps the old name.
void service_set_device_name(ServiceState& state, std::string_view name);

// What link start receives. The publisher must be called once, as soon as the node
// exists; names for this device go through `names`.
struct LinkStartArgs {
  std::filesystem::path data_dir;
  std::filesystem::path recv_dir;
  std::filesystem::path cloud_dir;
  std::shared_ptr<KeyStore> key_store;
  std::shared_ptr<PlatformService> platform_service;
  std::function<void(std::shared_ptr<LinkControl>)> publish;
  std::shared_ptr<NameCell> name_cell;
  NameSender names;
  SharedSink output;
  // The node's environment; nullptr: the process's, on the runtime's clock.
  std::shared_ptr<Environment> env;
};
// Link start, run as a task on the workers. Empty: this build has no link; the start
// then fails with a diagnostic line and the service side keeps serving.
using LinkStarter =
    std::function<asio::awaitable<Result<std::shared_ptr<LinkControl>>>(LinkStartArgs args)>;

// What the host passes.
struct CoreArgs {
  std::filesystem::path data_dir;
  ClientConfig config;
  std::string platform;  // used in the start entry and as the name when none is saved
};

// Settings beyond what a host passes.
struct CoreOptions {
  LinkStarter link_starter;
  // Command rows beyond the service's own (the link kernel's and the features'); a name
  // given twice fails core start.
  std::vector<std::span<const CommandRow>> command_rows;
  // The name prefixes that features claim whole (command_prefixes_of).
  std::vector<std::string_view> command_prefixes;
  std::shared_ptr<Clock> clock;  // the runtime's clock; nullptr: the environment's
  // The clocks, random source, journal, log, headless flag and watchdog of this core and
  // its node; nullptr: the process's (ProcessEnvironment).
  std::shared_ptr<Environment> env;
  LinkWaitPolicy link_wait;
  LinkRetryPolicy link_retry;
};

// Set when the thread "korvel-core" has shut the runtime down and is about to end.
class CoreStopSignal {
 public:
  void set();
  bool wait(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

struct CoreHandle {
  CommandSender commands;
  SharedLinkSlot link_slot;
  std::shared_ptr<const CoreStopSignal> stopped;
};

// The default folders handed to link start.
struct DefaultFolders {
  std::filesystem::path recv_dir;
  std::filesystem::path cloud_dir;
};
// From the configuration and the home folder ($HOME, else USERPROFILE; an empty value
// counts as unset): a configured non-empty folder wins; else "<home>/Downloads/Korvel"
// when Downloads is a folder, else "<data>/received"; "<home>/Korvel/Облако" when the
// home folder exists, else "<data>/cloud". Nothing is created.
DefaultFolders default_folders(const std::filesystem::path& data_dir, const ClientConfig& config);

// Starts the core (see the file comment). Undoes what it built when a step fails and
// returns that step's error: a store that cannot be opened fails the start with the
// store's own text, its files left as they are.
Result<CoreHandle> core_start(CoreArgs args, SharedSink output,
                              std::shared_ptr<KeyStore> key_store = nullptr,
                              std::shared_ptr<PlatformService> platform_service = nullptr,
                              CoreOptions options = {});

// The service loop on the calling thread: starts link start on the workers, then serves both queues until the command queue closes. A link start
// that fails is logged, reported by an error event «Связь не запустилась: …» and a
// journal entry of kind "error", recorded in the link slot and tried again
// (state.link_retry).
void service_loop(ServiceState& state, ServiceQueues& queues, LinkStartArgs link_args,
                  const LinkStarter& starter);

}  // namespace korvel
