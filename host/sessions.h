// The local API sessions of korvel-server: every admitted connection is a window
// ("окно"). Its frames go to the core unchanged, one command each; every core event goes
// to every window, except "open_path", which goes only to the window that spoke last.
//
// Each connection is one coroutine on the host's runtime (LocalApiServer), never a thread
// of its own: a reader and a single writer that drains the session's queue, joined so
// that either ending ends the session. Before the hello a connection costs a small
// frame and at most kHelloDeadline; at most kMaxPendingHellos connections wait for their
// hello at once, later ones are closed at once.
//
// Bounds. Delivery never waits: a window whose queue holds kSessionQueueCap texts or
// kSessionQueueBytes bytes is disconnected (its last frame is the error event below)
// instead of slowing the core down. A session reads its next command only while the
// core's command queue holds at most kCoreQueueBytes, and while fewer than
// kSessionCoreCommands of its own commands holding less than kSessionCoreBytes are under
// way there (a command alone always goes): the core serves commands one after the other,
// so one window's burst of heavy commands keeps the others' answers waiting behind one
// of them, not behind the whole burst. A window whose core stays backed up for
// kCoreQueueStall is disconnected with an error. A frame over the size limit or
// not in UTF-8 ends the window after an error event that names the reason.
//
// Lines on the log (standard error by default), one per event:
//   korvel-server: окно {id} подключено (окон: {n})
//   korvel-server: окно {id} отключено (окон: {n})      once per session
//   korvel-server: окно {id} не успевает читать — отключено
//   korvel-server: окно {id} закрыто: {reason}
//   korvel-server: подключение отклонено: {long form}  a refused connection
//   korvel-server: accept: {system message}             a failed accept
//       together at most kRefusedLogBurst lines per kRefusedLogWindow, then one line
//       with the count left out
//
// Thread safety: SessionTable and SessionQueue are safe from any thread. The table's lock
// guards the list only and is held for one whole delivery, so all windows see events in
// the same order; nothing under it waits, and the log is written after it is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/runtime.h"
#include "base/sink.h"
#include "core/service/service.h"
#include "host/service_conn.h"

namespace korvel {

inline constexpr size_t kSessionQueueCap = 4096;
inline constexpr size_t kSessionQueueBytes = 32u * 1024 * 1024;
// A window that takes no byte of a frame for this long is given up.
inline constexpr std::chrono::seconds kSessionWriteStall{60};
inline constexpr size_t kMaxPendingHellos = 64;
inline constexpr size_t kCoreQueueBytes = 8u * 1024 * 1024;
inline constexpr size_t kSessionCoreCommands = 8;
inline constexpr size_t kSessionCoreBytes = 1024 * 1024;
inline constexpr std::chrono::seconds kCoreQueueStall{30};
inline constexpr size_t kRefusedLogBurst = 10;
inline constexpr std::chrono::seconds kRefusedLogWindow{60};

inline constexpr std::string_view kUiFocusLost = R"({"type":"ui_focus","focused":false})";
inline constexpr std::string_view kUiInactive = R"({"active":false,"system":true,"type":"ui_active"})";

// One line of the server's log, without the line break.
using ServerLogFn = std::function<void(std::string_view line)>;
// Writes the line and a line break to standard error.
void server_log_stderr(std::string_view line);

// {"text":…,"type":"error"}: how the server itself tells a window why it goes.
std::string session_error_event(std::string_view text);

// The outgoing queue of one session: bounded in count and bytes, first in first out (a
// text alone in the queue is always taken, whatever its size). Closed for receiving once
// the sending side is closed and nothing is left; closed for sending once the receiving
// side is closed.
class SessionQueue {
 public:
  enum class Push { kAccepted, kFull, kClosed };
  explicit SessionQueue(size_t capacity = kSessionQueueCap, size_t max_bytes = kSessionQueueBytes)
      : capacity_(capacity), max_bytes_(max_bytes) {}

  Push try_push(std::string text);
  // Queues `text` past the bounds as the last text, then closes the sending side.
  void push_last(std::string text);
  // The next text without waiting; nothing when none is queued.
  std::optional<std::string> pop();
  // Waits for the next text; nothing once closed for receiving, or closed for sending
  // with nothing left.
  asio::awaitable<std::optional<std::string>> next();
  void close_sending();
  void close_receiving();
  size_t bytes() const;

 private:
  mutable std::mutex mu_;
  Notify ready_;
  std::deque<std::string> items_;
  size_t bytes_ = 0;
  size_t capacity_;
  size_t max_bytes_;
  bool sending_closed_ = false;
  bool receiving_closed_ = false;
};

// At most `burst` events per `window`; counts what it held back.
class LogRateLimit {
 public:
  LogRateLimit(size_t burst, std::chrono::steady_clock::duration window) : burst_(burst), window_(window) {}
  // True when a line may be written now; `held_back` then gets the number of lines left
  // out since the last one that was written.
  bool allow(std::chrono::steady_clock::time_point now, uint64_t& held_back);

