/*
 * Serves the windows connected to the local API, carrying their frames to the core and the core's
 * events back. A connection that passes the hello gets a SessionTable entry with a SessionQueue,
 * and three coroutines that end together: a reader feeding the core, a writer draining the queue
 * and a watchdog over the write in progress. Events enter through route_event, which fills the
 * queues without waiting for a window. A window that reads too slowly is cut off with a last error
 * text, so it cannot hold up the others; one that sends too fast is simply not read until the core
 * has room.
 */
#include "host/sessions.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "host/local_api.h"
#include "host/local_frames.h"

namespace korvel {

void server_log_stderr(std::string_view line) {
  // One write per line, so lines of several threads never interleave.
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::string session_error_event(std::string_view text) {
  json::Json doc = {{"text", std::string(text)}, {"type", "error"}};
  return json::dump_compact(doc);
}

SessionQueue::Push SessionQueue::try_push(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (receiving_closed_ || sending_closed_) return Push::kClosed;
    // An empty queue takes a text of any size, or one above max_bytes_ could never be sent. With
    // max_bytes_ 100, a 150-byte text enters an empty queue, and even a 1-byte text after it gets
    // kFull until the first is taken.
    if (!items_.empty() && (items_.size() >= capacity_ || bytes_ + text.size() > max_bytes_)) return Push::kFull;
    bytes_ += text.size();
    items_.push_back(std::move(text));
  }
  ready_.notify_one();
  return Push::kAccepted;
}

void SessionQueue::push_last(std::string text) {
  {
    std::lock_guard lock(mu_);
    // Neither limit is checked, since this text is also meant for a queue that is already full.
    // Sending closes in the same locked step, so nothing can follow it; on a queue closed earlier
    // the text is dropped.
    if (receiving_closed_ || sending_closed_) return;
    bytes_ += text.size();
    items_.push_back(std::move(text));
    sending_closed_ = true;
  }
  ready_.notify_one();
}

std::optional<std::string> SessionQueue::pop() {
  std::lock_guard lock(mu_);
  if (receiving_closed_ || items_.empty()) return std::nullopt;
  std::string text = std::move(items_.front());
  items_.pop_front();
  bytes_ -= text.size();
  return text;
}

asio::awaitable<std::optional<std::string>> SessionQueue::next() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (receiving_closed_) co_return std::nullopt;
      // Queued texts come before the sending_closed_ check: the other way round the error left by
      // push_last would never be written.
      if (!items_.empty()) {
        std::string text = std::move(items_.front());
        items_.pop_front();
        bytes_ -= text.size();
        co_return text;
      }
      if (sending_closed_) co_return std::nullopt;
    }
    // The mutex is free here. A push between the unlock and this wait is noticed only if ready_
    // keeps a notify that found no waiter. A needless wake does no harm, as the loop looks at the
    // queue again.
    co_await ready_.wait();
  }
}

void SessionQueue::close_sending() {
  {
    std::lock_guard lock(mu_);
    sending_closed_ = true;
  }
  ready_.notify_one();
}

void SessionQueue::close_receiving() {
  std::deque<std::string> dropped;
  {
    std::lock_guard lock(mu_);
    receiving_closed_ = true;
    // Swapped out so that the strings are freed after the mutex is released. From now on try_push
    // answers kClosed, which makes deliver drop the window.
    dropped.swap(items_);
    bytes_ = 0;
  }
  ready_.notify_one();
}

size_t SessionQueue::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

bool LogRateLimit::allow(std::chrono::steady_clock::time_point now, uint64_t& held_back) {
  std::lock_guard lock(mu_);
  // The window starts with the first line let through, not at fixed times. With burst_ 3, five
  // calls in one window give three true and two false; the first call after window_ has passed
  // gives true and held_back 2.
  if (used_ == 0 || now - start_ >= window_) {
    start_ = now;
    used_ = 0;
  }
  if (used_ >= burst_) {
    ++held_;
    return false;
  }
  ++used_;
  held_back = std::exchange(held_, 0);
  return true;
}

