#include "platform/p2p/dht.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <map>
#include <mutex>

#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "base/codec.h"
#include "base/logging.h"
#include "base/runtime.h"
#include "platform/p2p/dht_session.h"
#include "platform/p2p/discovery_internal.h"

#ifndef KORVEL_DEFAULT_DHT_BOOTSTRAP
#define KORVEL_DEFAULT_DHT_BOOTSTRAP "router.bittorrent.com:6881,dht.libtorrent.org:25401"
#endif

namespace korvel::p2p {
namespace {

constexpr std::string_view kLogOrigin = "korvel_p2p::dht";

// Beside libtorrent's walk, a put or get asks the nodes of its own routing table nearest
// to the item directly (BEP 44 stores an item on the k = 8 nearest nodes). The walk ends
// only once every node it asked has answered or timed out, about 15 s for each node that
// left (a restarted device's earlier session stays in the others' tables for long); the
// direct answers let a put or get end as soon as they settle it. The walk goes on behind
// them, so the item still reaches the nearest nodes of the whole DHT.
constexpr std::size_t kNearNodes = 8;
constexpr std::size_t kNearMaxAsked = 3 * kNearNodes;
// A put is done once this many nodes took the item (or every node asked, when fewer).
constexpr int kPutEnough = 3;
// A node asked directly answers within this on a working network; once it has passed, a
// get ends with the newest item the nodes that answered hold.
constexpr std::chrono::milliseconds kNearAnswerWindow{1000};
// A put or get first waits until the table holds this many nodes, or has stopped growing
// for kReadyStill polls kReadyPoll apart (a small DHT), or the first walk has ended, so
// that its direct questions go to the item's nearest nodes.
constexpr std::size_t kReadyNodes = kNearNodes;
constexpr int kReadyStill = 5;
constexpr std::chrono::milliseconds kReadyPoll{50};

// "host:port" or "[v6]:port" with a port 1…65535 (0 allowed where `any_port`); the host
// has no characters that would split libtorrent's lists.
Result<std::pair<std::string, uint16_t>> parse_host_port(std::string_view text, bool any_port) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return fail(ErrorKind::kInvalid, "неверный адрес узла DHT «{}»", text);
  }
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.starts_with('[') != host.ends_with(']')) {
    return fail(ErrorKind::kInvalid, "неверный адрес узла DHT «{}»", text);
  }
  for (unsigned char c : host) {
    if (c <= 0x20 || c == ',' || c == 0x7f) {
      return fail(ErrorKind::kInvalid, "неверный адрес узла DHT «{}»", text);
    }
  }
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || ptr != port.data() + port.size() || p > 65535 || (p == 0 && !any_port)) {
    return fail(ErrorKind::kInvalid, "неверный порт узла DHT «{}»", text);
  }
  return std::pair<std::string, uint16_t>(std::string(host), static_cast<uint16_t>(p));
}

internal::DhtKey key_bytes(const NodeId& id) {
  internal::DhtKey k;
  std::memcpy(k.data(), id.bytes().data(), k.size());
  return k;
}

// A OneShot of a Result, waited for with a limit: the timeout may sit on either level.
template <typename T>
Result<T> flatten(Result<Result<T>> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

// Removes a waiter from its map when the wait ends, also by cancellation.
template <typename Map>
struct Unregister {
  std::mutex& mu;
  Map& map;
  typename Map::mapped_type waiter;
  ~Unregister() {
    std::lock_guard lock(mu);
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it->second == waiter) {
        map.erase(it);
        break;
      }
    }
  }
};

}  // namespace

std::vector<std::string> default_dht_bootstrap() {
  if (const char* v = std::getenv("KORVEL_DHT_BOOTSTRAP")) return internal::split_list(v);
  return internal::split_list(KORVEL_DEFAULT_DHT_BOOTSTRAP);
}

struct GetWaiter {
  std::optional<DhtItem> best;  // under State::mu
  OneShot<Result<DhtItem>> done;
};

// One put or get's direct questions to the nodes nearest to its item. All under State::mu.
struct NearAsk {
  NodeId id;
  internal::DhtTarget target{};
  std::shared_ptr<GetWaiter> get;             // set for a get
  std::shared_ptr<OneShot<Result<int>>> put;  // set for a put, with what it stores:
  std::optional<SecretKey> key;
  std::string value;
  std::int64_t seq = 0;
  // Every node asked, nearest first. An answer that names a nearer node than the
  // kNearNodes-th of them gets that node asked too (one more hop), up to kNearMaxAsked
  // nodes; past that, the nodes asked are not known to be the item's nearest.
  std::vector<internal::DhtTarget> asked;
  bool nearer_unasked = false;
  int gets_in_flight = 0;  // asked, neither answered nor past kNearAnswerWindow
  int gets_open = 0;       // asked, not ended (answered, refused or given up by libtorrent)
  int gets_answered = 0;
  int puts_sent = 0, puts_ended = 0, took = 0;
};

