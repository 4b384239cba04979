// DNS TXT lookups (c-ares), for address records published in DNS.
//
// A node's records live under "<base32 of the node id>.<zone>" (lower-case RFC 4648 base32
// without padding, 52 characters, one label). Each TXT record holds one address record
// text (see discovery.h), split into strings of at most 255 bytes that are joined in order.
//
// Threading: lookup_txt may run on any executor; the query itself runs on the blocking
// pool, bounded by the timeout, and stops within a fraction of a second once the caller
// is cancelled.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "platform/p2p/identity.h"

namespace korvel::p2p {

inline constexpr std::size_t kTxtMaxRecords = 16;
inline constexpr std::size_t kTxtMaxBytes = 16384;  // all records of one name together

struct DnsTxtOptions {
  // Resolvers as "ip:port" (IPv6 in brackets); empty: the system's (resolv.conf).
  std::vector<std::string> servers;
  std::chrono::milliseconds timeout{3000};  // the whole lookup, retries included
};

// The resolvers of the build's lookups: the environment variable KORVEL_DNS_SERVER
// (comma-separated "ip:port", for tests) or, when it is not set, the system's.
std::vector<std::string> default_dns_servers();

// The zone of the discovery service's DNS records: the environment variable
// KORVEL_DISCOVERY_DNS_ZONE (empty means none), else the host of `service_url` when that
// is a name (an address has no zone), else none.
std::optional<std::string> default_discovery_dns_zone(const std::optional<std::string>& service_url);

// "<base32 id>.<zone>".
std::string discovery_dns_name(const NodeId& id, std::string_view zone);

// The TXT records of `name`, each its strings joined. kNotFound when the name or its TXT
// records do not exist, kTimeout when no answer came in time, kLimit past kTxtMaxRecords
// or kTxtMaxBytes, kIo for other failures (the resolver's text as the cause).
asio::awaitable<Result<std::vector<std::string>>> lookup_txt(std::string name, DnsTxtOptions options);

}  // namespace korvel::p2p
