/*
 * Asks the local router to forward a UDP port to this host and keeps that mapping alive.
 * map_round() tries PCP, NAT-PMP and UPnP one after another, beginning with the protocol that
 * worked last, and returns a Handle with what renewal and removal need. run_loop(), spawned by
 * start(), repeats such rounds at half the granted lifetime, or after growing pauses when they
 * fail. The result lives in PortMapper::State, whose mutex guards it between the loop, current()
 * and stop(), and State::set() calls the listener when the mapping changes. stop() ends the loop
 * first and then asks the router to remove the mapping.
 */
#include "platform/p2p/portmap.h"

#include <sys/select.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <tuple>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "base/logging.h"
#include "base/runtime.h"

namespace korvel::p2p {
namespace {

// Completions arrive as a tuple that includes the error code, so a failed receive is a value to
// examine and not an exception.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Pauses after failed rounds run 30, 60, 120, 240, 480 and then 600 s for as long as the failures
// last. A success starts the row anew.
constexpr std::chrono::seconds kFirstBackoff{30};
constexpr std::chrono::seconds kMaxBackoff{600};
// Used when the mapping has lifetime 0 and so no half-life to renew at. The repeated round puts
// the mapping back if the router has lost it.
constexpr std::chrono::seconds kPermanentRecheck{1800};
constexpr const char* kUpnpDescription = "korvel";
constexpr std::string_view kOrigin = "korvel_portmap::mapper";

// What removing a mapping needs besides the port.
struct Handle {
  PortMapping mapping;
  // A PCP gateway ties the mapping to this nonce, so renewing or deleting it takes the same 12
  // bytes.
  std::array<uint8_t, 12> pcp_nonce{};
  // Kept so that removal can address the router's service directly, without a new discovery.
  std::string upnp_control_url;
  std::string upnp_service;
};

Error map_error(PortMapProtocol p, std::string what) {
  return Error(ErrorKind::kUnsupported,
               fmt::format("{}: {}", port_map_protocol_name(p), std::move(what)));
}

// --- PCP (RFC 6887, MAP opcode) ---------------------------------------------------------

constexpr uint8_t kPcpVersion = 2;
constexpr uint8_t kPcpOpMap = 1;
constexpr std::size_t kPcpMapSize = 60;

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
// Network byte order, high byte first: 7200 (0x1c20) is written as 00 00 1c 20.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
// PCP address fields hold 16 bytes, so an IPv4 address goes in as ten zero bytes, two 0xff bytes
// and its own four.
void put_v4_mapped(uint8_t* p, const asio::ip::address_v4& a) {
  std::memset(p, 0, 10);
  p[10] = p[11] = 0xff;
  auto b = a.to_bytes();
  std::copy(b.begin(), b.end(), p + 12);
}

// A lifetime of 0 turns the same request into a removal, and the suggested outside port is then 0
// as well. The unspecified address at offset 44 states no wish for a particular external address.
// Bytes not set here stay zero.
std::array<uint8_t, kPcpMapSize> pcp_map_request(const asio::ip::address_v4& client,
                                                 const std::array<uint8_t, 12>& nonce,
                                                 uint16_t port, uint32_t lifetime) {
  std::array<uint8_t, kPcpMapSize> r{};
  r[0] = kPcpVersion;
  r[1] = kPcpOpMap;
  put32(&r[4], lifetime);
  put_v4_mapped(&r[8], client);
  std::copy(nonce.begin(), nonce.end(), r.begin() + 24);
  r[36] = 17;  // UDP
  put16(&r[40], port);
  put16(&r[42], lifetime ? port : 0);  // suggest the same port outside
  put_v4_mapped(&r[44], asio::ip::address_v4::any());
  return r;
}

const char* pcp_result_text(uint8_t code) {
  switch (code) {
    case 1: return "версия не поддерживается";
    case 2: return "нет прав";
    case 3: return "неверный запрос";
    case 4: return "код операции не поддерживается";
    case 8: return "сеть недоступна";
    case 9: return "нет ресурсов";
    case 11: return "адрес не совпадает";
    default: return "ошибка шлюза";
  }
}

// A cancelled receive leaves as an exception, so that the cancellation unwinds the caller and is
// not mistaken for a gateway that failed. Other errors are returned as values.
asio::awaitable<Result<std::size_t>> recv_some(asio::ip::udp::socket& sock, std::span<uint8_t> buf) {
  std::error_code ec;
  std::size_t n = 0;
  std::tie(ec, n) = co_await sock.async_receive(asio::buffer(buf.data(), buf.size()), kTuple);
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
  if (ec) co_return fail(Error::from_errno(ec.value(), "ответ шлюза не получен"));
  co_return n;
}

// One PCP MAP exchange (lifetime 0 removes). Retransmits at 250 ms doubling until `limit`.
asio::awaitable<Result<Handle>> pcp_exchange(asio::ip::udp::endpoint server, uint16_t port,
                                             uint32_t lifetime, std::array<uint8_t, 12> nonce,
                                             MonoDuration limit) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Clock> clock = clock_of(ex);
  asio::ip::udp::socket sock(ex);
  std::error_code ec;
  sock.open(asio::ip::udp::v4(), ec);
  // Connecting a UDP socket sends nothing, but it does three things needed below: the kernel picks
  // the local address that goes into the request, datagrams from other senders are filtered out,
  // and an ICMP unreachable shows up as a receive error.
  if (!ec) sock.connect(server, ec);
  if (ec) co_return fail(map_error(PortMapProtocol::kPcp, "шлюз недоступен"));
  asio::ip::address_v4 client = sock.local_endpoint(ec).address().to_v4();
  auto req = pcp_map_request(client, nonce, port, lifetime);
  MonoTime deadline = clock->mono_now() + limit;
  MonoDuration wait = std::chrono::milliseconds(250);
  std::array<uint8_t, 1100> buf;  // PCP messages are at most 1100 bytes
  while (clock->mono_now() < deadline) {
    sock.send(asio::buffer(req), 0, ec);
    if (ec) co_return fail(map_error(PortMapProtocol::kPcp, "запрос не отправлен"));
    // With a limit of 2 s the request goes out at 0, 250, 750 and 1750 ms, and the last wait is
    // cut to the 250 ms that remain. The nonce stays the same, so an answer to any of these copies
    // is accepted.
    MonoTime try_end = std::min(deadline, clock->mono_now() + wait);
    wait *= 2;
    while (clock->mono_now() < try_end) {
      Result<std::size_t> n = co_await with_timeout(recv_some(sock, buf), try_end - clock->mono_now());
      if (!n) {
        if (n.error().is(ErrorKind::kTimeout)) break;
        co_return fail(map_error(PortMapProtocol::kPcp, "шлюз не отвечает"));  // ICMP unreachable
      }
      const uint8_t* r = buf.data();
      // Checked before length and nonce, since a gateway that speaks another version may send a
      // short answer without a nonce. Failing at once lets map_round() go on to the next protocol
      // without waiting out the limit.
      if (*n >= 4 && r[0] != kPcpVersion) {
        co_return fail(map_error(PortMapProtocol::kPcp, "шлюз не знает PCP"));
      }
      // The full 60 bytes are required before the fields up to offset 60 are read. The opcode must
      // be the request's with the top bit set, 0x81. A datagram that does not fit is skipped and
      // the rest of the current wait goes on.
      if (*n < kPcpMapSize || r[1] != (0x80 | kPcpOpMap) ||
          !std::equal(nonce.begin(), nonce.end(), r + 24)) {
        continue;  // not the answer to this request
      }
      if (r[3] != 0) co_return fail(map_error(PortMapProtocol::kPcp, pcp_result_text(r[3])));
      asio::ip::address_v6::bytes_type b;
      std::copy(r + 44, r + 60, b.begin());
      asio::ip::address_v6 ext6(b);
      // An IPv4 address arrives in mapped form and is unwrapped, so that the mapping holds an
      // ordinary IPv4 address.
      asio::ip::address ext = ext6.is_v4_mapped()
                                  ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, ext6))
                                  : asio::ip::address(ext6);
      Handle h;
      h.mapping.protocol = PortMapProtocol::kPcp;
      h.mapping.external = SocketAddr(ext, get16(r + 42));
      // The lifetime is the one the gateway granted, which may differ from the one asked for;
      // run_loop() times the renewal by it.
      h.mapping.lifetime = std::chrono::seconds(get32(r + 4));
      h.pcp_nonce = nonce;
      co_return h;
    }
  }
  co_return fail(map_error(PortMapProtocol::kPcp, "шлюз не ответил"));
}

