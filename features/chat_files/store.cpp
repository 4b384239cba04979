// The chat-files folders, the lookup of a file message, the purge of old outgoing copies
// and the event that asks the host to open a file.
#include <fcntl.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/link/node.h"
#include "core/link/ui_events.h"
#include "core/mime.h"
#include "core/vault_files.h"
#include "features/chat/chat.h"
#include "features/chat_files/chat_files.h"
#include "features/chat_files/chat_files_internal.h"
#include "features/cloud/cloud.h"
#include "features/cloud_browse/cloud_browse.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr auto kOutKeep = std::chrono::seconds(1209600);  // 14 days; exactly 14 days stays

// Both paths are resolved first, links and ".." included, then compared part by part rather than
// as text: with root /a/open, /a/open/x passes and /a/open2/x does not, though the strings share a
// prefix. A path that cannot be resolved counts as outside.
bool inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto a = r.begin();
  auto b = p.begin();
  for (; a != r.end(); ++a, ++b) {
    if (b == p.end() || *a != *b) return false;
  }
  // Parts of the path must remain after the root's, so the root itself is not inside.
  return b != p.end();
}

}  // namespace

namespace chatfiles {

bool id_names_file(std::string_view id) { return chat_valid_id(id); }

Status check_file_id(std::string_view id) {
  if (!id_names_file(id)) return fail(ErrorKind::kInvalid, "сообщение без id");
  return {};
}

// True goes to the caller that put the id in; a second caller gets false until running_remove
// takes it out. Without the feature's state the answer is false too, so no work starts that could
// not be tracked.
bool running_add(LinkNode& node, std::string_view id) {
  ChatFilesState* st = chat_files_state(node);
  if (!st) return false;
  std::lock_guard lock(st->running_mu);
  return st->running.emplace(id).second;
}

void running_remove(LinkNode& node, std::string_view id) {
  ChatFilesState* st = chat_files_state(node);
  if (!st) return;
  std::lock_guard lock(st->running_mu);
  st->running.erase(std::string(id));
}

// A node where no Cloud is published answers as one whose Cloud does not open.
bool cloud_opens(LinkNode& node) {
  const auto* cloud = node.published<CloudApi>();
  return cloud && cloud->ensure_open(node);
}

std::string cloud_closed_text(LinkNode& node) {
  const auto* cloud = node.published<CloudApi>();
  return cloud ? cloud->closed_reason(node) : std::string(kClosedPinText);
}

bool cloud_plain_name(LinkNode& node, std::string_view name) {
  const auto* cloud = node.published<CloudApi>();
  return cloud && cloud->name_plain(name);
}

}  // namespace chatfiles

fs::path chatfile_out_dir(const LinkNode& node) { return node.data_dir / "chat_files" / "out"; }

fs::path chatfile_in_dir(const LinkNode& node) { return node.data_dir / "chat_files" / "in"; }

fs::path chatfile_part_path(const LinkNode& node, std::string_view msg_id) {
  return chatfile_in_dir(node) / (std::string(msg_id) + ".part");
}

Result<Json> chat_find_file_message(LinkNode& node, std::string_view contact, std::string_view msg_id) {
  // The id is checked before the chat is read, and chatfile_open_for_peer joins the same id to a
  // folder path only after this lookup succeeded, so the check must stay on this path.
  TRY(chatfiles::check_file_id(msg_id));
  ChatState* chat = chat_of(node);
  if (!chat) return fail(ErrorKind::kUnsupported, "переписка ещё не поддерживается в этой сборке");
  Json doc = TRY(chat_load(*chat, contact));
  if (const Json* list = chatfiles::member(doc, "messages"); list && list->is_array()) {
    for (const Json& m : *list) {
      // The kind must match as well as the id: a text message of that id is passed over and the
      // search goes on.
      if (chatfiles::text_or_empty(m, "id") == msg_id && chatfiles::text_or_empty(m, "kind") == "file") return m;
    }
  }
  return fail(ErrorKind::kNotFound, "сообщения с файлом нет");
}

