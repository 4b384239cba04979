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

namespace korvel {

namespace {

constexpr size_t kPortFileCap = 64 * 1024;
constexpr size_t kProcNetCap = 64 * 1024 * 1024;

Error bad_port() { return Error(ErrorKind::kInvalid, "порт службы"); }

// One socket row of /proc/net/tcp{,6}: addresses as the kernel prints them (the raw
// 32-bit words of the address in host order, the port as a number), and the owner.
struct ProcSocketRow {
  std::array<uint32_t, 4> local{};
  uint16_t local_port = 0;
  std::array<uint32_t, 4> remote{};
  uint16_t remote_port = 0;
  unsigned state = 0;
  uid_t uid = 0;
};

constexpr unsigned kTcpEstablished = 0x01;
constexpr unsigned kTcpListen = 0x0A;

int hex_digit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// "0100007F:1F90" (4 words for tcp6) into words and port.
bool parse_proc_addr(std::string_view text, size_t words, std::array<uint32_t, 4>& addr, uint16_t& port) {
  const size_t colon = text.find(':');
  if (colon != words * 8 || text.size() != colon + 5) return false;
  for (size_t i = 0; i < words; ++i) {
    uint32_t v = 0;
    for (size_t j = 0; j < 8; ++j) {
      const int d = hex_digit(text[i * 8 + j]);
      if (d < 0) return false;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    addr[i] = v;
  }
  uint32_t p = 0;
  for (size_t j = colon + 1; j < text.size(); ++j) {
    const int d = hex_digit(text[j]);
    if (d < 0) return false;
    p = p << 4 | static_cast<uint32_t>(d);
  }
  port = static_cast<uint16_t>(p);
  return true;
}

std::vector<ProcSocketRow> read_proc_rows(const char* path, size_t words) {
  std::vector<ProcSocketRow> rows;
  auto text = read_file(path, kProcNetCap);
  if (!text) return rows;
  std::istringstream in(*text);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retr, uid;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid)) continue;
    ProcSocketRow row;
    if (!parse_proc_addr(local, words, row.local, row.local_port)) continue;
    if (!parse_proc_addr(remote, words, row.remote, row.remote_port)) continue;
    try {
      row.state = static_cast<unsigned>(std::stoul(state, nullptr, 16));
      row.uid = static_cast<uid_t>(std::stoul(uid));
    } catch (const std::exception&) {
      continue;
    }
    rows.push_back(row);
  }
  return rows;
}

// The words that /proc/net/tcp6 shows for an IPv4 address: ::ffff:a.b.c.d.
std::array<uint32_t, 4> mapped_words(uint32_t v4_word) {
  in6_addr a{};
  a.s6_addr[10] = 0xff;
  a.s6_addr[11] = 0xff;
  std::array<uint32_t, 4> out{};
  std::memcpy(out.data(), a.s6_addr, 16);
  out[3] = v4_word;
  return out;
}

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
  if (port->is_number_unsigned()) {
    const auto v = port->get<uint64_t>();
    if (v < 1 || v > 65535) return fail(bad_port());
    out.port = static_cast<uint16_t>(v);
  } else {
    const auto v = port->get<int64_t>();
    if (v < 1 || v > 65535) return fail(bad_port());
    out.port = static_cast<uint16_t>(v);
  }
  auto token = doc.find("token");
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
  out.fd = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!out.fd) return fail(Error::from_errno(errno, "не создать сокет локального API"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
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
  const auto type = doc.is_object() ? doc.find("type") : doc.end();
  if (!doc.is_object() || type == doc.end() || !type->is_string() || type->get_ref<const std::string&>() != kHelloType)
    return fail(ErrorKind::kInvalid, "первый кадр — не server_hello");
  const auto token = doc.find("token");
  if (expected_token.empty() || token == doc.end() || !token->is_string() ||
      !equal_ct(std::string_view(token->get_ref<const std::string&>()), expected_token))
    return fail(ErrorKind::kDenied, "неверный токен");
  return {};
}

Status admit_connection(int fd, std::string_view expected_token, std::chrono::milliseconds deadline) {
  FrameReadLimits limits;
  limits.max_len = kHelloMaxLen;
  limits.deadline = std::chrono::steady_clock::now() + deadline;
  auto frame = host_read_frame(fd, limits);
  if (!frame) {
    if (frame.error().is(ErrorKind::kTimeout))
      return fail(ErrorKind::kTimeout, "нет приветствия за {} с", deadline.count() / 1000);
    return fail(frame.error());
  }
  if (!*frame) return fail(ErrorKind::kClosed, "нет приветствия");
  return check_server_hello(**frame, expected_token);
}

Status local_api_check_peer_owner(int fd) {
  sockaddr_storage self{}, peer{};
  socklen_t self_len = sizeof self, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
    return fail(Error::from_errno(errno, "не проверить владельца службы"));
  if (self.ss_family != AF_INET || peer.ss_family != AF_INET)
    return fail(ErrorKind::kDenied, "служба не на 127.0.0.1");
  const auto& s4 = reinterpret_cast<const sockaddr_in&>(self);
  const auto& p4 = reinterpret_cast<const sockaddr_in&>(peer);
  const uint16_t self_port = ntohs(s4.sin_port), peer_port = ntohs(p4.sin_port);
  const uid_t me = ::geteuid();

  // The server's end of exactly this connection: its local address is our peer and its
  // remote address is us. A listener of another user would own that end. When the row is
  // not there (a kernel that hides it), the listening row on the peer's port decides.
  std::optional<uid_t> owner, listener;
  const auto scan = [&](const std::vector<ProcSocketRow>& rows, const std::array<uint32_t, 4>& peer_words,
                        const std::array<uint32_t, 4>& self_words, const std::array<uint32_t, 4>& any) {
    for (const auto& r : rows) {
      if (r.state == kTcpEstablished && r.local_port == peer_port && r.remote_port == self_port &&
          r.local == peer_words && r.remote == self_words)
        owner = r.uid;
      if (r.state == kTcpListen && r.local_port == peer_port && (r.local == peer_words || r.local == any) &&
          (!listener || r.uid != me))
        listener = r.uid;
    }
  };
  const std::array<uint32_t, 4> v4_peer{p4.sin_addr.s_addr, 0, 0, 0}, v4_self{s4.sin_addr.s_addr, 0, 0, 0};
  scan(read_proc_rows("/proc/net/tcp", 1), v4_peer, v4_self, {});
  if (!owner) scan(read_proc_rows("/proc/net/tcp6", 4), mapped_words(p4.sin_addr.s_addr),
                   mapped_words(s4.sin_addr.s_addr), {});
  const std::optional<uid_t> found = owner ? owner : listener;
  if (!found) return fail(ErrorKind::kDenied, "не найти владельца службы на порту {}", peer_port);
  if (*found != me) return fail(ErrorKind::kDenied, "порт {} занят программой другого пользователя", peer_port);
  return {};
}

}  // namespace korvel
