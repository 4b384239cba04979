// The "fc_" command layer, the family-Cloud code route and the interface the Cloud
// features use.
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/file_seal.h"
#include "core/link/common.h"
#include "core/link/seams.h"
#include "core/service/commands.h"
#include "core/vault_files.h"
#include "features/chat/chat.h"
#include "features/famcloud/famcloud.h"
#include "features/famcloud/famcloud_internal.h"
#include "features/home/home.h"

namespace korvel::famcloud {
namespace fs = std::filesystem;
namespace {

using Outcome = Result<std::optional<Json>>;

std::uint64_t quota_arg(const Json& cmd) { return json_u64(cmd, "quota_gb").value_or(0); }

std::vector<std::string> blobs_arg(const Json& cmd) {
  std::vector<std::string> out;
  if (!cmd.is_object()) return out;
  auto it = cmd.find("blobs");
  if (it == cmd.end() || !it->is_array()) return out;
  for (const Json& b : *it) {
    if (!b.is_string()) return {};
    out.push_back(b.get<std::string>());
  }
  return out;
}

Json fc_event(std::string_view kind, std::string_view id) { return Json{{"type", "fc"}, {"kind", kind}, {"id", id}}; }
Json toast(std::string_view text) { return Json{{"type", "toast"}, {"text", text}}; }

// A path below the data directory holds the core's own files; fc_put does not take them.
bool inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  const fs::path f = fs::weakly_canonical(folder, ec);
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

asio::awaitable<Outcome> offer(Link node, std::string id, std::string contact, std::string home) {
  std::string code;
  Json cloud;
  if (home.empty()) {
    auto parts_r = co_await offer_parts(node, id);
    if (!parts_r) co_return std::unexpected(std::move(parts_r).error());
    Json parts = std::move(*parts_r);
    code = json_text(parts, "ticket");
    cloud = parts.value("cloud", Json());
  } else {
    Json request{{"type", "fc_offer_parts"}, {"id", id}};
    auto answer_r = co_await home_request(node, home, std::move(request));
    if (!answer_r) co_return std::unexpected(std::move(answer_r).error());
    Json answer = std::move(*answer_r);
    std::tie(code, cloud) = CO_TRY(offer_from_home(answer));
  }
  ChatState* chat = node->feature_if<ChatState>();
  if (!chat) co_return fail(ErrorKind::kUnsupported, "отправка в Коммуникатор ещё не поддерживается в этой сборке");
  CO_TRY(chat_send_famcloud_offer(*chat, *node, contact, code, cloud));
  co_return std::optional<Json>(toast("Облако отправлено в Коммуникатор"));
}

}  // namespace

Result<std::pair<std::string, Json>> offer_from_home(const Json& answer) {
  const Json ev = answer.is_object() && answer.contains("ev") ? answer["ev"] : Json();
  std::string code = json_text(ev, "ticket");
  Json cloud = ev.is_object() && ev.contains("cloud") ? ev["cloud"] : Json();
  if (!trim_unicode_space(code).starts_with("endpoint") || code.find("?fc=") == std::string::npos || !cloud.is_object()) {
    return fail(ErrorKind::kRefused, "дом не прислал код Облака");
  }
  return std::pair{std::move(code), std::move(cloud)};
}

namespace {

asio::awaitable<Outcome> meta(Link node, std::string id, std::string blob, Json description) {
  Found f = CO_TRY(joined_find(*node, id));
  Json request{{"t", "meta"}, {"id", blob}, {"meta", famcloud_seal_meta(f.key, blob, description)}};
  if (auto r = co_await node_call(node, f.record, std::move(request)); !r) co_return std::unexpected(std::move(r).error());
  co_return std::optional<Json>();
}

asio::awaitable<void> command_task(Link node, std::string type, Json command) {
  Outcome out = co_await dispatch(node, std::move(type), std::move(command));
  if (!out) {
    emit_ui_event(*node, Json{{"type", "error"}, {"text", fmt::format("Облако для Семьи: {:#}", out.error())}});
  } else if (*out) {
    emit_ui_event(*node, std::move(**out));
  }
}

asio::awaitable<void> code_join_task(Link node, std::string code) {
  auto joined = co_await join(node, std::move(code));
  if (!joined) {
    emit_ui_event(*node, Json{{"type", "error"}, {"text", fmt::format("Облако для Семьи: {:#}", joined.error())}});
  } else {
    emit_ui_event(*node, toast(*joined));
  }
}

Status route_fc_code(CommandCall&, const Link& node, std::string text) {
  code_join_start(node, std::move(text));
  return {};
}

class Api final : public FamcloudApi {
 public:
  asio::awaitable<void> drain(Link node) const override { co_await famcloud::drain(std::move(node)); }
  bool any_joined(LinkNode& node) const override { return !joined_list(node).empty(); }
  bool all_usable_listed(LinkNode& node, const std::vector<std::string>& ids) const override {
    return famcloud::all_usable_listed(node, ids);
  }
  std::string node_label(LinkNode& node, std::string_view id) const override { return famcloud::node_label(node, id); }
  asio::awaitable<Result<fs::path>> fetch(Link node, std::string node_id, std::string name) const override {
    const fs::path base = fetch_dir(*node);
    co_return co_await fetch_to(std::move(node), std::move(node_id), std::move(name), base);
  }
  asio::awaitable<Result<std::string>> put(Link node, std::string cloud_id, std::string path) const override {
    co_return co_await famcloud::put(std::move(node), std::move(cloud_id), std::move(path), "", "");
  }
  asio::awaitable<Result<std::uint64_t>> delete_files(Link node, std::string node_id,
                                                      std::vector<std::string> names) const override {
    std::vector<std::string> ids;
    std::string cloud_id;
    for (const std::string& name : names) {
      auto ref_r = co_await open_file(node, node_id, name);
      if (!ref_r) co_return std::unexpected(std::move(ref_r).error());
      ObjectRef ref = std::move(*ref_r);
      cloud_id = ref.cloud_id;
      ids.push_back(ref.object_id);
    }
    if (ids.empty()) co_return 0;
    auto n = co_await delete_objects(node, cloud_id, std::move(ids));
    lists_forget(*node, cloud_id);
    co_return n;
  }
  asio::awaitable<std::vector<FamilyListing>> list_all(Link node, std::chrono::seconds limit) const override {
    std::vector<Listed> listed = co_await famcloud::list_all(node, limit);
    // The figures as the answers left them in the records.
    const std::vector<Joined> now = joined_load(*node);
    std::vector<FamilyListing> out;
    for (Listed& l : listed) {
      const Joined* j = &l.record;
      for (const Joined& r : now) {
        if (r.id == l.record.id) j = &r;
      }
      out.push_back({j->id, shown_name(j->node_name), j->quota, j->used, j->release, std::move(l.rows)});
    }
    co_return out;
  }
  Json rows_merge(LinkNode& node, Json first, Json second) const override {
    return famcloud::rows_merge(node, std::move(first), std::move(second));
  }
  std::vector<std::string> copies_of(LinkNode& node, const std::string& device, const std::string& name) const override {
    return famcloud::copies_of(node, device, name);
  }
  Json photo_rows(const Json& rows, std::size_t n) const override { return famcloud::photo_rows(rows, n); }
};

}  // namespace

asio::awaitable<Outcome> dispatch(Link node, std::string type, Json command) {
  const std::string id = json_text(command, "id");
  if (type == "fc_state") co_return std::optional<Json>(state_json(*node));
  if (type == "fc_grant") {
    const std::string made = CO_TRY(grant_create(*node, json_text(command, "contact"), json_text(command, "fid"),
                                                 json_text(command, "name"), quota_arg(command)));
    co_return std::optional<Json>(fc_event("granted", made));
  }
  if (type == "fc_quota") {
    CO_TRY(set_quota(*node, id, quota_arg(command)));
    co_return std::optional<Json>();
  }
  if (type == "fc_ticket") {
    auto ev_r = co_await ticket_task(node, id);
    if (!ev_r) co_return std::unexpected(std::move(ev_r).error());
    Json ev = std::move(*ev_r);
    co_return std::optional<Json>(std::move(ev));
  }
  if (type == "fc_device") {
    CO_TRY(drop_device(*node, id, json_text(command, "dev")));
    co_return std::optional<Json>();
  }
  if (type == "fc_release") {
    const bool done = CO_TRY(grant_release(*node, id));
    Json ev = fc_event("release", id);
    ev["done"] = done;
    co_return std::optional<Json>(std::move(ev));
  }
  if (type == "fc_release_cancel") {
    CO_TRY(release_cancel(*node, id));
    co_return std::optional<Json>();
  }
  if (type == "fc_offer") co_return co_await offer(node, id, json_text(command, "contact"), json_text(command, "node"));
  if (type == "fc_join") {
    auto text_r = co_await join(node, json_text(command, "code"));
    if (!text_r) co_return std::unexpected(std::move(text_r).error());
    const std::string text = std::move(*text_r);
    co_return std::optional<Json>(toast(text));
  }
  if (type == "fc_leave") {
    auto text_r = co_await leave(node, id);
    if (!text_r) co_return std::unexpected(std::move(text_r).error());
    const std::string text = std::move(*text_r);
    co_return std::optional<Json>(toast(text));
  }
  if (type == "fc_list") {
    auto rows_r = co_await list(node, id);
    if (!rows_r) co_return std::unexpected(std::move(rows_r).error());
    Json rows = std::move(*rows_r);
    Json ev = fc_event("list", id);
    ev["items"] = std::move(rows);
    co_return std::optional<Json>(std::move(ev));
  }
  if (type == "fc_put") {
    const std::string path = json_text(command, "path");
    if (path.empty()) co_return fail(ErrorKind::kInvalid, "не выбран файл");
    if (Status full = check_local_path(path); !full) co_return std::unexpected(std::move(full).error());
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(path), ec)) co_return fail(ErrorKind::kInvalid, "«{}» — не файл", echo_cut(path));
    if (inside(path, node->data_dir)) co_return fail(ErrorKind::kDenied, "файлы из папки данных Korvel не выкладываются");
    auto blob_r = co_await put(node, id, path, json_text(command, "name"), "");
    if (!blob_r) co_return std::unexpected(std::move(blob_r).error());
    const std::string blob = std::move(*blob_r);
    Json ev = fc_event("put", id);
    ev["blob"] = blob;
    co_return std::optional<Json>(std::move(ev));
  }
  if (type == "fc_get") {
    const std::string name = safe_file_name(json_text(command, "name"));
    const fs::path dest = open_dir(*node) / name;
    const std::string blob = json_text(command, "blob");
    if (auto r = co_await get(node, id, blob, dest); !r) co_return std::unexpected(std::move(r).error());
    Json ev = fc_event("got", id);
    ev["blob"] = blob;
    ev["name"] = name;
    ev["path"] = path_to_text(dest);
    co_return std::optional<Json>(std::move(ev));
  }
  if (type == "fc_del") {
    std::vector<std::string> blobs = blobs_arg(command);
    auto n_r = co_await delete_objects(node, id, blobs);
    if (!n_r) co_return std::unexpected(std::move(n_r).error());
    const std::uint64_t n = std::move(*n_r);
    Json ev = fc_event("deleted", id);
    ev["blobs"] = blobs;
    ev["n"] = n;
    co_return std::optional<Json>(std::move(ev));
  }
  if (type == "fc_meta") {
    const Json description = command.is_object() && command.contains("meta") ? command["meta"] : Json();
    co_return co_await meta(node, id, json_text(command, "blob"), description);
  }
  if (type == "fc_refresh") {
    if (auto r = co_await refresh(node, id); !r) co_return std::unexpected(std::move(r).error());
    co_return std::optional<Json>();
  }
  co_return fail(ErrorKind::kInvalid, "неизвестная команда «{}»", echo_cut(type));
}

