/*
 * Carries the local API's handshake from both ends. The server binds a loopback socket, publishes
 * port and token in a file, and compares each newcomer's first frame with that token. A client
 * reads the file, checks who owns the other end of its connection and only then sends the hello.
 * The file is thus the one link between the two sides, and its text and parser must change
 * together, as must the hello and its check.
 */
#include "host/local_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/crypto.h"
#include "host/local_frames.h"
#include "platform/os/socket_owner.h"

namespace korvel {

namespace {

// Limit handed to read_file. A file written here is far smaller: with a five-digit port and a
// 64-digit token it has 89 bytes.
constexpr size_t kPortFileCap = 64 * 1024;

Error bad_port() { return Error(ErrorKind::kInvalid, "порт службы"); }

}  // namespace

std::string make_local_api_token() {
  std::array<uint8_t, 16> first{}, second{};
  random_bytes(first);
  random_bytes(second);
  return hex_encode(first) + hex_encode(second);
}

std::string service_port_file_text(uint16_t port, std::string_view token) {
  json::Json doc = {{"port", port}, {"token", std::string(token)}};
  return json::dump_compact(doc);
}

Result<ServicePortInfo> parse_service_port_file(std::string_view text) {
  auto doc = TRY(json::parse(text));
  if (!doc.is_object()) return fail(bad_port());
  ServicePortInfo out;
  auto port = doc.find("port");
  // 1.0 and 1e3 are floating-point numbers and refused like any other non-integer.
  if (port == doc.end() || !port->is_number_integer()) return fail(bad_port());
  // The number is read in the type the parser stored it in. A negative one is stored signed, and
  // reading -1 as uint64_t would turn it into a huge value.
  if (port->is_number_unsigned()) {
    const auto v = port->get<uint64_t>();
    // The range is tested before the cast, which would turn 65536 into 0.
    if (v < 1 || v > 65535) return fail(bad_port());
    out.port = static_cast<uint16_t>(v);
  } else {
    const auto v = port->get<int64_t>();
    if (v < 1 || v > 65535) return fail(bad_port());
    out.port = static_cast<uint16_t>(v);
  }
  auto token = doc.find("token");
  // A missing or non-text token is no error here; the field stays empty.
  if (token != doc.end() && token->is_string()) out.token = token->get<std::string>();
  return out;
}

Result<ServicePortInfo> read_service_port_file(const std::filesystem::path& data_dir) {
  auto text = TRY(read_file(data_dir / std::string(kPortFileName), kPortFileCap));
  return parse_service_port_file(text);
}

std::string server_hello_text(std::string_view token) {
  json::Json hello = {{"token", std::string(token)}, {"type", std::string(kHelloType)}};
  return json::dump_compact(hello);
}

Result<LocalApiListener> server_port_file(const std::filesystem::path& data_dir) {
  LocalApiListener out;
  // Owned from the start, so every early return below closes the socket.
  out.fd = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!out.fd) return fail(Error::from_errno(errno, "не создать сокет локального API"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose a free port; getsockname below overwrites addr with the chosen
  // one.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(out.fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return fail(Error::from_errno(errno, "не занять порт на 127.0.0.1"));
  if (::listen(out.fd.get(), 128) != 0) return fail(Error::from_errno(errno, "не начать приём на 127.0.0.1"));
  socklen_t len = sizeof addr;
  if (::getsockname(out.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(Error::from_errno(errno, "не узнать порт локального API"));
  out.port = ntohs(addr.sin_port);
  out.token = make_local_api_token();
  // 0600 and atomic: the token is a secret, and a reader never sees half a file.
  TRY(write_secret_file(data_dir / std::string(kPortFileName), service_port_file_text(out.port, out.token)));
  return out;
}

Status check_server_hello(std::string_view payload, std::string_view expected_token) {
  auto doc = TRY(json::parse(payload));
  // This runs before the object test, so anything but an object gets end(). The order of the
  // conditions below keeps that iterator from being dereferenced.
  const auto type = doc.is_object() ? doc.find("type") : doc.end();
  if (!doc.is_object() || type == doc.end() || !type->is_string() || type->get_ref<const std::string&>() != kHelloType)
    return fail(ErrorKind::kInvalid, "первый кадр — не server_hello");
  const auto token = doc.find("token");
  // The empty expected token is refused first; otherwise a hello with an empty token would compare
  // equal to it.
  if (expected_token.empty() || token == doc.end() || !token->is_string() ||
      !equal_ct(std::string_view(token->get_ref<const std::string&>()), expected_token))
    return fail(ErrorKind::kDenied, "неверный токен");
  return {};
}

Status admit_connection(int fd, std::string_view expected_token, std::chrono::milliseconds deadline) {
  FrameReadLimits limits;
  limits.max_len = kHelloMaxLen;
  // One fixed point in time covers both the length and the payload, so a peer sending byte by byte
  // doesn't restart the wait.
  limits.deadline = std::chrono::steady_clock::now() + deadline;
  auto frame = host_read_frame(fd, limits);
  if (!frame) {
    if (frame.error().is(ErrorKind::kTimeout))
      return fail(ErrorKind::kTimeout, "нет приветствия за {} с", deadline.count() / 1000);
    return fail(frame.error());
  }
  // The outer result holds errors, the inner optional the end of the stream. An empty frame is a
  // present text, so it passes here and fails as JSON in the check.
  if (!*frame) return fail(ErrorKind::kClosed, "нет приветствия");
  return check_server_hello(**frame, expected_token);
}

// The temporary owner lookup lives until the call it is passed to has returned.
Status local_api_check_peer_owner(int fd) { return local_api_check_peer_owner(fd, ProcNetSocketOwners()); }

Status local_api_check_peer_owner(int fd, const SocketOwners& owners) {
  const PeerOwner found = TRY(owners.peer_owner(fd));
  // An owner that can't be found is refused just like a foreign one, so the token isn't sent on a
  // guess.
  if (!found.uid) return fail(ErrorKind::kDenied, "не найти владельца службы на порту {}", found.peer_port);
  if (*found.uid != ::geteuid())
    return fail(ErrorKind::kDenied, "порт {} занят программой другого пользователя", found.peer_port);
  return {};
}

}  // namespace korvel