// What a direct question's answer belongs to.
struct NearQuestion {
  std::shared_ptr<NearAsk> ask;
  internal::DhtNode node;
  bool is_put = false;
  bool late = false;  // a get past kNearAnswerWindow: no longer waited for
};

bool nearer(const internal::DhtTarget& target, const internal::DhtTarget& a, const internal::DhtTarget& b) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    auto da = static_cast<uint8_t>(a[i] ^ target[i]), db = static_cast<uint8_t>(b[i] ^ target[i]);
    if (da != db) return da < db;
  }
  return false;
}

struct Dht::State {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}

  asio::strand<asio::any_io_executor> strand;
  std::chrono::milliseconds timeout{10000};
  std::atomic<bool> drain_posted{false};

  std::mutex mu;  // guards everything below; never held while awaiting
  std::unique_ptr<internal::DhtSession> session;
  std::optional<SocketAddr> listening;
  std::vector<std::shared_ptr<OneShot<SocketAddr>>> listen_waiters;
  std::multimap<NodeId, std::shared_ptr<GetWaiter>> gets;
  std::multimap<NodeId, std::shared_ptr<OneShot<Result<int>>>> puts;
  std::vector<std::shared_ptr<OneShot<std::size_t>>> stats_waiters;
  OneShot<bool> bootstrapped;  // the first walk from the bootstrap nodes has ended
  std::vector<std::shared_ptr<NearAsk>> near_waiting;  // for the routing table's nodes
  std::map<std::uint64_t, NearQuestion> near_questions;  // by tag
  std::uint64_t next_tag = 1;
  std::weak_ptr<State> weak_self;
  internal::DhtTarget own_id{};  // the session's DHT id, once a routing table came

  void on_event(const internal::DhtEvent& e);  // REQUIRES: mu held
  // Starts the direct questions of `ask` (REQUIRES: mu held, session set).
  void near_start(std::shared_ptr<NearAsk> ask);
  void near_ask(const std::shared_ptr<NearAsk>& ask, const internal::DhtNode& node);
  void near_answer(NearQuestion& q, const internal::DhtEvent& e);
  void near_late(std::uint64_t tag);
  static void near_settle(NearAsk& ask);
  static void drain(const std::weak_ptr<State>& weak);
};

void Dht::State::drain(const std::weak_ptr<State>& weak) {
  auto s = weak.lock();
  if (!s) return;
  s->drain_posted = false;
  std::lock_guard lock(s->mu);
  if (!s->session) return;
  for (const auto& e : s->session->pop_events()) s->on_event(e);
}

void Dht::State::near_start(std::shared_ptr<NearAsk> ask) {
  ask->target = internal::DhtSession::target_of(key_bytes(ask->id), std::string(kDhtSalt));
  near_waiting.push_back(std::move(ask));
  session->live_nodes();  // the first table that comes serves every ask waiting
}

void Dht::State::near_ask(const std::shared_ptr<NearAsk>& ask, const internal::DhtNode& node) {
  const std::uint64_t tag = next_tag++;
  near_questions.emplace(tag, NearQuestion{ask, node, false, false});
  auto at = std::lower_bound(ask->asked.begin(), ask->asked.end(), node.id,
                             [&](const auto& a, const auto& b) { return nearer(ask->target, a, b); });
  ask->asked.insert(at, node.id);
  ++ask->gets_in_flight;
  ++ask->gets_open;
  session->direct_get(node, ask->target, tag);
  auto timer = std::make_shared<asio::steady_timer>(strand, kNearAnswerWindow);
  timer->async_wait([weak = weak_self, timer, tag](std::error_code) {
    if (auto st = weak.lock()) {
      std::lock_guard lock(st->mu);
      st->near_late(tag);
    }
  });
}

void Dht::State::near_late(std::uint64_t tag) {
  auto it = near_questions.find(tag);
  if (it == near_questions.end() || it->second.late) return;
  it->second.late = true;
  --it->second.ask->gets_in_flight;
  near_settle(*it->second.ask);
}

