/*
 * Turns a DNS name into the texts of its TXT records by running a blocking c-ares query off the
 * caller's executor. lookup_txt first checks the server list and joins it into one string, then
 * hands query_blocking to the blocking pool. That function opens a channel, polls its sockets and
 * feeds c-ares, which calls on_answer on the same thread to fill a QueryOut. The loop ends on that
 * answer, on the deadline or on the shared cancel flag. The other functions choose the servers,
 * the zone and the name to ask for.
 */
#include "platform/p2p/dns_txt.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <asio/ip/address.hpp>

#include "base/codec.h"
#include "base/runtime.h"
#include "platform/p2p/discovery_internal.h"
#include "platform/p2p/ticket.h"

namespace korvel::p2p {
namespace {

// Between two looks at the cancel flag while waiting for the resolver.
constexpr int kPollSliceMs = 100;

// "ip:port" or "[v6]:port" as c-ares takes it in its server list.
Result<std::string> server_entry(std::string_view text) {
  std::size_t colon = text.rfind(':');
  std::string_view host = colon == std::string_view::npos ? text : text.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? "53" : text.substr(colon + 1);
  bool v6 = host.starts_with('[') && host.ends_with(']');
  if (v6) host = host.substr(1, host.size() - 2);
  std::error_code ec;
  asio::ip::address ip = asio::ip::make_address(std::string(host), ec);
  unsigned p = 0;
  auto [ptr, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
  // Brackets and address family must agree, so "1::2:53", where the port cannot be told from the
  // address, is refused. Comparing ptr with the end rejects trailing text such as "53x".
  if (ec || ip.is_v6() != v6 || perr != std::errc() || ptr != port.data() + port.size() || p == 0 ||
      p > 65535) {
    return fail(ErrorKind::kInvalid, "неверный адрес сервера DNS «{}»", text);
  }
  return v6 ? fmt::format("[{}]:{}", ip.to_string(), p) : fmt::format("{}:{}", ip.to_string(), p);
}

// Lookups may start on several pool threads at once, and ares_library_init is not to be run
// concurrently.
void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Plain fields suffice, without a lock: the callback runs inside the c-ares calls that
// query_blocking makes on its own thread.
struct QueryOut {
  bool done = false;
  Result<std::vector<std::string>> result = std::vector<std::string>{};
};

void on_answer(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* out = static_cast<QueryOut*>(arg);
  if (out->done) return;
  out->done = true;
  if (status == ARES_ENOTFOUND || status == ARES_ENODATA) {
    out->result = fail(ErrorKind::kNotFound, "в DNS нет записи");
    return;
  }
  if (status == ARES_ETIMEOUT) {
    out->result = fail(ErrorKind::kTimeout, "сервер DNS не ответил вовремя");
    return;
  }
  if (status != ARES_SUCCESS) {
    out->result = fail(Error(ErrorKind::kIo, "запрос DNS не удался")
                           .with_cause(Error(ErrorKind::kIo, ares_strerror(status))));
    return;
  }
  // The _ext form is needed for record_start, which tells where one record's strings end and the
  // next record's begin.
  ares_txt_ext* txt = nullptr;
  int parsed = ares_parse_txt_reply_ext(abuf, alen, &txt);
  if (parsed != ARES_SUCCESS) {
    out->result = fail(Error(ErrorKind::kParse, "ответ DNS не разобран")
                           .with_cause(Error(ErrorKind::kParse, ares_strerror(parsed))));
    return;
  }
  std::vector<std::string> records;
  std::size_t total = 0;
  for (ares_txt_ext* t = txt; t; t = t->next) {
    // Strings "ab" (start), "cd", "ef" (start) give the records "abcd" and "ef". The empty() test
    // keeps back() valid even if the first string lacks the mark.
    if (t->record_start || records.empty()) {
      if (records.size() >= kTxtMaxRecords) {
        out->result = fail(ErrorKind::kLimit, "в ответе DNS больше {} записей", kTxtMaxRecords);
        ares_free_data(txt);
        return;
      }
      records.emplace_back();
    }
    // Counted before appending, so the text held never exceeds the limit; exactly kTxtMaxBytes
    // still passes.
    total += t->length;
    if (total > kTxtMaxBytes) {
      out->result = fail(ErrorKind::kLimit, "записи DNS больше {} байт", kTxtMaxBytes);
      ares_free_data(txt);
      return;
    }
    records.back().append(reinterpret_cast<const char*>(t->txt), t->length);
  }
  ares_free_data(txt);
  if (records.empty()) {
    out->result = fail(ErrorKind::kNotFound, "в DNS нет записи");
    return;
  }
  out->result = std::move(records);
}

// One query on a channel of its own, driven by poll() until it ends, the deadline passes
// or `cancelled` is set.
Result<std::vector<std::string>> query_blocking(std::string name, std::string servers,
                                                std::chrono::milliseconds timeout,
                                                std::shared_ptr<std::atomic<bool>> cancelled) {
  init_library();
  ares_options o{};
  int tries = 2;
  // A timeout of 3000 ms gives c-ares 1500 ms as its base wait per try. Below 200 ms the floor of
  // 100 applies, and the loop's deadline still bounds the whole.
  o.timeout = static_cast<int>(std::max<std::int64_t>(timeout.count() / tries, 100));
  o.tries = tries;
  o.flags = ARES_FLAG_EDNS;
  o.ednspsz = 1232;
  ares_channel ch = nullptr;
  // c-ares reads only the option fields whose bits are in this mask; a new field in `o` needs its
  // bit here too.
  int rc = ares_init_options(&ch, &o,
                             ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_EDNSPSZ);
  if (rc != ARES_SUCCESS) {
    return fail(Error(ErrorKind::kIo, "resolver DNS не запущен").with_cause(Error(ErrorKind::kIo, ares_strerror(rc))));
  }
  std::unique_ptr<ares_channeldata, void (*)(ares_channel)> guard(ch, ares_destroy);
  if (!servers.empty()) {
    rc = ares_set_servers_ports_csv(ch, servers.c_str());
    if (rc != ARES_SUCCESS) {
      return fail(Error(ErrorKind::kInvalid, "неверный список серверов DNS")
                      .with_cause(Error(ErrorKind::kInvalid, ares_strerror(rc))));
    }
  }
  QueryOut out;
  // The callback may run before ares_query returns, for instance on a malformed name; the loop is
  // then never entered.
  ares_query(ch, name.c_str(), ns_c_in, ns_t_txt, on_answer, &out);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!out.done) {
    auto now = std::chrono::steady_clock::now();
    if (cancelled->load() || now >= deadline) break;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev == 0) continue;
      fds[n++] = pollfd{socks[i], ev, 0};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    timeval max_tv{0, static_cast<suseconds_t>(std::min<std::int64_t>(left.count(), kPollSliceMs) * 1000)};
    timeval tv{};
    // Yields the earlier of the next c-ares retry and max_tv, so one wait also respects the cancel
    // slice and the deadline.
    timeval* wait = ares_timeout(ch, &max_tv, &tv);
    int ms = static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000);
    // A remainder under a millisecond rounds down to 0; waiting at least 1 ms keeps the loop from
    // spinning.
    int ready = ::poll(fds, n, std::max(ms, 1));
    if (ready <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts and retries
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Errors and hang-ups count as readable so that c-ares reads the socket and notices the
      // failure; otherwise poll() would report them again at once.
      ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(ch, r, w);
    }
  }
  if (!out.done) {
    out.done = true;  // the destruction's callback finds it answered
    if (cancelled->load()) return fail(Error(ErrorKind::kCancelled, "запрос DNS отменён"));
    return fail(ErrorKind::kTimeout, "сервер DNS не ответил вовремя");
  }
  return std::move(out.result);
}

}  // namespace

