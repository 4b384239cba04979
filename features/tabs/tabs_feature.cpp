// The tabs commands and the feature's registration on a node.
#include "features/tabs/tabs.h"

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/codec.h"
#include "base/json.h"
#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/ui_events.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/service.h"
#include "core/service/typed_command.h"
#include "features/notify/notify_ports.h"
#include "features/tabs/tabs_client.h"
#include "features/tabs/tabs_server.h"
#include "features/tabs/tabs_sets.h"
#include "features/tabs/tabs_store.h"
#include "features/tabs/tabs_worker.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace tabs;

constexpr std::string_view kNoSnapshotText = "снимка нет на устройствах Облака, которые сейчас на связи";

// The window's report with its pictures stored and replaced by their names.
Status tabs_cmd_op(LinkNode& node, Json value) {
  TabsState& st = node.feature<TabsState>();
  if (value.is_object() && value.contains("favicons") && value.at("favicons").is_array()) {
    Json icons = Json::array();
    for (const auto& e : value.at("favicons")) {
      if (e.is_object() && e.contains("data") && e.at("data").is_string()) {
        auto bytes = base64_decode_text(e.at("data").get<std::string>());
        auto stored = bytes ? tabs_blob_store(st, "icon", *bytes) : Result<StoredBlob>(std::unexpected(bytes.error()));
        if (!stored) {
          node.env->log(fmt::format("tabs: значок не принят: {}", stored.error().long_text()));
          continue;
        }
        icons.push_back(Json{{"hash", stored->hash}, {"size", stored->size}});
      } else if (e.is_object() && e.contains("hash") && e.at("hash").is_string() &&
                 is_picture_name(e.at("hash").get<std::string>())) {
        icons.push_back(e);
      }
    }
    value["favicons"] = std::move(icons);
  }
  if (value.is_object() && value.value("op", Json()) == Json("snapshot")) {
    if (value.contains("data") && value.at("data").is_string()) {
      auto bytes = base64_decode_text(value.at("data").get<std::string>());
      if (!bytes) return fail(ErrorKind::kInvalid, "снимок: {}", bytes.error().message());
      auto stored = tabs_blob_store(st, "snapshot", *bytes);
      if (!stored) return fail(ErrorKind::kInvalid, "снимок: {}", stored.error().long_text());
      node.env->log(fmt::format("tabs: снимок вкладки {} — {} КБ", json::dump_compact(value.value("id", Json())),
                                bytes->size() / 1024));
      value["hash"] = stored->hash;
    }
    value.erase("data");
  }
  auto op = jrec::from_value<Op>(value);
  if (!op) return fail(ErrorKind::kInvalid, "изменение вкладки: {}", op.error().message());
  (void)tabs_notify_worker(node, EvOp{std::move(*op)});  // dropped only before the link starts its worker
  return {};
}

std::optional<std::string> blob_read_job(LinkNode& node, std::string hash) {
  return tabs_blob_read(node.feature<TabsState>(), hash);
}

asio::awaitable<void> fetch_snapshot(Link node, std::string hash) {
  Json event{{"type", "tabs"}, {"kind", "snapshot"}, {"hash", hash}};
  std::optional<std::string> bytes;
  if (!is_picture_name(hash)) {
    event["error"] = "неверный хеш";
    emit_ui_event(*node, std::move(event));
    co_return;
  }
  bytes = co_await run_blocking_on(node, blob_read_job, hash);
  if (!bytes) {
    const std::string me = own_id(*node);
    const std::vector<StorageEntry> nodes = co_await tabs_storage_nodes(node, true);
    for (const auto& entry : nodes) {
      if (!entry.on_line || entry.id == me) continue;
      Json request{{"t", "blob_get"}, {"hash", hash}};
      auto answer = co_await tabs_call(node, entry.id, std::move(request));
      // Whatever the answer is, a "data" that is missing or no text decodes as no bytes.
      Result<std::string> got = answer ? base64_decode_text(json::text_or_empty(*answer, "data"))
                                       : Result<std::string>(std::unexpected(answer.error()));
      if (got && blake3_hex(*got) != hash) got = fail(ErrorKind::kInvalid, "файл не совпал с хешем");
      if (got) {
        bytes = std::move(*got);
        break;
      }
      node->env->log(fmt::format("tabs: файл с {} не получен: {}", short_id(entry.id), got.error().long_text()));
    }
  }
  if (bytes)
    event["data"] = base64_encode(*bytes);
  else
    event["error"] = std::string(kNoSnapshotText);
  emit_ui_event(*node, std::move(event));
}

