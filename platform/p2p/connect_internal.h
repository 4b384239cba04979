// A connect in progress (connect.cpp), on the I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>

#include "platform/p2p/endpoint.h"
#include "platform/p2p/io_op_internal.h"
#include "platform/p2p/route_internal.h"

namespace korvel::p2p::internal {

// A connect in progress: one or more attempts at the candidate addresses.
struct ConnectJob {
  NodeId target;
  std::string alpn;
  std::optional<std::string> relay_url;  // where the target is reachable by relay
  std::vector<Route> candidates;
  std::size_t next = 0;
  std::vector<uint64_t> attempts;  // serials of live attempts
  IoOpPtr<Connection> op;
  std::unique_ptr<asio::steady_timer> stagger;
  std::optional<Error> error;      // the most telling failure so far
  int error_rank = -1;
  bool done = false;
  // An id-only connect asks discovery once the other candidates had their turn.
  bool lookup_wanted = false;
  bool lookup_started = false;
  bool lookup_pending = false;
  // More to try: a candidate not yet started or a lookup not yet asked.
  bool has_more() const { return next < candidates.size() || (lookup_wanted && !lookup_started); }
};

}  // namespace korvel::p2p::internal
