/*
 * Keeps a node's two tab records on disk and its pictures in a folder where each file is named by
 * the digest of its bytes. Loading fills the records once, and saving copies a record under its
 * lock and writes it with the lock released. An uploaded picture passes tabs_blob_check, gets its
 * name from there and is written only if that name is not present yet. tabs_cleanup later gathers
 * the hashes that the records still refer to and deletes the old files outside that list.
 */
#include "features/tabs/tabs_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/blake3.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/link/loaders.h"
#include "core/link/state_writer.h"
#include "core/picture.h"
#include "features/tabs/tabs_sets.h"

namespace korvel {

// The checks run from cheap to costly: kind, size, signature, then the dimensions. The returned
// side is the larger one, so a 64×32 icon gives 64.
Result<TabBlob> tabs_blob_check(std::string_view kind, std::string_view bytes) {
  const bool icon = kind == "icon";
  if (!icon && kind != "snapshot") return fail(ErrorKind::kInvalid, "неизвестный вид файла «{}»", kind);
  // 1 MiB for an icon and 600 KiB for a snapshot.
  const size_t limit = icon ? 1'048'576 : 614'400;
  if (bytes.empty() || bytes.size() > limit) {
    return fail(ErrorKind::kLimit, "файл {} КБ — больше предела {} КБ", bytes.size() / 1024, limit / 1024);
  }
  const bool png = bytes.starts_with("\x89PNG\r\n\x1a\n");
  const bool jpeg = bytes.size() >= 3 && bytes.starts_with("\xFF\xD8\xFF");
  if (icon ? !png : !jpeg) return fail(ErrorKind::kInvalid, "ожидался {}", icon ? "Png" : "Jpeg");
  const PictureSize size = TRY(picture_header_size(bytes));
  const int w = size.width;
  const int h = size.height;
  const int max_side = icon ? 2048 : 8192;
  if (w < 1 || h < 1 || w > max_side || h > max_side) {
    return fail(ErrorKind::kInvalid, "картинка {}×{} вне пределов", w, h);
  }
  return TabBlob{blake3_hex(bytes), static_cast<uint32_t>(std::max(w, h))};
}

}  // namespace korvel