std::vector<std::string> default_dns_servers() {
  if (const char* v = std::getenv("KORVEL_DNS_SERVER")) return internal::split_list(v);
  return {};
}

std::optional<std::string> default_discovery_dns_zone(const std::optional<std::string>& service_url) {
  if (const char* v = std::getenv("KORVEL_DISCOVERY_DNS_ZONE")) {
    // A variable set to nothing switches the zone off, even when the service URL has a usable host
    // name.
    if (*v == '\0') return std::nullopt;
    return std::string(v);
  }
  if (!service_url) return std::nullopt;
  auto u = parse_service_url(*service_url);
  if (!u) return std::nullopt;
  std::error_code ec;
  asio::ip::make_address(u->host, ec);
  // No error here means the host parsed as a numeric address.
  if (!ec || u->host == "localhost") return std::nullopt;
  return u->host;
}

// Base32 keeps the id within the 63-character limit of a DNS label, which 64 hex digits would
// exceed. The zone is appended as given, so it must not begin with a dot.
std::string discovery_dns_name(const NodeId& id, std::string_view zone) {
  return base32_encode(id.bytes()) + "." + std::string(zone);
}

asio::awaitable<Result<std::vector<std::string>>> lookup_txt(std::string name, DnsTxtOptions options) {
  std::string servers;
  for (const auto& s : options.servers) {
    auto entry = server_entry(s);
    // One malformed entry fails the lookup before any query is sent, even if the others are good.
    if (!entry) co_return fail(entry.error());
    if (!servers.empty()) servers += ',';
    servers += *entry;
  }
  internal::CancelOnExit cancel;
  // The strings are moved in and the flag is shared, so the pool thread does not depend on this
  // coroutine's frame.
  co_return co_await run_blocking(query_blocking, std::move(name), std::move(servers), options.timeout,
                                  cancel.flag);
}

}  // namespace korvel::p2p
