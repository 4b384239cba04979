/*
 * Turns the kernel's netlink route messages into debounced callbacks, and lists interface
 * addresses for building direct candidates. start() opens and binds the socket, then spawns two
 * coroutines that share one State: read_loop counts each relevant datagram and signals an event,
 * and burst_loop gathers those events and calls back once the burst ends. stop() raises a flag in
 * that State before it cancels the tasks, and both loops test the flag after their waits. The
 * address functions keep no state: they take a new interface snapshot at each call, and
 * direct_candidates works only on the lists passed to it.
 */
#include "platform/p2p/netmon.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/generic/raw_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/logging.h"
#include "base/runtime.h"

namespace korvel::p2p {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogOrigin = "korvel_p2p::netmon";
constexpr std::chrono::milliseconds kStopWait{3000};

// True when the calling thread runs handlers of the context behind `ex` (waiting there
// for the tasks would wait for ourselves). Executors of other kinds count as foreign.
bool on_context_thread(const asio::any_io_executor& ex) {
  // An executor's concrete type is hidden, so each wrapping is tried in turn: plain io_context,
  // strand over it, strand over a type-erased executor. A kind not listed here gives false, and
  // stop() then waits for the tasks.
  if (auto* e = ex.target<asio::io_context::executor_type>()) return e->running_in_this_thread();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor().running_in_this_thread();
  }
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    if (auto* e = s->get_inner_executor().target<asio::io_context::executor_type>()) {
      return e->running_in_this_thread();
    }
  }
  return false;
}

// True when the datagram holds a message about links, addresses or routes.
bool is_change(const uint8_t* data, std::size_t len) {
  auto* h = reinterpret_cast<const nlmsghdr*>(data);
  // One datagram can carry several messages. NLMSG_NEXT shrinks len as it advances, and NLMSG_OK
  // ends the walk at a truncated header or body, so nothing past the received bytes is read.
  for (; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
      case RTM_NEWADDR:
      case RTM_DELADDR:
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

// Held by shared_ptr in the monitor and in both coroutines, so a task still unwinding after the
// monitor is gone has valid state. The executor, callback and options are set before the tasks
// start and not changed afterwards; the counters are atomic because accessors may read them from
// other threads.
struct NetworkMonitor::State {
  asio::any_io_executor ex;
  Callback on_change;
  NetworkMonitorOptions options;
  Notify event;
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> reported{0};
  std::atomic<std::uint64_t> seen{0};   // change messages read
  std::atomic<std::uint64_t> taken{0};  // events the burst timer has taken in
};

namespace {

asio::awaitable<void> read_loop(std::shared_ptr<NetworkMonitor::State> s,
                                asio::generic::raw_protocol::socket sock) {
  std::vector<uint8_t> buf(64 * 1024);
  while (!s->stopped) {
    std::error_code ec;
    std::size_t n = 0;
    std::tie(ec, n) = co_await sock.async_receive(asio::buffer(buf), kTuple);
    if (ec == asio::error::operation_aborted || s->stopped) co_return;
    if (ec == asio::error::no_buffer_space) {
      // The count rises before the notification, here and below, so whoever is woken by the event
      // already finds it in events_seen().
      s->seen.fetch_add(1);
      s->event.notify_one();  // events were lost: assume the worst
      continue;
    }
    if (ec) {
      s->seen.fetch_add(1);  // nothing read: a change may be missed, so what was read is old
      co_await sleep_for(std::chrono::milliseconds(200));  // never spin on a broken socket
      continue;
    }
    if (is_change(buf.data(), n)) {
      s->seen.fetch_add(1);
      s->event.notify_one();
    }
  }
}

// Waits for the next event until the absolute time `due`; true when the event came.
// Absolute, so that a clock moved between reading it and waiting cannot shift the end.
asio::awaitable<bool> event_before(Notify& event, Clock& clock, MonoTime due) {
  namespace exp = asio::experimental;
  auto ex = co_await asio::this_coro::executor;
  // Both waits start together on this coroutine's executor, and wait_for_one cancels the loser
  // once the first finishes. Element 0 of the result is the completion order; element 1 is the
  // exception of the event wait, null only if that wait ended normally.
  auto group = exp::make_parallel_group(asio::co_spawn(ex, event.wait(), exp::deferred),
                                        asio::co_spawn(ex, clock.sleep_until(due), exp::deferred));
  auto done = co_await std::move(group).async_wait(exp::wait_for_one(), asio::use_awaitable);
  // An event taken just as the time ran out still counts.
  co_return std::get<1>(done) == nullptr;
}

asio::awaitable<void> burst_loop(std::shared_ptr<NetworkMonitor::State> s) {
  std::shared_ptr<Clock> clock = clock_of(co_await asio::this_coro::executor);
  while (!s->stopped) {
    co_await s->event.wait();
    MonoTime first = clock->mono_now();
    // The cap is fixed by the first event, while due slides with later ones. With quiet 300 ms and
    // max_delay 2000 ms, events every 250 ms move due from 300 to 550, 800 and so on; the one at
    // 1750 would give 2050, is held to 2000, and the callback comes then.
    MonoTime latest = first + s->options.max_delay;
    MonoTime due = std::min(first + MonoDuration(s->options.quiet), latest);
    // Counted only after due is set, here and in the loop, so a test that sees the new count can
    // advance the clock against the new deadline.
    s->taken.fetch_add(1);
    while (clock->mono_now() < due) {
      if (!co_await event_before(s->event, *clock, due)) break;  // quiet long enough
      due = std::min(clock->mono_now() + MonoDuration(s->options.quiet), latest);
      s->taken.fetch_add(1);
    }
    // A stop during the burst drops the call that was pending.
    if (s->stopped) co_return;
    // Raised before the call, so a callback reading changes_reported() finds itself included.
    s->reported.fetch_add(1);
    if (s->on_change) s->on_change();
  }
}

}  // namespace

NetworkMonitor::NetworkMonitor(std::shared_ptr<State> s)
    : s_(std::move(s)), tasks_(std::make_unique<TaskSet>()) {}

Result<std::shared_ptr<NetworkMonitor>> NetworkMonitor::start(asio::any_io_executor ex,
                                                              Callback on_change,
                                                              NetworkMonitorOptions options) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return fail(Error::from_errno(errno, "не открыт сокет netlink"));
  int rcvbuf = 1 << 20;
  // A larger buffer only makes an overrun rarer; an overrun counts as a change.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // Zero initialisation leaves nl_pid at 0, which lets the kernel pick a unique port id for this
  // socket.
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                 RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, since close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err, "не привязан сокет netlink"));
  }
  asio::generic::raw_protocol::socket sock(ex);
  std::error_code ec;
  // The descriptor passes to sock only if assign succeeds; until then each failure path has to
  // close it by hand.
  sock.assign(asio::generic::raw_protocol(AF_NETLINK, NETLINK_ROUTE), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(Error::from_errno(ec.value(), "не открыт сокет netlink"));
  }
  auto s = std::make_shared<State>();
  s->ex = ex;
  s->on_change = std::move(on_change);
  s->options = options;
  std::shared_ptr<NetworkMonitor> m(new NetworkMonitor(s));
  // The socket moves into the reader's coroutine, so it is closed when that coroutine is
  // destroyed.
  m->tasks_->spawn(ex, read_loop(s, std::move(sock)), "сеть: netlink");
  m->tasks_->spawn(ex, burst_loop(s), "сеть: изменения");
  return m;
}

