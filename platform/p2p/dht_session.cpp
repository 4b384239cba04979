/*
 * Runs the libtorrent session behind the DHT and turns its alerts into plain DhtEvent values.
 * Requests only queue work on the session and return; what comes of them surfaces later in
 * pop_events, which the owner calls after being woken through notify. Some state spans both sides:
 * configured nodes wait in Impl until the listen alert, a routing table listing takes two alerts
 * in a row, and each direct query has its tag kept in Impl until its response is popped. One
 * helper builds the signed form for the put callback and for signed_bytes, so both routes of
 * storing an item cover the same bytes.
 */
#include "platform/p2p/dht_session.h"

#include <algorithm>
#include <cstring>
#include <map>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

namespace korvel::p2p::internal {
namespace {

// The length counts bytes, not characters: "abc" becomes "3:abc".
std::string bencode_string(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// The bytes a BEP 44 mutable item's signature covers.
std::string bep44_signed_bytes(const std::string& salt, std::int64_t seq, const std::string& bencoded_v) {
  // With salt "korvel addr", seq 5 and value "abc" the result is "4:salt11:korvel
  // addr3:seqi5e1:v3:abc". An empty salt drops the whole salt entry rather than writing a
  // zero-length one; direct_put and target_of treat it the same way, and the three must stay in
  // step or nodes would reject the signature.
  std::string out;
  if (!salt.empty()) out += "4:salt" + bencode_string(salt);
  out += "3:seqi" + std::to_string(seq) + "e1:v";
  out += bencoded_v;
  return out;
}

// Both arrays hold 32 bytes and differ only in the signedness of the element, so the bytes are
// copied unchanged.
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

// Copies the text, because the view points into memory owned by the alert, which lives only until
// the next pop_alerts.
std::string text_of(lt::string_view v) { return std::string(v.data(), v.size()); }

// The compact node entries of a reply: 20 bytes of id, the address, 2 bytes of port.
void compact_nodes(const std::string& text, std::size_t address_len, std::vector<DhtNode>& out) {
  // An IPv4 entry is 26 bytes and an IPv6 entry 38. The loop takes whole entries only: 60 bytes of
  // IPv4 entries give two nodes, and the 8 bytes left over are ignored.
  const std::size_t entry = 20 + address_len + 2;
  for (std::size_t at = 0; at + entry <= text.size(); at += entry) {
    DhtNode n;
    std::memcpy(n.id.data(), text.data() + at, n.id.size());
    const auto* a = reinterpret_cast<const unsigned char*>(text.data() + at + 20);
    if (address_len == 4) {
      lt::address_v4::bytes_type b;
      std::memcpy(b.data(), a, 4);
      n.address = lt::address_v4(b).to_string();
    } else {
      lt::address_v6::bytes_type b;
      std::memcpy(b.data(), a, 16);
      n.address = lt::address_v6(b).to_string();
    }
    // The port is in network byte order: the bytes 0x1A 0xE1 give 26 * 256 + 225 = 6881. The
    // unsigned pointer matters, since a signed 0xE1 would sign-extend and spoil the result.
    n.port = (a[address_len] << 8) | a[address_len + 1];
    out.push_back(std::move(n));
  }
}

lt::udp::endpoint endpoint_of(const DhtNode& node) {
  boost::system::error_code ec;
  // The error_code overload keeps a malformed address from throwing; such a node gets a
  // default-constructed address instead. The port is narrowed to 16 bits, so it has to be within 0
  // to 65535 already.
  auto ip = lt::make_address(node.address, ec);
  return lt::udp::endpoint(ec ? lt::address() : ip, static_cast<unsigned short>(node.port));
}

}  // namespace

struct DhtSession::Impl {
  lt::session session;
  // Added once the session listens: before that its DHT drops them.
  std::vector<std::pair<std::string, int>> nodes;
  // Asking for the routing table needs the DHT's own id, which a stats alert brings.
  bool live_nodes_asked = false;
  // The user data of direct queries in flight (libtorrent keeps a pointer to it).
  std::map<std::uint64_t, std::unique_ptr<std::uint64_t>> tags;
  explicit Impl(lt::session_params p) : session(std::move(p)) {}
};

DhtSession::DhtSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<DhtSession>> DhtSession::create(const DhtSessionSettings& settings,
                                                       std::function<void()> notify) {
  lt::settings_pack p;
  // The mask decides which alerts arrive at all. Without the status category no listen success
  // would be reported, and the configured nodes, which are added on that alert, would never reach
  // the routing table.
  p.set_int(lt::settings_pack::alert_mask,
            static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::dht | lt::alert_category::status |
                                                        lt::alert_category::error)));
  // Once this many alerts wait, libtorrent drops further ones, so the owner has to keep calling
  // pop_events.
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
    // The flood guard counts packets per source address, and here every node is one
    // source: past 50 packets in 10 s it would stop hearing the whole DHT for 5 minutes.
    p.set_int(lt::settings_pack::dht_block_ratelimit, 1'000'000);
  }
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(lt::session_params(std::move(p)));
    // Touched only here and in pop_events, never from libtorrent's thread, so the list needs no
    // lock.
    impl->nodes = settings.nodes;
    impl->session.set_alert_notify(std::move(notify));
  } catch (const std::exception& e) {
    return fail(Error(ErrorKind::kIo, "DHT не запущена").with_cause(Error(ErrorKind::kOther, e.what())));
  }
  return std::unique_ptr<DhtSession>(new DhtSession(std::move(impl)));
}

