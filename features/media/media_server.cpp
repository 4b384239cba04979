// "korvel/media/1" on both ends: a storage device lends its Cloud files to the user's other
// devices, one request per stream; the client keeps one connection per storage device.
#include <fstream>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "core/link/common.h"
#include "core/link/framed.h"
#include "core/mime.h"
#include "features/media/media.h"
#include "features/media/media_internal.h"

namespace korvel {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr auto kRequestWait = std::chrono::seconds(30);
constexpr auto kConnectLimit = std::chrono::seconds(15);
constexpr std::string_view kNotInCloud = "файла нет в Облаке";
constexpr std::string_view kNoFfmpeg = "на этом узле нет FFmpeg — видео только как есть";

asio::awaitable<Status> answer_last(p2p::SendStream& send, Json answer) {
  co_return co_await send_json_last(send, answer);
}

Json error_answer(std::string_view text) { return Json{{"error", text}}; }

// The answer of one request, or an error that ends the stream unanswered.
asio::awaitable<Status> serve_request(Link node, p2p::SendStream& send, p2p::RecvStream& recv) {
  auto got = co_await with_timeout(recv_json(recv), std::chrono::duration_cast<MonoDuration>(kRequestWait));
  if (!got) {
    if (got.error().is(ErrorKind::kTimeout)) co_return fail(ErrorKind::kTimeout, "нет запроса");
    co_return fail(std::move(got).error());
  }
  const Json req = std::move(*got);
  if (!this_device_is_stationary(*node)) {
    Json refusal = error_answer("это устройство не хранит Облако");
    co_return co_await answer_last(send, std::move(refusal));
  }
  const std::string name = json::member_as<std::string>(req, "name").value_or("");
  const fs::path path = node->cloud_dir / fs::path(name);
  std::error_code ec;
  if (name.empty() || clean_file_name(name) != name || !fs::is_regular_file(path, ec)) {
    Json missing = error_answer(kNotInCloud);
    co_return co_await answer_last(send, std::move(missing));
  }
  const std::string kind = json::member_as<std::string>(req, "t").value_or("");
  if (kind == "open") {
    const Json* doc = json::member_ptr(req, "doc");
    Json answer;
    if (doc && doc->is_boolean() && doc->get<bool>()) {
      const uint64_t size = fs::file_size(path, ec);
      answer = Json{{"ok", true}, {"size", ec ? uint64_t{0} : size}, {"mime", mime_for_name(name)}, {"mode", "direct"}};
    } else {
      auto info = co_await run_blocking(media_file_info, path);
      if (!info) {
        answer = Json{{"error", info.error().message()}};
      } else {
        answer = std::move(*info);
        answer["mode"] = "direct";
      }
    }
    co_return co_await answer_last(send, std::move(answer));
  }
  if (kind == "read") {
    std::ifstream in(path, std::ios::binary);
    if (!in) co_return fail(Error::from_errno(errno, fmt::format("«{}» не открылся", name)));
    const uint64_t size = fs::file_size(path, ec);
    if (ec) co_return fail(Error::from_errno(ec.value(), fmt::format("размер «{}»", name)));
    const Json* o = json::member_ptr(req, "offset");
    const Json* l = json::member_ptr(req, "len");
    const uint64_t offset = o && o->is_number_unsigned() ? std::min(o->get<uint64_t>(), size) : 0;
    const uint64_t rest = size - offset;
    const uint64_t count = l && l->is_number_unsigned() && l->get<uint64_t>() <= rest ? l->get<uint64_t>() : rest;
    const Json head{{"ok", true}, {"size", size}};
    auto head_sent = co_await send_json(send, head);
    if (!head_sent) co_return fail(std::move(head_sent).error());
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<uint8_t> buf(kMediaCopyBuffer);
    uint64_t left = count;
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(want));
      const auto n = static_cast<size_t>(in.gcount());
      if (n == 0) co_return fail(ErrorKind::kIo, "«{}»: файл кончился раньше", name);
      auto piece_sent = co_await send.write_all(std::span<const uint8_t>(buf.data(), n));
      if (!piece_sent) co_return fail(std::move(piece_sent).error());
      left -= n;
    }
    co_return send.finish();
  }
  Json other = error_answer(kind == "init" || kind == "seg" ? kNoFfmpeg : std::string_view("неизвестный запрос"));
  co_return co_await answer_last(send, std::move(other));
}

asio::awaitable<void> media_serve(Link node, std::string peer, p2p::SendStream send, p2p::RecvStream recv) {
  Status done = co_await serve_request(node, send, recv);
  if (done) co_return;
  const std::string text = done.error().long_text();
  if (text.find("stopped") == std::string::npos && text.find("closed") == std::string::npos) {
    node->env->log(fmt::format("media: поток с {}: {}", short_id(peer), text));
  }
}

class MediaHandler final : public p2p::ProtocolHandler {
 public:
  explicit MediaHandler(const Link& node) : node_(node) {}
  std::string debug_name() const override { return "MediaHandler"; }

