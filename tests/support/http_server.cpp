/*
 * Serves HTTP/1.1 on a loopback port, with one thread accepting and another for each connection. A
 * connection carries one request: its head is read to the blank line, an answer is sent, and input
 * is drained until the client closes. The mutex guards the open descriptors and worker threads,
 * which the accept loop, the workers and the destructor share.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>

namespace korvel::testing {
namespace {

// One send may take only part of the data, so this loops and counts each part as it goes; an
// answer cut short still counts what was sent. MSG_NOSIGNAL turns a closed peer into an error
// return instead of a SIGPIPE that would end the process.
bool send_all(int fd, const char* data, std::size_t n, std::atomic<uint64_t>& counter) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    counter.fetch_add(static_cast<uint64_t>(w));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

HttpTestServer::HttpTestServer(Options options) : options_(options) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one and getsockname reads it back. On
  // failure no thread is started.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: the flag is set first so that the failing accept ends the loop, shutdown
// wakes it, and the descriptor is closed only after the join. From then on no new worker can
// appear.
HttpTestServer::~HttpTestServer() {
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Workers take this mutex to finish, so they are moved out here and joined after it is
    // released; joining under the lock would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string HttpTestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpTestServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpTestServer::serve(int fd) {
  std::string head;
  char buf[65536];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in_.fetch_add(static_cast<uint64_t>(n));
    head.append(buf, static_cast<std::size_t>(n));
  }
  if (head.find("\r\n\r\n") != std::string::npos && options_.pages) {
    ++active_;
    // The target lies between the first two spaces: "GET /a HTTP/1.1" gives "/a". Without two
    // spaces the callback gets an empty string.
    const std::size_t sp = head.find(' ');
    const std::size_t sp2 = sp == std::string::npos ? sp : head.find(' ', sp + 1);
    const Page page = options_.pages(sp2 == std::string::npos ? std::string() : head.substr(sp + 1, sp2 - sp - 1));
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: " + page.content_type +
                               "\r\nConnection: close\r\nContent-Length: " + std::to_string(page.body.size()) +
                               "\r\n\r\n" + page.body;
    (void)send_all(fd, answer.data(), answer.size(), out_);
    --active_;
    ++served_;
  } else if (head.find("\r\n\r\n") != std::string::npos) {
    ++active_;
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
    // Endless bodies are chunked, so that a cut connection is an error for the client and
    // not the end of the body.
    answer += options_.endless ? std::string("Transfer-Encoding: chunked\r\n")
                               : "Content-Length: " + std::to_string(options_.body_bytes) + "\r\n";
    answer += "\r\n";
    bool ok = send_all(fd, answer.data(), answer.size(), out_);
    std::string chunk(std::size_t(1) << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = http_body_byte(i);
    if (options_.endless) {
      while (ok && !stopping_) {
        // 4000 is hexadecimal for the 16384 bytes that follow.
        ok = send_all(fd, "4000\r\n", 6, out_) && send_all(fd, chunk.data(), 16384, out_) &&
             send_all(fd, "\r\n", 2, out_);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else {
      // The pattern repeats every 26 bytes; a chunk of a multiple of 26 keeps it seamless.
      const std::size_t step = chunk.size() - chunk.size() % 26;
      for (std::size_t off = 0; ok && off < options_.body_bytes;) {
        const std::size_t n = std::min(step, options_.body_bytes - off);
        ok = send_all(fd, chunk.data(), n, out_);
        off += n;
      }
    }
    --active_;
    ++served_;
  }
  ::shutdown(fd, SHUT_WR);
  // Drain what the client still sends, so that its bytes are counted and closing does not
  // reset the connection under data not yet read.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in_.fetch_add(static_cast<uint64_t>(n));
  // Removal and close share one lock, so the destructor never shuts down a descriptor number that
  // was already closed and perhaps reused.
  std::lock_guard lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace korvel::testing
