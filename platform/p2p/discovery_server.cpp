/*
 * Keeps signed node records in memory and serves them over HTTP or HTTPS. listen spawns an accept
 * loop, which spawns one task per connection; that task reads a request, passes it through
 * respond_to to State::handle, writes the answer and ends. The tasks share State: a mutex guards
 * the record map, while an atomic counter and a notification hold back accepting when too many
 * connections are open. Records are checked before they are stored, and expired ones are removed
 * when they are come across or when room is needed.
 */
#include "platform/p2p/discovery_server.h"

#include <atomic>
#include <map>
#include <tuple>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>

#include "base/logging.h"
#include "base/runtime.h"
#include "platform/p2p/discovery.h"
#include "platform/p2p/discovery_http.h"

namespace korvel::p2p {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One node's current record, with the fields needed for ordering and expiry pulled out so that
// they needn't be parsed again.
struct Stored {
  std::uint64_t seq = 0;
  std::int64_t expires_ms = 0;
  std::string text;  // as the node sent it: the signature covers these bytes' members
};

HttpAnswer answer(int status, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

}  // namespace



// Held by shared_ptr so that connection tasks can outlive the server object. `mu` guards
// `records`; `active` and `stopped` are atomics used without it.
struct DiscoveryServer::State {
  DiscoveryServerOptions options;
  std::shared_ptr<Clock> clock;
  mutable std::mutex mu;
  std::map<NodeId, Stored> records;
  std::atomic<std::size_t> active{0};
  Notify slot_free;
  std::atomic<bool> stopped{false};

  HttpAnswer handle(std::string_view method, std::string_view target, std::string_view body);

  // Call with `mu` held. A record is gone from the very millisecond it expires. erase returns the
  // next iterator, which keeps the loop valid after a removal.
  void sweep_locked(std::int64_t now) {
    for (auto it = records.begin(); it != records.end();) {
      it = now >= it->second.expires_ms ? records.erase(it) : std::next(it);
    }
  }
};

DiscoveryServer::DiscoveryServer(DiscoveryServerOptions options)
    : s_(std::make_shared<State>()), tasks_(std::make_unique<TaskSet>()) {
  // The clock is read out of `options` before the next line moves from it.
  s_->clock = options.clock ? options.clock : default_clock();
  s_->options = std::move(options);
}

DiscoveryServer::~DiscoveryServer() { stop(); }

std::size_t DiscoveryServer::record_count() const {
  std::int64_t now = s_->clock->unix_ms();
  std::lock_guard lock(s_->mu);
  // Sweeps first, so the count leaves out records that expired but were not yet removed.
  s_->sweep_locked(now);
  return s_->records.size();
}

HttpAnswer DiscoveryServer::handle(std::string_view method, std::string_view target,
                                   std::string_view body) {
  return s_->handle(method, target, body);
}

// Answers a target already stripped of the base path. The path and id are checked before the
// method, so an unknown path gives 404 whatever the method, and 405 appears only for a well-formed
// node address.
HttpAnswer DiscoveryServer::State::handle(std::string_view method, std::string_view target,
                                          std::string_view body) {
  constexpr std::string_view kPrefix = "/node/";
  if (!target.starts_with(kPrefix)) return answer(404, "нет такого адреса");
  auto id = NodeId::parse(target.substr(kPrefix.size()));
  if (!id) return answer(404, "неверный ключ узла");
  std::int64_t now = clock->unix_ms();

  if (method == "GET") {
    std::lock_guard lock(mu);
    auto it = records.find(*id);
    if (it == records.end()) return answer(404, "узел не найден");
    if (now >= it->second.expires_ms) {
      records.erase(it);
      return answer(404, "узел не найден");
    }
    HttpAnswer a = answer(200, it->second.text);
    a.content_type = "application/json";
    return a;
  }
  if (method != "PUT") return answer(405, "метод не поддерживается");

  // Parsing and the signature check run before the lock is taken, so a slow check doesn't hold up
  // other requests.
  auto rec = AddressRecord::parse_verified(body, *id, now);
  if (!rec) return answer(rec.error().is(ErrorKind::kLimit) ? 413 : 400, rec.error().long_text());
  // ts is in milliseconds and ttl in seconds: ts 1000000 with ttl 60 expires at 1060000.
  Stored st{rec->seq, rec->ts_ms + static_cast<std::int64_t>(rec->ttl.count()) * 1000,
            std::string(body)};
  std::lock_guard lock(mu);
  auto it = records.find(*id);
  // Only a live record can refuse a new one; once it has expired, a record with a lower seq is
  // accepted too.
  if (it != records.end() && now < it->second.expires_ms) {
    if (st.seq < it->second.seq) return answer(409, "запись старее сохранённой");
    if (st.seq == it->second.seq) {
      // Repeating the same PUT succeeds, so a client that lost the answer can retry. Different
      // text under the same seq is a conflict, as nothing tells which is newer.
      if (st.text == it->second.text) return answer(200, "");
      return answer(409, "другая запись с тем же номером");
    }
  }
  // The limit concerns new nodes only; an update replaces its own entry even when the store is
  // full. The full sweep is put off until space is short.
  if (it == records.end() && records.size() >= options.max_records) {
    sweep_locked(now);
    if (records.size() >= options.max_records) return answer(503, "хранилище заполнено");
  }
  records.insert_or_assign(*id, std::move(st));
  return answer(200, "");
}

namespace {

// Turns a parsed request, or the error from reading it, into the complete response text. A size
// error becomes 413 and other read errors 400.
std::string respond_to(DiscoveryServer::State& st, const Result<http::Message>& request, std::string_view base_path) {
  HttpAnswer a;
  if (!request) {
    a = answer(request.error().is(ErrorKind::kLimit) ? 413 : 400, request.error().message());
  } else {
    std::string_view line = request->start_line;
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = line.rfind(' ');
    // "GET /node/ab HTTP/1.1" has its spaces at 3 and 12, so the target is the 8 characters from
    // 4. A line with a single space has sp1 equal to sp2 and is refused.
    if (sp1 == std::string_view::npos || sp2 <= sp1 || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
      a = answer(400, "неверная строка запроса");
    } else {
      std::string_view method = line.substr(0, sp1);
      std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      // The base must end at a path boundary: with "/disc", "/disc/node/x" passes on "/node/x",
      // while "/discnode/x" gets 404.
      if (!target.starts_with(base_path) ||
          (target.size() > base_path.size() && target[base_path.size()] != '/')) {
        a = answer(404, "нет такого адреса");
      } else {
        a = st.handle(method, target.substr(base_path.size()), request->body);
      }
    }
  }
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      a.status, http::reason_phrase(a.status), a.content_type, a.body.size());
  out += a.body;
  return out;
}

template <typename Stream>
asio::awaitable<Status> serve_request(Stream& stream, DiscoveryServer::State* server, std::string base_path) {
  http::Limits limits;
  limits.max_head = 8192;
  limits.max_body = kRecordMaxBytes;
  auto m = co_await http::read_message(stream, limits);
  // Malformed and oversized requests go on to respond_to and get an answer; only a failed stream
  // ends silently.
  if (!m && m.error().is(ErrorKind::kIo)) co_return Status{};  // the client went away
  std::string out = respond_to(*server, m, base_path);
  co_return co_await http::write_all(stream, out);
}

asio::awaitable<Status> serve_connection(std::shared_ptr<DiscoveryServer::State> s,
                                         asio::ip::tcp::socket sock,
                                         std::string base_path, asio::ssl::context* tls) {
  // Gives the slot back however the coroutine ends, cancellation included. Without it the accept
  // loop would in time wait forever for a free slot.
  struct Release {
    DiscoveryServer::State* s;
    ~Release() {
      s->active.fetch_sub(1);
      s->slot_free.notify_one();
    }
  } release{s.get()};
  if (!tls) {
    auto r = co_await with_timeout(serve_request(sock, s.get(), base_path),
                                   s->options.request_timeout);
    (void)r;  // a slow or broken client is simply dropped
    co_return Status{};
  }
  http::TlsStream stream(std::move(sock), *tls);
  std::error_code ec;
  std::tie(ec) = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) co_return Status{};
  auto r = co_await with_timeout(serve_request(stream, s.get(), base_path),
                                 s->options.request_timeout);
  // The TLS closing exchange is skipped after a timeout or stream error, when the peer may no
  // longer be responding.
  if (r) {
    std::tie(ec) = co_await stream.async_shutdown(kTuple);
  }
  co_return Status{};
}

