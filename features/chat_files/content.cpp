// The bytes of a file message for the chat window (pictures and recordings as Base64
// events), the ffmpeg re-encode of a recording the window cannot play, playback files and
// opening a file with the desktop's program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/codec.h"
#include "base/fs.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/crypto.h"
#include "core/link/file_names.h"
#include "core/link/node.h"
#include "core/link/ui_events.h"
#include "core/vault.h"
#include "core/vault_content.h"
#include "core/vault_files.h"
#include "features/chat_files/chat_files.h"
#include "features/chat_files/chat_files_internal.h"
#include "features/cloud/cloud.h"
#include "features/cloud_browse/cloud_browse.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "platform/os/ffmpeg.h"
#include "platform/os/spawn.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Bounds how much of ffmpeg's own output chatfile_reencode quotes in its error text.
constexpr std::size_t kFfmpegErrorMax = 300;

// Uses lstat, so a symbolic link gives false even when it points to a regular file. A missing path
// gives false too.
bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The jobs here run through run_blocking and take their arguments by value, the Link included, so
// they hold no reference to a caller's locals.
Result<Json> find_job(Link node, std::string contact, std::string id) {
  return chat_find_file_message(*node, contact, id);
}
// The cap applies to the file as it lies on disk. The "size" that chatfile_read checks first is
// only what the message declares.
Result<std::string> read_job(fs::path p) { return read_file(p, kChatFileReadMax + 1); }
Result<std::string> vault_read_job(Link node, std::string id) {
  Bytes b = TRY(vault_file_load(*node->vault, id));
  return std::string(b.begin(), b.end());
}
// Removal is best effort: the error code is dropped, so a file that is already gone changes
// nothing for the caller.
void remove_job(fs::path p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Fetches the file, reads it into memory and deletes it again, but only if the path lies in the
// open cache; a path elsewhere is left alone. When the read fails the file stays where it is.
asio::awaitable<Result<std::string>> fetch_and_read(Link node, std::string device, std::string name) {
  auto path_r = co_await fetch_file(node, device, name);
  if (!path_r) co_return fail(std::move(path_r).error());
  fs::path path = std::move(*path_r);
  Result<std::string> bytes = co_await run_blocking(read_job, path);
  if (bytes && inside_open_cache(*node, path)) co_await run_blocking(remove_job, path);
  co_return bytes;
}

// ffmpeg's demuxer for a recognised type, so that it never guesses from the content.
std::string demuxer_of(std::string_view mime) {
  // Suffixes are compared so that audio and video types share a demuxer: "audio/webm" and
  // "video/webm" both give "matroska". An empty result makes chatfile_reencode leave out the input
  // "-f".
  if (mime.ends_with("/ogg")) return "ogg";
  if (mime.ends_with("/mp4")) return "mov";
  if (mime.ends_with("/webm")) return "matroska";
  if (mime == "audio/wav") return "wav";
  if (mime == "audio/mpeg") return "mp3";
  return {};
}

// A new file created exclusively with mode 0600.
Status write_exclusive(const fs::path& path, std::string_view bytes) {
  // With O_CREAT, O_EXCL refuses a name that already exists, a symbolic link included. The mode is
  // set at creation, so the file is at no moment open to other users.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::from_errno(errno, "не создать временный файл"));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so each turn goes on from `done`. An interrupted call
  // is repeated, and a result of 0 counts as a failure, which keeps the loop from spinning.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err, "не записать временный файл"));
    }
    done += static_cast<std::size_t>(n);
  }
  // A delayed write error can surface only at close, so success is reported after it.
  if (::close(fd) != 0) return fail(Error::from_errno(errno, "не записать временный файл"));
  return {};
}

fs::path voice_temp_dir(const LinkNode& node) { return node.data_dir / "cache" / "voice"; }

