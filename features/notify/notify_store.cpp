/*
 * Keeps the notifications that wait for each device, turns them into sealed file text and back,
 * and holds two smaller guards: the ids already seen and the hourly count per site. The waiting
 * table, the seen ids and the site times each have their own mutex in the feature state. Adding,
 * removing and dropping change memory only, so a change reaches the disk when notify_store_save
 * runs afterwards. Records from outside pass notif_from_json, which cleans or refuses them, while
 * records from the file pass a strict reader that fails on a wrong type.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/crypto.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/notification_checks.h"
#include "core/link/state_writer.h"
#include "features/notify/notify.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

constexpr std::string_view kSealMagic = "KVN1";

// The sum saturates instead of wrapping: a time stamp near the 64-bit maximum gives the maximum as
// its limit and so never expires, where a wrapped sum would expire at once. A record exactly
// kPendingMaxAgeMs old is still kept, because the comparison is strict.
bool expired(const Notif& n, uint64_t now) {
  uint64_t until = n.ts > std::numeric_limits<uint64_t>::max() - kPendingMaxAgeMs ? std::numeric_limits<uint64_t>::max()
                                                                                  : n.ts + kPendingMaxAgeMs;
  return until < now;
}

Error store_bad(std::string_view what) { return Error(ErrorKind::kParse, fmt::format("link_notify.json: {}", what)); }

// Body and url may be absent, id, title and ts may not. An error here is passed on by
// table_from_json, so one bad record refuses the whole file rather than losing a single entry.
Result<Notif> stored_notif(const Json& v) {
  if (!v.is_object()) return fail(store_bad("уведомление не объект"));
  Notif n;
  for (const char* k : {"id", "title", "ts"}) {
    if (!v.contains(k)) return fail(store_bad(fmt::format("нет «{}»", k)));
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (k == "ts") {
      auto ts = json::read_unsigned(it.value(), "ts");
      if (!ts) return fail(std::move(ts).error());
      n.ts = *ts;
      continue;
    }
    std::string* field = k == "id" ? &n.id : k == "title" ? &n.title : k == "body" ? &n.body : k == "url" ? &n.url : nullptr;
    // Unknown keys are skipped before the type check, so an extra field of any type does not stop
    // the load.
    if (!field) continue;
    if (!it.value().is_string()) return fail(store_bad(fmt::format("«{}» не строка", k)));
    *field = it.value().get<std::string>();
  }
  return n;
}

Result<PendingTable> table_from_json(const Json& v) {
  if (!v.is_object()) return fail(store_bad("не объект"));
  PendingTable table;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_array()) return fail(store_bad("список не массив"));
    std::vector<Notif> list;
    for (const auto& e : it.value()) list.push_back(TRY(stored_notif(e)));
    table.emplace(it.key(), std::move(list));
  }
  return table;
}

// Accepts 1 to 64 ASCII letters and digits. The ids of notif_new fit: 12 random bytes give 24 hex
// digits.
bool id_ok(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace


// ---- the record ---------------------------------------------------------------------------------

Notif notif_new(LinkNode& node, std::string_view title, std::string_view text, std::string_view url) {
  std::array<uint8_t, 12> raw{};
  random_bytes(raw);
  Notif n;
  n.id = hex_encode(std::span<const uint8_t>(raw));
  n.title = sanitize_text(title, 120);
  // An empty title would make the record unreadable for the receiving device.
  if (n.title.empty()) n.title = std::string(kDefaultNotifTitle);
  n.body = sanitize_text(text, 500);
  // A url that fails the check is dropped and the notification goes out without it.
  n.url = notif_url_valid(url) ? std::string(url) : "";
  n.ts = link_now_ms(node);
  return n;
}

std::optional<Notif> notif_from_json(const Json& v, uint64_t now_ms) {
  Notif n;
  n.ts = now_ms;  // kept when the sender's time does not read
  if (!read_lenient(v, n)) return std::nullopt;
  // A missing or unreadable id or title leaves it empty, and the record is refused.
  if (!id_ok(n.id)) return std::nullopt;
  n.title = sanitize_text(n.title, 120);
  // Checked after the cleaning, since a title that held only removed characters becomes empty
  // here. Unlike notif_new, no default title is put in.
  if (n.title.empty()) return std::nullopt;
  n.body = sanitize_text(n.body, 500);
  if (!notif_url_valid(n.url)) n.url.clear();
  return n;
}

Json notif_to_json(const Notif& n) { return Json(to_json(n)); }

// ---- the file --------------------------------------------------------------------------------------

std::string pending_to_text(const PendingTable& table, const SecretKey& key) {
  OJson out = OJson::object();
  for (const auto& [device, list] : table) {
    OJson arr = OJson::array();
    for (const Notif& n : list) arr.push_back(to_json(n));
    out[device] = std::move(arr);
  }
  std::string plain = json::dump_compact(out);
  Bytes sealed = xchacha_seal(key.view(), ByteView(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  std::string text(kSealMagic);
  // The sealed bytes are binary and may hold zeros, so they are appended with their length and not
  // as a C string.
  text.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  return text;
}

// The leading mark alone decides how the text is read. Once it is there, a failed opening is
// returned as an error and the text is not tried as plain JSON.
Result<PendingTable> pending_from_text(std::string_view text, const SecretKey& key) {
  if (text.starts_with(kSealMagic)) {
    text.remove_prefix(kSealMagic.size());
    auto plain = xchacha_open(key.view(), ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!plain) return fail(std::move(plain).error().wrap("link_notify.json"));
    std::string_view body(reinterpret_cast<const char*>(plain->data()), plain->size());
    return table_from_json(TRY(json::parse(body)));
  }
  // A plain store of an older build: read once, sealed at the next save.
  return table_from_json(TRY(json::parse(text)));
}

// The table is copied under pending_mu, and the slower JSON and sealing work runs on the copy
// after the lock is released. A failed write is only logged; the table in memory stays as it was.
void notify_store_save(LinkNode& node) {
  NotifyFeatureState& st = notify_state(node);
  Status s = state_file_save(st.data_dir / "link_notify.json", [&st] {
    PendingTable copy;
    {
      std::lock_guard lock(st.pending_mu);
      copy = st.pending;
    }
    return pending_to_text(copy, st.file_key);
  });
  if (!s) node.env->log(fmt::format("notify: link_notify.json не записан: {:#}", s.error()));
}

// ---- the pending store --------------------------------------------------------------------------

void notify_store_add(LinkNode& node, const std::string& device_id, Notif n) {
  NotifyFeatureState& st = notify_state(node);
  std::lock_guard lock(st.pending_mu);
  auto& list = st.pending[device_id];
  // A repeated id changes nothing: the record stored first stays, with its old text and place.
  if (std::any_of(list.begin(), list.end(), [&](const Notif& x) { return x.id == n.id; })) return;
  list.push_back(std::move(n));
  // The list is in order of arrival, so the cut takes the oldest from the front. If the limit were
  // 3, a fourth record would push out the first.
  if (list.size() > kPendingPerDevice) list.erase(list.begin(), list.end() - kPendingPerDevice);
}

// Returns true only when a record really went, which tells the caller whether there is something
// to save. Unknown ids and an unknown device are not errors.
bool notify_store_remove_ids(LinkNode& node, const std::string& device_id, const std::vector<std::string>& ids) {
  NotifyFeatureState& st = notify_state(node);
  std::lock_guard lock(st.pending_mu);
  auto it = st.pending.find(device_id);
  if (it == st.pending.end()) return false;
  std::size_t before = it->second.size();
  std::erase_if(it->second, [&](const Notif& n) { return std::find(ids.begin(), ids.end(), n.id) != ids.end(); });
  bool changed = it->second.size() != before;
  if (it->second.empty()) st.pending.erase(it);
  return changed;
}

// Expired records leave the table here, in memory only. The returned ones stay pending until
// notify_store_remove_ids takes them out, so asking twice can give the same records.
std::vector<Notif> notify_store_pending_for(LinkNode& node, const std::string& device_id) {
  const uint64_t now = link_now_ms(node);
  NotifyFeatureState& st = notify_state(node);
  std::lock_guard lock(st.pending_mu);
  auto it = st.pending.find(device_id);
  if (it == st.pending.end()) return {};
  std::erase_if(it->second, [&](const Notif& n) { return expired(n, now); });
  // Copied before the erase below, which would destroy the list that the iterator points to.
  std::vector<Notif> out = it->second;
  if (it->second.empty()) st.pending.erase(it);
  return out;
}

bool notify_store_drop_chat(LinkNode& node, std::string_view nick) {
  NotifyFeatureState& st = notify_state(node);
  std::lock_guard lock(st.pending_mu);
  bool changed = false;
  for (auto it = st.pending.begin(); it != st.pending.end();) {
    // A chat notification is known by this url together with the nick as its title, and it is
    // removed from the lists of all devices.
    changed |= std::erase_if(it->second, [&](const Notif& n) { return n.url == "communicator" && n.title == nick; }) > 0;
    it = it->second.empty() ? st.pending.erase(it) : std::next(it);
  }
  return changed;
}

// Remembers the last kSeenMax ids. An id pushed out by newer ones counts as new again.
bool notify_seen_first(LinkNode& node, const std::string& id) {
  NotifyFeatureState& st = notify_state(node);
  std::lock_guard lock(st.seen_mu);
  if (std::find(st.seen.begin(), st.seen.end(), id) != st.seen.end()) return false;
  st.seen.push_back(id);
  if (st.seen.size() > kSeenMax) st.seen.pop_front();
  return true;
}

bool notify_site_allow(LinkNode& node, const std::string& site) {
  NotifyFeatureState& st = notify_state(node);
  const MonoTime now = node.clock->mono_now();
  std::lock_guard lock(st.site_times_mu);
  // A sliding window of one hour on the monotonic clock. With 30 calls allowed at seconds 0 to 29,
  // a call at 100 is refused; at 3600 the first time drops out and one call passes. A refused call
  // is not recorded, so it does not lengthen the wait.
  auto& times = st.site_times[site];
  while (!times.empty() && now - times.front() >= std::chrono::seconds(3600)) times.pop_front();
  if (times.size() >= 30) return false;
  times.push_back(now);
  return true;
}

// Loading: every list pruned of expired records; the file is not written back.
PendingTable pending_prune(PendingTable table, uint64_t now) {
  // Devices whose lists become empty are removed too; erase hands back the next iterator, so the
  // loop must not advance again.
  for (auto it = table.begin(); it != table.end();) {
    std::erase_if(it->second, [&](const Notif& n) { return expired(n, now); });
    it = it->second.empty() ? table.erase(it) : std::next(it);
  }
  return table;
}

}  // namespace korvel
