// The local API sessions of korvel-server: every admitted connection is a window
// ("окно"). Its frames go to the core unchanged, one command each; every core event goes
// to every window, except "open_path", which goes only to the window that spoke last.
//
// Each session has two threads: the connection's reader (the thread that admitted it)
// and a writer that drains the session's queue. Delivery never waits: a window whose
// queue holds kSessionQueueCap texts is disconnected instead of slowing the core down.
//
// Lines on the log (standard error by default), one per event:
//   korvel-server: окно {id} подключено (окон: {n})
//   korvel-server: окно {id} отключено (окон: {n})      once per session
//   korvel-server: окно {id} не успевает читать — отключено
//   korvel-server: подключение отклонено: {long form}  a refused connection
//
// Thread safety: SessionTable is safe from any thread. Its lock guards the list only and
// is held for one whole delivery, so all windows see events in the same order; nothing
// under it waits, and the log is written after it is released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sink.h"
#include "host/service_conn.h"

namespace korvel {

inline constexpr size_t kSessionQueueCap = 4096;
// A window that takes no byte of a frame for this long is given up (see session_writer).
inline constexpr std::chrono::seconds kSessionWriteStall{60};

inline constexpr std::string_view kUiFocusLost = R"({"type":"ui_focus","focused":false})";
inline constexpr std::string_view kUiInactive = R"({"active":false,"system":true,"type":"ui_active"})";

// One line of the server's log, without the line break.
using ServerLogFn = std::function<void(std::string_view line)>;
// Writes the line and a line break to standard error.
void server_log_stderr(std::string_view line);

// The outgoing queue of one session: bounded, first in first out. Closed for receiving
// once the sending side is closed and nothing is left; closed for sending once the
// receiving side is closed.
class SessionQueue {
 public:
  enum class Push { kAccepted, kFull, kClosed };
  explicit SessionQueue(size_t capacity = kSessionQueueCap) : capacity_(capacity) {}

  Push try_push(std::string text);
  // Blocks for the next text; nothing once closed for receiving.
  std::optional<std::string> pop();
  void close_sending();
  void close_receiving();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  size_t capacity_;
  bool sending_closed_ = false;
  bool receiving_closed_ = false;
};

class SessionTable {
 public:
  explicit SessionTable(ServerLogFn log = server_log_stderr, size_t queue_capacity = kSessionQueueCap);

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
  // without waiting. Full queues drop their session with the «не успевает» line, closed
  // ones drop it silently.
  void deliver(std::string_view text, std::optional<uint64_t> target);

  void log(std::string_view line) const { log_(line); }

 private:
  struct Entry {
    uint64_t id;
    std::shared_ptr<SessionQueue> queue;
  };
  ServerLogFn log_;
  size_t queue_capacity_;
  mutable std::mutex mu_;
  std::vector<Entry> sessions_;
  std::atomic<uint64_t> next_id_{0};
  std::atomic<uint64_t> last_active_{0};
};

// The notification hook that sees every event first: event, number of windows, a sink
// for its own commands (host/notify.h's desktop_notify_hook in the server).
using EventHook = std::function<void(std::string_view event, uint64_t windows, const TextSink& to_core)>;

// desktop_notify_hook of host/notify.h as an EventHook.
EventHook server_event_hook();

// The core's output callback: the hook, then delivery (an "open_path" event only to the
// session that sent the latest frame; nobody when there is none).
void route_event(SessionTable& table, std::string_view text, const EventHook& hook, const TextSink& to_core);
SharedSink make_route_event_sink(std::shared_ptr<SessionTable> table, EventHook hook, TextSink to_core);

// One accepted connection, on its own thread: admission with `token`, then the session:
// its frames to `to_core`, its queue drained by a writer thread. When the last session
// leaves, kUiFocusLost goes to the core. Returns when the connection's reader ends (the
// writer may still be draining).
void serve_connection(OwnedFd fd, std::string token, std::shared_ptr<SessionTable> table, TextSink to_core);

// Starts `body` on a thread that nobody joins. When no thread can be started the program
// ends with exit code 1 after a line on standard error.
void start_detached_thread(std::function<void()> body);

// The idle watcher's rule for one check: true when kUiInactive is to be sent (no session
// now, and the previous check found some or this is the first). `previous_empty` is the
// remembered flag and starts false.
bool idle_check(bool& previous_empty, size_t sessions);
// The idle watcher thread's body: idle_check every `period`, forever.
[[noreturn]] void idle_watch(std::shared_ptr<SessionTable> table, TextSink to_core,
                             std::chrono::milliseconds period = std::chrono::seconds(15));

}  // namespace korvel
