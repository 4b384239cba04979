// The terminal's shared state: access switches, the incoming and outgoing session tables,
// the control channel of an outgoing session, and the pieces the server and the clients
// share (the bridge between a link stream and a local socket, the SSH settings).
//
// Locks: the incoming table, the outgoing table and the access switches each have their
// own; none is held across a wait or together with another, and the publishing steps
// run with every lock released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/hooks.h"
#include "core/link/term_records.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

class Environment;

inline constexpr std::string_view kTermAlpn = "korvel/term/1";
// The transport word of own-device sessions in their "via".
inline constexpr std::string_view kTermViaLink = "quic";
inline constexpr std::string_view kTermClosed = "сессия Терминала уже закрыта";

// ---- control channel ----------------------------------------------------------------------------

struct TermControl {
  // kTrust: the user accepted the new key of the SSH host the session waits on.
  enum class Kind { kInput, kResize, kClose, kTrust };
  Kind kind = Kind::kClose;
  std::string bytes;  // kInput
  uint32_t cols = 0;  // kResize
  uint32_t rows = 0;
};

// Unbounded first-in first-out queue with one receiver, which waits on `fd` (an eventfd
// that counts the items put in), because the receiver is a session's blocking thread.
class TermChannel {
 public:
  TermChannel();
  ~TermChannel();
  TermChannel(const TermChannel&) = delete;
  TermChannel& operator=(const TermChannel&) = delete;

  // False when the receiver is gone (the item is dropped).
  bool send(TermControl item);
  // Every sender is gone: the receiver sees the end after the items left.
  void close_senders();
  // The receiver ended.
  void close_receiver();
  bool receiver_gone() const;
  // The items queued now; `ended` set when the senders are gone and nothing is left.
  std::vector<TermControl> take(bool& ended);
  // Items taken but not for the taker, back at the head in their order.
  void put_back(std::vector<TermControl> items);
  int fd() const { return fd_; }

 private:
  mutable std::mutex mu_;
  std::deque<TermControl> items_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
  int fd_ = -1;
};

// ---- the terminal section -------------------------------------------------------------------

struct TermInEntry {
  TermSess session;
  std::optional<p2p::Connection> connection;
};

struct TermOutEntry {
  nlohmann::json info;
  std::shared_ptr<TermChannel> control;
};

