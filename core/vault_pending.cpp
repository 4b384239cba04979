/*
 * Keeps a queue on disk of files waiting to enter the vault and imports them into it. Each item is
 * a folder of its own holding the bytes in "data" and their description in "meta.json". Adding
 * writes "meta.json" last, so its presence marks a complete item, and both counting and importing
 * rely on that. Importing hands each complete item to the vault and deletes its folder only after
 * the vault has returned an entry. Imports of one queue within the process go through a shared
 * gate, so two walks never handle the same item at once.
 */
#include "core/vault_pending.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/crypto.h"
#include "core/file_copy.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMetaMaxBytes = 64 * 1024;  // a real one is a few hundred bytes

// A folder of ours that holds plain user files: created, and kept at 0700.
Status ensure_owner_only_dir(const fs::path& dir) {
  TRY(ensure_private_dir(dir));
  // The mask takes in the setuid, setgid and sticky bits too, so 02700 is reset to 0700 just as
  // 0755 is.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(Error::from_errno(errno, "не закрыть папку " + path_to_text(dir)));
  }
  return {};
}

// 16 random bytes give a 32-digit hex name, so concurrent adds need no shared counter or lock to
// stay apart.
std::string item_name() {
  std::array<uint8_t, 16> raw;
  random_bytes(raw);
  return hex_encode(raw);
}

Status copy_into(const fs::path& from, const fs::path& to) {
  // Only a regular file, checked without waiting on it (a FIFO would hold the caller).
  TRY(check_readable_file(from));
  std::error_code ec;
  // With copy_options::none an existing target is an error, not overwritten.
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "не скопировать " + path_to_text(from)));
  return {};
}

// Overlapping imports of one queue: the one that runs takes the work of the others.
struct ImportGate {
  // Guards both flags below; it is not held during a walk, so late callers return without waiting.
  std::mutex mu;
  bool running = false;
  bool again = false;
};

// Gates are keyed by the queue's path, so separate Vault objects over one folder share a gate.
// Entries stay in the map for the life of the process.
std::shared_ptr<ImportGate> gate_of(const fs::path& queue) {
  static std::mutex registry_mu;
  static std::map<std::string, std::shared_ptr<ImportGate>> gates;
  std::lock_guard lock(registry_mu);
  auto& gate = gates[queue.string()];
  if (!gate) gate = std::make_shared<ImportGate>();
  return gate;
}

// One walk over the queue.
void import_once(const std::shared_ptr<Vault>& v, std::vector<Entry>& stored) {
  std::error_code ec;
  // A queue folder that does not exist sets ec, and the loop ends at once as for an empty queue.
  for (fs::directory_iterator it(v->pending_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& item = *it;
    const fs::path meta_path = item.path() / "meta.json";
    auto text = read_file(meta_path, kMetaMaxBytes);
    if (!text) {
      // An item still being added has no meta.json yet; anything else is worth a line.
      if (text.error().sys_errno() != ENOENT && text.error().sys_errno() != ENOTDIR) {
        v->env().log(fmt::format("tarni: файл из очереди не прочитан: {:#}", text.error()));
      }
      continue;
    }
    auto meta = file_meta_from_text(*text);
    if (!meta) {
      v->env().log(fmt::format("tarni: файл из очереди не прочитан: {}: {:#}", path_to_text(meta_path), meta.error()));
      continue;
    }
    auto entry = vault_file_import(v, item.path() / "data", std::move(*meta));
    if (!entry) {
      v->env().log(fmt::format("tarni: файл из очереди не перенесён: {:#}", entry.error()));
      // The item stays on disk, so the next import tries it again.
      continue;
    }
    std::error_code ignored;
    fs::remove_all(item.path(), ignored);
    stored.push_back(std::move(*entry));
  }
}

}  // namespace

std::string file_meta_to_text(const FileMeta& meta) {
  json::OrderedJson j = json::OrderedJson::object();
  j["name"] = meta.name;
  j["download"] = meta.download;
  j["url"] = meta.url;
  j["mime"] = meta.mime;
  // Left out when empty; reading fills the same empty string back in.
  if (!meta.sub.empty()) j["sub"] = meta.sub;
  if (!meta.album.empty()) j["album"] = meta.album;
  return json::dump_compact(j);
}