 private:
  std::mutex mu_;
  size_t burst_;
  std::chrono::steady_clock::duration window_;
  std::chrono::steady_clock::time_point start_{};
  size_t used_ = 0;
  uint64_t held_ = 0;
};

class SessionTable {
 public:
  explicit SessionTable(ServerLogFn log = server_log_stderr, size_t queue_capacity = kSessionQueueCap,
                        size_t queue_bytes = kSessionQueueBytes);

  // Appends a session with a fresh id (1, 2, … never reused) and logs «подключено».
  struct Added {
    uint64_t id;
    std::shared_ptr<SessionQueue> queue;
  };
  Added add();
  // Removes the session if it is still there; only the removal that happened is logged.
  // True when this call removed it.
  bool remove(uint64_t id);
  size_t count() const;

  void note_frame_from(uint64_t id) { last_active_.store(id); }
  uint64_t last_active() const { return last_active_.load(); }

  // A copy of `text` into each session's queue (only the session `target` when given),
  // without waiting. Full queues drop their session with the «не успевает» line (the
  // window gets the error event as its last frame), closed ones drop it silently.
  void deliver(std::string_view text, std::optional<uint64_t> target);

  void log(std::string_view line) const { log_(line); }
  // «подключение отклонено: {why}», rate-limited.
  void log_refused(std::string_view why);
  // The whole `line`, under the same rate limit as the refusals.
  void log_limited(std::string_view line);

  // Admission slots: false when kMaxPendingHellos connections wait for their hello.
  bool begin_hello();
  void end_hello();

 private:
  struct Entry {
    uint64_t id;
    std::shared_ptr<SessionQueue> queue;
  };
  ServerLogFn log_;
  size_t queue_capacity_;
  size_t queue_bytes_;
  mutable std::mutex mu_;
  std::vector<Entry> sessions_;
  std::atomic<uint64_t> next_id_{0};
  std::atomic<uint64_t> last_active_{0};
  std::atomic<size_t> pending_hellos_{0};
  LogRateLimit refused_limit_{kRefusedLogBurst, kRefusedLogWindow};
};

// The notification hook that sees every event first: event, number of windows, a sink
// for its own commands.
using EventHook = std::function<void(std::string_view event, uint64_t windows, const TextSink& to_core)>;

// The core's output callback: the hook, then delivery (an "open_path" event only to the
// session that sent the latest frame; nobody when there is none).
void route_event(SessionTable& table, std::string_view text, const EventHook& hook, const TextSink& to_core);
SharedSink make_route_event_sink(std::shared_ptr<SessionTable> table, EventHook hook, TextSink to_core);

// Where a session's commands go: `send` takes one command; `queued_bytes` tells how many
// bytes of commands wait in the core (empty: the core is never backed up). `split`, when
// set, gives each session an inbox of its own on the same core whose `own_pending` counts
// that session's commands under way (sent, their handler not yet returned) and whose
// `done` is notified each time one of them has returned.
struct CoreInbox {
  TextSink send;
  std::function<size_t()> queued_bytes;
  std::function<CoreInbox()> split;
  std::function<std::pair<size_t, size_t>()> own_pending;  // commands, bytes
  std::shared_ptr<Notify> done;
};
// The inbox of the core whose command queue `commands` feeds: `send` for the server's own
// texts, and a sender of its own (QueueSender::another) for each session.
CoreInbox session_inbox(CommandSender commands, TextSink send);

// The local API's connections on a runtime: every connection handed to serve (or
// accepted by listen) becomes one session coroutine. stop cancels them all and waits
// (bounded) until they ended. REQUIRES: stop (or the destructor) is not called from a
// thread of the runtime.
class LocalApiServer {
 public:
  LocalApiServer(Executor ex, std::string token, std::shared_ptr<SessionTable> table, CoreInbox core);
  ~LocalApiServer();
  LocalApiServer(const LocalApiServer&) = delete;
  LocalApiServer& operator=(const LocalApiServer&) = delete;

  // One connected stream (TCP or a local socket pair); may be called from any thread.
  void serve(OwnedFd fd);
  // Accepts on the listening socket until stop; after a failed accept it pauses a little.
  void listen(OwnedFd listener);
  void stop();
  size_t sessions_running() const { return tasks_.size(); }

  struct Shared;

 private:
  Executor ex_;
  std::shared_ptr<Shared> shared_;
  TaskSet tasks_;
};

// The idle watcher's rule for one check: true when kUiInactive is to be sent (no session
// now, and the previous check found some or this is the first). `previous_empty` is the
// remembered flag and starts false.
bool idle_check(bool& previous_empty, size_t sessions);
// The idle watcher task: idle_check every `period` until cancelled.
asio::awaitable<void> idle_watch(std::shared_ptr<SessionTable> table, TextSink to_core,
                                 std::chrono::milliseconds period = std::chrono::seconds(15));

}  // namespace korvel