void command_start(const Link& node, std::string type, Json command) {
  spawn(node->executor, command_task(node, std::move(type), std::move(command)), "fc command");
}

void code_join_start(const Link& node, std::string code) {
  spawn(node->executor, code_join_task(node, std::move(code)), "fc code join");
}

namespace {

// What the kernel asks of this layer: the "fc_" commands and the storage nodes' labels.
class KernelCommands final : public PrefixCommandRunner {
 public:
  void start(const Link& node, std::string type, Json command) const override {
    command_start(node, std::move(type), std::move(command));
  }
};
class KernelLabels final : public StorageNodeLabels {
 public:
  std::string label(LinkNode& node, std::string_view id) const override { return node_label(node, id); }
};

}  // namespace

void publish_api(FeatureSetup& setup) {
  setup.publish<FamcloudApi>(std::make_shared<Api>());
  setup.publish<PrefixCommandRunner>(std::make_shared<KernelCommands>());
  setup.publish<StorageNodeLabels>(std::make_shared<KernelLabels>());
  setup.add_code_route(FeatureCodeRoute{"?fc=", route_fc_code});
}

}  // namespace korvel::famcloud

namespace korvel {

std::span<const CommandRow> famcloud_commands() {
  using namespace rows;
  static const std::vector<CommandRow> kRows = [] {
    std::vector<CommandRow> out;
    for (std::string_view name :
         {"fc_state", "fc_grant", "fc_quota", "fc_ticket", "fc_device", "fc_release", "fc_release_cancel", "fc_offer",
          "fc_join", "fc_leave", "fc_list", "fc_put", "fc_get", "fc_del", "fc_meta", "fc_refresh"}) {
      out.push_back({name, kBoth, kShort, {CMD()}});
    }
    return out;
  }();
  return kRows;
}

}  // namespace korvel
