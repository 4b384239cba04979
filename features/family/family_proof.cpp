// Relation proofs, the member address records, the devices a relative's proof lists, and
// the delivery of one message to all devices of a relative.
#include <algorithm>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/codec.h"
#include "base/json.h"
#include "base/runtime.h"
#include "core/crypto.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/family/family_internal.h"

namespace korvel {
namespace family {
namespace {

// Returns an empty string both when the profile document can't be read and when it has no fid;
// callers see no error in either case.
std::string own_fid(LinkNode& node) {
  auto doc = kv_get(node, kProfileDoc);
  return doc ? text_or_empty(*doc, "fid") : "";
}

// Both relatives arrive at the same key, because relation_key sorts the two fids: it does not
// matter that our own comes first here and the relative's second.
std::array<uint8_t, 32> key_of_member(const Json& member, std::string_view fid) {
  return relation_key(text_or_empty(member, "key"), fid, text_or_empty(field_or_null(member, "profile"), "fid"));
}

bool valid_device_id(std::string_view s) { return p2p::NodeId::parse(s).has_value(); }

// This device's id goes in first, so the list is not empty and the cap can't squeeze it out. The
// cap counts this device too, and removed and headless devices use up none of it.
std::vector<std::string> own_device_list(LinkNode& node) {
  const std::string me = own_id(node);
  std::vector<std::string> out{me};
  for (const auto& d : topo_snapshot(node)) {
    if (out.size() >= kMaxDevices) break;
    if (d.removed || d.headless || d.id == me) continue;
    out.push_back(d.id);
  }
  return out;
}

}  // namespace

std::string own_ticket(LinkNode& node) { return p2p::Ticket::format(node.endpoint.node_addr()); }

// Names a relation on the wire without showing its key: the first 32 hex digits, 16 bytes, of the
// key's hash. Each side computes it from its own copy of the key and compares the texts.
std::string rel_id(const std::array<uint8_t, 32>& key) {
  return hex_encode(blake3_hash(std::span<const uint8_t>(key))).substr(0, 32);
}

// The MAC covers the message without its own "mac" field, so the same function serves for signing
// and for checking. The canonical dump gives both sides the same bytes to hash. A field added or
// changed after signing makes the check fail.
std::string proof_mac(const std::array<uint8_t, 32>& key, const Json& message) {
  Json copy = message;
  if (copy.is_object()) copy.erase("mac");
  const std::string text = json::dump_canonical(copy);
  auto digest = blake3_keyed_hash(Blake3Key(key), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return hex_encode(digest);
}

bool mac_matches(const std::array<uint8_t, 32>& key, const Json& message) {
  auto mac = text_of(message, "mac");
  // Lower-case hex only: the writer's form is the one that counts.
  if (!mac || mac->size() != 64 ||
      !std::all_of(mac->begin(), mac->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return false;
  }
  // Recomputes the MAC over the received message and compares the raw bytes in constant time, so
  // the time taken does not show how many leading bytes agree.
  auto got = hex_decode(*mac);
  auto want = hex_decode(proof_mac(key, message));
  return got && want && equal_ct(ByteView(*got), ByteView(*want));
}

// Reads back the "secret" that family_member_addrs writes: 64 hex digits for a 32-byte relation
// key. Any other length or character gives nullopt, which the callers treat as "no proof can be
// made or checked".
std::optional<std::array<uint8_t, 32>> member_secret(const Json& addr) {
  auto s = text_of(addr, "secret");
  if (!s || !is_hex(*s, 64)) return std::nullopt;
  auto bytes = hex_decode(*s);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Adds the proof of this side: the relation id, our device list, our ticket and the MAC. Without a
// usable secret, or with a message that is not an object, the message comes back unsigned and
// unchanged, so the caller can't tell from the call that it was signed.
Json signed_devices(LinkNode& node, const Json& addr, Json message) {
  auto key = member_secret(addr);
  if (!key || !message.is_object()) return message;
  // These three fields must be in place before the MAC is computed, since the receiver trusts the
  // device list and the ticket only as far as the MAC covers them.
  message["rel"] = rel_id(*key);
  message["devices"] = own_device_list(node);
  message["ticket"] = own_ticket(node);
  message.erase("mac");
  message["mac"] = proof_mac(*key, message);
  return message;
}

// Signs an answer for the relation that the request names. The member records are read anew here,
// after the request was handled, so the answer to an "answer" request that has just made a
// relative active is signed already. A request without "rel", or one naming a relation that is not
// active, gets its answer back unsigned.
Json sign_reply(LinkNode& node, const Json& request, Json answer) {
  auto rel = text_of(request, "rel");
  if (!rel) return answer;
  for (const auto& a : family_member_addrs(node)) {
    auto key = member_secret(a);
    if (key && rel_id(*key) == *rel) return signed_devices(node, a, std::move(answer));
  }
  return answer;
}

// Works out the new "endpoints" list of a member record and returns nullopt when nothing changes,
// which saves the caller a write and a sync. Each new address goes to the front. Example: stored
// [A, B] with the list [ticket of B, C] first becomes [ticket of B, A] and then [C, ticket of B,
// A].
std::optional<Json> endpoints_with(const Json& record, const std::vector<std::string>& list) {
  std::vector<std::string> old;
  if (auto it = record.find("endpoints"); record.is_object() && it != record.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) old.push_back(e.get<std::string>());
    }
  }
  std::vector<std::string> e = old;
  const std::string endpoint = text_or_empty(record, "endpoint");
  for (const auto& a : list) {
    const std::string id = device_addr_id(a);
    // The device in the record's "endpoint" field is kept there alone and is not repeated in this
    // list, even when it arrives as a ticket.
    if (!endpoint.empty() && endpoint == id) continue;
    const bool bare = !a.starts_with(p2p::kTicketPrefix);
    // A bare id adds nothing to an entry of the same device, and replacing that entry could lose a
    // ticket with its address. A ticket does replace the entry, by the erase and insert below.
    if (bare && std::any_of(e.begin(), e.end(), [&](const std::string& x) { return device_addr_id(x) == id; })) continue;
    std::erase_if(e, [&](const std::string& x) { return device_addr_id(x) == id; });
    e.insert(e.begin(), a);
  }
  // New entries stand in front, so the cut drops those that have gone longest without being added
  // or renewed.
  if (e.size() > kMaxDevices) e.resize(kMaxDevices);
  if (e == old) return std::nullopt;
  return Json(e);
}

// Merges the devices that a relative has named into the stored member record. The callers in this
// file pass data whose MAC they have checked. An empty device_id means that the connection did not
// prove the sender's id, and then only the listed devices are recorded.
void note_member_devices(LinkNode& node, std::string_view member_key, std::string_view device_id, const Json& devices,
                         std::optional<std::string> ticket) {
  std::vector<std::string> list;
  if (!device_id.empty()) {
    std::string first(device_id);
    if (ticket) {
      // The ticket stands in for the id only when it was made for that very device. A ticket of
      // some other device, or one that does not parse, leaves the bare id in place.
      if (auto t = p2p::Ticket::parse(*ticket); t && t->id.to_hex() == device_id) first = *ticket;
    }
    list.push_back(first);
  }
  const std::string me = own_id(node);
  if (devices.is_array()) {
    for (const auto& d : devices) {
      if (!d.is_string()) continue;
      const auto& s = d.get_ref<const std::string&>();
      // Our own id must not become an address of the relative, and the sender is in the list
      // already, perhaps as its ticket, which a plain text comparison with the list would not
      // recognise.
      if (!valid_device_id(s) || s == me || s == device_id) continue;
      if (std::find(list.begin(), list.end(), s) != list.end()) continue;
      // The covered ticket of a covered id gives its address too.
      bool ticket_of_it = false;
      if (ticket) {
        auto t = p2p::Ticket::parse(*ticket);
        ticket_of_it = t && t->id.to_hex() == s;
      }
      list.push_back(ticket_of_it ? *ticket : s);
    }
  }
  bool written = false;
  {
    FamilyState& st = family_state(node);
    // The lock covers the read, the change and the write of the members document, so that another
    // change made under it in between is not overwritten with the older list.
    std::lock_guard lock(st.lock);
    auto doc = kv_get(node, kMembersDoc);
    if (!doc) return;
    std::vector<Json> items = items_of(*doc);
    auto it = std::find_if(items.begin(), items.end(), [&](const Json& r) { return text_of(r, "key") == member_key; });
    if (it == items.end()) return;
    auto e = endpoints_with(*it, list);
    if (!e) return;
    (*it)["endpoints"] = std::move(*e);
    (*it)["ts"] = link_now_ms(node);
    written = kv_put(node, kMembersDoc, items_doc(items)).has_value();
  }
  // Runs after the lock's block has ended, and only for a list that really changed and was stored.
  if (written) comm_sync_spawn(node.shared_from_this());
}

// Checks the proof in a relative's answer and returns the device addresses it vouches for, the
// dialled one first. An empty result means that there was no valid proof; a proved answer gives at
// least the dialled device. A device that lists itself appears twice, as the list is not reduced
// here.
std::vector<std::string> accept_member_devices(LinkNode& node, const Json& addr, std::string_view dialled,
                                               const Json& answer) {
  auto key = member_secret(addr);
  if (!key) return {};
  if (text_of(answer, "rel") != rel_id(*key) || !mac_matches(*key, answer)) return {};
  std::vector<std::string> out{std::string(dialled)};
  if (auto it = answer.find("devices"); it != answer.end() && it->is_array()) {
    for (const auto& d : *it) {
      if (d.is_string() && valid_device_id(d.get_ref<const std::string&>())) out.push_back(d.get<std::string>());
    }
  }
  auto ticket = text_of(answer, "ticket");
  // Storing the addresses needs an open vault; returning them does not, so with a locked vault the
  // caller still learns them for its own use.
  if (vault_is_open(*node.vault)) {
    note_member_devices(node, text_or_empty(addr, "key"), dialled, field_or_null(answer, "devices"), ticket);
  }
  if (ticket) {
    // The bare id in front gives way to the ticket only when the ticket belongs to the dialled
    // device.
    if (auto t = p2p::Ticket::parse(*ticket); t && t->id.to_hex() == dialled) out.front() = *ticket;
  }
  return out;
}

// Turns stored endpoints into device records with "app" and "kind" left empty. "ticket" is set
// only for an entry that parses as one; entries that are not strings are left out.
Json member_devices(const Json& endpoints) {
  Json out = Json::array();
  if (!endpoints.is_array()) return out;
  for (const auto& e : endpoints) {
    if (!e.is_string()) continue;
    const auto& s = e.get_ref<const std::string&>();
    Json rec{{"id", device_addr_id(s)}, {"app", ""}, {"kind", ""}};
    if (p2p::Ticket::parse(s)) rec["ticket"] = s;
    out.push_back(std::move(rec));
  }
  return out;
}

// Runs one exchange: connect, open a stream, send the request, read one answer. The limit covers
// all of these steps together, not each one. The error that ends an exchange is returned as it is,
// apart from a timeout, which gets a short text of its own.
asio::awaitable<Result<Json>> request_io(Link node, p2p::NodeAddr addr, Json request, std::chrono::milliseconds limit) {
  // The lambda captures nothing and takes its arguments by value, so they live in the coroutine's
  // own frame for as long as it is suspended.
  auto run_exchange = [](Link n, p2p::NodeAddr a, Json req) -> asio::awaitable<Result<Json>> {
    p2p::Endpoint endpoint = n->endpoint;
    auto conn = co_await endpoint.connect(std::move(a), std::string(kFamilyAlpn));
    if (!conn) co_return fail(ErrorKind::kClosed, "нет связи: {}", conn.error().long_text());
    p2p::Connection c = std::move(*conn);
    auto bi = co_await c.open_bi();
    if (!bi) co_return fail(std::move(bi).error());
    auto r1_ = co_await send_json(bi->first, req);
    if (!r1_) co_return fail(std::move(r1_).error());
    // Ends our sending half, as one message goes each way; the answer comes on the other half,
    // which stays open.
    if (Status fin = bi->first.finish(); !fin) co_return fail(std::move(fin).error());
    auto answer = co_await recv_json(bi->second, kFamilyFrameMax);
    c.close(0, "done");
    co_return answer;
  };
  auto r = co_await with_timeout(run_exchange(node, std::move(addr), std::move(request)), limit);
  if (!r && r.error().is(ErrorKind::kTimeout)) co_return fail(ErrorKind::kTimeout, "нет ответа");
  co_return r;
}

}  // namespace family

using family::Json;

// Accepts either form in which an address is stored. A ticket gives the full address; a bare id
// gives an address with nothing but the id, so reaching the device is then left to the endpoint's
// own lookup.
std::optional<p2p::NodeAddr> parse_device_addr(std::string_view text) {
  if (auto t = p2p::Ticket::parse(text)) return *t;
  auto id = p2p::NodeId::parse(text);
  if (!id) return std::nullopt;
  return p2p::NodeAddr{*id, std::nullopt, {}};
}

// Brings a ticket and a bare id to one form, so that entries of the same device can be compared. A
// text with the ticket prefix that does not parse comes back unchanged and so matches only itself.
std::string device_addr_id(std::string_view text) {
  if (text.starts_with(p2p::kTicketPrefix)) {
    if (auto t = p2p::Ticket::parse(text)) return t->id.to_hex();
  }
  return std::string(text);
}

// The ticket in the request is used only if it names the device given by the caller, so a request
// can't put another device's address in its place.
std::string device_ticket_or_id(std::string_view device_id, const Json& request) {
  if (auto t = family::text_of(request, "ticket")) {
    if (auto a = p2p::Ticket::parse(*t); a && a->id.to_hex() == device_id) return *t;
  }
  return std::string(device_id);
}

std::vector<Json> family_members_load(LinkNode& node) { return family::members_load(node); }

Json family_signed_devices(LinkNode& node, const Json& addr, Json request) {
  return family::signed_devices(node, addr, std::move(request));
}

std::vector<std::string> family_accept_member_devices(LinkNode& node, const Json& addr, std::string_view device_id,
                                                      const Json& answer) {
  return family::accept_member_devices(node, addr, device_id, answer);
}

// Sends the request as it stands: a caller that wants a proof in it signs it first with
// family_signed_devices. A text that is not an address fails before any connection is tried.
asio::awaitable<Result<Json>> family_device_request(Link node, std::string address, Json request) {
  auto addr = parse_device_addr(address);
  if (!addr) co_return fail(ErrorKind::kInvalid, "нет связи: адрес устройства не распознан");
  co_return co_await family::request_io(std::move(node), std::move(*addr), std::move(request), family::kExchangeLimit);
}

// Builds the records that signing and delivery work from, for active members only. "secret" is the
// relation key itself, derived anew on each call; whoever holds it can sign for either side of the
// relation.
std::vector<Json> family_member_addrs(LinkNode& node) {
  const std::string fid = family::own_fid(node);
  std::vector<Json> out;
  for (const auto& m : family::members_load(node)) {
    if (!family::is_active(m)) continue;
    out.push_back(Json{{"key", family::field_or_null(m, "key")},
                       {"secret", hex_encode(family::key_of_member(m, fid))},
                       {"ticket", family::field_or_null(m, "ticket")},
                       {"endpoints", family::field_or_null(m, "endpoints")}});
  }
  return out;
}

namespace {

// `device_proven`: the id comes from the authenticated connection. Otherwise (an own
// device passed the request on) only the ids that the MAC covers are recorded.
Result<Json> verify_member(LinkNode& node, std::string_view device_id, const Json& request, bool device_proven) {
  // Only active members are candidates, so a pending, declined or removed relative is not
  // recognised even with a correct key.
  auto rel = family::text_of(request, "rel");
  std::vector<Json> active;
  for (auto& m : family::members_load(node)) {
    if (family::is_active(m)) active.push_back(std::move(m));
  }
  if (!rel) {
    // Without a proof only the device itself, on its own connection, shows who it is.
    if (!device_proven) return fail(ErrorKind::kDenied, "{}", family::kNotFamilyText);
    for (const auto& m : active) {
      if (family::text_of(m, "endpoint") == device_id) return m;
    }
    return fail(ErrorKind::kDenied, "{}", family::kNotFamilyText);
  }
  const std::string fid = family::own_fid(node);
  for (const auto& m : active) {
    const auto key = family::key_of_member(m, fid);
    if (family::rel_id(key) != *rel) continue;
    // The relation id has already singled out this member, so a wrong MAC ends the search instead
    // of moving on to the others.
    if (!family::mac_matches(key, request)) return fail(ErrorKind::kDenied, "подпись члена Семьи не сходится");
    family::note_member_devices(node, family::text_or_empty(m, "key"), device_proven ? device_id : std::string_view(),
                                family::field_or_null(request, "devices"), family::text_of(request, "ticket"));
    // This copy was loaded before the devices were noted, so it lacks the new addresses. A caller
    // that wants to change the record reads it again under the lock.
    return m;
  }
  return fail(ErrorKind::kDenied, "{}", family::kNotFamilyText);
}

}  // namespace

Result<Json> family_verify_device(LinkNode& node, std::string_view device_id, const Json& request) {
  return verify_member(node, device_id, request, true);
}

Result<Json> family_verify_relayed(LinkNode& node, std::string_view device_id, const Json& request) {
  return verify_member(node, device_id, request, false);
}

asio::awaitable<Result<Json>> family_member_deliver(Link node, Json addr, Json request) {
  FamilyDeliverOptions options;
  co_return co_await family_member_deliver(std::move(node), std::move(addr), std::move(request), std::move(options));
}

// Sends to every known device in turn, not just until one accepts. Each target may take up to
// kExchangeLimit, so the whole call can last that long times the number of targets.
asio::awaitable<Result<Json>> family_member_deliver(Link node, Json addr, Json request, FamilyDeliverOptions options) {
  Json signed_request = family::signed_devices(*node, addr, std::move(request));
  std::vector<std::pair<std::string, p2p::NodeAddr>> targets;
  // Keeps one target per device, and the first form added wins. The order of the calls below is
  // therefore a priority: the preferred address, the member's ticket, then the candidates.
  auto add = [&](const std::string& text) {
    auto a = parse_device_addr(text);
    if (!a) return;
    const std::string id = a->id.to_hex();
    if (std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return t.first == id; })) return;
    targets.emplace_back(id, std::move(*a));
  };
  if (options.preferred) add(*options.preferred);
  if (auto t = family::text_of(addr, "ticket"); t && t->starts_with(p2p::kTicketPrefix)) add(*t);
  std::vector<std::string> candidates;
  if (auto it = addr.find("endpoints"); it != addr.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) candidates.push_back(e.get<std::string>());
    }
  }
  candidates.insert(candidates.end(), options.extra.begin(), options.extra.end());
  // Tickets go ahead of bare ids, so a device known in both forms is dialled by its ticket.
  // Example: [a, ticket of b, ticket of a] becomes [ticket of b, ticket of a, a], and the last one
  // is then dropped as a repeat.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [](const std::string& s) { return s.starts_with(p2p::kTicketPrefix); });
  for (const auto& c : candidates) add(c);
  if (targets.empty()) co_return fail(ErrorKind::kNotFound, "у члена Семьи нет адреса");

  std::optional<Json> accepted;
  std::optional<std::string> refusal;
  Error last = Error(ErrorKind::kClosed, "нет связи");
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string id = targets[i].first;
    auto answer = co_await family::request_io(node, targets[i].second, signed_request, family::kExchangeLimit);
    if (!answer) {
      last = std::move(answer).error();
      continue;
    }
    // A non-null "error" is a refusal by that device alone: its text is kept, cut by peer_text,
    // and the remaining devices are still asked.
    if (answer->is_object() && answer->contains("error") && !(*answer)["error"].is_null()) {
      const Json& e = (*answer)["error"];
      refusal = e.is_string() ? family::peer_text(e.get<std::string>(), 400) : std::string("отказ");
      continue;
    }
    // Checking the answer also reads and writes the store under a lock, so it is moved off the
    // coroutine's thread. The arguments are passed as values, and the answer is still needed
    // below.
    auto learned = co_await run_blocking(
        [](Link n, Json a, std::string dialled, Json ans) { return family::accept_member_devices(*n, a, dialled, ans); },
        node, addr, id, *answer);
    if (!learned.empty() && options.learned) options.learned(learned);
    // The first accepting answer is the one returned; later ones still add the devices they name.
    if (!accepted) accepted = std::move(*answer);
  }
  // One acceptance outweighs refusals and broken connections, and a refusal outweighs a connection
  // error. Example: the first device times out and the second refuses, so the caller gets kRefused
  // with the second one's text.
  if (accepted) co_return std::move(*accepted);
  if (refusal) co_return fail(ErrorKind::kRefused, "отказ: {}", *refusal);
  co_return fail(std::move(last));
}

}  // namespace korvel