void Dht::State::near_settle(NearAsk& ask) {
  if (ask.get) {
    if (ask.gets_in_flight > 0) return;
    if (ask.get->best) {
      ask.get->done.set(*ask.get->best);
    } else if (ask.gets_answered > 0 && !ask.nearer_unasked) {
      ask.get->done.set(std::unexpected(Error(ErrorKind::kNotFound, "в DHT нет записи узла")));
    }
    return;
  }
  if (!ask.put || ask.took == 0) return;
  const bool all_ended = ask.gets_open == 0 && ask.puts_ended == ask.puts_sent;
  if (ask.took >= std::min<int>(kPutEnough, static_cast<int>(ask.asked.size())) || all_ended) ask.put->set(ask.took);
}

void Dht::State::near_answer(NearQuestion& q, const internal::DhtEvent& e) {
  const std::shared_ptr<NearAsk> ask = q.ask;
  if (q.is_put) {
    ++ask->puts_ended;
    if (e.answered) ++ask->took;
    near_settle(*ask);
    return;
  }
  --ask->gets_open;
  if (!q.late) --ask->gets_in_flight;
  if (e.answered) ++ask->gets_answered;
  for (const auto& n : e.nodes) {
    if (n.id == own_id || std::find(ask->asked.begin(), ask->asked.end(), n.id) != ask->asked.end()) continue;
    const bool near = ask->asked.size() < kNearNodes || nearer(ask->target, n.id, ask->asked[kNearNodes - 1]);
    if (!near) continue;
    if (ask->asked.size() < kNearMaxAsked) {
      near_ask(ask, n);
    } else {
      ask->nearer_unasked = true;
    }
  }
  // The node's item counts only with a valid signature of the key it is stored under.
  std::optional<DhtItem> item;
  if (e.answered && e.has_value) {
    const std::string signed_bytes = internal::DhtSession::signed_bytes(std::string(kDhtSalt), e.seq, e.value);
    if (verify_signature(ask->id, as_bytes(signed_bytes), e.sig)) item = DhtItem{e.value, e.seq};
  }
  if (ask->get) {
    if (item && (!ask->get->best || item->seq > ask->get->best->seq)) ask->get->best = item;
  } else if (e.answered && !e.token.empty()) {
    // Stored above what the node holds, as libtorrent's own put does.
    std::int64_t seq = ask->seq;
    if (item && item->seq >= seq) seq = item->seq + 1;
    const std::string bytes = internal::DhtSession::signed_bytes(std::string(kDhtSalt), seq, ask->value);
    internal::DhtSignature sig = ask->key->sign(as_bytes(bytes));
    const std::uint64_t tag = next_tag++;
    near_questions.emplace(tag, NearQuestion{ask, q.node, true, false});
    ++ask->puts_sent;
    session->direct_put(q.node, key_bytes(ask->id), std::string(kDhtSalt), ask->value, seq, sig, e.token, tag);
  }
  near_settle(*ask);
}