NetworkMonitor::~NetworkMonitor() { stop(); }

void NetworkMonitor::stop() {
  // Set before the cancellation, so a loop that wakes for whatever reason already sees it and does
  // not begin another round.
  s_->stopped = true;
  tasks_->cancel_all();
  // Off the context's own threads the tasks are waited for, so that none outlives a
  // context its owner ends right after; on them (the endpoint's I/O thread), the owner
  // lets the context run until idle() before it ends.
  if (!on_context_thread(s_->ex) && !tasks_->wait_empty(kStopWait)) {
    lib_log(LogLevel::kWarn, kLogOrigin, "задачи наблюдения за сетью не завершились",
            {{"left", std::to_string(tasks_->size())}});
  }
}

bool NetworkMonitor::idle() const { return tasks_->size() == 0; }

std::uint64_t NetworkMonitor::changes_reported() const { return s_->reported.load(); }

std::uint64_t NetworkMonitor::events_seen() const { return s_->seen.load(); }

// Follows the reader's order, count then notify, without going through the socket.
void NetworkMonitor::test_inject_event() {
  s_->seen.fetch_add(1);
  s_->event.notify_one();
}

std::uint64_t NetworkMonitor::test_events_taken() const { return s_->taken.load(); }

std::vector<asio::ip::address> local_addresses(bool include_loopback) {
  // Collected per family and joined at the end, which puts IPv4 first however the kernel
  // interleaves the entries.
  std::vector<asio::ip::address> v4, v6;
  ifaddrs* list = nullptr;
  // A failed query looks the same to the caller as a host without usable addresses.
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An entry may have no address at all, so the pointer is tested before the family is read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING)) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) && !include_loopback) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
      // The test works in host byte order, hence ntohl above: 0xa9fe0a01 masked with 0xffff0000
      // gives 0xa9fe0000 and is skipped.
      bool link_local = (a.to_uint() & 0xffff0000u) == 0xa9fe0000u;  // 169.254/16
      if (link_local || a.is_unspecified()) continue;
      if (a.is_loopback() && !include_loopback) continue;
      if (std::find(v4.begin(), v4.end(), asio::ip::address(a)) == v4.end()) v4.emplace_back(a);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), b.begin());
      asio::ip::address_v6 a(b);
      if (a.is_link_local() || a.is_unspecified() || a.is_v4_mapped()) continue;
      if (a.is_loopback() && !include_loopback) continue;
      if (std::find(v6.begin(), v6.end(), asio::ip::address(a)) == v6.end()) v6.emplace_back(a);
    }
  }
  ::freeifaddrs(list);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

std::vector<asio::ip::address> host_addresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    asio::ip::address a;
    if (i->ifa_addr->sa_family == AF_INET) {
      a = asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), b.begin());
      // Built without the scope id, so the same link-local address on two interfaces appears once.
      a = asio::ip::address_v6(b);
    } else {
      // Linux also lists link-layer entries (AF_PACKET) here, which carry no IP address.
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<SocketAddr> direct_candidates(const std::vector<SocketAddr>& bound,
                                          const std::vector<asio::ip::address>& local) {
  std::vector<SocketAddr> out;
  // Keeps the first occurrence, so the result follows the order of bound, then of local.
  auto add = [&](SocketAddr a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (const auto& b : bound) {
    if (!b.address().is_unspecified()) {
      add(b);
      continue;
    }
    for (const auto& ip : local) {
      // An IPv4 wildcard socket on port 4000 and an IPv6 one on port 4001, with two IPv4 addresses
      // and one IPv6 address, give three candidates: two with port 4000 and one with 4001. A
      // wildcard socket whose family has no local address adds nothing.
      if (ip.is_v4() == b.address().is_v4()) add(SocketAddr(ip, b.port()));
    }
  }
  return out;
}

}  // namespace korvel::p2p