// Takes the type found in the content. "video/mp4" gives "m4a", and whatever is not listed,
// "audio/ogg" among it, gives "ogg".
std::string play_ext(std::string_view mime) {
  if (mime == "audio/mpeg") return "mp3";
  if (mime == "audio/wav") return "wav";
  if (mime.ends_with("/webm")) return "webm";
  if (mime.ends_with("/mp4")) return "m4a";
  return "ogg";
}

// `data` is already Base64 text, and the limit is measured on that text. Data that fits goes out
// as one event without "seq" and "total"; longer data becomes a numbered series.
void emit_data(LinkNode& node, const std::string& contact, const std::string& id, const std::string& mime,
               const std::string& data) {
  if (data.size() <= kChatFileDataPiece) {
    emit_ui_event(node, Json{{"type", "comm_file_data"}, {"id", contact}, {"msg", id}, {"mime", mime}, {"data", data}});
    return;
  }
  // Division rounded up. With a piece of 10 characters, 25 characters give (25 + 9) / 10 = 3
  // events of 10, 10 and 5.
  const std::size_t total = (data.size() + kChatFileDataPiece - 1) / kChatFileDataPiece;
  for (std::size_t seq = 0; seq < total; ++seq) {
    emit_ui_event(node, Json{{"type", "comm_file_data"},
                             {"id", contact},
                             {"msg", id},
                             {"mime", mime},
                             {"seq", seq},
                             {"total", total},
                             {"data", data.substr(seq * kChatFileDataPiece, kChatFileDataPiece)}});
  }
}

Result<std::string> reencode_job(std::string bytes, fs::path dir, std::chrono::milliseconds limit) {
  return chatfile_reencode(bytes, dir, limit);
}

// The folder has to exist before the atomic write. The name is the same for each playback of a
// message, so a repeat replaces the earlier file.
Result<fs::path> play_write_job(Link node, fs::path file, std::string bytes) {
  TRY(open_cache_make_dir(*node, file.parent_path()));
  TRY(write_file_atomic(file, bytes, 0600));
  return file;
}

// Gives the desktop's program a copy of an outgoing file, so that edits made there don't reach the
// one kept for the recipient.
Result<fs::path> open_copy_job(Link node, fs::path source, std::string name) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(ErrorKind::kNotFound, "собеседник уже получил файл — у вас остался исходный файл, копии больше нет");
  }
  const fs::path dir = open_cache_dir(*node);
  TRY(open_cache_make_dir(*node, dir));
  // Two opens at once each get a name of their own: the copy is created exclusively.
  for (int tries = 0; tries < 1000; ++tries) {
    const fs::path target = unique_path_in_dir(dir, name);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Another open took the name between the choice and the creation; the next turn asks for a new
    // one.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail(Error::from_errno(errno, fmt::format("не создать {}", path_to_text(target))));
    ::close(fd);
    std::error_code ec;
    // The target already exists, empty, from the exclusive creation above. Without
    // overwrite_existing the copy would fail on it.
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      fs::remove(target, ec);
      return fail(Error::from_errno(ec.value(), fmt::format("не скопировать {}", path_to_text(source))));
    }
    ::chmod(target.c_str(), 0600);
    return target;
  }
  // Reached only when all 1000 names were taken by others; any other failure has returned earlier.
  return fail(ErrorKind::kLimit, "слишком много копий файла");
}


}  // namespace

