// The command rows and own-device requests of Cloud management.
#include <algorithm>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/ui_events.h"
#include "core/picture_jobs.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/service.h"
#include "core/service/typed_command.h"
#include "features/chat_files/chat_files.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_browse/cloud_browse.h"
#include "features/cloud_manage/manage_internal.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/famcloud/famcloud.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The most files one change of the Cloud names: a selection of a whole large Cloud, and
// still one bounded task.
constexpr int64_t kMaxItems = 10'000;

struct CloudTurnArgs {
  std::string device;
  std::string name;
  std::string cat;
  int64_t by = 0;
  static constexpr auto fields() {
    return std::tuple{arg::text("device", &CloudTurnArgs::device), arg::text("name", &CloudTurnArgs::name),
                      arg::text("cat", &CloudTurnArgs::cat), arg::signed_int("by", &CloudTurnArgs::by)};
  }
};

struct CloudLabelArgs {
  std::vector<DevicePair> items;
  std::optional<std::string> cat;
  std::optional<std::string> sub;
  static constexpr auto fields() {
    return std::tuple{arg::pairs_name("items", &CloudLabelArgs::items, kMaxItems),
                      arg::opt_text("cat", &CloudLabelArgs::cat), arg::opt_text("sub", &CloudLabelArgs::sub)};
  }
};

struct CloudSetArgs {
  std::vector<DevicePair> items;
  std::string op;
  std::string kind;
  std::string name;
  std::string to;
  bool files = false;
  static constexpr auto fields() {
    return std::tuple{arg::pairs_name("items", &CloudSetArgs::items, kMaxItems),
                      arg::text("op", &CloudSetArgs::op),
                      arg::text("kind", &CloudSetArgs::kind),
                      arg::text("name", &CloudSetArgs::name),
                      arg::text("to", &CloudSetArgs::to),
                      arg::flag("files", false, &CloudSetArgs::files)};
  }
};

struct CloudDeleteArgs {
  std::vector<DevicePair> items;
  static constexpr auto fields() { return std::tuple{arg::pairs_name("items", &CloudDeleteArgs::items, kMaxItems)}; }
};

struct TrashChangeArgs {
  std::optional<std::vector<DevicePair>> items;
  static constexpr auto fields() {
    return std::tuple{arg::opt_pairs_id("items", &TrashChangeArgs::items, kMaxItems)};
  }
};

struct FilePickedArgs {
  std::string purpose;
  std::string path;
  static constexpr auto fields() {
    return std::tuple{arg::text("purpose", &FilePickedArgs::purpose), arg::path("path", &FilePickedArgs::path),
                      arg::whole_command<FilePickedArgs>()};
  }
};
constexpr std::string_view kLinkStartingText = "связь ещё запускается — попробуйте через пару секунд";

std::vector<CloudItem> items_of(const std::vector<DevicePair>& pairs) {
  std::vector<CloudItem> out;
  out.reserve(pairs.size());
  for (const DevicePair& p : pairs) out.push_back({p.device, p.item});
  return out;
}

// ---- own-device requests ----------------------------------------------------------------

// The texts of an array made only of texts; the empty list for any other value.
std::vector<std::string> names_of(const Json& req) {
  std::vector<std::string> out;
  const Json* v = req.is_object() && req.contains("names") ? &req["names"] : nullptr;
  if (!v || !v->is_array()) return out;
  for (const Json& n : *v) {
    if (!n.is_string()) return {};
    out.push_back(n.get<std::string>());
  }
  return out;
}

Json serve_delete(Link node, std::string peer, Json req) {
  return Json{{"deleted", cloud_delete_local(*node, names_of(req), device_name_of(*node, peer))}};
}

Json serve_label(Link node, Json req) {
  auto cat = json::member_as<std::string>(req, "cat");
  auto sub = json::member_as<std::string>(req, "sub");
  return Json{{"ok", true},
              {"changed", cloud_relabel_files(cloud_caches(*node), node->cloud_dir, names_of(req), cat, sub)}};
}

