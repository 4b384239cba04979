#include "host/sessions.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "host/local_api.h"
#include "host/local_frames.h"
#include "host/notify.h"

namespace korvel {

void server_log_stderr(std::string_view line) {
  // One write per line, so lines of several threads never interleave.
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

SessionQueue::Push SessionQueue::try_push(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (receiving_closed_ || sending_closed_) return Push::kClosed;
    if (items_.size() >= capacity_) return Push::kFull;
    items_.push_back(std::move(text));
  }
  cv_.notify_one();
  return Push::kAccepted;
}

std::optional<std::string> SessionQueue::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || sending_closed_ || receiving_closed_; });
  if (receiving_closed_ || items_.empty()) return std::nullopt;
  std::string text = std::move(items_.front());
  items_.pop_front();
  return text;
}

void SessionQueue::close_sending() {
  {
    std::lock_guard lock(mu_);
    sending_closed_ = true;
  }
  cv_.notify_all();
}

void SessionQueue::close_receiving() {
  {
    std::lock_guard lock(mu_);
    receiving_closed_ = true;
    items_.clear();
  }
  cv_.notify_all();
}

SessionTable::SessionTable(ServerLogFn log, size_t queue_capacity)
    : log_(log ? std::move(log) : ServerLogFn(server_log_stderr)), queue_capacity_(queue_capacity) {}

SessionTable::Added SessionTable::add() {
  auto queue = std::make_shared<SessionQueue>(queue_capacity_);
  const uint64_t id = next_id_.fetch_add(1) + 1;
  size_t n;
  {
    std::lock_guard lock(mu_);
    sessions_.push_back({id, queue});
    n = sessions_.size();
  }
  log_(fmt::format("korvel-server: окно {} подключено (окон: {})", id, n));
  return {id, std::move(queue)};
}

bool SessionTable::remove(uint64_t id) {
  std::vector<Entry> removed;
  size_t n;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->id == id) {
        removed.push_back(std::move(*it));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    n = sessions_.size();
  }
  for (auto& e : removed) e.queue->close_sending();
  if (removed.empty()) return false;
  log_(fmt::format("korvel-server: окно {} отключено (окон: {})", id, n));
  return true;
}

size_t SessionTable::count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void SessionTable::deliver(std::string_view text, std::optional<uint64_t> target) {
  std::vector<Entry> dropped;
  std::vector<uint64_t> slow;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (target && it->id != *target) {
        ++it;
        continue;
      }
      const auto pushed = it->queue->try_push(std::string(text));
      if (pushed == SessionQueue::Push::kAccepted) {
        ++it;
        continue;
      }
      if (pushed == SessionQueue::Push::kFull) slow.push_back(it->id);
      dropped.push_back(std::move(*it));
      it = sessions_.erase(it);
    }
  }
  // The texts already queued are still written; the writer ends once they are.
  for (auto& e : dropped) e.queue->close_sending();
  for (uint64_t id : slow) log_(fmt::format("korvel-server: окно {} не успевает читать — отключено", id));
}

namespace {

bool is_open_path_event(std::string_view text) {
  if (text.find("\"open_path\"") == std::string_view::npos) return false;
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return false;
  auto type = doc->find("type");
  return type != doc->end() && type->is_string() && type->get_ref<const std::string&>() == "open_path";
}

// The writer thread of one session: drains the queue into `fd` (a duplicate of the
// session's socket), then ends the session on its side.
void session_writer(std::shared_ptr<SessionQueue> queue, OwnedFd fd, std::shared_ptr<SessionTable> table,
                    uint64_t id) {
  while (auto text = queue->pop()) {
    if (!host_write_frame(fd.get(), *text)) break;
  }
  queue->close_receiving();
  table->remove(id);
  ::shutdown(fd.get(), SHUT_RDWR);
}

void run_session(OwnedFd fd, const std::shared_ptr<SessionTable>& table, const TextSink& to_core) {
  OwnedFd write_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!write_fd) return;
  // A window that stops reading must not hold its writer (and its queued texts) for ever.
  timeval stall{static_cast<time_t>(kSessionWriteStall.count()), 0};
  ::setsockopt(write_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);

  auto added = table->add();
  const uint64_t id = added.id;
  start_detached_thread([queue = std::move(added.queue), wfd = std::make_shared<OwnedFd>(std::move(write_fd)), table,
                         id]() mutable { session_writer(std::move(queue), std::move(*wfd), table, id); });

  for (;;) {
    auto frame = host_read_frame(fd.get());
    if (!frame || !*frame) break;
    table->note_frame_from(id);
    to_core(std::move(**frame));
  }
  table->remove(id);
  ::shutdown(fd.get(), SHUT_RDWR);
  if (table->count() == 0) to_core(std::string(kUiFocusLost));
}

}  // namespace

void route_event(SessionTable& table, std::string_view text, const EventHook& hook, const TextSink& to_core) {
  if (hook) hook(text, table.count(), to_core);
  std::optional<uint64_t> target;
  if (is_open_path_event(text)) target = table.last_active();
  table.deliver(text, target);
}

EventHook server_event_hook() {
  return [](std::string_view event, uint64_t windows, const TextSink& to_core) {
    desktop_notify_hook(event, windows, to_core);
  };
}

SharedSink make_route_event_sink(std::shared_ptr<SessionTable> table, EventHook hook, TextSink to_core) {
  return make_sink([table = std::move(table), hook = std::move(hook), to_core = std::move(to_core)](std::string text) {
    route_event(*table, text, hook, to_core);
  });
}

void serve_connection(OwnedFd fd, std::string token, std::shared_ptr<SessionTable> table, TextSink to_core) {
  if (auto admitted = admit_connection(fd.get(), token); !admitted) {
    fd = OwnedFd();
    table->log(fmt::format("korvel-server: подключение отклонено: {:#}", admitted.error()));
    return;
  }
  run_session(std::move(fd), table, to_core);
}

void start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    server_log_stderr(fmt::format("korvel-server: не запустить поток: {}", e.what()));
    std::_Exit(1);
  }
}

bool idle_check(bool& previous_empty, size_t sessions) {
  const bool empty = sessions == 0;
  const bool send = empty && !previous_empty;
  previous_empty = empty;
  return send;
}

void idle_watch(std::shared_ptr<SessionTable> table, TextSink to_core, std::chrono::milliseconds period) {
  bool previous_empty = false;
  for (;;) {
    std::this_thread::sleep_for(period);
    if (idle_check(previous_empty, table->count())) to_core(std::string(kUiInactive));
  }
}

}  // namespace korvel