// Age is judged by the file's modification time. A missing folder ends the purge quietly, and a
// file whose date cannot be read stays.
void chatfile_out_purge(const fs::path& out_dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(out_dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code e2;
    const auto written = fs::last_write_time(entry.path(), e2);
    if (e2) continue;
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before it is compared with `now`.
    const auto at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written));
    if (at > now) continue;
    if (now - at > kOutKeep) fs::remove(entry.path(), e2);
  }
}

// The suffix is added to the whole name, "x.part" giving "x.part.done", which is the ending
// chatfile_drop_set_aside looks for; change both together. A plain ".part" is left alone there.
fs::path chatfile_set_aside_path(const fs::path& part) { return part.string() + ".done"; }

void chatfile_drop_set_aside(const fs::path& in_dir) {
  std::error_code ec;
  fs::directory_iterator it(in_dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code e2;
    if (name.ends_with(".part.done")) fs::remove(entry.path(), e2);
  }
}

// A file goes only when it passes four tests: the ".part" ending, a valid vault id as its stem, a
// write time earlier than `before`, and no open descriptor in this process.
void chatfile_sweep_half_written(const fs::path& files_dir, fs::file_time_type before, Environment& env) {
  std::error_code ec;
  fs::directory_iterator it(files_dir, ec);
  if (ec) return;
  // A writer of this process holds its file open until just before the rename.
  std::set<fs::path> open;
  // Each entry here is a link to what a descriptor has open. If the folder cannot be listed the
  // set stays empty, and the write time alone protects a file being written.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code e2;
    const fs::path target = fs::read_symlink(fd.path(), e2);
    if (!e2 && target.extension() == ".part") open.insert(target);
  }
  for (const auto& entry : it) {
    const fs::path& path = entry.path();
    if (path.extension() != ".part" || !vault_file_id_valid(path.stem().string())) continue;
    std::error_code e2;
    const auto written = fs::last_write_time(path, e2);
    // The link targets are absolute, resolved paths and are compared as they stand, so `files_dir`
    // has to come in that form for an open file to be recognised.
    if (e2 || written >= before || open.contains(path)) continue;
    // False means the file was already gone or could not be removed; the log names real deletions
    // only.
    if (fs::remove(path, e2)) env.log(fmt::format("chatfile: недописанный файл Облака {} удалён", path.filename().string()));
  }
}

// The name decides first, then the first bytes, which catch a script or binary without a telling
// extension. Only the last extension counts, in any letter case: "report.pdf.SH" gives ".sh".
bool chatfile_is_program(const fs::path& path) {
  std::string ext = path.extension().string();
  // std::tolower is undefined for negative values, which the bytes of a non-ASCII name can be
  // where char is signed.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::string_view kRun[] = {".desktop", ".sh", ".bash", ".zsh", ".csh", ".py", ".pl", ".rb",
                                              ".appimage", ".jar", ".run", ".bin", ".elf", ".so", ".exe", ".bat",
                                              ".cmd", ".com", ".msi", ".ps1", ".vbs", ".js", ".command", ".out"};
  for (std::string_view e : kRun) {
    if (ext == e) return true;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char head[4] = {};
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n >= 2 && head[0] == '#' && head[1] == '!') return true;
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x
  // escape. A file shorter than four bytes cannot match.
  return n == 4 && std::string_view(head, 4) == "\x7F" "ELF";
}

Status emit_open_path(LinkNode& node, const fs::path& path, std::string_view mime) {
  // The check comes before any event: a path must lie in the open-files cache or in the Cloud
  // folder. Success means that the event was emitted, not that something opened the file.
  if (!inside(open_cache_dir(node), path) && !inside(node.cloud_dir, path)) {
    return fail(ErrorKind::kDenied, "путь вне папки открытых файлов");
  }
  // A program would run rather than open: the desktop shows its folder instead.
  if (chatfile_is_program(path)) {
    emit_ui_event(node, Json{{"type", "open_path"}, {"path", path_to_text(path.parent_path())}, {"mime", "inode/directory"}});
    return {};
  }
  // The caller's type wins; an empty one is derived from the file name.
  const std::string type = mime.empty() ? mime_for_name(path.filename().string()) : std::string(mime);
  emit_ui_event(node, Json{{"type", "open_path"}, {"path", path_to_text(path)}, {"mime", type}});
  return {};
}

}  // namespace korvel
