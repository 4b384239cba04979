/*
 * Finds the user behind the other end of a connected IPv4 TCP socket. ends_of asks the kernel for
 * both addresses of the descriptor, and both implementations begin with it, so they refuse the
 * same sockets. ProcNetSocketOwners then searches the kernel's socket tables for the peer's row
 * and reads them afresh at each call. MemorySocketOwners looks the peer's port up in a map guarded
 * by its mutex.
 */
#include "platform/os/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace korvel {
namespace {

constexpr size_t kProcNetCap = 64 * 1024 * 1024;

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
  // Each word is 8 hex digits, so the colon must stand at 8 for tcp and at 32 for tcp6, with
  // exactly four port digits after it. A missing colon gives npos and fails here too. The loops
  // below index without further checks because of this line.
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
  // Four hex digits cannot exceed 65535, so the cast loses nothing: "1F90" is 8080, already in
  // host order.
  port = static_cast<uint16_t>(p);
  return true;
}

std::vector<ProcSocketRow> read_proc_rows(const char* path, size_t words) {
  std::vector<ProcSocketRow> rows;
  auto text = read_file(path, kProcNetCap);
  // An unreadable table counts as an empty one, so the caller ends up with no owner instead of an
  // error.
  if (!text) return rows;
  std::istringstream in(*text);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // The columns before uid are read only to reach it. The two queue sizes are joined by a colon,
    // as are the timer and its expiry, so each pair is one token.
    std::string sl, local, remote, state, queues, timer, retr, uid;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid)) continue;
    ProcSocketRow row;
    if (!parse_proc_addr(local, words, row.local, row.local_port)) continue;
    if (!parse_proc_addr(remote, words, row.remote, row.remote_port)) continue;
    try {
      // The state is printed in hex, the uid in decimal.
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
  // The address is already in the byte order the table's words are compared in, so it goes in
  // unconverted.
  out[3] = v4_word;
  return out;
}

struct Ends {
  sockaddr_in self{};
  sockaddr_in peer{};
};

Result<Ends> ends_of(int fd) {
  sockaddr_storage self{}, peer{};
  socklen_t self_len = sizeof self, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
    return fail(Error::from_errno(errno, "не проверить владельца службы"));
  // Checked before the copies below, since only an AF_INET address has the layout of sockaddr_in.
  if (self.ss_family != AF_INET || peer.ss_family != AF_INET)
    return fail(ErrorKind::kDenied, "служба не на 127.0.0.1");
  Ends e;
  std::memcpy(&e.self, &self, sizeof e.self);
  std::memcpy(&e.peer, &peer, sizeof e.peer);
  return e;
}

}  // namespace

Result<PeerOwner> ProcNetSocketOwners::peer_owner(int fd) const {
  const Ends ends = TRY(ends_of(fd));
  const sockaddr_in& s4 = ends.self;
  const sockaddr_in& p4 = ends.peer;
  const uint16_t self_port = ntohs(s4.sin_port), peer_port = ntohs(p4.sin_port);
  const uid_t me = ::geteuid();

  std::optional<uid_t> owner, listener;
  const auto scan = [&](const std::vector<ProcSocketRow>& rows, const std::array<uint32_t, 4>& peer_words,
                        const std::array<uint32_t, 4>& self_words, const std::array<uint32_t, 4>& any) {
    for (const auto& r : rows) {
      // The peer's row mirrors ours: if we are port 50000 connected to 8080, its local port is
      // 8080 and its remote port 50000. Our own row has them the other way round and does not
      // match.
      if (r.state == kTcpEstablished && r.local_port == peer_port && r.remote_port == self_port &&
          r.local == peer_words && r.remote == self_words)
        owner = r.uid;
      // A listener may be bound to the peer's address or to all addresses. The last condition lets
      // a foreign uid replace ours but never the reverse: with us as 1000, rows 1000 then 1001
      // give 1001, and so do 1001 then 1000.
      if (r.state == kTcpListen && r.local_port == peer_port && (r.local == peer_words || r.local == any) &&
          (!listener || r.uid != me))
        listener = r.uid;
    }
  };
  // Rows from the tcp table fill one word and leave three at zero, so these arrays must do the
  // same to compare equal.
  const std::array<uint32_t, 4> v4_peer{p4.sin_addr.s_addr, 0, 0, 0}, v4_self{s4.sin_addr.s_addr, 0, 0, 0};
  scan(read_proc_rows("/proc/net/tcp", 1), v4_peer, v4_self, {});
  // An IPv4 connection held by an IPv6 socket is listed only in tcp6. A listener found in the
  // first table is kept and competes with those found here.
  if (!owner) scan(read_proc_rows("/proc/net/tcp6", 4), mapped_words(p4.sin_addr.s_addr),
                   mapped_words(s4.sin_addr.s_addr), {});
  return PeerOwner{peer_port, owner ? owner : listener};
}

void MemorySocketOwners::set(uint16_t port, uid_t uid) {
  std::lock_guard lock(mu_);
  owners_[port] = uid;
}

Result<PeerOwner> MemorySocketOwners::peer_owner(int fd) const {
  const Ends ends = TRY(ends_of(fd));
  PeerOwner out{ntohs(ends.peer.sin_port), std::nullopt};
  std::lock_guard lock(mu_);
  if (auto it = owners_.find(out.peer_port); it != owners_.end()) out.uid = it->second;
  return out;
}

}  // namespace korvel
