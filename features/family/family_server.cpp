// The server of "korvel/family/1": the envelope and its stealth gate, the dispatch of the
// kinds, the step-by-step checks and the relation request on the QR owner's side, the
// answer on the scanner's side, and the members' stealth marks, locations and profile
// updates.
//
// Wire format: one bi-directional stream per request, one framed JSON message each way;
// the kind is in "t"; a failure is answered {"error": its top line}. Answers to a request
// that names a relation carry this side's proof. Bounds (core/link/peer_edge.h): frames of
// at most kFamilyFrameMax bytes within kEdgeShortReadLimit, kUnpairedStreams at once,
// for every peer; stealth mode is checked per kind.
#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "base/dropped.h"
#include "base/runtime.h"
#include "core/config.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/peer_answer.h"
#include "core/link/peer_edge.h"
#include "core/link/request_server.h"
#include "core/link/ui_events.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/family/family_internal.h"
#include "features/notify/notify.h"

namespace korvel {
namespace family {
namespace {

constexpr std::string_view kStaleOfferText = "семейный QR устарел или уже использован — попросите показать новый";
constexpr std::string_view kStaleRequestText = "семейный QR устарел или проверка не пройдена — начните заново";

// An offer whose age is exactly kOfferLife is already stale; a clock reading from before its issue
// counts as fresh.
bool offer_fresh(const QrOffer& offer, MonoTime now) { return now < offer.issued || now - offer.issued < kOfferLife; }

Json block_doc(LinkNode& node) {
  auto doc = kv_get(node, kBlockDoc);
  return doc && doc->is_object() ? *doc : Json::object();
}

// The stored profile document, and the confirmed form; the confirmed one first.
struct OwnProfile {
  Json clean;
  Json doc;
};
// Asks for the confirmed form first, so an unconfirmed profile ends the call at once. The stored
// document is read as well, because the language variants are selected from it.
Result<OwnProfile> own_profile(LinkNode& node) {
  OwnProfile p;
  p.clean = TRY(profile_confirmed(node));
  p.doc = TRY(kv_get(node, kProfileDoc));
  return p;
}

// Stores a new incoming record under the lock. An active record with the same fid refuses it
// before anything is changed; earlier incoming records with that fid are superseded, so one person
// has one open request at a time.
Result<Json> add_incoming(LinkNode& node, Json record, const Json& their) {
  FamilyState& st = family_state(node);
  std::lock_guard lock(st.lock);
  std::vector<Json> items = items_of(TRY(kv_get(node, kMembersDoc)));
  const Json fid = field_or_null(their, "fid");
  for (const auto& r : items) {
    if (field_or_null(field_or_null(r, "profile"), "fid") == fid && is_active(r)) {
      return fail(ErrorKind::kInvalid, "вы уже в Семье друг у друга");
    }
  }
  const uint64_t now = link_now_ms(node);
  for (auto& r : items) {
    if (field_or_null(field_or_null(r, "profile"), "fid") == fid && text_of(r, "state") == "incoming") {
      // The old request is marked, not erased, and gets a new time; members_view then leaves it
      // out.
      r["state"] = "removed";
      r["ts"] = now;
    }
  }
  items.push_back(std::move(record));
  TRY(kv_put(node, kMembersDoc, items_doc(items)));
  return Json();
}

// An answer signed for the relation of `key`: the QR owner's fid comes with the answer
// (its profile, or "fid" when it declines) and is covered by the MAC.
bool answer_proved(LinkNode& node, std::string_view key, const Json& request) {
  auto doc = kv_get(node, kProfileDoc);
  if (!doc) return false;
  // A pending record does not give us the relative's fid, so it is taken from the request. It goes
  // into the key and is covered by the MAC too, so a changed fid makes the check fail.
  std::string theirs = text_or_empty(field_or_null(request, "profile"), "fid");
  if (theirs.empty()) theirs = text_or_empty(request, "fid");
  if (theirs.empty()) return false;
  const auto k = relation_key(key, text_or_empty(*doc, "fid"), theirs);
  return text_of(request, "rel") == rel_id(k) && mac_matches(k, request);
}

}  // namespace

Json state_event(LinkNode& node) {
  // With a locked vault the event says only that, and neither the members nor the profile is read.
  if (!vault_is_open(*node.vault)) return Json{{"type", "family"}, {"locked", true}};
  auto members = members_load(node);
  auto doc = kv_get(node, kProfileDoc);
  Json relations = Json::array();
  for (const auto& r : relation_table()) relations.push_back(Json{{"id", r.id}, {"gender", r.gender}});
  return Json{{"type", "family"},
              {"profile", doc && doc->is_object() ? *doc : Json()},
              {"members", members_view(members)},
              {"relations", std::move(relations)}};
}

// Tells this device's own interface about the change and nothing beyond it. The contacts event
// goes out only when the sync with the family changed something there.
void changed_notify(LinkNode& node) {
  emit_ui_event(node, state_event(node));
  if (contacts_sync_family(node)) emit_ui_event(node, comm_contacts_event(node));
  badges_write(node.shared_from_this());
}

// For changes to the members document that our other devices should get as well. The callers here
// release the state lock first.
void changed_spread(LinkNode& node) {
  changed_notify(node);
  comm_sync_spawn(node.shared_from_this());
}

// Ends a failed check: stores until when this device is barred, drops the offer so that a new QR
// has to be shown, and returns the time at which a retry is allowed. The two locks are taken one
// after the other, never together, and the callers hold neither.
uint64_t block_requester(LinkNode& node, std::string_view device) {
  const uint64_t r = link_now_ms(node) + kBarMs;
  Status stored;
  {
    FamilyState& st = family_state(node);
    std::lock_guard lock(st.lock);
    // A failed read must not lead to a write here: a document built from nothing would wipe the
    // pauses of the other devices.
    if (auto doc = kv_get(node, kBlockDoc)) {
      Json d = doc->is_object() ? *doc : Json::object();
      d["in:" + std::string(device)] = r;
      stored = kv_put(node, kBlockDoc, d);
    } else {
      stored = fail(std::move(doc).error());
    }
  }
  drop_failure(*node.env, stored, "Семья: пауза лишь кончится раньше, отказ дан в любом случае");
  FamilyState& st = family_state(node);
  std::lock_guard lock(st.offer_mu);
  st.offer.reset();
  return r;
}

// Runs one step of the check on the QR owner's side: 1 is the relation and the language, 2 the
// birth date, 3 the surname, 4 the name, 5 the birth place. The progress lives in the offer. Its
// lock is taken only for short blocks, because block_requester, called from here, takes the same
// lock.
Result<Json> serve_check(LinkNode& node, std::string_view device, const Json& request) {
  const uint64_t now_ms = link_now_ms(node);
  if (auto bar = uint_of(block_doc(node), "in:" + std::string(device)); bar && now_ms < *bar) {
    // Returned as an ordinary answer, not as a failure, so that the time of the next try reaches
    // the scanner along with the text.
    return Json{{"error", "попытка не удалась недавно — следующая через час"}, {"retry_at", *bar}};
  }
  OwnProfile own = TRY(own_profile(node));
  const std::string key = text_or_empty(request, "key");
  const uint8_t step = static_cast<uint8_t>(uint_or_zero(request, "step") & 0xFF);
  const std::string value = text_or_empty(request, "value");
  FamilyState& st = family_state(node);
  {
    std::lock_guard lock(st.offer_mu);
    if (!st.offer || st.offer->code != key || !offer_fresh(*st.offer, node.clock->mono_now())) {
      return fail(ErrorKind::kInvalid, "{}", kStaleOfferText);
    }
    // The first device to send step 1 binds the offer to itself; from then on other devices that
    // know the code are turned away.
    if (step == 1 && st.offer->scanner.empty()) st.offer->scanner = std::string(device);
    // Only the step right after the stored one is taken. With step 2 stored, step 3 goes on, while
    // 2 and 4 are refused.
    if (st.offer->scanner != device || step != st.offer->step + 1) {
      return fail(ErrorKind::kInvalid, "проверка идёт не по порядку — начните заново");
    }
  }
  if (step == 1) {
    auto lang = text_of(request, "lang");
    std::string chosen;
    if (lang && is_lang_code(*lang)) {
      // A language without a variant in our profile neither advances the step nor sets a pause, so
      // the scanner can send step 1 again with another one. A missing or malformed code leaves the
      // choice empty instead.
      if (!profile_variant(own.doc, *lang)) return Json{{"error", "неверный язык"}, {"lang", false}};
      chosen = *lang;
    }
    std::lock_guard lock(st.offer_mu);
    // The offer may have been dropped or used while the lock was free, so each later block looks
    // again whether it is still there.
    if (st.offer) st.offer->lang = chosen;
  }
  std::string lang;
  {
    std::lock_guard lock(st.offer_mu);
    // The language comes from the offer, not from this request, so steps 3 to 5 are all compared
    // with the variant chosen in step 1.
    if (st.offer) lang = st.offer->lang;
  }
  const Json variant = profile_select(own.doc, lang);
  bool match = false;
  switch (step) {
    // The value says what we are to the scanner, so our gender is the relative's and the request's
    // gender is the own one. Example: "father" from a woman to a man fits through the inverse
    // "daughter".
    case 1: match = relation_fits(value, text_or_empty(own.clean, "gender"), text_or_empty(request, "gender")); break;
    case 2: match = value == text_or_empty(own.clean, "birth_date"); break;
    // Names and places are compared without regard to letter case; the birth date above must match
    // character for character.
    case 3: match = lower_full(value) == lower_full(text_or_empty(variant, "surname")); break;
    case 4: match = lower_full(value) == lower_full(text_or_empty(variant, "name")); break;
    case 5: match = lower_full(value) == lower_full(text_or_empty(variant, "birth_place")); break;
    default: return fail(ErrorKind::kInvalid, "неизвестный шаг");
  }
  // Only the relation and the birth date are decisive. A wrong surname, name or birth place just
  // answers "match": false, and the check goes on.
  if (!match && step <= 2) {
    const uint64_t r = block_requester(node, device);
    node.env->journal("comm", "Отклонена попытка добавить вас в Семью",
                      step == 1 ? "родство не совпало" : "дата рождения не совпала");
    return Json{{"match", false}, {"retry_at", r}};
  }
  {
    std::lock_guard lock(st.offer_mu);
    // The step counts as done even after a mismatch in steps 3 to 5. serve_request asks only for
    // step 2 or later and lists the differences for the owner to judge.
    if (st.offer) st.offer->step = step;
  }
  return Json{{"match", match}};
}

// Takes the scanner's full request after the checks and stores it as an incoming record that waits
// for the owner's decision. The confirmed profile is read before the offer is touched, so a
// failure there does not use up the QR.
Result<Json> serve_request(LinkNode& node, std::string_view device, const Json& request) {
  Json own_clean = TRY(profile_confirmed(node));
  const std::string code = text_or_empty(request, "key");
  std::string lang;
  {
    FamilyState& st = family_state(node);
    std::lock_guard lock(st.offer_mu);
    if (!st.offer || st.offer->code != code || st.offer->scanner != device || st.offer->step < 2 ||
        !offer_fresh(*st.offer, node.clock->mono_now())) {
      return fail(ErrorKind::kInvalid, "{}", kStaleRequestText);
    }
    lang = st.offer->lang;
    // The offer is spent before the remaining checks, so one QR gives at most one attempt at a
    // request, even if that attempt is refused below.
    st.offer.reset();
  }
  Json doc = TRY(kv_get(node, kProfileDoc));
  const Json variant = profile_select(doc, lang);
  const Date today = node_today(node);
  Json their = TRY(profile_clean(field_or_null(request, "profile"), today));
  Json entered = TRY(identity_clean(field_or_null(request, "entered"), today));
  const std::string relation = text_or_empty(request, "relation");
  // The request brings its own copy of the relation and the birth date, which need not be what
  // serve_check saw, so both are checked again. A difference costs the device the same pause as a
  // failed step.
  if (!relation_fits(relation, text_or_empty(own_clean, "gender"), text_or_empty(their, "gender")) ||
      entered["birth_date"] != own_clean["birth_date"]) {
    (void)block_requester(node, device);
    return fail(ErrorKind::kInvalid, "данные не совпадают с проверенными");
  }
  const std::string ticket = text_or_empty(request, "ticket");
  auto addr = p2p::Ticket::parse(ticket);
  if (!addr) return fail(ErrorKind::kInvalid, "запрос без адреса для ответа");
  // The answer will be sent to this ticket, so it has to belong to the device on the connection.
  if (addr->id.to_hex() != device) return fail(ErrorKind::kInvalid, "адрес для ответа не совпадает с устройством");
  if (their["fid"] == own_clean["fid"]) return fail(ErrorKind::kInvalid, "это ваш собственный профиль");
  const uint64_t now = link_now_ms(node);
  Json mismatch = Json::array();
  // Holds what differs between the data typed in by the scanner and our profile in the chosen
  // language; members_view passes it on to be shown.
  for (auto& k : identity_diff(entered, variant)) mismatch.push_back(std::move(k));
  // The record is kept from our point of view, so the relation is turned round: "father" from a
  // female scanner is stored as "daughter". relation_fits above has made sure that an inverse
  // exists.
  Json record{{"key", code},
              {"state", "incoming"},
              {"relation", relation_inverse(relation, text_or_empty(their, "gender")).value_or("")},
              {"profile", their},
              {"entered", entered},
              {"mismatch", std::move(mismatch)},
              {"lang", lang},
              {"endpoint", std::string(device)},
              {"ticket", ticket},
              {"added", now},
              {"ts", now}};
  TRY(add_incoming(node, std::move(record), their));
  // The name comes from the other device, so it goes through peer_text with a limit of 200 before
  // it reaches the journal and the toast.
  const std::string name = peer_text(text_or_empty(their, "name") + " " + text_or_empty(their, "surname"), 200);
  node.env->journal("comm", fmt::format("{} просит подтвердить родство", name), "");
  emit_toast(node, fmt::format("{} просит подтвердить родство — Коммуникатор → Семья", name));
  emit_ui_event(node, Json{{"type", "family_request"}, {"key", code}});
  changed_spread(node);
  return Json{{"pending", true}};
}

// Handles the owner's decision on the scanner's side. It acts on a pending record only: a repeated
// answer, or one for a record decided earlier, gets the same "ok" without a new toast or a new
// time.
Result<Json> serve_answer(LinkNode& node, std::string_view device, const Json& request) {
  const std::string key = text_or_empty(request, "key");
  // Only a literal true accepts; a missing field or a value of another type counts as a decline.
  const bool accept = field_or_null(request, "accept") == Json(true);
  Json profile;
  if (accept) profile = TRY(profile_clean(field_or_null(request, "profile"), node_today(node)));
  bool changed = false;
  std::string name;
  {
    FamilyState& st = family_state(node);
    std::lock_guard lock(st.lock);
    std::vector<Json> items = items_of(TRY(kv_get(node, kMembersDoc)));
    // The device that the request was made to is known by its id and needs no proof.
    auto it = std::find_if(items.begin(), items.end(), [&](const Json& r) {
      return text_of(r, "key") == key && text_of(r, "endpoint") == device;
    });
    // Another device of the relative answers only with the relation's proof.
    if (it == items.end()) {
      it = std::find_if(items.begin(), items.end(), [&](const Json& r) {
        return text_of(r, "key") == key && text_of(r, "state") == "pending" && answer_proved(node, key, request);
      });
    }
    if (it == items.end()) return fail(ErrorKind::kNotFound, "такого запроса нет");
    if (text_of(*it, "state") == "pending") {
      const uint64_t now = link_now_ms(node);
      if (accept) {
        // The relative's gender must fit the relation we asked for: "father" needs "m". The return
        // comes before the write, so the stored record stays pending.
        auto gender = relation_find(text_or_empty(*it, "relation"));
        if (!gender || *gender != text_or_empty(profile, "gender")) {
          return fail(ErrorKind::kInvalid, "пол не совпадает с родством");
        }
        (*it)["profile"] = profile;
        (*it)["confirmed_at"] = now;
      }
      (*it)["state"] = accept ? "active" : "declined";
      (*it)["ts"] = now;
      // Read after the profile was replaced, so an acceptance is announced under the name the
      // relative has just sent.
      name = peer_text(text_or_empty(field_or_null(*it, "profile"), "name") + " " +
                           text_or_empty(field_or_null(*it, "profile"), "surname"),
                       200);
      changed = true;
    }
    TRY(kv_put(node, kMembersDoc, items_doc(items)));
  }
  if (changed) {
    node.env->journal("comm", fmt::format("{} {}", name, accept ? "подтвердил(а) родство" : "не подтвердил(а) родство"),
                      "");
    emit_toast(node, accept ? fmt::format("{} — теперь в вашей Семье", name)
                            : fmt::format("{} не подтвердил(а) родство", name));
    changed_spread(node);
  }
  return Json{{"ok", true}};
}

// Records that a relative's device has entered or left stealth mode. serve_loc relies on this mark
// and takes locations only while it is there.
Result<Json> serve_stealth(LinkNode& node, std::string_view device, const Json& request) {
  const bool on = field_or_null(request, "on") == Json(true);
  const uint64_t since = uint_or_zero(request, "since");
  Json member = TRY(family_verify_device(node, device, request));
  bool changed = false;
  std::string name;
  {
    FamilyState& st = family_state(node);
    std::lock_guard lock(st.lock);
    std::vector<Json> items = items_of(TRY(kv_get(node, kMembersDoc)));
    // The member was loaded before this lock was taken, so its record is found again and must
    // still be active.
    auto it = std::find_if(items.begin(), items.end(), [&](const Json& r) {
      return is_active(r) && field_or_null(r, "key") == field_or_null(member, "key");
    });
    if (it == items.end()) return fail(ErrorKind::kDenied, "{}", kNotFamilyText);
    auto cur = uint_of(field_or_null(*it, "stealth"), "since");
    // The start time tells one period from another. A repeat with the same "since" changes
    // nothing, a new one replaces the mark, and switching off has an effect only if there is a
    // mark.
    if (on && cur != since) {
      (*it)["stealth"] = Json{{"since", since}};
      changed = true;
    } else if (!on && cur) {
      it->erase("stealth");
      changed = true;
    }
    if (changed) {
      (*it)["ts"] = link_now_ms(node);
      name = peer_text(display_name(field_or_null(*it, "profile")), 200);
    }
    TRY(kv_put(node, kMembersDoc, items_doc(items)));
  }
  if (changed) {
    node.env->journal(
        "comm", on ? fmt::format("{} — в режиме невидимки", name) : fmt::format("{} снял(а) режим невидимки", name),
        "");
    emit_toast(node, on ? fmt::format("{} перевел(а) устройство в режим невидимки", name)
                        : fmt::format("{} снял(а) режим невидимки", name));
    changed_spread(node);
  }
  return Json{{"ok", true}};
}

// Stores a location as a chat message of the relative and counts it in the member record. The
// message has to be stored or the request fails; the count may fail without harm to the answer.
Result<Json> serve_loc(LinkNode& node, std::string_view device, const Json& request) {
  Json member = TRY(family_verify_device(node, device, request));
  if (!uint_of(field_or_null(member, "stealth"), "since")) {
    return fail(ErrorKind::kDenied, "местоположение принимается только в режиме невидимки");
  }
  auto id = text_of(request, "id");
  // The id has 1 to 64 letters or digits and is what repeats are recognised by. The cast is needed
  // because std::isalnum is undefined for negative char values.
  if (!id || id->empty() || id->size() > 64 ||
      !std::all_of(id->begin(), id->end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
    return fail(ErrorKind::kInvalid, "сообщение без id");
  }
  auto num = [&](std::string_view k) {
    Json v = field_or_null(request, k);
    return v.is_number() ? v.get<double>() : std::nan("");
  };
  const double lat = num("lat"), lon = num("lon");
  // The negated form also refuses NaN, which num gives for a missing or non-numeric field: a
  // comparison with NaN is false. A latitude of 90 passes, 90.5 does not.
  if (!(std::fabs(lat) <= 90) || !(std::fabs(lon) <= 180)) return fail(ErrorKind::kInvalid, "координаты");
  const std::string mkey = text_or_empty(member, "key");
  Json acc = nullptr;
  // A missing accuracy stays null and a large one is capped at 100000.
  if (auto a = uint_of(request, "acc")) acc = std::min<uint64_t>(*a, 100000);
  Json msg{{"id", *id},
           {"ts", uint_of(request, "ts").value_or(link_now_ms(node))},
           {"kind", "location"},
           {"lat", lat},
           {"lon", lon},
           {"acc", acc},
           {"stealth", true}};
  FamilyState& st = family_state(node);
  {
    std::lock_guard lock(st.lock);
    Json doc = TRY(kv_get(node, chat_key(mkey)));
    std::vector<Json> messages;
    if (auto it = doc.find("messages"); doc.is_object() && it != doc.end() && it->is_array()) {
      messages.assign(it->begin(), it->end());
    }
    // A message sent again is acknowledged but not stored, counted or announced a second time.
    if (std::any_of(messages.begin(), messages.end(), [&](const Json& m) { return text_of(m, "id") == *id; })) {
      return Json{{"ok", true}};
    }
    messages.push_back(msg);
    // Keeps the newest 1000: with 1001 messages the first one goes.
    if (messages.size() > 1000) messages.erase(messages.begin(), messages.end() - 1000);
    TRY(kv_put(node, chat_key(mkey), Json{{"messages", Json(messages)}}));
  }
  Status counted;
  {
    std::lock_guard lock(st.lock);
    if (auto doc = kv_get(node, kMembersDoc)) {
      std::vector<Json> items = items_of(*doc);
      auto it = std::find_if(items.begin(), items.end(), [&](const Json& r) { return text_of(r, "key") == mkey; });
      // The record may have gone since the check, and then there is nothing to count. The record's
      // "ts" is left as it was.
      if (it != items.end()) {
        (*it)["msgs"] = uint_or_zero(*it, "msgs") + 1;
        counted = kv_put(node, kMembersDoc, items_doc(items));
      }
    } else {
      counted = fail(std::move(doc).error());
    }
  }
  // A count only: the message itself is stored apart.
  drop_failure(*node.env, counted, "Семья: счёт сообщений меньше на одно");
  const std::string name = peer_text(display_name(field_or_null(member, "profile")), 200);
  emit_ui_event(node, Json{{"type", "family_msg"}, {"key", mkey}, {"name", name}, {"msg", msg}});
  emit_toast(node, fmt::format("{}: местоположение", name));
  // Refreshes only this device; unlike the other handlers, this one starts no sync with our own
  // devices.
  changed_notify(node);
  return Json{{"ok", true}};
}

// Merges a relative's new profile into the stored one by a rule for each field. The merge works on
// a copy, so the comparison with the old profile decides whether the record gets a new time and is
// spread.
Result<Json> serve_profile_update(LinkNode& node, std::string_view device, const Json& request) {
  Json member = TRY(family_verify_device(node, device, request));
  const std::string mkey = text_or_empty(member, "key");
  Json got = TRY(profile_clean(field_or_null(request, "profile"), node_today(node)));
  bool changed = false;
  {
    FamilyState& st = family_state(node);
    std::lock_guard lock(st.lock);
    std::vector<Json> items = items_of(TRY(kv_get(node, kMembersDoc)));
    auto it = std::find_if(items.begin(), items.end(), [&](const Json& r) { return text_of(r, "key") == mkey && is_active(r); });
    if (it == items.end()) return fail(ErrorKind::kNotFound, "такого члена Семьи нет");
    const Json old = field_or_null(*it, "profile");
    // These fields are what the relation was confirmed on, so a difference in any of them refuses
    // the whole update, not just that field.
    for (std::string_view k : {"fid", "gender", "birth_date", "surname", "name", "birth_place"}) {
      if (field_or_null(old, k) != field_or_null(got, k)) return fail(ErrorKind::kDenied, "запертые данные профиля не меняются");
    }
    Json copy = old;
    auto lang = text_of(copy, "lang");
    // The main language is filled in when it is blank and is otherwise left alone.
    if ((!lang || lang->empty()) && got.contains("lang")) copy["lang"] = got["lang"];
    if (got.contains("langs")) {
      Json langs = copy.contains("langs") && copy["langs"].is_object() ? copy["langs"] : Json::object();
      const std::string main = text_or_empty(copy, "lang");
      for (const auto& [code, v] : got["langs"].items()) {
        // Variants are only added: a stored one is not overwritten, and the main language gets no
        // second copy here.
        if (!langs.contains(code) && code != main) langs[code] = v;
      }
      if (!langs.empty()) copy["langs"] = std::move(langs);
    }
    if (got.contains("residence")) {
      auto have = uint_of(field_or_null(copy, "residence"), "ts");
      // An equal time replaces the residence, whereas the photo below needs a strictly newer one.
      // With 5 on both sides the residence is taken and the photo stays.
      if (!have || uint_or_zero(got["residence"], "ts") >= *have) copy["residence"] = got["residence"];
    }
    if (uint_or_zero(got, "photo_ts") > uint_or_zero(copy, "photo_ts")) {
      copy["photo"] = got["photo"];
      copy["photo_ts"] = got["photo_ts"];
    }
    if (copy != old) {
      (*it)["profile"] = std::move(copy);
      (*it)["ts"] = link_now_ms(node);
      changed = true;
    }
    TRY(kv_put(node, kMembersDoc, items_doc(items)));
  }
  if (changed) changed_spread(node);
  return Json{{"ok", true}};
}

// Sends each request to the handler of its kind. Most handlers check the sender themselves; the
// two unlock kinds are served by functions registered through family_serve_kind.
Result<Json> serve_request_kind(LinkNode& node, std::string_view device, const Json& request) {
  const std::string kind = request_kind(request);
  // While this device is in stealth mode, only the answer that can end it gets through, and this
  // is decided before any handler runs.
  if (node.stealth_is_on() && kind != "unlock_answer") return fail(ErrorKind::kDenied, "{}", kStealthText);
  if (kind == "check") return serve_check(node, device, request);
  if (kind == "request") return serve_request(node, device, request);
  if (kind == "answer") return serve_answer(node, device, request);
  if (kind == "stealth") return serve_stealth(node, device, request);
  if (kind == "loc") return serve_loc(node, device, request);
  if (kind == "profile_update") return serve_profile_update(node, device, request);
  if (kind == "unlock_ask" || kind == "unlock_answer") {
    FamilyState& st = family_state(node);
    auto it = st.kinds.find(kind);
    if (it == st.kinds.end()) return fail(ErrorKind::kUnsupported, "снятие невидимки ещё не поддерживается в этой сборке");
    Json member;
    // Only "unlock_answer" has its sender checked here. The handler of "unlock_ask" gets a null
    // member.
    if (kind == "unlock_answer") member = TRY(family_verify_device(node, device, request));
    return it->second(node, device, request, member);
  }
  return fail(unknown_request(kind));
}

namespace {

// The bounds of the request edge (core/link/peer_edge.h). Relatives and strangers are told
// apart per kind, not per connection, so every peer gets an unpaired peer's few streams.
constexpr EdgeBounds kEdgeBounds{kFamilyFrameMax, kFamilyFrameMax, kEdgeShortReadLimit,
                                 kUnpairedStreams, kUnpairedStreams, kAnswerDrainLimit};

// Relatives and strangers alike: who is who is found per kind.
PeerEdge family_edge() {
  PeerEdge edge{"family", "FamilyHandler", kEdgeBounds};
  // Lets requests through to serve_request_kind in stealth mode; without it "unlock_answer" could
  // not reach its handler.
  edge.serves_in_stealth = true;
  // A refusal goes to the asking device whole, causes included, and stays out of the log.
  edge.whole_chain_to_all = true;
  edge.answer = [](LinkNode& n, const EdgeRequest& r) -> Result<Json> {
    // A handler's failure returns here before signing, so only answers that were returned as
    // values can carry a proof, including those with an "error" field of their own.
    Json answer = TRY(serve_request_kind(n, r.peer, r.value));
    return sign_reply(n, r.value, std::move(answer));
  };
  return edge;
}

class FamilyHandler final : public p2p::ProtocolHandler {
 public:
  // Holds the node weakly, so the handler does not keep it alive. The edge settings are constant
  // and shared, so connections served at the same time can use one copy.
  explicit FamilyHandler(std::weak_ptr<LinkNode> node)
      : node_(std::move(node)), edge_(std::make_shared<const PeerEdge>(family_edge())) {}
  std::string debug_name() const override { return edge_->handler_name; }
  asio::awaitable<void> accept(p2p::Connection connection) override {
    // A headless node serves no family requests and ends the call at once. A node that is already
    // gone is left to edge_accept.
    if (Link n = node_.lock(); n && n->env->headless()) co_return;
    co_await edge_accept(node_, std::move(connection), edge_);
  }

 private:
  std::weak_ptr<LinkNode> node_;
  std::shared_ptr<const PeerEdge> edge_;
};

}  // namespace

std::shared_ptr<p2p::ProtocolHandler> make_family_handler(const Link& node) {
  return std::make_shared<FamilyHandler>(node);
}

}  // namespace family

// Returns false when the node has no family state. A second registration of a kind replaces the
// first, and only the two unlock kinds are ever looked up. The map is written and read without a
// lock, so registration belongs before the serving starts.
bool family_serve_kind(LinkNode& node, std::string kind, FamilyKindHandler handler) {
  auto* st = node.feature_if<family::FamilyState>();
  if (!st) return false;
  st->kinds[std::move(kind)] = std::move(handler);
  return true;
}

}  // namespace korvel
