// The request edge of the features' peer protocols: how a feature server reads, bounds,
// dispatches and answers what a peer sends, written once.
//
// Wire form (core/link/framed.h): one bi-directional stream per request; the client writes
// one framed JSON request whose "t" names its kind, the server one framed answer and
// finishes its side. A kind the protocol lists in `stream_kinds` takes the stream over
// after its request instead (a download, an upload, a tunnel, a watch, a session).
//
// Per connection, in order:
//   1. a connection arriving in stealth mode is closed with code 1, "stealth" (unless the
//      protocol serves stealth mode itself, `serves_in_stealth`);
//   2. the peer's standing is looked up once, on the blocking pool (`known`: a contact, an
//      own device, whatever the protocol trusts); without a lookup every peer is a stranger;
//   3. a stranger's connection is closed with `stranger_close` when the protocol sets one;
//   4. streams are served, at most `known_streams` (or `stranger_streams`) at once; further
//      streams wait unaccepted; a protocol's `stream_gate` may drop a stream before it is
//      read. The node is not held while the connection is served.
// Per stream: the request frame must be in within `read_limit` and hold at most
// `known_frame_max` (or `stranger_frame_max`) bytes, else the stream is dropped with a log
// line; the answer of an ordinary kind is made on the blocking pool, holding the node only
// while it runs; the answer is written, the stream finished, and the peer given at most
// `drain_limit` to take it; `after` then runs on the blocking pool, also when the answer
// could not be written. A stream kind, which may keep its stream for hours, locks the node
// only for the steps that work on it (a check, a count, a journal line, the making of its
// first answer as an ordinary kind's), never across the session that follows: no wait on
// the stream, a site, a timer or a queue holds it; when the node is gone it ends its
// stream instead.
//
// What a peer sees of an error (edge_error_answer): a live own device, the same person,
// gets {"error": the whole chain}; any other peer only {"error": its top line}
// (Error::message()), its causes, which may carry local paths or the system's texts, going
// to the node's log as "<name>: запрос от <peer>: <whole chain>". A protocol whose wire
// form fixes a code for a refusal writes that code as its answer value. A protocol that
// sets `whole_chain_to_all` tells every peer the whole chain and logs nothing; one that
// clears `logs_failures` drops its streams' failures unlogged.
//
// The shapes of the error answers, per protocol; clients turn the first one into an Error
// through answer_error() (core/link/peer_answer.h) and branch on its code or on a field,
// never on a text:
//   text          {"error": text}, with "code" beside it where callers act on the failure:
//                 every protocol's unknown kind ("unknown_request"); "korvel/chat/1"'s
//                 "not_contact" and "unknown_message_kind"; "korvel/box/1"'s "not_contact"
//                 and "unreadable"; "korvel/contact/1"'s "no_request"; "korvel/tabs/2"'s
//                 "drifted"; "korvel/group/1"'s "invite_gone".
//                 "korvel/link/1", contact, family, home, box, group, chat file, call,
//                 media, gateway and family Cloud requests answer this shape.
//   bare code     {"error": code}, the code standing where a text stands elsewhere: the
//                 zone service's and local sites' "unknown", "no_site" and "device"; the
//                 family Cloud's "revoked" and "quota"; the gateway's "revoked"; the
//                 group protocol's "behind" (try again later).
//   code + text   {"error": code, "text": text}: the terminal's "unknown" and "busy".
//   text + fields {"error": text, <field>: …}: the family's "retry_at" (a first request
//                 refused until then) and the gateway's "denied" (the pass refused).
//
// Thread rules: the callbacks of a PeerEdge are called concurrently for the streams and
// connections of a protocol; `known`, `answer`, `on_open`, `on_close` and `after` run on
// the blocking pool, `serve_stream` on the stream's task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/request_server.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

// The bounds of one protocol, declared where its wire form is.
struct EdgeBounds {
  std::size_t known_frame_max = kFrameMax;
  std::size_t stranger_frame_max = kUnpairedFrameMax;
  std::chrono::seconds read_limit = kEdgeReadLimit;
  std::size_t known_streams = kEdgeStreams;
  std::size_t stranger_streams = kUnpairedStreams;
  std::chrono::seconds drain_limit = kAnswerDrainLimit;
};

// One request as the edge read it.
struct EdgeRequest {
  std::string peer;  // the device id the connection proved
  bool known = false;
  p2p::Connection connection;
  std::string kind;  // "t" (request_kind)
  nlohmann::json value;
};

class PeerEdge;

inline constexpr std::string_view kEdgeLogWhat = "запрос от";