SessionTable::SessionTable(ServerLogFn log, size_t queue_capacity, size_t queue_bytes)
    : log_(log ? std::move(log) : ServerLogFn(server_log_stderr)),
      queue_capacity_(queue_capacity),
      queue_bytes_(queue_bytes) {}

SessionTable::Added SessionTable::add() {
  auto queue = std::make_shared<SessionQueue>(queue_capacity_, queue_bytes_);
  const uint64_t id = next_id_.fetch_add(1) + 1;
  size_t n;
  {
    std::lock_guard lock(mu_);
    sessions_.push_back({id, queue});
    n = sessions_.size();
  }
  // Logged after the unlock: the log function is supplied from outside, and one that called the
  // table again would deadlock on mu_.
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
  // The entry is already gone when deliver has cut the window off before its session ended; no
  // disconnect line is logged then.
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
      // kClosed means the session is already ending for another reason, so its entry goes without
      // the complaint about slow reading.
      if (pushed == SessionQueue::Push::kFull) slow.push_back(it->id);
      dropped.push_back(std::move(*it));
      it = sessions_.erase(it);
    }
  }
  // The texts already queued are still written, the error last; the writer ends then.
  for (auto& e : dropped) e.queue->push_last(session_error_event("окно не успевает читать события — отключено"));
  for (uint64_t id : slow) log_(fmt::format("korvel-server: окно {} не успевает читать — отключено", id));
}

void SessionTable::log_refused(std::string_view why) {
  log_limited(fmt::format("korvel-server: подключение отклонено: {}", why));
}

void SessionTable::log_limited(std::string_view line) {
  uint64_t held = 0;
  // Refusals and failed accepts share one limit. Suppressed lines are only counted, and the count
  // is logged ahead of the next line that passes.
  if (!refused_limit_.allow(std::chrono::steady_clock::now(), held)) return;
  if (held > 0) log_(fmt::format("korvel-server: ещё отклонено подключений без записи в журнал: {}", held));
  log_(line);
}

bool SessionTable::begin_hello() {
  // Compare and swap keeps the counter from ever passing the limit, which adding first and
  // checking later would not. A failed exchange reloads n, so the limit is checked again with the
  // fresh value.
  size_t n = pending_hellos_.load();
  do {
    if (n >= kMaxPendingHellos) return false;
  } while (!pending_hellos_.compare_exchange_weak(n, n + 1));
  return true;
}

void SessionTable::end_hello() { pending_hellos_.fetch_sub(1); }

