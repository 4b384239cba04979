// Opening Cloud files: a plain copy under the open folder, then "open_path" for the host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/ui_events.h"
#include "core/mime.h"
#include "core/vault_content.h"
#include "core/vault_files.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_browse/cloud_browse.h"
#include "features/cloud_nodes/cloud_nodes.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr mode_t kOpenDirMode = 0700;
constexpr mode_t kOpenFileMode = 0600;

// Works on the text of the path: "/d/cache/open/../x" becomes "/d/cache/x", but symbolic links are
// not resolved. If no absolute path can be formed, the given path is normalised as it is.
fs::path normal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

void emit_open(LinkNode& node, const fs::path& path, std::string mime) {
  // A file name may hold bytes that are not valid UTF-8, and the JSON library throws when it
  // serialises such a string.
  emit_ui_event(node, Json{{"type", "open_path"}, {"path", utf8_sanitize(path.string())}, {"mime", std::move(mime)}});
}

void emit_not_opened(LinkNode& node, const Error& e) { emit_error(node, fmt::format("Файл не открыт: {:#}", e)); }

// Runs on a blocking thread. The folder is made private before the decrypted content is written,
// so the file lies behind an owner-only folder even before its own mode is narrowed.
Status decrypt_job(Link node, std::string id, fs::path dest) {
  if (Status made = open_cache_make_dir(*node, dest.parent_path()); !made) return made;
  if (Status read = vault_file_read(*node->vault, id, dest); !read) return read;
  if (::chmod(dest.c_str(), kOpenFileMode) != 0) return fail(Error::from_errno(errno, "права файла"));
  return {};
}

Status chmod_job(fs::path path) {
  if (::chmod(path.c_str(), kOpenFileMode) != 0) return fail(Error::from_errno(errno, "права файла"));
  return {};
}

}  // namespace

fs::path open_cache_dir(const LinkNode& node) { return node.data_dir / "cache" / "open"; }


bool inside_open_cache(const LinkNode& node, const fs::path& path) { return inside_open_cache_of(node.data_dir, path); }

// Both sides are normalised before the comparison, so ".." parts cannot make an outside path look
// like an inner one. The open folder itself does not count as inside, which is why
// open_cache_make_dir compares with it separately.
bool inside_open_cache_of(const fs::path& data_dir, const fs::path& path) {
  return path_strictly_inside(normal(path), normal(data_dir / "cache" / "open"));
}

// Makes `dir` and the levels above it up to the cache folder, and accepts only the open folder or
// something below it. Calling it again for existing folders is fine and corrects their mode.
Status open_cache_make_dir(const LinkNode& node, const fs::path& dir) {
  if (dir != open_cache_dir(node) && !inside_open_cache(node, dir)) {
    return fail(ErrorKind::kDenied, "папка {} вне папки открытых файлов", path_to_text(dir));
  }
  // Normalised because the loop below finds its end by comparing paths. This folder and its
  // parents are created with default permissions; only the levels under it are narrowed.
  const fs::path cache = (node.data_dir / "cache").lexically_normal();
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return fail(Error::from_errno(ec.value(), fmt::format("не создать папку {}", path_to_text(cache))));
  // Every level from the open folder down is made, or narrowed, to the owner alone.
  std::vector<fs::path> levels;
  // Collects the levels from the deepest upwards. For "/d/cache/open/ab" they are
  // "/d/cache/open/ab" and "/d/cache/open", and the reversed walk then makes "open" before "ab".
  // The tests for an empty path and for the root end the loop if the cache folder is never met.
  for (fs::path p = dir.lexically_normal(); p != cache && !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    levels.push_back(p);
  }
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    // An existing entry is accepted at this point; whether it is a folder is decided by the check
    // that follows.
    if (::mkdir(it->c_str(), kOpenDirMode) != 0 && errno != EEXIST) {
      return fail(Error::from_errno(errno, fmt::format("не создать папку {}", path_to_text(*it))));
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of a folder is refused even if it
    // points to a folder.
    if (::lstat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail(ErrorKind::kIo, "{} — не папка", path_to_text(*it));
    }
    // Covers a folder left with wider rights as well as a new one whose mode the process umask
    // reduced.
    if ((st.st_mode & 0777) != kOpenDirMode && ::chmod(it->c_str(), kOpenDirMode) != 0) {
      return fail(Error::from_errno(errno, fmt::format("права папки {}", path_to_text(*it))));
    }
  }
  return {};
}

