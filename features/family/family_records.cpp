// The relation table, the relation key, the member records and their readers.
#include <algorithm>
#include <ctime>

#include "base/blake3.h"
#include "base/codec.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/link/node.h"
#include "features/cloud/cloud.h"
#include "features/family/family_internal.h"

namespace korvel::family {
namespace {

// A fixed context of the relation key derivation, the same on every device.
constexpr std::string_view kRelationKeyContext = "korvel family rel 1";
// The context is an input of each relation key: with another text the two sides would derive
// different keys and no proof would match. The assertion notices only a change of length.
static_assert(kRelationKeyContext.size() == 19);

}  // namespace

std::optional<std::string> text_of(const Json& v, std::string_view key) {
  return json::member_as<std::string>(v, key);
}

std::optional<uint64_t> uint_of(const Json& v, std::string_view key) { return json::member_as<uint64_t>(v, key); }

// An absent field and a stored 0 look the same here; use uint_of where the difference matters.
uint64_t uint_or_zero(const Json& v, std::string_view key) { return uint_of(v, key).value_or(0); }

// A missing field, an explicit null and a value that is not an object all give null. Two records
// that both lack a field therefore compare as equal in it.
Json field_or_null(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? Json() : *it;
}

// Takes two or three lower-case ASCII letters: "ru" passes, "RU" and "en-US" do not.
bool is_lang_code(std::string_view s) {
  return (s.size() == 2 || s.size() == 3) && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The length must match exactly, and both letter cases pass, unlike in mac_matches, which takes
// lower case only.
bool is_hex(std::string_view s, size_t len) {
  return s.size() == len && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The calendar day depends on the time zone of the process. std::tm counts years from 1900 and
// months from 0, so tm_year 124 and tm_mon 0 give January 2024.
Date local_date(WallTime at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  return Date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

Date node_today(LinkNode& node) { return local_date(node.clock->wall_now()); }

// Each row holds the relation id, the gender of the relative so named, and the inverse relation
// for a male and for a female on the other side. An empty inverse marks a pair that is not
// accepted. A new relation needs a row for its inverse as well, or the other side can't look it
// up.
const std::vector<Relation>& relation_table() {
  static const std::vector<Relation> table = {
      {"father", "m", "son", "daughter"},
      {"mother", "f", "son", "daughter"},
      {"husband", "m", "", "wife"},
      {"wife", "f", "husband", ""},
      {"son", "m", "father", "mother"},
      {"daughter", "f", "father", "mother"},
      {"brother", "m", "brother", "sister"},
      {"sister", "f", "brother", "sister"},
      {"grandfather", "m", "grandson", "granddaughter"},
      {"grandmother", "f", "grandson", "granddaughter"},
      {"grandson", "m", "grandfather", "grandmother"},
      {"granddaughter", "f", "grandfather", "grandmother"},
      {"uncle", "m", "nephew", "niece"},
      {"aunt", "f", "nephew", "niece"},
      {"nephew", "m", "uncle", "aunt"},
      {"niece", "f", "uncle", "aunt"},
      {"wife_father", "m", "son_in_law", ""},
      {"wife_mother", "f", "son_in_law", ""},
      {"husband_father", "m", "", "daughter_in_law"},
      {"husband_mother", "f", "", "daughter_in_law"},
      {"stepfather", "m", "stepson", "stepdaughter"},
      {"stepmother", "f", "stepson", "stepdaughter"},
      {"son_in_law", "m", "wife_father", "wife_mother"},
      {"daughter_in_law", "f", "husband_father", "husband_mother"},
      {"stepson", "m", "stepfather", "stepmother"},
      {"stepdaughter", "f", "stepfather", "stepmother"},
  };
  return table;
}

namespace {
// The pointer stays valid, since the table is a static that is built once and not changed
// afterwards.
const Relation* relation_row(std::string_view id) {
  for (const auto& r : relation_table()) {
    if (r.id == id) return &r;
  }
  return nullptr;
}
}  // namespace

// Despite its name it returns the gender of the relation's row, and nullopt for an unknown id.
std::optional<std::string> relation_find(std::string_view id) {
  const Relation* r = relation_row(id);
  if (!r) return std::nullopt;
  return std::string(r->gender);
}

// Tells what the person of the given gender is to the relative. Example: "uncle" with "f" gives
// "niece"; "husband" with "m" gives nullopt because that cell is empty, and so does a gender other
// than "m" or "f".
std::optional<std::string> relation_inverse(std::string_view id, std::string_view gender) {
  const Relation* r = relation_row(id);
  if (!r) return std::nullopt;
  std::string_view inv = gender == "m" ? r->inverse_m : gender == "f" ? r->inverse_f : std::string_view();
  if (inv.empty()) return std::nullopt;
  return std::string(inv);
}

// The relative must have the gender of the row, and the row must have an inverse for our own.
// "husband", "m", "f" fits through the inverse "wife"; "husband", "m", "m" does not.
bool relation_fits(std::string_view id, std::string_view relative_gender, std::string_view own_gender) {
  auto g = relation_find(id);
  return g && *g == relative_gender && relation_inverse(id, own_gender).has_value();
}

std::array<uint8_t, 32> relation_key(std::string_view member_key, std::string_view fid_a, std::string_view fid_b) {
  // std::string_view orders by bytes, a prefix before the longer text.
  const auto [lo, hi] = std::minmax(fid_a, fid_b);
  std::string material;
  // The smaller fid goes first whichever side calls. Example: the member key "k" with fids "b2"
  // and "a1" gives "k|a1|b2" on both devices.
  material.append(member_key).append("|").append(lo).append("|").append(hi);
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(material.data()), material.size());
  return blake3_derive_key(kRelationKeyContext, bytes);
}

// A document of the wrong shape reads as an empty list, not as an error.
std::vector<Json> items_of(const Json& doc) {
  if (!doc.is_object()) return {};
  auto it = doc.find("items");
  if (it == doc.end() || !it->is_array()) return {};
  return std::vector<Json>(it->begin(), it->end());
}

Json items_doc(const std::vector<Json>& items) { return Json{{"items", Json(items)}}; }

// A failed read looks the same as having no members, which suits readers only. Code that writes
// the document back calls kv_get itself and stops on an error, so as not to replace the stored
// list with an empty one.
std::vector<Json> members_load(LinkNode& node) {
  auto doc = kv_get(node, kMembersDoc);
  if (!doc) return {};
  return items_of(*doc);
}

Json profile_load(LinkNode& node) {
  auto doc = kv_get(node, kProfileDoc);
  Json profile = doc ? *doc : Json();
  return Json{{"family", std::move(profile)}, {"members", Json(members_load(node))}};
}

bool is_confirmed(const Json& profile) { return uint_or_zero(profile, "locked_at") > 0; }

// Passes a read error on as it is; a profile that was never locked gives kNotFound. On success the
// caller gets the cleaned form, not the stored document.
Result<Json> profile_confirmed(LinkNode& node) {
  Json doc = TRY(kv_get(node, kProfileDoc));
  if (!doc.is_object() || !is_confirmed(doc)) return fail(ErrorKind::kNotFound, "{}", kNotConfirmedText);
  return profile_clean(doc, node_today(node));
}

// The other states used with these records are "pending", "incoming", "declined" and "removed".
bool is_active(const Json& member) { return text_of(member, "state") == "active"; }

// Copies a fixed set of fields, so the addresses and tickets in a record stay out of the view. A
// new record field shows up only once it is named here; one that a record lacks appears as null.
Json members_view(const std::vector<Json>& members) {
  Json out = Json::array();
  for (const auto& m : members) {
    auto state = text_of(m, "state");
    if (state == "removed" || state == "declined") continue;
    Json view = Json::object();
    for (std::string_view k : {"key", "state", "relation", "profile", "entered", "mismatch", "lang", "added",
                               "confirmed_at", "stealth", "msgs"}) {
      view[std::string(k)] = field_or_null(m, k);
    }
    out.push_back(std::move(view));
  }
  return out;
}

std::vector<Json> items_drop_key(const std::vector<Json>& items, std::string_view key) {
  std::vector<Json> out;
  for (const auto& i : items) {
    if (text_of(i, "key") == key) continue;
    out.push_back(i);
  }
  return out;
}

// The trim removes the space left by a missing part: the name "Anna" without a surname gives
// "Anna", not "Anna ".
std::string display_name(const Json& profile) {
  if (!profile.is_object()) return "";
  std::string s = text_or_empty(profile, "name") + " " + text_or_empty(profile, "surname");
  return std::string(trim_unicode_space(s));
}

// Derives the store key of a member's chat from a hash, so it has the same length for any member
// key. Changing the rule would leave the chats already stored under keys that nothing looks up.
std::string chat_key(std::string_view member_key) {
  return "family_chat_" + blake3_hex(member_key).substr(0, 16);
}

}  // namespace korvel::family
