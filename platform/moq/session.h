// Live media sessions over one QUIC connection: our dialect of the public moq-lite draft,
// spoken under the ALPN kAlpn. Broadcasts are named texts with tracks; a session carries
// subscriptions both ways; each group of a track travels on a unidirectional stream of
// its own. No relays, no video, no WebTransport.
//
// Wire format (all integers QUIC variable-length integers; a text is its length and its
// UTF-8 bytes):
//   control stream   the first bidirectional stream, opened by the dialling side:
//                    SETUP_CLIENT (0x20) {count, versions…}, answered SETUP_SERVER (0x21)
//                    {version}; it stays open for the session's life.
//   subscribe stream a bidirectional stream per subscription, opened by the subscriber:
//                    SUBSCRIBE (0x02) {id, broadcast text, track text, priority}, answered
//                    SUBSCRIBE_OK (0x03) {} or SUBSCRIBE_ERROR (0x04) {code, reason text};
//                    the subscriber finishing or resetting it ends the subscription.
//   group stream     a unidirectional stream from the publisher: the type 0x00, then
//                    {subscription id, group sequence}, then frames {size, bytes} until
//                    the stream ends.
// A control message is {type, size, body}; bodies are at most 4 KiB. Bounds per
// session: 16 subscriptions served at once, frames of at most 64 KiB (kCatalogMax for
// "catalog.json"), 64 KiB waiting per served subscription (the oldest groups are dropped
// beyond it, as live media is worth nothing late). A peer that breaks a bound or the
// format has its session closed.
//
// Threads: every member may be called from any thread; the session's tasks run on the
// executor it was made on, each on a strand of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/runtime.h"
#include "platform/p2p/endpoint.h"

namespace korvel::moq {

inline constexpr std::string_view kAlpn = "moq-lite-06";
inline constexpr uint64_t kVersion = 0xff0d'ad06;
inline constexpr std::string_view kCatalogTrack = "catalog.json";
inline constexpr size_t kFrameMax = 64 * 1024;
inline constexpr size_t kCatalogMax = 16 * 1024;
inline constexpr size_t kSubscriptionsMax = 16;

struct Frame {
  uint64_t group = 0;
  std::vector<uint8_t> bytes;
};

class TrackFeed;

// One track of a local broadcast. Each write is a group of one frame, sent to every
// current subscriber; the latest group is kept and given to a new subscriber first.
class Track {
 public:
  explicit Track(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  void write(std::vector<uint8_t> frame);
  // Used by the session that serves it.
  void add_feed(const std::shared_ptr<TrackFeed>& feed);

 private:
  std::string name_;
  std::mutex mu_;
  uint64_t next_group_ = 0;
  std::optional<Frame> latest_;
  std::vector<std::weak_ptr<TrackFeed>> feeds_;
};

class Origin;

// A broadcast this device publishes; it is withdrawn from its origin when dropped.
class Broadcast {
 public:
  Broadcast(std::shared_ptr<Origin> origin, std::string name) : origin_(std::move(origin)), name_(std::move(name)) {}
  ~Broadcast();
  const std::string& name() const { return name_; }
  std::shared_ptr<Track> track(const std::string& name);  // made on first use
  std::shared_ptr<Track> find(const std::string& name);

 private:
  std::shared_ptr<Origin> origin_;
  std::string name_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Track>> tracks_;
};

// The broadcasts of one device, by name.
class Origin : public std::enable_shared_from_this<Origin> {
 public:
  // Replaces an older broadcast of that name for new subscribers.
  Result<std::shared_ptr<Broadcast>> publish(const std::string& name);
  std::shared_ptr<Broadcast> find(const std::string& name);
  void withdraw(const std::string& name, const Broadcast* b);

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<Broadcast>> broadcasts_;
};

class Subscription;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The dialling side: opens the control stream and sets up.
  static asio::awaitable<Result<std::shared_ptr<Session>>> connect(p2p::Connection conn,
                                                                   std::shared_ptr<Origin> origin);
  // The accepting side: takes the control stream and answers the set-up.
  static asio::awaitable<Result<std::shared_ptr<Session>>> accept(p2p::Connection conn,
                                                                  std::shared_ptr<Origin> origin);
  ~Session();

  // Subscribes to `track` of the peer's `broadcast`; fails with the peer's refusal
  // («трансляции нет» while it does not publish it).
  asio::awaitable<Result<std::shared_ptr<Subscription>>> subscribe(std::string broadcast, std::string track);

  p2p::NodeId remote() const { return conn_.remote_node_id(); }
  p2p::Connection& connection() { return conn_; }
  void close(uint64_t code, std::string_view reason);

  struct Impl;

 private:
  Session(p2p::Connection conn, std::shared_ptr<Origin> origin);
  static asio::awaitable<Result<std::shared_ptr<Session>>> establish(p2p::Connection conn,
                                                                     std::shared_ptr<Origin> origin, bool dialling);
  void start();
  p2p::Connection conn_;
  std::shared_ptr<Impl> impl_;
};

// Frames of one subscribed track in arrival order (groups may arrive out of order).
class Subscription {
 public:
  struct State;
  explicit Subscription(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Subscription();
  // The next frame; fails once the subscription or its session ended.
  asio::awaitable<Result<Frame>> next();

 private:
  std::shared_ptr<State> s_;
};

}  // namespace korvel::moq
