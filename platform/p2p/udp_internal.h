// A UDP socket of the endpoint (udp.cpp), on the I/O thread: it hands every packet it
// receives to the endpoint core.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "platform/p2p/endpoint.h"

namespace korvel::p2p::internal {

class EndpointCore;

class UdpSocket {
 public:
  UdpSocket(EndpointCore& ep, asio::io_context& ioc);
  ~UdpSocket();
  Status open(const SocketAddr& bind);
  const SocketAddr& local() const { return local_; }
  const sockaddr* local_sa() const { return reinterpret_cast<const sockaddr*>(&local_sa_); }
  socklen_t local_sa_len() const { return local_sa_len_; }
  bool is_v6() const { return local_.address().is_v6(); }
  void start_receive();
  // Sends `len` bytes holding packets of `seg` bytes each (the last may be shorter) to
  // `to` in as few system calls as the kernel allows.
  void send(const sockaddr* to, socklen_t to_len, const uint8_t* data, std::size_t len,
            std::size_t seg);
  // One packet with a small hop limit (IPv4 TTL or IPv6 hop limit).
  void send_hops(const SocketAddr& to, const uint8_t* data, std::size_t len, int hops);
  void close();

 private:
  void wait_readable();
  void on_readable();
  void send_one(const sockaddr* to, socklen_t to_len, const uint8_t* data, std::size_t len);

  EndpointCore& ep_;
  asio::ip::udp::socket sock_;
  SocketAddr local_;
  sockaddr_storage local_sa_{};
  socklen_t local_sa_len_ = 0;
  bool gso_ = true;
  bool gro_ = false;
  // Not zero-filled: the kernel writes what it receives, so a socket that only ever gets
  // small packets keeps only a few pages of it resident.
  std::unique_ptr<uint8_t[]> rbuf_;
  bool closed_ = false;
};

}  // namespace korvel::p2p::internal
