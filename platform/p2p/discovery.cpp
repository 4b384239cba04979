#include "platform/p2p/discovery.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>
#include <tuple>
#include <mutex>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/codec.h"
#include "base/json.h"
#include "base/runtime.h"
#include "platform/p2p/discovery_http.h"

namespace korvel::p2p {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kSeenMax = 4096;  // nodes whose highest seq a client remembers

// "ip:port" or "[v6]:port".
Result<SocketAddr> parse_socket_addr(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    std::size_t end = text.find("]:");
    if (end == std::string_view::npos) return fail(ErrorKind::kParse, "неверный адрес «{}»", text);
    host = text.substr(1, end - 1);
    port = text.substr(end + 2);
  } else {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return fail(ErrorKind::kParse, "неверный адрес «{}»", text);
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || ptr != port.data() + port.size() || port.empty() || p == 0 ||
      p > 65535) {
    return fail(ErrorKind::kParse, "неверный порт в адресе «{}»", text);
  }
  std::error_code aec;
  asio::ip::address ip = asio::ip::make_address(std::string(host), aec);
  if (aec || (text.starts_with('[') != ip.is_v6()) || ip.is_unspecified()) {
    return fail(ErrorKind::kParse, "неверный адрес «{}»", text);
  }
  return SocketAddr(ip, static_cast<uint16_t>(p));
}

json::Json unsigned_json(const AddressRecord& r) {
  json::Json j = json::Json::object();
  j["v"] = 1;
  j["id"] = r.addr.id.to_hex();
  if (r.addr.relay_url) j["relay"] = *r.addr.relay_url;
  json::Json addrs = json::Json::array();
  for (const auto& a : r.addr.direct) addrs.push_back(socket_addr_text(a));
  j["addrs"] = std::move(addrs);
  j["seq"] = r.seq;
  j["ts"] = r.ts_ms;
  j["ttl"] = static_cast<uint64_t>(r.ttl.count());
  return j;
}

std::string signing_input(const json::Json& unsigned_record) {
  std::string out(kDiscoverySignContext);
  out += json::dump_canonical(unsigned_record);
  return out;
}

