// Chat files: a file, voice recording or video note of a one-to-one chat travels apart
// from its message. The sender keeps a private copy until a device of the contact fetches
// it over "korvel/chatfile/1", resuming a cut transfer and checking BLAKE3 before the file
// enters the receiver's local Cloud; when the contact cannot deliver, an identical copy on
// one of the user's own Cloud storage devices is taken instead.
//
// Folders of the data directory:
//   chat_files/out/<message id>       the sender's copy, byte for byte
//   chat_files/in/<message id>.part   a download in progress (the first bytes, in order)
//   chat_files/in/<id>.part.enc       the sealed copy fetched from a box holder
//   cache/open/…                      copies handed to the desktop (0700 folders, 0600 files)
//   cache/open/play/<id>.<ext>        the playback file of a recording
// Message ids name files only after passing the chat's id rule (1–64 ASCII letters and
// digits); any other id is refused with «сообщение без id».
//
// Wire format of "korvel/chatfile/1": one request per bidirectional stream, opened by the
// client; one framed JSON request each ({"t":"get","msg_id","offset"} or
// {"t":"done","msg_id"}), one framed answer ({"ok":true,"size":N} then the raw bytes from
// the granted offset to the end of the copy, or {"error":text}; "done" is always
// {"ok":true}). A server connection first finds the contact that owns the peer device; a
// stranger gets small frames, one stream at a time, and the refusal «вы не в контактах».
//
// Threads: every function may be called from any thread; the coroutines run on the
// node's executor and send their file, hash and store work to the blocking pool. The list
// of running downloads (ChatFilesState::running) is locked only to look up, add or remove
// an id, never across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/feature.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

std::shared_ptr<const Feature> chat_files_feature();
std::span<const CommandRow> chat_files_command_rows();