// --- NAT-PMP (libnatpmp; blocking, run on the blocking pool) --------------------------

// Waits for the pending request's answer until `deadline`.
int natpmp_wait(natpmp_t* n, natpmpresp_t* resp, MonoTime deadline) {
  // The library call reports TRYAGAIN while no answer is there and resends the request when its
  // own timer is due. The loop sleeps in select() between calls and gives up at the deadline with
  // a negative code, which callers treat like other library errors.
  for (;;) {
    int r = readnatpmpresponseorretry(n, resp);
    if (r != NATPMP_TRYAGAIN) return r;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return NATPMP_ERR_NOGATEWAYSUPPORT;
    timeval tv{};
    getnatpmprequesttimeout(n, &tv);
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    // The library's wait is cut to the time left: with 2.5 s to go, tv becomes 2 s and 500000 us.
    // Otherwise its growing retry interval could sleep past the deadline.
    if (std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec) > left) {
      tv.tv_sec = left.count() / 1000000;
      tv.tv_usec = left.count() % 1000000;
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(n->s, &fds);
    ::select(n->s + 1, &fds, nullptr, nullptr, &tv);
  }
}

// Blocks its thread for up to the limit, which both requests share. Without a gateway the library
// looks up the default one itself. A lifetime of 0 removes the mapping, and the external address
// in the result then stays unset.
Result<Handle> natpmp_exchange(std::optional<asio::ip::address_v4> gateway, uint16_t port,
                               uint32_t lifetime, std::chrono::milliseconds limit) {
  MonoTime deadline = std::chrono::steady_clock::now() + limit;
  natpmp_t n;
  in_addr_t gw = gateway ? htonl(gateway->to_uint()) : 0;
  if (initnatpmp(&n, gateway ? 1 : 0, gw) < 0) {
    return fail(map_error(PortMapProtocol::kNatPmp, "шлюз не найден"));
  }
  natpmpresp_t resp{};
  Handle h;
  h.mapping.protocol = PortMapProtocol::kNatPmp;
  int r = 0;
  asio::ip::address_v4 ext;
  // The mapping answer carries a port but no address, so the external address is asked for first.
  // A removal has no use for it and skips the request.
  if (lifetime) {
    r = sendpublicaddressrequest(&n);
    if (r >= 0) r = natpmp_wait(&n, &resp, deadline);
    if (r < 0 || resp.type != NATPMP_RESPTYPE_PUBLICADDRESS) {
      closenatpmp(&n);
      return fail(map_error(PortMapProtocol::kNatPmp, fmt::format("внешний адрес не получен ({})", r)));
    }
    ext = asio::ip::address_v4(ntohl(resp.pnu.publicaddress.addr.s_addr));
  }
  r = sendnewportmappingrequest(&n, NATPMP_PROTOCOL_UDP, port, lifetime ? port : 0, lifetime);
  if (r >= 0) r = natpmp_wait(&n, &resp, deadline);
  closenatpmp(&n);
  if (r < 0 || resp.type != NATPMP_RESPTYPE_UDPPORTMAPPING) {
    return fail(map_error(PortMapProtocol::kNatPmp, fmt::format("порт не проброшен ({})", r)));
  }
  h.mapping.external = SocketAddr(ext, resp.pnu.newportmapping.mappedpublicport);
  h.mapping.lifetime = std::chrono::seconds(resp.pnu.newportmapping.lifetime);
  return h;
}