DhtSession::~DhtSession() {
  // The owner's callback is replaced before the abort, so alerts raised during shutdown no longer
  // call into an owner that is going away.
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
        // With seq 100, finding nothing or seq 40 stores 100, finding 100 stores 101 and finding
        // 250 stores 251. The signature has to be made after this step because it covers the final
        // number.
        item_seq = item_seq >= seq ? item_seq + 1 : seq;
        e = value;
        DhtSignature signature = sign(bep44_signed_bytes(s, item_seq, bencode_string(value)));
        std::memcpy(sig.data(), signature.data(), sig.size());
      },
      salt);
}

void DhtSession::post_stats() { impl_->session.post_dht_stats(); }

void DhtSession::live_nodes() {
  // First half of a two-step request: the next stats alert supplies the DHT id, and pop_events
  // then asks for the nodes. Several calls before that alert share one flag and so lead to one
  // listing.
  impl_->live_nodes_asked = true;
  impl_->session.post_dht_stats();
}

void DhtSession::direct_get(const DhtNode& node, const DhtTarget& target, std::uint64_t tag) {
  lt::entry e;
  e["q"] = "get";
  e["a"]["target"] = std::string(reinterpret_cast<const char*>(target.data()), target.size());
  // libtorrent hands this pointer back with the response, so the number lives on the heap until
  // pop_events erases it. A tag must not be reused while its query is in flight: the assignment
  // would free the number the earlier query still points to.
  auto& slot = impl_->tags[tag] = std::make_unique<std::uint64_t>(tag);
  impl_->session.dht_direct_request(endpoint_of(node), e, lt::client_data_t(slot.get()));
}

// The token has to come from this same node's reply to direct_get, and sig has to cover
// signed_bytes() of exactly this salt, seq and value; otherwise the node refuses the item.
void DhtSession::direct_put(const DhtNode& node, const DhtKey& key, const std::string& salt, const std::string& value,
                            std::int64_t seq, const DhtSignature& sig, const std::string& token, std::uint64_t tag) {
  lt::entry e;
  e["q"] = "put";
  lt::entry& a = e["a"];
  a["k"] = std::string(reinterpret_cast<const char*>(key.data()), key.size());
  if (!salt.empty()) a["salt"] = salt;
  a["seq"] = seq;
  a["sig"] = std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
  a["token"] = token;
  a["v"] = value;
  auto& slot = impl_->tags[tag] = std::make_unique<std::uint64_t>(tag);
  impl_->session.dht_direct_request(endpoint_of(node), e, lt::client_data_t(slot.get()));
}

