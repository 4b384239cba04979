// The member side's files: uploads, downloads, listings and lookups by name, the drain of
// the local Cloud into family clouds, and the merge of family-cloud rows into Cloud views.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/utf8.h"
#include "core/file_seal.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/file_names.h"
#include "core/link/framed.h"
#include "core/link/link_state.h"
#include "core/link/node_time.h"
#include "core/mime.h"
#include "core/picture.h"
#include "core/vault.h"
#include "core/vault_content.h"
#include "core/vault_files.h"
#include "features/cloud/cloud.h"
#include "features/delivery/delivery.h"
#include "features/famcloud/famcloud_internal.h"

namespace korvel::famcloud {
namespace fs = std::filesystem;
namespace {

// The copy buffer of an upload's and a download's bytes.
constexpr std::size_t kCopyPiece = 8'192;
// A download's bytes reach the file in writes of up to this much: a write per 8 KiB copy
// would cost more than the copy.
constexpr std::size_t kWriteBehind = 262'144;

// Owns one descriptor and closes it on every way out, early co_return included. Copying is barred
// because two owners would close the same number twice, and by then it could belong to another
// file. A negative value means nothing to close.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The text is twice as long as the byte count: 16 bytes give 32 hex digits, 4 give 8.
std::string random_hex(LinkNode& node, std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  node.env->random()->fill(b);
  return hex_encode(b);
}

// Reads errno, so it must be called right after the failed system call, before another call can
// overwrite it.
Error sys_error(std::string_view what, const fs::path& p) {
  return Error::from_errno(errno, fmt::format("{} {}", what, path_to_text(p)));
}

// What seal_upload learned about a file. The plain size goes into the sealed meta for people to
// see, while the object size is that of the sealed file and is what the node is told to expect.
struct Sealed {
  std::string thumb;
  std::string cat;
  std::uint64_t plain = 0;
  std::uint64_t object = 0;
  Json probe;
};

// Runs as a blocking job for put. The source is checked with stat first, so a missing file fails
// before an object is written for it. The look at the content comes after sealing, and its last
// argument says whether the file is within kThumbMaxPlain.
Result<Sealed> seal_upload(Link node, fs::path source, fs::path object, std::string id, SecretKey key,
                           fs::path scratch) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fail(sys_error("не прочитать", source));
  Sealed out;
  out.plain = static_cast<std::uint64_t>(st.st_size);
  // The object id takes part in the sealing, and get hands the same id to the opening, so the two
  // must match.
  out.object = TRY(famcloud_seal_file({object, id, source, std::move(key)}));
  CloudFileLook look = cloud_api(*node).look(*node, source, scratch, out.plain <= kThumbMaxPlain);
  out.thumb = std::move(look.thumb_b64);
  out.cat = std::move(look.category);
  out.probe = std::move(look.probe);
  return out;
}

// Copies the object file onto the stream right after the request frame.
asio::awaitable<Status> send_file_bytes(p2p::SendStream& send, const fs::path& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) co_return fail(sys_error("не открыть", path));
  std::vector<std::uint8_t> buf(kCopyPiece);
  for (;;) {
    const ssize_t n = ::read(in.fd, buf.data(), buf.size());
    // A read broken off by a signal has lost nothing and is simply repeated; another failure ends
    // the upload.
    if (n < 0) {
      if (errno == EINTR) continue;
      co_return fail(sys_error("не прочитать", path));
    }
    if (n == 0) break;
    // Only the bytes actually read are sent, not the whole buffer: a 20000-byte file goes out as
    // 8192, 8192 and 3616.
    const std::span<const std::uint8_t> piece(buf.data(), static_cast<std::size_t>(n));
    if (auto r = co_await send.write_all(piece); !r) co_return std::unexpected(std::move(r).error());
  }
  co_return Status{};
}

