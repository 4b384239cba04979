// Inside the media feature: its node section, the server of "korvel/media/1", the client
// with its connection cache, the open command and the window feed.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/runtime.h"
#include "core/link/node.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

inline constexpr std::string_view kMediaAlpn = "korvel/media/1";
inline constexpr size_t kMediaItemsMax = 16;
inline constexpr size_t kMediaCopyBuffer = 262144;

// One opened file the window feed serves.
struct MediaItem {
  std::string id;
  std::string device;
  std::string name;
  std::string mime;
  std::string mode;
  std::optional<std::filesystem::path> path;  // set when the file lies on this device
  uint64_t size = 0;
};

struct MediaFeed {
  uint16_t port = 0;
  std::string token;
};

// The media section of a node. Each part has its own lock; none is held with another or
// across a wait.
struct MediaState {
  struct Served {
    std::string peer;
    p2p::Connection conn;
  };
  std::mutex served_mu;
  std::vector<Served> served;

  std::mutex out_mu;
  std::map<std::string, p2p::Connection> out;

  std::mutex feed_mu;
  std::optional<MediaFeed> feed;

  std::mutex items_mu;
  std::deque<MediaItem> items;

  // The feed's accept loop, which owns the listener: it ends with the node.
  TaskSet feed_task;
};

MediaState& media_state(LinkNode& node);

// The serving side of "korvel/media/1".
std::shared_ptr<p2p::ProtocolHandler> make_media_handler(const Link& node);
bool media_peer_allowed(LinkNode& node, std::string_view device);

// A new stream to the storage device `device`, over the cached connection when it still
// opens one.
asio::awaitable<Result<p2p::BiStream>> media_connect(Link node, std::string device);
// One request on a new stream and its answer within `wait` («узел не ответил» after it);
// an "error" answer is the caller's to read. The stream stays with the caller for the
// bytes that follow.
struct MediaExchange {
  nlohmann::json answer;
  p2p::BiStream stream;
};
asio::awaitable<Result<MediaExchange>> media_exchange(Link node, std::string device, nlohmann::json request,
                                                      MonoDuration wait);

// The text without white space at either end, and an unsigned 64-bit decimal with an
// optional leading "+" (nothing for anything else, or on overflow).
std::string_view media_trim(std::string_view s);
std::optional<uint64_t> media_decimal(std::string_view s);

// The closing of served and cached connections (stealth, revocation, removal).
void media_close_device(LinkNode& node, std::string_view device);
void media_close_all(LinkNode& node);

// The "media_open" command's task: exactly one "link" "media" event.
asio::awaitable<void> media_cmd_open(Link node, std::string device, std::string name, nlohmann::json decoders,
                                     bool doc);

// The window feed: accept loop and one HTTP request per connection.
asio::awaitable<void> media_feed_accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                             std::weak_ptr<LinkNode> node, std::string token);
asio::awaitable<Status> media_window_conn(asio::ip::tcp::socket& sock, Link node, std::string token);
// The failure of a window connection's socket: the system's errno kept on it.
Error media_socket_error(const std::error_code& ec, std::string_view what);
// True when a window connection ended because the window went away in the middle of an
// answer (EPIPE, ECONNRESET anywhere in the chain): its own choice, which is not logged.
bool media_window_gone(const Error& e);

}  // namespace korvel