namespace {

using Stream = asio::generic::stream_protocol::socket;
using namespace asio::experimental::awaitable_operators;

bool is_open_path_event(std::string_view text) {
  // A cheap search first, so that events without the word are not parsed. The parse is still
  // needed: {"name":"open_path","type":"note"} contains the word but has another type. Text that
  // is no JSON object counts as an ordinary event.
  if (text.find("\"open_path\"") == std::string_view::npos) return false;
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return false;
  auto type = doc->find("type");
  return type != doc->end() && type->is_string() && type->get_ref<const std::string&>() == "open_path";
}

bool is_abort(const asio::system_error& e) { return e.code() == asio::error::operation_aborted; }

// Reads exactly n bytes; the count read (less at the end of the stream).
asio::awaitable<Result<size_t>> read_exactly(Stream& s, char* data, size_t n) {
  size_t got = 0;
  while (got < n) {
    try {
      got += co_await s.async_read_some(asio::buffer(data + got, n - got), asio::use_awaitable);
    } catch (const asio::system_error& e) {
      // Cancellation must travel on as an exception; as a failed Result it would let the coroutine
      // carry on after it was told to end.
      if (is_abort(e)) throw;
      if (e.code() == asio::error::eof) co_return got;
      co_return fail(Error::from_errno(e.code().value(), "не прочитать кадр"));
    }
  }
  co_return got;
}

asio::awaitable<Result<std::optional<uint32_t>>> read_length(Stream& s) {
  unsigned char head[4];
  auto read = co_await read_exactly(s, reinterpret_cast<char*>(head), 4);
  const size_t got = CO_TRY(std::move(read));
  if (got < 4) co_return std::optional<uint32_t>();
  // Lowest byte first: 2C 01 00 00 is 44 + 256 = 300. The casts precede the shifts because a byte
  // promoted to int could reach the sign bit when shifted by 24.
  co_return std::optional<uint32_t>(static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                                    static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24);
}

asio::awaitable<Result<std::string>> read_payload(Stream& s, uint32_t len) {
  // The whole length is allocated at once, so callers compare it with their limit first.
  std::string text(len, '\0');
  auto read = co_await read_exactly(s, text.data(), len);
  const size_t got = CO_TRY(std::move(read));
  if (got < len) co_return fail(ErrorKind::kClosed, "кадр оборвался: получено {} из {} байт", got, len);
  // kInvalid is the failure session_reader reports to the window; after a torn frame, kClosed
  // above, it ends the session without a word.
  if (!utf8_valid(text)) co_return fail(ErrorKind::kInvalid, "кадр не в UTF-8");
  co_return text;
}

// One whole frame of at most `max_len` bytes; nothing at the end of the stream.
asio::awaitable<Result<std::optional<std::string>>> read_frame(Stream& s, uint32_t max_len) {
  auto head = co_await read_length(s);
  auto len = CO_TRY(std::move(head));
  if (!len) co_return std::optional<std::string>();
  if (*len > max_len) co_return fail(ErrorKind::kLimit, "слишком большой кадр: {}", *len);
  auto payload = co_await read_payload(s, *len);
  co_return std::optional<std::string>(CO_TRY(std::move(payload)));
}

asio::awaitable<Status> write_frame(Stream& s, const std::string& text) {
  // The length field has 32 bits, so a text must stay below 4 GiB. `text` is used by reference
  // across the await and must live until the write ends.
  const auto len = static_cast<uint32_t>(text.size());
  const unsigned char head[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                                 static_cast<unsigned char>(len >> 16), static_cast<unsigned char>(len >> 24)};
  std::array<asio::const_buffer, 2> bufs = {asio::buffer(head, 4), asio::buffer(text)};
  try {
    co_await asio::async_write(s, bufs, asio::use_awaitable);
  } catch (const asio::system_error& e) {
    if (is_abort(e)) throw;
    co_return fail(Error::from_errno(e.code().value(), "не записать кадр"));
  }
  co_return Status{};
}

}  // namespace

// Held by shared_ptr in the server and in its coroutines, so it stays valid for a session that is
// still unwinding. `core` is what run_session splits a window's own inbox from.
struct LocalApiServer::Shared {
  std::string token;
  std::shared_ptr<SessionTable> table;
  CoreInbox core;
};

