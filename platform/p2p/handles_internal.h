// What the thread-safe handles (handles.cpp) hold: the status of a connection that they
// read without the I/O thread, and the references that close a connection or a stream
// when the last handle goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/p2p/endpoint.h"

namespace korvel::p2p::internal {

class EndpointCore;

// The thread-safe face of a connection that handles read without the I/O thread.
struct ConnStatus {
  NodeId remote_id;
  std::string alpn;
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> rtt_us{0};
  std::atomic<std::size_t> max_datagram{0};
  mutable std::mutex mu;
  std::optional<CloseReason> reason;  // under mu
  SocketAddr remote;                  // under mu
  std::vector<PathInfo> paths;        // under mu
};

// What a Connection handle points to. The last handle gone closes the connection.
struct ConnHandle {
  ConnHandle(std::shared_ptr<EndpointCore> e, uint64_t s, std::shared_ptr<ConnStatus> st)
      : ep(std::move(e)), serial(s), status(std::move(st)) {}
  ~ConnHandle();
  std::shared_ptr<EndpointCore> ep;
  uint64_t serial;
  std::shared_ptr<ConnStatus> status;
};

// What a stream's writer has handed over and the I/O thread has not taken yet. A write
// that fits the send buffer lands here and returns at once: a hop to the I/O thread and
// back for every write cost far more than the write itself, so small writes pile up here
// and the I/O thread takes all of them with one job.
//
// The pieces stay on the stream until the peer acknowledges them, and the send buffer
// bounds their bytes, not their capacity: so a piece is sized to its write, or to twice
// the untaken piece before it (at most kStagePiece), never reserved ahead for writes that
// may not come. A peer that stops reading then holds about what was written, whatever
// the size of the writes.
struct SendStage {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> pieces;  // under mu: in order, each at most kStagePiece
  std::vector<std::vector<uint8_t>> spare;   // under mu: emptied kStagePiece pieces back from the I/O thread
  bool take_posted = false;                  // under mu: a job that takes the pieces is on its way
  std::optional<Error> error;                // under mu: the stream can no longer send
  bool finished = false;                     // under mu: the writer finished the stream
  uint64_t written = 0;                      // under mu: bytes handed over since the stream began
  std::atomic<uint64_t> acked{0};            // the stream's acknowledged offset (I/O thread)
};

inline constexpr std::size_t kStagePiece = 256 << 10;
inline constexpr std::size_t kStageSpare = 4;

struct StreamHandle {
  StreamHandle(std::shared_ptr<ConnHandle> c, int64_t i, bool send)
      : conn(std::move(c)), id(i), is_send(send), stage(send ? std::make_shared<SendStage>() : nullptr) {}
  ~StreamHandle();
  std::shared_ptr<ConnHandle> conn;
  int64_t id;
  bool is_send;
  std::shared_ptr<SendStage> stage;  // send handles only
};

// Builds handles from internals (the handles' constructors are private).
struct Access {
  static Connection connection(std::shared_ptr<ConnHandle> h) { return Connection(std::move(h)); }
  static const std::shared_ptr<ConnHandle>& handle(const Connection& c) { return c.h_; }
  static SendStream send(std::shared_ptr<StreamHandle> h) { return SendStream(std::move(h)); }
  static RecvStream recv(std::shared_ptr<StreamHandle> h) { return RecvStream(std::move(h)); }
  static Incoming incoming(Connection c) { return Incoming(std::move(c)); }
  static Router router(std::shared_ptr<RouterCore> c) { return Router(std::move(c)); }
  static Router::Builder builder(Endpoint ep, asio::any_io_executor ex) {
    return Router::Builder(std::move(ep), std::move(ex));
  }
  static EndpointCore& core(const Endpoint& ep) { return ep.core(); }
  static std::shared_ptr<EndpointCore> core_ptr(const Endpoint& ep);
};

}  // namespace korvel::p2p::internal
