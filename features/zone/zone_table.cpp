/*
 * Signs and verifies domain records and the zone's node list with Ed25519, and decides which
 * changes a zone table accepts. Local edits with the zone key build a new version with a higher
 * number and sign it; for domains they then pass the same zone_check_record as records from other
 * devices. Merging applies the node list first, because a record signed by a node counts only
 * while that node is listed. Nothing here takes a lock: a caller that shares its table must hold
 * the table's lock.
 */
#include "features/zone/zone_table.h"

#include <algorithm>
#include <array>

#include <sodium.h>

#include "base/codec.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/module_sig.h"

namespace korvel {

namespace {

using Json = nlohmann::json;

Error zerr(std::string text) { return Error(ErrorKind::kInvalid, std::move(text)); }

// The host form of a name: trimmed, trailing full stops dropped, ASCII lower case.
std::string host_form(std::string_view s) {
  // Spaces go first, or a full stop in front of a trailing space would stay. "Shop.DHT. " becomes
  // "shop.dht".
  s = trim_unicode_space(s);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return ascii_lower(s);
}

// Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx. "Сайт" is
// 8 bytes and gives 4.
std::size_t scalar_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Wipes the secret half when it goes out of scope. key_pair fills it in place through a reference,
// so no second copy is left unwiped.
struct KeyPair {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  ~KeyPair() { sodium_memzero(sk.data(), sk.size()); }
};

void key_pair(KeyView secret, KeyPair& kp) {
  // sodium_init may be called again and again; only a negative result is a failure, and signing
  // without the library ready is not an option.
  if (sodium_init() < 0) std::abort();
  crypto_sign_seed_keypair(kp.pk.data(), kp.sk.data(), secret.data());
}

std::string sign_hex(KeyView secret, std::string_view message) {
  KeyPair kp;
  key_pair(secret, kp);
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       kp.sk.data());
  return hex_encode(std::span<const std::uint8_t>(sig.data(), sig.size()));
}

// Key or signature text that is not hex gives false, the same as a wrong signature.
bool verify_hex(std::string_view key_hex, std::string_view message, std::string_view sig_hex) {
  auto key = hex_decode(key_hex);
  auto sig = hex_decode(sig_hex);
  return key && sig && ed25519_verify(*key, message, *sig);
}

// Compares the signer's name only. It says nothing about the signature itself, which must have
// been verified before.
bool signed_by_zone(const zone::Table& t, const zone::Rec& r) { return r.by == t.key; }

bool is_node(const zone::Nodes& nodes, std::string_view id) {
  return std::find(nodes.nodes.begin(), nodes.nodes.end(), id) != nodes.nodes.end();
}

// Keeps an edit from being signed with a key that other devices would not accept for this table.
Status key_matches(KeyView secret, const zone::Table& table) {
  if (zone_key_hex(secret) != table.key) return std::unexpected(zerr("этот ключ — не ключ этой зоны"));
  return {};
}

// Here "not stored" is no error: false means that the table already holds something as new. Only a
// refusal is passed on.
Status stored_or_error(Result<bool> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

}  // namespace

bool is_hex_id(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string zone_key_hex(KeyView secret) {
  KeyPair kp;
  key_pair(secret, kp);
  return hex_encode(std::span<const std::uint8_t>(kp.pk.data(), kp.pk.size()));
}

// The order of the fields is part of the signed format: moving, adding or dropping one makes
// existing signatures fail. The sig field is left out because it is the result; by is included, so
// it must be set before signing.
std::string zone_name_signed_bytes(const zone::Rec& r) {
  Json a = Json::array({r.name, r.host, r.title, r.until, r.at, r.n, r.removed, r.paid, r.by});
  return std::string(kZoneNameLabel) + json::dump_canonical(a);
}

zone::Rec zone_record_sign(zone::Rec rec, KeyView secret) {
  rec.by = zone_key_hex(secret);
  rec.sig = sign_hex(secret, zone_name_signed_bytes(rec));
  return rec;
}

// Proves that the holder of the key in rec.by signed this record. Whether that key may speak for
// the zone is decided by zone_check_record or zone_record_valid.
bool zone_record_sig_ok(const zone::Rec& rec) { return verify_hex(rec.by, zone_name_signed_bytes(rec), rec.sig); }

zone::Nodes zone_nodes_sign(zone::Nodes nodes, KeyView secret) {
  nodes.sig = sign_hex(secret, as_text(zone_nodes_signed_bytes(nodes)));
  return nodes;
}

// The count and the form of the ids are checked before the signature, so even a correctly signed
// list is refused when it is too long or holds a malformed id.
bool zone_nodes_verify(const zone::Nodes& nodes, std::string_view key_hex) {
  if (nodes.nodes.size() > kZoneMaxNodes) return false;
  if (!std::all_of(nodes.nodes.begin(), nodes.nodes.end(), [](const std::string& id) { return is_hex_id(id); })) {
    return false;
  }
  return verify_hex(key_hex, as_text(zone_nodes_signed_bytes(nodes)), nodes.sig);
}

// Expects the lower-case host form. "my-shop.dht" passes; "My.dht" fails on the capital and
// "a.b.dht" on the inner full stop, so a record covers exactly one label.
Status zone_check_name(std::string_view name) {
  if (!name.ends_with(kZoneSuffix)) return std::unexpected(zerr(fmt::format("домен должен быть в зоне {}", kZoneSuffix)));
  std::string_view label = name.substr(0, name.size() - kZoneSuffix.size());
  if (label.empty() || label.size() > 63) return std::unexpected(zerr("длина имени — от 1 до 63 символов"));
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return std::unexpected(zerr("в имени — только латинские буквы, цифры и дефис"));
    }
  }
  if (label.front() == '-' || label.back() == '-') {
    return std::unexpected(zerr("имя не может начинаться или кончаться дефисом"));
  }
  if (label == "registrar" || label == "tarni") {
    return std::unexpected(zerr(fmt::format("имя {} занято службой Korvel", name)));
  }
  return {};
}