namespace {

// When the write in progress began; nothing between writes. Reader, writer and watchdog
// of a session share one strand.
using WriteStart = std::optional<MonoTime>;

// The writer: drains the queue into the stream.
asio::awaitable<void> session_writer(Stream& s, std::shared_ptr<SessionQueue> queue, WriteStart& started) {
  auto clock = clock_of(co_await asio::this_coro::executor);
  while (auto text = co_await queue->next()) {
    started = clock->mono_now();
    auto wrote = co_await write_frame(s, *text);
    started.reset();
    if (!wrote) break;
  }
  // Frees what is still queued after a failed write and makes later pushes fail, so that deliver
  // drops the window.
  queue->close_receiving();
}

// Ends the session when one frame has been on its way for kSessionWriteStall. A timer of
// its own rather than a bounded wait around every write: frames are many and small.
asio::awaitable<void> session_watchdog(const WriteStart& started) {
  auto clock = clock_of(co_await asio::this_coro::executor);
  for (;;) {
    // Six looks per limit keep the delay small: were the limit 60 s, a look every 10 s would end a
    // stuck write about 60 to 70 s after it began.
    co_await sleep_for(kSessionWriteStall / 6);
    if (started && clock->mono_now() - *started >= kSessionWriteStall) co_return;
  }
}

// How often a session held back by the core looks again whether it has room.
constexpr std::chrono::milliseconds kCoreRecheck{2};

// Room in the core for a next command of `next` bytes from this session.
bool core_has_room(const CoreInbox& core, size_t next) {
  // The next command's size is not counted here, so the core's queue can pass this bound by what
  // was let in last.
  if (core.queued_bytes && core.queued_bytes() > kCoreQueueBytes) return false;
  if (!core.own_pending) return true;
  const auto [commands, bytes] = core.own_pending();
  // With nothing pending one command of any size may go, or one above kSessionCoreBytes would
  // never fit. Were that limit 100, with one command of 60 bytes pending and the count not
  // reached, 40 more bytes fit and 41 wait.
  return commands == 0 || (commands < kSessionCoreCommands && bytes + next <= kSessionCoreBytes);
}

// Waits until the core has room for a command of `next` bytes again; false after the stall
// limit.
asio::awaitable<bool> wait_for_core(const CoreInbox& core, size_t next) {
  if (core_has_room(core, next)) co_return true;
  auto ex = co_await asio::this_coro::executor;
  auto clock = clock_of(ex);
  const MonoTime until = clock->mono_now() + kCoreQueueStall;
  while (!core_has_room(core, next)) {
    if (clock->mono_now() >= until) co_return false;
    if (!core.done) {
      co_await sleep_for(kCoreRecheck);
      continue;
    }
    // Woken as soon as one of this window's commands is done; the whole queue's bound,
    // which other windows' commands free, is looked at again after kCoreRecheck.
    Status woken = co_await core.done->wait_for(kCoreRecheck);
    // A timeout is the ordinary recheck; after another error the caller closes the window as it
    // does for a stall.
    if (!woken && !woken.error().is(ErrorKind::kTimeout)) co_return false;
  }
  co_return true;
}

// The reader: frames to the core. On a bad frame the window's last frame is an error
// event; the reader then waits for the writer to end the session.
asio::awaitable<void> session_reader(Stream& s, const LocalApiServer::Shared& shared, const CoreInbox& core,
                                     uint64_t id, std::shared_ptr<SessionQueue> queue) {
  std::string why;
  for (;;) {
    auto len = co_await read_length(s);
    // At the end of the stream or on a read error there is nobody left to tell: returning ends the
    // session at once, the writer included.
    if (!len || !*len) co_return;
    if (**len > kLocalFrameMax) {
      why = fmt::format("слишком большой кадр: {} байт (предел {})", **len, kLocalFrameMax);
      break;
    }
    // Room is awaited before the payload is read: the bytes stay in the socket, and once its
    // buffers are full the window's own writes are held back. A slow core thus costs no memory
    // here.
    if (!co_await wait_for_core(core, **len)) {
      why = "ядро не успевает принимать команды";
      break;
    }
    auto text = co_await read_payload(s, **len);
    if (!text) {
      if (text.error().is(ErrorKind::kInvalid)) why = text.error().message();
      if (why.empty()) co_return;
      break;
    }
    shared.table->note_frame_from(id);
    core.send(std::move(*text));
  }
  shared.table->log(fmt::format("korvel-server: окно {} закрыто: {}", id, why));
  queue->push_last(session_error_event(fmt::format("{} — окно закрыто", why)));
  // The writer ends the session once the error is written (or the window stalls).
  for (;;) co_await sleep_for(std::chrono::hours(24));
}

asio::awaitable<void> run_session(std::shared_ptr<LocalApiServer::Shared> shared, OwnedFd fd) {
  auto ex = co_await asio::this_coro::executor;
  sockaddr_storage addr{};
  socklen_t addr_len = sizeof addr;
  // asio must be told the socket's family, and serve() is handed a bare descriptor, so the socket
  // itself is asked.
  const int family = ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &addr_len) == 0 ? addr.ss_family
                                                                                                 : AF_UNIX;
  Stream s(ex);
  asio::error_code ec;
  s.assign(asio::generic::stream_protocol(family, 0), fd.get(), ec);
  if (ec) co_return;
  // Released only after asio has taken the descriptor: done earlier, a failed assign would leak
  // it; not done at all, it would be closed twice.
  fd.release();
  auto& table = *shared->table;

