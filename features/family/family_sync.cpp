// The family part of the own devices' sync, and a family member as a contact.
#include <algorithm>

#include "base/utf8.h"
#include "core/link/node.h"
#include "features/cloud/cloud.h"
#include "features/family/family_internal.h"

namespace korvel::family {

// Merges a family profile and member list sent by another of the user's devices into the two
// stored documents, and turns a stored member record into a contact object. sync_merge drives the
// first part under the family lock: it replaces the whole profile when the received family wins,
// or fills in additions when both sides have the same fid, then merges the members. Between two
// confirmed families the lower locked_at wins, then the smaller fid, so two devices that compare
// the same pair from opposite sides settle on the same family. member_contact is separate and only
// reads its arguments.
bool profile_should_adopt(const Json& local, const Json& received, Date today) {
  if (!received.is_object() || !is_confirmed(received)) return false;
  if (!profile_clean(received, today)) return false;
  if (!local.is_object() || !is_confirmed(local)) return true;
  if (field_or_null(local, "fid") == field_or_null(received, "fid")) return false;
  const uint64_t lr = uint_or_zero(received, "locked_at"), ll = uint_or_zero(local, "locked_at");
  if (lr != ll) return lr < ll;
  return text_or_empty(received, "fid") < text_or_empty(local, "fid");
}

std::optional<Json> profile_merge_additions(const Json& local, const Json& received) {
  Json copy = local;
  auto lang = text_of(copy, "lang");
  if ((!lang || lang->empty())) {
    if (auto r = text_of(received, "lang"); r && is_lang_code(*r)) copy["lang"] = *r;
  }
  // Local variants win: a received language is added only if its code is valid, not yet present
  // and not the main language. The size is checked for each entry, so adding stops at kMaxLangs.
  if (auto it = received.find("langs"); received.is_object() && it != received.end() && it->is_object()) {
    Json langs = copy.contains("langs") && copy["langs"].is_object() ? copy["langs"] : Json::object();
    const std::string main = text_or_empty(copy, "lang");
    for (const auto& [code, v] : it->items()) {
      if (!is_lang_code(code) || langs.contains(code) || langs.size() >= kMaxLangs || code == main) continue;
      if (auto clean = lang_variant_clean(v)) langs[code] = std::move(*clean);
    }
    if (!langs.empty()) copy["langs"] = std::move(langs);
  }
  if (auto r = residence_clean(field_or_null(received, "residence"))) {
    const Json have = field_or_null(copy, "residence");
    auto have_ts = uint_of(have, "ts");
    // An equal stamp keeps the local residence; a received one without a stamp counts as 0 and so
    // replaces only a missing or unstamped one.
    if (have.is_null() || !have_ts || *have_ts < uint_or_zero(*r, "ts")) copy["residence"] = std::move(*r);
  }
  if (photo_valid(field_or_null(received, "photo"))) {
    const uint64_t got = uint_or_zero(received, "photo_ts");
    auto have = uint_of(copy, "photo_ts");
    // With a local photo_ts of 100, a received 100 changes nothing and 101 replaces the photo.
    // Without a local stamp any non-zero stamp wins.
    if ((!have && got != 0) || (have && got > *have)) {
      copy["photo"] = received["photo"];
      copy["photo_ts"] = field_or_null(received, "photo_ts");
    }
  }
  // Compared before ts is touched, so a profile that differs only in ts gives nullopt and causes
  // no write or notification. Otherwise ts becomes the larger of the two: 5 and 9 give 9.
  if (copy == local) return std::nullopt;
  uint64_t ts = uint_or_zero(local, "ts");
  if (auto r = uint_of(received, "ts")) ts = std::max(ts, *r);
  copy["ts"] = ts;
  return copy;
}

// Records are matched by key and replaced whole, only by a strictly newer ts. Nothing is removed,
// so a member absent from the received list stays.
bool members_merge(std::vector<Json>& local, const Json& received) {
  if (!received.is_array()) return false;
  bool changed = false;
  for (const auto& r : received) {
    auto key = text_of(r, "key");
    if (!key || key->empty()) continue;
    auto it = std::find_if(local.begin(), local.end(), [&](const Json& l) { return text_of(l, "key") == *key; });
    if (it == local.end()) {
      local.push_back(r);
      changed = true;
    } else if (uint_or_zero(r, "ts") > uint_or_zero(*it, "ts")) {
      *it = r;
      changed = true;
    }
  }
  return changed;
}

Result<bool> sync_merge(LinkNode& node, const Json& message) {
  bool changed = false;
  {
    FamilyState& st = family_state(node);
    // Held over read, decision and write, so that no other holder of this lock can change the
    // documents in between.
    std::lock_guard lock(st.lock);
    Json local = TRY(kv_get(node, kProfileDoc));
    const Json received = field_or_null(message, "family");
    if (profile_should_adopt(local, received, node_today(node))) {
      TRY(kv_put(node, kProfileDoc, received));
      changed = true;
    } else if (is_confirmed(local) && field_or_null(local, "fid") == field_or_null(received, "fid")) {
      if (auto merged = profile_merge_additions(local, received)) {
        TRY(kv_put(node, kProfileDoc, *merged));
        changed = true;
      }
    }
    const Json members = field_or_null(message, "members");
    if (members.is_array()) {
      std::vector<Json> items = items_of(TRY(kv_get(node, kMembersDoc)));
      if (members_merge(items, members)) {
        TRY(kv_put(node, kMembersDoc, items_doc(items)));
        changed = true;
      }
    }
  }
  // Runs after the block has released the lock, so code reached by the notification may take it.
  if (changed) changed_notify(node);
  return changed;
}

std::optional<Json> member_contact(const Json& member, Date today, uint64_t now_ms) {
  const Json profile = field_or_null(member, "profile").is_object() ? member["profile"] : Json::object();
  auto key = text_of(member, "key");
  if (!key) return std::nullopt;
  auto fid = text_of(profile, "fid");
  if (!fid || fid->size() != 32) return std::nullopt;
  Json source = profile;
  if (auto lang = text_of(member, "lang"); lang && !lang->empty()) {
    if (auto it = profile.find("langs"); it != profile.end() && it->is_object()) {
      // Only the name and surname come from the chosen language variant; fid, birth date and
      // gender are still read from the profile.
      if (auto v = it->find(*lang); v != it->end() && v->is_object()) source = *v;
    }
  }
  const std::string nick(trim_unicode_space(text_or_empty(source, "name") + " " + text_or_empty(source, "surname")));
  auto birth = date_parse(text_or_empty(profile, "birth_date"));
  if (!birth) return std::nullopt;
  return Json{{"id", "fam" + *fid},
              {"key", *key},
              {"family", *key},
              {"relation", field_or_null(member, "relation")},
              {"nick", peer_text(nick, 200)},
              {"gender", field_or_null(profile, "gender")},
              {"age", age_years(*birth, today)},
              {"age_at", now_ms},
              {"status", "verified"},
              {"endpoint", field_or_null(member, "endpoint")},
              {"ticket", field_or_null(member, "ticket")},
              {"devices", member_devices(field_or_null(member, "endpoints"))}};
}

}  // namespace korvel::family
