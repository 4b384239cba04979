/*
 * Connects the notify feature to the node: it loads the stored state, registers request kinds and
 * commands, and subscribes to link events. Attaching sets all this up before the start step runs,
 * so the event handlers and the resume step check the `started` flag first. After the start a
 * housekeeping loop refreshes the badges and repeats the wake registration, while pings and
 * returning devices set off deliveries. Commands that need the link wait for it in tasks of their
 * own, and the pull command gathers results from several devices into one closing event.
 */
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "core/crypto.h"
#include "core/crypto_labels.h"
#include "core/link/connector.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/loaders.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "core/link/request_server.h"
#include "core/link/ui_events.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "core/store.h"
#include "features/notify/notify.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Each of these argument structs pairs a command's argument name with the member it fills;
// typed_row uses the struct as its template argument, so the handler receives the values already
// parsed.
struct NotifyShownArgs {
  std::string nid;
  static constexpr auto fields() { return std::tuple{arg::text("nid", &NotifyShownArgs::nid)}; }
};

struct WakeTokenArgs {
  std::string token;
  static constexpr auto fields() { return std::tuple{arg::text("token", &WakeTokenArgs::token)}; }
};

struct TarniNotifyFilesArgs {
  bool on = false;
  static constexpr auto fields() { return std::tuple{arg::flag("on", false, &TarniNotifyFilesArgs::on)}; }
};

// The badge writer's tick, and the wake registration's first run and period in ticks.
constexpr std::chrono::seconds kBadgesTick{10};
constexpr uint64_t kWakeFirstTick = 180;
constexpr uint64_t kWakeEveryTicks = 360;

// Loads the feature's files; the node does not exist yet.
std::shared_ptr<NotifyFeatureState> state_load(const std::filesystem::path& dir, uint64_t now_ms, Environment& env) {
  auto st = std::make_shared<NotifyFeatureState>();
  st->data_dir = dir;
  if (auto key = load_or_create_key32(dir / "link.key", &env)) {
    // The key has to be in place before the pending table is read below, because the reader opens
    // the sealed file with it.
    st->file_key = hkdf32(key->key.view(), labels::kNotifyFile);
  }
  st->wake = json_file_or_default<WakeReg>(dir / "link_wake.json", wake_reg_from_text, WakeReg{}, nullptr, &env);
  const SecretKey& key = st->file_key;
  PendingTable table = json_file_or_default<PendingTable>(
      dir / "link_notify.json", [&key](std::string_view text) { return pending_from_text(text, key); }, PendingTable{},
      nullptr, &env);
  // Pruning at load keeps notices that went out of date while the program was not running from
  // being delivered after the start.
  st->pending = pending_prune(std::move(table), now_ms);
  return st;
}

// In these three handlers the other device's id comes from the request's `peer` and not from the
// JSON body, so a message cannot name a different queue.
asio::awaitable<Result<Json>> kind_notify(LinkRequest& r) { co_return notify_serve_push(*r.node, r.peer, r.req); }
asio::awaitable<Result<Json>> kind_notify_pull(LinkRequest& r) { co_return notify_serve_pull(*r.node, r.peer); }
asio::awaitable<Result<Json>> kind_notify_ack(LinkRequest& r) { co_return notify_serve_ack(*r.node, r.peer, r.req); }

asio::awaitable<void> housekeeping_loop(Link node) {
  for (uint64_t n = 0;; ++n) {
    co_await sleep_for(kBadgesTick);
    // The sleep comes first, so n = 180 is reached after 181 ticks, about 30 minutes in; the next
    // runs are at 540 and 900, an hour apart. The registration is awaited, so the badges of that
    // tick are written after it.
    if (n >= kWakeFirstTick && (n - kWakeFirstTick) % kWakeEveryTicks == 0) co_await wake_register_task(node);
    badges_write(node);
  }
}

// The wake-up registration at start, once the network watch has waited for the network.
class RegisterAfterNetwork final : public NetworkWatchStep {
 public:
  asio::awaitable<void> run(Link node) const override { co_await wake_register_task(node); }
};

// A device back on line gets the notifications that wait for it; a mobile device also
// fetches those that a stationary one kept for it (a failed pull only costs its log line).
class ResumeNotifications final : public ResumeStep<ResumeStage::kNotifications> {
 public:
  asio::awaitable<void> resume(Link n, std::string id) const override {
    if (!notify_state(*n).started) co_return;
    // Awaited rather than spawned, so this device's own queue goes out before it asks for the
    // other's.
    co_await notify_deliver_task(n, id);
    // Only the pair of a mobile device here and a stationary one there pulls; between two
    // stationary devices the step ends after the delivery.
    if (this_device_is_stationary(*n) || !device_is_stationary(*n, id)) co_return;
    if (auto pulled = co_await notify_pull_task(n, id); !pulled) {
      n->env->log(fmt::format("notify: очередь с {} не получена: {:#}", short_id(id), pulled.error()));
    }
  }
};

