// The feature as the host lists it: the browse commands and the own-device requests
// "list", "preview" and "stats" on this device's Cloud folder.
#include <exception>

#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/hooks.h"
#include "core/link/kinds.h"
#include "core/link/node.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_browse/cloud_browse.h"
#include "features/cloud_nodes/cloud_nodes.h"

namespace korvel {
using Json = nlohmann::json;

namespace {

// Turns browse commands and requests from own devices into work on the node. A command handler
// copies its arguments into a lambda, and launch wraps that into a task which looks the node up
// when it runs, so the command returns before any result exists. A peer's request takes the other
// path: its kind_ coroutine awaits a job on the blocking pool and shapes a JSON answer even when
// the job throws. CloudBrowseFeature::attach ties both to the node, together with the pending
// deletions that the event subscriptions add to and retry.
struct CloudListArgs {
  std::string cat;
  static constexpr auto fields() { return std::tuple{arg::text("cat", &CloudListArgs::cat)}; }
};

struct DeviceNameArgs {
  std::string device;
  std::string name;
  static constexpr auto fields() {
    return std::tuple{arg::text("device", &DeviceNameArgs::device), arg::text("name", &DeviceNameArgs::name)};
  }
};

struct IdArgs {
  std::string id;
  static constexpr auto fields() { return std::tuple{arg::text("id", &IdArgs::id)}; }
};

// The missing thumbnails of a peer's listing are made without events; the peer sees them
// with its next listing.
void fill_quietly(Link node, std::string cat) {
  // Works on the same cache and thumbnail folder that list_job reads, which is how a later listing
  // finds the new pictures.
  cloud_thumbs_fill(cloud_caches(*node), node->cloud_dir, cloud_thumbs_dir(*node), cat);
}

// The job receives the shared node itself, not a reference, so the node outlives the work on the
// pool even if this task stops waiting.
asio::awaitable<void> fill_task(Link node, std::string cat) { co_await run_blocking(fill_quietly, node, cat); }

// Gives the rows and a flag; kind_list starts a thumbnail fill when the flag is true.
std::pair<Json, bool> list_job(Link node, std::string cat) {
  return cloud_list_category(cloud_caches(*node), node->cloud_dir, cloud_thumbs_dir(*node), cat, kListThumbsPeer);
}

// A listing that throws is logged here and answered as {"items": []}, so the asking device sees an
// empty list and no error.
asio::awaitable<Result<Json>> kind_list(LinkRequest& r) {
  const std::string cat = json::text_or_empty(r.req, "cat");
  // These starting values are the answer after a throw: no rows, and a false flag that keeps the
  // fill from starting.
  std::pair<Json, bool> listed{Json::array(), false};
  try {
    listed = co_await run_blocking(list_job, r.node, cat);
  } catch (const std::exception& e) {
    r.node->env->log(fmt::format("список Облака для «{}»: {}", device_name_of(*r.node, r.peer), e.what()));
  }
  // Spawned and not awaited, so the peer gets its rows without waiting for pictures to be made.
  if (listed.second) spawn(r.node->executor, fill_task(r.node, cat), "cloud thumbs for a peer");
  // The asking device has its own refresh; "wait" is this device's business only.
  for (Json& row : listed.first) {
    // Erasing by key throws on a JSON value that is no object, hence the check; a row without
    // "wait" stays as it is.
    if (row.is_object()) row.erase("wait");
  }
  co_return Json{{"items", std::move(listed.first)}};
}

Result<Json> preview_job(Link node, Json request) { return serve_preview(*node, request); }

// Both a thrown exception and a failed Result become an {"error": text} answer, so the request
// itself succeeds and the asker must look for "error" in the body.
asio::awaitable<Result<Json>> kind_preview(LinkRequest& r) {
  Result<Json> answer = Json(nullptr);
  try {
    answer = co_await run_blocking(preview_job, r.node, r.req);
  } catch (const std::exception& e) {
    co_return Json{{"error", std::string(e.what())}};
  }
  if (!answer) co_return Json{{"error", fmt::format("{:#}", answer.error())}};
  co_return answer;
}

Json stats_job(Link node) { return cloud_stats_row(*node); }

// Null stands for statistics that could not be gathered; the cause goes only to this device's log.
asio::awaitable<Result<Json>> kind_stats(LinkRequest& r) {
  try {
    co_return co_await run_blocking(stats_job, r.node);
  } catch (const std::exception& e) {
    r.node->env->log(fmt::format("статистика Облака: {}", e.what()));
  }
  co_return Json(nullptr);
}

// Takes `control` and `make` by value because a coroutine keeps its parameters in its own frame; a
// reference could dangle after the first suspension. Without a node the task ends silently and
// `make` is not called.
template <typename Make>
asio::awaitable<void> run_on_node(std::shared_ptr<LinkControl> control, Make make) {
  Link node = link_node_of(control);
  if (!node) co_return;
  co_await make(node);
}

// The task owns its copy of `make`: the launcher's function may be gone before it ends.
template <typename Make>
Status launch(CommandCall& call, std::string name, Make make) {
  return with_link(call.state, std::move(name),
                   [make](std::shared_ptr<LinkControl> control) { return run_on_node(std::move(control), make); });
}

// The `true` asks for the refresh pass, so one command can lead to a partial list, a full list,
// thumbnail batches and a second listing.
Status handle_cloud_list(CommandCall& call, const CloudListArgs& a) {
  std::string cat = a.cat;
  return launch(call, "cloud_list", [cat](Link node) { return cloud_list_nodes(cat, node, true); });
}

// Opens the overview of the devices, not a file; it has no arguments and so needs no typed row.
Status handle_cloud_open(CommandCall& call) {
  return launch(call, "cloud_open", [](Link node) { return cloud_overview(node); });
}

Status handle_cloud_preview(CommandCall& call, const DeviceNameArgs& a) {
  std::string device = a.device, name = a.name;
  return launch(call, "cloud_preview", [device, name](Link node) { return cloud_preview_fetch(node, device, name); });
}

// Fetches the copy and also opens it, unlike cloud_preview, which only sends an event.
Status handle_cloud_get(CommandCall& call, const DeviceNameArgs& a) {
  std::string device = a.device, name = a.name;
  return launch(call, "cloud_get", [device, name](Link node) { return cloud_open_file(node, device, name); });
}

// Here the id names a file of the local Cloud; in handle_netstats the same argument type carries a
// device id.
Status handle_tarni_open(CommandCall& call, const IdArgs& a) {
  std::string id = a.id;
  return launch(call, "tarni_open", [id](Link node) { return cloud_find_and_open(node, id); });
}

Status handle_netstats(CommandCall& call, const IdArgs& a) {
  std::string id = a.id;
  return launch(call, "netstats", [id](Link node) { return netstats_request_task(node, id); });
}

// typed_row ties an argument struct to its handler, so the struct's fields() must list each member
// that the handler reads.
std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      typed_row<CloudListArgs, handle_cloud_list>("cloud_list", kBoth, kLong),
      {"cloud_open", kBoth, kLong, {}, handle_cloud_open},
      typed_row<DeviceNameArgs, handle_cloud_preview>("cloud_preview", kBoth, kLong),
      typed_row<DeviceNameArgs, handle_cloud_get>("cloud_get", kBoth, kLong),
      typed_row<IdArgs, handle_tarni_open>("tarni_open", kBoth, kLong),
      typed_row<IdArgs, handle_netstats>("netstats", kBoth, kLong),
  };
}

