// Sending a file of this computer into a one-to-one chat: a private copy under a random
// id, its BLAKE3, a preview for pictures, the posted message, and for recordings a copy in
// the local Cloud.
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/codec.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/crypto.h"
#include "core/link/node.h"
#include "core/link/ui_events.h"
#include "core/mime.h"
#include "core/vault.h"
#include "core/vault_content.h"
#include "features/chat/chat.h"
#include "features/chat_files/chat_files.h"
#include "features/chat_files/chat_files_internal.h"
#include "features/cloud/cloud.h"
#include "features/cloud_browse/cloud_browse.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/contacts/contacts.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Sends one file as a chain of blocking jobs awaited by a coroutine: check the contact, copy and
// hash the file, build a checked record, post it. Everything after the copy works from that copy,
// so the user's own file is only read. For a recording the copy is then imported into the open
// vault, and the posted message is updated with the new entry's id. The last two functions wrap
// the same send for a file that must first be fetched from a storage device. Up to the post, a
// failure is returned to the caller; after it, only a toast reports trouble.
struct Copied {
  std::string blake3;
  std::optional<std::string> thumb;
};

// The copy, its fingerprint and its preview, as one blocking job.
Result<Copied> copy_job(fs::path source, fs::path target, std::string mime) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(Error::from_errno(ec.value(), "не создать папку исходящих файлов"));
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(Error::from_errno(ec.value(), fmt::format("не скопировать {}", path_to_text(source))));
  ::chmod(target.c_str(), 0600);
  Copied out;
  // Hashes the copy, not the source, so the digest describes the bytes kept for sending even if
  // the user edits the original meanwhile.
  out.blake3 = TRY(blake3_file_hex(target));
  // A missing preview does not fail the job; thumb then stays empty and describe leaves the key
  // out.
  out.thumb = chat_file_thumbnail(target, mime);
  return out;
}

Result<Json> writable_job(Link node, std::string contact) { return contact_get_writable(*node, contact); }

// No chat state is an error here, since the message would be lost. set_cloud_job treats the same
// case as success, because it only adds a note to a message.
Status post_job(Link node, std::string contact, Json message) {
  ChatState* chat = chat_of(*node);
  if (!chat) return fail(ErrorKind::kUnsupported, "переписка ещё не поддерживается в этой сборке");
  return chat_post(*chat, contact, std::move(message));
}

Result<Entry> cloud_copy_job(Link node, fs::path copy, FileMeta meta) {
  return vault_file_import(node->vault, copy, std::move(meta));
}

// Ties the posted message to its Cloud entry. The update event goes out only after the change was
// accepted: TRY leaves early on failure, so listeners are not told of a change that did not
// happen.
Status set_cloud_job(Link node, std::string contact, std::string id, std::string cloud) {
  ChatState* chat = chat_of(*node);
  if (!chat) return {};
  TRY(chat_update(*chat, contact, chat_update_set_file_cloud(id, cloud)));
  chat_emit_update(*chat, contact);
  return {};
}

// 12 random bytes give 24 hex characters. The id names both the message and the private copy on
// disk, and hex digits need no escaping in a file name.
std::string new_file_id() {
  std::array<uint8_t, 12> raw{};
  random_bytes(raw);
  return hex_encode(raw);
}

std::string display_name(const fs::path& source) {
  const fs::path last = source.filename();
  // A path ending in a slash has an empty last component, and the record builder refuses an empty
  // name.
  if (last.empty()) return "file";
  // Cleaned before cutting, as a file name on disk may hold bytes that are not valid UTF-8. The
  // limit is the number the record builder also uses for names.
  return utf8_cut(utf8_sanitize(last.string()), 200);
}

