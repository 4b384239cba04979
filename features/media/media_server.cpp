// "korvel/media/1" on both ends: a storage device lends its Cloud files to the user's other
// devices, one request per stream; the client keeps one connection per storage device.
#include <fstream>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "core/link/device_connect.h"
#include "core/link/device_kinds.h"
#include "core/link/file_names.h"
#include "core/link/framed.h"
#include "core/link/own_devices.h"
#include "core/link/peer_answer.h"
#include "core/link/peer_edge.h"
#include "core/mime.h"
#include "features/media/media.h"
#include "features/media/media_internal.h"

namespace korvel {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The request edge's bounds (core/link/peer_edge.h): only own devices are served; a
// player keeps a few reads open at once.
constexpr auto kConnectLimit = std::chrono::seconds(15);
constexpr std::string_view kNotInCloud = "файла нет в Облаке";
constexpr std::string_view kNoFfmpeg = "на этом узле нет FFmpeg — видео только как есть";

// The Cloud file a request names, or the refusal it gets.
Result<fs::path> requested_file(LinkNode& node, const Json& req) {
  if (!this_device_is_stationary(node)) return fail(ErrorKind::kDenied, "это устройство не хранит Облако");
  const std::string name = json::member_as<std::string>(req, "name").value_or("");
  const fs::path path = node.cloud_dir / fs::path(name);
  std::error_code ec;
  // The name checks come first, so a name that clean_file_name would change is refused before the
  // disk is looked at; the asker gets the same answer as for a missing file.
  if (name.empty() || clean_file_name(name) != name || !fs::is_regular_file(path, ec)) {
    return fail(ErrorKind::kNotFound, "{}", kNotInCloud);
  }
  return path;
}

Result<Json> serve_kind(LinkNode& node, const EdgeRequest& r) {
  // The file is looked up before the kind is judged, so a request of an unknown kind that names no
  // file is refused for the file.
  const fs::path path = TRY(requested_file(node, r.value));
  if (r.kind == "init" || r.kind == "seg") return fail(ErrorKind::kUnsupported, "{}", kNoFfmpeg);
  // This protocol's unknown kind names no kind.
  if (r.kind != "open") {
    return fail(Error(ErrorKind::kUnsupported, "неизвестный запрос").with_code(std::string(kCodeUnknownRequest)));
  }
  const Json* doc = json::member_ptr(r.value, "doc");
  if (doc && doc->is_boolean() && doc->get<bool>()) {
    std::error_code ec;
    const uint64_t size = fs::file_size(path, ec);
    return Json{{"ok", true}, {"size", ec ? uint64_t{0} : size}, {"mime", mime_for_name(path_to_text(path.filename()))},
                {"mode", "direct"}};
  }
  Json answer = TRY(media_file_info(path));
  answer["mode"] = "direct";
  return answer;
}

// "read": the head, then the bytes asked for on the same stream. A player that stops
// reading ends the stream: that is no failure worth a log line.
asio::awaitable<EdgeStreamResult> serve_read(EdgeStream& s) {
  Result<fs::path> found = fail(ErrorKind::kClosed, "узел закрыт");
  // The node is locked only for the lookup and let go before the bytes are sent, so a long read
  // does not keep it alive. If it is gone already, the refusal set above stands.
  if (Link node = s.node.lock()) found = requested_file(*node, s.request.value);
  if (!found) co_return s.refusal(found.error());
  const fs::path path = std::move(*found);
  const std::string name = path_to_text(path.filename());
  const Json& req = s.request.value;
  std::ifstream in(path, std::ios::binary);
  if (!in) co_return fail(Error::from_errno(errno, fmt::format("«{}» не открылся", name)));
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (ec) co_return fail(Error::from_errno(ec.value(), fmt::format("размер «{}»", name)));
  const Json* o = json::member_ptr(req, "offset");
  const Json* l = json::member_ptr(req, "len");
  // An offset past the end is cut to size, which leaves nothing to send but the head.
  const uint64_t offset = o && o->is_number_unsigned() ? std::min(o->get<uint64_t>(), size) : 0;
  const uint64_t rest = size - offset;
  // A len that is missing or larger than the rest means the rest: with size 1000 and offset 900,
  // len 50 sends 50 bytes and len 200 sends 100.
  const uint64_t count = l && l->is_number_unsigned() && l->get<uint64_t>() <= rest ? l->get<uint64_t>() : rest;
  const Json head{{"ok", true}, {"size", size}};
  Status sent = co_await send_json(s.send, head);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> buf(kMediaCopyBuffer);
  uint64_t left = count;
  while (sent && left > 0) {
    // 600000 bytes go out as 262144, 262144 and 75712, so one buffer is enough however large the
    // range.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(want));
    const auto n = static_cast<size_t>(in.gcount());
    // Reached when the file shrank after its size was taken. The head has gone out already, so the
    // read ends in an error and does not pass for a complete answer.
    if (n == 0) co_return fail(ErrorKind::kIo, "«{}»: файл кончился раньше", name);
    sent = co_await s.send.write_all(std::span<const uint8_t>(buf.data(), n));
    left -= n;
  }
  if (sent) sent = s.send.finish();
  if (!sent && !sent.error().is(ErrorKind::kClosed)) co_return fail(std::move(sent).error());
  co_return std::nullopt;
}

// Served connections are listed so that a removed or unlinked device loses them.
void list_served(LinkNode& node, const p2p::Connection& connection) {
  MediaState& st = media_state(node);
  std::lock_guard lock(st.served_mu);
  // Drops closed connections whenever a new one is listed, which keeps the list from growing with
  // dead entries.
  std::erase_if(st.served, [](const MediaState::Served& s) { return s.conn.is_closed(); });
  st.served.push_back({connection.remote_node_id().to_hex(), connection});
}

// Dials a fresh connection and leaves the cache to media_connect. The stealth check comes before
// connect, so a hidden node makes no attempt. Silence for 15 seconds is reported as a timeout,
// other connection errors as closed with their own text added.
asio::awaitable<Result<p2p::Connection>> media_dial(Link node, std::string device) {
  p2p::NodeAddr addr = CO_TRY(own_device_addr(*node, device));
  if (node->stealth_is_on()) co_return fail(ErrorKind::kDenied, "режим невидимки — связи с устройствами нет");
  p2p::Endpoint endpoint = node->endpoint;
  auto conn = co_await with_timeout(endpoint.connect(std::move(addr), std::string(kMediaAlpn)),
                                    std::chrono::duration_cast<MonoDuration>(kConnectLimit));
  if (!conn) {
    if (is_timeout_error(conn.error())) {
      co_return fail(ErrorKind::kTimeout, "узел не ответил за {} с", kConnectLimit.count());
    }
    co_return fail(ErrorKind::kClosed, "нет связи с узлом или у него старая версия Korvel ({})",
                   conn.error().long_text());
  }
  co_return *conn;
}

}  // namespace