// Times a test may shorten; the defaults are the product's.
struct TermTimes {
  std::chrono::milliseconds connect{20'000};      // own device and host: connect (and key exchange)
  // host: the user's answer to a key not seen before; below sshd's default login grace
  std::chrono::milliseconds trust{60'000};
  std::chrono::milliseconds answer{20'000};       // own device: the open answer
  std::chrono::milliseconds handshake{30'000};    // server: identification, key exchange, authentication
  std::chrono::milliseconds keepalive{30'000};    // server: silence before a keep-alive
  std::chrono::milliseconds refusal_delay{1'000}; // server: a refused authentication
};

struct TermSection {
  std::filesystem::path data_dir;
  TermTimes times;

  std::mutex in_mu;
  std::map<std::string, TermInEntry> in;
  std::mutex out_mu;
  std::map<std::string, TermOutEntry> out;
  // Held by the switch while it writes `link_term.json`.
  std::mutex access_mu;
  Access access;

  // `link_term_hosts.json` is re-read, merged and written under this lock.
  std::shared_ptr<std::mutex> hosts_mu = std::make_shared<std::mutex>();
  // Served streams running now, bounded: each holds a thread.
  std::atomic<int> serving{0};
};

// How many incoming sessions one device serves at once.
inline constexpr int kTermMaxServed = 16;

TermSection& term_section(LinkNode& node);
// `link_term.json`: all off when missing, unreadable or not of the record's shape, without
// a word and with the file left where it is.
Access term_access_load(const std::filesystem::path& path);
std::string term_new_sid(LinkNode& node);
bool term_is_own_device(LinkNode& node, std::string_view id);
// Empty when admitted, else "not_own", "unsupported" or "disabled".
std::string term_admit_peer(LinkNode& node, std::string_view peer, std::string_view proto);
std::string connect_refusal_text(std::string_view reason);
bool term_headless(LinkNode& node);

void term_in_add(LinkNode& node, TermInEntry entry);
bool term_in_remove(LinkNode& node, const std::string& sid);
Status term_send_control(LinkNode& node, const std::string& sid, TermControl item);
void term_session_ended(const Link& node, const std::string& sid, const Status& outcome);
nlohmann::json term_sessions_json(LinkNode& node);
nlohmann::json term_state_json(LinkNode& node);
void term_publish_state(const Link& node);
// Every incoming session of `peer` (all of them for an empty id) and of `proto` (any for
// an empty one) is closed with `reason`. Returns how many were closed.
size_t term_close_incoming(LinkNode& node, std::string_view peer, std::string_view proto, std::string_view reason);
// The sessions with a revoked device end: its incoming ones are closed with "revoked",
// its outgoing ones get Close. An empty id ends every terminal session, those with SSH
// hosts too (stealth mode came on, or this device was removed elsewhere).
void term_close_revoked(const Link& node, std::string_view device_id);
std::vector<TermSess> term_in_sessions(LinkNode& node);

// ---- commands ----------------------------------------------------------------------------------

Status term_cmd_enable(const Link& node, std::string_view proto, bool on, bool ack);
Result<std::string> term_cmd_open(const Link& node, const std::string& device, uint32_t cols, uint32_t rows);
Result<std::string> term_cmd_connect(const Link& node, const std::string& host, uint16_t port,
                                     const std::string& user, std::string password, uint32_t cols, uint32_t rows);
Status term_cmd_input(LinkNode& node, const std::string& sid, std::string_view data);

// ---- the SSH pieces (term_ssh.cpp) -----------------------------------------------------------------

// Serves one SSH session on `fd` (owned) until it is over: "none" authentication, a
// fresh Ed25519 host key, one shell in a pty. The error text when it failed.
struct TermServerConfig {
  std::chrono::milliseconds handshake{30'000};
  std::chrono::milliseconds keepalive{30'000};
  int keepalive_limit = 3;
  std::chrono::milliseconds refusal_delay{1'000};
  int auth_attempts = 10;
};
Status term_ssh_serve_fd(int fd, const TermServerConfig& config);

// What a client session tells its owner, from the session's thread.
struct TermClientSink {
  std::function<void(nlohmann::json event)> emit;  // "open", "data", "exit" (without "sid")
  std::function<void()> opened;                    // after "open": publish the state
  // A "data" event from its Base64 text, when set: bulk output skips the JSON value.
  std::function<void(const std::string& base64)> data;
  // The login succeeded: from here on the session ends with a disconnect.
  std::function<void()> logged_in;
};
// The own-device client on `fd` (owned): "none" as "korvel", any host key; then the
// session run. Returns when the session is over.
Status term_ssh_client_device(int fd, std::shared_ptr<TermChannel> control, uint32_t cols, uint32_t rows,
                              const TermClientSink& sink);
// The host client: connects to host:port within `connect`, checks the key against the
// known hosts of `data_dir`, logs in with the password (wiped after use). A key not seen
// before is shown (`hostkey`) and waits up to `trust` for a kTrust on the control channel;
// only then is it remembered (a failed write is let go) and the password sent. A known
// host's key is compared again at every re-key. A kClose, the channel's end or no
// answer in time ends the session with the password unsent.
struct TermHostEvents {
  TermClientSink sink;
  std::function<void(const std::string& key, const std::string& fp)> hostkey;
};
Status term_ssh_client_host(const std::filesystem::path& data_dir, std::shared_ptr<std::mutex> hosts_mu, std::string host, uint16_t port,
                            std::string user, std::string password, uint32_t cols, uint32_t rows,
                            std::shared_ptr<TermChannel> control, std::chrono::milliseconds connect,
                            std::chrono::milliseconds trust, const TermHostEvents& events);

// ---- bridge ------------------------------------------------------------------------------------

// Copies the stream into `local` and `local` into the stream until either side ends.
// `local` is one end of a socket pair; the other end belongs to a session thread.
asio::awaitable<void> term_bridge(int local, p2p::SendStream& send, p2p::RecvStream& recv);

}  // namespace korvel