inline constexpr std::string_view kChatFileAlpn = "korvel/chatfile/1";
inline constexpr uint64_t kChatFileMax = 2147483648ull;      // 2 GiB, the limit included
inline constexpr uint64_t kChatFileReadMax = 52428800;       // what the content reader holds in memory
inline constexpr std::size_t kChatFileDataPiece = 491520;    // Base64 characters per content event
inline constexpr uint64_t kAutoDownloadSpare = 1ull << 30;   // free disk left after an automatic download
inline constexpr std::chrono::milliseconds kFfmpegVoiceLimit{20'000};

// The feature's state on one node.
struct ChatFilesState {
  std::mutex running_mu;
  std::set<std::string, std::less<>> running;  // message ids whose download task runs
  // Set by tests: the ffmpeg limit, the free space an automatic download leaves, the
  // connect limit towards the sender.
  std::chrono::milliseconds ffmpeg_limit = kFfmpegVoiceLimit;
  uint64_t auto_spare = kAutoDownloadSpare;
  std::chrono::milliseconds connect_limit{20'000};
};
// Null when the node does not carry the feature.
ChatFilesState* chat_files_state(LinkNode& node);

// Published: what other features send into a chat (the file dialog, the recordings, the
// developer report). `options`: {"text","media","duration","wave"} or not an object.
class ChatFilesSendApi {
 public:
  virtual ~ChatFilesSendApi() = default;
  virtual asio::awaitable<Status> send(Link node, std::string contact, std::filesystem::path source,
                                       nlohmann::json options) const = 0;
};

// ---- the attachment record (pure) --------------------------------------------------------

// The checked file message, or the first failing check's text.
Result<nlohmann::json> chat_attachment_record(std::string_view id, uint64_t ts, const nlohmann::json& desc);
// A "data:image/jpeg;base64,…" preview of at most 30 720 bytes of a picture of at most
// 40 MiB, or none. Blocking.
std::optional<std::string> chat_file_thumbnail(const std::filesystem::path& path, std::string_view mime);
// The type recognised from the first bytes (at least 12), or none.
std::optional<std::string> mime_sniff_image(std::string_view bytes);
std::optional<std::string> mime_sniff_av(std::string_view bytes, std::string_view declared);
// "voice" when the message's "media" is exactly "voice", else "".
std::string chat_file_media_mark(const nlohmann::json& message);

// ---- the store ---------------------------------------------------------------------------

std::filesystem::path chatfile_out_dir(const LinkNode& node);
std::filesystem::path chatfile_in_dir(const LinkNode& node);
std::filesystem::path chatfile_part_path(const LinkNode& node, std::string_view msg_id);
// The first message of kind "file" with the id in the contact's conversation, or
// «сообщения с файлом нет» (ids failing the chat's rule: «сообщение без id»).
Result<nlohmann::json> chat_find_file_message(LinkNode& node, std::string_view contact, std::string_view msg_id);
// Deletes outgoing copies last written more than 14 days before `now`. Blocking.
void chatfile_out_purge(const std::filesystem::path& out_dir, std::chrono::system_clock::time_point now);
// Where a received partial file waits for its deletion once the file is in the Cloud.
std::filesystem::path chatfile_set_aside_path(const std::filesystem::path& part);
// Deletes the partial files set aside in `in_dir` (a run killed before it deleted them).
void chatfile_drop_set_aside(const std::filesystem::path& in_dir);
// Deletes the Cloud's half-written content files (<id>.part in `files_dir`) last written
// before `before` and not open in this process: those of a process killed while it
// received or imported a file; each removal is logged to `env`. Blocking.
void chatfile_sweep_half_written(const std::filesystem::path& files_dir, std::filesystem::file_time_type before,
                                 Environment& env);
// {"type":"open_path","path","mime"} for a file in the open cache or this device's Cloud
// folder; a launcher or program opens its folder instead; any other path is refused.
Status emit_open_path(LinkNode& node, const std::filesystem::path& path, std::string_view mime);
// True for files a desktop would run rather than show: .desktop, scripts, AppImage, .jar,
// ELF programs and anything starting with "#!". Blocking (reads 4 bytes).
bool chatfile_is_program(const std::filesystem::path& path);

// ---- the protocol ------------------------------------------------------------------------

// "msg_id" reduced to its first 64 ASCII letters and digits; "" when not a text.
std::string chatfile_request_id(const nlohmann::json& request);
struct PeerFile {
  std::string contact;
  std::filesystem::path path;
  uint64_t size = 0;
};
// The outgoing copy a contact's device may take: «вы не в контактах», «такого файла нет»,
// «файла у отправителя уже нет». Blocking.
Result<PeerFile> chatfile_open_for_peer(LinkNode& node, std::string_view peer, std::string_view msg_id);

// ---- downloads ---------------------------------------------------------------------------

// Starts the download task of a message unless one runs for it.
void chatfile_start_download(Link node, std::string contact, std::string msg_id);
// One attempt with its bookkeeping (own-Cloud fallback, state written, log lines).
asio::awaitable<void> chatfile_download_run(Link node, std::string contact, std::string msg_id);
// The attempt itself: sender or holder, resume, BLAKE3, local Cloud, "done".
asio::awaitable<Status> chatfile_fetch(Link node, std::string contact, std::string msg_id);
// An identical copy on an own Cloud storage device: (device id, name), or why none.
asio::awaitable<Result<std::pair<std::string, std::string>>> chatfile_fetch_from_nodes(Link node, std::string contact,
                                                                                       std::string msg_id);

// ---- sending -----------------------------------------------------------------------------

asio::awaitable<Status> chatfile_send(Link node, std::string contact, std::filesystem::path source,
                                      nlohmann::json options);
asio::awaitable<void> chatfile_send_cloud_task(Link node, std::string contact, std::string device, std::string name);

// ---- content, playing and opening ---------------------------------------------------------

struct ChatFileBytes {
  nlohmann::json message;
  std::string bytes;
};
asio::awaitable<Result<ChatFileBytes>> chatfile_read(Link node, std::string contact, std::string msg_id);
asio::awaitable<void> chatfile_data_task(Link node, std::string contact, std::string msg_id, bool fix);
asio::awaitable<void> chatfile_play_task(Link node, std::string contact, std::string msg_id);
asio::awaitable<void> chatfile_open_task(Link node, std::string contact, std::string msg_id);
// The recording as Ogg/Opus by ffmpeg (KORVEL_FFMPEG, else beside the program, else on
// PATH) within `limit`; the temporary files in `temp_dir` are always deleted. Blocking.
Result<std::string> chatfile_reencode(const std::string& bytes, const std::filesystem::path& temp_dir,
                                      std::chrono::milliseconds limit);

}  // namespace korvel