// The bounds of the request edge (core/link/peer_edge.h).
constexpr EdgeBounds kEdgeBounds{kFrameMax, kFrameMax, kEdgeReadLimit,
                                 kEdgeStreams, kEdgeStreams, kAnswerDrainLimit};

// Ties this protocol to the shared edge: peers are admitted by media_peer_allowed, "read" goes to
// serve_read because raw bytes follow its JSON head, and other kinds go to serve_kind for a single
// JSON answer. list_served runs on opening so that media_close_device can find the connection
// later.
std::shared_ptr<p2p::ProtocolHandler> make_media_handler(const Link& node) {
  PeerEdge edge{"media", "MediaHandler", kEdgeBounds};
  edge.log_what = "поток с";
  edge.read_timeout_text = "нет запроса";
  edge.known = [](LinkNode& n, const std::string& peer) { return media_peer_allowed(n, peer); };
  edge.stranger_close = std::pair<uint64_t, std::string>{0, "not own"};
  edge.answer = serve_kind;
  edge.stream_kinds = {"read"};
  edge.serve_stream = serve_read;
  edge.on_open = list_served;
  return make_edge_handler(node, std::move(edge));
}

// A device marked as removed is refused even while is_own_device still holds for it.
bool media_peer_allowed(LinkNode& node, std::string_view device) {
  return is_own_device(node, device) && !device_removed(node, device);
}

Result<Json> media_file_info(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // file_size reuses ec, so it is skipped after a failed status, whose error it would overwrite.
  const uint64_t size = ec ? 0 : fs::file_size(path, ec);
  if (ec || !fs::exists(status)) return fail(ErrorKind::kNotFound, "{}", kNotInCloud);
  const std::string name = path_to_text(path.filename());
  const auto dot = name.rfind('.');
  std::string container = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  for (char& c : container) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "Clip.MOV" gives "mov", which is playable and typed "video/mp4"; a name without a full stop
  // gives an empty container, which is not playable.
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
    // Copies the handle so that out_mu is free again before open_bi suspends.
    if (auto it = st.out.find(device); it != st.out.end()) cached = it->second;
  }
  if (cached) {
    auto bi = co_await cached->open_bi();
    if (bi) co_return std::move(*bi);
    // The cached connection no longer opens streams, so it is forgotten and a new one is dialled
    // below.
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
  // A failure on a connection just dialled is final for this call; there is no second attempt.
  if (!bi) co_return fail(ErrorKind::kClosed, "{}", bi.error().long_text());
  co_return std::move(*bi);
}

asio::awaitable<Result<MediaExchange>> media_exchange(Link node, std::string device, Json request, MonoDuration wait) {
  auto opened = co_await media_connect(node, device);
  if (!opened) co_return fail(std::move(opened).error());
  p2p::BiStream bi = std::move(*opened);
  auto request_sent = co_await send_json(bi.first, request);
  if (!request_sent) co_return fail(std::move(request_sent).error());
  (void)bi.first.finish();  // a finish fails only on a stream already broken, which the read below reports
  // The wait covers only this answer; dialling has its own limit in media_dial.
  auto answer = co_await with_timeout(recv_json(bi.second), wait);
  if (!answer) {
    if (is_timeout_error(answer.error())) co_return fail(ErrorKind::kTimeout, "узел не ответил");
    co_return fail(std::move(answer).error());
  }
  co_return MediaExchange{std::move(*answer), std::move(bi)};
}

// Cuts the device off in both directions: the connections it opened to this node and the one
// cached towards it. The served ones are moved out under served_mu and closed after it is
// released.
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
    // Only the names are copied, because media_close_device locks served_mu itself and a
    // std::mutex must not be locked twice by one thread. A device listed twice is no problem: the
    // second call finds nothing left.
    for (const auto& s : st.served) peers.push_back(s.peer);
  }
  for (const auto& p : peers) media_close_device(node, p);
  std::lock_guard lock(st.out_mu);
  // What remains are cached connections to devices that had none served here; the others were
  // closed above with "revoked".
  for (auto& [id, conn] : st.out) conn.close(0, "unlinked");
  st.out.clear();
}

}  // namespace korvel