// --- UPnP-IGD (libminiupnpc; blocking) ---------------------------------------------------

struct Igd {
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  bool ok = false;
  // ok records that the library has filled urls, which it allocates. The destructor frees them on
  // each way out of upnp_map(), early failures included.
  ~Igd() {
    if (ok) FreeUPNPUrls(&urls);
  }
};

bool find_igd(Igd& igd, const std::optional<std::string>& desc_url, std::chrono::milliseconds limit) {
  // A configured description URL goes straight to that device and skips the multicast search.
  if (desc_url) {
    igd.ok = UPNP_GetIGDFromUrl(desc_url->c_str(), &igd.urls, &igd.data, igd.lan, sizeof igd.lan) == 1;
    return igd.ok;
  }
  int err = 0;
  // Discovery waits between 200 and 2000 ms: a limit of 50 ms is raised to 200, and one of 5000 ms
  // is lowered to 2000.
  int delay = static_cast<int>(std::clamp<long>(limit.count(), 200, 2000));
  UPNPDev* devs = upnpDiscover(delay, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &err);
  if (!devs) return false;
  int r = UPNP_GetValidIGD(devs, &igd.urls, &igd.data, igd.lan, sizeof igd.lan);
  freeUPNPDevlist(devs);
  // A nonzero result means that urls has been filled, even if the device is not a usable gateway.
  // ok is therefore set before the refusal below, so that the destructor still frees them.
  igd.ok = r != 0;
  if (igd.ok && r != 1) {  // an IGD that is not connected, or not an IGD at all
    return false;
  }
  return igd.ok;
}

