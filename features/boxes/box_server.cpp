// The request server of "korvel/box/1": every device serves it as holder, recipient and
// owner. One request per stream; "box_get" and "box_file" move their bytes in the stream
// task, every other kind is served on the blocking pool.
//
// Bounds (the request edge, core/link/peer_edge.h), for every peer: at most
// kEdgeStreams requests of one connection at once; a request frame of at most
// kRequestFrameMax bytes (the largest body with its lists fits) within kEdgeReadLimit.
// Uploads of one copy are served one after another.
#include <chrono>

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/crypto.h"
#include "core/link/comm_log.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/peer_answer.h"
#include "core/link/peer_edge.h"
#include "features/boxes/boxes_internal.h"
#include "features/chat/chat.h"
#include "features/contacts/contacts.h"

namespace korvel {
namespace {

using box::Json;

// One mebibyte, 1,048,576 bytes.
constexpr size_t kRequestFrameMax = 1u << 20;

// Goes out as an ordinary answer on the stream; upload_to takes the error text for a refusal and
// does not try again.
Json refusal(std::string_view text) { return Json{{"error", text}}; }

// The map holds weak pointers only, and each call clears the dead ones, so it does not grow with
// every id ever uploaded. The caller has to keep the returned pointer for as long as it holds the
// lock.
std::shared_ptr<AsyncMutex> upload_lock(LinkNode& node, std::string_view id) {
  BoxesState& st = boxes_of(node);
  std::lock_guard lock(st.uploads_mu);
  std::erase_if(st.uploads, [](const auto& kv) { return kv.second.expired(); });
  auto& slot = st.uploads[std::string(id)];
  auto held = slot.lock();
  // A new slot is an empty weak pointer, so it takes this path as well. Map and slot are handled
  // under uploads_mu, so two uploads of one id get the same mutex.
  if (!held) {
    held = std::make_shared<AsyncMutex>();
    slot = held;
  }
  return held;
}

// "box_get": the ready file of a copy meant for the peer.
asio::awaitable<EdgeStreamResult> serve_get(EdgeStream& s) {
  const std::string& peer = s.request.peer;
  const std::string id = box::text_or_empty(s.request.value, "id");
  const uint64_t offset = box::whole(s.request.value, "offset").value_or(0);
  Link node = s.node.lock();
  if (!node) co_return std::nullopt;
  const Json list = co_await run_blocking([](Link n) { return box_load(*n); }, node);
  bool found = false;
  for (const Json& e : list) {
    if (box::text(e, "id") != std::optional<std::string>(id)) continue;
    const Json* file = box::member(e, "file");
    // All of it must hold for one entry: the file is complete and the entry names the peer as a
    // recipient.
    if (file && box::is_true(*file, "ready") && box_to_names(e, peer)) {
      found = true;
      break;
    }
  }
  const auto path = box_file_path(*node, id);
  // Released before the transfer, so that a slow reader does not keep the node alive.
  node.reset();
  const uint64_t length = found && box::valid_id(id) ? box_file_length(path) : 0;
  // An offset equal to the length is allowed: the peer then gets the size and no bytes, and learns
  // that it has everything. The other cases share one answer.
  if (!found || length == 0 || offset > length) co_return refusal(kBoxNoSuchFile);
  p2p::SendStream& send = s.send;
  // The size is that of the whole file and not of the rest: from offset 300 of 1000 it says 1000,
  // and 700 bytes follow.
  Json head{{"ok", true}, {"size", length}};
  Status headed = co_await send_json(send, head);
  if (!headed) co_return fail(std::move(headed).error());
  for (uint64_t at = offset; at < length;) {
    // Each piece opens the file anew on the blocking pool, so no handle stays open while the peer
    // is slow to read. If the file is removed halfway, the next piece fails.
    auto piece = co_await run_blocking(
        [](std::filesystem::path p, uint64_t o, uint64_t end) -> Result<std::vector<uint8_t>> {
          std::vector<uint8_t> out;
          const uint64_t n = std::min<uint64_t>(box::kChunk, end - o);
          FILE* f = std::fopen(p.c_str(), "rbe");
          if (!f) return fail(Error::from_errno(errno, "не открыть файл копии"));
          out.resize(n);
          const bool ok = ::fseeko(f, static_cast<off_t>(o), SEEK_SET) == 0;
          const size_t got = ok ? std::fread(out.data(), 1, n, f) : 0;
          std::fclose(f);
          out.resize(got);
          // A short read is fine, as the position moves by what was read. An empty one has to be
          // an error, or the loop would never reach the end.
          if (got == 0) return fail(ErrorKind::kIo, "файл копии короче, чем был");
          return out;
        },
        path, at, length);
    if (!piece) co_return fail(std::move(piece).error());
    at += piece->size();
    Status wrote = co_await send.write_all(std::span<const uint8_t>(*piece));
    if (!wrote) co_return fail(std::move(wrote).error());
  }
  if (Status done = send.finish(); !done) co_return fail(std::move(done).error());
  // The head and the bytes have gone out already, so there is no further answer to give.
  co_return std::nullopt;
}

// "box_file": the owner's upload of the copy's sealed file, from what is held on.
asio::awaitable<EdgeStreamResult> serve_file(EdgeStream& s) {
  const std::string& peer = s.request.peer;
  const std::string id = box::text_or_empty(s.request.value, "id");
  const std::string tag = box::text_or_empty(s.request.value, "tag");
  const uint64_t offset = box::whole(s.request.value, "offset").value_or(0);
  Link node = s.node.lock();
  if (!node) co_return std::nullopt;
  auto guard_lock = upload_lock(*node, id);
  // The guard is declared after the pointer to its mutex and so is destroyed first; the other
  // order would unlock a mutex that may be gone.
  AsyncMutex::Guard guard = co_await guard_lock->lock();
  // Read only once the lock is held, so that the entry reflects an upload that finished during the
  // wait.
  const Json list = co_await run_blocking([](Link n) { return box_load(*n); }, node);
  std::optional<Json> entry;
  for (const Json& e : list) {
    // An empty tag matches no entry, so a request without one is refused.
    if (!tag.empty() && box::text(e, "id") == std::optional<std::string>(id) &&
        box::text(e, "tag") == std::optional<std::string>(tag)) {
      entry = e;
      break;
    }
  }
  if (!entry || !box::valid_id(id)) co_return refusal("такого сообщения здесь нет");
  // Knowing the id and the tag is not enough: the peer must be the device recorded as owner.
  if (box::text(*entry, "owner") != std::optional<std::string>(peer)) {
    co_return refusal("файл принимается только от того, кто положил сообщение");
  }
  const Json* file = box::member(*entry, "file");
  const auto size = file ? box::whole(*file, "size") : std::nullopt;
  if (!size) co_return refusal("у этого сообщения нет файла");
  std::error_code ec;
  std::filesystem::create_directories(box_files_dir(*node), ec);
  if (ec) co_return fail(Error::from_errno(ec.value(), "не создать папку box_files"));
  const auto path = box_file_path(*node, id);
  node.reset();
  uint64_t have = box_file_length(path);
  // Bytes are only ever appended, so the upload must start exactly where the file ends. With 4096
  // held and offset 0 the answer is have 4096 without an ok, and upload_to starts again from
  // there.
  if (offset != have) co_return Json{{"have", have}};
  p2p::RecvStream& recv = s.recv;
  std::vector<uint8_t> buffer(box::kChunk);
  // With all bytes already there the loop is skipped and the file is marked ready below. That
  // completes an upload whose marking failed or whose answer was lost.
  while (have < *size) {
    auto n = co_await recv.read_some(std::span<uint8_t>(buffer));
    if (!n) co_return fail(std::move(n).error());
    // The sender closed its side early. What has arrived stays on disk, and the answer after the
    // loop tells from where to go on.
    if (*n == 0) break;
    // Cuts the last piece at the announced size, so the file cannot grow beyond it.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(*n, *size - have));
    std::vector<uint8_t> piece(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(take));
    // Awaited before the next read, which keeps the pieces in order.
    Status wrote = co_await run_blocking(box_append, path, std::move(piece));
    if (!wrote) co_return fail(std::move(wrote).error());
    have += take;
  }
  // What the stream carries beyond the file is not read.
  if (have < *size) co_return Json{{"have", have}};
  recv.stop(0);
  // The node was let go during the transfer. If it is gone by now, the bytes stay on disk without
  // the ready mark.
  node = s.node.lock();
  if (!node) co_return std::nullopt;
  // Must come before box_forward_start, since a forwarding task ends at once when it finds the
  // file not ready.
  Status marked = co_await run_blocking([](Link n, std::string i) { return box_mark_file_ready(*n, i); }, node, id);
  if (!marked) co_return s.refusal(marked.error());
  comm_log(*node, fmt::format("пересылка: файл сообщения {} принят ({} байт)", box::cut(id), *size));
  box_forward_start(*node, id);
  co_return Json{{"ok", true}, {"have", have}};
}

// ---- the blocking kinds ------------------------------------------------------------------------

Result<Json> serve_upd(LinkNode& node, std::string_view peer, const Json& request) {
  const std::string id = box::text_or_empty(request, "id");
  const std::string tag = box::text_or_empty(request, "tag");
  const Json holders = box_holders_keep(box::member(request, "holders") ? request["holders"] : Json());
  TRY(box_change(node, [&](Json& list) -> Status {
    for (Json& e : list) {
      // Only the depositor rewrites where the other copies are.
      if (box::text(e, "id") == std::optional<std::string>(id) && box::text(e, "tag") == std::optional<std::string>(tag) &&
          box::text(e, "owner") == std::optional<std::string>(std::string(peer))) {
        e["holders"] = holders;
      }
    }
    return {};
  }));
  // Also the answer when no entry matched, so the depositor is not told that the copy is gone.
  return Json{{"ok", true}};
}

// Only a peer named among the recipients can have the copy removed. A repeated request finds
// nothing and still gets ok, so the recipient may send it again after a lost answer.
Result<Json> serve_got(LinkNode& node, std::string_view peer, const Json& request) {
  const std::string id = box::text_or_empty(request, "id");
  const Json list = TRY(box_read(node));
  for (const Json& e : list) {
    if (box::text(e, "id") != std::optional<std::string>(id) || !box_to_names(e, peer)) continue;
    TRY(box_remove(node, id));
    comm_log(node, fmt::format("пересылка: файл сообщения {} получатель забрал — копия убрана", box::cut(id)));
    break;
  }
  return Json{{"ok", true}};
}

// Returns a copy, which stays valid when serve_msg replaces the list.
std::optional<Json> active_contact(const ContactList& list, std::string_view id) {
  for (const Json& c : list) {
    if (box::text_or_empty(c, "id") == id && contact_is_active(c)) return c;
  }
  return std::nullopt;
}

// The peer is only the carrier. The contact is the one named by from, and the body must open with
// that contact's key. Of the failures here only the two coded ones make the holder drop its copy;
// after the others it keeps offering.
Result<Json> serve_msg(LinkNode& node, std::string_view peer, const Json& request) {
  const std::string from = box::text_or_empty(request, "from");
  const std::string id = box::text_or_empty(request, "id");
  const auto body = box::text(request, "body");
  if (!body || from.empty() || body->empty() || body->size() > box::kBodyMax) {
    return fail(ErrorKind::kInvalid, "неверный запрос");
  }
  ContactList list = TRY(contacts_load(node));
  auto contact = active_contact(list, from);
  // A contact with this prefix may be missing only because the family list is not synced yet, so
  // it is synced and looked up once more before the final refusal.
  if (!contact && from.size() >= 3 && from.starts_with("fam") && contacts_sync_family(node)) {
    list = TRY(contacts_load(node));
    contact = active_contact(list, from);
  }
  // The code makes is_final_refusal true on the holder, which then removes the copy.
  if (!contact) return fail(Error(ErrorKind::kDenied, "вы не в контактах").with_code(std::string(box::kCodeNotContact)));
  const std::string key = box::text_or_empty(*contact, "key");
  auto opened = box_open(ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size()), *body);
  // A body that opens but holds no JSON is no refusal: the holder keeps offering its copy.
  if (!opened && opened.error().is(ErrorKind::kParse)) return fail(std::move(opened).error());
  if (!opened) return fail(std::move(opened).error().with_code(std::string(box::kCodeUnreadable)));
  Json message = std::move(*opened);
  // The id in the request travels outside the sealed body, so it must match the one inside before
  // the message is stored.
  if (!message.is_object() || box::text(message, "id") != std::optional<std::string>(id)) {
    return fail(Error(ErrorKind::kInvalid, "сообщение повреждено").with_code(std::string(box::kCodeUnreadable)));
  }
  comm_log(node, fmt::format("{}: сообщение {} — пришло через Veko {}", box::cut(from), box::cut(id), short_id(peer)));
  if (box::text_or_empty(message, "kind") == "file") {
    Json via{{"id", std::string(peer)}, {"ticket", nullptr}};
    // The address is kept only if it names the very device that brought the message; otherwise
    // just the peer's id is passed on, with a null ticket.
    if (const Json* h = box::member(request, "holder"); h && box::ticket_device(*h) == std::optional<std::string>(std::string(peer))) {
      via["ticket"] = *h;
    }
    return contact_store_message(node, *contact, peer, message, &via);
  }
  return contact_store_message(node, *contact, peer, message);
}

}  // namespace