Json serve_turn(Link node, Json req) {
  const int64_t by = json::member_as<int64_t>(req, "by").value_or(0);
  const int degrees = (by == 90 || by == 180 || by == 270 || by == -90) ? static_cast<int>(by) : 0;
  Json thumbs = Json::array();
  for (auto& [name, thumb] : cloud_turn_apply(cloud_caches(*node), node->cloud_dir, cloud_thumb_cache_folder(*node),
                                              names_of(req), degrees)) {
    thumbs.push_back(Json{{"name", name}, {"thumb", thumb}});
  }
  const size_t changed = thumbs.size();
  return Json{{"ok", true}, {"changed", changed}, {"thumbs", std::move(thumbs)}};
}

asio::awaitable<Result<Json>> kind_delete(LinkRequest& r) {
  co_return co_await run_blocking(serve_delete, r.node, r.peer, r.req);
}
asio::awaitable<Result<Json>> kind_label(LinkRequest& r) { co_return co_await run_blocking(serve_label, r.node, r.req); }
asio::awaitable<Result<Json>> kind_turn(LinkRequest& r) { co_return co_await run_blocking(serve_turn, r.node, r.req); }

// ---- commands ---------------------------------------------------------------------------

// The launched tasks: each ends at once when the link handed over no node.
using Control = std::shared_ptr<LinkControl>;
asio::awaitable<void> delete_of(Control c, std::vector<CloudItem> items) {
  if (Link n = link_node_of(c)) co_await cloud_delete_task(n, std::move(items));
}
asio::awaitable<void> trash_of(Control c) {
  if (Link n = link_node_of(c)) co_await cloud_trash_gather(n);
}
asio::awaitable<void> trash_change_of(Control c, bool restore, std::optional<std::vector<CloudItem>> items) {
  if (Link n = link_node_of(c)) co_await cloud_trash_task(n, restore, std::move(items));
}
asio::awaitable<void> label_of(Control c, std::vector<CloudItem> items, std::optional<std::string> cat,
                               std::optional<std::string> sub) {
  if (Link n = link_node_of(c)) co_await cloud_label_task(n, std::move(items), std::move(cat), std::move(sub));
}
asio::awaitable<void> set_of(Control c, std::string op, std::string kind, std::string name, std::string to,
                             std::vector<CloudItem> items, bool files) {
  if (Link n = link_node_of(c)) co_await cloud_sets_task(n, op, kind, name, to, std::move(items), files);
}
asio::awaitable<void> sets_of(Control c) {
  if (Link n = link_node_of(c)) co_await cloud_sets_gather(n);
}
asio::awaitable<void> turn_of(Control c, std::string device, std::string name, std::string cat, int64_t by) {
  if (Link n = link_node_of(c)) co_await cloud_rotate_task(n, device, name, cat, by);
}

Status handle_cloud_delete(CommandCall& call, const CloudDeleteArgs& a) {
  auto items = items_of(a.items);
  return with_link(call.state, "cloud_delete", [items](std::shared_ptr<LinkControl> c) {
    return delete_of(std::move(c), items);
  });
}

Status handle_cloud_trash(CommandCall& call) {
  return with_link(call.state, "cloud_trash", [](std::shared_ptr<LinkControl> c) {
    return trash_of(std::move(c));
  });
}

Status handle_trash_change(CommandCall& call, const TrashChangeArgs& a) {
  const bool restore = call.name == "cloud_restore";
  // Only a missing or null list empties every Trash: a malformed one must never do so.
  if (!restore && call.command.is_object()) {
    auto it = call.command.find("items");
    if (it != call.command.end() && !it->is_null() && !it->is_array()) {
      return fail(Error(ErrorKind::kInvalid, std::string(kPurgeItemsInvalidText)));
    }
  }
  std::optional<std::vector<CloudItem>> items;
  if (auto pairs = a.items) items = items_of(*pairs);
  return with_link(call.state, restore ? "cloud_restore" : "cloud_purge",
                   [restore, items](std::shared_ptr<LinkControl> c) {
                     return trash_change_of(std::move(c), restore, items);
                   });
}

Status handle_cloud_label(CommandCall& call, const CloudLabelArgs& a) {
  auto items = items_of(a.items);
  return with_link(call.state, "cloud_label", [items, cat = a.cat, sub = a.sub](std::shared_ptr<LinkControl> c) {
    return label_of(std::move(c), items, cat, sub);
  });
}