// Passes the recording through ffmpeg by way of two temporary files and returns the Ogg bytes. It
// blocks until ffmpeg ends or the limit runs out, so coroutines call it through reencode_job.
Result<std::string> chatfile_reencode(const std::string& bytes, const fs::path& temp_dir,
                                      std::chrono::milliseconds limit) {
  std::error_code ec;
  // Only the parents are made here, with default permissions; the last folder gets its private
  // mode from mkdir. An error here is not looked at, since mkdir then fails and reports it.
  fs::create_directories(temp_dir.parent_path(), ec);
  if (::mkdir(temp_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::from_errno(errno, "не создать папку для перекодирования"));
  }
  struct stat st {};
  // EEXIST is also what mkdir returns when a file or a symbolic link has this name. lstat looks at
  // the link itself, so both are refused.
  if (::lstat(temp_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(ErrorKind::kIo, "папка перекодирования — не папка");
  // A folder left from before may have a wider mode: 0755, for instance, is narrowed to 0700.
  if ((st.st_mode & 0777) != 0700) ::chmod(temp_dir.c_str(), 0700);
  std::array<uint8_t, 8> raw{};
  // Eight random bytes become 16 hex digits shared by both names, so that re-encodes running at
  // once don't collide.
  random_bytes(raw);
  const std::string tag = hex_encode(raw);
  const fs::path in = temp_dir / fmt::format("korvel-voice-{}.in", tag);
  const fs::path out = temp_dir / fmt::format("korvel-voice-{}.ogg", tag);
  // Set up before the first write, so both files go on every way out, including a half-written
  // input. Removing an output that was never made does no harm, and the error_code form does not
  // throw.
  struct Cleanup {
    fs::path a, b;
    ~Cleanup() {
      std::error_code e;
      fs::remove(a, e);
      fs::remove(b, e);
    }
  } cleanup{in, out};
  TRY(write_exclusive(in, bytes));
  // The protocol whitelist keeps ffmpeg to local files, so a recording that refers to a network
  // address can't make it connect.
  std::vector<std::string> argv = {ffmpeg_path().string(), "-hide_banner", "-loglevel", "error", "-y",
                                   "-protocol_whitelist", "file"};
  // The declared type is left empty on purpose of detection: the demuxer is chosen from the bytes
  // alone. This "-f" must come before "-i", because ffmpeg applies options to the file named next.
  const auto sniffed = mime_sniff_av(bytes, "");
  if (sniffed) {
    if (std::string demux = demuxer_of(*sniffed); !demux.empty()) {
      argv.push_back("-f");
      argv.push_back(demux);
    }
  }
  // The "file:" prefix stops a colon in the path from being taken for a protocol name. Video is
  // dropped and the sound becomes mono Opus at 32 kbit/s; the second "-f" belongs to the output.
  for (std::string a : {std::string("-i"), "file:" + in.string(), std::string("-vn"), std::string("-ac"),
                        std::string("1"), std::string("-c:a"), std::string("libopus"), std::string("-b:a"),
                        std::string("32k"), std::string("-f"), std::string("ogg"), "file:" + out.string()}) {
    argv.push_back(std::move(a));
  }
  auto run = run_capture(argv, limit, 64 * 1024, true);
  if (!run) return fail(ErrorKind::kIo, "ffmpeg не запустился: {}", run.error().long_text());
  if (run->timed_out) {
    return fail(ErrorKind::kTimeout, "ffmpeg не ответил за {} с", std::chrono::duration_cast<std::chrono::seconds>(kFfmpegVoiceLimit).count());
  }
  if (run->exit_code != 0) {
    // ffmpeg may print arbitrary bytes, while the text ends up in a JSON event that must be valid
    // UTF-8. It is therefore cleaned before it is trimmed and cut.
    std::string text = utf8_cut(std::string(trim_unicode_space(utf8_sanitize(run->out))), kFfmpegErrorMax);
    if (text.empty()) text = fmt::format("ffmpeg завершился с кодом {}", run->exit_code);
    // The text is passed as an argument, not as the format, so braces in ffmpeg's output stay
    // plain characters.
    return fail(ErrorKind::kOther, "{}", text);
  }
  std::string ogg = TRY(read_file(out, kChatFileReadMax * 4));
  // Exit code 0 alone is not enough: an Ogg stream begins with "OggS", and an empty output fails
  // here too.
  if (ogg.size() <= 3 || !ogg.starts_with("OggS")) return fail(ErrorKind::kOther, "ffmpeg отдал пустую запись");
  return ogg;
}

// Looks for the bytes in a fixed order: the kept copy of an outgoing file, the Cloud entry, then
// the file on a node. The message is returned with them, so callers need no second lookup for its
// type or fingerprint.
asio::awaitable<Result<ChatFileBytes>> chatfile_read(Link node, std::string contact, std::string msg_id) {
  auto message_r = co_await run_blocking(find_job, node, contact, msg_id);
  if (!message_r) co_return fail(std::move(message_r).error());
  Json message = std::move(*message_r);
  // Checked before anything is fetched. A missing or malformed size counts as 0 and passes here.
  if (chatfiles::unsigned_or(message, "size", 0) > kChatFileReadMax) {
    co_return fail(ErrorKind::kLimit, "запись слишком большая — откройте её кнопкой «Открыть»");
  }
  if (chatfiles::flag_true(message, "out")) {
    const fs::path copy = chatfile_out_dir(*node) / msg_id;
    // An outgoing message whose copy is gone is not an error yet: the search goes on with its
    // "file" record.
    if (regular_file(copy)) {
      auto got = co_await run_blocking(read_job, copy);
      if (!got) co_return fail(std::move(got).error());
      ChatFileBytes out{message, std::move(*got)};
      co_return out;
    }
  }
  const Json* file = chatfiles::member(message, "file");
  const Json* cloud = file ? chatfiles::member(*file, "cloud") : nullptr;
  if (cloud && cloud->is_string()) {
    std::optional<Entry> entry;
    const std::string id = cloud->get<std::string>();
    // The order of the tests matters: the vault may be null, and the lookup is made only in an
    // open one with a valid id. A closed vault and a missing entry end in the same error.
    if (node->vault && vault_is_open(*node->vault) && vault_file_id_valid(id)) entry = vault_file_get(*node->vault, id);
    if (!entry) co_return fail(ErrorKind::kNotFound, "записи уже нет в Облаке");
    if (entry->content) {
      auto got = co_await run_blocking(vault_read_job, node, entry->id);
      if (got) {
        ChatFileBytes out{message, std::move(*got)};
        co_return out;
      }
      // The Cloud moves a new file on to its storage devices soon after it is stored: a
      // content gone meanwhile is read from the device that has it now.
      std::optional<Entry> now = vault_is_open(*node->vault) ? vault_file_get(*node->vault, id) : std::nullopt;
      // The first read's error stands if the entry has vanished or still has its content here,
      // because then a move to a device does not explain the failure.
      if (!now || now->content) co_return fail(std::move(got).error());
      entry = std::move(now);
    }
    if (entry->done.empty()) co_return fail(ErrorKind::kNotFound, "запись не найдена ни здесь, ни на узлах Облака");
    // Only the first device listed is asked; if it fails, its error is the result.
    const std::string device = entry->done.front();
    // A device may keep the file under another name. With "a.ogg" as the entry's name and
    // "a-2.ogg" in `remote` for this device, "a-2.ogg" is fetched; without a record, "a.ogg".
    auto named = entry->remote.find(device);
    const std::string there = named != entry->remote.end() ? named->second : entry->name;
    auto got = co_await fetch_and_read(node, device, there);
    if (!got) co_return fail(std::move(got).error());
    ChatFileBytes out{message, std::move(*got)};
    co_return out;
  }
  // This record is what chatfile_download_run stores when the file was found on one of the user's
  // own Cloud nodes.
  const Json* where = file ? chatfiles::member(*file, "node") : nullptr;
  const std::string dev = where ? chatfiles::text_or_empty(*where, "dev") : "";
  const std::string name = where ? chatfiles::text_or_empty(*where, "name") : "";
  if (dev.empty() || name.empty()) co_return fail(ErrorKind::kNotFound, "запись ещё не получена");
  if (!chatfiles::cloud_plain_name(*node, name)) co_return fail(ErrorKind::kInvalid, "неверное имя файла «{}»", clean_peer_text(name, 64));
  auto got = co_await fetch_and_read(node, dev, name);
  if (!got) co_return fail(std::move(got).error());
  ChatFileBytes out{message, std::move(*got)};
  co_return out;
}

// Sends the content to the window as events, or a single event with "error" in place of the data.
// `fix` asks for a re-encode first, for a recording the window could not play.
asio::awaitable<void> chatfile_data_task(Link node, std::string contact, std::string msg_id, bool fix) {
  auto failure = [&](const Error& e) {
    emit_ui_event(*node, Json{{"type", "comm_file_data"}, {"id", contact}, {"msg", msg_id}, {"error", e.long_text()}});
  };
  Result<ChatFileBytes> read = co_await chatfile_read(node, contact, msg_id);
  if (!read) {
    failure(read.error());
    co_return;
  }
  std::string declared = chatfiles::text_or_empty(read->message, "mime");
  if (declared.empty()) declared = "application/octet-stream";
  const std::string fingerprint = chatfiles::text_or_empty(read->message, "blake3");
  // A message without a fingerprint counts as matching. The comparison feeds the log line below.
  const bool matches = fingerprint.empty() || blake3_hex(read->bytes) == fingerprint;
  // Pictures are tried first, then sound and video with the declared type as a hint. The window is
  // sent the type found here, not the declared one.
  std::optional<std::string> type = mime_sniff_image(read->bytes);
  if (!type) type = mime_sniff_av(read->bytes, declared);
  if (!type || !matches || fix) {
    node->env->log(fmt::format("переписка: запись {}: {} байт, по имени {}, по содержимому {}, сверка {}, начало {}{}",
                               msg_id, read->bytes.size(), declared, type ? *type : "не звук и не видео",
                               matches ? "сошлась" : "НЕ сошлась", hex_encode(std::string_view(read->bytes).substr(0, 16)),
                               fix ? " — окно не сыграло, переделываю" : ""));
  }
  if (!type) {
    failure(Error(ErrorKind::kInvalid, "файл повреждён: это не картинка, не звук и не видео — попросите прислать его ещё раз"));
    co_return;
  }
  // Empties read->bytes, so the hash, the type and the log line must all be done by now.
  std::string content = std::move(read->bytes);
  if (fix) {
    ChatFilesState* st = chat_files_state(*node);
    const auto limit = st ? st->ffmpeg_limit : kFfmpegVoiceLimit;
    // ffmpeg may run for the whole limit, so it is kept off the coroutine's own thread.
    Result<std::string> ogg = co_await run_blocking(reencode_job, std::move(content), voice_temp_dir(*node), limit);
    if (!ogg) {
      failure(Error(ErrorKind::kOther,
                    fmt::format("движок окна запись не играет, а ffmpeg её не переделал: {}", ogg.error().long_text())));
      co_return;
    }
    content = std::move(*ogg);
    // The bytes are now Ogg whatever they were before, so the type must change with them.
    type = "audio/ogg";
  }
  emit_data(*node, contact, msg_id, *type, base64_encode(content));
}

// Makes sure the recording is here, writes it to a file in the open cache and sends the window its
// path instead of the bytes.
asio::awaitable<void> chatfile_play_task(Link node, std::string contact, std::string msg_id) {
  auto failure = [&](const Error& e) {
    emit_ui_event(*node, Json{{"type", "comm_file_play"}, {"id", contact}, {"msg", msg_id}, {"error", e.long_text()}});
  };
  Result<Json> message = co_await run_blocking(find_job, node, contact, msg_id);
  if (!message) {
    failure(message.error());
    co_return;
  }
  if (!chatfiles::flag_true(*message, "out") && chatfiles::file_state(*message) != "done") {
    // The entry in the running list keeps a second task from writing the same partial file. Each
    // successful add needs the remove below, or later downloads of this message would be refused.
    if (!chatfiles::running_add(*node, msg_id)) {
      failure(Error(ErrorKind::kDenied, "запись ещё скачивается — подождите"));
      co_return;
    }
    // Returns no result: a failure is recorded in the message's state. chatfile_read then looks
    // the message up afresh and reports if there is still nothing to play.
    co_await chatfile_download_run(node, contact, msg_id);
    chatfiles::running_remove(*node, msg_id);
  }
  Result<ChatFileBytes> read = co_await chatfile_read(node, contact, msg_id);
  if (!read) {
    failure(read.error());
    co_return;
  }
  // Unlike chatfile_data_task, this does not try pictures, so a picture sent as a recording is
  // refused.
  auto type = mime_sniff_av(read->bytes, chatfiles::text_or_empty(read->message, "mime"));
  if (!type) {
    failure(Error(ErrorKind::kInvalid, "запись повреждена: это не звук — попросите прислать её ещё раз"));
    co_return;
  }
  // The message id passed the id rule on the way in, so it is one plain file name.
  const fs::path file = open_cache_dir(*node) / "play" / fmt::format("{}.{}", msg_id, play_ext(*type));
  Result<fs::path> written = co_await run_blocking(play_write_job, node, file, std::move(read->bytes));
  if (!written) {
    failure(written.error());
    co_return;
  }
  emit_ui_event(*node, Json{{"type", "comm_file_play"}, {"id", contact}, {"msg", msg_id}, {"path", path_to_text(*written)}});
}

asio::awaitable<void> chatfile_open_task(Link node, std::string contact, std::string msg_id) {
  // The steps sit in an inner coroutine so that each failure is a plain return, turned into an
  // event in one place below. It captures nothing and takes its values as parameters, which live
  // in its own frame.
  Status opened = co_await [](Link n, std::string c, std::string id) -> asio::awaitable<Status> {
    auto message_r = co_await run_blocking(find_job, n, c, id);
    if (!message_r) co_return fail(std::move(message_r).error());
    Json message = std::move(*message_r);
    const std::string mime = chatfiles::text_or_empty(message, "mime");
    if (chatfiles::flag_true(message, "out")) {
      std::string name = chatfiles::text_or_empty(message, "name");
      if (name.empty()) name = "file";
      // The source is found by message id, while the copy gets the name the message gives, cleaned
      // first because it becomes a file name on disk.
      auto copy_r = co_await run_blocking(open_copy_job, n, chatfile_out_dir(*n) / id, clean_file_name(name));
      if (!copy_r) co_return fail(std::move(copy_r).error());
      fs::path copy = std::move(*copy_r);
      co_return emit_open_path(*n, copy, mime);
    }
    const Json* file = chatfiles::member(message, "file");
    const Json* cloud = file ? chatfiles::member(*file, "cloud") : nullptr;
    if (cloud && cloud->is_string()) {
      co_await cloud_find_and_open(n, cloud->get<std::string>());
      co_return Status{};
    }
    const Json* where = file ? chatfiles::member(*file, "node") : nullptr;
    const std::string dev = where ? chatfiles::text_or_empty(*where, "dev") : "";
    const std::string name = where ? chatfiles::text_or_empty(*where, "name") : "";
    if (!dev.empty() && !name.empty()) {
      // The name comes from a stored record and is checked before it goes to another device; the
      // error shows it cleaned and shortened.
      if (!chatfiles::cloud_plain_name(*n, name)) co_return fail(ErrorKind::kInvalid, "неверное имя файла «{}»", clean_peer_text(name, 64));
      auto path_r = co_await fetch_file(n, dev, name);
      if (!path_r) co_return fail(std::move(path_r).error());
      fs::path path = std::move(*path_r);
      // The fetched file is not deleted here, unlike in fetch_and_read, because the program that
      // opens it still needs it.
      co_return emit_open_path(*n, path, mime);
    }
    // A path recorded by an older version: opened only where files may be opened.
    const fs::path path = file ? fs::path(chatfiles::text_or_empty(*file, "path")) : fs::path();
    // A missing file, a folder and a symbolic link all end here.
    if (path.empty() || !regular_file(path)) co_return fail(ErrorKind::kNotFound, "файла уже нет на этом устройстве");
    co_return emit_open_path(*n, path, mime);
  }(node, contact, msg_id);
  if (!opened) emit_ui_event(*node, Json{{"type", "error"}, {"text", opened.error().long_text()}});
}

}  // namespace korvel
