// The own-device request server of "korvel/link/1".
//
// Every accepted bi-directional stream carries one request: one framed JSON value whose
// "t" names the kind (the empty kind when the value is not an object or "t" is not a
// text). The server decides whether the sender may ask at all, dispatches the kind through
// the kind registry, writes one framed JSON answer, finishes its side and waits at most
// 10 s for the peer to take the data. A second request on the same stream is never read.
//
// Gates, in order:
//   1. stealth mode on: only the kinds open in stealth mode, and only from a paired own
//      device; everything else {"error":"устройство в режиме невидимки"};
//   2. the kinds open to any peer (KindSender::kAny);
//   3. any other kind from a peer that is not a paired own device:
//      {"error":"устройство не добавлено — отсканируйте QR заново","code":"not_own_device"};
//      from one whose record is a tombstone {"error":"устройство удалено из ваших
//      устройств"}, journaled, and, once it took that answer, the device is handed its
//      tombstone (removed_device_tell);
//   4. a kind nobody serves: {"error":"неизвестный запрос «kind»","code":"unknown_request"};
//   5. the kind's handler: its answer, or {"error": the full text} of its failure when the
//      asker is a live own device, which shows the user why; any other peer (an open kind)
//      gets only the top line and the log the chain, as on the peer protocols of other
//      people's devices (core/link/peer_edge.h).
//
// Each node has its own table of kinds (core/link/kinds.h): the kernel's, and those its
// features register at link start with the rules they declare. A kind nobody serves
// answers like an unknown kind. Handlers run as coroutines on the request's
// task; blocking work goes to run_blocking.
//
// Peers that are not paired own devices (or were removed) get small bounds: a request
// frame of at most kUnpairedFrameMax bytes that must arrive within kUnpairedRequestWait,
// and at most kUnpairedStreams requests in flight per connection (further streams wait
// unaccepted). The endpoint caps their connections (EndpointLimits, core/link/admission.h).
// Own devices get generous ones: a frame of kFrameMax within kOwnRequestWait, and
// kOwnLinkStreams requests in flight. The node is held only while a request is served,
// never for the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/runtime.h"
#include "core/link/kinds.h"
#include "core/link/node.h"
#include "core/link/peer_answer.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

// The refusal of a device that is not paired with this one, with its code beside it, and
// the texts by which a peer without codes says it or, in versions before the shared
// unknown-kind text, that it does not know the request's kind (core/link/peer_answer.h).
inline constexpr std::string_view kNotOwnRefusal = "устройство не добавлено — отсканируйте QR заново";
inline constexpr std::string_view kCodeNotOwnDevice = "not_own_device";
inline constexpr FixedText kLinkFixedTexts[] = {{"устройство не добавлено", kCodeNotOwnDevice},
                                                {"неизвестная команда", kCodeUnknownRequest}};

inline constexpr std::size_t kUnpairedFrameMax = 256 * 1024;
inline constexpr std::size_t kUnpairedStreams = 4;
// The requests of one connection a peer protocol's request edge serves at once: the
// default of EdgeBounds; a protocol that needs another number names it beside its handler.
inline constexpr std::size_t kEdgeStreams = 16;
// The largest request frame of a protocol whose requests are a few fields, and of a notice
// pushed to a device that opened the connection.
inline constexpr std::size_t kEdgeSmallFrameMax = 64 * 1024;
// How long a stream of a request edge may stay open before its request is in: the
// default, and the shorter one of protocols whose requests are a few fields.
inline constexpr std::chrono::seconds kEdgeReadLimit{30};
inline constexpr std::chrono::seconds kEdgeShortReadLimit{20};
inline constexpr std::chrono::seconds kUnpairedRequestWait = kEdgeShortReadLimit;
inline constexpr std::chrono::seconds kAnswerDrainLimit{10};
inline constexpr std::chrono::seconds kOwnRequestWait{120};
// As many as the endpoint lets a peer have open at once: a device that is another's
// internet exit carries one stream for each of that browser's connections.
inline constexpr std::size_t kOwnLinkStreams = p2p::EndpointLimits{}.max_streams_bidi;

// Bounds the requests in flight of one connection from a peer that is not paired.
struct StreamsInFlight {
  std::atomic<std::size_t> count{0};
  Notify freed;
};

// Serves the bidirectional streams of `connection` from `peer`, each as its own task
// (named `task_name`) on the node's executor, with at most `limit` in flight; waits for
// a free place before accepting the next stream. Holds the node only while it spawns, so
// a handler may call it with its weak handle.
using StreamTask = std::function<asio::awaitable<void>(std::weak_ptr<LinkNode> node, std::string peer,
                                                       p2p::SendStream send, p2p::RecvStream recv)>;
asio::awaitable<void> serve_streams_bounded(std::weak_ptr<LinkNode> node, p2p::Connection& connection,
                                            std::size_t limit, StreamTask serve, std::string_view task_name);

// How the streams of one connection are served: at most `limit` at once, each by `serve`.
struct StreamPlan {
  std::size_t limit = 1;
  StreamTask serve;
};
// The accept of a peer protocol whose peers are looked up first: a connection arriving in
// stealth mode is closed with code 1 and reason "stealth"; otherwise `plan` runs on the
// blocking pool with the node and the peer's device id (a contact lookup, say) and its
// plan serves the streams (serve_streams_bounded). The node is not held while serving.
using StreamPlanner = std::function<StreamPlan(Link node, std::string peer)>;
asio::awaitable<void> accept_planned_streams(std::weak_ptr<LinkNode> node, p2p::Connection connection,
                                             StreamPlanner plan, std::string_view task_name);

// "t" when the value is an object and "t" is a text, else "".
std::string request_kind(const nlohmann::json& request);
// The answer to one request value, after the gates (no stream work besides what the
// kind's handler does). `peer_is_own` and `stealth_on` are read by the caller.
asio::awaitable<nlohmann::json> link_dispatch(LinkRequest& request, bool peer_is_own, bool stealth_on);

// Serves one stream: read, gate, dispatch, answer, finish, drain (see the file comment).
// The node is held only once the request is in.
asio::awaitable<Status> link_serve(std::weak_ptr<LinkNode> node, p2p::SendStream send, p2p::RecvStream recv,
                                   std::string peer);

// link_serve, logging a failure as "link: запрос от {}: {:#}".
asio::awaitable<void> link_request_task(std::weak_ptr<LinkNode> node, p2p::SendStream send, p2p::RecvStream recv,
                                        std::string peer);

// Accepts the streams of one "korvel/link/1" connection until it ends or the node is
// gone, one request task per stream.
asio::awaitable<void> link_accept(std::weak_ptr<LinkNode> node, p2p::Connection connection);

// The router's handler of "korvel/link/1" ("LinkHandler"): runs link_accept.
std::shared_ptr<p2p::ProtocolHandler> make_link_handler(const Link& node);

}  // namespace korvel