std::optional<std::string> zone_host_name(std::string_view host) {
  std::string h = host_form(host);
  if (h.size() < 4 || !std::string_view(h).ends_with(kZoneSuffix)) return std::nullopt;
  std::string_view rest = std::string_view(h).substr(0, h.size() - kZoneSuffix.size());
  auto dot = rest.rfind('.');
  std::string name = std::string(dot == std::string_view::npos ? rest : rest.substr(dot + 1)) + std::string(kZoneSuffix);
  if (!zone_check_name(name)) return std::nullopt;
  return name;
}

// True means stored, false means that the list is not newer than the present one, an error means a
// refused list. Equal numbers keep the present list.
Result<bool> zone_check_nodes_sig(zone::Table& table, const zone::Nodes& nodes) {
  if (table.key.empty()) return std::unexpected(zerr("ключ зоны неизвестен"));
  if (!zone_nodes_verify(nodes, table.key)) return std::unexpected(zerr("список узлов: подпись не от ключа зоны"));
  if (nodes.n <= table.nodes.n) return false;
  table.nodes = nodes;
  return true;
}

// Single gate for changes to table.names. True means stored, false means that nothing newer came,
// an error means refused; the table changes only in the first case. Form and signature are checked
// first, then the right of the signer, then the record already there.
Result<bool> zone_check_record(zone::Table& table, const zone::Rec& rec, std::uint64_t now) {
  auto refuse = [&](std::string_view text) -> Result<bool> {
    return std::unexpected(zerr(fmt::format("{}: {}", rec.name, text)));
  };
  if (table.key.empty()) return std::unexpected(zerr("ключ зоны неизвестен"));
  if (auto st = zone_check_name(rec.name); !st) return std::unexpected(std::move(st).error());
  // A removal needs no host, since nobody serves the domain any more.
  if (!rec.removed && !is_hex_id(rec.host)) return refuse("нет устройства, которое раздаёт сайт");
  // The title is counted in characters and the paid field in bytes: a title of 80 Cyrillic letters
  // takes 160 bytes and passes.
  if (scalar_count(rec.title) > 80 || rec.paid.size() > 80) return refuse("слишком длинное поле");
  if (!zone_record_sig_ok(rec)) return refuse("подпись неверна");
  auto it = table.names.find(rec.name);
  const zone::Rec* e = it == table.names.end() ? nullptr : &it->second;
  if (e && *e == rec) return false;
  auto store = [&]() -> Result<bool> {
    table.names.insert_or_assign(rec.name, rec);
    return true;
  };
  // The zone key may replace anything, but the number must not go back. Over its own record it
  // needs a higher number; over a node's record an equal one is enough. With a node's record at 5,
  // the zone's 5 is stored and its 4 is refused.
  if (signed_by_zone(table, rec)) {
    if (!e) return store();
    if (signed_by_zone(table, *e)) return e->n >= rec.n ? Result<bool>(false) : store();
    if (e->n > rec.n) return refuse("номер версии меньше, чем у действующей записи");
    return store();
  }
  // Checked against the list as it is now, so once a node is taken off the list, new records from
  // it are refused.
  if (!is_node(table.nodes, rec.by)) return refuse("подписавший — не ключ зоны и не узел зоны");
  if (rec.removed) return refuse("снять домен может только ключ зоны");
  // Sums stop at the largest value, so a far-off time never wraps into the past.
  auto plus = [](std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  // A node cannot grant a domain without an end date, date a record too far ahead, or grant more
  // than the term counted from the later of the record's time and now.
  if (rec.until == 0 || rec.at > plus(now, kZoneNodeAheadSecs) ||
      rec.until > plus(std::max(rec.at, now), kZoneNodeTermSecs)) {
    return refuse("узел выдаёт домен не больше чем на год");
  }
  if (!e) return store();
  // A removed domain, or one past its end date plus the grace period, is free for a node to grant
  // again. The number must still rise, so that a copy of the old record cannot come back in place
  // of the new one.
  if (e->removed || (e->until != 0 && plus(e->until, kZoneNameGraceSecs) < now)) {
    if (rec.n <= e->n) return refuse("номер версии должен быть больше прежнего");
    return store();
  }
  // Two nodes may grant the same name at the same number. The earlier time wins, and at equal
  // times the smaller key text, so devices settle on the same record whichever arrives first. At
  // time 100 from both, the key starting "a1" beats the one starting "b2".
  bool older = rec.at < e->at || (rec.at == e->at && rec.by < e->by);
  if (!signed_by_zone(table, *e) && e->n == rec.n && older) return store();
  return refuse("домен занят — изменить его может только ключ зоны");
}

// Judges a single record without a table, from the zone key and a node list alone. The node list
// must itself be signed by the zone key before it can vouch for a signer. The removed flag and end
// date are not looked at, so the caller has to check them.
bool zone_record_valid(const zone::Rec& rec, std::string_view key_hex, const zone::Nodes& nodes) {
  if (!zone_check_name(rec.name) || !is_hex_id(rec.host) || !zone_record_sig_ok(rec)) return false;
  if (rec.by == key_hex) return true;
  return zone_nodes_verify(nodes, key_hex) && is_node(nodes, rec.by);
}

zone::Table zone_add_builtin(KeyView secret, std::string_view builtin_host, std::uint64_t now) {
  zone::Table t;
  t.key = zone_key_hex(secret);
  // Even an empty list is signed, because other devices verify the signature before they look at
  // the contents.
  t.nodes = zone_nodes_sign(zone::Nodes{}, secret);
  for (auto [name, title] : {std::pair{"mirta.dht", "Mirta"}, std::pair{"tolvane.dht", "Tolvane"}}) {
    zone::Rec r;
    r.name = name;
    r.host = std::string(builtin_host);
    r.title = title;
    r.at = now;
    r.n = 1;
    // A domain that does not pass (no default server) is left out of the new table.
    (void)zone_check_record(t, zone_record_sign(std::move(r), secret), now);
  }
  return t;
}

Status zone_name_put(KeyView secret, zone::Table& table, std::string_view name, std::string_view host,
                     std::string_view title, std::uint64_t until, std::uint64_t now) {
  TRY(key_matches(secret, table));
  zone::Rec r;
  // Normalized before the lookup, so "Shop.dht" finds the record of "shop.dht" and continues its
  // numbering instead of starting at 1.
  r.name = host_form(name);
  auto it = table.names.find(r.name);
  r.host = ascii_lower(trim_unicode_space(host));
  r.title = std::string(trim_unicode_space(title));
  r.until = until;
  r.at = now;
  // Must exceed the stored number, or zone_check_record would treat a change to the zone's own
  // record as old and leave it out.
  r.n = it == table.names.end() ? 1 : it->second.n + 1;
  if (it != table.names.end()) r.paid = it->second.paid;
  return stored_or_error(zone_check_record(table, zone_record_sign(std::move(r), secret), now));
}

// The record is not erased but replaced by a signed removal with the next number, for example 3
// becomes 4. On merging, the removal overrides copies still held elsewhere. The name must be given
// exactly as the table has it.
Status zone_name_remove(KeyView secret, zone::Table& table, std::string_view name, std::uint64_t now) {
  TRY(key_matches(secret, table));
  auto it = table.names.find(std::string(name));
  if (it == table.names.end()) return std::unexpected(zerr(fmt::format("домена {} нет в таблице", name)));
  zone::Rec r = it->second;
  r.at = now;
  r.n += 1;
  r.removed = true;
  return stored_or_error(zone_check_record(table, zone_record_sign(std::move(r), secret), now));
}

Status zone_nodes_update(KeyView secret, zone::Table& table, std::string_view device_id, bool add) {
  TRY(key_matches(secret, table));
  std::string id = ascii_lower(trim_unicode_space(device_id));
  if (!is_hex_id(id)) return std::unexpected(zerr("id устройства — 64 символа"));
  std::vector<std::string> list;
  // The id is left out here and put back below when adding. So adding a node twice gives the same
  // list, and it does not count against the limit when the list is full.
  for (const auto& n : table.nodes.nodes) {
    if (n != id) list.push_back(n);
  }
  if (add) {
    if (list.size() > kZoneMaxNodes - 1) return std::unexpected(zerr(fmt::format("узлов зоны не больше {}", kZoneMaxNodes)));
    list.push_back(id);
  }
  std::sort(list.begin(), list.end());
  // The sorted lists are compared so that an edit without effect neither raises the number nor
  // makes a new signature.
  if (list == table.nodes.nodes) return {};
  zone::Nodes next;
  next.n = table.nodes.n + 1;
  next.nodes = std::move(list);
  table.nodes = zone_nodes_sign(std::move(next), secret);
  return {};
}

// Takes over whatever is newer in another device's table and returns the number of changes,
// counting the node list as one. Zero tells the caller that nothing has to be saved. A table with
// another key is ignored whole.
std::size_t zone_table_merge(zone::Table& local, const zone::Table& received, std::uint64_t now) {
  if (local.key.empty() || local.key != received.key) return 0;
  std::size_t count = 0;
  if (auto r = zone_check_nodes_sig(local, received.nodes); r && *r) ++count;
  std::vector<const zone::Rec*> recs;
  for (const auto& [name, rec] : received.names) recs.push_back(&rec);
  std::stable_partition(recs.begin(), recs.end(), [&](const zone::Rec* r) { return r->by == local.key; });
  for (const zone::Rec* r : recs) {
    // A refused record is passed over without stopping the merge, so one bad entry does not keep
    // the good ones out.
    if (auto ok = zone_check_record(local, *r, now); ok && *ok) ++count;
  }
  return count;
}

// Accepts subdomains, which zone_host_name reduces to the registered name. A record is found up to
// and including its until second, the same rule as in live_records. The result is a copy, so it
// stays valid after the caller lets go of the table.
std::optional<zone::Rec> zone_table_lookup(const zone::Table& table, std::string_view host, std::uint64_t now) {
  auto name = zone_host_name(host);
  if (!name) return std::nullopt;
  auto it = table.names.find(*name);
  if (it == table.names.end()) return std::nullopt;
  const zone::Rec& r = it->second;
  if (r.removed || (r.until != 0 && r.until < now)) return std::nullopt;
  return r;
}

namespace {

// The zone fixed into the build, as JSON {"key", "nodes"}: none in this build.
constexpr std::string_view kZonePreset = "{\"key\":\"\",\"nodes\":[]}\n";

struct Preset {
  std::string key;
  std::vector<std::string> nodes;
};

// Takes each field only if it has the expected type, so malformed JSON leaves both empty instead
// of failing the start.
Preset preset_load() {
  auto j = json::parse(trim_unicode_space(kZonePreset));
  Preset p;
  if (!j || !j->is_object()) return p;
  if (auto k = j->find("key"); k != j->end() && k->is_string()) p.key = k->get<std::string>();
  if (auto n = j->find("nodes"); n != j->end() && n->is_array()) {
    for (const auto& e : *n) {
      if (e.is_string()) p.nodes.push_back(e.get<std::string>());
    }
  }
  return p;
}

}  // namespace

// A key that is not a 64-digit hex string counts as none, so callers need to test only for an
// empty string.
std::string zone_preset_key() {
  std::string k = ascii_lower(trim_unicode_space(preset_load().key));
  return is_hex_id(k) ? k : std::string();
}

// A malformed id is dropped alone; the rest of the list stays in use.
std::vector<std::string> zone_preset_nodes() {
  std::vector<std::string> out;
  for (const auto& n : preset_load().nodes) {
    std::string id = ascii_lower(trim_unicode_space(n));
    if (is_hex_id(id)) out.push_back(std::move(id));
  }
  return out;
}

}  // namespace korvel
