/*
 * Builds, cleans and checks the contact card that two people exchange, and makes and reads the QR
 * text that starts the exchange. A received card goes through contact_card_clean, which builds a
 * new object from checked fields; comm_my_card puts the user's own profile through the same
 * filter, so both sides keep to one format. comm_qr_task makes a code, stores it in the shared
 * ContactsState under code_mu and joins it to the node's ticket; contact_qr_parse splits such a
 * text again. Ages are kept with the time they were recorded, and age_now advances them on
 * reading.
 */
#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "base/codec.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/config.h"
#include "core/crypto.h"
#include "core/link/device_names.h"
#include "core/link/devices.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/ui_events.h"
#include "core/service/service_helpers.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/contacts/contacts_internal.h"

namespace korvel {

using contacts::Json;
using contacts::text_of;

namespace {

constexpr size_t kNickMax = 40;
// Limits the whole data URL, prefix included: 98304 characters less the 23 of the prefix leave
// 98281 of base64, about 73 KB of JPEG.
constexpr size_t kPhotoMax = 98304;
constexpr std::string_view kJpegPrefix = "data:image/jpeg;base64,";
constexpr size_t kCardDevicesMax = 16;
constexpr size_t kKindMax = 16;
constexpr size_t kTicketTextMax = 2048;
constexpr uint64_t kYearMs = 31556952000ULL;
constexpr std::chrono::seconds kContactQrOnlineWait{15};
constexpr size_t kQrTicketAddrs = 4;

std::string trimmed_text(const Json& v, std::string_view key) {
  return std::string(trim_unicode_space(contacts::text_or_empty(v, key)));
}

bool is_hex_of(std::string_view s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// True for an empty string, so contact_card_clean tests for that separately. The cast keeps bytes
// from 0x80 up from reaching isalnum as negative values, which is undefined behaviour.
bool is_ascii_alnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::string lower_unicode(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
  return out;
}

}  // namespace

// Adds the full years passed since age_at to the recorded age: 30 recorded two and a half years
// ago gives 32. An age that is missing, negative or not an integer gives 0, which stands for no
// known age.
uint64_t age_now(const Json& age, const Json& age_at, uint64_t now_ms) {
  uint64_t a = age.is_number_unsigned() ? age.get<uint64_t>()
               : (age.is_number_integer() && age.get<int64_t>() >= 0) ? static_cast<uint64_t>(age.get<int64_t>())
                                                                       : 0;
  if (a == 0) return 0;
  uint64_t at = age_at.is_number_unsigned() ? age_at.get<uint64_t>()
                : (age_at.is_number_integer() && age_at.get<int64_t>() > 0) ? static_cast<uint64_t>(age_at.get<int64_t>())
                                                                             : 0;
  // With no usable stamp, or one ahead of the clock, the age stays as recorded. The return also
  // keeps the unsigned subtraction below from wrapping.
  if (at == 0 || now_ms <= at) return a;
  uint64_t years = (now_ms - at) / kYearMs;
  return years > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + years;
}

std::string contact_shown_nick(std::string_view nick) { return clean_peer_text(nick, kShownNickMax); }

// Limits the nick by code points, not bytes: 40 Cyrillic letters take 80 bytes and still fit.
// Control characters are dropped and do not count toward the 40. A value that is not a string
// gives an empty nick, which contact_card_clean refuses.
std::string contact_nick_clean(const Json& nick) {
  std::string text = utf8_sanitize(trim_unicode_space(nick.is_string() ? nick.get_ref<const std::string&>() : ""));
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < text.size() && count < kNickMax;) {
    size_t len = 1;
    auto cp = utf8_decode(text, i, len);
    char32_t c = cp.value_or(0xFFFD);
    if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) {
      out.append(text, i, len);
      ++count;
    }
    i += len;
  }
  return out;
}

