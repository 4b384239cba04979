// The commands on files of the local Cloud: the downloads list and deleting one file here
// and its copies on the storage devices.
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/file_items.h"
#include "core/link/node.h"
#include "core/link/send_file.h"
#include "core/link/ui_events.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "core/vault_files.h"
#include "core/vault_pending.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud/import_commands.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

struct TarniDeleteArgs {
  std::string id;
  static constexpr auto fields() { return std::tuple{arg::text("id", &TarniDeleteArgs::id)}; }
};
constexpr std::size_t kDownloadsShown = 500;

Result<std::optional<Entry>> remove_entry(std::shared_ptr<Vault> vault, std::string id) {
  return vault_file_remove(*vault, id);
}

// The copies of a removed file on the devices that hold one, one after the other.
asio::awaitable<void> delete_copies(Link node, Entry entry) {
  const std::string me = own_id(*node);
  for (const std::string& device : entry.done) {
    const auto named = entry.remote.find(device);
    const std::string name = named != entry.remote.end() ? named->second : entry.name;
    if (device == me) {
      std::vector<std::string> names(1, name);
      cloud_delete_local(*node, names, device_name(*node));
      continue;
    }
    Json request = Json::object();
    request["t"] = "delete";
    request["names"] = Json::array();
    request["names"].push_back(name);
    auto answer = co_await send_file(node, device, std::move(request));
    if (!answer) {
      emit_error(*node, fmt::format("«{}»: копия «{}» не удалена: {:#}", device_name_of(*node, device), entry.name,
                                    answer.error()));
      node->emit(CopyLeft{device, name});
    }
  }
}

asio::awaitable<void> tarni_delete_of(std::shared_ptr<LinkControl> control, std::string id) {
  Link node = link_node_of(control);
  if (!node) co_return;
  co_await tarni_delete_task(node, std::move(id));
}

Status handle_tarni_delete(CommandCall& call, const TarniDeleteArgs& a) {
  std::string id = a.id;
  return with_link(call.state, "tarni_delete", [id](std::shared_ptr<LinkControl> control) {
    return tarni_delete_of(std::move(control), id);
  });
}

Status handle_tarni_downloads(CommandCall& call) {
  Link node = link_node_of(call.link);
  if (!node) return fail(unsupported_command(call.name));
  call.emit(tarni_downloads_list(*node));
  return {};
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      {"device_scan", kBoth, kSilent, {CMD()}, handle_device_scan},
      typed_row<TarniDeleteArgs, handle_tarni_delete>("tarni_delete", kBoth, kLong),
      {"tarni_downloads", kBoth, kShort, {}, handle_tarni_downloads},
  };
}

}  // namespace

void emit_tarni_changed(LinkNode& node) { emit_ui_event(node, Json{{"type", "tarni"}, {"kind", "changed"}}); }

Json tarni_downloads_list(LinkNode& node) {
  const std::vector<Entry> entries = vault_files_sorted(*node.vault);
  std::size_t remaining = kDownloadsShown;
  auto items = download_item_json(entries, [&](const std::string& id) { return device_name_of(node, id); }, remaining);
  return Json{{"type", "tarni"},
              {"kind", "downloads"},
              {"items", std::move(items)},
              {"open", vault_is_open(*node.vault)},
              {"pending", vault_pending_count(*node.vault)}};
}

asio::awaitable<void> tarni_delete_task(Link node, std::string id) {
  Result<std::optional<Entry>> removed = co_await run_blocking(remove_entry, node->vault, std::move(id));
  if (!removed) {
    emit_error(*node, fmt::format("Не удалено: {:#}", removed.error()));
  } else if (*removed) {
    Entry entry = std::move(**removed);
    node->env->journal("cloud", fmt::format("Удалён из Облака: «{}»", entry.name), "");
    co_await delete_copies(node, std::move(entry));
    emit_tarni_changed(*node);
  }
  emit_ui_event(*node, tarni_downloads_list(*node));
}

std::span<const CommandRow> vault_files_command_rows() {
  static const std::vector<CommandRow> rows = build_rows();
  return rows;
}

}  // namespace korvel