// One upload on one stream: the request frame, then the raw object bytes, then the node's answer.
// A refusal written inside that answer is returned as plain JSON and is for the caller to
// recognise.
asio::awaitable<Result<Json>> put_exchange(Link node, Joined record, Json request, fs::path object) {
  auto bi = co_await node_stream(node, std::move(record), std::move(request));
  if (!bi) co_return std::unexpected(std::move(bi).error());
  // The answer is read only once every byte went: a node that refuses early and stops
  // the stream ends the put with the stream's own error.
  if (Status sent = co_await send_file_bytes(bi->first, object); !sent) co_return std::unexpected(std::move(sent).error());
  // Marks the end of our bytes before we turn to waiting for the answer.
  CO_TRY(bi->first.finish());
  co_return co_await recv_json(bi->second, kAnswerMax);
}

bool valid_object_name(std::string_view id) { return valid_object_id(id); }

// Writes out and empties `bytes`.
Status write_out(int fd, std::vector<std::uint8_t>& bytes, const fs::path& path) {
  // A write may take fewer bytes than offered, so the offset moves by what was taken and the loop
  // goes on until nothing is left.
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error("не записать", path));
    }
    off += static_cast<std::size_t>(w);
  }
  // Clearing keeps the vector's capacity, so recv_into reserves its buffer only once for the whole
  // download.
  bytes.clear();
  return {};
}

// Receives at most `size` bytes into `path`; the count received.
asio::awaitable<Result<std::uint64_t>> recv_into(p2p::RecvStream& recv, const fs::path& path, std::uint64_t size) {
  // An old file at this path is emptied first, and a new one is readable and writable by its owner
  // alone.
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.fd < 0) co_return fail(sys_error("не создать", path));
  std::vector<std::uint8_t> buf(kCopyPiece);
  std::vector<std::uint8_t> behind;
  behind.reserve(kWriteBehind);
  std::uint64_t got = 0;
  while (got < size) {
    // Never asks for more than is still due. With a size of 10000 the first read wants up to 8192
    // and, if that is filled, the next wants 1808.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - got));
    auto n = co_await recv.read_some(std::span<std::uint8_t>(buf.data(), want));
    if (!n) co_return std::unexpected(std::move(n).error());
    // The stream ended early. This is no error here: the short count goes back and get_exchange
    // compares it with the promised size.
    if (*n == 0) break;
    // Written out before the new piece is added, so the buffer never grows past its reserved size.
    // Full pieces fill it after 32 (32 × 8192 = 262144), and the 33rd causes the write.
    if (behind.size() + *n > kWriteBehind) CO_TRY(write_out(out.fd, behind, path));
    behind.insert(behind.end(), buf.data(), buf.data() + *n);
    got += *n;
  }
  // The last bytes rarely fill the buffer, so without this write the file would lose its tail.
  CO_TRY(write_out(out.fd, behind, path));
  co_return got;
}

// Fetches the sealed object into `tmp` without opening it. The node sends a JSON head first,
// holding either an error or the size, and the raw bytes follow on the same stream. On failure a
// partial file can remain, and get removes it.
asio::awaitable<Status> get_exchange(Link node, Joined record, std::string object_id, fs::path tmp) {
  Json request{{"t", "get"}, {"id", object_id}};
  auto bi = co_await node_stream(node, std::move(record), std::move(request));
  if (!bi) co_return std::unexpected(std::move(bi).error());
  // The request has no body, so our side is closed before the answer is read.
  CO_TRY(bi->first.finish());
  auto head_r = co_await recv_json(bi->second, kAnswerMax);
  if (!head_r) co_return std::unexpected(std::move(head_r).error());
  Json head = std::move(*head_r);
  if (head.is_object()) {
    if (auto e = head.find("error"); e != head.end() && e->is_string()) {
      co_return fail(ErrorKind::kRefused, "{}", e->get<std::string>());
    }
  }
  const std::uint64_t size = json_u64(head, "size").value_or(0);
  auto got_r = co_await recv_into(bi->second, tmp, size);
  if (!got_r) co_return std::unexpected(std::move(got_r).error());
  const std::uint64_t got = std::move(*got_r);
  // recv_into stops at the size, so a difference here means that bytes are missing, never that
  // there are too many.
  if (got != size) co_return fail(ErrorKind::kIo, "файл пришёл не целиком");
  co_return Status{};
}

