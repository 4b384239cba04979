/*
 * Connects the Cloud between devices to the rest of the program: five commands, two link request
 * kinds, a resume step, three published interfaces and a periodic queue run.
 * CloudNodesFeature::attach loads the outbox into the shared CloudNodesState first and then
 * registers everything that uses it. The share, import and download handlers copy what they need
 * out of the call and start a task that waits for the link node, so the command returns before the
 * work is done. PublishedSave goes the other way: it lets a blocking thread wait for a coroutine
 * on the node's runtime. The outbox map is shared state and is touched here under outbox_mu.
 */
#include <sys/statvfs.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/connector.h"
#include "core/link/node.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/cloud_nodes/cloud_nodes_internal.h"
#include "features/delivery/delivery.h"
#include "features/notify/notify_ports.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The argument structs pair command keys with members in fields(). Renaming a key there changes
// the command itself, while renaming a member does not.
struct StorageSetArgs {
  std::string mode;
  std::string node;
  static constexpr auto fields() {
    return std::tuple{arg::text("mode", &StorageSetArgs::mode), arg::text("node", &StorageSetArgs::node)};
  }
};

struct DeviceKindArgs {
  std::string kind;
  static constexpr auto fields() { return std::tuple{arg::text("kind", &DeviceKindArgs::kind)}; }
};

// The most files one share or import hands over: each is a save of its own with its own
// events, so a longer list is refused rather than fanned out.
constexpr int64_t kMaxPaths = 1000;

struct CloudShareArgs {
  std::vector<std::string> paths;
  std::string target;
  static constexpr auto fields() {
    return std::tuple{arg::paths("paths", &CloudShareArgs::paths, kMaxPaths),
                      arg::text("target", &CloudShareArgs::target), arg::whole_command<CloudShareArgs>()};
  }
};

struct CloudImportArgs {
  std::vector<std::string> paths;
  static constexpr auto fields() { return std::tuple{arg::paths("paths", &CloudImportArgs::paths, kMaxPaths)}; }
};

struct TarniDownloadArgs {
  std::string path;
  std::string url;
  std::string name;
  std::string mime;
  static constexpr auto fields() {
    return std::tuple{arg::path("path", &TarniDownloadArgs::path), arg::text("url", &TarniDownloadArgs::url),
                      arg::text("name", &TarniDownloadArgs::name), arg::text("mime", &TarniDownloadArgs::mime)};
  }
};

// The import stops before a file that would leave less than this free.
constexpr uint64_t kImportSpare = 209'715'200;

// Ticks of 2 s: the queue worker on tick 15 and every 30th after it.
constexpr std::chrono::seconds kQueueTick{2};
constexpr uint64_t kQueueFirstTick = 15;
constexpr uint64_t kQueueEvery = 30;

// The drain starts once the worker has ended, so the two never overlap within one run. The
// periodic ticks and the resume step both go through here and keep the same order.
asio::awaitable<void> worker_then_drain(Link node) {
  co_await cloud_queue_worker(node);
  co_await famcloud_drain(node);
}

class ResumeCloudQueue final : public ResumeStep<ResumeStage::kCloudQueue> {
 public:
  // The string argument goes unused: the worker takes just the node, so a resumption runs the
  // queue as a whole.
  asio::awaitable<void> resume(Link n, std::string) const override { co_await worker_then_drain(n); }
};

// Holds the node weakly while it sleeps, so this endless loop doesn't keep a closed node alive.
// The strong reference taken below lasts for one iteration and is dropped before the next sleep.
asio::awaitable<void> cloud_queue_ticks(std::weak_ptr<LinkNode> weak) {
  for (uint64_t n = 1;; ++n) {
    co_await sleep_for(kQueueTick);
    // The first run comes at n = 15, about 30 s after the start, and the next at 45 and 75, which
    // is 60 s apart plus the time the work itself takes. The first test must come before the
    // subtraction: both numbers are unsigned, and n = 1 would wrap around.
    if (n < kQueueFirstTick || (n - kQueueFirstTick) % kQueueEvery != 0) continue;
    Link node = weak.lock();
    if (!node) co_return;
    co_await worker_then_drain(node);
  }
}

