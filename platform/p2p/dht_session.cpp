#include "platform/p2p/dht_session.h"

#include <algorithm>
#include <cstring>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

namespace korvel::p2p::internal {
namespace {

std::string bencode_string(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// The bytes a BEP 44 mutable item's signature covers.
std::string bep44_signed_bytes(const std::string& salt, std::int64_t seq, const std::string& bencoded_v) {
  std::string out;
  if (!salt.empty()) out += "4:salt" + bencode_string(salt);
  out += "3:seqi" + std::to_string(seq) + "e1:v";
  out += bencoded_v;
  return out;
}

std::array<char, 32> to_lt(const DhtKey& k) {
  std::array<char, 32> out;
  std::memcpy(out.data(), k.data(), out.size());
  return out;
}

DhtKey from_lt(const std::array<char, 32>& k) {
  DhtKey out;
  std::memcpy(out.data(), k.data(), out.size());
  return out;
}

}  // namespace

struct DhtSession::Impl {
  lt::session session;
  // Added once the session listens: before that its DHT drops them.
  std::vector<std::pair<std::string, int>> nodes;
  explicit Impl(lt::session_params p) : session(std::move(p)) {}
};

DhtSession::DhtSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<DhtSession>> DhtSession::create(const DhtSessionSettings& settings,
                                                       std::function<void()> notify) {
  lt::settings_pack p;
  p.set_int(lt::settings_pack::alert_mask,
            static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::dht | lt::alert_category::status |
                                                        lt::alert_category::error)));
  p.set_int(lt::settings_pack::alert_queue_size, 1000);
  p.set_str(lt::settings_pack::listen_interfaces, settings.listen);
  p.set_str(lt::settings_pack::dht_bootstrap_nodes, settings.bootstrap);
  p.set_bool(lt::settings_pack::enable_dht, true);
  p.set_bool(lt::settings_pack::enable_lsd, false);
  p.set_bool(lt::settings_pack::enable_upnp, false);
  p.set_bool(lt::settings_pack::enable_natpmp, false);
  p.set_bool(lt::settings_pack::enable_incoming_tcp, false);
  p.set_bool(lt::settings_pack::enable_outgoing_tcp, false);
  p.set_bool(lt::settings_pack::enable_incoming_utp, false);
  p.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  if (settings.loopback) {
    // Every node of a local DHT shares one address; the public DHT's rules against that
    // (one node per address range, ids bound to the address) would keep the table empty.
    p.set_bool(lt::settings_pack::dht_restrict_routing_ips, false);
    p.set_bool(lt::settings_pack::dht_restrict_search_ips, false);
    p.set_bool(lt::settings_pack::dht_prefer_verified_node_ids, false);
    p.set_bool(lt::settings_pack::dht_enforce_node_id, false);
    p.set_bool(lt::settings_pack::dht_ignore_dark_internet, false);
  }
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(lt::session_params(std::move(p)));
    impl->nodes = settings.nodes;
    impl->session.set_alert_notify(std::move(notify));
  } catch (const std::exception& e) {
    return fail(Error(ErrorKind::kIo, "DHT не запущена").with_cause(Error(ErrorKind::kOther, e.what())));
  }
  return std::unique_ptr<DhtSession>(new DhtSession(std::move(impl)));
}

DhtSession::~DhtSession() {
  impl_->session.set_alert_notify([] {});
  lt::session_proxy proxy = impl_->session.abort();
  impl_.reset();
  // The proxy's destructor waits for the network thread to end.
}

void DhtSession::get(const DhtKey& key, const std::string& salt) { impl_->session.dht_get_item(to_lt(key), salt); }

void DhtSession::put(const DhtKey& key, const std::string& salt, std::string value, std::int64_t seq,
                     std::function<DhtSignature(const std::string&)> sign) {
  // Runs on libtorrent's thread with the item found in the DHT (seq 0 when none): a higher
  // seq there (a clock that went back) is passed by one, so the put still lands.
  impl_->session.dht_put_item(
      to_lt(key),
      [value = std::move(value), seq, sign = std::move(sign)](lt::entry& e, std::array<char, 64>& sig,
                                                              std::int64_t& item_seq, std::string const& s) {
        item_seq = item_seq >= seq ? item_seq + 1 : seq;
        e = value;
        DhtSignature signature = sign(bep44_signed_bytes(s, item_seq, bencode_string(value)));
        std::memcpy(sig.data(), signature.data(), sig.size());
      },
      salt);
}

void DhtSession::post_stats() { impl_->session.post_dht_stats(); }

std::vector<DhtEvent> DhtSession::pop_events() {
  std::vector<lt::alert*> alerts;
  impl_->session.pop_alerts(&alerts);
  std::vector<DhtEvent> out;
  for (lt::alert* a : alerts) {
    DhtEvent ev;
    if (auto* m = lt::alert_cast<lt::dht_mutable_item_alert>(a)) {
      ev.kind = DhtEvent::Kind::kItem;
      ev.key = from_lt(m->key);
      ev.salt = m->salt;
      ev.seq = m->seq;
      ev.authoritative = m->authoritative;
      if (m->item.type() == lt::entry::string_t) {
        ev.has_value = true;
        ev.value = m->item.string();
      }
    } else if (auto* p = lt::alert_cast<lt::dht_put_alert>(a)) {
      ev.kind = DhtEvent::Kind::kPut;
      ev.key = from_lt(p->public_key);
      ev.salt = p->salt;
      ev.seq = p->seq;
      ev.count = p->num_success;
    } else if (auto* l = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
      if (l->socket_type != lt::socket_type_t::utp) continue;  // the UDP socket the DHT uses
      ev.kind = DhtEvent::Kind::kListening;
      for (const auto& n : impl_->nodes) impl_->session.add_dht_node(n);
      impl_->nodes.clear();
      ev.address = l->address.to_string();
      ev.port = l->port;
    } else if (auto* f = lt::alert_cast<lt::listen_failed_alert>(a)) {
      ev.kind = DhtEvent::Kind::kListenFailed;
      ev.address = f->message();
    } else if (lt::alert_cast<lt::dht_bootstrap_alert>(a)) {
      ev.kind = DhtEvent::Kind::kBootstrapped;
    } else if (auto* st = lt::alert_cast<lt::dht_stats_alert>(a)) {
      ev.kind = DhtEvent::Kind::kStats;
      for (const auto& b : st->routing_table) ev.count += std::max(b.num_nodes, 0);
    } else {
      continue;
    }
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace korvel::p2p::internal