// Takes its arguments by value, so the job holds its own copies while it runs apart from the
// coroutine.
Result<std::uint64_t> open_job(fs::path sealed, fs::path destination, std::string object_id, SecretKey key) {
  return famcloud_open_to_file(sealed, destination, object_id, std::move(key));
}

Status read_job(Vault& v, std::string id, fs::path destination) { return vault_file_read(v, id, destination); }

// The entry's "done" list in the index, saved; an entry gone meanwhile changes nothing
// (the index is still saved).
Status set_done_job(Vault& v, std::string id, std::vector<std::string> done) {
  return v.with_open([&](OpenVault& st) -> Status {
    for (auto& f : st.index.files) {
      auto m = f.find("id");
      if (m != f.end() && m->is_string() && m->get<std::string>() == id) {
        // The list replaces the stored one, so the caller must pass the old places together with
        // the new.
        f["done"] = done;
        break;
      }
    }
    return vault_save_index(v, st);
  });
}

Status drop_job(Vault& v, std::string id) { return vault_file_drop_local(v, id); }

std::string row_name(const Json& row) { return json::text_or_empty(row, "name"); }
std::uint64_t row_size(const Json& row) { return json_u64(row, "size").value_or(0); }
// An empty string counts as no thumbnail, so rows_merge_table may fill it from another copy.
bool has_thumb(const Json& row) {
  if (!row.is_object()) return false;
  auto it = row.find("thumb");
  return it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

// Seals the file into a temporary object, sends that with its sealed meta, then applies the cloud
// figures from the answer and announces the new state. Returns the id of the stored object. An
// empty name or sub is worked out from the path or the category.
asio::awaitable<Result<std::string>> put(Link node, std::string cloud_id, std::string path, std::string name,
                                         std::string sub) {
  Found f = CO_TRY(joined_find(*node, cloud_id));
  if (f.record.release) {
    co_return fail(ErrorKind::kRefused, "владелец «{}» просит освободить место — новые файлы не принимаются",
                   shown_name(f.record.node_name));
  }
  const fs::path source(path);
  // A given name is cleaned; otherwise the last part of the path is used, so "/tmp/a.jpg" shows as
  // "a.jpg". If either way gives nothing, the name is "file".
  std::string shown = !name.empty() ? clean_file_name(name) : path_to_text(source.filename());
  if (shown.empty()) shown = "file";
  // One random id serves as object id and temporary file name, which keeps uploads running side by
  // side from sharing a file.
  const std::string id = random_hex(*node, 16);
  const fs::path folder = node->data_dir / "cache" / "famcloud-send";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return fail(Error::from_errno(ec.value(), fmt::format("не создать папку {}", path_to_text(folder))));
  const fs::path object = folder / id;
  auto sealed_r = co_await run_blocking(seal_upload, node, source, object, id, f.key,
                                               node->data_dir / "cache" / "famcloud-send");
  if (!sealed_r) co_return std::unexpected(std::move(sealed_r).error());
  Sealed sealed = std::move(*sealed_r);
  // These fields are sealed as a whole with the cloud's key. Outside the seal, the put request
  // carries only the id, the object size and its own type. The "ts" field is the time of upload;
  // the time a photo was taken comes separately below.
  Json meta{{"name", shown},
            {"cat", sealed.cat},
            {"sub", !sub.empty() ? sub : std::string(cloud_api(*node).subkind(shown, sealed.cat).value_or(""))},
            {"size", sealed.plain},
            {"ts", link_now_ms(*node)},
            {"mime", mime_for_name(shown)},
            {"thumb", sealed.thumb}};
  if (sealed.cat == "photo" && sealed.probe.is_object()) {
    for (auto [from, to] : {std::pair{"taken", "taken"}, {"lat", "lat"}, {"lon", "lon"}, {"camera", "cam"}}) {
      auto it = sealed.probe.find(from);
      // Null and empty values are left out, so a key in the meta means there is a real value. The
      // probe's "camera" is stored as "cam".
      if (it == sealed.probe.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) {
        continue;
      }
      meta[to] = *it;
    }
  }
  Result<std::string> sealed_meta = famcloud_seal_meta(f.key, id, meta);
  if (!sealed_meta) {
    fs::remove(object, ec);
    co_return std::unexpected(std::move(sealed_meta).error());
  }
  // The size is that of the sealed object, because those are the bytes that follow this frame.
  Json request{{"t", "put"}, {"id", id}, {"size", sealed.object}, {"meta", std::move(*sealed_meta)}};
  auto answer = co_await put_exchange(node, f.record, std::move(request), object);
  // Removed before the answer is looked at, so the temporary object goes on success and on refusal
  // alike. A failed removal does not fail the upload.
  fs::remove(object, ec);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  if (answer->is_object()) {
    if (auto e = answer->find("error"); e != answer->end() && e->is_string()) {
      // The word "quota" becomes a limit error with readable figures. They come from the record
      // read at the start of this call.
      if (e->get<std::string>() == "quota") {
        co_return fail(ErrorKind::kLimit, "в Облаке на «{}» нет места ({} из {})", shown_name(f.record.node_name),
                       size_text(f.record.used), size_text(f.record.quota));
      }
      co_return fail(ErrorKind::kRefused, "{}", e->get<std::string>());
    }
  }
  const Json cloud = answer->is_object() && answer->contains("cloud") ? (*answer)["cloud"] : Json();
  joined_apply_cloud(*node, cloud_id, cloud);
  emit_state(*node);
  co_return id;
}

// Downloads the sealed object to a temporary file and opens it into `destination`. The returned
// number is the one famcloud_open_to_file gives.
asio::awaitable<Result<std::uint64_t>> get(Link node, std::string cloud_id, std::string object_id,
                                           fs::path destination) {
  Found f = CO_TRY(joined_find(*node, cloud_id));
  // The id becomes part of a file name below, so its form is checked before a path is built from
  // it.
  if (!valid_object_name(object_id)) co_return fail(ErrorKind::kInvalid, "неверное имя объекта");
  const fs::path folder = node->data_dir / "cache" / "famcloud-get";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return fail(Error::from_errno(ec.value(), fmt::format("не создать папку {}", path_to_text(folder))));
  // Each download its own file: two of the same object never share one.
  const fs::path tmp = folder / fmt::format("{}.{}", object_id, random_hex(*node, 4));
  Status got = co_await get_exchange(node, f.record, object_id, tmp);
  if (!got) {
    fs::remove(tmp, ec);
    co_return std::unexpected(std::move(got).error());
  }
  // Reached only when the whole object has arrived; a short download never gets as far as the
  // destination.
  auto opened = co_await run_blocking(open_job, tmp, destination, object_id, f.key);
  fs::remove(tmp, ec);
  co_return opened;
}

// Asks the node for its items, opens each one's meta with the cloud's key, and remembers the rows
// for open_file. Each successful call replaces the remembered list of that cloud.
asio::awaitable<Result<Json>> list(Link node, std::string cloud_id) {
  Found f = CO_TRY(joined_find(*node, cloud_id));
  Json request{{"t", "list"}};
  auto answer_r = co_await node_call(node, f.record, std::move(request));
  if (!answer_r) co_return std::unexpected(std::move(answer_r).error());
  Json answer = std::move(*answer_r);
  Json rows = Json::array();
  const Json items = answer.is_object() && answer.contains("items") && answer["items"].is_array() ? answer["items"]
                                                                                                   : Json::array();
  for (const Json& item : items) {
    std::string id;
    std::string meta;
    if (item.is_object()) {
      if (auto i = item.find("id"); i != item.end() && i->is_string()) id = i->get<std::string>();
      if (auto m = item.find("meta"); m != item.end() && m->is_string()) meta = m->get<std::string>();
    }
    auto opened = famcloud_open_meta(f.key, id, meta);
    // An item whose meta does not open keeps its place in the list under its id and marked broken,
    // rather than vanishing.
    Json row = opened && opened->is_object() ? std::move(*opened) : Json{{"name", id}, {"broken", true}};
    // Set after the meta is opened, so the node's own id and stored size win over fields of the
    // same name inside it.
    row["id"] = id;
    row["stored"] = item.is_object() && item.contains("size") ? item["size"] : Json();
    rows.push_back(std::move(row));
  }
  FamcloudState& st = famcloud_state(*node);
  {
    std::lock_guard lock(st.lists_mu);
    st.lists[cloud_id] = rows;
  }
  co_return rows;
}

// The first row with the name decides, even when later rows share it. If that row has no text id,
// the answer is empty and the search does not go on.
std::optional<std::string> row_id_by_name(std::string_view name, const Json& rows) {
  if (!rows.is_array()) return std::nullopt;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    auto n = row.find("name");
    if (n == row.end() || !n->is_string() || n->get_ref<const std::string&>() != name) continue;
    auto id = row.find("id");
    if (id != row.end() && id->is_string()) return id->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

// Turns a place such as "fc:ab12" and a file name into cloud "ab12" and an object id. The
// remembered list is tried first, and the node is asked only when the name is not in it.
asio::awaitable<Result<ObjectRef>> open_file(Link node, std::string node_id, std::string name) {
  if (!node_id.starts_with("fc:")) co_return fail(ErrorKind::kInvalid, "это не Облако для Семьи");
  const std::string cloud_id = node_id.substr(3);
  FamcloudState& st = famcloud_state(*node);
  std::optional<std::string> found;
  {
    // The lock ends with this block, before the co_await below: a mutex must not stay held while
    // the coroutine is suspended. The id is copied out for the same reason.
    std::lock_guard lock(st.lists_mu);
    if (auto it = st.lists.find(cloud_id); it != st.lists.end()) found = row_id_by_name(name, it->second);
  }
  if (found) co_return ObjectRef{cloud_id, *found};
  auto rows_r = co_await list(node, cloud_id);
  if (!rows_r) co_return std::unexpected(std::move(rows_r).error());
  Json rows = std::move(*rows_r);
  found = row_id_by_name(name, rows);
  if (!found) co_return fail(ErrorKind::kNotFound, "файла нет в Облаке");
  co_return ObjectRef{cloud_id, *found};
}

// Gives a local path for a file named in a family cloud, downloading it only when that path does
// not exist yet.
asio::awaitable<Result<fs::path>> fetch_to(Link node, std::string node_id, std::string name, fs::path base) {
  auto ref_r = co_await open_file(node, node_id, name);
  if (!ref_r) co_return std::unexpected(std::move(ref_r).error());
  ObjectRef ref = std::move(*ref_r);
  // The cloud id becomes a folder: only the form a node gives is taken.
  if (!valid_grant_id(ref.cloud_id)) co_return fail(ErrorKind::kInvalid, "неверный номер Облака");
  const fs::path path = base / ref.cloud_id / safe_file_name(name);
  std::error_code ec;
  // Whatever already stands at this path is taken as the fetched file. The link itself is looked
  // at, not its target, so a dangling symlink counts as present too.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) co_return path;
  if (auto r = co_await get(node, ref.cloud_id, ref.object_id, path); !r) co_return std::unexpected(std::move(r).error());
  co_return path;
}

fs::path open_dir(LinkNode& node) { return node.data_dir / "cache" / "famcloud-open"; }
fs::path fetch_dir(LinkNode& node) { return node.data_dir / "cache" / "open" / "famcloud"; }

// One pass over the local vault: copies files that have content into each joined cloud not yet on
// their "done" list, saves the new places, and drops the local content once enough other places
// hold it. A closed vault or paused transfers end it at once.
asio::awaitable<void> drain(Link node) {
  if (!node->vault || !vault_is_open(*node->vault) || transfer_is_paused(*node)) co_return;
  const std::vector<Joined> clouds = joined_list(*node);
  const int forced = famcloud_state(*node).test_stationary.load();
  // A storage device keeps its own files.
  if (clouds.empty() || (forced < 0 ? this_device_is_stationary(*node) : forced == 1)) co_return;
  // This device is no storage device here (else nothing is drained), so only others count.
  const std::string me = own_id(*node);
  const auto storage = cloud_storage_nodes(*node);
  const bool own_none = std::none_of(storage.begin(), storage.end(), [&](const StorageCandidate& c) { return c.id != me; });
  // A cloud that failed once is passed over for the rest of this pass, so one unreachable node
  // does not cost an attempt per file. The set is local, so the next pass tries it again.
  std::set<std::string> failed;
  bool changed = false;
  for (const Entry& e : vault_files_sorted(*node->vault)) {
    if (!e.content) continue;
    // Looked at between files only; a file already begun is finished. Leaving by break still
    // reaches the change notice at the end.
    if (transfer_is_paused(*node)) break;
    // A working copy, so that comparing it with e.done later tells whether a place was added.
    std::vector<std::string> done = e.done;
    for (const Joined& j : clouds) {
      const std::string place = "fc:" + j.id;
      if (std::find(done.begin(), done.end(), place) != done.end() || failed.contains(j.id)) continue;
      const fs::path folder = node->data_dir / "cache" / "famcloud-drain" / e.id;
      const fs::path plain = folder / safe_file_name(e.name);
      Status read = co_await run_blocking_on(node->vault, read_job, e.id, plain);
      // Starts out as an error, so a failed read skips the put and lands in the same branch as a
      // failed put.
      Result<std::string> put_id = std::unexpected(read ? Error() : read.error());
      if (read) put_id = co_await put(node, j.id, path_to_text(plain), e.name, e.sub);
      std::error_code ec;
      // The unsealed copy is needed only for the put, so its folder goes whether the put worked or
      // not.
      fs::remove_all(folder, ec);
      if (!put_id) {
        node->env->log(fmt::format("famcloud: «{}» в Облако на «{}» не положен: {:#}", e.name, shown_name(j.node_name),
                                   put_id.error()));
        failed.insert(j.id);
        continue;
      }
      node->env->log(fmt::format("famcloud: «{}» → Облако на «{}»", e.name, shown_name(j.node_name)));
      done.push_back(place);
    }
    if (done != e.done) {
      // Unsaved, the next pass puts the file again where it already is.
      if (Status saved = co_await run_blocking_on(node->vault, set_done_job, e.id, done); !saved) {
        node->env->log(fmt::format("famcloud: места «{}» не сохранены: {:#}", e.name, saved.error()));
      }
      changed = true;
    }
    // Splits the places into own devices and family clouds. For {"a", "b", "fc:x"} the own count
    // is 2 and any_family is true.
    const auto own_count = static_cast<std::uint64_t>(
        std::count_if(done.begin(), done.end(), [](const std::string& d) { return d.size() < 3 || !d.starts_with("fc:"); }));
    const bool any_family =
        std::any_of(done.begin(), done.end(), [](const std::string& d) { return d.size() >= 3 && d.starts_with("fc:"); });
    // Content is dropped only when a family cloud has it, all_usable_listed agrees, and own
    // devices are satisfied: either there is no other own storage device, or at least `copies` own
    // places hold it. With copies at 2, {"a", "fc:x"} stays and {"a", "b", "fc:x"} may go. An
    // entry with copies at 0 can go only through the first case.
    if ((own_none || (e.copies >= 1 && own_count >= e.copies)) && any_family && all_usable_listed(*node, done)) {
      // Not dropped, the content stays here beside its new place: space, not the file, is lost.
      if (Status dropped = co_await run_blocking_on(node->vault, drop_job, e.id); !dropped) {
        node->env->log(fmt::format("famcloud: «{}» перенесён, но здешняя копия не удалена: {:#}", e.name, dropped.error()));
      }
      std::string labels;
      // The outer quotes come from the journal text, so the separator closes one name and opens
      // the next: «A», «B».
      for (const std::string& d : done) labels += (labels.empty() ? "" : "», «") + node_label(*node, d);
      node->env->journal("cloud", fmt::format("«{}» перенесён из Облака этого устройства на «{}»", e.name, labels),
                         "здесь остался кэш индекса");
      changed = true;
    }
  }
  if (changed) cloud_api(*node).emit_changed(*node);
}

// Joins two row lists, taking equal name and size as the same file. Say both have a.jpg of 100
// bytes, the second on "fc:x": one row remains, the first's, with "copies" set to ["fc:x"]. The
// kept row's own device is not added to its copies.
Json rows_merge_table(Json first, Json second) {
  Json out = first.is_array() ? std::move(first) : Json::array();
  std::map<std::pair<std::string, std::uint64_t>, std::size_t> index;
  for (std::size_t i = 0; i < out.size(); ++i) index[{row_name(out[i]), row_size(out[i])}] = i;
  if (second.is_array()) {
    for (Json& r : second) {
      const std::pair<std::string, std::uint64_t> key{row_name(r), row_size(r)};
      auto it = index.find(key);
      if (it == index.end()) {
        // The new row is indexed before it is added, while the size still equals its future
        // position. A later twin within the second list then merges into it.
        index[key] = out.size();
        out.push_back(std::move(r));
        continue;
      }
      Json& target = out[it->second];
      if (!target.is_object()) continue;
      const Json device = r.is_object() && r.contains("device") ? r["device"] : Json();
      // The kept row's own thumbnail has priority; another copy only fills a gap.
      if (!has_thumb(target) && has_thumb(r)) target["thumb"] = r["thumb"];
      if (target.contains("copies") && target["copies"].is_array()) {
        target["copies"].push_back(device);
      } else {
        target["copies"] = Json::array({device});
      }
    }
  }
  return out;
}

// Merges as above and also rebuilds the table that copies_of reads, so that table describes only
// the latest merge.
Json rows_merge(LinkNode& node, Json first, Json second) {
  Json out = rows_merge_table(std::move(first), std::move(second));
  FamcloudState& st = famcloud_state(node);
  std::lock_guard lock(st.copies_mu);
  // The lock is held from here until the table is filled, so copies_of never sees it half built.
  st.copies.clear();
  for (const Json& row : out) {
    if (!row.is_object() || !row.contains("copies") || !row["copies"].is_array()) continue;
    std::vector<std::string> list;
    for (const Json& c : row["copies"]) {
      if (c.is_string()) list.push_back(c.get<std::string>());
    }
    const std::string device = row.contains("device") && row["device"].is_string() ? row["device"].get<std::string>() : "";
    st.copies[{device, row_name(row)}] = std::move(list);
  }
  return out;
}

// Returns a copy made under the lock, usable after a later merge has replaced the table. An
// unknown device and name give an empty list.
std::vector<std::string> copies_of(LinkNode& node, const std::string& device, const std::string& name) {
  FamcloudState& st = famcloud_state(node);
  std::lock_guard lock(st.copies_mu);
  auto it = st.copies.find({device, name});
  return it != st.copies.end() ? it->second : std::vector<std::string>{};
}

bool row_is_photo(const Json& row) {
  if (!row.is_object()) return false;
  auto it = row.find("cat");
  return it != row.end() && it->is_string() && it->get_ref<const std::string&>() == "photo";
}

// Takes the first n photos in row order; other rows do not count towards n. Thumbnails are blanked
// to keep the result small.
Json photo_rows(const Json& rows, std::size_t n) {
  Json out = Json::array();
  if (!rows.is_array()) return out;
  // The row is const, and operator[] on a const object requires the key to exist, so an absent key
  // is turned into null here.
  auto value = [](const Json& row, const char* key) { return row.contains(key) ? row[key] : Json(); };
  for (const Json& row : rows) {
    if (out.size() >= n) break;
    if (!row_is_photo(row)) continue;
    out.push_back(Json{{"name", value(row, "name")}, {"size", value(row, "size")}, {"ts", value(row, "ts")}, {"thumb", ""}});
  }
  return out;
}

// After this, open_file finds no remembered rows for the cloud and asks the node again.
void lists_forget(LinkNode& node, const std::string& cloud_id) {
  FamcloudState& st = famcloud_state(node);
  std::lock_guard lock(st.lists_mu);
  st.lists.erase(cloud_id);
}

}  // namespace korvel::famcloud