Status handle_cloud_set(CommandCall& call, const CloudSetArgs& a) {
  auto items = items_of(a.items);
  return with_link(
      call.state, "cloud_set",
      [items, op = a.op, kind = a.kind, name = a.name, to = a.to, files = a.files](std::shared_ptr<LinkControl> c) {
        return set_of(std::move(c), op, kind, name, to, items, files);
      });
}

Status handle_cloud_sets(CommandCall& call) {
  return with_link(call.state, "cloud_sets", [](std::shared_ptr<LinkControl> c) {
    return sets_of(std::move(c));
  });
}

Status handle_cloud_turn(CommandCall& call, const CloudTurnArgs& a) {
  std::string device = a.device, name = a.name, cat = a.cat;
  const int64_t by = a.by;
  return with_link(call.state, "cloud_turn", [device, name, cat, by](std::shared_ptr<LinkControl> c) {
    return turn_of(std::move(c), device, name, cat, by);
  });
}

Status handle_cloud_upload(CommandCall& call) { return cloud_upload_from_ui(call.state, call.command); }

asio::awaitable<void> send_picked(Link node, std::string device, fs::path path) {
  // Reports its own failure: the log, the journal and the transfer's line.
  (void)co_await cloud_send_item(node, device, path, std::nullopt, false, false);
}

// A temporary file goes once it was tried, sent or not. Only the core's own temporary
// copies (its upload folder) may go: the flag comes with the path from outside, and the
// browser's downloads in the cache are the person's files.
asio::awaitable<void> send_picked_to_chat(Link node, std::string contact, fs::path path, Json options, bool temp) {
  Status sent = co_await send_into_chat(node, contact, path, options);
  if (!sent) emit_error(*node, fmt::format("Файл не отправлен: {}", sent.error().long_text()));
  if (temp) co_await run_blocking(remove_if_inside, path, upload_cache_dir(node->data_dir));
}

void import_picked(Link node, fs::path path, bool move) {
  import_files({path}, move, scan_exclusion_roots(*node), import_world(node));
}

void import_picked_folder(Link node, fs::path folder, bool move) {
  std::string toast = import_folder(folder, move, scan_exclusion_roots(*node), import_world(node));
  emit_toast(*node, toast, "cloud");
}

void family_shot_run(fs::path path, SharedSink out) { family_shot_job(path, out); }
void comm_picture_run(fs::path path, std::string tag, SharedSink out) { comm_picture_job(path, tag, out); }
asio::awaitable<void> family_shot_of(std::string path, SharedSink out) {
  co_await run_blocking(family_shot_run, fs::path(path), out);
}
asio::awaitable<void> comm_picture_of(std::string path, std::string tag, SharedSink out) {
  co_await run_blocking(comm_picture_run, fs::path(path), tag, out);
}

