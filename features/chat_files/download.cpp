// The receiver's side: one download task per message, resume from the partial file, the
// BLAKE3 check, the local Cloud, "done" to the sender; the own-Cloud fallback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/fs.h"
#include "base/hashed_writer.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/comm_log.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/ui_events.h"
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

constexpr std::size_t kReadPiece = 256 * 1024;
constexpr auto kProgressEvery = std::chrono::milliseconds(400);
constexpr auto kDoneWait = std::chrono::seconds(5);
constexpr auto kNodeFetchLimit = std::chrono::seconds(60);
constexpr std::string_view kStealthText = "режим невидимки — связи с устройствами нет";

void set_state(LinkNode& node, const std::string& contact, const std::string& id, Json file) {
  if (ChatState* chat = chat_of(node)) chat_update_file_state(*chat, contact, id, std::move(file));
}
void set_state_job(Link node, std::string contact, std::string id, Json file) {
  set_state(*node, contact, id, std::move(file));
}

Result<Json> find_job(Link node, std::string contact, std::string id) {
  return chat_find_file_message(*node, contact, id);
}
Result<Json> writable_job(Link node, std::string contact) { return contact_get_writable(*node, contact); }

uint64_t length_of(const fs::path& p) {
  std::error_code ec;
  const uint64_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Creates the "in" folder; the partial file's length, after deleting one longer than `size`.
Result<uint64_t> prepare_part(fs::path part, uint64_t size) {
  std::error_code ec;
  fs::create_directories(part.parent_path(), ec);
  if (ec) return fail(Error::from_errno(ec.value(), "не создать папку входящих файлов"));
  uint64_t have = length_of(part);
  if (have > size) {
    fs::remove(part, ec);
    if (ec) return fail(Error::from_errno(ec.value(), "не удалить недокачанный файл"));
    have = 0;
  }
  return have;
}

Result<std::string> hash_job(fs::path p) { return blake3_file_hex(p); }
void remove_job(fs::path p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Unlinking a large partial file takes a while (its cached pages go with it): once the
// file is in the Cloud it is only renamed, and deleted after "done" (or at the next start).
void set_aside(const fs::path& part) {
  std::error_code ec;
  fs::rename(part, chatfile_set_aside_path(part), ec);
  if (ec) remove_job(part);
}

Result<Entry> store_job(Link node, fs::path part, FileMeta meta) {
  Result<Entry> e = vault_file_import(node->vault, part, std::move(meta));
  if (e) set_aside(part);
  return e;
}

// A connection to the sender's device, bounded by the connect limit.
asio::awaitable<Result<p2p::Connection>> connect_sender(Link node, p2p::NodeAddr addr) {
  ChatFilesState* st = chat_files_state(*node);
  const auto limit = st ? st->connect_limit : std::chrono::milliseconds(20'000);
  p2p::Endpoint endpoint = node->endpoint;
  auto conn = co_await with_timeout(endpoint.connect(std::move(addr), std::string(kChatFileAlpn)), limit);
  if (!conn) {
    if (conn.error().is(ErrorKind::kTimeout)) {
      co_return fail(ErrorKind::kTimeout, "собеседник не на связи — файл скачается, когда он появится");
    }
    co_return fail(ErrorKind::kClosed, "нет связи с собеседником: {:#}", conn.error());
  }
  co_return std::move(*conn);
}

// "done" on a new stream; any answer (or none within 5 s) ends it.
asio::awaitable<void> send_done(p2p::Connection conn, std::string id) {
  auto exchange = [](p2p::Connection c, std::string msg) -> asio::awaitable<Status> {
    auto bi = co_await c.open_bi();
    if (!bi) co_return fail(std::move(bi).error());
    Json request{{"t", "done"}, {"msg_id", msg}};
    {
      auto step = co_await send_json_last(bi->first, request);
      if (!step) co_return fail(std::move(step).error());
    }
    auto answer = co_await recv_json(bi->second, 4096);
    if (!answer) co_return fail(std::move(answer).error());
    co_return Status{};
  };
  // An answer, a failure or the limit: the connection ends after each alike.
  (void)co_await with_timeout(exchange(conn, std::move(id)), kDoneWait);
  conn.close(0, "done");
}

struct Progress {
  Link node;
  std::string contact, id;
  uint64_t size = 0;
  MonoTime last{};
  void maybe(uint64_t got) {
    const MonoTime now = node->clock->mono_now();
    if (now - last < kProgressEvery) return;
    last = now;
    emit_ui_event(*node, Json{{"type", "comm_file"}, {"id", contact}, {"msg", id}, {"got", got}, {"size", size}});
  }
};

// A download being written: the partial file and its BLAKE3 behind the network reads
// and, while the local Cloud is open, the Cloud's sealed copy beside them, so that at the
// end only the check of the hash and the Cloud's record are left.
struct Receiving {
  std::optional<VaultFileWriter> sealed;  // declared first: outlives the writer's threads
  // Read-only, on the sealed copy's temporary file: its disk writes are started as it
  // grows, so the sync before the Cloud's record has only the tail left.
  int sealed_fd = -1;
  DiskWriteStarter disk;
  std::unique_ptr<HashedFileWriter> file;
  std::shared_ptr<Environment> env;  // the node's
  ~Receiving() {
    file.reset();
    if (sealed_fd >= 0) ::close(sealed_fd);
  }
  Status seal(std::span<const uint8_t> piece) {
    TRY(sealed->write(piece));
    // Counted in plain bytes, while the sealed file grows a little more: the writes are
    // started up to its end (a length of 0).
    if (sealed_fd >= 0 && disk.due(piece.size())) DiskWriteStarter::start(sealed_fd, {0, 0});
    return {};
  }
};
using ReceivingPtr = std::shared_ptr<Receiving>;

// Opens the partial file after its `have` bytes. Its bytes so far are read back once,
// into the hash and the sealed copy (a copy left by an earlier run is not resumed: the
// sweep at start takes it). Without the Cloud, or when the copy cannot start, only the
// partial file is written and the end imports it as before.
Result<ReceivingPtr> receiving_job(Link node, fs::path part, uint64_t have, FileMeta meta, bool seal) {
  auto r = std::make_shared<Receiving>();
  r->env = node->env;
  if (seal) {
    auto w = vault_file_writer_open(node->vault, std::move(meta));
    if (w) {
      r->sealed.emplace(std::move(*w));
      // The writer's temporary name (core/vault_content.h).
      const fs::path temp = node->vault->root() / "files" / (r->sealed->id() + ".part");
      r->sealed_fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    } else {
      node->env->log(fmt::format("chatfile: копия в Облако при приёме не начата: {}", w.error().long_text()));
    }
  }
  const std::string shown = path_to_text(part);
  const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::from_errno(errno, "не открыть недокачанный файл"));
  struct Guard {
    int fd;
    ~Guard() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};
  Blake3Hasher hash;
  std::vector<uint8_t> buf(kReadPiece);
  for (uint64_t read = 0; read < have;) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), have - read));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno, "не прочитать недокачанный файл"));
    if (n == 0) return fail(ErrorKind::kIo, "недокачанный файл короче, чем был");
    const std::span<const uint8_t> piece(buf.data(), static_cast<std::size_t>(n));
    hash.update(piece);
    if (r->sealed && !r->seal(piece)) r->sealed.reset();
    read += static_cast<uint64_t>(n);
  }
  // Cut only a longer file: ext4 flushes a file cut to zero when it is closed, which
  // would write the whole partial file out at the end.
  struct stat st {};
  if (::fstat(fd, &st) != 0 ||
      (static_cast<uint64_t>(st.st_size) > have && ::ftruncate(fd, static_cast<off_t>(have)) != 0) ||
      ::lseek(fd, static_cast<off_t>(have), SEEK_SET) < 0) {
    return fail(Error::from_errno(errno, "не открыть недокачанный файл"));
  }
  HashedPieceSink also;
  if (r->sealed) {
    Receiving* into = r.get();
    also = [into](std::span<const uint8_t> p) { return into->seal(p); };
  }
  r->file = TRY(HashedFileWriter::start(std::exchange(guard.fd, -1), shown, std::move(hash), have, std::move(also)));
  return r;
}