void remove_job(fs::path p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The source's length, following links; folders and empty files are refused.
Result<uint64_t> source_size(const fs::path& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fail(Error::from_errno(errno, path_to_text(source)));
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return fail(ErrorKind::kInvalid, "пустой файл не отправить");
  return static_cast<uint64_t>(st.st_size);
}

// Gives the raw description only; chat_attachment_record checks it and builds the message that is
// really posted.
Json describe(const std::string& id, const std::string& name, uint64_t size, const std::string& mime,
              const Copied& copied) {
  Json desc{{"id", id}, {"kind", "file"}, {"name", name}, {"size", size}, {"mime", mime}, {"blake3", copied.blake3}};
  if (copied.thumb) desc["thumb"] = *copied.thumb;
  return desc;
}

// Copies just these three keys and skips explicit nulls. Values are not judged here: an unknown
// media kind or a duration out of range is refused later by chat_attachment_record.
void add_recording_options(Json& desc, const Json& options) {
  for (const char* key : {"media", "duration", "wave"}) {
    if (const Json* v = chatfiles::member(options, key); v && !v->is_null()) desc[key] = *v;
  }
}

// Missing, non-string and blank captions all become nullopt, so the description gets no "text" key
// at all.
std::optional<std::string> caption_of(const Json& options) {
  const Json* t = chatfiles::member(options, "text");
  if (!t || !t->is_string()) return std::nullopt;
  const std::string_view trimmed = trim_unicode_space(t->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return utf8_cut(trimmed, kChatFileCaptionMax);
}

}  // namespace

asio::awaitable<Status> chatfile_send(Link node, std::string contact, fs::path source, Json options) {
  const std::optional<std::string> caption = caption_of(options);
  {
    // Asked before anything is copied, so a contact that cannot be written to costs no copying or
    // hashing of a large file. Only the error matters; the returned contact is not used.
    auto step = co_await run_blocking(writable_job, node, contact);
    if (!step) co_return fail(std::move(step).error());
  }
  const uint64_t size = CO_TRY(source_size(source));
  // The record builder applies the same limit, but it runs after the copy; checking here refuses
  // an oversized file before the disk is filled with it.
  if (size > kChatFileMax) co_return fail(ErrorKind::kLimit, "файл больше 2 ГБ — так не отправить");
  const std::string name = display_name(source);
  // Derived from the name alone. copy_job also uses it to decide whether a preview is attempted.
  const std::string mime = mime_for_name(name);
  const std::string id = new_file_id();
  const fs::path copy = chatfile_out_dir(*node) / id;
  auto copied_r = co_await run_blocking(copy_job, source, copy, mime);
  if (!copied_r) co_return fail(std::move(copied_r).error());
  Copied copied = std::move(*copied_r);
  Json desc = describe(id, name, size, mime, copied);
  if (caption) desc["text"] = *caption;
  add_recording_options(desc, options);
  // The builder needs a timestamp, so 0 is passed and the key is erased on the next line; the
  // message is handed to the chat without a time.
  Json message = CO_TRY(chat_attachment_record(id, 0, desc));
  message.erase("ts");
  node->env->journal("file", fmt::format("Файл в переписку: «{}»", name), fmt::format("{} байт", size));
  {
    auto step = co_await run_blocking(post_job, node, contact, message);
    if (!step) co_return fail(std::move(step).error());
  }
  // Looks at the checked message, not at the options, so only an accepted recording gets here.
  // With no vault, or a closed one, the Cloud copy is skipped without a toast.
  if (chatfiles::member(message, "media") && node->vault && vault_is_open(*node->vault)) {
    FileMeta meta;
    meta.name = name;
    meta.mime = mime;
    meta.sub = chat_file_media_mark(message);
    // The message is posted by now: a failed Cloud copy is told, never a failed send
    // (which the user would answer with a second copy of the message).
    Result<Entry> entry = co_await run_blocking(cloud_copy_job, node, copy, meta);
    // Gathers both possible failures, the import and the later note on the message, into one
    // status so that a single toast below covers either.
    Status noted = entry ? Status{} : Status(fail(entry.error()));
    if (entry) {
      log_saved_to_local_cloud(node, *entry);
      // Needs the id the import has just given the entry, so it can run only after the import
      // succeeded.
      noted = co_await run_blocking(set_cloud_job, node, contact, id, entry->id);
    }
    if (!noted) emit_toast(*node, fmt::format("Запись отправлена, но в Облако не сохранена: {}", noted.error().long_text()));
  }
  co_return Status{};
}

namespace {

// Checks the contact before the download, which may be long; chatfile_send checks it again, since
// things may have changed by then.
asio::awaitable<Status> send_cloud_steps(Link node, std::string contact, std::string device, std::string name) {
    {
      auto step = co_await run_blocking(writable_job, node, contact);
      if (!step) co_return fail(std::move(step).error());
    }
    // The name reaches a storage device as a file name: only a plain one is asked for.
    if (!chatfiles::cloud_plain_name(*node, name)) co_return fail(ErrorKind::kInvalid, "неверное имя файла «{}»", clean_peer_text(name, 64));
    auto path_r = co_await fetch_file(node, device, name);
    if (!path_r) co_return fail(std::move(path_r).error());
    fs::path path = std::move(*path_r);
    // Null options: a file sent from the Cloud goes without a caption and as an ordinary file, not
    // as a recording, so it is not imported into the vault again.
    Status sent = co_await chatfile_send(node, contact, path, Json(nullptr));
    // Removes the fetched file whether or not the send worked, but only if it lies in the open
    // cache; a path elsewhere is left alone. It must follow the awaited send, which reads from
    // this path while making its own copy.
    if (inside_open_cache(*node, path)) co_await run_blocking(remove_job, path);
    co_return sent;
}

}  // namespace

// Returns nothing, so a failure reaches the user only through the error event sent here. Success
// emits no event of its own.
asio::awaitable<void> chatfile_send_cloud_task(Link node, std::string contact, std::string device, std::string name) {
  Status result = co_await send_cloud_steps(node, contact, device, name);
  if (!result) emit_ui_event(*node, Json{{"type", "error"}, {"text", fmt::format("Не отправлено: {}", result.error().long_text())}});
}

}  // namespace korvel
