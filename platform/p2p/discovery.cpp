/*
 * Builds, signs, parses and checks address records, and publishes them to and looks them up from
 * the configured sources. Signing and verifying share one form, the canonical JSON without its
 * signature behind a context prefix. A lookup asks DNS, the HTTP service and the DHT in turn and
 * returns the first record that passes both the record checks and the per-node seq check.
 * Publishing picks a new seq, signs once for the service, and sends the DHT a version that fits
 * into one item. The coroutines share State, whose mutex guards the seq bookkeeping and is never
 * held across a co_await.
 */
#include "platform/p2p/discovery.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include "base/codec.h"
#include "base/json.h"
#include "platform/p2p/dht.h"
#include "platform/p2p/discovery_http.h"
#include "platform/p2p/dns_txt.h"

namespace korvel::p2p {
namespace {

constexpr std::size_t kSeenMax = 4096;  // nodes whose highest seq a client remembers

// "ip:port" or "[v6]:port".
Result<SocketAddr> parse_socket_addr(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    std::size_t end = text.find("]:");
    // "[::1]:80" splits into "::1" and "80".
    if (end == std::string_view::npos) return fail(ErrorKind::kParse, "неверный адрес «{}»", text);
    host = text.substr(1, end - 1);
    port = text.substr(end + 2);
  } else {
    std::size_t colon = text.find(':');
    // A second colon means an IPv6 address without brackets, where the end of the address and the
    // start of the port cannot be told apart.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return fail(ErrorKind::kParse, "неверный адрес «{}»", text);
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The end pointer check refuses trailing characters as in "80x", the error code catches numbers
  // too large for unsigned, and the range check stops values such as 70000 before the narrowing
  // cast below.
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

// Everything in this object is covered by the signature. A field added here must also be listed in
// the known fields of parse(), which refuses any other. A missing relay is left out, not written
// as null.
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

// The context prefix keeps a signature made for an address record from being valid for other data
// signed with the same key. The canonical dump gives equal JSON equal bytes, which lets parse()
// rebuild what was signed.
std::string signing_input(const json::Json& unsigned_record) {
  std::string out(kDiscoverySignContext);
  out += json::dump_canonical(unsigned_record);
  return out;
}

// A bounded, printable copy of a text the server sent, for an error message.
std::string server_text(std::string_view body) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, do not turn
  // negative and get blanked as control characters.
  for (unsigned char c : body.substr(0, 200)) out += (c < 0x20 || c == 0x7f) ? ' ' : char(c);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Records

AddressRecord AddressRecord::make(const SecretKey& key, NodeAddr addr, std::uint64_t seq,
                                  std::int64_t ts_ms, std::chrono::seconds ttl) {
  AddressRecord r;
  // The id in the passed addr is overwritten, so a record always names the key that signs it.
  // Surplus addresses are cut from the end, since parse() would refuse the whole record for them.
  addr.id = key.public_key();
  if (addr.direct.size() > kRecordMaxAddrs) addr.direct.resize(kRecordMaxAddrs);
  r.addr = std::move(addr);
  r.seq = seq;
  r.ts_ms = ts_ms;
  r.ttl = ttl;
  // Signed last, once all covered fields are set; changing any of them later makes the signature
  // invalid.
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
  // The end is inclusive: with ts_ms 1000000 and a ttl of 60 s the record counts as expired from
  // 1060000 on.
  return now_ms >= ts_ms + static_cast<std::int64_t>(ttl.count()) * 1000;
}

// Checks form, limits and signature, but neither whose record it is nor whether it is current;
// parse_verified adds those. The size is tested before any JSON work, so oversized input costs
// nothing more.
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
  // Tested while still unsigned, so a huge number cannot become a negative duration in the
  // conversion below. At the 24 h upper limit, expired() adds 86400000 ms.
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

  // The signature is checked against the received fields, not against a record rebuilt from the
  // parsed values. An address the signer spelled differently from socket_addr_text would otherwise
  // fail, while whitespace and key order still do not matter.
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
  // A valid signature only proves that the record belongs to the id it names. Without this
  // comparison a source could answer with another node's genuine record.
  if (r.addr.id != expected) {
    return fail(ErrorKind::kCrypto, "запись адреса другого узла");
  }
  if (r.ts_ms > now_ms + std::chrono::duration_cast<std::chrono::milliseconds>(kRecordMaxSkew).count()) {
    return fail(ErrorKind::kInvalid, "запись адреса из будущего");
  }
  // An expired record gets the same error kind as an absent one, whereas one from the future is
  // reported as invalid.
  if (r.expired(now_ms)) return fail(ErrorKind::kNotFound, "запись устарела");
  return r;
}

// ---------------------------------------------------------------------------------------
// Client

struct DiscoveryClient::State {
  // Unset when no base URL was given; publish and lookup then skip the service.
  std::optional<http::Url> url;
  std::string node_base;  // base_url without a trailing '/', + "/node/"
  DiscoveryClientOptions options;
  std::shared_ptr<Clock> clock;
  // Guards last_seq and seen. The other members are filled in by create() and only read
  // afterwards.
  mutable std::mutex mu;
  std::uint64_t last_seq = 0;
  std::map<NodeId, std::uint64_t> seen;