Result<FileMeta> file_meta_from_text(std::string_view text) {
  json::OrderedJson doc = TRY(json::parse_ordered(text));
  auto r = TRY(json::OrderedReader::over(doc));
  FileMeta m;
  // The one required field: {"name":"a.txt"} alone reads as download false and the rest empty.
  m.name = TRY(r.text("name"));
  m.download = TRY(r.boolean_or("download", false));
  m.url = TRY(r.text_or("url", ""));
  m.mime = TRY(r.text_or("mime", ""));
  m.sub = TRY(r.text_or("sub", ""));
  m.album = TRY(r.text_or("album", ""));
  return m;
}

Status vault_pending_add(const Vault& v, const fs::path& source, const FileMeta& meta, bool move) {
  TRY(ensure_owner_only_dir(v.pending_dir()));
  const fs::path item = v.pending_dir() / item_name();
  TRY(ensure_owner_only_dir(item));
  const fs::path data = item / "data";
  const auto drop_item = [&] {
    std::error_code ignored;
    fs::remove_all(item, ignored);
  };

  bool renamed = false;
  if (move) {
    std::error_code ec;
    // A rename fails across filesystems, for one; the copy below then takes over.
    fs::rename(source, data, ec);
    renamed = !ec;
  }
  if (!renamed) {
    if (Status s = copy_into(source, data); !s) {
      drop_item();
      return s;
    }
  }

  if (Status s = write_file_atomic(item / "meta.json", file_meta_to_text(meta), 0600); !s) {
    if (renamed) {
      std::error_code ec;
      fs::rename(data, source, ec);
      if (ec) {
        // The data stays in the item rather than being lost; say where it is.
        v.env().log(fmt::format("tarni: файл не поставлен в очередь и не возвращён на место, он в {}",
                                path_to_text(data)));
        return s;
      }
    }
    drop_item();
    return s;
  }

  // A copy made in place of a move: the source goes only now that the item is complete.
  if (move && !renamed) {
    std::error_code ignored;
    fs::remove(source, ignored);
  }
  return {};
}

// Looks only for a regular meta.json and does not parse it, so an item that import keeps skipping
// as unreadable is still counted.
uint64_t vault_pending_count(const Vault& v) {
  std::error_code ec;
  uint64_t n = 0;
  for (fs::directory_iterator it(v.pending_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::stat((it->path() / "meta.json").c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++n;
  }
  return n;
}

// Returns the entries this call stored. A call that finds an import running returns an empty list
// at once, and its items appear in the running call's result: if B arrives while A walks, A walks
// a second time and returns what both walks stored.
std::vector<Entry> vault_pending_import(const std::shared_ptr<Vault>& v) {
  std::vector<Entry> stored;
  const auto gate = gate_of(v->pending_dir());
  {
    std::lock_guard lock(gate->mu);
    if (gate->running) {
      gate->again = true;
      return stored;
    }
    gate->running = true;
  }
  for (;;) {
    import_once(v, stored);
    std::lock_guard lock(gate->mu);
    // Tested under the same lock that clears `running`: otherwise a caller could set `again` just
    // after the test, and nobody would walk for it.
    if (!gate->again) {
      gate->running = false;
      return stored;
    }
    // However many callers came during the last walk, one more walk serves them all.
    gate->again = false;
  }
}

Result<fs::path> vault_send_dir(const Vault& v, std::string_view name) {
  if (!is_plain_file_name(name)) return fail(ErrorKind::kInvalid, "неверное имя папки «{}»", echo_cut(name));
  // A sibling of the queue folder, so walks over the queue never meet it.
  const fs::path send = v.pending_dir().parent_path() / "tarni-send";
  TRY(ensure_owner_only_dir(send));
  const fs::path dir = send / std::string(name);
  TRY(ensure_owner_only_dir(dir));
  return dir;
}

}  // namespace korvel