  asio::awaitable<void> accept(p2p::Connection connection) override {
    Link node = node_.lock();
    if (!node) {
      connection.close(0, "closing");
      co_return;
    }
    // Stealth mode is the router's gate, in front of this handler.
    const std::string peer = connection.remote_node_id().to_hex();
    if (!media_peer_allowed(*node, peer)) {
      connection.close(0, "not own");
      co_return;
    }
    MediaState& st = media_state(*node);
    {
      std::lock_guard lock(st.served_mu);
      std::erase_if(st.served, [](const MediaState::Served& s) { return s.conn.is_closed(); });
      st.served.push_back({peer, connection});
    }
    const Executor executor = node->executor;
    node.reset();
    for (;;) {
      Result<p2p::BiStream> bi = co_await connection.accept_bi();
      if (!bi) co_return;
      Link live = node_.lock();
      if (!live) co_return;
      spawn(executor, media_serve(std::move(live), peer, std::move(bi->first), std::move(bi->second)), "media stream");
    }
  }

 private:
  std::weak_ptr<LinkNode> node_;
};

asio::awaitable<Result<p2p::Connection>> media_dial(Link node, std::string device) {
  p2p::NodeAddr addr = CO_TRY(own_device_addr(*node, device));
  if (node->stealth_is_on()) co_return fail(ErrorKind::kDenied, "режим невидимки — связи с устройствами нет");
  p2p::Endpoint endpoint = node->endpoint;
  auto conn = co_await with_timeout(endpoint.connect(std::move(addr), std::string(kMediaAlpn)),
                                    std::chrono::duration_cast<MonoDuration>(kConnectLimit));
  if (!conn) {
    if (conn.error().message() == timeout_error().message()) {
      co_return fail(ErrorKind::kTimeout, "узел не ответил за {} с", kConnectLimit.count());
    }
    co_return fail(ErrorKind::kClosed, "нет связи с узлом или у него старая версия Korvel ({})",
                   conn.error().long_text());
  }
  co_return *conn;
}

}  // namespace

std::shared_ptr<p2p::ProtocolHandler> make_media_handler(const Link& node) {
  return std::make_shared<MediaHandler>(node);
}

bool media_peer_allowed(LinkNode& node, std::string_view device) {
  return is_own_device(node, device) && !device_removed(node, device);
}

Result<Json> media_file_info(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  const uint64_t size = ec ? 0 : fs::file_size(path, ec);
  if (ec || !fs::exists(status)) return fail(ErrorKind::kNotFound, "{}", kNotInCloud);
  const std::string name = path_to_text(path.filename());
  const auto dot = name.rfind('.');
  std::string container = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  for (char& c : container) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool playable = container == "mp4" || container == "m4v" || container == "mov" || container == "webm";
  return Json{{"ok", true},
              {"size", size},
              {"mime", container == "webm" ? "video/webm" : "video/mp4"},
              {"playable", playable},
              {"container", container}};
}

asio::awaitable<Result<p2p::BiStream>> media_connect(Link node, std::string device) {
  MediaState& st = media_state(*node);
  std::optional<p2p::Connection> cached;
  {
    std::lock_guard lock(st.out_mu);
    if (auto it = st.out.find(device); it != st.out.end()) cached = it->second;
  }
  if (cached) {
    auto bi = co_await cached->open_bi();
    if (bi) co_return std::move(*bi);
    std::lock_guard lock(st.out_mu);
    st.out.erase(device);
  }
  auto dialled = co_await media_dial(node, device);
  if (!dialled) co_return fail(std::move(dialled).error());
  p2p::Connection conn = std::move(*dialled);
  {
    std::lock_guard lock(st.out_mu);
    st.out.insert_or_assign(device, conn);
  }
  auto bi = co_await conn.open_bi();
  if (!bi) co_return fail(ErrorKind::kClosed, "{}", bi.error().long_text());
  co_return std::move(*bi);
}

asio::awaitable<Result<MediaExchange>> media_exchange(Link node, std::string device, Json request, MonoDuration wait) {
  auto opened = co_await media_connect(node, device);
  if (!opened) co_return fail(std::move(opened).error());
  p2p::BiStream bi = std::move(*opened);
  auto request_sent = co_await send_json(bi.first, request);
  if (!request_sent) co_return fail(std::move(request_sent).error());
  (void)bi.first.finish();
  auto answer = co_await with_timeout(recv_json(bi.second), wait);
  if (!answer) {
    if (answer.error().message() == timeout_error().message()) co_return fail(ErrorKind::kTimeout, "узел не ответил");
    co_return fail(std::move(answer).error());
  }
  co_return MediaExchange{std::move(*answer), std::move(bi)};
}

void media_close_device(LinkNode& node, std::string_view device) {
  MediaState& st = media_state(node);
  std::vector<MediaState::Served> taken;
  {
    std::lock_guard lock(st.served_mu);
    for (auto it = st.served.begin(); it != st.served.end();) {
      if (it->peer == device) {
        taken.push_back(std::move(*it));
        it = st.served.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : taken) s.conn.close(0, "revoked");
  std::lock_guard lock(st.out_mu);
  if (auto it = st.out.find(std::string(device)); it != st.out.end()) {
    it->second.close(0, "revoked");
    st.out.erase(it);
  }
}

void media_close_all(LinkNode& node) {
  MediaState& st = media_state(node);
  std::vector<std::string> peers;
  {
    std::lock_guard lock(st.served_mu);
    for (const auto& s : st.served) peers.push_back(s.peer);
  }
  for (const auto& p : peers) media_close_device(node, p);
  std::lock_guard lock(st.out_mu);
  for (auto& [id, conn] : st.out) conn.close(0, "unlinked");
  st.out.clear();
}

}  // namespace korvel