asio::awaitable<Result<Json>> kind_file(LinkRequest& r) {
  co_return co_await recv_pushed_file(r.node, r.peer, r.req, r.recv);
}

// Turns the empty text of an argument into "no value", the form cloud_share_task expects for a
// share without a target.
std::optional<std::string> nonempty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Without a node TRY ends the command with the error of command_node. handle_device_kind differs:
// there a missing node is ignored and the command still succeeds.
Status handle_storage_set(CommandCall& call, const StorageSetArgs& a) {
  Link node = TRY(command_node(call));
  return cloud_storage_mode_set(*node, a.mode, a.node);
}

Status handle_device_kind(CommandCall& call, const DeviceKindArgs& a) {
  Link node = link_node_of(call.link);
  if (node) set_platform_kind(*node, a.kind);
  return {};
}

// Returns as soon as the task is started, so success means "accepted", not "saved". Failures to
// start the link are told through the log and the journal instead.
Status handle_cloud_share(CommandCall& call, const CloudShareArgs& a) {
  // The journal shows "paths" as it was sent, other elements than texts included.
  const Json* sent = json::member_ptr(call.command, "paths");
  call.state.env->journal("cloud", "«Поделиться» → Облако", json::dump_compact(sent != nullptr ? *sent : Json()));
  auto list = a.paths;
  auto target = nonempty(a.target);
  auto slot = call.state.link_slot;
  auto policy = call.state.link_wait;
  // Drawn once per command, before the task starts, so that the files of one share carry the same
  // batch id.
  std::string batch = cloud_batch_id();
  auto env = call.state.env;
  // The captures are copies because the task may wait for the link long after this handler, with
  // its call and arguments, is gone.
  start_command_task(call.state, "cloud_share task", [slot, policy, env, list, target, batch]() -> asio::awaitable<void> {
    Link node = link_node_of(co_await link_wait(slot, policy));
    if (!node) {
      env->log("«Поделиться»: связь не запустилась за 30 с — файлы не сохранены");
      env->journal("cloud", "«Поделиться» не сохранено", "ядро связи не запустилось — попробуйте ещё раз");
      co_return;
    }
    co_await cloud_share_task(node, list, target, batch);
  });
  return {};
}

// Follows the same pattern as handle_cloud_share, but a link that doesn't start is noted in the
// log alone, with no journal entry.
Status handle_cloud_import(CommandCall& call, const CloudImportArgs& a) {
  auto list = a.paths;
  auto slot = call.state.link_slot;
  auto policy = call.state.link_wait;
  auto env = call.state.env;
  start_command_task(call.state, "cloud_import task", [slot, policy, env, list]() -> asio::awaitable<void> {
    Link node = link_node_of(co_await link_wait(slot, policy));
    if (!node) {
      env->log("перенос в Облако: связь не запустилась за 30 с");
      co_return;
    }
    fs::path data = node->data_dir;
    // Captures a copy of the path instead of the node, so the function stays usable on its own.
    // The figure is taken afresh at each call, since the import itself uses up the space.
    auto free_space = [data]() -> std::optional<uint64_t> {
      struct statvfs st {};
      if (::statvfs(data.c_str(), &st) != 0) return std::nullopt;
      // f_bavail leaves out the blocks reserved for root, which f_bfree would count, and its unit
      // is f_frsize. For example, 1,000,000 blocks of 4096 bytes give 4,096,000,000. The cast
      // comes before the product so that it is computed in 64 bits.
      return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    };
    // kImportSpare is 200 MiB (200 × 1024 × 1024 bytes).
    co_await cloud_import_task(node, list, kImportSpare, free_space);
  });
  return {};
}