Status handle_file_picked(CommandCall& call, const FilePickedArgs& a) {
  const std::string purpose = a.purpose;
  const std::string path = a.path;
  if (path.empty()) return {};
  // The picture jobs read the file themselves (a FIFO refused there too) and report every
  // failure in their own words.
  if (purpose == "family") {
    SharedSink out = call.state.output;
    start_command_task(call.state, "family_shot", [path, out]() { return family_shot_of(path, out); });
    return {};
  }
  if (purpose.size() >= 8 && purpose.starts_with("picture:")) {
    SharedSink out = call.state.output;
    std::string tag = purpose.substr(8);
    start_command_task(call.state, "comm_picture", [path, tag, out]() { return comm_picture_of(path, tag, out); });
    return {};
  }
  // What the dialog gave is opened once, without waiting: a FIFO or a device in its place
  // would hold a blocking thread of whatever job takes it. Only the folder purposes take
  // a folder.
  const bool folder = purpose == "cloud:dir" || purpose == "cloud:dir:move";
  if (Status readable = check_readable_file(path, folder); !readable) {
    return fail(Error(readable.error().kind(), readable.error().long_text()));  // the event shows one line
  }
  auto refuse_starting = [] { return fail(Error(ErrorKind::kUnsupported, std::string(kLinkStartingText))); };
  Link node = link_node_of(call.link);
  if (purpose.size() > 4 && purpose.starts_with("link:")) {
    if (!node) return refuse_starting();
    spawn(node->executor, send_picked(node, purpose.substr(5), path), "file_picked link");
    return {};
  }
  if (purpose.size() > 4 && purpose.starts_with("chat:")) {
    if (!node) return refuse_starting();
    const Json* temp = json::member_ptr(call.command, "temp");
    spawn(node->executor,
          send_picked_to_chat(node, purpose.substr(5), path, chat_send_options(call.command), temp && *temp == true),
          "file_picked chat");
    return {};
  }
  if (purpose.size() >= 3 && purpose.starts_with("fc:")) {
    if (!node) return refuse_starting();
    spawn(node->executor, put_picked(node, purpose.substr(3), path), "file_picked fc");
    return {};
  }
  if (purpose == "cloud" || purpose == "cloud:move") {
    if (!node) return refuse_starting();
    const bool move = purpose == "cloud:move";
    spawn(node->executor, run_blocking(import_picked, node, fs::path(path), move), "file_picked cloud");
    return {};
  }
  if (purpose == "cloud:dir" || purpose == "cloud:dir:move") {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return fail(Error(ErrorKind::kInvalid, fmt::format("«{}» — не папка", path)));
    if (!node) return refuse_starting();
    const bool move = purpose == "cloud:dir:move";
    spawn(node->executor, run_blocking(import_picked_folder, node, fs::path(path), move), "file_picked folder");
    return {};
  }
  return fail(Error(ErrorKind::kInvalid, fmt::format("неизвестное назначение файла «{}»", purpose)));
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      typed_row<CloudTurnArgs, handle_cloud_turn>("cloud_turn", kBoth, kLong),
      typed_row<CloudLabelArgs, handle_cloud_label>("cloud_label", kBoth, kLong),
      typed_row<CloudSetArgs, handle_cloud_set>("cloud_set", kBoth, kLong),
      {"cloud_sets", kBoth, kLong, {}, handle_cloud_sets},
      {"cloud_upload", kBoth, kSelf, {CMD()}, handle_cloud_upload},
      typed_row<CloudDeleteArgs, handle_cloud_delete>("cloud_delete", kBoth, kLong),
      {"cloud_trash", kBoth, kLong, {}, handle_cloud_trash},
      typed_row<TrashChangeArgs, handle_trash_change>("cloud_purge", kBoth, kLong),
      typed_row<TrashChangeArgs, handle_trash_change>("cloud_restore", kBoth, kLong),
      typed_row<FilePickedArgs, handle_file_picked>("file_picked", kStealth, kSelf),
  };
}

class CloudManageFeature final : public Feature {
 public:
  std::string_view name() const override { return "cloud_manage"; }
  std::span<const CommandRow> command_rows() const override { return cloud_manage_command_rows(); }
  Status attach(FeatureSetup& setup) const override {
    setup.add_kind(LinkKind{"delete", KindSender::kOwn, false, kind_delete});
    setup.add_kind(LinkKind{"label", KindSender::kOwn, false, kind_label});
    setup.add_kind(LinkKind{"turn", KindSender::kOwn, false, kind_turn});
    return {};
  }
};

}  // namespace

std::span<const CommandRow> cloud_manage_command_rows() {
  static const std::vector<CommandRow> rows = build_rows();
  return rows;
}

std::shared_ptr<const Feature> cloud_manage_feature() { return std::make_shared<CloudManageFeature>(); }

Json chat_send_options(const Json& command) {
  const Json* media = json::member_ptr(command, "media");
  if (!media || !media->is_string()) return nullptr;
  Json options = Json::object();
  for (const char* key : {"media", "duration", "wave"}) {
    if (const Json* v = json::member_ptr(command, key)) options[key] = *v;
  }
  return options;
}

asio::awaitable<Status> send_into_chat(Link node, std::string contact, fs::path path, Json options) {
  const auto* files = node->published<ChatFilesSendApi>();
  if (!files) co_return fail(ErrorKind::kUnsupported, "{}", kChatMissingText);
  co_return co_await files->send(node, std::move(contact), std::move(path), std::move(options));
}

}  // namespace korvel
