// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks that fetch pages
// through the browser proxy: one thread per connection, one request per connection.
//
// Every request gets the same answer: either a body of `body_bytes` bytes of a fixed
// pattern (http_body_byte) with its Content-Length, or, in endless mode, a body without
// end, chunked, in 16 KiB pieces with a short pause between them until the client goes.
// With `pages` set, each request is answered with the page that it gives for the request's
// target (as a browser sends it to its proxy: "http://host/path"), so a browser whose HTTP
// proxy is this server sees a small web of its own.
// The server counts the bytes it read and wrote over all connections, so a test can
// compare them with what a relay in between counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

// The byte at `offset` of every fixed body.
inline char http_body_byte(std::size_t offset) { return static_cast<char>('a' + offset % 26); }

class HttpTestServer {
 public:
  struct Page {
    std::string content_type;
    std::string body;
  };
  struct Options {
    std::size_t body_bytes = 0;
    bool endless = false;
    std::function<Page(const std::string& target)> pages;
  };
  explicit HttpTestServer(Options options);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  uint64_t bytes_in() const { return in_.load(); }
  uint64_t bytes_out() const { return out_.load(); }
  // Connections whose answer is being written now.
  int active() const { return active_.load(); }
  int served() const { return served_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  Options options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> in_{0}, out_{0};
  std::atomic<int> active_{0}, served_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace korvel::testing
