// The sender's side of "korvel/chatfile/1": serves outgoing copies to the devices of the
// contact in whose conversation the message stands.
//
// Bounds: the peer's contact is looked up once per connection, before any stream is read;
// a contact's device may have kStreamsPerContact requests served at once, any other peer
// one, with requests of at most kRequestFrameMax bytes that must arrive within
// kRequestReadLimit.
#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/common.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/request_server.h"
#include "features/chat/chat.h"
#include "features/chat_files/chat_files.h"
#include "features/chat_files/chat_files_internal.h"
#include "features/delivery/delivery.h"
#include "features/contacts/contacts.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::chrono::seconds kRequestReadLimit{30};
constexpr std::size_t kStreamsPerContact = 8;
constexpr std::size_t kRequestFrameMax = 4096;
constexpr std::size_t kCopyPiece = 256 * 1024;

void serve_log(const std::weak_ptr<LinkNode>& node, std::string_view peer, const Error& e) {
  node_log(node, fmt::format("chatfile: запрос от {}: {:#}", short_id(clean_peer_text(peer, 64)), e));
}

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

asio::awaitable<void> serve_get(Link node, std::string peer, std::string id, Json request, p2p::SendStream send) {
  Result<PeerFile> file = co_await run_blocking(open_job, node, peer, id);
  if (!file) {
    Json refusal{{"error", file.error().message()}};
    Status sent = co_await send_json_last(send, refusal);
    if (!sent) serve_log(node, peer, sent.error());
    co_return;
  }
  uint64_t offset = 0;
  if (const Json* o = chatfiles::member(request, "offset"); o && o->is_number_unsigned()) offset = o->get<uint64_t>();
  offset = std::min(offset, file->size);
  Json head{{"ok", true}, {"size", file->size}};
  Status done = co_await send_json(send, head);
  if (done) done = co_await copy_out(send, file->path, offset, file->size);
  if (done) done = send.finish();
  if (!done) {
    serve_log(node, peer, done.error());
    co_return;
  }
  node->env->log(fmt::format("chatfile: {} отдан ({} байт с {})", id, file->size - offset, offset));
}

void done_job(Link node, std::string peer, std::string id) {
  auto file = chatfile_open_for_peer(*node, peer, id);
  if (!file) return;
  std::error_code ec;
  fs::remove(file->path, ec);
  ChatState* chat = chat_of(*node);
  if (!chat) return;
  (void)chat_update(*chat, file->contact, chat_update_mark_file_delivered(id));
  chat_emit_update(*chat, file->contact);
  if (const auto* boxes = node->published<PostmanBoxesApi>()) boxes->emit_outbox(*node, false);
}

asio::awaitable<void> serve_stream(std::weak_ptr<LinkNode> weak, std::string peer, std::size_t frame_max,
                                   p2p::SendStream send, p2p::RecvStream recv) {
  auto request = co_await with_timeout(recv_json(recv, frame_max), kRequestReadLimit);
  if (!request) {
    serve_log(weak, peer, request.error());
    co_return;
  }
  Link node = weak.lock();
  if (!node) co_return;
  const std::string id = chatfile_request_id(*request);
  const std::string kind = chatfiles::text_or_empty(*request, "t");
  if (kind == "get") {
    co_await serve_get(node, peer, id, *request, std::move(send));
    co_return;
  }
  Json answer{{"ok", true}};
  if (kind == "done") {
    co_await run_blocking(done_job, node, peer, id);
  } else {
    answer = Json{{"error", fmt::format("неизвестный запрос «{}»", clean_peer_text(kind, 64))}};
  }
  node.reset();
  Status sent = co_await send_json_last(send, answer);
  if (!sent) serve_log(weak, peer, sent.error());
}

bool peer_is_contact(Link node, std::string peer) {
  auto list = contacts_load(*node);
  return list && contact_find_by_device(*list, peer).has_value();
}

class ChatFileHandler final : public p2p::ProtocolHandler {
 public:
  explicit ChatFileHandler(std::weak_ptr<LinkNode> node) : node_(std::move(node)) {}
  std::string debug_name() const override { return "ChatFileHandler"; }
  asio::awaitable<void> accept(p2p::Connection connection) override {
    // The peer's contact is found before any stream is read; a stranger gets one stream.
    auto plan = [](Link node, std::string peer) {
      return StreamPlan{peer_is_contact(std::move(node), std::move(peer)) ? kStreamsPerContact : 1,
                        [](std::weak_ptr<LinkNode> n, std::string p, p2p::SendStream s, p2p::RecvStream r) {
                          return serve_stream(std::move(n), std::move(p), kRequestFrameMax, std::move(s), std::move(r));
                        }};
    };
    co_await accept_planned_streams(node_, std::move(connection), plan, "chatfile_serve");
  }

 private:
  std::weak_ptr<LinkNode> node_;
};

}  // namespace

std::shared_ptr<p2p::ProtocolHandler> make_chat_file_handler(const Link& node) {
  return std::make_shared<ChatFileHandler>(node);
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
