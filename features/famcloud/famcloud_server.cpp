/*
 * Serves other devices' requests to the clouds that this node's owner hands out as grants. Plain
 * kinds go through serve_kind; "get" and "put" go through serve_stream, because object bytes
 * follow the answer or the request. The caller's id is looked up in the grants by serve_auth,
 * except for "activate", which adds the device to a grant, and "leave", which takes it out. Three
 * locks of FamcloudState split the shared state: owner_mu for grants and their devices, storage_mu
 * for changes to an index and its object files, conns_mu for live connections. No function here
 * takes one of them while holding another.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/utf8.h"
#include "core/crypto.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/peer_answer.h"
#include "core/link/peer_edge.h"
#include "core/link/request_server.h"
#include "features/famcloud/famcloud_internal.h"

namespace korvel::famcloud {
namespace {

constexpr std::string_view kNoFile = "файла нет";
constexpr std::string_view kMetaTooLarge = "описание файла слишком большое";
// An index that exists but does not read is kept as it is for someone to look at.
constexpr std::string_view kIndexBroken = "список файлов этого Облака повреждён — изменения не принимаются";

// Closes its descriptor on every way out, including a coroutine that ends early on an error. It is
// handed on by reference, so that one object does the closing.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error refusal(std::string_view text) { return Error(ErrorKind::kRefused, std::string(text)); }

// Finds the first grant that lists the caller's device and marks the device as just seen, in
// memory only. The result is a copy made under owner_mu: callers go on without the lock, and a
// later change to the grant does not reach the copy they hold.
Result<Grant> serve_auth(LinkNode& node, const std::string& caller) {
  FamcloudState& st = famcloud_state(node);
  std::optional<Grant> found;
  {
    std::lock_guard lock(st.owner_mu);
    for (Grant& g : st.grants) {
      auto d = std::find_if(g.devices.begin(), g.devices.end(), [&](const FcDev& x) { return x.id == caller; });
      if (d == g.devices.end()) continue;
      d->last_seen = link_now_ms(node);
      found = g;
      break;
    }
  }
  if (!found) return fail(refusal("revoked"));
  return std::move(*found);
}

Result<Json> serve_list(LinkNode& node, const Grant& g) {
  Json items = Json::array();
  for (const auto& [id, b] : index_load(node, g.id).blobs) {
    items.push_back({{"id", id}, {"size", b.size}, {"ts", b.ts}, {"meta", b.meta}});
  }
  return Json{{"items", std::move(items)}};
}

Result<Json> serve_stats(LinkNode& node, const Grant& g) {
  const Index index = index_load(node, g.id);
  return Json{{"cloud", grant_info(node, g, index_used(index))}, {"count", index.blobs.size()}};
}

// Replaces the description of a stored object and leaves its size and time as they were. Load,
// change and save stay under one hold of storage_mu, or a "put" or "del" running beside it could
// have its index entry overwritten.
Result<Json> serve_meta(LinkNode& node, const Grant& g, const Json& req) {
  const std::string id = json::text_or_empty(req, "id");
  const std::string meta = json::text_or_empty(req, "meta");
  // The limit counts bytes, not characters: a Cyrillic letter takes two in UTF-8.
  if (meta.size() > kMetaMax) return fail(refusal(kMetaTooLarge));
  FamcloudState& st = famcloud_state(node);
  std::lock_guard lock(st.storage_mu);
  Index index = index_load(node, g.id);
  if (index.broken) return fail(refusal(kIndexBroken));
  auto it = index.blobs.find(id);
  if (it == index.blobs.end()) return fail(refusal(kNoFile));
  it->second.meta = meta;
  TRY(index_save(node, g.id, index));
  return Json{{"ok", true}};
}

// Deletes the listed objects and reports how many went. When nothing is left in use and the owner
// has asked for the space back (`release`), the answer also carries "revoked", which after_answer
// acts on. An empty list sent to an already empty grant gets the same treatment.
Result<Json> serve_del(LinkNode& node, const Grant& g, const Json& req) {
  std::vector<std::string> ids;
  if (req.is_object() && req.contains("ids") && req["ids"].is_array()) {
    // One entry that is not text voids the whole list; nothing is deleted and the answer still
    // comes, with "deleted" at 0.
    bool texts = true;
    for (const Json& v : req["ids"]) texts = texts && v.is_string();
    if (texts) {
      for (const Json& v : req["ids"]) ids.push_back(v.get<std::string>());
    }
  }
  FamcloudState& st = famcloud_state(node);
  std::size_t deleted = 0;
  std::uint64_t used = 0;
  {
    std::lock_guard lock(st.storage_mu);
    Index index = index_load(node, g.id);
    if (index.broken) return fail(refusal(kIndexBroken));
    const std::filesystem::path dir = TRY(grant_dir(node, g.id));
    for (const std::string& id : ids) {
      // The id is checked before it becomes part of a file name. An unknown id is skipped, and so
      // is the second copy of a repeated one, because the first erase already took the entry: for
      // a stored A, the list A, A counts 1.
      if (!valid_object_id(id) || index.blobs.erase(id) == 0) continue;
      std::error_code ec;
      // The error code is not looked at, so an object file that is already gone does not stop the
      // rest of the list.
      std::filesystem::remove(dir / (id + ".bin"), ec);
      ++deleted;
    }
    if (deleted > 0) TRY(index_save(node, g.id, index));
    used = index_used(index);
  }
  if (used > 0 || !g.release) {
    if (deleted > 0) emit_state(node);
    return Json{{"deleted", deleted}, {"cloud", grant_info(node, g, used)}};
  }
  // The grant goes once the member has this answer (serve): its removal closes the
  // member's connection, which would lose the answer still on its way.
  return Json{{"deleted", deleted}, {"cloud", grant_info(node, g, 0)}, {"revoked", true}};
}

// Takes the caller's device out of its grant. It answers ok even when no grant lists the device,
// so a repeated "leave" does no harm; saving, journal and event happen only when something was
// removed.
Json serve_leave(LinkNode& node, const std::string& caller) {
  FamcloudState& st = famcloud_state(node);
  std::optional<std::string> name;
  {
    std::lock_guard lock(st.owner_mu);
    for (Grant& g : st.grants) {
      if (std::erase_if(g.devices, [&](const FcDev& d) { return d.id == caller; }) > 0) {
        // The name is copied out because the grant may not be touched once owner_mu is released,
        // and the journal line is written after that.
        name = g.name;
        break;
      }
    }
  }
  if (name) {
    owner_save(node);
    node.env->journal("cloud", fmt::format("Облако для Семьи: «{}» отключил устройство", *name), short_id(caller));
    emit_state(node);
  }
  {
    std::lock_guard lock(st.conns_mu);
    st.conns.erase(caller);
  }
  return Json{{"ok", true}};
}

// Connects the calling device to the grant whose key it sends. It runs without serve_auth, since a
// new device is in no grant yet.
Result<Json> serve_activate(LinkNode& node, const std::string& caller, const Json& req) {
  if (is_own_device(node, caller)) return fail(refusal("это ваше устройство — у него своё Облако"));
  const bool key_is_text = req.is_object() && req.contains("key") && req["key"].is_string();
  std::string key = key_is_text ? req["key"].get<std::string>() : std::string();
  // Latin capitals are lowered before the comparison, so "AB12" is looked up as "ab12"; other
  // characters stay as they are.
  std::transform(key.begin(), key.end(), key.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  Json device = req.is_object() && req.contains("device") && req["device"].is_object() ? req["device"] : Json::object();
  const std::string sent_kind = json::text_or_empty(device, "kind");
  // Whatever the device claims to be, one of three kinds is stored; anything but "phone" or
  // "tablet" becomes "computer".
  const std::string kind = sent_kind == "phone" || sent_kind == "tablet" ? sent_kind : "computer";
  // Shown in the owner's journal and views: no control characters, at most 64 characters.
  const std::string name = clean_peer_text(json::text_or_empty(device, "name"), 64);
  FamcloudState& st = famcloud_state(node);
  std::optional<Grant> grant;
  bool added = false;
  {
    std::lock_guard lock(st.owner_mu);
    const std::uint64_t now = link_now_ms(node);
    for (Grant& g : st.grants) {
      // A key that is absent or not text skips every grant, and so ends in the same refusal as a
      // wrong code.
      if (!key_is_text || !equal_ct(std::string_view(g.key), std::string_view(key))) continue;
      auto d = std::find_if(g.devices.begin(), g.devices.end(), [&](const FcDev& x) { return x.id == caller; });
      // A device that is already listed is let in again before the device limit is looked at, so a
      // full grant still accepts its own members. It keeps its stored name and kind, and as
      // `added` stays false nothing is saved or announced.
      if (d != g.devices.end()) {
        d->last_seen = now;
      } else if (g.devices.size() >= kMaxDevices) {
        return fail(refusal(fmt::format("к этому Облаку подключено уже {} устройств", kMaxDevices)));
      } else {
        g.devices.push_back(FcDev{caller, kind, name, now, now});
        added = true;
      }
      grant = g;
      break;
    }
  }
  if (!grant) return fail(refusal("Облако забрано или код неверный"));
  if (added) {
    owner_save(node);
    node.env->journal("cloud",
                      fmt::format("Облако для Семьи: «{}» подключил «{}»", grant->name,
                                  name.empty() ? short_id(caller) : name),
                      "");
    emit_state(node);
  }
  return Json{{"ok", true}, {"cloud", grant_info(node, *grant, index_used(index_load(node, grant->id)))}};
}

asio::awaitable<void> drain(p2p::SendStream& send, std::chrono::seconds limit) {
  // The answer is out: a peer slow to take it is let go at the limit.
  (void)co_await with_timeout(send.stopped(), limit);
}

// A write may take less than it was given, so the rest is offered again: of 100 bytes with 60
// taken, the next round starts at byte 60 with 40 to go. A call interrupted by a signal is
// repeated.
Status write_fd(int fd, const std::uint8_t* data, std::size_t n, const std::string& shown) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(Error::from_errno(errno, shown).wrap("не записать файл"));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// 0, or the errno of a failed fsync (read on the thread that ran it).
int sync_fd(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

// Receives the object into `part`; true once it is complete and synced.
asio::awaitable<Status> receive_object(p2p::RecvStream& recv, const std::filesystem::path& part, std::uint64_t size) {
  const std::string shown = path_to_text(part);
  // O_EXCL makes the open fail if the name exists, so two uploads can never write into one file.
  // On a later failure the partial file stays on disk and the caller removes it.
  Fd out{::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (out.fd < 0) co_return fail(Error::from_errno(errno, shown).wrap("не записать файл"));
  std::vector<std::uint8_t> buf(kPiece);
  std::uint64_t due = size;
  while (due > 0) {
    // The last piece is cut to what is due, since read_exact waits for the full count: an object
    // of two and a half pieces is read as two whole ones and a half. A size of 0 skips the loop
    // and leaves an empty file.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, due));
    Status got = co_await recv.read_exact(std::span(buf.data(), n));
    if (!got) co_return got;
    CO_TRY(write_fd(out.fd, buf.data(), n, shown));
    due -= n;
  }
  const int fd = out.fd;
  // The sync may take long and so runs on the blocking pool. `out` lives in the coroutine's frame,
  // which keeps the descriptor open until the sync is back.
  const int err = co_await run_blocking(sync_fd, fd);
  if (err != 0) co_return fail(Error::from_errno(err, shown).wrap("не записать файл"));
  co_return Status{};
}

// Stores one object in two stages: the bytes go to a temporary file with no lock held, then file
// and index are switched together under storage_mu. The references `g`, `req` and `recv` must
// outlive the whole transfer; serve_stream keeps them alive by awaiting this call.
asio::awaitable<Result<Json>> serve_put(std::weak_ptr<LinkNode> weak, const Grant& g, const Json& req,
                                        p2p::RecvStream& recv) {
  Link held = weak.lock();
  if (!held) co_return fail(ErrorKind::kClosed, "узел закрыт");
  const std::string id = json::text_or_empty(req, "id");
  // A size that is absent or not a number counts as 0, which makes an empty object.
  const std::uint64_t size = json_u64(req, "size").value_or(0);
  const std::string meta = json::text_or_empty(req, "meta");
  if (!valid_object_id(id)) co_return fail(refusal("неверное имя объекта"));
  if (meta.size() > kMetaMax) co_return fail(refusal(kMetaTooLarge));
  if (g.release) co_return fail(refusal("владелец узла просит освободить место — новые файлы не принимаются"));
  {
    // Checked before a byte is received, so that a hopeless upload ends early. This is not the
    // final word: the index may change during the transfer, and both checks are repeated at the
    // commit.
    const Index index = index_load(*held, g.id);
    if (index.broken) co_return fail(refusal(kIndexBroken));
    if (!quota_fits(index, id, size, g.quota)) co_return fail(refusal("quota"));
  }
  const std::filesystem::path dir = CO_TRY(grant_dir(*held, g.id));
  // The node is let go for the length of the transfer, so a slow upload does not keep it alive
  // after it is closed.
  held.reset();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) co_return fail(Error::from_errno(ec.value(), path_to_text(dir)).wrap("не создать папку Облака"));
  std::vector<std::uint8_t> tag(16);
  random_bytes(tag);
  // Each upload gets its own name: 16 random bytes give 32 hex digits, of which the first 8 are
  // used. The file lies in the object's own directory, so the later rename stays within one file
  // system and moves no data.
  const std::filesystem::path part = dir / (id + ".part" + hex_encode(tag).substr(0, 8));
  if (Status got = co_await receive_object(recv, part, size); !got) {
    std::filesystem::remove(part, ec);
    co_return std::unexpected(std::move(got).error());
  }
  held = weak.lock();
  if (!held) {
    std::filesystem::remove(part, ec);
    co_return fail(ErrorKind::kClosed, "узел закрыт");
  }
  LinkNode& node = *held;
  FamcloudState& st = famcloud_state(node);
  std::uint64_t used = 0;
  {
    std::lock_guard lock(st.storage_mu);
    Index index = index_load(node, g.id);
    // The commit is a lambda so that each of its failures arrives at one place, where the
    // temporary file is removed. For an object being replaced the order is: .bin to .bin.old,
    // .part to .bin, save the index, remove .bin.old.
    Status committed = [&]() -> Status {
      if (index.broken) return fail(refusal(kIndexBroken));
      if (!quota_fits(index, id, size, g.quota)) return fail(refusal("quota"));
      const std::filesystem::path bin = dir / (id + ".bin");
      // A file put aside first lets a failed index save bring the older object back.
      const std::filesystem::path kept = dir / (id + ".bin.old");
      std::error_code e;
      const bool had = std::filesystem::exists(bin, e);
      if (had) {
        std::filesystem::rename(bin, kept, e);
        if (e) return fail(Error::from_errno(e.value(), path_to_text(bin)).wrap("не сохранить файл"));
      }
      std::filesystem::rename(part, bin, e);
      if (e) {
        if (had) std::filesystem::rename(kept, bin, e);
        return fail(Error::from_errno(e.value(), path_to_text(part)).wrap("не сохранить файл"));
      }
      index.blobs[id] = Blob{size, link_now_ms(node), meta};
      if (Status saved = index_save(node, g.id, index); !saved) {
        std::filesystem::remove(bin, e);
        if (had) std::filesystem::rename(kept, bin, e);
        return saved;
      }
      if (had) std::filesystem::remove(kept, e);
      return {};
    }();
    if (!committed) {
      // After a failed index save the temporary file has already been renamed away; the removal
      // then finds nothing, and `ec` takes the outcome without throwing.
      std::filesystem::remove(part, ec);
      co_return std::unexpected(std::move(committed).error());
    }
    used = index_used(index);
  }
  emit_state(node);
  co_return Json{{"ok", true}, {"cloud", grant_info(node, g, used)}};
}

// Opens a stored object for reading; its length.
Result<std::uint64_t> open_object(const std::filesystem::path& path, const std::string& shown, Fd& in) {
  in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return fail(Error::from_errno(errno, shown).wrap("не прочитать файл"));
  struct stat sb {};
  if (::fstat(in.fd, &sb) != 0) return fail(Error::from_errno(errno, shown).wrap("не прочитать файл"));
  return static_cast<std::uint64_t>(sb.st_size);
}

// "get": the answer and the bytes, or an error with nothing sent (the caller logs it).
asio::awaitable<Status> serve_get(std::weak_ptr<LinkNode> weak, const std::string& caller, const Json& req,
                                  p2p::SendStream& send) {
  Link node = weak.lock();
  if (!node) co_return Status{};
  auto g = serve_auth(*node, caller);
  const std::string id = json::text_or_empty(req, "id");
  // The order matters: the grant's id may be read only once `g` is known to hold a grant. A
  // malformed id and an unknown one get the same answer.
  if (!g || !valid_object_id(id) || !index_load(*node, g->id).blobs.contains(id)) {
    // Refused: answered and finished without the wait for the member.
    const Json answer{{"error", g ? std::string(kNoFile) : g.error().message()}};
    co_return co_await send_json_last(send, answer);
  }
  const std::filesystem::path path = CO_TRY(grant_dir(*node, g->id)) / (id + ".bin");
  // From here on the download needs only the path and then the descriptor, so the node is not held
  // while the member reads. An object replaced or deleted after the open is still sent whole,
  // since an open descriptor keeps the old file's data.
  node.reset();
  const std::string shown = path_to_text(path);
  Fd in;
  const std::uint64_t length = CO_TRY(open_object(path, shown, in));
  const Json head{{"ok", true}, {"size", length}};
  if (Status sent = co_await send_json(send, head); !sent) co_return sent;
  std::vector<std::uint8_t> buf(kPiece);
  for (;;) {
    const ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return fail(Error::from_errno(errno, shown).wrap("не прочитать файл"));
    if (n == 0) break;
    Status sent = co_await send.write_all(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    if (!sent) co_return sent;
  }
  CO_TRY(send.finish());
  co_await drain(send, kDownloadDrain);
  co_return Status{};
}

// The kinds that need no stream beyond their request, on the blocking pool.
Result<Json> serve_kind(LinkNode& node, const EdgeRequest& r) {
  const std::string& t = r.kind;
  if (t == "activate") return serve_activate(node, r.peer, r.value);
  if (t == "leave") return serve_leave(node, r.peer);
  // Unknown kinds are turned away before serve_auth, so they do not count as a sign of life of the
  // device.
  if (t != "del" && t != "list" && t != "meta" && t != "stats") {
    return fail(unknown_request(t));
  }
  const Grant g = TRY(serve_auth(node, r.peer));
  if (t == "del") return serve_del(node, g, r.value);
  if (t == "list") return serve_list(node, g);
  if (t == "meta") return serve_meta(node, g, r.value);
  return serve_stats(node, g);
}

// "get" sends the object after its answer; "put" reads it after its request.
asio::awaitable<EdgeStreamResult> serve_stream(EdgeStream& s) {
  if (s.request.kind == "get") {
    // serve_get writes its own answer to the stream, refusals included, so an empty result tells
    // the edge that there is nothing more to send. "put" differs: its answer is returned for the
    // edge to send.
    Status done = co_await serve_get(s.node, s.request.peer, s.request.value, s.send);
    if (!done) co_return fail(std::move(done).error());
    co_return std::nullopt;
  }
  Result<Grant> g = fail(ErrorKind::kClosed, "узел закрыт");
  // The node is held just for the lookup; serve_put takes its own hold. If the node is gone, `g`
  // keeps the "closed" error set above.
  if (Link node = s.node.lock()) g = serve_auth(*node, s.request.peer);
  if (!g) co_return s.refusal(g.error());
  Result<Json> answer = co_await serve_put(s.node, *g, s.request.value, s.recv);
  if (!answer) co_return s.refusal(answer.error());
  co_return std::move(*answer);
}

// The grant goes once the member has the answer of the "del" that emptied it.
void after_answer(LinkNode& node, const EdgeRequest& r, const Json& answer) {
  if (r.kind != "del" || !answer.value("revoked", false)) return;
  grant_delete(node, answer["cloud"]["id"].get<std::string>());
}

// Every accepted connection is live, grant or not; a second one of the same device
// replaces the first.
void remember_served(LinkNode& node, const p2p::Connection& connection) {
  FamcloudState& st = famcloud_state(node);
  std::lock_guard lock(st.conns_mu);
  st.conns.insert_or_assign(connection.remote_node_id().to_hex(), connection);
}

// A newer connection of the same device keeps its entry.
void forget_served(LinkNode& node, const p2p::Connection& connection) {
  FamcloudState& st = famcloud_state(node);
  std::lock_guard lock(st.conns_mu);
  auto it = st.conns.find(connection.remote_node_id().to_hex());
  // Comparing the connections matters when they overlap: A opens, B of the same device replaces
  // it, then A closes. The entry found is B, which is not A, so it stays.
  if (it != st.conns.end() && it->second == connection) st.conns.erase(it);
}

}  // namespace

// The bounds of the request edge (core/link/peer_edge.h).
constexpr EdgeBounds kEdgeBounds{kFrameMax, kFrameMax, kEdgeReadLimit,
                                 kEdgeStreams, kEdgeStreams, kAnswerDrainLimit};

std::shared_ptr<p2p::ProtocolHandler> make_handler(const Link& node) {
  PeerEdge edge{"famcloud", "FamCloudHandler", kEdgeBounds};
  edge.answer = serve_kind;
  // serve_stream takes every kind but "get" for a "put", so a kind added to this list needs its
  // own branch there.
  edge.stream_kinds = {"get", "put"};
  edge.serve_stream = serve_stream;
  edge.after = after_answer;
  edge.on_open = remember_served;
  edge.on_close = forget_served;
  return make_edge_handler(node, std::move(edge));
}

}  // namespace korvel::famcloud
