// The own-device request server of "korvel/link/1".
//
// Every accepted bi-directional stream carries one request: one framed JSON value whose
// "t" names the kind (the empty kind when the value is not an object or "t" is not a
// text). The server decides whether the sender may ask at all, dispatches the kind through
// the kind registry, writes one framed JSON answer, finishes its side and waits at most
// 10 s for the peer to take the data. A second request on the same stream is never read.
//
// Gates, in order:
//   1. stealth mode on: only "stealth_lift" and "stealth_unlock_answer", and only from a
//      paired own device; everything else {"error":"устройство в режиме невидимки"};
//   2. the kinds open to any peer: "hello", "family_relay", "stealth_unlock",
//      "stealth_unlock_answer";
//   3. any other kind from a peer that is not a paired own device:
//      {"error":"устройство не добавлено — отсканируйте QR заново"};
//   4. a kind nobody serves: {"error":"неизвестный запрос «kind»"}.
//
// The registry lists the 53 kinds of the protocol. A kind whose subsystem is not part of
// this build answers like an unknown kind; the subsystem that serves it registers its
// handler (process-wide) when it lands. Handlers run as coroutines on the request's task;
// blocking work goes to run_blocking.
//
// Peers that are not paired own devices get small bounds: a request frame of at most
// kUnpairedFrameMax bytes and at most kUnpairedStreams requests in flight per connection
// (further streams wait unaccepted).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/node.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

inline constexpr std::size_t kUnpairedFrameMax = 256 * 1024;
inline constexpr std::size_t kUnpairedStreams = 4;
inline constexpr std::chrono::seconds kAnswerDrainLimit{10};

// Who may send a kind (outside stealth mode).
enum class KindSender { kAny, kOwn };

// One request as a handler sees it. The stream halves are the request's own: a kind with
// its own byte exchange reads what follows the request from `recv`, or writes its answer
// and raw bytes itself on `send` and then sets `answered`.
struct LinkRequest {
  Link node;
  std::string peer;   // the requesting device's id, 64 lower-case hex
  nlohmann::json req;  // the request value (not always an object)
  std::string kind;
  p2p::SendStream& send;
  p2p::RecvStream& recv;
  bool answered = false;
};

// Returns the answer object; a failure is answered {"error": its full text}.
using LinkKindHandler = std::function<asio::awaitable<Result<nlohmann::json>>(LinkRequest& request)>;

struct LinkKind {
  std::string name;
  KindSender sender = KindSender::kOwn;
  bool open_in_stealth = false;  // "stealth_lift" and "stealth_unlock_answer"
  LinkKindHandler handler;       // empty: not served by this build
};

// The kinds of the protocol in table order (a copy).
std::vector<LinkKind> link_kinds();
// Installs the handler of a listed kind (process-wide); false for a name the protocol
// does not list. An empty handler restores "not served".
bool link_kind_set(std::string_view name, LinkKindHandler handler);

// "t" when the value is an object and "t" is a text, else "".
std::string request_kind(const nlohmann::json& request);
// The value of `key` when it is a non-negative integer; 0 in every other case.
uint64_t json_get_u64(const nlohmann::json& object, std::string_view key);

// The answer to one request value, after the gates (no stream work besides what the
// kind's handler does). `peer_is_own` and `stealth_on` are read by the caller.
asio::awaitable<nlohmann::json> link_dispatch(LinkRequest& request, bool peer_is_own, bool stealth_on);

// Serves one stream: read, gate, dispatch, answer, finish, drain (see the file comment).
asio::awaitable<Status> link_serve(Link node, p2p::SendStream send, p2p::RecvStream recv, std::string peer);

// link_serve, logging a failure as "link: запрос от {}: {:#}".
asio::awaitable<void> link_request_task(Link node, p2p::SendStream send, p2p::RecvStream recv,
                                        std::string peer);

// Accepts the streams of one "korvel/link/1" connection until it ends, one request task
// per stream.
asio::awaitable<void> link_accept(Link node, p2p::Connection connection);

// The router's handler of "korvel/link/1" ("LinkHandler"): runs link_accept.
std::shared_ptr<p2p::ProtocolHandler> make_link_handler(const Link& node);

}  // namespace korvel