Result<Handle> upnp_map(std::optional<std::string> desc_url, uint16_t port, uint32_t lifetime,
                        std::chrono::milliseconds limit) {
  Igd igd;
  if (!find_igd(igd, desc_url, limit)) return fail(map_error(PortMapProtocol::kUpnp, "роутер не найден"));
  char ext[40] = {};
  if (UPNP_GetExternalIPAddress(igd.urls.controlURL, igd.data.first.servicetype, ext) !=
      UPNPCOMMAND_SUCCESS) {
    return fail(map_error(PortMapProtocol::kUpnp, "внешний адрес не получен"));
  }
  std::error_code ec;
  asio::ip::address ext_ip = asio::ip::make_address(ext, ec);
  // A router without an uplink can report an all-zero address. Mapping a port there would give an
  // external address nobody can reach.
  if (ec || ext_ip.is_unspecified()) {
    return fail(map_error(PortMapProtocol::kUpnp, "у роутера нет внешнего адреса"));
  }
  std::string p = std::to_string(port);
  std::string lease = std::to_string(lifetime);
  int r = UPNP_AddPortMapping(igd.urls.controlURL, igd.data.first.servicetype, p.c_str(), p.c_str(),
                              igd.lan, kUpnpDescription, "UDP", nullptr, lease.c_str());
  // Some routers refuse leases that expire. The second request asks for a permanent one, and the
  // lifetime of 0 in the result makes run_loop() check again after 30 minutes instead of at a
  // half-life.
  if (r == 725) {  // OnlyPermanentLeasesSupported
    lifetime = 0;
    r = UPNP_AddPortMapping(igd.urls.controlURL, igd.data.first.servicetype, p.c_str(), p.c_str(),
                            igd.lan, kUpnpDescription, "UDP", nullptr, "0");
  }
  if (r != UPNPCOMMAND_SUCCESS) {
    return fail(map_error(PortMapProtocol::kUpnp, fmt::format("порт не проброшен ({})", r)));
  }
  Handle h;
  h.mapping.protocol = PortMapProtocol::kUpnp;
  h.mapping.external = SocketAddr(ext_ip, port);
  h.mapping.lifetime = std::chrono::seconds(lifetime);
  // Copied into strings because the Igd frees its URLs when this function returns, while the
  // Handle lives until the mapping is removed.
  h.upnp_control_url = igd.urls.controlURL;
  h.upnp_service = igd.data.first.servicetype;
  return h;
}