// Waits for the bytes handed over and ends the writer's threads: the hash, or the first
// failed write. A failed sealed copy is dropped (its temporary file goes).
Result<std::string> received_job(ReceivingPtr r) {
  Status drained = r->file->drain();
  if (!drained) return fail(std::move(drained).error());
  const std::string hash = hex_encode(r->file->hash().finalize());
  const Status copy = r->file->also_status();
  r->file.reset();
  if (!copy) {
    r->env->log(fmt::format("chatfile: копия в Облако при приёме: {}", copy.error().long_text()));
    r->sealed.reset();
  }
  return hash;
}

void drop_job(ReceivingPtr r) {
  r->file.reset();
  r->sealed.reset();
}

// Records the sealed copy in the Cloud and sets the partial file aside.
Result<Entry> finish_job(ReceivingPtr r, fs::path part) {
  VaultFileWriter w = std::move(*r->sealed);
  r->sealed.reset();
  Result<Entry> e = vault_file_writer_finish(std::move(w));
  if (e) set_aside(part);
  return e;
}

// Hands the stream to the writer up to `size`; the bytes present at the end.
asio::awaitable<Result<uint64_t>> receive(p2p::RecvStream& recv, HashedFileWriter& file, uint64_t have, uint64_t size,
                                          Progress& progress) {
  progress.last = progress.node->clock->mono_now();
  std::vector<uint8_t> buf(kReadPiece);
  uint64_t got = have;
  while (got < size) {
    auto n = co_await recv.read_some(std::span<uint8_t>(buf));
    if (!n) co_return fail(n.error().wrap("приём файла"));
    if (*n == 0) break;
    const std::size_t keep = static_cast<std::size_t>(std::min<uint64_t>(*n, size - got));
    if (Status s = file.write(std::span<const uint8_t>(buf.data(), keep)); !s) co_return fail(s.error().wrap("запись файла"));
    got += keep;
    progress.maybe(got);
  }
  co_return got;
}

}  // namespace

