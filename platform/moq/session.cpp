/*
 * Publishes named broadcasts of tracks over a peer connection and subscribes to those of the other
 * side. establish runs the setup exchange on a control stream and then starts the loops that
 * accept streams. On the publishing side Track::write puts a frame into the queue of each live
 * subscription, and send_feed sends it on a stream of its own. On the subscribing side read_group
 * finds the subscription by the id in the stream and fills the queue that Subscription::next
 * empties. Tasks share Session::Impl, and ending a subscribe stream from either side ends that
 * subscription.
 */
#include "platform/moq/session.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <utility>

namespace korvel::moq {
namespace {

constexpr uint64_t kSetupClient = 0x20;
constexpr uint64_t kSetupServer = 0x21;
constexpr uint64_t kSubscribe = 0x02;
constexpr uint64_t kSubscribeOk = 0x03;
constexpr uint64_t kSubscribeError = 0x04;
constexpr uint64_t kGroupStream = 0x00;
// Checked before a message body is allocated, so the size a peer states cannot decide how much
// memory is taken.
constexpr size_t kMessageMax = 4096;
constexpr size_t kNameMax = 256;
// The bound holds for each queue separately, in bytes of frame contents.
constexpr size_t kWaitingMax = 64 * 1024;
constexpr uint64_t kNotFound = 404;
// Close codes of a session that broke the format or a bound.
constexpr uint64_t kCloseProtocol = 3;
// Limits the setup exchange and also the wait for the answer to a subscribe request.
constexpr MonoDuration kSetupLimit = std::chrono::seconds(10);

// The top two bits of the first byte give the length as a power of two: 1, 2, 4 or 8 bytes. 300
// becomes 41 2c and 20000 becomes 80 00 4e 20. Values must stay below 2^62, because the longest
// form has 62 bits for the number.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (1ull << 30)) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>((i == 3 ? 0x80 : 0) | ((v >> (8 * i)) & 0xff)));
  } else {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>((i == 7 ? 0xc0 : 0) | ((v >> (8 * i)) & 0xff)));
  }
}