void Dht::State::on_event(const internal::DhtEvent& e) {
  using Kind = internal::DhtEvent::Kind;
  std::optional<NodeId> id;
  if (e.kind == Kind::kItem || e.kind == Kind::kPut) {
    if (e.salt != kDhtSalt) return;
    auto parsed = NodeId::from_bytes(e.key);
    if (!parsed) return;
    id = *parsed;
  }
  switch (e.kind) {
    case Kind::kItem: {
      std::optional<DhtItem> item;
      if (e.has_value) item = DhtItem{e.value, e.seq};
      auto [from, to] = gets.equal_range(*id);
      for (auto it = from; it != to; ++it) {
        GetWaiter& w = *it->second;
        if (item && (!w.best || item->seq > w.best->seq)) w.best = item;
        if (!e.authoritative) continue;
        if (w.best) {
          w.done.set(*w.best);
        } else {
          w.done.set(std::unexpected(Error(ErrorKind::kNotFound, "в DHT нет записи узла")));
        }
      }
      break;
    }
    case Kind::kPut: {
      lib_log(LogLevel::kDebug, kLogOrigin, "DHT: запись сохранена",
              {{"id", id->short_hex()}, {"nodes", std::to_string(e.count)}});
      auto [from, to] = puts.equal_range(*id);
      for (auto it = from; it != to; ++it) it->second->set(e.count);
      break;
    }
    case Kind::kListening: {
      std::error_code ec;
      auto addr = asio::ip::make_address(e.address, ec);
      if (ec) return;
      listening = SocketAddr(addr, static_cast<uint16_t>(e.port));
      for (auto& w : listen_waiters) w->set(*listening);
      listen_waiters.clear();
      break;
    }
    case Kind::kListenFailed:
      lib_log(LogLevel::kWarn, kLogOrigin, "DHT не слушает адрес", {{"error", e.address}});
      break;
    case Kind::kBootstrapped:
      lib_log(LogLevel::kDebug, kLogOrigin, "DHT: начальный обход узлов закончен", {});
      bootstrapped.set(true);
      break;
    case Kind::kStats:
      for (auto& w : stats_waiters) w->set(static_cast<std::size_t>(e.count));
      stats_waiters.clear();
      break;
    case Kind::kLiveNodes: {
      own_id = e.own_id;
      auto waiting = std::move(near_waiting);
      near_waiting.clear();
      for (auto& ask : waiting) {
        std::vector<internal::DhtNode> nodes = e.nodes;
        std::sort(nodes.begin(), nodes.end(),
                  [&](const auto& a, const auto& b) { return nearer(ask->target, a.id, b.id); });
        if (nodes.size() > kNearNodes) nodes.resize(kNearNodes);
        for (const auto& n : nodes) near_ask(ask, n);
      }
      break;
    }
    case Kind::kDirect: {
      auto it = near_questions.find(e.tag);
      if (it == near_questions.end()) return;
      NearQuestion q = std::move(it->second);
      near_questions.erase(it);
      if (session) near_answer(q, e);
      break;
    }
  }
}

Dht::Dht(std::shared_ptr<State> s) : s_(std::move(s)) {}

Result<std::shared_ptr<Dht>> Dht::start(asio::any_io_executor ex, DhtOptions options) {
  if (options.listen.empty()) {
    bool local = !options.bootstrap.empty();
    for (const auto& b : options.bootstrap) {
      auto hp = parse_host_port(b, false);
      std::error_code ec;
      std::string host = hp ? hp->first : std::string();
      if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
      auto ip = asio::ip::make_address(host, ec);
      if (ec || !ip.is_loopback()) local = false;
    }
    options.listen = local ? "127.0.0.1:0" : "0.0.0.0:0";
  }
  auto listen = TRY(parse_host_port(options.listen, true));
  std::string host = listen.first;
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  std::error_code ec;
  asio::ip::address listen_ip = asio::ip::make_address(host, ec);
  if (ec) return fail(ErrorKind::kInvalid, "неверный адрес DHT «{}»", options.listen);
  std::string bootstrap;
  for (const auto& b : options.bootstrap) {
    auto hp = TRY(parse_host_port(b, false));
    if (!bootstrap.empty()) bootstrap += ',';
    bootstrap += fmt::format("{}:{}", hp.first, hp.second);
  }

  internal::DhtSessionSettings settings;
  for (const auto& n : options.nodes) {
    auto hp = TRY(parse_host_port(n, false));
    std::string host = hp.first;
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    settings.nodes.emplace_back(std::move(host), hp.second);
  }
  settings.listen = options.listen;
  settings.bootstrap = std::move(bootstrap);
  settings.loopback = listen_ip.is_loopback();
  auto s = std::make_shared<State>(ex);
  s->weak_self = s;
  s->timeout = options.timeout;
  if (options.bootstrap.empty()) s->bootstrapped.set(true);  // no walk to wait for
  std::weak_ptr<State> weak = s;
  // Called on libtorrent's thread: it must not call back into the session, so it only
  // schedules a drain on our strand (once until that drain runs).
  auto session = internal::DhtSession::create(settings, [weak] {
    auto st = weak.lock();
    if (!st || st->drain_posted.exchange(true)) return;
    asio::post(st->strand, [weak] { State::drain(weak); });
  });
  if (!session) return fail(session.error());
  {
    std::lock_guard lock(s->mu);
    s->session = std::move(*session);
  }
  asio::post(s->strand, [weak] { State::drain(weak); });  // alerts raised before the session was kept
  return std::make_shared<Dht>(std::move(s));
}

Dht::~Dht() {
  std::unique_ptr<internal::DhtSession> session;
  {
    std::lock_guard lock(s_->mu);
    session = std::move(s_->session);
  }
}