class PublishedBrowse final : public CloudBrowseApi {
 public:
  // Hands back the coroutine without awaiting it; nothing runs until the caller awaits or spawns
  // it.
  asio::awaitable<void> preview_fetch(Link node, std::string device, std::string name) const override {
    return cloud_preview_fetch(std::move(node), std::move(device), std::move(name));
  }
};

class CloudBrowseFeature final : public Feature {
 public:
  std::string_view name() const override { return "cloud_browse"; }
  std::span<const CommandRow> command_rows() const override { return cloud_browse_command_rows(); }
  Status attach(FeatureSetup& setup) const override {
    setup.add_kind(LinkKind{"list", KindSender::kOwn, false, kind_list});
    setup.add_kind(LinkKind{"preview", KindSender::kOwn, false, kind_preview});
    setup.add_kind(LinkKind{"stats", KindSender::kOwn, false, kind_stats});
    auto state = std::make_shared<CloudBrowseState>();
    // Loaded before the subscriptions below exist, so a CopyLeft event adds to the saved map and
    // cannot be overwritten by a later load.
    state->pending = pending_deletes_load(setup.data_dir());
    setup.add_state(state);
    setup.publish<CloudBrowseApi>(std::make_shared<PublishedBrowse>());
    // The subscriber only starts a task, so whoever reports the change does not wait for other
    // devices to answer.
    setup.subscribe<CloudFilesChanged>([](const Link& node, const CloudFilesChanged&) { cloud_overview_spawn(node); });
    // A copy that its device did not delete when asked is asked for again later.
    setup.subscribe<CopyLeft>([](const Link& node, const CopyLeft& left) {
      pending_delete_add(*node, left.device, left.name);
    });
    // A device back on line is asked again for the copies it still holds.
    setup.subscribe<DeviceBack>([](const Link& n, const DeviceBack& back) {
      // The retry waits on the network, so it runs as a task of its own that holds the node
      // through `n`.
      spawn(n->executor, pending_deletes_retry(n, back.id), "cloud pending deletes");
    });
    return {};
  }
};

}  // namespace

// The span points into a function-local static, built once on first use and kept until the program
// ends, so callers may hold it. Returning a span over a local vector would leave it dangling.
std::span<const CommandRow> cloud_browse_command_rows() {
  static const std::vector<CommandRow> rows = build_rows();
  return rows;
}

std::shared_ptr<const Feature> cloud_browse_feature() { return std::make_shared<CloudBrowseFeature>(); }

}  // namespace korvel
