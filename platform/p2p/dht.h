// The mainline DHT as a store of address records: BEP 44 mutable items keyed by the node's
// Ed25519 key, through a DHT-only session of libtorrent.
//
// Item: public key = the node id, salt = kDhtSalt, seq = the BEP 44 sequence number, value
// v = a bencoded string holding one address record text (see discovery.h). The item's
// signature is the node key's over the BEP 44 form "4:salt<n>:<salt>3:seqi<seq>e1:v<v>";
// libtorrent checks it on every item it receives. The record inside carries a signature
// of its own, which the discovery client checks as for any other source.
//
// The session runs nothing but the DHT: no torrents, no local peer discovery, no UPnP or
// NAT-PMP of its own, incoming BitTorrent connections refused. Its nodes come from the
// bootstrap list (and `nodes`) only; a session listening on a loopback address accepts other loopback
// nodes in its routing table (for a local DHT of several sessions), which the public DHT's
// IP rules would refuse.
//
// Threading: thread-safe; share it by shared_ptr. libtorrent runs its own network thread.
// Its alerts are taken on a strand of the executor given to start(), woken by libtorrent's
// alert notification and never by a blocking wait, so no thread of ours ever waits on it.
// Every awaitable completes on the caller's executor and is bounded by `timeout`; a put or
// get right after start first waits until the routing table has filled (at most `timeout`
// more).
//
// A put or get runs libtorrent's walk and, beside it, asks the nodes of the routing table
// nearest to the item directly: a get ends with the newest validly signed item those
// nodes hold once they have answered (a node silent for a second does not count), a put
// once three of them (or all, when fewer) took the item. The walk goes on behind either
// and ends them when it finishes first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.h"
#include "platform/p2p/identity.h"
#include "platform/p2p/ticket.h"

namespace korvel::p2p {

inline constexpr std::string_view kDhtSalt = "korvel addr";
// BEP 44 allows 1000 bytes of bencoded value; the string header takes up to 4.
inline constexpr std::size_t kDhtValueMax = 996;

// The build's DHT bootstrap nodes ("host:port"), overridden by the environment variable
// KORVEL_DHT_BOOTSTRAP (comma-separated; empty means none).
std::vector<std::string> default_dht_bootstrap();

struct DhtOptions {
  // Where the session starts its routing table ("host:port"); nodes only, no other peers.
  std::vector<std::string> bootstrap = default_dht_bootstrap();
  // Nodes to put in the routing table once they answer ("ip:port"), unlike the bootstrap
  // nodes, which only start walks: for a DHT whose nodes all know each other (tests).
  std::vector<std::string> nodes;
  // The UDP address of the session ("0.0.0.0:0" picks a port on every IPv4 address).
  // Empty: "127.0.0.1:0" when every bootstrap node is a loopback address (a local DHT,
  // whose traffic never leaves the machine), else "0.0.0.0:0".
  std::string listen;
  // One get or put, start to last answer. Longer than libtorrent's own limit for one
  // query (about 15 s): a walk that meets a node that left (a restarted node's earlier
  // session, still in the others' tables) ends only when that query times out, and a
  // shorter limit would give up on every such walk just before it ends.
  std::chrono::milliseconds timeout{25000};
};

// One value found for a key.
struct DhtItem {
  std::string value;   // the bencoded string's contents
  std::int64_t seq = 0;
};

class Dht : public std::enable_shared_from_this<Dht> {
 public:
  // Starts the session; its network runs at once, the routing table fills in the
  // background. Fails (kInvalid) on a malformed bootstrap entry or listen address.
  static Result<std::shared_ptr<Dht>> start(asio::any_io_executor ex, DhtOptions options = {});
  ~Dht();  // stops the session (bounded by libtorrent's own shutdown)
  Dht(const Dht&) = delete;
  Dht& operator=(const Dht&) = delete;

  // The local UDP address, once the session listens; timeout_error() when it does not.
  asio::awaitable<Result<SocketAddr>> wait_listening(std::chrono::milliseconds timeout);
  // The number of nodes in the routing table now (asks the session; bounded by timeout).
  asio::awaitable<Result<std::size_t>> node_count();

  // Stores `value` under the key's id with the given seq (raised above the seq found in
  // the DHT when that one is higher). Fails with kLimit when value exceeds kDhtValueMax,
  // kNotFound when no node took it, kTimeout when the put did not end in time.
  asio::awaitable<Status> put(const SecretKey& key, std::string value, std::int64_t seq);
  // The value of the highest seq the DHT holds for `id`. kNotFound when there is none;
  // when time runs out, the best value seen so far, else kTimeout.
  asio::awaitable<Result<DhtItem>> get(const NodeId& id);

  struct State;
  explicit Dht(std::shared_ptr<State> s);

 private:
  // Waits (bounded) until the routing table holds enough nodes or the first walk from
  // the bootstrap nodes has ended, so that a put or get right after start reaches the
  // item's nearest nodes rather than an empty table.
  asio::awaitable<void> ready();

  std::shared_ptr<State> s_;
};

// The endpoint's DHT: started with the defaults on `ex`; nullptr (with a log line) when it
// cannot start, so the other discovery sources still run.
std::shared_ptr<Dht> start_discovery_dht(asio::any_io_executor ex);

}  // namespace korvel::p2p