asio::awaitable<void> accept_loop(std::shared_ptr<DiscoveryServer::State> s, TaskSet* tasks,
                                  asio::ip::tcp::acceptor acceptor, std::string base_path,
                                  asio::ssl::context* tls) {
  auto ex = acceptor.get_executor();
  while (!s->stopped) {
    while (s->active.load() >= s->options.max_connections) co_await s->slot_free.wait();
    std::error_code ec;
    asio::ip::tcp::socket sock(ex);
    std::tie(ec, sock) = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      co_await sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Counted before the task is spawned, so the loop's next check already includes this
    // connection; Release in serve_connection takes it off again.
    s->active.fetch_add(1);
    tasks->spawn(ex, serve_connection(s, std::move(sock), base_path, tls),
                   "поиск: запрос");
  }
}

}  // namespace

// Opens the port and returns while accepting goes on in the background. `tls` is null for plain
// HTTP; otherwise it is kept as a pointer, so the context must outlive the accept loop and its
// connections.
Result<asio::ip::tcp::endpoint> DiscoveryServer::listen(asio::any_io_executor ex,
                                                        asio::ip::tcp::endpoint addr,
                                                        std::string base_path,
                                                        asio::ssl::context* tls) {
  while (base_path.ends_with('/')) base_path.pop_back();
  asio::ip::tcp::acceptor acceptor(ex);
  std::error_code ec;
  acceptor.open(addr.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(addr, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail(Error::from_errno(ec.value(), fmt::format("сервер поиска не слушает {}:{}",
                                                         addr.address().to_string(), addr.port())));
  }
  // Asked back from the socket because port 0 lets the system choose, and the caller needs the
  // real number.
  auto bound = acceptor.local_endpoint(ec);
  if (ec) return fail(Error::from_errno(ec.value(), "сервер поиска не слушает"));
  // Must precede the spawn: after an earlier stop() the loop would otherwise see the flag and end
  // at once.
  s_->stopped = false;
  tasks_->spawn(ex, accept_loop(s_, tasks_.get(), std::move(acceptor), std::move(base_path), tls),
                  "поиск: приём");
  return bound;
}

void DiscoveryServer::stop() {
  s_->stopped = true;
  tasks_->cancel_all();  // the tasks keep only the state, which outlives this object
}

std::string DiscoveryServer::respond(const Result<http::Message>& request, std::string_view base_path) {
  return respond_to(*s_, request, base_path);
}

}  // namespace korvel::p2p
