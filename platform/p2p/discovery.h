// Discovery: signed address records, published to and looked up from our discovery
// service, DNS TXT records and the mainline DHT.
//
// Record text (JSON, at most 4096 bytes, no other members):
//   {"v":1, "id":"<64 hex>", "relay":"<url>" (absent = none), "addrs":["ip:port", ...],
//    "seq":<u64>, "ts":<unix ms>, "ttl":<seconds>, "sig":"<128 hex>"}
// "sig" is the Ed25519 signature by the node key `id` over
//   kDiscoverySignContext + canonical JSON (json::dump_canonical) of every other member.
// A record is valid when its id is the one asked for, the signature holds, it has not
// expired (ts + ttl), its ts is not more than 5 minutes ahead of our clock, it has at most
// 16 addresses (no port 0, no unspecified address), ttl is 1 s … 24 h and the relay URL
// passes check_relay_url. Of two records of one node the higher seq wins; publishers take
// seq = max(unix ms, last seq + 1), so a restarted node still goes forward.
//
// Service (HTTP/1.1, one request per connection):
//   PUT <base>/node/<id hex>  body: the record   → 200 stored, 400 bad, 409 older seq
//   GET <base>/node/<id hex>                     → 200 the record text, 404 none
// The client accepts https, and http only where check_relay_url does (loopback in tests).
//
// DNS: the service's records are also served as TXT records (see dns_txt.h). DHT: BEP 44
// mutable items of the node key (see dht.h). A lookup asks DNS first, then the service,
// then the DHT, and takes the first record that passes parse_verified; a record from any
// source is checked the same way.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "platform/p2p/identity.h"
#include "platform/p2p/ticket.h"

namespace korvel::p2p {

inline constexpr std::string_view kDiscoverySignContext = "korvel discovery record v1\n";
inline constexpr std::size_t kRecordMaxBytes = 4096;
inline constexpr std::size_t kRecordMaxAddrs = 16;
inline constexpr std::chrono::seconds kRecordMaxTtl{24 * 3600};
inline constexpr std::chrono::minutes kRecordMaxSkew{5};

struct AddressRecord {
  NodeAddr addr;           // id, relay, direct addresses
  std::uint64_t seq = 0;
  std::int64_t ts_ms = 0;  // unix ms when made
  std::chrono::seconds ttl{3600};
  std::array<uint8_t, 64> sig{};

  // Signs a record of `addr` (its id is replaced by the key's). Direct addresses past 16
  // are dropped. REQUIRES: ttl within 1 s … 24 h, a relay URL that check_relay_url accepts.
  static AddressRecord make(const SecretKey& key, NodeAddr addr, std::uint64_t seq,
                            std::int64_t ts_ms, std::chrono::seconds ttl);

  // The record text (see above).
  std::string to_text() const;
  // The bytes the signature covers.
  std::string signed_bytes() const;

  // Reads and checks a record text: form, limits and signature (not freshness). Errors
  // are kParse for form, kLimit for sizes, kCrypto for the signature.
  static Result<AddressRecord> parse(std::string_view text);
  // parse() plus: the id is `expected`, and the record is fresh at `now_ms`. An expired
  // record is kNotFound («запись устарела»), one from the future kInvalid.
  static Result<AddressRecord> parse_verified(std::string_view text, const NodeId& expected,
                                              std::int64_t now_ms);

  bool expired(std::int64_t now_ms) const;
};

class Dht;

struct DiscoveryClientOptions {
  std::chrono::milliseconds timeout{5000};  // one whole request or DNS lookup
  std::chrono::seconds ttl{3600};           // of published records
  std::shared_ptr<Clock> clock;             // nullptr: the process default clock
  // A PEM file of extra trust anchors for https (a test's own CA); the system's stay.
  std::optional<std::string> extra_ca_file;
  // TXT lookups under this zone (none: no DNS lookups), through these resolvers ("ip:port";
  // empty: the system's).
  std::optional<std::string> dns_zone;
  std::vector<std::string> dns_servers;
  // Publish to and look up in this DHT session (none: no DHT).
  std::shared_ptr<Dht> dht;
};

// A client of the discovery sources: one service, DNS, the DHT. Thread-safe; share it by
// shared_ptr. Each call is a coroutine whose every request is bounded by `timeout` (a DHT
// request by the DHT's own); it may run on any executor; cancelling it aborts the request
// in flight. Responses over 16 KiB are refused.
class DiscoveryClient : public std::enable_shared_from_this<DiscoveryClient> {
 public:
  // `base_url`: "https://host[:port][/path]", or empty for no service. Fails (kInvalid) on
  // a URL check_relay_url refuses.
  static Result<std::shared_ptr<DiscoveryClient>> create(std::string base_url,
                                                         DiscoveryClientOptions options = {});

  const std::string& base_url() const { return base_; }

  // Signs the record of `addr` (id taken from the key) and stores it on the service and in
  // the DHT. The seq is max(unix ms, previous seq of this client + 1). The DHT's copy
  // leaves out the last direct addresses while the record is too large for an item. Fails
  // when a destination failed (the first failure; the others were still tried); kDenied
  // when the service refused the record.
  asio::awaitable<Status> publish(const SecretKey& key, NodeAddr addr);
  // The node's current address: the first record, in the order DNS, service, DHT, that
  // parse_verified accepts and whose seq is not below the highest this client saw for the
  // node (an older one: kDenied, «запись старее уже виденной»). When no source gives one:
  // the most telling failure (a refused record before a failed request before none
  // found); kNotFound when no source has a record.
  asio::awaitable<Result<AddressRecord>> lookup(const NodeId& id);

  // The seq the next publish would use at least (for tests and logs).
  std::uint64_t last_published_seq() const;

  struct State;
  explicit DiscoveryClient(std::shared_ptr<State> s);

 private:
  std::string base_;
  std::shared_ptr<State> s_;
};

}  // namespace korvel::p2p