void put_text(std::vector<uint8_t>& out, std::string_view s) {
  put_varint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

Error format_error(std::string_view what) { return Error::make(ErrorKind::kParse, "поток звонка: {}", what); }

// Reads a varint from `recv`; nullopt at a clean end before its first byte.
asio::awaitable<Result<std::optional<uint64_t>>> read_varint(p2p::RecvStream& recv) {
  uint8_t first = 0;
  auto n = co_await recv.read_some(std::span<uint8_t>(&first, 1));
  if (!n) co_return fail(std::move(n).error());
  if (*n == 0) co_return std::optional<uint64_t>();
  // A first byte of 41 has top bits 01, so the number takes 2 bytes. Longer forms than needed are
  // accepted.
  size_t len = size_t{1} << (first >> 6);
  uint64_t v = first & 0x3f;
  if (len > 1) {
    std::vector<uint8_t> rest(len - 1);
    if (Status s = co_await recv.read_exact(std::span<uint8_t>(rest)); !s) co_return fail(std::move(s).error());
    for (uint8_t b : rest) v = (v << 8) | b;
  }
  co_return std::optional<uint64_t>(v);
}

// For places where the stream may not end: a clean end, which read_varint reports as nullopt,
// becomes an error here.
asio::awaitable<Result<uint64_t>> need_varint(p2p::RecvStream& recv) {
  auto v = co_await read_varint(recv);
  if (!v) co_return fail(std::move(v).error());
  if (!*v) co_return fail(format_error("поток кончился раньше времени"));
  co_return **v;
}

// A body being read.
struct Reader {
  std::span<const uint8_t> b;
  // Never set back to true, so a caller can read its fields in a row and test it once at the end.
  bool ok = true;
  uint64_t varint() {
    if (b.empty()) return ok = false, 0;
    size_t len = size_t{1} << (b[0] >> 6);
    if (b.size() < len) return ok = false, 0;
    uint64_t v = b[0] & 0x3f;
    for (size_t i = 1; i < len; ++i) v = (v << 8) | b[i];
    b = b.subspan(len);
    return v;
  }
  std::string text() {
    uint64_t n = varint();
    // The length is held against both the name limit and the bytes left before the string is
    // built.
    if (!ok || n > kNameMax || n > b.size()) return ok = false, std::string();
    std::string s(reinterpret_cast<const char*>(b.data()), n);
    b = b.subspan(n);
    return s;
  }
};

struct Message {
  uint64_t type = 0;
  std::vector<uint8_t> body;
};

// A message is a type, a body size and the body. An empty body is valid and skips the last read.
asio::awaitable<Result<Message>> read_message(p2p::RecvStream& recv) {
  Message m;
  auto type = co_await need_varint(recv);
  if (!type) co_return fail(std::move(type).error());
  auto size = co_await need_varint(recv);
  if (!size) co_return fail(std::move(size).error());
  if (*size > kMessageMax) co_return fail(format_error("сообщение слишком длинное"));
  m.type = *type;
  m.body.resize(*size);
  if (*size > 0) {
    if (Status s = co_await recv.read_exact(std::span<uint8_t>(m.body)); !s) co_return fail(std::move(s).error());
  }
  co_return m;
}

// The counterpart of read_message: kSubscribeOk with an empty body is the two bytes 03 00.
std::vector<uint8_t> message(uint64_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  put_varint(out, type);
  put_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

// ---- publishing -------------------------------------------------------------------------

// Frames waiting for their reader, bounded in bytes (the oldest go first), until ended.
class FrameQueue {
 public:
  void push(Frame f) {
    {
      std::lock_guard lock(mu_);
      // A frame pushed after the end is dropped, while those queued before it can still be read.
      if (ended_) return;
      bytes_ += f.bytes.size();
      frames_.push_back(std::move(f));
      // The newest frame stays even if it exceeds the bound by itself. With 40000 and 20000 bytes
      // waiting, a push of 10000 makes 70000, over the limit of 65536, so the first frame goes and
      // 30000 remain.
      while (bytes_ > kWaitingMax && frames_.size() > 1) {
        bytes_ -= frames_.front().bytes.size();
        frames_.pop_front();
      }
    }
    wake_.notify_one();
  }
  void end(Error e) {
    {
      std::lock_guard lock(mu_);
      // The first end wins, so the reader sees the original reason even if a later cleanup ends
      // the queue again.
      if (!ended_) ended_ = std::move(e);
    }
    wake_.notify_all();
    wake_.notify_one();
  }
  // The next frame; once ended, what is left and then the end's error.
  asio::awaitable<Result<Frame>> pop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!frames_.empty()) {
          Frame f = std::move(frames_.front());
          frames_.pop_front();
          bytes_ -= f.bytes.size();
          co_return f;
        }
        if (ended_) co_return fail(*ended_);
      }
      // Reached with the lock released, since a mutex must not be held while the coroutine is
      // suspended. The loop then looks at the queue again, because a wake-up may also mean the
      // end.
      co_await wake_.wait();
    }
  }

 private:
  std::mutex mu_;
  std::deque<Frame> frames_;
  size_t bytes_ = 0;
  std::optional<Error> ended_;
  Notify wake_;
};

// What one served subscription still has to send.
class TrackFeed : public FrameQueue {};

void Track::write(std::vector<uint8_t> frame) {
  std::vector<std::shared_ptr<TrackFeed>> live;
  Frame f;
  {
    std::lock_guard lock(mu_);
    // Each frame takes a group number of its own, counted per track.
    f = Frame{next_group_++, std::move(frame)};
    latest_ = f;
    // One pass drops the feeds whose subscription is gone and takes strong references to the rest,
    // so that the pushes below run outside the track's lock.
    std::erase_if(feeds_, [&](const std::weak_ptr<TrackFeed>& w) {
      auto s = w.lock();
      if (!s) return true;
      live.push_back(std::move(s));
      return false;
    });
  }
  for (auto& feed : live) feed->push(f);
}

void Track::add_feed(const std::shared_ptr<TrackFeed>& feed) {
  std::optional<Frame> latest;
  {
    // Registering the feed and reading latest_ under one lock leaves no gap: a concurrent write is
    // either already in latest_ or finds the feed in the list. The latest frame lets a late
    // subscriber start without waiting for the next write.
    std::lock_guard lock(mu_);
    feeds_.push_back(feed);
    latest = latest_;
  }
  if (latest) feed->push(std::move(*latest));
}

Broadcast::~Broadcast() {
  if (origin_) origin_->withdraw(name_, this);
}

// Creates the track on first use and returns the same one afterwards. Requests from the peer go
// through find instead, so asking for an unknown name creates nothing.
std::shared_ptr<Track> Broadcast::track(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& t = tracks_[name];
  if (!t) t = std::make_shared<Track>(name);
  return t;
}

