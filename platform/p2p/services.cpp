// The endpoint's services on its I/O thread: its relay clients and their report, the
// network watcher, port mapping and the publishing of its address record.
#include <algorithm>

#include "base/logging.h"
#include "base/runtime.h"
#include "platform/p2p/connection_internal.h"
#include "platform/p2p/dht.h"
#include "platform/p2p/discovery.h"
#include "platform/p2p/dns_txt.h"
#include "platform/p2p/endpoint_internal.h"
#include "platform/p2p/netmon.h"
#include "platform/p2p/path.h"
#include "platform/p2p/relay_client.h"
#include "platform/p2p/relay_protocol.h"

namespace korvel::p2p::internal {

namespace {

// Runs the endpoint's background services and turns their events into new address records and path
// refreshes. start_services() wires them up: the network monitor leads to on_network_change(), the
// port mapper to on_port_mapping(), and both wake publish_loop() through republish_. Relay clients
// are made on demand by relay_for() and report back through on_relay_state() and
// on_relay_peer_gone(). The relay report, the mapped address and the mapper pointer are shared
// under status_mu_. Callbacks and the publishing task hold weak references, so none of them keeps
// the endpoint alive.
constexpr std::string_view kLogOrigin = "korvel_p2p::endpoint";
constexpr std::size_t kMaxExtraRelays = 4;  // relays of peers beyond the configured ones
// A failed publish is tried again after this, doubling, but never later than half the TTL.
constexpr std::chrono::seconds kPublishRetry{5};
constexpr std::chrono::seconds kPublishRetryMax{300};
// Changes that come in a burst (addresses, mapping, relay echo) make one publish.
constexpr auto kPublishSettle = std::chrono::milliseconds(200);

// Publishes the node's record at start, before half its TTL has passed, and after a change
// (woken through `wake`). Keeps only a weak reference, so the endpoint can go away.
asio::awaitable<void> publish_loop(std::weak_ptr<EndpointCore> weak, std::shared_ptr<DiscoveryClient> client,
                                   std::shared_ptr<Notify> wake, SecretKey key, std::chrono::seconds ttl) {
  const MonoDuration half = std::chrono::duration_cast<MonoDuration>(ttl) / 2;
  MonoDuration retry = kPublishRetry;
  for (;;) {
    NodeAddr addr;
    {
      // The strong reference lives only in this block. Held across the publish or the wait below,
      // it would keep the endpoint alive for as long as the loop sleeps.
      auto core = weak.lock();
      if (!core || core->stopped()) co_return;
      addr = core->own_addr();
    }
    Status published = co_await client->publish(key, std::move(addr));
    MonoDuration wait = half;
    if (published) {
      retry = kPublishRetry;
      lib_log(LogLevel::kDebug, kLogOrigin, "адрес опубликован", {{"url", client->base_url()}});
    } else {
      lib_log(LogLevel::kInfo, kLogOrigin, "адрес не опубликован",
              {{"url", client->base_url()}, {"error", published.error().long_text()}});
      wait = std::min(wait, retry);
      // Repeated failures wait 5, 10, 20, 40, 80, 160 and then 300 seconds. With a TTL of 60
      // seconds the half, 30, cuts this to 5, 10, 20, 30, 30. A success starts the series again at
      // 5.
      retry = std::min<MonoDuration>(retry * 2, kPublishRetryMax);
    }
    Status woken = co_await wake->wait_for(wait);
    // Only a wake-up needs the settling pause; when the wait simply ran out, the record is
    // published again at once. own_addr() is read after the pause, so the record carries the whole
    // burst.
    if (woken) co_await sleep_for(kPublishSettle);
  }
}

// What a network change must alter to matter here: the local addresses and the gateway.
std::string network_fingerprint() {
  std::string out;
  for (const auto& a : local_addresses()) out += a.to_string() + " ";
  if (auto gw = default_gateway_v4()) out += "via " + gw->to_string();
  return out;
}

}  // namespace

void EndpointCore::on_relay_peer_gone(RelayClient& r, const NodeId& id) {
  // Attempts that can only go through this relay fail now rather than at the timeout.
  std::vector<Conn*> hit;
  // Matches are collected first and failed after the walk, so the iteration does not depend on
  // what fail_attempt() does to conns_.
  for (auto& [serial, c] : conns_) {
    if (c->state() == Conn::State::kHandshake && c->job && c->origin().is_relay() &&
        c->origin().relay_url == r.url() && c->origin().relay_peer == id) {
      hit.push_back(c.get());
    }
  }
  for (Conn* c : hit) c->fail_attempt(Error(ErrorKind::kNotFound, "узла нет на relay"));
}

void EndpointCore::on_relay_state(RelayClient& r) {
  {
    // The lock covers only the report, which relay_report() and home_relay_connected() read under
    // it; logging and the path refresh run without it.
    std::lock_guard lock(status_mu_);
    for (auto& s : report_) {
      if (s.url == r.url()) s.connected = r.connected();
    }
  }
  lib_log(LogLevel::kInfo, kLogOrigin, r.connected() ? "relay на связи" : "relay без связи", {{"url", r.url()}});
  if (r.connected() && paths_) paths_->on_relay_connected(r);
}

std::vector<RelayStatus> EndpointCore::relay_report() const {
  std::lock_guard lock(status_mu_);
  return report_;
}

// False also when no home relay is chosen yet or when the report has no entry for it.
bool EndpointCore::home_relay_connected() const {
  std::lock_guard lock(status_mu_);
  for (const auto& s : report_) {
    if (home_relay_ && s.url == *home_relay_) return s.connected;
  }
  return false;
}

// The returned pointer is borrowed: relays_ owns the client. Null means the relay is unknown and
// create is false, the endpoint is stopping, the table is full or the URL does not parse.
RelayClient* EndpointCore::relay_for(const std::string& url, bool create) {
  auto it = relays_.find(url);
  if (it != relays_.end()) return it->second.get();
  // The limit counts the whole table, not just the extras: with 2 configured relays it refuses a
  // new one once 6 entries exist.
  if (!create || stopping_ || relays_.size() >= cfg_.relay_urls.size() + kMaxExtraRelays) return nullptr;
  if (!relay::parse_relay_url(url)) return nullptr;
  auto r = std::make_shared<RelayClient>(*this, url);
  RelayClient* raw = r.get();
  relays_.emplace(url, std::move(r));
  raw->start();
  return raw;
}

void EndpointCore::start_services() {
  std::weak_ptr<EndpointCore> weak = weak_from_this();
  auto ex = ioc_.get_executor();
  if (cfg_.watch_network) {
    // Taken before the monitor starts, so its first event already has a state to be compared with.
    network_seen_ = network_fingerprint();
    auto mon = NetworkMonitor::start(ex, [weak] {
      if (auto core = weak.lock()) core->on_network_change(false);
    });
    if (mon) {
      netmon_ = std::move(*mon);
      // Stored only once netmon_ owns the monitor; the release order lets a thread that loads the
      // pointer with acquire see a fully built object.
      iface_watch_.store(netmon_.get(), std::memory_order_release);
    } else {
      lib_log(LogLevel::kWarn, kLogOrigin, "изменения сети не отслеживаются", {{"error", mon.error().long_text()}});
    }
  }
  if (cfg_.port_mapping) {
    // Mapping serves a single socket, the first bound IPv4 one; without any, no mapper is made.
    auto v4 = std::find_if(bound_.begin(), bound_.end(), [](const SocketAddr& b) { return b.address().is_v4(); });
    if (v4 != bound_.end()) {
      PortMapConfig pm = cfg_.port_map;
      pm.internal_port = v4->port();
      auto mapper = PortMapper::create(ex, std::move(pm));
      mapper->on_change([weak](const std::optional<PortMapping>& m) {
        auto core = weak.lock();
        if (!core) return;
        // The change is handled in a posted task, not in the mapper's callback. The task takes the
        // weak reference, so a queued change does not prolong the endpoint's life.
        core->post([weak, m] {
          if (auto c = weak.lock()) c->on_port_mapping(m);
        });
      });
      mapper->start();
      std::lock_guard lock(status_mu_);
      portmap_ = std::move(mapper);
    }
  }
  std::optional<std::string> dns_zone = default_discovery_dns_zone(cfg_.discovery.dns_url);
  if (cfg_.discovery.dns_url || dns_zone || cfg_.discovery.dht) {
    DiscoveryClientOptions o;
    o.timeout = cfg_.discovery.lookup_timeout;
    o.ttl = cfg_.discovery.record_ttl;
    if (!cfg_.test_relay_ca_file.empty()) o.extra_ca_file = cfg_.test_relay_ca_file;
    o.dns_zone = std::move(dns_zone);
    o.dns_servers = default_dns_servers();
    if (cfg_.discovery.dht) o.dht = start_discovery_dht(ex);
    auto client = DiscoveryClient::create(cfg_.discovery.dns_url.value_or(""), std::move(o));
    if (!client) {
      // Like a bad relay address: the endpoint runs, the link reports the setting.
      lib_log(LogLevel::kWarn, kLogOrigin, "адрес сервера поиска неверен",
              {{"url", *cfg_.discovery.dns_url}, {"error", client.error().long_text()}});
    } else {
      discovery_ = std::move(*client);
      // The task shares ownership of the client and the wake-up object, so both outlast the
      // endpoint if the loop is still waiting on them when it goes.
      tasks_->spawn(ex, publish_loop(weak, discovery_, republish_, cfg_.secret_key, cfg_.discovery.record_ttl),
                    "поиск: публикация адреса");
    }
  }
}

void EndpointCore::on_port_mapping(const std::optional<PortMapping>& m) {
  if (stopping_) return;
  std::optional<SocketAddr> ext;
  // A mapping with an unspecified address or port 0 cannot be reached from outside and counts as
  // no mapping.
  if (m && !m->external.address().is_unspecified() && m->external.port() != 0) ext = m->external;
  {
    std::lock_guard lock(status_mu_);
    // A renewal that leaves the external address as it was ends here and causes neither a publish
    // nor a path refresh.
    if (mapped_ == ext) return;
    mapped_ = ext;
  }
  lib_log(LogLevel::kInfo, kLogOrigin, ext ? "порт проброшен" : "проброса порта нет",
          {{"addr", ext ? socket_addr_text(*ext) : std::string("-")},
           {"protocol", m ? port_map_protocol_name(m->protocol) : "-"}});
  republish_->notify_one();
  if (paths_) paths_->refresh();  // peers learn the new candidate
}

void EndpointCore::on_network_change(bool forced) {
  if (stopping_) return;
  std::string seen = network_fingerprint();
  // Events that leave addresses and gateway alone are dropped, so relay connections are not torn
  // for nothing. A forced call skips the comparison but still stores the new fingerprint.
  if (!forced && seen == network_seen_) return;
  network_seen_ = std::move(seen);
  lib_log(LogLevel::kInfo, kLogOrigin, "сеть изменилась", {{"addrs", network_seen_}});
  reconnect_relays();
  {
    std::lock_guard lock(status_mu_);
    if (portmap_) portmap_->refresh();
  }
  republish_->notify_one();
}

asio::awaitable<void> EndpointCore::stop_port_mapping() {
  std::shared_ptr<PortMapper> mapper;
  {
    std::lock_guard lock(status_mu_);
    // The pointer is copied out so that the mutex is not held across the co_await, and the copy
    // keeps the mapper alive until stop() has finished.
    mapper = portmap_;
  }
  if (mapper) co_await mapper->stop();
}

void EndpointCore::reconnect_relays() {
  for (auto& [url, r] : relays_) r->reconnect(true);
  if (paths_) paths_->refresh();
}

}  // namespace korvel::p2p::internal