  if (!table.begin_hello()) {
    table.log_refused("слишком много подключений ждут приветствия");
    co_return;
  }
  Status admitted;
  {
    auto frame = co_await with_timeout(read_frame(s, kHelloMaxLen), kHelloDeadline);
    // The place is given back before the hello is judged: the limit covers connections still
    // waiting for it, not admitted windows.
    table.end_hello();
    if (!frame) {
      admitted = frame.error().is(ErrorKind::kTimeout)
                     ? fail(ErrorKind::kTimeout, "нет приветствия за {} с", kHelloDeadline.count() / 1000)
                     : Status(fail(frame.error()));
    } else if (!*frame) {
      admitted = fail(ErrorKind::kClosed, "нет приветствия");
    } else {
      admitted = check_server_hello(**frame, shared->token);
    }
  }
  if (!admitted) {
    s.close(ec);
    table.log_refused(fmt::format("{:#}", admitted.error()));
    co_return;
  }

  auto added = table.add();
  const uint64_t id = added.id;
  // With `split`, this window's pending commands are counted apart from those of other windows.
  // The coroutines below take `core` by reference, so it must live here until they have ended.
  const CoreInbox core = shared->core.split ? shared->core.split() : shared->core;
  WriteStart write_started;
  try {
    // The first of the three to return cancels the other two. That is why the reader must not
    // return while an error is still to be written, and why the watchdog ends a stuck write just
    // by returning.
    co_await (session_reader(s, *shared, core, id, added.queue) || session_writer(s, added.queue, write_started) ||
              session_watchdog(write_started));
  } catch (const asio::multiple_exceptions&) {
    // Both halves were cancelled together: the server stops.
    added.queue->close_receiving();
    table.remove(id);
    co_return;
  } catch (...) {
    added.queue->close_receiving();
    table.remove(id);
    throw;
  }
  added.queue->close_receiving();
  table.remove(id);
  s.shutdown(asio::socket_base::shutdown_both, ec);
  s.close(ec);
  // The entry was removed above, so the count no longer includes this window. The text goes
  // through the shared inbox, not the one of the window that has ended.
  if (table.count() == 0) shared->core.send(std::string(kUiFocusLost));
}

asio::awaitable<void> accept_loop(std::shared_ptr<LocalApiServer::Shared> shared, OwnedFd listener,
                                  TaskSet* tasks) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex);
  asio::error_code ec;
  acceptor.assign(asio::ip::tcp::v4(), listener.get(), ec);
  if (ec) {
    shared->table->log(fmt::format("korvel-server: приём подключений не начат: {}", ec.message()));
    co_return;
  }
  listener.release();
  for (;;) {
    asio::ip::tcp::socket sock(ex);
    std::error_code failed;
    try {
      co_await acceptor.async_accept(sock, asio::use_awaitable);
    } catch (const asio::system_error& e) {
      if (is_abort(e)) throw;
      // co_await is not allowed inside a catch handler, so the error is carried out of it and the
      // pause happens below.
      failed = e.code();
    }
    if (failed) {
      // Out of descriptors, say: pause instead of spinning, and keep serving.
      shared->table->log_limited(fmt::format("korvel-server: accept: {}", failed.message()));
      co_await sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    OwnedFd fd(sock.release(ec));
    if (!fd) continue;
    // Sessions join the set this loop itself runs in, so one cancel_all in stop() reaches both.
    tasks->spawn(ex, run_session(shared, std::move(fd)), "local-api-session");
  }
}

}  // namespace

