// The sender's side of "korvel/chatfile/1": serves outgoing copies to the devices of the
// contact in whose conversation the message stands.
//
// Bounds (the request edge, core/link/peer_edge.h): the peer's contact is looked up once
// per connection, before any stream is read; a contact's device may have
// kStreamsPerContact requests served at once, any other peer one, with requests of at most
// kRequestFrameMax bytes that must arrive within kEdgeReadLimit. "get" sends its bytes
// after the answer on the same stream.
#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/peer_answer.h"
#include "core/link/peer_edge.h"
#include "core/link/ui_events.h"
#include "features/chat/chat.h"
#include "features/chat_files/chat_files.h"
#include "features/chat_files/chat_files_internal.h"
#include "features/contacts/contacts.h"
#include "features/delivery/delivery.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::size_t kStreamsPerContact = 8;
constexpr std::size_t kRequestFrameMax = 4096;
constexpr std::size_t kCopyPiece = 256 * 1024;

Result<PeerFile> open_job(Link node, std::string peer, std::string id) {
  return chatfile_open_for_peer(*node, peer, id);
}

// The copy from `offset` to `size` into the stream, in pieces.
asio::awaitable<Status> copy_out(p2p::SendStream& send, fs::path path, uint64_t offset, uint64_t size) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) co_return fail(Error::from_errno(errno, fmt::format("не открыть {}", path_to_text(path.filename()))));
  if (::fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
    co_return fail(Error::from_errno(errno, "не перейти к месту в файле"));
  }
  std::vector<uint8_t> buf(kCopyPiece);
  uint64_t left = size - offset;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, buf.size()));
    // Reading a piece is short; it stays on this task rather than a blocking-pool hop per piece.
    const std::size_t got = std::fread(buf.data(), 1, want, file.get());
    if (got == 0) break;  // the copy shrank: the client sees a short stream and resumes
    {
      auto step = co_await send.write_all(std::span<const uint8_t>(buf.data(), got));
      if (!step) co_return fail(std::move(step).error());
    }
    left -= got;
  }
  co_return Status{};
}

asio::awaitable<EdgeStreamResult> serve_get(EdgeStream& s) {
  const std::string id = chatfile_request_id(s.request.value);
  Result<PeerFile> file = fail(ErrorKind::kClosed, "узел закрыт");
  if (Link node = s.node.lock()) file = co_await run_blocking(open_job, std::move(node), s.request.peer, id);
  if (!file) co_return s.refusal(file.error());
  uint64_t offset = 0;
  if (const Json* o = chatfiles::member(s.request.value, "offset"); o && o->is_number_unsigned()) {
    offset = o->get<uint64_t>();
  }
  offset = std::min(offset, file->size);
  Json head{{"ok", true}, {"size", file->size}};
  Status done = co_await send_json(s.send, head);
  if (done) done = co_await copy_out(s.send, file->path, offset, file->size);
  if (done) done = s.send.finish();
  if (!done) co_return fail(std::move(done).error());
  node_log(s.node, fmt::format("chatfile: {} отдан ({} байт с {})", id, file->size - offset, offset));
  co_return std::nullopt;
}

void done_job(LinkNode& node, std::string_view peer, std::string_view id) {
  auto file = chatfile_open_for_peer(node, peer, id);
  if (!file) return;
  std::error_code ec;
  fs::remove(file->path, ec);
  ChatState* chat = chat_of(node);
  if (!chat) return;
  // The file is gone already: unmarked, its line keeps waiting for a delivery that came.
  if (Status marked = chat_update(*chat, file->contact, chat_update_mark_file_delivered(std::string(id))); !marked) {
    node.env->log(fmt::format("chat_files: доставка файла {} не отмечена: {:#}", id, marked.error()));
  }
  chat_emit_update(*chat, file->contact);
  if (const auto* boxes = node.published<PostmanBoxesApi>()) boxes->emit_outbox(node, false);
}

Result<Json> serve_kind(LinkNode& node, const EdgeRequest& r) {
  if (r.kind != "done") return fail(unknown_request(r.kind));
  done_job(node, r.peer, chatfile_request_id(r.value));
  return Json{{"ok", true}};
}

bool peer_is_contact(LinkNode& node, const std::string& peer) {
  auto list = contacts_load(node);
  return list && contact_find_by_device(*list, peer).has_value();
}

}  // namespace

// The bounds of the request edge (core/link/peer_edge.h).
constexpr EdgeBounds kEdgeBounds{kRequestFrameMax, kRequestFrameMax, kEdgeReadLimit,
                                 kStreamsPerContact, 1, kAnswerDrainLimit};

std::shared_ptr<p2p::ProtocolHandler> make_chat_file_handler(const Link& node) {
  PeerEdge edge{"chatfile", "ChatFileHandler", kEdgeBounds};
  edge.known = peer_is_contact;
  edge.answer = serve_kind;
  edge.stream_kinds = {"get"};
  edge.serve_stream = serve_get;
  return make_edge_handler(node, std::move(edge));
}

std::string chatfile_request_id(const Json& request) {
  std::string out;
  const Json* v = chatfiles::member(request, "msg_id");
  if (!v || !v->is_string()) return out;
  for (char c : v->get_ref<const std::string&>()) {
    if (out.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

Result<PeerFile> chatfile_open_for_peer(LinkNode& node, std::string_view peer, std::string_view msg_id) {
  ContactList list = TRY(contacts_load(node));
  auto contact = contact_find_by_device(list, peer);
  if (!contact || !contact_is_active(*contact) || chatfiles::flag_true(*contact, "blocked")) {
    return fail(ErrorKind::kDenied, "{}", kChatNotContact);
  }
  const std::string cid = chatfiles::text_or_empty(*contact, "id");
  auto message = chat_find_file_message(node, cid, msg_id);
  if (!message || !chatfiles::flag_true(*message, "out")) return fail(ErrorKind::kNotFound, "такого файла нет");
  const fs::path path = chatfile_out_dir(node) / std::string(msg_id);
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return fail(ErrorKind::kNotFound, "файла у отправителя уже нет");
  return PeerFile{cid, path, size};
}

}  // namespace korvel