std::shared_ptr<Dht> start_discovery_dht(asio::any_io_executor ex) {
  auto dht = Dht::start(std::move(ex));
  if (!dht) {
    lib_log(LogLevel::kWarn, kLogOrigin, "DHT не запущена", {{"error", dht.error().long_text()}});
    return nullptr;
  }
  return std::move(*dht);
}

asio::awaitable<Result<SocketAddr>> Dht::wait_listening(std::chrono::milliseconds timeout) {
  auto s = s_;
  auto w = std::make_shared<OneShot<SocketAddr>>();
  {
    std::lock_guard lock(s->mu);
    if (s->listening) co_return *s->listening;
    s->listen_waiters.push_back(w);
  }
  Result<SocketAddr> r = co_await w->wait_for(timeout);
  if (!r) co_return fail(r.error().wrap("DHT не слушает адрес"));
  co_return r;
}

asio::awaitable<Result<std::size_t>> Dht::node_count() {
  auto s = s_;
  auto w = std::make_shared<OneShot<std::size_t>>();
  {
    std::lock_guard lock(s->mu);
    if (!s->session) co_return fail(ErrorKind::kClosed, "DHT остановлена");
    s->stats_waiters.push_back(w);
    s->session->post_stats();
  }
  co_return co_await w->wait_for(s->timeout);
}

asio::awaitable<void> Dht::ready() {
  auto s = s_;
  const auto end = std::chrono::steady_clock::now() + s->timeout;
  std::size_t last = 0;
  int still = 0;  // polls in a row that found the same number of nodes
  while (!s->bootstrapped.is_set() && std::chrono::steady_clock::now() < end) {
    auto n = co_await node_count();
    if (n && *n >= kReadyNodes) co_return;
    if (n && *n > 0 && *n == last && ++still >= kReadyStill) co_return;
    if (n && *n != last) {
      last = *n;
      still = 0;
    }
    // Bootstrapped or a poll gone: the table is looked at again either way.
    (void)co_await s->bootstrapped.wait_for(kReadyPoll);
  }
}

asio::awaitable<Status> Dht::put(const SecretKey& key, std::string value, std::int64_t seq) {
  auto s = s_;
  if (value.size() > kDhtValueMax) {
    co_return fail(ErrorKind::kLimit, "значение для DHT больше {} байт", kDhtValueMax);
  }
  NodeId id = key.public_key();
  co_await ready();
  auto w = std::make_shared<OneShot<Result<int>>>();
  {
    std::lock_guard lock(s->mu);
    if (!s->session) co_return fail(ErrorKind::kClosed, "DHT остановлена");
    s->puts.emplace(id, w);
    auto ask = std::make_shared<NearAsk>();
    ask->id = id;
    ask->put = w;
    ask->key = key;
    ask->value = value;
    ask->seq = seq;
    s->near_start(std::move(ask));
    s->session->put(key_bytes(id), std::string(kDhtSalt), std::move(value), seq,
                    [key](const std::string& bytes) { return key.sign(as_bytes(bytes)); });
  }
  Unregister<decltype(s->puts)> unregister{s->mu, s->puts, w};
  Result<int> r = flatten(co_await w->wait_for(s->timeout));
  if (!r && r.error().is(ErrorKind::kTimeout)) co_return fail(ErrorKind::kTimeout, "DHT не ответила вовремя");
  if (!r) co_return fail(r.error());
  if (*r <= 0) co_return fail(ErrorKind::kNotFound, "ни один узел DHT не принял запись");
  co_return Status{};
}

asio::awaitable<Result<DhtItem>> Dht::get(const NodeId& id) {
  auto s = s_;
  co_await ready();
  auto w = std::make_shared<GetWaiter>();
  {
    std::lock_guard lock(s->mu);
    if (!s->session) co_return fail(ErrorKind::kClosed, "DHT остановлена");
    s->gets.emplace(id, w);
    auto ask = std::make_shared<NearAsk>();
    ask->id = id;
    ask->get = w;
    s->near_start(std::move(ask));
    s->session->get(key_bytes(id), std::string(kDhtSalt));
  }
  Unregister<decltype(s->gets)> unregister{s->mu, s->gets, w};
  Result<DhtItem> r = flatten(co_await w->done.wait_for(s->timeout));
  std::optional<DhtItem> best;
  {
    std::lock_guard lock(s->mu);
    best = w->best;
  }
  if (r || !r.error().is(ErrorKind::kTimeout)) co_return r;
  if (best) co_return std::move(*best);
  co_return fail(ErrorKind::kTimeout, "DHT не ответила вовремя");
}

}  // namespace korvel::p2p