// A kind that took its stream over. `send` and `recv` are the stream's halves; the node is
// reached through `node`, locked only around each moment that touches it (see the file
// comment), so that a session never keeps a node alive that its owner let go.
struct EdgeStream {
  std::weak_ptr<LinkNode> node;
  const PeerEdge& edge;
  EdgeRequest& request;
  p2p::SendStream& send;
  p2p::RecvStream& recv;
  // The peer's form of `e` ({"error": top line}); the whole chain goes to the log.
  nlohmann::json refusal(const Error& e) const;
};

// What a stream kind leaves to the edge: an answer value, which the edge writes, finishes
// and drains as for an ordinary kind; nullopt when the kind ended the stream itself. An
// error is logged and the stream reset: it may have written part of its answer already.
using EdgeStreamResult = Result<std::optional<nlohmann::json>>;

class PeerEdge {
 public:
  std::string name;  // the log lines' prefix and the tasks' name: "chat", "group"…
  std::string handler_name;  // the router's debug name: "ChatHandler"
  EdgeBounds bounds;
  bool serves_in_stealth = false;
  // Closes a stranger's connection at once with this code and reason.
  std::optional<std::pair<uint64_t, std::string>> stranger_close;
  std::function<bool(LinkNode& node, const std::string& peer)> known;
  // The answer of an ordinary kind. When unset, every kind is a stream kind.
  std::function<Result<nlohmann::json>(LinkNode& node, const EdgeRequest& request)> answer;
  std::vector<std::string> stream_kinds;
  std::function<asio::awaitable<EdgeStreamResult>(EdgeStream& stream)> serve_stream;
  // After the answer of an ordinary or stream kind went out.
  std::function<void(LinkNode& node, const EdgeRequest& request, const nlohmann::json& answer)> after;
  // Made once per connection; asked before each of its streams is served, from the
  // streams' tasks at once. A stream it refuses is dropped (the gate may close the
  // connection: a rate limit).
  std::function<std::function<bool()>(LinkNode& node, const p2p::Connection& connection)> stream_gate;
  // Around the serving of one connection; on_close also when it ended with an error.
  std::function<void(LinkNode& node, const p2p::Connection& connection)> on_open;
  std::function<void(LinkNode& node, const p2p::Connection& connection)> on_close;
  // What the log lines say of a stream before the peer: "<name>: запрос от <peer>: …" by
  // default; a protocol whose streams are feeds or sessions names them so.
  std::string log_what = std::string(kEdgeLogWhat);
  // The failure of a request not in within bounds.read_limit; empty: «запрос не пришёл за N с».
  std::string read_timeout_text;
  // False: a stream's failures (its read, its stream kind, its answer's write) end it with
  // no log line, for a protocol open to anyone whose lines would push real ones out of
  // the diagnostic ring.
  bool logs_failures = true;
  // True: every peer is told the whole chain of a refusal and nothing is logged, for a
  // protocol whose peers are told apart per request rather than per connection.
  bool whole_chain_to_all = false;

  // The peer's form of `e`: edge_error_answer, or with `whole_chain_to_all` the whole
  // chain for every peer and no log line.
  nlohmann::json refusal(LinkNode& node, std::string_view peer, const Error& e) const;
};

// What `peer` is told of `e` on the protocol `name`: {"error": e.long_text()} for a live
// own device, else {"error": e.message()} with the chain logged ("<name>: <what> <peer>: …");
// with "code" beside it when `e` has one (error_answer_of). Used by every request edge,
// "korvel/link/1" included.
nlohmann::json edge_error_answer(LinkNode& node, std::string_view name, std::string_view peer, const Error& e,
                                 std::string_view what = kEdgeLogWhat);

// The bounds of the notices a node pushes on a connection this device opened to it.
struct PushBounds {
  std::size_t frame_max = kEdgeSmallFrameMax;
  std::chrono::seconds read_limit{10};
};
inline constexpr PushBounds kPushBounds{};

// Serves the notices pushed on `connection` (which this device opened to `host`): one
// framed JSON value per stream, taken one stream at a time, at most `bounds.frame_max`
// bytes within `bounds.read_limit`, answered {"ok":true} and then handed to `handle` with
// the node locked for that call only. A stream that breaks a bound is dropped with the
// log line "<name>: запрос от <host>: <whole chain>". Ends with the connection or the node.
using PushHandler = std::function<void(const Link& node, const std::string& host, const nlohmann::json& notice)>;
asio::awaitable<void> serve_pushes(std::weak_ptr<LinkNode> node, p2p::Connection connection, std::string host,
                                   PushBounds bounds, PushHandler handle, std::string name);

// Serves one connection of `edge`'s protocol as the file comment says.
asio::awaitable<void> edge_accept(std::weak_ptr<LinkNode> node, p2p::Connection connection,
                                  std::shared_ptr<const PeerEdge> edge);

// The router's handler of a protocol served by `edge` (debug name: `edge->handler_name`).
std::shared_ptr<p2p::ProtocolHandler> make_edge_handler(const Link& node, PeerEdge edge);

}  // namespace korvel