// The result is dropped: if the router does not answer or no longer has the mapping, the caller
// has nothing further to try.
void upnp_unmap(std::string control_url, std::string service, uint16_t port) {
  std::string p = std::to_string(port);
  UPNP_DeletePortMapping(control_url.c_str(), service.c_str(), p.c_str(), "UDP", nullptr);
}

}  // namespace

const char* port_map_protocol_name(PortMapProtocol p) {
  switch (p) {
    case PortMapProtocol::kPcp: return "PCP";
    case PortMapProtocol::kNatPmp: return "NAT-PMP";
    case PortMapProtocol::kUpnp: return "UPnP";
  }
  return "?";
}

// Reads the Linux routing table and returns the first default route that has a gateway. Lines that
// do not parse are skipped, and if the file cannot be opened the loop finds nothing and the result
// is empty.
std::optional<asio::ip::address_v4> default_gateway_v4() {
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags;
    if (!(f >> iface >> dest >> gw >> flags)) continue;
    unsigned long d = std::strtoul(dest.c_str(), nullptr, 16);
    unsigned long g = std::strtoul(gw.c_str(), nullptr, 16);
    unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
    if (d == 0 && (fl & 0x2) && g != 0) {  // RTF_GATEWAY on the default route
      // The file prints the address as a raw 32-bit word in hex, its bytes still in network order.
      // On a little-endian machine the text 04030201 is turned into 0x01020304, the host order
      // that address_v4 expects.
      return asio::ip::address_v4(ntohl(static_cast<uint32_t>(g)));
    }
  }
  return std::nullopt;
}

struct PortMapper::State {
  asio::any_io_executor ex;
  PortMapConfig config;
  mutable std::mutex mu;
  std::optional<Handle> handle;
  Callback on_change;
  Notify refresh;
  bool started = false;

  std::optional<PortMapping> current() const {
    std::lock_guard lock(mu);
    if (!handle) return std::nullopt;
    return handle->mapping;
  }
  // Stores the new state and tells the listener when the mapping changed.
  void set(std::optional<Handle> h) {
    Callback cb;
    std::optional<PortMapping> now;
    {
      std::lock_guard lock(mu);
      std::optional<PortMapping> before;
      if (handle) before = handle->mapping;
      if (h) now = h->mapping;
      // Stored even when the visible mapping is unchanged, since a renewal may bring a new nonce
      // or control URL that removal will need.
      handle = std::move(h);
      if (before == now) return;
      cb = on_change;
    }
    // Called after the lock is released, because a listener that calls current() would otherwise
    // block on the mutex this thread holds.
    if (cb) cb(now);
  }
};