Json contact_card_devices(const Json& devices) {
  Json out = Json::array();
  if (!devices.is_array()) return out;
  size_t looked = 0;
  for (const auto& d : devices) {
    // Counts entries looked at, not entries kept, which bounds the work on a long list: 16 bad
    // entries followed by a good one give an empty result.
    if (looked++ >= kCardDevicesMax) break;
    const std::string id = contacts::text_or_empty(d, "id");
    if (!p2p::NodeId::parse(id)) continue;
    bool repeated = std::any_of(out.begin(), out.end(), [&](const Json& e) { return e["id"] == id; });
    if (repeated) continue;
    Json entry{{"id", id}};
    const bool mirel = text_of(d, "app") == "mirel";
    entry["app"] = mirel ? "mirel" : "veko";
    std::string kind;
    // Drops capitals instead of folding them: "iPhone 15" becomes "ihone".
    for (char c : contacts::text_or_empty(d, "kind")) {
      if (kind.size() >= kKindMax) break;
      if (c >= 'a' && c <= 'z') kind.push_back(c);
    }
    entry["kind"] = kind;
    if (auto t = text_of(d, "ticket"); t && t->size() <= kTicketTextMax) {
      // The ticket has to name the entry's own device, or a card could pair one device's id with
      // another's address. On a mismatch only the ticket is dropped and the device stays.
      if (auto addr = p2p::Ticket::parse(*t); addr && addr->id.to_hex() == id) entry["ticket"] = *t;
    }
    if (mirel && d.is_object() && d.contains("wake") && d["wake"].is_object()) {
      auto wid = text_of(d["wake"], "id");
      auto wkey = text_of(d["wake"], "key");
      if (wid && wkey && is_hex_of(*wid, 32) && is_hex_of(*wkey, 64)) entry["wake"] = Json{{"id", *wid}, {"key", *wkey}};
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Strict on identity, lenient on the rest: a bad id, nick, gender or age refuses the card, while a
// bad photo becomes null, an unknown status becomes "anonymous" and an empty device list is left
// out.
Result<Json> contact_card_clean(const Json& card) {
  const std::string id = trimmed_text(card, "id");
  if (id.empty() || id.size() > 64 || !is_ascii_alnum(id)) return fail(ErrorKind::kInvalid, "карточка: неверный ID");
  const std::string nick = contact_nick_clean(contacts::field_or_null(card, "nick"));
  if (nick.empty()) return fail(ErrorKind::kInvalid, "карточка: нет ника");
  const std::string gender = trimmed_text(card, "gender");
  if (gender != "m" && gender != "f") return fail(ErrorKind::kInvalid, "карточка: не указан пол");
  auto age = contacts::stamp_of(card, "age");
  if (!age || *age < 5 || *age > 120) return fail(ErrorKind::kInvalid, "карточка: не указан возраст");
  Json out{{"id", id}, {"nick", nick}, {"gender", gender}, {"age", *age}};
  out["status"] = trimmed_text(card, "status") == "verified" ? "verified" : "anonymous";
  const std::string photo = trimmed_text(card, "photo");
  out["photo"] = photo.size() >= kJpegPrefix.size() && photo.size() <= kPhotoMax && photo.starts_with(kJpegPrefix)
                     ? Json(photo)
                     : Json(nullptr);
  Json devices = contact_card_devices(contacts::field_or_null(card, "devices"));
  if (!devices.empty()) out["devices"] = std::move(devices);
  return out;
}

Json comm_own_devices(LinkNode& node) {
  Json entries = Json::array();
  const std::string me = own_id(node);
  std::vector<DevRec> recs = topo_snapshot(node);
  if (!node.env->headless()) {
    std::string kind;
    for (const auto& r : recs) {
      if (r.id == me) kind = r.kind;
    }
    p2p::NodeAddr addr = node.endpoint.node_addr();
    if (addr.direct.size() > kQrTicketAddrs) addr.direct.resize(kQrTicketAddrs);
    entries.push_back(Json{{"id", me}, {"app", "veko"}, {"kind", kind}, {"ticket", p2p::Ticket::format(addr)}});
  }
  for (const auto& r : recs) {
    if (r.removed || r.headless || r.id == me) continue;
    entries.push_back(Json{{"id", r.id}, {"app", r.platform == "Android" ? "mirel" : "veko"}, {"kind", r.kind}});
  }
  // Brings the "veko" entries forward and keeps the order inside both groups. contact_card_devices
  // looks at the first 16 only, so of 10 "veko" and 10 "mirel" entries it is the last 4 "mirel"
  // ones that fall off.
  std::stable_partition(entries.begin(), entries.end(), [](const Json& e) { return e["app"] == "veko"; });
  return contact_card_devices(entries);
}

// The card carries the age as of now and no age_at; the side that receives it stamps its own time
// on the record. A refusal by the filter is replaced with one message that tells the user what to
// fill in.
Result<Json> comm_my_card(LinkNode& node) {
  Json profile = TRY(kv_get(node, contacts::kProfileDoc));
  const uint64_t now = link_now_ms(node);
  Json card{{"id", contacts::field_or_null(profile, "id")},
            {"nick", contacts::field_or_null(profile, "nick")},
            {"gender", contacts::field_or_null(profile, "gender")},
            {"age", age_now(contacts::field_or_null(profile, "age"), contacts::field_or_null(profile, "age_at"), now)},
            {"status", comm_my_status(node, profile)},
            {"photo", text_of(profile, "photo").value_or(text_of(profile, "avatar").value_or(""))},
            {"devices", comm_own_devices(node)}};
  auto clean = contact_card_clean(card);
  if (!clean) return fail(ErrorKind::kInvalid, "сначала заполните профиль: ник, пол и возраст");
  return std::move(*clean);
}

// Reads the form that comm_qr_task writes: ticket, marker, code. Text without the marker is
// reported as some other QR, a bad ticket or code as a damaged one. The code has 32 hex digits
// because it encodes 16 random bytes.
Result<ContactQr> contact_qr_parse(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  constexpr std::string_view kMarker = "?contact=";
  const size_t at = t.find(kMarker);
  if (at == std::string_view::npos) return fail(ErrorKind::kInvalid, "это не QR контакта");
  auto addr = p2p::Ticket::parse(t.substr(0, at));
  if (!addr) return fail(ErrorKind::kInvalid, "QR контакта повреждён");
  std::string_view code = trim_unicode_space(t.substr(at + kMarker.size()));
  if (!is_hex_of(code, 32)) return fail(ErrorKind::kInvalid, "QR контакта повреждён");
  return ContactQr{std::move(*addr), std::string(code)};
}

// Being verified changes only the text of the refusal, not the outcome. Both refusals carry
// kCodeSexRule, so they can be recognised without reading the text.
Status contact_check_gender_rule(const Json& own, const Json& other) {
  if (contacts::field_or_null(own, "gender") == contacts::field_or_null(other, "gender")) return {};
  const bool verified = text_of(own, "status") == "verified" && text_of(other, "status") == "verified";
  return fail(Error(ErrorKind::kDenied, std::string(verified ? contacts::kSexRuleVerified : contacts::kSexRuleAnonymous))
                  .with_code(std::string(kCodeSexRule)));
}

bool comm_profile_complete(const Json& p) {
  auto id = text_of(p, "id");
  auto nick = text_of(p, "nick");
  auto gender = text_of(p, "gender");
  auto age = contacts::stamp_of(p, "age");
  return id && !id->empty() && nick && !trim_unicode_space(*nick).empty() && gender && !gender->empty() && age &&
         *age > 0;
}

// Brings both ages to the same moment before comparing: 30 recorded a year and a half ago matches
// 31 recorded today. The ids are not compared.
bool comm_profiles_match(const Json& a, const Json& b, uint64_t now_ms) {
  auto nick = [](const Json& p) { return lower_unicode(trim_unicode_space(contacts::text_or_empty(p, "nick"))); };
  auto age = [now_ms](const Json& p) {
    return age_now(contacts::field_or_null(p, "age"), contacts::field_or_null(p, "age_at"), now_ms);
  };
  return nick(a) == nick(b) && contacts::field_or_null(a, "gender") == contacts::field_or_null(b, "gender") &&
         age(a) == age(b);
}

asio::awaitable<void> comm_qr_task(Link node) {
  // Checked first, so an incomplete profile ends the task before a code exists.
  if (auto card = comm_my_card(*node); !card) {
    emit_error(*node, card.error().message());
    co_return;
  }
  p2p::Endpoint endpoint = node->endpoint;
  (void)co_await endpoint.wait_online(kContactQrOnlineWait);
  std::array<uint8_t, 16> raw{};
  random_bytes(raw);
  const std::string code = hex_encode(raw);
  {
    // One code is held at a time, so a new QR makes the one before it invalid. It is stored before
    // the QR is shown, so that even a quick scan finds it, and with monotonic time, so that
    // setting the wall clock does not change its life.
    ContactsState& st = contacts_state(*node);
    std::lock_guard lock(st.code_mu);
    st.code = ContactsState::Code{code, node->clock->mono_now()};
  }
  // Read after the wait, when the node may have learned more of its addresses.
  p2p::NodeAddr addr = endpoint.node_addr();
  if (addr.direct.size() > kQrTicketAddrs) addr.direct.resize(kQrTicketAddrs);
  const std::string text = fmt::format("{}?contact={}", p2p::Ticket::format(addr), code);
  auto svg = qr_svg(text);
  if (!svg) {
    emit_error(*node, fmt::format("QR: {}", svg.error().message()));
    co_return;
  }
  emit_ui_event(*node, Json{{"type", "comm_qr"}, {"code", text}, {"svg", *svg}, {"ttl", kContactCodeLife.count()}});
}

}  // namespace korvel