void chatfile_start_download(Link node, std::string contact, std::string msg_id) {
  if (!chatfiles::running_add(*node, msg_id)) return;
  auto task = [](Link n, std::string c, std::string id) -> asio::awaitable<void> {
    co_await chatfile_download_run(n, c, id);
    chatfiles::running_remove(*n, id);
  };
  spawn(node->executor, task(node, std::move(contact), std::move(msg_id)), "chatfile download");
}

asio::awaitable<void> chatfile_download_run(Link node, std::string contact, std::string msg_id) {
  Status fetched = fail(ErrorKind::kOther, "");
  try {
    fetched = co_await chatfile_fetch(node, contact, msg_id);
  } catch (const asio::system_error&) {
    throw;
  } catch (const std::exception& e) {
    fetched = fail(ErrorKind::kOther, "{}", e.what());
  }
  if (fetched) co_return;
  const std::string first = fetched.error().long_text();
  node->env->log(fmt::format("chatfile: {}: {}", msg_id, first));
  // A message that cannot name a file, or that is gone, has no state to record.
  if (!chatfiles::id_names_file(msg_id)) co_return;
  auto found = co_await chatfile_fetch_from_nodes(node, contact, msg_id);
  Json state;
  if (found) {
    node->env->log(fmt::format("chatfile: {}: взят из своего Облака (узел {})", msg_id, short_id(found->first)));
    state = Json{{"state", "done"}, {"node", {{"dev", found->first}, {"name", found->second}}}};
  } else {
    const std::string second = found.error().long_text();
    node->env->log(fmt::format("chatfile: {}: в своём Облаке: {}", msg_id, second));
    state = Json{{"state", "error"}, {"error", fmt::format("{}; в своём Облаке: {}", first, second)}};
  }
  co_await run_blocking(set_state_job, node, contact, msg_id, std::move(state));
}