// Gets the file as a local path, checks where that path lies, and ends with one event: either
// "open_path" or an error. Exceptions are turned into the same error result as ordinary failures.
asio::awaitable<void> cloud_open_file(Link node, std::string device, std::string name) {
  Result<fs::path> path = fail(ErrorKind::kOther, "");
  try {
    if (device == own_id(*node)) {
      // A file of this device's Cloud folder opens as itself; one of its encrypted Cloud
      // as a copy decrypted into the open folder.
      path = co_await fetch_file(node, device, name);
    } else {
      // The fetch puts its copy under the open folder; its folders are made private first.
      const fs::path dir = open_cache_dir(*node) / utf8_cut(device, 10);
      Status made = co_await run_blocking(
          [](Link n, fs::path d) { return open_cache_make_dir(*n, d); }, node, dir);
      if (!made) {
        path = fail(std::move(made).error());
      } else {
        path = co_await fetch_file(node, device, name);
        if (path) {
          // If the mode cannot be narrowed, the fetched copy counts as failed and is not opened.
          if (Status narrowed = co_await run_blocking(chmod_job, *path); !narrowed) path = fail(std::move(narrowed).error());
        }
      }
    }
  } catch (const std::exception& e) {
    path = fail(ErrorKind::kOther, "{}", e.what());
  }
  if (!path) {
    emit_not_opened(*node, path.error());
    co_return;
  }
  // Outside the open folder only one path is accepted: the exact place of this file in this
  // device's own Cloud folder. Anything else that fetch_file returns must lie under the open
  // folder.
  const bool own_cloud_file = device == own_id(*node) && cloud_file_path(node->cloud_dir, name) == *path;
  if (!own_cloud_file && !inside_open_cache(*node, *path)) {
    emit_not_opened(*node, Error(ErrorKind::kDenied, "путь вне папки открытых файлов"));
    co_return;
  }
  emit_open(*node, *path, mime_for_name(path->filename().string()));
}

// Opens a vault entry from its content here if there is any, and otherwise from the first device
// listed in `done`. An unknown id and a closed vault give the same "no entry" message.
asio::awaitable<void> cloud_find_and_open(Link node, std::string id) {
  // Used twice, since the entry can change while the decryption job runs. The captured references
  // stay valid across the waits because the parameters live in the coroutine frame.
  auto look = [&node, &id]() -> std::optional<Entry> {
    if (node->vault && vault_is_open(*node->vault) && vault_file_id_valid(id)) return vault_file_get(*node->vault, id);
    return std::nullopt;
  };
  std::optional<Entry> entry = look();
  if (!entry) {
    emit_error(*node, kNoEntryText);
    co_return;
  }
  if (entry->content) {
    // A folder per entry id keeps two entries with the same file name from overwriting each
    // other's copy.
    const fs::path dest = open_cache_dir(*node) / entry->id / safe_file_name(entry->name);
    Status done = fail(ErrorKind::kOther, "");
    try {
      done = co_await run_blocking(decrypt_job, node, entry->id, dest);
    } catch (const std::exception& e) {
      done = fail(ErrorKind::kOther, "{}", e.what());
    }
    if (done) {
      emit_open(*node, dest, entry->mime.empty() ? mime_for_name(dest.filename().string()) : entry->mime);
      co_return;
    }
    // The content can move to a storage device between the look and the read: the entry,
    // read again, then names the device that holds it now, and the file opens from there
    // instead of failing for content that still exists.
    std::optional<Entry> again = look();
    // If the entry still has its content here, the failure was a real one and the first error is
    // reported. The same happens if the entry is gone.
    if (!again || again->content) {
      emit_not_opened(*node, done.error());
      co_return;
    }
    entry = std::move(again);
  }
  // Must come before front() below, which is undefined for an empty list.
  if (entry->done.empty()) {
    emit_error(*node, kNowhereText);
    co_return;
  }
  const std::string device = entry->done.front();
  // The device may keep the file under another name. If the entry is "a.jpg" and `remote` has "a
  // (2).jpg" for this device, the second name is requested; without a record the entry's own name
  // is used.
  auto named = entry->remote.find(device);
  co_await cloud_open_file(node, device, named != entry->remote.end() ? named->second : entry->name);
}

}  // namespace korvel
