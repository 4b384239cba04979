// The command "device_scan": the listing of the home folder's folders, the move of the
// chosen ones into the Cloud and the stop request; and the world the imports work in.
#include <sys/statvfs.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "core/link/node.h"
#include "core/link/ui_events.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/vault_content.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud/cloud_ports.h"
#include "features/cloud/import_commands.h"
#include "features/cloud/import_run.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Given both to try_begin and to import_run, so the state shown and the journal name the run
// alike.
constexpr std::string_view kMoveTitle = "Перенос с компьютера";

// False without a vault or on a failed import; import_run then counts the file as failed and
// leaves the original on disk.
bool save_into_vault(const Link& node, const fs::path& file) {
  if (!node->vault) return false;
  FileMeta meta;
  meta.name = file.filename().string();
  return vault_file_import(node->vault, file, std::move(meta)).has_value();
}

// The listing job of the "scan" operation, on the blocking pool.
std::vector<ScanDir> list_folders(std::vector<fs::path> roots, std::shared_ptr<Environment> env) {
  return scan_list_folders(roots, env->variables());
}

// The flag beside each folder says whether to descend into it; ImportScan::chosen clears it for
// the home folder.
std::vector<ImportFile> collect_chosen(std::vector<std::pair<ScanDir, bool>> chosen, std::vector<fs::path> roots) {
  std::vector<std::pair<fs::path, bool>> folders;
  for (const auto& [dir, recursive] : chosen) folders.emplace_back(dir.path, recursive);
  return scan_roots_task(folders, roots);
}

ImportCounts run_import(std::vector<ImportFile> files, Link node) {
  // Moves with progress on, which is right only because start_task has already claimed the run
  // with try_begin.
  return import_run(files, kMoveTitle, true, true, import_world(node));
}

// One ImportScan per node: the listing, the move, the stop request and the imports through
// import_world all meet in it, and its own mutex guards it.
ImportScan& scan_of(LinkNode& node) { return node.feature<CloudState>().import_scan; }

asio::awaitable<void> scan_task(Link node) {
  ImportScan& scan = scan_of(*node);
  // Refused while a listing or an import runs; the request then ends without an event.
  if (!scan.listing_begin()) co_return;
  emit_ui_event(*node, scan.state_json());
  std::vector<ScanDir> dirs = co_await run_blocking(list_folders, scan_exclusion_roots(*node), node->env);
  scan.listing_end(std::move(dirs));
  emit_ui_event(*node, scan.state_json());
}

asio::awaitable<void> start_task(Link node, std::vector<std::string> wanted) {
  ImportScan& scan = scan_of(*node);
  // Must precede try_begin, since `chosen` returns nothing once a run is marked as running. An
  // empty choice therefore ends here without claiming the run.
  auto chosen = scan.chosen(wanted, home_folder(node->env->variables()));
  if (chosen.empty()) co_return;
  if (!scan.try_begin(kMoveTitle, "Собираю список файлов…")) co_return;
  emit_ui_event(*node, scan.state_json());
  std::vector<ImportFile> files = co_await run_blocking(collect_chosen, std::move(chosen), scan_exclusion_roots(*node));
  if (files.empty()) {
    // import_run is not reached on this path, so the run has to be released here, or later
    // listings and imports would be refused.
    scan.finish("Подходящих файлов не нашлось.");
    emit_ui_event(*node, scan.state_json());
    co_return;
  }
  (void)co_await run_blocking(run_import, std::move(files), node);
  // The listing's counts describe files that have just been moved. import_run's last event still
  // carried those folders, hence one more event after clearing.
  scan.dirs_clear();
  emit_ui_event(*node, scan.state_json());
}

}  // namespace

ImportWorld import_world(const Link& node) {
  ImportWorld w;
  // A plain pointer into the node. The closures below hold the node by value and so keep it alive
  // as long as this world exists.
  w.scan = &scan_of(*node);
  w.env = node->env;
  // Through the Cloud across devices where it is built, so that the storage setting decides
  // where the file lands; else into this device's encrypted Cloud.
  w.save = [node](const fs::path& file, const std::string& batch) {
    // Looked up on each call, so a service published later is picked up by a run already under
    // way.
    if (const CloudSaveApi* cloud = node->published<CloudSaveApi>()) return cloud->save_blocking(node, file, batch);
    return save_into_vault(node, file);
  };
  w.available = [node]() -> std::optional<uint64_t> {
    std::error_code ec;
    const fs::path where = fs::is_directory(node->cloud_dir, ec) ? node->cloud_dir : node->data_dir;
    struct statvfs st {};
    // No value makes import_run skip its space check instead of stopping the move.
    if (::statvfs(where.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4,096,000. The cast comes first to multiply in 64 bits.
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  };
  w.refresh = [node] {
    emit_tarni_changed(*node);
    if (const CloudSaveApi* cloud = node->published<CloudSaveApi>()) cloud->saved(node);
  };
  w.bulk = [node](bool on) {
    if (const CloudSaveApi* cloud = node->published<CloudSaveApi>()) cloud->bulk(node, on);
  };
  w.error = [node](std::string text) { emit_error(*node, text); };
  w.ui_event = [node](Json event) { emit_ui_event(*node, std::move(event)); };
  return w;
}

Status handle_device_scan(CommandCall& call) {
  Link node = link_node_of(call.link);
  if (!node) return {};
  // A command that is no object, or has no "op", yields null, which matches none of the names
  // below and so just reports the state.
  const Json op = call.command.is_object() ? call.command.value("op", Json()) : Json();
  if (op == "scan") {
    spawn(node->executor, scan_task(node), "device scan");
  } else if (op == "start") {
    std::vector<std::string> wanted;
    if (call.command.contains("dirs") && call.command["dirs"].is_array()) {
      for (const Json& d : call.command["dirs"]) {
        // Entries that aren't text are skipped; with none left start_task finds nothing chosen and
        // ends quietly.
        if (d.is_string()) wanted.push_back(d.get<std::string>());
      }
    }
    spawn(node->executor, start_task(node, std::move(wanted)), "device scan move");
  } else if (op == "stop") {
    // Sets a flag that import_run looks at before each file, so a file being saved is still
    // finished.
    scan_of(*node).stop_request();
    emit_ui_event(*node, scan_of(*node).state_json());
  } else {
    emit_ui_event(*node, scan_of(*node).state_json());
  }
  return {};
}

}  // namespace korvel