std::shared_ptr<Track> Broadcast::find(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = tracks_.find(name);
  return it == tracks_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Broadcast>> Origin::publish(const std::string& name) {
  std::lock_guard lock(mu_);
  // A newer broadcast of a name takes the place of an older one still being torn down.
  auto& slot = broadcasts_[name];
  // The origin refers to the broadcast weakly, so it lives as long as the caller or a running
  // lookup holds it. shared_from_this requires the origin itself to be owned by a shared_ptr.
  auto b = std::make_shared<Broadcast>(shared_from_this(), name);
  slot = b;
  return b;
}

std::shared_ptr<Broadcast> Origin::find(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = broadcasts_.find(name);
  return it == broadcasts_.end() ? nullptr : it->second.lock();
}

void Origin::withdraw(const std::string& name, const Broadcast* b) {
  std::lock_guard lock(mu_);
  auto it = broadcasts_.find(name);
  if (it == broadcasts_.end()) return;
  auto cur = it->second.lock();
  // While a broadcast is being destroyed, its own weak reference no longer locks, so an empty cur
  // is the usual case. A live broadcast other than b has taken over the name and must keep its
  // entry.
  if (!cur || cur.get() == b) broadcasts_.erase(it);
}

// ---- subscriptions ----------------------------------------------------------------------

struct Subscription::State : FrameQueue {
  // Guards the two fields below; the queue underneath has a lock of its own.
  std::mutex mu;
  size_t frame_max = kFrameMax;
  std::optional<p2p::SendStream> control;  // finishing it ends the subscription
};

Subscription::~Subscription() {
  std::optional<p2p::SendStream> control;
  {
    std::lock_guard lock(s_->mu);
    control = std::move(s_->control);
    // An optional that was moved from still counts as holding a value, so it is emptied
    // explicitly.
    s_->control.reset();
  }
  if (control) (void)control->finish();  // fails only on a stream already broken, which the peer sees
  // Other tasks may still hold the state for a while. Ending the queue makes it discard the frames
  // they push.
  s_->end(Error::make(ErrorKind::kClosed, "подписка закрыта"));
}

asio::awaitable<Result<Frame>> Subscription::next() { co_return co_await s_->pop(); }

// ---- the session ------------------------------------------------------------------------

struct Session::Impl {
  p2p::Connection conn;
  std::shared_ptr<Origin> origin;
  Executor executor;
  TaskSet tasks;
  // Held for the whole session, because the end of this stream is what tells a side that the other
  // one has left.
  std::optional<p2p::BiStream> control;
  std::mutex mu;
  uint64_t next_id = 0;
  // Weak, so the table does not keep a dropped subscription alive; sub_of returns null for it just
  // as for an unknown id.
  std::map<uint64_t, std::weak_ptr<Subscription::State>> subs;
  std::atomic<size_t> served{0};

  Impl(p2p::Connection c, std::shared_ptr<Origin> o, Executor ex)
      : conn(std::move(c)), origin(std::move(o)), executor(std::move(ex)) {}

  // Closes the whole connection and not just the stream at fault.
  void protocol_fault(std::string_view what) { conn.close(kCloseProtocol, what); }

  std::shared_ptr<Subscription::State> sub_of(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = subs.find(id);
    return it == subs.end() ? nullptr : it->second.lock();
  }
};

namespace {

using ImplPtr = std::shared_ptr<Session::Impl>;

// One group stream from the peer into its subscription.
asio::awaitable<void> read_group(ImplPtr s, p2p::RecvStream recv) {
  // A group stream carries its type, the subscription id and the group number, then frames, each
  // behind its size, until the stream ends.
  auto type = co_await need_varint(recv);
  if (!type) co_return;
  if (*type != kGroupStream) {
    s->protocol_fault("unknown stream");
    co_return;
  }
  auto id = co_await need_varint(recv);
  if (!id) co_return;
  auto group = co_await need_varint(recv);
  if (!group) co_return;
  auto sub = s->sub_of(*id);
  if (!sub) {
    // A subscription that ended meanwhile.
    recv.stop(0);
    co_return;
  }
  for (;;) {
    auto size = co_await read_varint(recv);
    // A clean end and a read error both just end this group; the session and the subscription go
    // on.
    if (!size || !*size) co_return;
    size_t max = 0;
    {
      std::lock_guard lock(sub->mu);
      max = sub->frame_max;
    }
    // Tested before the buffer is allocated. The limit depends on the track, since the catalog has
    // its own.
    if (**size > max) {
      s->protocol_fault("frame too long");
      co_return;
    }
    std::vector<uint8_t> bytes(**size);
    if (!bytes.empty()) {
      if (Status st = co_await recv.read_exact(std::span<uint8_t>(bytes)); !st) co_return;
    }
    sub->push(Frame{*group, std::move(bytes)});
  }
}

asio::awaitable<void> uni_loop(ImplPtr s) {
  for (;;) {
    auto recv = co_await s->conn.accept_uni();
    if (!recv) co_return;
    // Each stream gets its own task, so a slow group does not hold up the others. Groups can
    // therefore finish out of order, and the number in Frame tells where a frame belongs.
    s->tasks.spawn(s->executor, read_group(s, std::move(*recv)), "moq group");
  }
}

// Sends every frame of `feed` as a group of its own until the feed closes.
asio::awaitable<void> send_feed(ImplPtr s, uint64_t id, std::shared_ptr<TrackFeed> feed) {
  for (;;) {
    auto f = co_await feed->pop();
    if (!f) co_return;  // the feed ended
    auto send = co_await s->conn.open_uni();
    if (!send) co_return;
    // For id 2, group 5 and a 3-byte frame this is 00 02 05 03 and the three bytes.
    std::vector<uint8_t> out;
    put_varint(out, kGroupStream);
    put_varint(out, id);
    put_varint(out, f->group);
    put_varint(out, f->bytes.size());
    out.insert(out.end(), f->bytes.begin(), f->bytes.end());
    // Waiting here slows the loop to the pace of the connection. Frames meanwhile pile up in the
    // feed, where the bound drops the oldest, so a slow subscriber skips frames and does not delay
    // the writer.
    if (Status st = co_await send->write_all(std::span<const uint8_t>(out)); !st) co_return;
    (void)send->finish();  // fails only on a stream already broken, which the peer sees
  }
}

// Ends the feed once the subscriber finishes or resets its subscribe stream.
asio::awaitable<void> watch_unsubscribe(p2p::RecvStream recv, std::shared_ptr<TrackFeed> feed) {
  // The contents are thrown away; only the end of the stream matters.
  std::vector<uint8_t> sink(256);
  for (;;) {
    auto n = co_await recv.read_some(std::span<uint8_t>(sink));
    if (!n || *n == 0) break;
  }
  feed->end(Error::make(ErrorKind::kClosed, "подписка закрыта"));
}

asio::awaitable<void> serve_subscribe(ImplPtr s, p2p::BiStream bi) {
  // bi_loop counted this stream before starting the task; the destructor gives the place back on
  // whichever path the coroutine leaves.
  struct Count {
    ImplPtr s;
    ~Count() { --s->served; }
  } count{s};
  auto m = co_await read_message(bi.second);
  if (!m) co_return;
  Reader r{m->body};
  uint64_t id = r.varint();
  std::string broadcast = r.text();
  std::string track_name = r.text();
  (void)r.varint();  // priority: one track per session here
  if (m->type != kSubscribe || !r.ok) {
    s->protocol_fault("bad subscribe");
    co_return;
  }
  std::shared_ptr<Broadcast> b = s->origin->find(broadcast);
  std::shared_ptr<Track> track = b ? b->find(track_name) : nullptr;
  // An unknown track is a normal answer to the request, so the session stays open, unlike after a
  // malformed one.
  if (!track) {
    std::vector<uint8_t> body;
    put_varint(body, kNotFound);
    put_text(body, "трансляции нет");
    auto out = message(kSubscribeError, body);
    // The refusal is advice: the stream ends either way.
    (void)co_await bi.first.write_all(std::span<const uint8_t>(out));
    (void)bi.first.finish();  // fails only on a stream already broken, which the peer sees
    co_return;
  }
  auto ok = message(kSubscribeOk, {});
  if (Status st = co_await bi.first.write_all(std::span<const uint8_t>(ok)); !st) co_return;
  // The track keeps only a weak reference, so the feed lives through this coroutine and the
  // watcher started below.
  auto feed = std::make_shared<TrackFeed>();
  track->add_feed(feed);
  s->tasks.spawn(s->executor, watch_unsubscribe(std::move(bi.second), feed), "moq unsubscribe");
  co_await send_feed(s, id, feed);
  // Needed when send_feed stopped on a broken stream: the watcher may still hold the feed, and
  // ending it makes it refuse further frames.
  feed->end(Error::make(ErrorKind::kClosed, "подписка закрыта"));
  (void)bi.first.finish();  // fails only on a stream already broken, which the peer sees
}

asio::awaitable<void> bi_loop(ImplPtr s) {
  for (;;) {
    auto bi = co_await s->conn.accept_bi();
    if (!bi) co_return;
    // fetch_add returns the count before this stream, so with kSubscriptionsMax already served the
    // new one is refused. Its place is given back and both directions are aborted, while the
    // session carries on.
    if (s->served.fetch_add(1) >= kSubscriptionsMax) {
      --s->served;
      bi->first.reset(0);
      bi->second.stop(0);
      continue;
    }
    s->tasks.spawn(s->executor, serve_subscribe(s, std::move(*bi)), "moq subscribe");
  }
}

// The control stream ending ends the session.
asio::awaitable<void> watch_control(ImplPtr s) {
  if (!s->control) co_return;
  std::vector<uint8_t> sink(256);
  for (;;) {
    auto n = co_await s->control->second.read_some(std::span<uint8_t>(sink));
    if (!n || *n == 0) break;
  }
  // Reached on a clean end as well as on an error.
  s->conn.close(0, "session ended");
}

}  // namespace

Session::Session(p2p::Connection conn, std::shared_ptr<Origin> origin) : conn_(std::move(conn)) {
  (void)origin;
}

Session::~Session() {
  // The tasks hold the Impl themselves, so letting go of the session would not stop them.
  impl_->tasks.cancel_all();
  conn_.close(0, "session ended");
}

// The control stream must be in place first: watch_control returns at once without it and the end
// of the peer would go unnoticed.
void Session::start() {
  impl_->tasks.spawn(impl_->executor, uni_loop(impl_), "moq uni");
  impl_->tasks.spawn(impl_->executor, bi_loop(impl_), "moq bi");
  impl_->tasks.spawn(impl_->executor, watch_control(impl_), "moq control");
}

void Session::close(uint64_t code, std::string_view reason) { conn_.close(code, reason); }

namespace {

asio::awaitable<Result<p2p::BiStream>> setup_client(p2p::Connection c) {
  auto bi = co_await c.open_bi();
  if (!bi) co_return fail(std::move(bi).error());
  std::vector<uint8_t> body;
  // The client offers a list, here a count of 1 and then the version; the server answers with the
  // single version it accepted.
  put_varint(body, 1);
  put_varint(body, kVersion);
  auto out = message(kSetupClient, body);
  if (Status st = co_await bi->first.write_all(std::span<const uint8_t>(out)); !st) co_return fail(std::move(st).error());
  auto m = co_await read_message(bi->second);
  if (!m) co_return fail(std::move(m).error());
  Reader r{m->body};
  uint64_t v = r.varint();
  if (m->type != kSetupServer || !r.ok || v != kVersion) co_return fail(format_error("неверная установка сессии"));
  co_return std::move(*bi);
}

asio::awaitable<Result<p2p::BiStream>> setup_server(p2p::Connection c) {
  auto bi = co_await c.accept_bi();
  if (!bi) co_return fail(std::move(bi).error());
  auto m = co_await read_message(bi->second);
  if (!m) co_return fail(std::move(m).error());
  Reader r{m->body};
  uint64_t n = r.varint();
  bool ours = false;
  // At most 16 offered versions are looked at. After a match the short circuit reads no more: with
  // our version second of three, the third stays unread.
  for (uint64_t i = 0; r.ok && i < n && i < 16; ++i) ours = ours || r.varint() == kVersion;
  if (m->type != kSetupClient || !r.ok || !ours) co_return fail(format_error("неверная установка сессии"));
  std::vector<uint8_t> body;
  put_varint(body, kVersion);
  auto out = message(kSetupServer, body);
  if (Status st = co_await bi->first.write_all(std::span<const uint8_t>(out)); !st) co_return fail(std::move(st).error());
  co_return std::move(*bi);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Session>>> Session::establish(p2p::Connection conn,
                                                                     std::shared_ptr<Origin> origin, bool dialling) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Session> session(new Session(conn, origin));
  // Set before the setup can fail, because the destructor uses impl_ without a check.
  session->impl_ = std::make_shared<Impl>(conn, origin, ex);
  // An asio awaitable does not run until it is awaited, so the exchange starts inside with_timeout
  // and the limit covers all of it.
  asio::awaitable<Result<p2p::BiStream>> setup = dialling ? setup_client(conn) : setup_server(conn);
  auto bi = co_await with_timeout(std::move(setup), kSetupLimit);
  if (!bi) {
    conn.close(kCloseProtocol, "setup");
    co_return fail(std::move(bi).error());
  }
  session->impl_->control.emplace(std::move(*bi));
  session->start();
  co_return session;
}

// The dialling side opens the control stream and speaks first, while accept waits for it, so the
// two ends must take different roles.
asio::awaitable<Result<std::shared_ptr<Session>>> Session::connect(p2p::Connection conn,
                                                                   std::shared_ptr<Origin> origin) {
  return establish(std::move(conn), std::move(origin), true);
}

asio::awaitable<Result<std::shared_ptr<Session>>> Session::accept(p2p::Connection conn,
                                                                  std::shared_ptr<Origin> origin) {
  return establish(std::move(conn), std::move(origin), false);
}

asio::awaitable<Result<std::shared_ptr<Subscription>>> Session::subscribe(std::string broadcast, std::string track) {
  // The peer's reader refuses longer names and closes the connection as a protocol fault, so the
  // limit is checked here, where it costs only this call.
  if (broadcast.size() > kNameMax || track.size() > kNameMax) co_return fail(ErrorKind::kInvalid, "имя трансляции слишком длинное");
  auto state = std::make_shared<Subscription::State>();
  if (track == kCatalogTrack) state->frame_max = kCatalogMax;
  uint64_t id = 0;
  {
    // The id is registered before the request goes out. Groups travel on separate streams and may
    // overtake the answer, and read_group has to find the subscription by then.
    std::lock_guard lock(impl_->mu);
    id = impl_->next_id++;
    impl_->subs[id] = state;
  }
  // Takes the registration back on each failure below.
  auto forget = [impl = impl_, id] {
    std::lock_guard lock(impl->mu);
    impl->subs.erase(id);
  };
  auto bi = co_await conn_.open_bi();
  if (!bi) {
    forget();
    co_return fail(std::move(bi).error());
  }
  std::vector<uint8_t> body;
  put_varint(body, id);
  put_text(body, broadcast);
  put_text(body, track);
  put_varint(body, 0);
  auto out = message(kSubscribe, body);
  if (Status st = co_await bi->first.write_all(std::span<const uint8_t>(out)); !st) {
    forget();
    co_return fail(std::move(st).error());
  }
  auto m = co_await with_timeout(read_message(bi->second), kSetupLimit);
  if (!m || (m->type != kSubscribeOk && m->type != kSubscribeError)) {
    forget();
    if (!m) co_return fail(std::move(m).error());
    co_return fail(format_error("неверный ответ на подписку"));
  }
  if (m->type == kSubscribeError) {
    forget();
    Reader r{m->body};
    // The code is not needed; a body too short shows in r.ok below.
    (void)r.varint();
    std::string reason = r.text();
    // The peer's text is passed as an argument and not as the format, so braces in it have no
    // effect.
    co_return fail(ErrorKind::kNotFound, "{}", r.ok ? reason : std::string("подписка отклонена"));
  }
  {
    std::lock_guard lock(state->mu);
    // From here on, destroying the Subscription finishes this stream, which the publisher sees as
    // the end of the subscription.
    state->control.emplace(std::move(bi->first));
  }
  // The publisher ending the subscribe stream ends the subscription.
  auto watch = [](std::shared_ptr<Subscription::State> st, p2p::RecvStream recv) -> asio::awaitable<void> {
    std::vector<uint8_t> sink(256);
    for (;;) {
      auto n = co_await recv.read_some(std::span<uint8_t>(sink));
      if (!n || *n == 0) break;
    }
    st->end(Error::make(ErrorKind::kClosed, "трансляция закончилась"));
  };
  // The lambda captures nothing and takes its state as parameters, which are kept in the coroutine
  // frame; captures would be gone once this function returns.
  impl_->tasks.spawn(impl_->executor, watch(state, std::move(bi->second)), "moq subscription");
  co_return std::make_shared<Subscription>(state);
}

}  // namespace korvel::moq