  http::ClientOptions http_options() const {
    http::ClientOptions o;
    o.timeout = options.timeout;
    o.extra_ca_file = options.extra_ca_file;
    return o;
  }
};

namespace {

// How telling a lookup failure is: a record that was refused says more than a source
// that failed, which says more than one that had nothing.
int failure_rank(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::kNotFound: return 0;
    case ErrorKind::kIo:
    case ErrorKind::kTimeout:
    case ErrorKind::kCancelled:
    case ErrorKind::kClosed: return 1;
    default: return 2;
  }
}

struct LookupFailures {
  std::optional<Error> best;
  void note(Error e) {
    // The strict comparison keeps the first of equally telling failures: not found, then a
    // timeout, then an I/O error reports the timeout.
    if (!best || failure_rank(e) > failure_rank(*best)) best = std::move(e);
  }
};

// Takes a verified record unless its seq is below the highest this client saw for the
// node, and remembers its seq.
Result<AddressRecord> remember(DiscoveryClient::State& s, AddressRecord rec) {
  std::lock_guard lock(s.mu);
  auto it = s.seen.find(rec.addr.id);
  // An equal seq passes, so the same record can be looked up again and again. With 7 remembered, 6
  // is denied, while 8 is accepted and becomes the new mark.
  if (it != s.seen.end() && rec.seq < it->second) {
    return fail(ErrorKind::kDenied, "запись старее уже виденной");
  }
  if (it != s.seen.end()) {
    it->second = rec.seq;
  } else {
    // The map is ordered by id, so the entry that makes room is the one with the lowest id, not
    // the oldest. The next record of that node is then taken as if it were the first.
    if (s.seen.size() >= kSeenMax) s.seen.erase(s.seen.begin());
    s.seen.emplace(rec.addr.id, rec.seq);
  }
  return rec;
}

// Checks one record text of a source as parse_verified does, then as remember() does.
Result<AddressRecord> accept_record(DiscoveryClient::State& s, std::string_view text, const NodeId& id) {
  auto rec = AddressRecord::parse_verified(text, id, s.clock->unix_ms());
  if (!rec) return fail(rec.error().wrap("запись адреса отвергнута"));
  return remember(s, std::move(*rec));
}

// Needs dns_zone to be set, which lookup() checks. The state and id are taken by value so the
// coroutine frame owns them while suspended.
asio::awaitable<Result<AddressRecord>> lookup_dns(std::shared_ptr<DiscoveryClient::State> s, NodeId id) {
  DnsTxtOptions o;
  o.servers = s->options.dns_servers;
  o.timeout = s->options.timeout;
  auto texts = co_await lookup_txt(discovery_dns_name(id, *s->options.dns_zone), std::move(o));
  if (!texts) co_return fail(texts.error());
  // Several TXT records: the newest that passes.
  std::optional<AddressRecord> best;
  LookupFailures failures;
  for (const auto& t : *texts) {
    auto rec = AddressRecord::parse_verified(t, id, s->clock->unix_ms());
    if (!rec) {
      failures.note(rec.error().wrap("запись адреса отвергнута"));
    } else if (!best || rec->seq > best->seq) {
      best = std::move(*rec);
    }
  }
  if (!best) co_return fail(std::move(*failures.best));
  co_return remember(*s, std::move(*best));
}

asio::awaitable<Result<AddressRecord>> lookup_service(std::shared_ptr<DiscoveryClient::State> s, NodeId id) {
  auto r = co_await http::fetch("GET", s->node_base + id.to_hex(), std::string(), s->http_options());
  if (!r) co_return fail(r.error());
  // Kept apart from other statuses so that an unknown node ranks below a failing server in
  // LookupFailures.
  if (r->status == 404) co_return fail(ErrorKind::kNotFound, "узел не найден в поиске");
  if (r->status != 200) co_return fail(ErrorKind::kIo, "сервер поиска ответил {}", r->status);
  co_return accept_record(*s, r->body, id);
}

asio::awaitable<Result<AddressRecord>> lookup_dht(std::shared_ptr<DiscoveryClient::State> s, NodeId id) {
  auto item = co_await s->options.dht->get(id);
  if (!item) co_return fail(item.error());
  // The item's own seq is not consulted; the one inside the signed record decides in remember().
  co_return accept_record(*s, item->value, id);
}

// The record as the DHT stores it: direct addresses dropped from the end until it fits
// in one item.
Result<std::string> dht_value(const SecretKey& key, const AddressRecord& rec) {
  AddressRecord r = rec;
  std::string text = r.to_text();
  while (text.size() > kDhtValueMax && !r.addr.direct.empty()) {
    r.addr.direct.pop_back();
    // The signature covers the address list, so the record is signed again after each removal.
    // Addresses at the front survive longest; if the text is still too long with none left, the
    // limit error follows.
    r = AddressRecord::make(key, r.addr, r.seq, r.ts_ms, r.ttl);
    text = r.to_text();
  }
  if (text.size() > kDhtValueMax) return fail(ErrorKind::kLimit, "запись адреса не помещается в DHT");
  return text;
}

}  // namespace

DiscoveryClient::DiscoveryClient(std::shared_ptr<State> s) : s_(std::move(s)) {}

Result<std::shared_ptr<DiscoveryClient>> DiscoveryClient::create(std::string base_url,
                                                                 DiscoveryClientOptions options) {
  auto s = std::make_shared<State>();
  if (!base_url.empty()) {
    s->url = TRY(http::parse_url(base_url));
    std::string_view b = base_url;
    while (b.ends_with('/')) b.remove_suffix(1);
    s->node_base = std::string(b) + "/node/";
  }
  s->clock = options.clock ? options.clock : default_clock();
  // The same bounds as in parse(), so a client cannot publish records that every reader would
  // refuse.
  if (options.ttl < std::chrono::seconds(1) || options.ttl > kRecordMaxTtl) {
    return fail(ErrorKind::kInvalid, "срок записи адреса вне 1 с … 24 ч");
  }
  // An empty zone counts as not configured, so lookup() skips DNS instead of querying a malformed
  // name.
  if (options.dns_zone && options.dns_zone->empty()) options.dns_zone.reset();
  s->options = std::move(options);
  auto c = std::make_shared<DiscoveryClient>(s);
  c->base_ = std::move(base_url);
  return c;
}

std::uint64_t DiscoveryClient::last_published_seq() const {
  std::lock_guard lock(s_->mu);
  // This is the seq taken by the latest publish, even one that failed, and 0 before the first.
  return s_->last_seq;
}

asio::awaitable<Status> DiscoveryClient::publish(const SecretKey& key, NodeAddr addr) {
  // Keeps the state alive through the suspensions below even if the client itself is destroyed
  // meanwhile.
  auto s = s_;
  std::int64_t now = s->clock->unix_ms();
  std::uint64_t seq;
  {
    std::lock_guard lock(s->mu);
    // The clock in milliseconds, pushed past the last seq when needed. After 1000, a publish in
    // the same millisecond gets 1001, one with the clock back at 900 gets 1002, and one at 5000
    // gets 5000.
    seq = std::max<std::uint64_t>(now > 0 ? static_cast<std::uint64_t>(now) : 0, s->last_seq + 1);
    s->last_seq = seq;  // taken even if the PUT fails: seqs never repeat with other content
  }
  AddressRecord rec = AddressRecord::make(key, std::move(addr), seq, now, s->options.ttl);
  std::optional<Error> failed;
  if (s->url) {
    auto r = co_await http::fetch("PUT", s->node_base + rec.addr.id.to_hex(), rec.to_text(), s->http_options());
    if (!r) {
      failed = r.error().wrap("адрес не опубликован");
    } else if (r->status == 409 || r->status == 400 || r->status == 413) {
      failed = Error::make(ErrorKind::kDenied, "сервер поиска отклонил запись ({}: {})", r->status,
                           server_text(r->body));
    } else if (r->status != 200) {
      failed = Error::make(ErrorKind::kIo, "сервер поиска ответил {}", r->status);
    }
  }
  // The DHT is tried even when the service failed, so one source being down does not block the
  // other. The call still reports the first failure, and with neither source configured it
  // succeeds.
  if (s->options.dht) {
    Status put = Status{};
    auto value = dht_value(key, rec);
    if (!value) {
      put = fail(value.error());
    } else {
      put = co_await s->options.dht->put(key, std::move(*value), static_cast<std::int64_t>(seq));
    }
    if (!put && !failed) failed = put.error().wrap("адрес не опубликован в DHT");
  }
  if (failed) co_return fail(std::move(*failed));
  co_return Status{};
}

// The order is a preference, not a search for the newest: once a source yields an accepted record,
// later ones are not asked. Each failure is wrapped with its source's name before being ranked.
asio::awaitable<Result<AddressRecord>> DiscoveryClient::lookup(const NodeId& id) {
  auto s = s_;
  LookupFailures failures;
  if (s->options.dns_zone) {
    auto r = co_await lookup_dns(s, id);
    if (r) co_return r;
    failures.note(r.error().wrap("DNS"));
  }
  if (s->url) {
    auto r = co_await lookup_service(s, id);
    if (r) co_return r;
    failures.note(r.error().wrap("сервер поиска"));
  }
  if (s->options.dht) {
    auto r = co_await lookup_dht(s, id);
    if (r) co_return r;
    failures.note(r.error().wrap("DHT"));
  }
  // Each configured source that fails leaves a note, so an empty best means that there was no
  // source to ask.
  if (!failures.best) co_return fail(ErrorKind::kNotFound, "поиск узлов не настроен");
  // Not found has the lowest rank, so it remains here only if every source asked said so; any
  // other failure would have replaced it.
  if (failures.best->is(ErrorKind::kNotFound)) {
    co_return fail(failures.best->wrap("узел не найден в поиске"));
  }
  co_return fail(failures.best->wrap("поиск узла не удался"));
}

}  // namespace korvel::p2p