// A bounded, printable copy of a text the server sent, for an error message.
std::string server_text(std::string_view body) {
  std::string out;
  for (unsigned char c : body.substr(0, 200)) out += (c < 0x20 || c == 0x7f) ? ' ' : char(c);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Records

AddressRecord AddressRecord::make(const SecretKey& key, NodeAddr addr, std::uint64_t seq,
                                  std::int64_t ts_ms, std::chrono::seconds ttl) {
  AddressRecord r;
  addr.id = key.public_key();
  if (addr.direct.size() > kRecordMaxAddrs) addr.direct.resize(kRecordMaxAddrs);
  r.addr = std::move(addr);
  r.seq = seq;
  r.ts_ms = ts_ms;
  r.ttl = ttl;
  std::string msg = r.signed_bytes();
  r.sig = key.sign(as_bytes(msg));
  return r;
}

std::string AddressRecord::signed_bytes() const { return signing_input(unsigned_json(*this)); }

std::string AddressRecord::to_text() const {
  json::Json j = unsigned_json(*this);
  j["sig"] = hex_encode(sig);
  return json::dump_canonical(j);
}

bool AddressRecord::expired(std::int64_t now_ms) const {
  return now_ms >= ts_ms + static_cast<std::int64_t>(ttl.count()) * 1000;
}

Result<AddressRecord> AddressRecord::parse(std::string_view text) {
  if (text.size() > kRecordMaxBytes) {
    return fail(ErrorKind::kLimit, "запись адреса больше {} байт", kRecordMaxBytes);
  }
  json::ReadOptions opts;
  opts.max_depth = 4;
  json::Json j = TRY(json::parse(text, opts));
  auto rd = TRY(json::Reader::over(j, ""));
  for (const auto& [k, v] : j.items()) {
    static constexpr std::string_view kKnown[] = {"v", "id", "relay", "addrs", "seq", "ts",
                                                  "ttl", "sig"};
    if (std::find(std::begin(kKnown), std::end(kKnown), k) == std::end(kKnown)) {
      return fail(ErrorKind::kParse, "лишнее поле «{}» в записи адреса", k);
    }
  }
  uint8_t version = TRY(rd.u8("v"));
  if (version != 1) return fail(ErrorKind::kUnsupported, "запись адреса версии {}", version);

  AddressRecord r;
  std::string id_text = TRY(rd.text("id"));
  auto id = NodeId::parse(id_text);
  if (!id) return fail(id.error().wrap("ключ узла в записи адреса"));
  r.addr.id = *id;
  if (auto relay = TRY(rd.opt_text("relay")); relay) {
    if (auto ok = check_relay_url(*relay); !ok) return fail(ok.error());
    r.addr.relay_url = std::move(*relay);
  }
  const json::Json* addrs = TRY(rd.array("addrs"));
  if (addrs->size() > kRecordMaxAddrs) {
    return fail(ErrorKind::kLimit, "в записи адреса больше {} адресов", kRecordMaxAddrs);
  }
  for (std::size_t i = 0; i < addrs->size(); ++i) {
    std::string a = TRY(json::read_text((*addrs)[i], json::item_path("addrs", i)));
    r.addr.direct.push_back(TRY(parse_socket_addr(a)));
  }
  r.seq = TRY(rd.u64("seq"));
  r.ts_ms = TRY(rd.i64("ts"));
  uint64_t ttl = TRY(rd.u64("ttl"));
  if (ttl < 1 || ttl > static_cast<uint64_t>(kRecordMaxTtl.count())) {
    return fail(ErrorKind::kInvalid, "срок записи адреса вне 1 с … 24 ч");
  }
  r.ttl = std::chrono::seconds(ttl);
  std::string sig_text = TRY(rd.text("sig"));
  auto sig = hex_decode(sig_text);
  if (!sig || sig->size() != r.sig.size()) {
    return fail(ErrorKind::kParse, "неверная подпись записи адреса");
  }
  std::copy(sig->begin(), sig->end(), r.sig.begin());

  json::Json unsigned_record = j;
  unsigned_record.erase("sig");
  std::string msg = signing_input(unsigned_record);
  if (!verify_signature(r.addr.id, as_bytes(msg), r.sig)) {
    return fail(ErrorKind::kCrypto, "подпись записи адреса не сходится");
  }
  return r;
}

Result<AddressRecord> AddressRecord::parse_verified(std::string_view text, const NodeId& expected,
                                                    std::int64_t now_ms) {
  AddressRecord r = TRY(parse(text));
  if (r.addr.id != expected) {
    return fail(ErrorKind::kCrypto, "запись адреса другого узла");
  }
  if (r.ts_ms > now_ms + std::chrono::duration_cast<std::chrono::milliseconds>(kRecordMaxSkew).count()) {
    return fail(ErrorKind::kInvalid, "запись адреса из будущего");
  }
  if (r.expired(now_ms)) return fail(ErrorKind::kNotFound, "запись устарела");
  return r;
}

// ---------------------------------------------------------------------------------------
// Client

struct DiscoveryClient::State {
  http::Url url;
  DiscoveryClientOptions options;
  std::shared_ptr<Clock> clock;
  std::unique_ptr<asio::ssl::context> tls;
  mutable std::mutex mu;
  std::uint64_t last_seq = 0;
  std::map<NodeId, std::uint64_t> seen;

  std::string host_header() const {
    std::string h = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (url.port != (url.tls ? 443 : 80)) h += fmt::format(":{}", url.port);
    return h;
  }
};

namespace {

Error io_error(std::string_view what, const std::error_code& ec) {
  return Error(ErrorKind::kIo, fmt::format("сервер поиска недоступен ({})", what))
      .with_cause(Error(ErrorKind::kIo, ec.message()));
}

asio::awaitable<Result<http::Message>> exchange(std::shared_ptr<DiscoveryClient::State> s,
                                                std::string request) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  std::error_code ec;
  asio::ip::tcp::resolver::results_type results;
  std::tie(ec, results) =
      co_await resolver.async_resolve(s->url.host, std::to_string(s->url.port), kTuple);
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
  if (ec) co_return fail(io_error("имя не найдено", ec));
  asio::ip::tcp::socket sock(ex);
  asio::ip::tcp::endpoint peer;
  std::tie(ec, peer) = co_await asio::async_connect(sock, results, kTuple);
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
  if (ec) co_return fail(io_error("соединение", ec));
  http::Limits limits;
  limits.body_until_eof = true;
  if (!s->url.tls) {
    Status w = co_await http::write_all(sock, request);
    if (!w) co_return fail(w.error());
    co_return co_await http::read_message(sock, limits);
  }
  http::TlsStream tls(std::move(sock), *s->tls);
  std::error_code aec;
  asio::ip::make_address(s->url.host, aec);
  if (aec) SSL_set_tlsext_host_name(tls.native_handle(), s->url.host.c_str());  // SNI for names only
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(s->url.host));
  std::tie(ec) = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
  if (ec) co_return fail(io_error("TLS", ec));
  Status w = co_await http::write_all(tls, request);
  if (!w) co_return fail(w.error());
  Result<http::Message> m = co_await http::read_message(tls, limits);
  std::tie(ec) = co_await tls.async_shutdown(kTuple);  // best effort; the answer is in
  co_return m;
}