namespace {

asio::awaitable<Result<Handle>> try_protocol(std::shared_ptr<PortMapper::State> s, PortMapProtocol p,
                                             std::optional<Handle> previous) {
  const PortMapConfig& c = s->config;
  uint32_t lifetime = static_cast<uint32_t>(c.lifetime.count());
  switch (p) {
    case PortMapProtocol::kPcp: {
      // Looked up on each attempt unless configured, so that after a change of network the request
      // goes to the new gateway.
      std::optional<asio::ip::address_v4> gw = c.gateway ? c.gateway : default_gateway_v4();
      if (!gw) co_return fail(map_error(p, "шлюз не найден"));
      std::array<uint8_t, 12> nonce;
      if (previous && previous->mapping.protocol == p) {
        nonce = previous->pcp_nonce;  // a renewal keeps the nonce
      } else {
        default_random()->fill(nonce);
      }
      co_return co_await pcp_exchange(asio::ip::udp::endpoint(*gw, c.pcp_port), c.internal_port,
                                      lifetime, nonce, c.attempt_timeout);
    }
    case PortMapProtocol::kNatPmp:
      co_return co_await run_blocking(natpmp_exchange, c.gateway, c.internal_port, lifetime,
                                      c.attempt_timeout);
    case PortMapProtocol::kUpnp:
      co_return co_await run_blocking(upnp_map, c.upnp_description_url, c.internal_port, lifetime,
                                      c.attempt_timeout);
  }
  co_return fail(ErrorKind::kUnsupported, "неизвестный способ проброса");
}

// Returns the first success. The old handle is copied under the lock, which is released before the
// first co_await, so current() does not wait while a router is slow to answer.
asio::awaitable<Result<Handle>> map_round(std::shared_ptr<PortMapper::State> s) {
  std::optional<Handle> previous;
  {
    std::lock_guard lock(s->mu);
    previous = s->handle;
  }
  std::vector<PortMapProtocol> order;
  if (previous) order.push_back(previous->mapping.protocol);  // renew where it worked
  // The previous protocol is already in the list and is not added twice. After a UPnP success,
  // with all three enabled, the order is UPnP, PCP, NAT-PMP.
  for (auto [p, on] : {std::pair{PortMapProtocol::kPcp, s->config.pcp},
                       std::pair{PortMapProtocol::kNatPmp, s->config.natpmp},
                       std::pair{PortMapProtocol::kUpnp, s->config.upnp}}) {
    if (on && std::find(order.begin(), order.end(), p) == order.end()) order.push_back(p);
  }
  // Stays as the cause when no protocol is enabled and the loop below has nothing to try.
  Error last(ErrorKind::kUnsupported, "проброс порта выключен");
  for (PortMapProtocol p : order) {
    Result<Handle> h = co_await try_protocol(s, p, previous);
    if (h) co_return h;
    lib_log(LogLevel::kDebug, kOrigin, "способ не сработал", {{"error", h.error().long_text()}});
    last = std::move(h).error();
  }
  co_return fail(Error(ErrorKind::kUnsupported, "порт не проброшен").with_cause(std::move(last)));
}

// Removal repeats the exchange of the protocol that made the mapping: PCP and NAT-PMP ask for
// lifetime 0, PCP with the stored nonce, and UPnP deletes by the stored control URL. Failures are
// not reported to the caller.
asio::awaitable<void> unmap(std::shared_ptr<PortMapper::State> s, Handle h) {
  const PortMapConfig& c = s->config;
  switch (h.mapping.protocol) {
    case PortMapProtocol::kPcp: {
      std::optional<asio::ip::address_v4> gw = c.gateway ? c.gateway : default_gateway_v4();
      if (gw) {
        auto r = co_await pcp_exchange(asio::ip::udp::endpoint(*gw, c.pcp_port), c.internal_port, 0,
                                       h.pcp_nonce, c.attempt_timeout);
        (void)r;  // a mapping not taken back ends at its lifetime on the router
      }
      break;
    }
    case PortMapProtocol::kNatPmp: {
      auto r = co_await run_blocking(natpmp_exchange, c.gateway, c.internal_port, uint32_t{0},
                                     c.attempt_timeout);
      (void)r;  // a mapping not taken back ends at its lifetime on the router
      break;
    }
    case PortMapProtocol::kUpnp:
      co_await run_blocking(upnp_unmap, h.upnp_control_url, h.upnp_service, c.internal_port);
      break;
  }
}

asio::awaitable<void> run_loop(std::shared_ptr<PortMapper::State> s) {
  MonoDuration backoff = kFirstBackoff;
  for (;;) {
    Result<Handle> h = co_await map_round(s);
    MonoDuration wait;
    if (h) {
      std::chrono::seconds life = h->mapping.lifetime;
      // Renewing at half the lifetime leaves time for another try before expiry: 7200 s granted
      // means a new round after 3600 s. A lifetime of 0 gives 1800 s, and the floor of 1 s below
      // keeps very short leases from turning this into a busy loop.
      wait = life.count() > 0 ? MonoDuration(life) / 2 : MonoDuration(kPermanentRecheck);
      wait = std::max<MonoDuration>(wait, std::chrono::seconds(1));
      backoff = kFirstBackoff;
      s->set(std::move(*h));
    } else {
      lib_log(LogLevel::kInfo, kOrigin, "порт не проброшен", {{"error", h.error().long_text()}});
      // A failed round withdraws the mapping, so the listener stops announcing an address that may
      // no longer work. It also clears the stored handle, and the next round starts in the default
      // order.
      s->set(std::nullopt);
      wait = backoff;
      backoff = std::min<MonoDuration>(backoff * 2, kMaxBackoff);
    }
    Status r = co_await s->refresh.wait_for(wait);
    (void)r;  // woken by refresh() or due: map again
  }
}

}  // namespace