// The window asks before the worker may run: the task looks for it as the service looks
// for the link, and answers with nothing when it never comes.
void post_when_running(const CommandCall& call, TabsEvent event, Json fallback) {
  auto slot = call.state.link_slot;
  auto output = call.state.output;
  auto policy = call.state.link_wait;
  start_command_task(call.state, std::string(call.name) + " task",
                     [slot, output, policy, event, fallback]() -> asio::awaitable<void> {
                       auto link = co_await link_wait(slot, policy);
                       Link node = link ? link_node_of(link) : nullptr;
                       if (!node || !tabs_notify_worker(*node, event)) service_emit(output, fallback);
                     });
}

struct OpArgs {
  Json op;
  static constexpr auto fields() { return std::tuple{arg::value("op", &OpArgs::op)}; }
};
Status cmd_op(CommandCall& call, const OpArgs& a) {
  Link node = TRY(command_node(call));
  return tabs_cmd_op(*node, a.op);
}

struct SetsArgs {
  std::string for_;
  static constexpr auto fields() { return std::tuple{arg::text("for", &SetsArgs::for_)}; }
};
Status cmd_sets(CommandCall& call, const SetsArgs& a) {
  post_when_running(call, EvSets{a.for_},
                    Json{{"type", "tabs"}, {"kind", "sets"}, {"for", a.for_}, {"from", "none"}, {"sets", Json::array()}});
  return {};
}

Status cmd_pull(CommandCall& call) {
  post_when_running(call, EvPull{}, Json{{"type", "tabs"}, {"kind", "set"}, {"from", "none"}});
  return {};
}

struct SnapshotArgs {
  std::string hash;
  static constexpr auto fields() { return std::tuple{arg::text("hash", &SnapshotArgs::hash)}; }
};
Status cmd_snapshot(CommandCall& call, const SnapshotArgs& a) {
  Link node = TRY(command_node(call));
  std::string hash = a.hash;
  start_command_task(call.state, "tabs_snapshot", [node, hash] { return fetch_snapshot(node, hash); });
  return {};
}

struct AskArgs {
  std::optional<bool> here;
  std::optional<bool> all;
  static constexpr auto fields() {
    return std::tuple{arg::opt_flag("here", &AskArgs::here), arg::opt_flag("all", &AskArgs::all)};
  }
};
Status cmd_ask(CommandCall& call, const AskArgs& a) {
  Link node = TRY(command_node(call));
  (void)tabs_notify_worker(*node, EvAsk{a.here, a.all});  // dropped only before the link starts its worker
  return {};
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      typed_row<OpArgs, cmd_op>("tabs_op", kBoth, kSilent),
      typed_row<SetsArgs, cmd_sets>("tabs_sets", kBoth, kWaits),
      {"tabs_pull", kBoth, kWaits, {}, cmd_pull},
      typed_row<SnapshotArgs, cmd_snapshot>("tabs_snapshot", kBoth, kLong),
      typed_row<AskArgs, cmd_ask>("tabs_ask", kBoth, kLong),
  };
}

class PublishedApi final : public NotifyTabsSource {
 public:
  Json other_device_tab(LinkNode& node) const override {
    const std::string me = own_id(node);
    TabsState& st = node.feature<TabsState>();
    std::lock_guard lock(st.store_mu);
    const std::optional<OtherTab> other = newest_other_tab(st.store.sets, me);
    if (!other) return nullptr;
    return Json{{"active_at", other->tab->active_at}, {"device", other->device},
                {"name", device_name_of(node, other->device)}, {"title", other->tab->title}, {"url", other->tab->url}};
  }
};

class TabsFeature final : public Feature {
 public:
  std::string_view name() const override { return "tabs"; }
  std::span<const CommandRow> command_rows() const override {
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    auto state = std::make_shared<TabsState>(setup.data_dir(), setup.shared_env());
    tabs_state_load(*state);
    setup.add_state(std::move(state));
    setup.add_state(std::make_shared<TabsConnections>());
    setup.add_state(std::make_shared<TabsWorker>());
    setup.add_protocol(FeatureProtocol{std::string(kAlpnV2), true,
                                       [](const Link& node) { return make_tabs_handler(node, true); }});
    setup.add_protocol(FeatureProtocol{std::string(kAlpnV1), true,
                                       [](const Link& node) { return make_tabs_handler(node, false); }});
    setup.publish<NotifyTabsSource>(std::make_shared<PublishedApi>());
    setup.on_start([](const Link& node) { (void)tabs_start_worker(node); });
    return {};
  }
};

}  // namespace

std::shared_ptr<const Feature> tabs_feature() { return std::make_shared<TabsFeature>(); }

}  // namespace korvel
