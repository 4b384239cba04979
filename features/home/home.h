// The home feature: the protocol "korvel/home/1" by which a user's own devices manage
// their always-on home node and watch its events, the client side of it with the
// commands "home_watch", "home_unwatch" and "home_cmd", and the pairing code that a
// headless node without an owner publishes in "pair.txt".
//
// Wire format: framed JSON (core/link/framed.h), one request per bidirectional stream.
//   client → node: {"t":"cmd","cmd":<management request>} or {"t":"watch"}
//   node → client: {"error":text} | {"ok":true} | {"ok":true,"ev":value} for "cmd";
//                  for "watch" first {"ok":true,"info":<home_service>}, then every event
//                  of type "update", "gw" or "fc" this node emits and {"t":"ping"} every
//                  20 s; any byte (or the end) from the client ends the watch.
// Only own devices are served: any other peer gets «нет прав управлять этим домом» for
// every request, watch included. A watch whose queue holds 256 unsent events when the
// next one comes loses its subscription: it sends what it holds and ends.
//
// A management request is a JSON object whose "type" is one of 23 kinds, each of one
// section ("gateway", "cloud", "service"). The node holds the table of kinds; a kind
// whose subsystem this build does not carry answers «запрос «…» дому ещё не
// поддерживается в этой сборке» until that subsystem serves it (home_kind_serve).
//
// pair.txt: one line, "<ticket>?pair=<code>\n", mode 0600; the code is 32 lower-case hex
// digits and is kept across restarts until an owner is bound. The code is never logged.
//
// Every function may be called from any worker thread; none holds a lock across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/feature.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

std::shared_ptr<const Feature> home_feature();

inline constexpr std::string_view kHomeAlpn = "korvel/home/1";
inline constexpr std::size_t kHomeWatchQueue = 256;
inline constexpr std::chrono::seconds kHomePingEvery{20};
inline constexpr std::chrono::seconds kHomeConnectLimit{30};
inline constexpr std::chrono::seconds kHomeAnswerLimit{30};
inline constexpr std::chrono::seconds kHomeWatchSilence{60};
// How long the pairing code waits for the endpoint to come on line before it takes the ticket.
inline constexpr std::chrono::seconds kHomeOnlineWait{30};

// ---- the node side ---------------------------------------------------------------------------

// The home_service object: {"type":"home_service","id","name","kind","headless",
// "version","target","started","now"}.
nlohmann::json home_service_info(LinkNode& node);

// The sections of the management requests.
enum class HomeSection { kGateway, kCloud, kService };

// One management request as the handler of its kind sees it; `req` is an object.
struct HomeAct {
  Link node;
  std::string peer;  // the requesting own device
  const nlohmann::json& req;
};
// Nothing becomes {"ok":true}, a value v {"ok":true,"ev":v}, an error {"error":text}.
using HomeActHandler = std::function<asio::awaitable<Result<std::optional<nlohmann::json>>>(HomeAct& act)>;

// Serves the kind `type` on this node (a subsystem that carries it calls this from its
// start step). False when `type` is not one of the 23 kinds.
bool home_kind_serve(LinkNode& node, std::string_view type, HomeActHandler handler);

// Runs one management request of the device `peer` (see the file comment).
asio::awaitable<Result<std::optional<nlohmann::json>>> home_act(Link node, std::string peer, nlohmann::json req);

// The argument readers of the management requests; a missing key counts as null.
// A non-negative integer, else 0.
uint64_t home_arg_quota(const nlohmann::json& req, std::string_view key);
// A non-negative integer, clamped to 32 bits; anything else means no cap.
std::optional<uint32_t> home_arg_speed(const nlohmann::json& req, std::string_view key);
// Default off: true only for the literal true. Default on: false only for the literal false.
bool home_arg_switch_off(const nlohmann::json& req, std::string_view key);
bool home_arg_switch_on(const nlohmann::json& req, std::string_view key);

// ---- the client side --------------------------------------------------------------------------

// One management request to the home node `node_id` (an own device), on the cached
// connection or a new one; the whole answer frame. Fails with the node's "error" text,
// «дом не ответил» after 30 s, or the connection's failure.
asio::awaitable<Result<nlohmann::json>> home_request(Link node, std::string node_id, nlohmann::json request);

// Starts the watch of `node_id` unless one runs; stops it (no "closed" event follows).
void home_watch_start(const Link& node, const std::string& node_id);
void home_watch_stop(const Link& node, const std::string& node_id);

// ---- start and the pairing code -----------------------------------------------------------------

// Records the start time (once per node) and, on a headless run, writes pair.txt.
void home_start(const Link& node);
// Deletes pair.txt on a node with an owner; otherwise writes it with the kept or a new
// code and shows the pairing instructions on standard output.
asio::awaitable<void> home_pair_code_task(Link node);
// The code part of a pairing link: the trimmed text after the first "?pair=", or nothing.
std::optional<std::string> pair_link_tail(std::string_view text);

}  // namespace korvel