asio::awaitable<Status> chatfile_fetch(Link node, std::string contact, std::string msg_id) {
  auto message_r = co_await run_blocking(find_job, node, contact, msg_id);
  if (!message_r) co_return fail(std::move(message_r).error());
  Json message = std::move(*message_r);
  if (chatfiles::flag_true(message, "out") || chatfiles::file_state(message) == "done") co_return Status{};
  const uint64_t size = chatfiles::unsigned_or(message, "size", 0);
  const std::string fingerprint = chatfiles::text_or_empty(message, "blake3");
  auto record_r = co_await run_blocking(writable_job, node, contact);
  if (!record_r) co_return fail(std::move(record_r).error());
  Json record = std::move(*record_r);
  std::string source = chatfiles::text_or_empty(message, "src");
  if (source.empty() || !contact_owns_device(record, source)) source = chatfiles::text_or_empty(record, "endpoint");
  p2p::NodeAddr addr = CO_TRY(contact_device_addr(record, source));
  const fs::path part = chatfile_part_path(*node, msg_id);
  auto have_r = co_await run_blocking(prepare_part, part, size);
  if (!have_r) co_return fail(std::move(have_r).error());
  uint64_t have = std::move(*have_r);
  Json loading{{"state", "loading"}, {"got", have}};
  co_await run_blocking(set_state_job, node, contact, msg_id, std::move(loading));
  if (node->stealth_is_on()) co_return fail(ErrorKind::kDenied, "{}", kStealthText);

  const Json* via = chatfiles::member(message, "via");
  const bool boxed = via && via->is_object();
  if (have < size && boxed) {
    Status held = co_await chatfiles::fetch_from_holder(node, contact, msg_id, record, message, part, size);
    if (held) {
      have = size;
    } else {
      comm_log(*node, fmt::format("{}: файл {} у держателя не взять ({}) — у отправителя", short_id(contact),
                                  short_id(msg_id), held.error().long_text()));
      have = std::min(length_of(part), size);
    }
  }
  FileMeta meta;
  meta.name = chatfiles::text_or_empty(message, "name");
  if (meta.name.empty()) meta.name = "file";
  meta.mime = chatfiles::text_or_empty(message, "mime");
  meta.sub = chat_file_media_mark(message);
  ReceivingPtr rec;
  std::optional<p2p::Connection> conn;
  // A failed attempt drops its connection to the sender.
  struct CloseOnExit {
    std::optional<p2p::Connection>& c;
    ~CloseOnExit() {
      if (c) c->close(0, "done");
    }
  } close_on_exit{conn};
  if (!(have == size && boxed)) {
    auto c_r = co_await connect_sender(node, addr);
    if (!c_r) co_return fail(std::move(c_r).error());
    p2p::Connection c = std::move(*c_r);
    conn = c;
    auto bi = co_await c.open_bi();
    if (!bi) co_return fail(bi.error().wrap("нет связи с собеседником"));
    Json request{{"t", "get"}, {"msg_id", msg_id}, {"offset", have}};
    {
      auto step = co_await send_json(bi->first, request);
      if (!step) co_return fail(std::move(step).error());
    }
    auto answer_r = co_await recv_json(bi->second);
    if (!answer_r) co_return fail(std::move(answer_r).error());
    Json answer = std::move(*answer_r);
    if (const Json* e = chatfiles::member(answer, "error"); e && e->is_string()) {
      co_return fail(ErrorKind::kRefused, "{}", clean_peer_text(e->get<std::string>(), 300));
    }
    const Json* sz = chatfiles::member(answer, "size");
    if (!sz || !sz->is_number_unsigned() || sz->get<uint64_t>() != size) {
      co_return fail(ErrorKind::kRefused, "размер файла у собеседника другой");
    }
    // The Cloud is opened now, so that its copy is sealed while the bytes arrive.
    const bool seal = node->vault && chatfiles::cloud_opens(*node);
    auto rec_r = co_await run_blocking(receiving_job, node, part, have, meta, seal);
    if (!rec_r) co_return fail(std::move(rec_r).error());
    rec = std::move(*rec_r);
    Progress progress{node, contact, msg_id, size};
    auto got_r = co_await receive(bi->second, *rec->file, have, size, progress);
    if (!got_r) co_return fail(std::move(got_r).error());
    const uint64_t got = std::move(*got_r);
    if (got < size) {
      co_return fail(ErrorKind::kClosed, "передача оборвалась ({} из {} байт) — нажмите «Скачать», продолжится с этого места",
                     got, size);
    }
  }
  if (!rec) {
    const bool seal = node->vault && chatfiles::cloud_opens(*node);
    auto rec_r = co_await run_blocking(receiving_job, node, part, have, meta, seal);
    if (!rec_r) co_return fail(std::move(rec_r).error());
    rec = std::move(*rec_r);
  }
  auto hash_r = co_await run_blocking(received_job, rec);
  if (!hash_r) co_return fail(std::move(hash_r).error());
  const std::string hash = std::move(*hash_r);
  if (hash != fingerprint) {
    co_await run_blocking(drop_job, rec);
    co_await run_blocking(remove_job, part);
    co_return fail(ErrorKind::kCrypto, "файл пришёл с ошибкой (не совпал BLAKE3) — нажмите «Скачать» ещё раз");
  }
  if (!node->vault || !chatfiles::cloud_opens(*node)) {
    co_await run_blocking(drop_job, rec);
    co_return fail(ErrorKind::kLocked, "{} — потом нажмите «Скачать»: файл уже получен", chatfiles::cloud_closed_text(*node));
  }
  Result<Entry> entry_r = fail(ErrorKind::kOther, "");
  if (rec->sealed) {
    entry_r = co_await run_blocking(finish_job, rec, part);
  } else {
    entry_r = co_await run_blocking(store_job, node, part, meta);
  }
  if (!entry_r) co_return fail(std::move(entry_r).error());
  Entry entry = std::move(*entry_r);
  log_saved_to_local_cloud(node, entry);
  if (conn) {
    co_await send_done(*conn, msg_id);
    conn.reset();
  }
  node->env->journal("file", fmt::format("Файл из переписки: «{}» — в Облаке", entry.name), "");
  Json done{{"state", "done"}, {"cloud", entry.id}};
  co_await run_blocking(set_state_job, node, contact, msg_id, std::move(done));
  spawn(node->executor, run_blocking(remove_job, chatfile_set_aside_path(part)), "chatfile set-aside removal");
  co_return Status{};
}