// The own record publishes this device's wake pair.
class RecordWakePair final : public OwnWakePair {
 public:
  WakePair pair(LinkNode& n) const override { return wake_own_pair(n); }
};

// The flag is raised before the loop is spawned; from here on the subscriptions act on events
// instead of dropping them.
void on_start(const Link& node) {
  notify_state(*node).started = true;
  spawn(node->executor, housekeeping_loop(node), "notify housekeeping");
}

// ---- commands ------------------------------------------------------------------------------------

Status handle_badges_state(CommandCall& call) {
  // Without a node the command still succeeds and sends no event.
  if (Link node = link_node_of(call.link)) call.emit(badges_event(*node));
  return {};
}

Status handle_notify_shown(CommandCall& call, const NotifyShownArgs& a) {
  if (Link node = link_node_of(call.link)) notify_shown_ack(*node, a.nid);
  return {};
}

// Returns success as soon as the task is started, so a token that is later dropped is not reported
// to the caller.
Status handle_wake_token(CommandCall& call, const WakeTokenArgs& a) {
  auto slot = call.state.link_slot;
  auto policy = call.state.link_wait;
  std::string token = a.token;
  start_command_task(call.state, "wake_token task", [slot, policy, token]() -> asio::awaitable<void> {
    // A token that finds no link within the wait is dropped; the phone hands it again.
    Link node = link_node_of(co_await link_wait(slot, policy));
    if (node) wake_set_token(node, token);
  });
  return {};
}

// The results of the side-by-side pulls, in the order they finish.
struct PullResults {
  std::mutex mu;
  // Nothing: the pull ended abnormally, without a result.
  std::vector<std::pair<std::string, std::optional<Result<std::size_t>>>> done;
  Notify arrived;
  void add(std::string id, std::optional<Result<std::size_t>> r) {
    {
      std::lock_guard lock(mu);
      done.emplace_back(std::move(id), std::move(r));
    }
    // Signalled after the lock is released, so the woken waiter does not run straight into a held
    // mutex.
    arrived.notify_one();
  }
};

asio::awaitable<void> pull_one(Link node, std::string id, std::shared_ptr<PullResults> results) {
  std::optional<Result<std::size_t>> r;
  // An exception still has to leave an entry, or notify_pull_wake would wait forever for this
  // device. It is then thrown on, so the spawner sees the task fail.
  try {
    r = co_await notify_pull_task(node, id);
  } catch (...) {
    results->add(std::move(id), std::nullopt);
    throw;
  }
  results->add(std::move(id), std::move(r));
}

asio::awaitable<void> notify_pull_command(SharedLinkSlot slot, LinkWaitPolicy policy, SharedSink output) {
  Link node = link_node_of(co_await link_wait(slot, policy));
  if (!node) {
    // The window gets its closing event even without a link. It goes straight to the output, since
    // there is no node to send it through.
    service_emit(output, Json{{"type", "notify_pulled"}, {"n", 0}});
    co_return;
  }
  co_await notify_pull_wake(std::move(node));
}

}  // namespace

asio::awaitable<void> notify_pull_wake(Link node) {
  // Waking up reopens every connection, own devices' too, and announces at once.
  node->emit(BackFromAway{"пробуждение", true});
  node->emit(ScreenBack{"пробуждение", true, true});
  // The ids are fixed before the pulls start, and their number is what the loop below waits for; a
  // device that appears later is not part of this round.
  std::vector<std::string> ids;
  for (const auto& id : live_own_device_ids(*node)) {
    if (device_is_stationary(*node, id)) ids.push_back(id);
  }
  // Shared ownership keeps the results alive for pulls that are still running if this coroutine
  // ends early.
  auto results = std::make_shared<PullResults>();
  for (const auto& id : ids) spawn(node->executor, pull_one(node, id, results), "notify pull");
  std::size_t total = 0;
  // Counts entries, not wake-ups, since one wake-up can bring several. With three devices, a first
  // batch of two and a second of one bring `taken` to 3 and end the loop; an empty batch only
  // leads to another wait. With no stationary device the body does not run at all.
  for (std::size_t taken = 0; taken < ids.size();) {
    co_await results->arrived.wait();
    std::vector<std::pair<std::string, std::optional<Result<std::size_t>>>> batch;
    {
      std::lock_guard lock(results->mu);
      // Swapping under the lock takes everything at once and leaves the list empty, so no entry is
      // counted twice and logging happens outside the lock.
      batch.swap(results->done);
    }
    for (auto& [id, r] : batch) {
      ++taken;
      // Both kinds of failure count towards `taken` but add nothing to the total: pulls ending in
      // 2 notices, an error and an exception report n = 2.
      if (!r) continue;
      if (!*r) {
        node->env->log(fmt::format("notify: очередь с {} не получена: {:#}", short_id(id), r->error()));
        continue;
      }
      total += **r;
    }
  }
  // Sent once per call, after the last pull has ended, and with n = 0 when nothing was fetched.
  emit_ui_event(*node, Json{{"type", "notify_pulled"}, {"n", total}});
}