Status handle_tarni_download(CommandCall& call, const TarniDownloadArgs& a) {
  std::string path = a.path;
  // An empty path counts as nothing to do: the command succeeds and no task is started.
  if (path.empty()) return {};
  std::string url = a.url, name = a.name, mime = a.mime;
  auto slot = call.state.link_slot;
  auto policy = call.state.link_wait;
  start_command_task(call.state, "tarni_download task", [slot, policy, path, url, name, mime]() -> asio::awaitable<void> {
    Link node = link_node_of(co_await link_wait(slot, policy));
    if (!node) co_return;
    co_await tarni_download_task(node, path, url, name, mime);
  });
  return {};
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      typed_row<StorageSetArgs, handle_storage_set>("storage_set", kBoth, kShort),
      typed_row<DeviceKindArgs, handle_device_kind>("device_kind", kOpen, kSilent),
      typed_row<CloudShareArgs, handle_cloud_share>("cloud_share", kBoth, kWaits),
      typed_row<CloudImportArgs, handle_cloud_import>("cloud_import", kBoth, kWaits),
      typed_row<TarniDownloadArgs, handle_tarni_download>("tarni_download", kBoth, kWaits),
  };
}

// How long a save handed to the runtime may take to start before the caller gives up: a
// runtime that is stopping never runs it.
constexpr std::chrono::seconds kImportSaveStart{10};

// Runs `task` on the node's runtime and blocks the calling thread (one of the blocking
// pool) until it ends: its value, or `otherwise` when it never started or ended abnormally.
template <typename T>
T await_blocking(const Link& node, asio::awaitable<T> task, T otherwise, const char* name) {
  // Shared by the waiting thread and the task through shared_ptr, because the caller may give up
  // and return while the task still holds it.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    std::optional<T> value;
    void set(T v) {
      std::lock_guard lock(mu);
      // The first value wins. After a normal end the guard's destructor calls set again with the
      // fallback, and this test keeps that from replacing the real result.
      if (!value) value = std::move(v);
      cv.notify_all();
    }
  };
  // Set when the task ends in any way, also when its frame is dropped without running.
  struct Guard {
    Guard(std::shared_ptr<Outcome> o, T fallback) : outcome(std::move(o)), otherwise(std::move(fallback)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // Covers the ends that never reach set() in the coroutine: an exception, a cancelled task, or
    // a frame destroyed before its first step. Without it the caller could wait forever.
    ~Guard() { outcome->set(std::move(otherwise)); }
    std::shared_ptr<Outcome> outcome;
    T otherwise;
  };
  auto outcome = std::make_shared<Outcome>();
  auto guard = std::make_shared<Guard>(outcome, otherwise);
  // The lambda captures nothing and takes its data as parameters, since parameters live in the
  // coroutine frame while the lambda object is a temporary. The guard is moved, not copied: a
  // reference left in this function would keep it from firing while the caller waits.
  spawn(node->executor,
        [](asio::awaitable<T> t, std::shared_ptr<Guard> g) -> asio::awaitable<void> {
          {
            std::lock_guard lock(g->outcome->mu);
            g->outcome->started = true;
          }
          g->outcome->set(co_await std::move(t));
        }(std::move(task), std::move(guard)),
        name);
  std::unique_lock lock(outcome->mu);
  // Setting `started` wakes nobody, but wait_for tests the condition once more at the deadline. A
  // save of 3 s wakes the caller through its value; one of 60 s is seen as started after 10 s, and
  // the wait below takes over.
  if (!outcome->cv.wait_for(lock, kImportSaveStart, [&] { return outcome->started || outcome->value.has_value(); })) {
    return otherwise;
  }
  // No time limit here: a task that has started is waited for until it sets a value or its guard
  // does.
  outcome->cv.wait(lock, [&] { return outcome->value.has_value(); });
  return *outcome->value;
}

// Gives the refresh a value, because await_blocking needs a result to store and wait for.
asio::awaitable<bool> refreshed(Link node) {
  co_await cloud_refresh(std::move(node));
  co_return true;
}

