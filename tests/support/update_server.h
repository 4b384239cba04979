// A stand-in update server for tests and benchmarks: HTTPS on 127.0.0.1 at a random port,
// with a test root and a "localhost" certificate made for each run. It serves the files
// it is given by path (206 for a Range, 200 otherwise) and can be switched to each of
// the faults a real server or network shows: a body cut after some bytes, Range ignored,
// 416, a Content-Range elsewhere, chunked bodies with extensions, no length, a redirect,
// an oversized length, a four-digit status, or silence.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

class UpdateTestServer {
 public:
  enum class Mode {
    kNormal,        // 206 to a Range, 200 otherwise, with Content-Length
    kIgnoreRange,   // always 200 with the whole file
    kRefuseRange,   // 416 to a Range
    kWrongRange,    // 206 whose Content-Range starts one byte later
    kChunked,       // 200/206 chunked, chunk extensions on every size line
    kNoLength,      // no length: the body ends when the connection closes
    kRedirect,      // 301 Moved Permanently
    kHugeLength,    // a Content-Length far above any limit
    kFourDigit,     // "HTTP/1.1 2000 OK"
    kSilent,        // accepts, reads the request, never answers
  };

  // `dir`: where the root and certificate files are written.
  explicit UpdateTestServer(const std::filesystem::path& dir);
  ~UpdateTestServer();
  UpdateTestServer(const UpdateTestServer&) = delete;
  UpdateTestServer& operator=(const UpdateTestServer&) = delete;

  uint16_t port() const { return port_; }
  // The PEM file of the test root (KORVEL_TEST_UPDATE_CA).
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // A second root that vouches for nothing this server shows.
  const std::filesystem::path& other_ca_file() const { return other_ca_file_; }

  void put(const std::string& path, std::string bytes);
  void set_mode(Mode mode);
  // The next `times` answers whose body is longer than `after` bytes stop after that many
  // body bytes and close without a TLS close.
  void cut(uint64_t after, int times);
  // While held, requests (only those for the path `only` when given) are read and
  // recorded but answered only once released.
  void hold(bool on, std::string only = {});
  // Requests seen so far: their path and their Range value ("" without one).
  struct Seen {
    std::string path;
    std::string range;
  };
  std::vector<Seen> requests() const;
  int request_count() const;
  // Handshakes that resumed an earlier session.
  int resumed_count() const { return resumed_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  std::filesystem::path ca_file_, other_ca_file_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> resumed_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  Mode mode_ = Mode::kNormal;
  uint64_t cut_after_ = 0;
  int cuts_ = 0;
  std::vector<Seen> seen_;
  bool held_ = false;
  std::string held_path_;  // empty: every path is held
  std::condition_variable released_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace korvel::testing
