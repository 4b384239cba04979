// UDP sockets of the endpoint: large kernel buffers, segmentation offload on send
// (UDP_SEGMENT: one system call for a train of equal packets) and on receive (UDP_GRO,
// many packets per read), recvmmsg for the rest. Falls back to plain calls where the
// kernel refuses an offload.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include <asio/ip/v6_only.hpp>

#include "platform/p2p/endpoint_internal.h"
#include "platform/p2p/udp_internal.h"

namespace korvel::p2p::internal {

namespace {

constexpr int kSocketBuffer = 8 << 20;
constexpr std::size_t kRecvMsgs = 16;
constexpr std::size_t kRecvBuf = 65536;
constexpr int kReadRounds = 8;  // batches per wake-up before other work gets a turn

void set_buffer(int fd, int opt_force, int opt) {
  int v = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, opt_force, &v, sizeof v) != 0) {
    setsockopt(fd, SOL_SOCKET, opt, &v, sizeof v);
  }
}

}  // namespace

UdpSocket::UdpSocket(EndpointCore& ep, asio::io_context& ioc) : ep_(ep), sock_(ioc) {}

UdpSocket::~UdpSocket() { close(); }

Status UdpSocket::open(const SocketAddr& bind) {
  asio::error_code ec;
  sock_.open(bind.protocol(), ec);
  if (!ec && bind.address().is_v6()) sock_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) sock_.bind(bind, ec);
  if (!ec) sock_.non_blocking(true, ec);
  if (ec) {
    asio::error_code ignored;
    sock_.close(ignored);
    return fail(Error::from_errno(ec.value(), fmt::format("UDP-порт {} не открыт",
                                                          socket_addr_text(bind))));
  }
  int fd = sock_.native_handle();
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  int one = 1;
  gro_ = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  // Never fragmented, and the kernel's own path MTU guess left out: a packet is sent at
  // the size the path manager proved or probes, and a too large one is lost like any
  // other, which the probes notice.
  int probe = bind.address().is_v6() ? IPV6_PMTUDISC_PROBE : IP_PMTUDISC_PROBE;
  if (bind.address().is_v6()) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe);
  } else {
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  }
  local_ = sock_.local_endpoint(ec);
  std::memcpy(&local_sa_, local_.data(), local_.size());
  local_sa_len_ = static_cast<socklen_t>(local_.size());
  if (!rbuf_) rbuf_ = std::make_unique_for_overwrite<uint8_t[]>(kRecvMsgs * kRecvBuf);
  return {};
}

void UdpSocket::close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ec;
  sock_.close(ec);
}

void UdpSocket::start_receive() { wait_readable(); }

void UdpSocket::wait_readable() {
  if (closed_) return;
  sock_.async_wait(asio::ip::udp::socket::wait_read, [this](asio::error_code ec) {
    if (ec || closed_) return;
    on_readable();
  });
}

void UdpSocket::on_readable() {
  int fd = sock_.native_handle();
  mmsghdr msgs[kRecvMsgs];
  iovec iovs[kRecvMsgs];
  sockaddr_storage from[kRecvMsgs];
  alignas(cmsghdr) char ctrl[kRecvMsgs][CMSG_SPACE(sizeof(uint16_t)) * 2];
  for (int round = 0; round < kReadRounds && !closed_; ++round) {
    for (std::size_t i = 0; i < kRecvMsgs; ++i) {
      iovs[i] = {rbuf_.get() + i * kRecvBuf, kRecvBuf};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctrl[i];
      msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
    }
    int n = recvmmsg(fd, msgs, kRecvMsgs, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      std::size_t len = msgs[i].msg_len;
      std::size_t seg = len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c;
           c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          uint16_t s;
          std::memcpy(&s, CMSG_DATA(c), sizeof s);
          if (s > 0) seg = s;
        }
      }
      const uint8_t* p = static_cast<const uint8_t*>(iovs[i].iov_base);
      auto* sa = reinterpret_cast<const sockaddr*>(&from[i]);
      for (std::size_t off = 0; off < len; off += seg) {
        ep_.on_datagram(*this, sa, msgs[i].msg_hdr.msg_namelen, p + off,
                        std::min(seg, len - off));
      }
    }
    ep_.after_batch();
    if (static_cast<std::size_t>(n) < kRecvMsgs) break;
  }
  wait_readable();
}

void UdpSocket::send(const sockaddr* to, socklen_t to_len, const uint8_t* data,
                     std::size_t len, std::size_t seg) {
  if (closed_ || len == 0) return;
  if (len <= seg) {
    send_one(to, to_len, data, len);
    return;
  }
  if (gso_) {
    iovec iov{const_cast<uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = to_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))]{};
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t s = static_cast<uint16_t>(seg);
    std::memcpy(CMSG_DATA(c), &s, sizeof s);
    ssize_t rv;
    do {
      rv = sendmsg(sock_.native_handle(), &msg, 0);
    } while (rv < 0 && errno == EINTR);
    if (rv >= 0) return;
    // A full buffer loses the train like a lossy link; QUIC recovers. Segments larger
    // than the route's MTU are refused with EINVAL as well, which says nothing about the
    // offload.
    if (errno == EINVAL && seg > kCommonUdpPayload) return;
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP) return;
    gso_ = false;
  }
  // One message per packet, in one call.
  constexpr std::size_t kMax = 64;
  mmsghdr msgs[kMax];
  iovec iovs[kMax];
  std::size_t off = 0;
  while (off < len) {
    std::size_t n = 0;
    for (; n < kMax && off < len; ++n, off += seg) {
      iovs[n] = {const_cast<uint8_t*>(data + off), std::min(seg, len - off)};
      std::memset(&msgs[n], 0, sizeof msgs[n]);
      msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      msgs[n].msg_hdr.msg_namelen = to_len;
      msgs[n].msg_hdr.msg_iov = &iovs[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
    }
    int rv;
    do {
      rv = sendmmsg(sock_.native_handle(), msgs, static_cast<unsigned>(n), 0);
    } while (rv < 0 && errno == EINTR);
    if (rv < 0) return;
  }
}

void UdpSocket::send_hops(const SocketAddr& to, const uint8_t* data, std::size_t len, int hops) {
  if (closed_) return;
  iovec iov{const_cast<uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))]{};
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof ctrl;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  bool v6 = is_v6();
  c->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  c->cmsg_type = v6 ? IPV6_HOPLIMIT : IP_TTL;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &hops, sizeof hops);
  ssize_t rv;
  do {
    rv = sendmsg(sock_.native_handle(), &msg, 0);
  } while (rv < 0 && errno == EINTR);
}

void UdpSocket::send_one(const sockaddr* to, socklen_t to_len, const uint8_t* data,
                         std::size_t len) {
  ssize_t rv;
  do {
    rv = sendto(sock_.native_handle(), data, len, 0, to, to_len);
  } while (rv < 0 && errno == EINTR);
}

}  // namespace korvel::p2p::internal