// The bounds of the request edge (core/link/peer_edge.h).
constexpr EdgeBounds kEdgeBounds{kRequestFrameMax, kRequestFrameMax, kEdgeReadLimit,
                                 kEdgeStreams, kEdgeStreams, kAnswerDrainLimit};

std::shared_ptr<p2p::ProtocolHandler> make_box_handler(const Link& node) {
  PeerEdge edge{"box", "BoxHandler", kEdgeBounds};
  edge.answer = [](LinkNode& n, const EdgeRequest& r) { return box_handle_request(n, r.peer, r.value); };
  edge.stream_kinds = {"box_get", "box_file"};
  // Only the two kinds listed above come here, so whatever is not box_get is box_file. Both read
  // or write the stream themselves, which a single returned answer could not do.
  edge.serve_stream = [](EdgeStream& s) { return s.request.kind == "box_get" ? serve_get(s) : serve_file(s); };
  return make_edge_handler(node, std::move(edge));
}

// Serves the kinds that fit into one request and one answer. An unknown kind is a failure that
// names it.
Result<Json> box_handle_request(LinkNode& node, std::string_view peer, const Json& request) {
  const std::string t = box::text_or_empty(request, "t");
  if (t == "box_done") return box_done_received(node, peer, request);
  if (t == "box_put") return box_accept_copy(node, peer, request);
  if (t == "box_upd") return serve_upd(node, peer, request);
  if (t == "box_got") return serve_got(node, peer, request);
  if (t == "box_msg") return serve_msg(node, peer, request);
  return fail(unknown_request(t));
}

}  // namespace korvel