class PublishedSave final : public CloudSaveApi {
 public:
  bool save_blocking(const Link& node, const fs::path& file, const std::string& batch) const override {
    return await_blocking(node, cloud_save(node, file, std::nullopt, batch, false), false, "import save");
  }
  void saved(const Link& node) const override { (void)await_blocking(node, refreshed(node), false, "import refresh"); }
  void bulk(const Link& node, bool on) const override { bulk_import_set(*node, on); }
};

class PublishedTransferCloud final : public TransferCloudApi {
 public:
  asio::awaitable<void> queue_worker(Link node) const override { co_await cloud_queue_worker(std::move(node)); }
  asio::awaitable<void> family_drain(Link node) const override { co_await famcloud_drain(std::move(node)); }
  // Copies the names under the lock, so the caller can walk the list while the outbox changes.
  std::vector<std::string> outbox_names(LinkNode& node) const override {
    CloudNodesState& st = cloud_nodes_state(node);
    std::vector<std::string> out;
    std::lock_guard lock(st.outbox_mu);
    out.reserve(st.outbox.size());
    for (const auto& [name, rec] : st.outbox) out.push_back(name);
    return out;
  }
  // With `all` set, `qnames` is ignored. Names that aren't in the outbox are passed over. This
  // drops the records; the files in the outbox folder are not touched here.
  void outbox_forget(LinkNode& node, const std::vector<std::string>& qnames, bool all) const override {
    CloudNodesState& st = cloud_nodes_state(node);
    {
      std::lock_guard lock(st.outbox_mu);
      if (all) {
        st.outbox.clear();
      } else {
        for (const auto& name : qnames) st.outbox.erase(name);
      }
    }
    // Must stay outside the block above: cloud_outbox_save takes outbox_mu itself to copy the map.
    cloud_outbox_save(node);
  }
  std::vector<StorageCandidate> storage_nodes(LinkNode& node) const override { return cloud_storage_nodes(node); }
};

class PublishedImport final : public NotifyImportSource {
 public:
  // The qualified name is needed: a plain bulk_import_active would find this method and call
  // itself without end.
  bool bulk_import_active(LinkNode& node) const override { return korvel::bulk_import_active(node); }
};

class CloudNodesFeature final : public Feature {
 public:
  std::string_view name() const override { return "cloud_nodes"; }
  std::span<const CommandRow> command_rows() const override { return cloud_nodes_command_rows(); }
  Status attach(FeatureSetup& setup) const override {
    auto state = std::make_shared<CloudNodesState>();
    // Filled before the state is added to the setup, so nothing else can see the map yet and no
    // lock is needed.
    state->outbox = cloud_outbox_load(setup.data_dir(), &setup.env());
    setup.add_state(state);
    setup.publish<CloudSaveApi>(std::make_shared<PublishedSave>());
    setup.publish<TransferCloudApi>(std::make_shared<PublishedTransferCloud>());
    setup.publish<NotifyImportSource>(std::make_shared<PublishedImport>());
    setup.add_kind(LinkKind{"file", KindSender::kOwn, false, kind_file});
    setup.add_kind(LinkKind{"get", KindSender::kOwn, false, serve_get});
    // An own device back on line gets what waits for it, as the last step of its resumption.
    setup.publish<ResumeStep<ResumeStage::kCloudQueue>>(std::make_shared<ResumeCloudQueue>());
    // The leftovers of an earlier run are removed from the three folders before the queue
    // coroutine is spawned.
    setup.on_start([](const Link& node) {
      remove_stale_partials(node->cloud_dir);
      remove_stale_partials(node->recv_dir);
      remove_stale_partials(cloud_outbox_folder(*node));
      spawn(node->executor, cloud_queue_ticks(node), "cloud queue");
    });
    return {};
  }
};

}  // namespace

std::span<const CommandRow> cloud_nodes_command_rows() {
  // Built on the first call and kept for the life of the program, so the returned span stays
  // valid. Initialisation of a local static is thread-safe.
  static const std::vector<CommandRow> rows = build_rows();
  return rows;
}

std::shared_ptr<const Feature> cloud_nodes_feature() { return std::make_shared<CloudNodesFeature>(); }

}  // namespace korvel