CoreInbox session_inbox(CommandSender commands, TextSink send) {
  CoreInbox inbox{std::move(send), [commands] { return commands.queued_bytes(); }, {}, {}, {}};
  inbox.split = [commands] {
    CommandSender own = commands.another();
    auto done = std::make_shared<Notify>();
    // Weak, so that a command finished after the window is gone neither touches its Notify nor
    // keeps it alive; the returned CoreInbox owns it.
    own.on_done([weak = std::weak_ptr<Notify>(done)] {
      if (auto d = weak.lock()) d->notify_one();
    });
    // `split` stays empty, as run_session divides an inbox just once. The lambdas hold copies of
    // `own`, so the per-window limits rely on such copies sharing one count.
    return CoreInbox{[own](std::string text) { own.send(std::move(text)); }, [own] { return own.queued_bytes(); }, {},
                     [own] {
                       const SenderPending p = own.own_pending();
                       return std::pair{p.texts, p.bytes};
                     },
                     std::move(done)};
  };
  return inbox;
}

LocalApiServer::LocalApiServer(Executor ex, std::string token, std::shared_ptr<SessionTable> table, CoreInbox core)
    : ex_(std::move(ex)),
      shared_(std::make_shared<Shared>(Shared{std::move(token), std::move(table), std::move(core)})) {}

LocalApiServer::~LocalApiServer() { stop(); }

void LocalApiServer::serve(OwnedFd fd) { tasks_.spawn(ex_, run_session(shared_, std::move(fd)), "local-api-session"); }

void LocalApiServer::listen(OwnedFd listener) {
  tasks_.spawn(ex_, accept_loop(shared_, std::move(listener), &tasks_), "local-api-accept");
}

void LocalApiServer::stop() {
  // The accept loop and the sessions are cancelled first, then the caller is blocked for up to 10
  // s while they unwind on ex_. Called from the one thread that runs ex_, the wait would itself
  // keep them from unwinding.
  tasks_.cancel_all();
  (void)tasks_.wait_empty(std::chrono::seconds(10));
}

void route_event(SessionTable& table, std::string_view text, const EventHook& hook, const TextSink& to_core) {
  // The hook gets the event before the windows do, together with the number of windows at that
  // moment.
  if (hook) hook(text, table.count(), to_core);
  std::optional<uint64_t> target;
  if (is_open_path_event(text)) target = table.last_active();
  table.deliver(text, target);
}

SharedSink make_route_event_sink(std::shared_ptr<SessionTable> table, EventHook hook, TextSink to_core) {
  return make_sink([table = std::move(table), hook = std::move(hook), to_core = std::move(to_core)](std::string text) {
    route_event(*table, text, hook, to_core);
  });
}

bool idle_check(bool& previous_empty, size_t sessions) {
  const bool empty = sessions == 0;
  // Reports the change to empty, not the state: starting from false, the counts 0, 0, 2, 0 give
  // true, false, false, true.
  const bool send = empty && !previous_empty;
  previous_empty = empty;
  return send;
}

asio::awaitable<void> idle_watch(std::shared_ptr<SessionTable> table, TextSink to_core,
                                 std::chrono::milliseconds period) {
  // Starting with false makes a server without windows report at its first check. A window that
  // comes and goes between two checks is not noticed.
  bool previous_empty = false;
  for (;;) {
    co_await sleep_for(period);
    if (idle_check(previous_empty, table->count())) to_core(std::string(kUiInactive));
  }
}

}  // namespace korvel