namespace korvel::tabs {
namespace {

namespace fs = std::filesystem;

// Through the one writer of state files: `copy` (the record, taken under its lock) runs
// again for a save that comes in meanwhile, so the newest record is written last.
template <typename Copy>
void save_record(const fs::path& path, Environment& env, Copy copy) {
  if (auto st = state_file_save(path, [&copy] { return json::dump_pretty(to_json(copy())); }); !st)
    env.log(fmt::format("tabs: файл {} не записан: {:#}", path.filename().string(), st.error()));
}

template <typename R>
R load_record(const fs::path& path, Environment& env) {
  return json_file_or_default<R>(
      path, [](std::string_view text) { return jrec::from_text<R>(text); }, R{}, nullptr, &env);
}

}  // namespace

void tabs_state_load(TabsState& state) {
  // Files are read into locals first and each lock is taken only for the move, so a slow disk
  // holds up nobody who waits for a record.
  Local local = load_record<Local>(state.data_dir / kLocalFile, *state.env);
  tabset_normalize(local.set);
  std::error_code ec;
  // The error is ignored: the file is normally absent.
  fs::remove(state.data_dir / kOldFile, ec);
  NodeStore store = load_record<NodeStore>(state.data_dir / kStoreFile, *state.env);
  {
    std::lock_guard lock(state.local_mu);
    state.local = std::move(local);
  }
  std::lock_guard lock(state.store_mu);
  state.store = std::move(store);
}

void tabs_local_save(TabsState& state) {
  // The returned copy is made before the guard is released, and it is turned into text afterwards.
  // The mutex is not recursive, so a caller must not hold local_mu here; the same goes for
  // store_mu in tabs_node_save.
  save_record(state.data_dir / kLocalFile, *state.env, [&state] {
    std::lock_guard lock(state.local_mu);
    return state.local;
  });
}

void tabs_node_save(TabsState& state) {
  save_record(state.data_dir / kStoreFile, *state.env, [&state] {
    std::lock_guard lock(state.store_mu);
    return state.store;
  });
}

std::optional<fs::path> tabs_blob_path(const fs::path& data_dir, std::string_view name) {
  if (!is_picture_name(name)) return std::nullopt;
  return data_dir / kBlobFolder / std::string(name);
}

bool tabs_blob_exists(const TabsState& state, std::string_view name) {
  auto path = tabs_blob_path(state.data_dir, name);
  std::error_code ec;
  // A status that cannot be read counts as absent, so tabs_blob_store then tries to write the
  // file.
  return path && fs::status(*path, ec).type() != fs::file_type::not_found && !ec;
}

std::optional<std::string> tabs_blob_read(const TabsState& state, std::string_view name) {
  auto path = tabs_blob_path(state.data_dir, name);
  if (!path) return std::nullopt;
  auto bytes = read_file(*path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Result<StoredBlob> tabs_blob_store(const TabsState& state, std::string_view kind, std::string_view bytes) {
  auto checked = TRY(tabs_blob_check(kind, bytes));
  auto path = tabs_blob_path(state.data_dir, checked.hash);
  if (!path) return fail(ErrorKind::kInvalid, "неверный хеш");
  StoredBlob out{checked.hash, checked.side};
  // The name is the digest of the bytes, so a file already under it has the same content and needs
  // no second write. The check above still runs, because the caller gets the side from it.
  if (tabs_blob_exists(state, checked.hash)) return out;
  // A peer's upload is answered with the top line: the folder goes to the cause only.
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) {
    const Error why = Error::from_errno(ec.value(), "не создать папку " + path_to_text(path->parent_path()));
    return fail(why.wrap("не создать папку файлов на устройстве"));
  }
  if (auto st = write_file_atomic(*path, bytes); !st) return fail(st.error().wrap("не сохранить файл на устройстве"));
  return out;
}

void tabs_blob_remove(const TabsState& state, std::string_view name) {
  auto path = tabs_blob_path(state.data_dir, name);
  std::error_code ec;
  if (path) fs::remove(*path, ec);
}

std::set<std::string> tabset_picture_hashes(const TabSet& set, bool icons, bool snapshots) {
  std::set<std::string> out;
  for (const auto& t : set.tabs) {
    if (icons)
      for (const auto& i : t.favicons) out.insert(i.hash);
    if (snapshots && t.snapshot) out.insert(t.snapshot->hash);
  }
  return out;
}

// Select, close and active operations carry no pictures and give an empty list.
std::vector<std::string> op_picture_hashes(const Op& op) {
  std::vector<std::string> out;
  auto icons = [&](const std::optional<std::vector<Icon>>& list) {
    if (list)
      for (const auto& i : *list) out.push_back(i.hash);
  };
  if (auto* o = std::get_if<OpOpen>(&op)) icons(o->favicons);
  if (auto* o = std::get_if<OpUpdate>(&op)) icons(o->favicons);
  if (auto* o = std::get_if<OpSnapshot>(&op)) out.push_back(o->hash);
  return out;
}

void tabs_cleanup(TabsState& state, const CleanupView& view) {
  {
    std::lock_guard lock(state.cleanup_mu);
    // A clock before the last clean-up counts as too soon, never as long after it.
    if (state.last_cleanup && (view.mono_now < *state.last_cleanup || view.mono_now - *state.last_cleanup < kCleanupEvery))
      return;
    // The time is noted before the work starts, so a second caller returns at once while the first
    // still runs. After a start at 100 s, a call at 130 s does nothing and one at 160 s runs.
    state.last_cleanup = view.mono_now;
  }
  std::set<std::string> used;
  std::set<std::string> own_snapshots;
  bool keep = false;
  {
    std::lock_guard lock(state.local_mu);
    // Off a storage device the own snapshots do not count as used at first, because the storage
    // devices hold them once they are delivered. `keep` brings them back below while a delivery is
    // still owed.
    used = tabset_picture_hashes(state.local.set, true, view.stationary);
    own_snapshots = tabset_picture_hashes(state.local.set, false, true);
    keep = state.local.offline || !state.local.pending.empty();
  }
  if (view.stationary) {
    bool removed = false;
    {
      std::lock_guard lock(state.store_mu);
      for (auto it = state.store.sets.begin(); it != state.store.sets.end();) {
        // The node's own set stays although its id need not be among the paired devices. A dropped
        // set adds nothing to `used`, so its pictures can go in this same pass.
        if (it->first != view.own_id && !view.own_devices.contains(it->first)) {
          it = state.store.sets.erase(it);
          removed = true;
          continue;
        }
        used.merge(tabset_picture_hashes(it->second, true, true));
        ++it;
      }
    }
    // Saving takes store_mu itself, so it has to wait until the block above has released it.
    if (removed) tabs_node_save(state);
  } else if (keep) {
    used.merge(own_snapshots);
  }
  std::error_code ec;
  fs::directory_iterator dir(state.data_dir / kBlobFolder, ec);
  // No folder means that no picture has been stored yet, and there is nothing to remove.
  if (ec) return;
  for (; dir != fs::directory_iterator(); dir.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *dir;
    const std::string name = entry.path().filename().string();
    if (used.contains(name)) continue;
    std::error_code tec;
    auto written = entry.last_write_time(tec);
    if (tec) continue;
    const auto at = std::chrono::file_clock::to_sys(written);
    // A picture arrives before the operation that refers to it (handle_op sends them in that
    // order), so a young file without a reference may still be about to get one. One written 9
    // minutes ago stays, one of 10 minutes goes. A date in the future would hold off the age test,
    // so such a file goes at once.
    if (at > view.wall_now || view.wall_now - at >= kUnreferencedAge) fs::remove(entry.path(), tec);
  }
}

}  // namespace korvel::tabs