namespace {

// `fetch_file`, setting `ended` once it has come to its own end.
asio::awaitable<Result<fs::path>> fetch_noting_end(Link node, std::string device, std::string name,
                                                   std::shared_ptr<bool> ended) {
  Result<fs::path> got = co_await fetch_file(std::move(node), std::move(device), std::move(name));
  *ended = true;
  co_return got;
}

}  // namespace

asio::awaitable<Result<std::pair<std::string, std::string>>> chatfile_fetch_from_nodes(Link node, std::string contact,
                                                                                       std::string msg_id) {
  auto message_r = co_await run_blocking(find_job, node, contact, msg_id);
  if (!message_r) co_return fail(std::move(message_r).error());
  Json message = std::move(*message_r);
  const std::string name = chatfiles::text_or_empty(message, "name");
  const uint64_t size = chatfiles::unsigned_or(message, "size", 0);
  const std::string fingerprint = chatfiles::text_or_empty(message, "blake3");
  if (name.empty() || fingerprint.empty()) co_return fail(ErrorKind::kInvalid, "у сообщения нет имени файла или отпечатка");
  const std::string me = own_id(*node);
  std::string failure = "своего узла Облака на связи нет";
  for (const StorageCandidate& c : co_await cloud_storage_nodes_probed(node, true)) {
    if (c.id == me || !c.online) continue;
    const std::string shown = device_name_of(*node, c.id);
    // Only the 60 s running out is said as such: a fetch that ended by itself, also with a
    // time-out of its own (the connect's), fails with its error and text.
    auto ended = std::make_shared<bool>(false);
    auto got = co_await with_timeout(fetch_noting_end(node, c.id, name, ended),
                                     std::chrono::duration_cast<MonoDuration>(kNodeFetchLimit));
    if (!got) {
      failure = *ended ? fmt::format("узел «{}»: {}", shown, got.error().long_text())
                       : fmt::format("узел «{}» не ответил за 60 с", shown);
      continue;
    }
    const uint64_t length = length_of(*got);
    bool same = false;
    if (length == size) {
      auto hash = co_await run_blocking(hash_job, *got);
      same = hash && *hash == fingerprint;
    }
    if (inside_open_cache(*node, *got)) co_await run_blocking(remove_job, *got);
    if (same) co_return std::pair{c.id, name};
    // Another file under that name ends the search: further devices are not asked.
    co_return fail(ErrorKind::kNotFound, "на узле «{}» под этим именем другой файл ({} байт вместо {})", shown, length, size);
  }
  co_return fail(ErrorKind::kNotFound, "{}", failure);
}

}  // namespace korvel