asio::awaitable<Result<std::pair<int, std::string>>> request(
    std::shared_ptr<DiscoveryClient::State> s, std::string method, std::string target_id,
    std::string body) {
  std::string req = fmt::format("{} {}/node/{} HTTP/1.1\r\nHost: {}\r\nUser-Agent: korvel\r\n"
                                "Connection: close\r\n",
                                method, s->url.path, target_id, s->host_header());
  if (method == "PUT") {
    req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  }
  req += "\r\n";
  req += body;
  Result<http::Message> m = co_await with_timeout(exchange(s, std::move(req)), s->options.timeout);
  if (!m) {
    if (m.error().is(ErrorKind::kTimeout)) {
      co_return fail(Error(ErrorKind::kTimeout, "сервер поиска не ответил вовремя"));
    }
    co_return fail(m.error());
  }
  Result<int> status = http::response_status(*m);
  if (!status) co_return fail(status.error());
  co_return std::pair<int, std::string>(*status, std::move(m->body));
}

}  // namespace

DiscoveryClient::DiscoveryClient(std::shared_ptr<State> s) : s_(std::move(s)) {}

Result<std::shared_ptr<DiscoveryClient>> DiscoveryClient::create(std::string base_url,
                                                                 DiscoveryClientOptions options) {
  auto s = std::make_shared<State>();
  s->url = TRY(http::parse_url(base_url));
  s->clock = options.clock ? options.clock : default_clock();
  if (options.ttl < std::chrono::seconds(1) || options.ttl > kRecordMaxTtl) {
    return fail(ErrorKind::kInvalid, "срок записи адреса вне 1 с … 24 ч");
  }
  if (s->url.tls) {
    try {
      s->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      s->tls->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                          asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      s->tls->set_default_verify_paths();
      if (options.extra_ca_file) s->tls->load_verify_file(*options.extra_ca_file);
    } catch (const std::exception& e) {
      return fail(Error(ErrorKind::kCrypto, "не настроен TLS для сервера поиска")
                      .with_cause(Error(ErrorKind::kOther, e.what())));
    }
  }
  s->options = std::move(options);
  auto c = std::make_shared<DiscoveryClient>(s);
  c->base_ = std::move(base_url);
  return c;
}

std::uint64_t DiscoveryClient::last_published_seq() const {
  std::lock_guard lock(s_->mu);
  return s_->last_seq;
}

asio::awaitable<Status> DiscoveryClient::publish(const SecretKey& key, NodeAddr addr) {
  auto s = s_;
  std::int64_t now = s->clock->unix_ms();
  std::uint64_t seq;
  {
    std::lock_guard lock(s->mu);
    seq = std::max<std::uint64_t>(now > 0 ? static_cast<std::uint64_t>(now) : 0, s->last_seq + 1);
    s->last_seq = seq;  // taken even if the PUT fails: seqs never repeat with other content
  }
  AddressRecord rec = AddressRecord::make(key, std::move(addr), seq, now, s->options.ttl);
  std::string method = "PUT";
  auto r = co_await request(s, method, rec.addr.id.to_hex(), rec.to_text());
  if (!r) co_return fail(r.error().wrap("адрес не опубликован"));
  int status = r->first;
  const std::string& body = r->second;
  if (status == 200) co_return Status{};
  if (status == 409 || status == 400 || status == 413) {
    co_return fail(ErrorKind::kDenied, "сервер поиска отклонил запись ({}: {})", status,
                   server_text(body));
  }
  co_return fail(ErrorKind::kIo, "сервер поиска ответил {}", status);
}

asio::awaitable<Result<AddressRecord>> DiscoveryClient::lookup(const NodeId& id) {
  auto s = s_;
  std::string method = "GET";
  auto r = co_await request(s, method, id.to_hex(), std::string());
  if (!r) co_return fail(r.error().wrap("поиск узла не удался"));
  int status = r->first;
  const std::string& body = r->second;
  if (status == 404) co_return fail(ErrorKind::kNotFound, "узел не найден в поиске");
  if (status != 200) co_return fail(ErrorKind::kIo, "сервер поиска ответил {}", status);
  auto rec = AddressRecord::parse_verified(body, id, s->clock->unix_ms());
  if (!rec) co_return fail(rec.error().wrap("запись адреса отвергнута"));
  {
    std::lock_guard lock(s->mu);
    auto it = s->seen.find(id);
    if (it != s->seen.end() && rec->seq < it->second) {
      co_return fail(ErrorKind::kDenied, "запись старее уже виденной");
    }
    if (it != s->seen.end()) {
      it->second = rec->seq;
    } else {
      if (s->seen.size() >= kSeenMax) s->seen.erase(s->seen.begin());
      s->seen.emplace(id, rec->seq);
    }
  }
  co_return std::move(*rec);
}

}  // namespace korvel::p2p