// SHA-1 over the key followed directly by the salt, 32 + 11 = 43 bytes for kDhtSalt. Its 20-byte
// digest fills the target exactly.
DhtTarget DhtSession::target_of(const DhtKey& key, const std::string& salt) {
  lt::hasher h(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()));
  if (!salt.empty()) h.update(salt);
  lt::sha1_hash digest = h.final();
  DhtTarget out;
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

std::string DhtSession::signed_bytes(const std::string& salt, std::int64_t seq, const std::string& value) {
  return bep44_signed_bytes(salt, seq, bencode_string(value));
}

std::vector<DhtEvent> DhtSession::pop_events() {
  std::vector<lt::alert*> alerts;
  impl_->session.pop_alerts(&alerts);
  std::vector<DhtEvent> out;
  // The alerts belong to the session and die at the next pop_alerts, so each branch copies what it
  // needs into the event. Alert types not handled below produce no event.
  for (lt::alert* a : alerts) {
    DhtEvent ev;
    if (auto* m = lt::alert_cast<lt::dht_mutable_item_alert>(a)) {
      ev.kind = DhtEvent::Kind::kItem;
      ev.key = from_lt(m->key);
      ev.salt = m->salt;
      ev.seq = m->seq;
      ev.authoritative = m->authoritative;
      // A lookup that found nothing, or an item that is not a string, still yields an event, with
      // has_value false, so the owner can see the lookup end.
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
      // Clearing the list afterwards keeps a second listen success, such as one for another
      // interface, from adding the nodes again.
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
      // Sums the buckets: 8 and 3 nodes give a count of 11.
      for (const auto& b : st->routing_table) ev.count += std::max(b.num_nodes, 0);
      if (impl_->live_nodes_asked) {
        impl_->live_nodes_asked = false;
        impl_->session.dht_live_nodes(st->nid);
      }
    } else if (auto* ln = lt::alert_cast<lt::dht_live_nodes_alert>(a)) {
      ev.kind = DhtEvent::Kind::kLiveNodes;
      std::memcpy(ev.own_id.data(), ln->node_id.data(), ev.own_id.size());
      for (const auto& [id, at] : ln->nodes()) {
        DhtNode n;
        std::memcpy(n.id.data(), id.data(), n.id.size());
        n.address = at.address().to_string();
        n.port = at.port();
        ev.nodes.push_back(std::move(n));
      }
    } else if (auto* d = lt::alert_cast<lt::dht_direct_response_alert>(a)) {
      auto* tag = d->userdata.get<std::uint64_t>();
      if (!tag) continue;
      ev.kind = DhtEvent::Kind::kDirect;
      // Copied before the erase below, which frees the number that tag points to.
      ev.tag = *tag;
      impl_->tags.erase(*tag);
      lt::bdecode_node msg = d->response();
      // An error message or a query that timed out fails this test, and the event still goes out
      // with answered false, so each tag is seen to finish.
      if (msg.type() == lt::bdecode_node::dict_t && text_of(msg.dict_find_string_value("y")) == "r") {
        lt::bdecode_node r = msg.dict_find_dict("r");
        ev.answered = r.type() == lt::bdecode_node::dict_t;
        if (ev.answered) {
          ev.token = text_of(r.dict_find_string_value("token"));
          compact_nodes(text_of(r.dict_find_string_value("nodes")), 4, ev.nodes);
          compact_nodes(text_of(r.dict_find_string_value("nodes6")), 16, ev.nodes);
          lt::bdecode_node v = r.dict_find_string("v");
          std::string sig = text_of(r.dict_find_string_value("sig"));
          // The default of -1 makes a missing seq fail the check below. Value, 64-byte signature
          // and seq are taken together or not at all, so has_value means there is enough to verify
          // the item.
          std::int64_t seq = r.dict_find_int_value("seq", -1);
          if (v.type() == lt::bdecode_node::string_t && sig.size() == ev.sig.size() && seq >= 0) {
            ev.has_value = true;
            ev.value = text_of(v.string_value());
            ev.seq = seq;
            std::memcpy(ev.sig.data(), sig.data(), sig.size());
          }
        }
      }
    } else {
      continue;
    }
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace korvel::p2p::internal