PortMapper::PortMapper(std::shared_ptr<State> s)
    : s_(std::move(s)), tasks_(std::make_unique<TaskSet>()) {}

std::shared_ptr<PortMapper> PortMapper::create(asio::any_io_executor ex, PortMapConfig config) {
  auto s = std::make_shared<State>();
  s->ex = std::move(ex);
  s->config = std::move(config);
  // The constructor is called with new here because it is not open to std::make_shared.
  return std::shared_ptr<PortMapper>(new PortMapper(std::move(s)));
}

// Cancels the loop but leaves the mapping on the router, since a destructor cannot await the
// removal. Call stop() first to take it back. The loop holds its own reference to State, so State
// outlives this object if the loop is still winding down.
PortMapper::~PortMapper() { tasks_->cancel_all(); }

// The callback is not told about a mapping that already exists, so set it before start() or read
// current() as well.
void PortMapper::on_change(Callback cb) {
  std::lock_guard lock(s_->mu);
  s_->on_change = std::move(cb);
}

void PortMapper::start() {
  {
    // The flag is tested and set under one lock, so two simultaneous calls spawn one loop.
    std::lock_guard lock(s_->mu);
    if (s_->started) return;
    s_->started = true;
  }
  tasks_->spawn(s_->ex, run_loop(s_), "проброс порта");
}

void PortMapper::refresh() { s_->refresh.notify_one(); }

asio::awaitable<void> PortMapper::stop() {
  // The loop is stopped and joined before the handle is read. Otherwise a round still under way
  // could store a new mapping after the removal, and that one would stay on the router.
  tasks_->cancel_all();
  Status joined = co_await with_timeout(tasks_->join(), s_->config.attempt_timeout);
  (void)joined;  // cancelled tasks still running past the limit end on their own
  std::optional<Handle> h;
  {
    std::lock_guard lock(s_->mu);
    h = s_->handle;
    s_->started = false;
  }
  if (h) co_await unmap(s_, std::move(*h));
  // Comes after the removal and tells the listener that the mapping is gone, if there was one.
  s_->set(std::nullopt);
}

std::optional<PortMapping> PortMapper::current() const { return s_->current(); }

// Runs a single round without the loop, so nothing renews the mapping when its lifetime ends. A
// later round finds the stored handle and begins with the same protocol. On failure the stored
// state is left as it was.
asio::awaitable<Result<PortMapping>> PortMapper::map_once() {
  Result<Handle> h = co_await map_round(s_);
  if (!h) co_return fail(h.error());
  PortMapping m = h->mapping;
  s_->set(std::move(*h));  // stop() removes it
  co_return m;
}

}  // namespace korvel::p2p