namespace {

Status handle_notify_pull(CommandCall& call) {
  auto slot = call.state.link_slot;
  auto policy = call.state.link_wait;
  auto output = call.state.output;
  // The captured values are passed on as parameters, so the coroutine holds its own copies and
  // does not depend on `call`, which belongs to the handler.
  start_command_task(call.state, "notify_pull task",
                     [slot, policy, output]() { return notify_pull_command(slot, policy, output); });
  return {};
}

Status handle_tarni_notify_files(CommandCall& call, const TarniNotifyFilesArgs& a) {
  Link node = link_node_of(call.link);
  // A setting cannot be changed without a node, so this handler reports an error where the display
  // commands above quietly succeed.
  if (!node) return fail(unsupported_command(call.name));
  notify_files_toggle(node, a.on);
  return {};
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      {"badges_state", kBoth, kSilent, {}, handle_badges_state},
      typed_row<NotifyShownArgs, handle_notify_shown>("notify_shown", kOpen, kSilent),
      {"notify_pull", kOpen, kWaits, {}, handle_notify_pull},
      typed_row<WakeTokenArgs, handle_wake_token>("wake_token", kOpen, kWaits),
      typed_row<TarniNotifyFilesArgs, handle_tarni_notify_files>("tarni_notify_files", kBoth, kShort),
  };
}

class PublishedForChat final : public NotifyChatApi {
 public:
  void drop_chat(LinkNode& node, std::string_view nick) const override {
    // The file is rewritten only if the chat had something waiting.
    if (notify_store_drop_chat(node, nick)) notify_store_save(node);
  }
  // badges_write takes a shared Link, so the node must already be owned by a shared pointer when
  // this is called.
  void write_badges(LinkNode& node) const override { badges_write(node.shared_from_this()); }
};

class NotifyFeature final : public Feature {
 public:
  std::string_view name() const override { return "notify"; }
  std::span<const CommandRow> command_rows() const override {
    // Built on the first call and kept for the life of the process, because the returned span
    // points into this vector.
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    // The state goes in first: the handlers, published steps and subscriptions registered below
    // all reach it through notify_state.
    setup.add_state(state_load(setup.data_dir(), setup.now_ms(), setup.env()));
    setup.add_kind(LinkKind{"notify", KindSender::kOwn, false, kind_notify});
    setup.add_kind(LinkKind{"notify_pull", KindSender::kOwn, false, kind_notify_pull});
    setup.add_kind(LinkKind{"notify_ack", KindSender::kOwn, false, kind_notify_ack});
    setup.publish<OwnWakePair>(std::make_shared<RecordWakePair>());
    setup.publish<NotifyChatApi>(std::make_shared<PublishedForChat>());
    setup.publish<NetworkWatchStep>(std::make_shared<RegisterAfterNetwork>());
    setup.publish<ResumeStep<ResumeStage::kNotifications>>(std::make_shared<ResumeNotifications>());
    setup.on_start(on_start);
    setup.subscribe<TopoSaved>([](const Link& node, const TopoSaved&) {
      if (!notify_state(*node).started) return;
      // The wake step runs inside the event itself, while the badge recount is posted to the
      // executor so that the code that saved the tree does not wait for it. The lambda's copy of
      // the link keeps the node alive until then.
      wake_after_topo_save(*node);
      // A device removed, added or renamed shows in the title bar now, not at the next tick.
      asio::post(node->executor, [node] { badges_write(node); });
    });
    setup.subscribe<DeviceBack>([](const Link& n, const DeviceBack&) {
      if (!notify_state(*n).started) return;
      // The title bar counts the device on line now, not at the next tick.
      asio::post(n->executor, [n] { badges_write(n); });
    });
    // Every "ping" of an own device restarts the delivery to it.
    setup.subscribe<PingArrived>([](const Link& node, const PingArrived& ping) {
      // Frequent pings cost little: the flush spawns nothing for an empty queue, and a second task
      // for a device that is already being served ends by itself.
      if (notify_state(*node).started) notify_flush_to(node, ping.from);
    });
    return {};
  }
};

}  // namespace

// Works only on a node to which attach has added the state; the delivery code and the handlers
// here share that one object.
NotifyFeatureState& notify_state(LinkNode& node) { return node.feature<NotifyFeatureState>(); }

std::shared_ptr<const Feature> notify_feature() { return std::make_shared<NotifyFeature>(); }

}  // namespace korvel
