// The single validator of messages that enter a conversation from outside, and the
// one-line previews. Every rule reads fields tolerantly, so no JSON value makes it throw.
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/utf8.h"
#include "features/chat/chat_internal.h"

namespace korvel {
namespace {

using chat::Json;
using chat::field;
using chat::first_chars;
using chat::text_of;
using chat::text_or_empty;
using chat::trim;
using chat::unsigned_of;

// Units differ between these limits. Text, title, place and nick limits go through chat::chars or
// first_chars; the ticket, pass, cloud and photo limits are compared with size(), so they count
// bytes; kEventWhoMax counts ids in a list.
constexpr size_t kReplyTextMax = 200;
constexpr size_t kNickMax = 64;
constexpr size_t kReplyKindMax = 24;
constexpr size_t kNoteTitleMax = 200;
constexpr size_t kNoteBodyMax = 20000;
constexpr size_t kEventTitleMax = 200;
constexpr size_t kEventPlaceMax = 300;
constexpr size_t kEventWhoMax = 64;
constexpr size_t kTicketMax = 4096;
constexpr size_t kPassMax = 16384;
constexpr size_t kCloudMax = 4096;
constexpr size_t kAvatarPhotoMax = 98304;
constexpr std::string_view kJpegPrefix = "data:image/jpeg;base64,";

Error refuse(std::string text) { return Error(ErrorKind::kInvalid, std::move(text)); }

// Takes the pointer that field() returns, so an absent field and a field of the wrong type both
// come out as false. The is_string test has to precede get_ref, which throws on a type mismatch.
bool valid_id_value(const Json* v) { return v && v->is_string() && chat_valid_id(v->get_ref<const std::string&>()); }

// Precondition: the caller has already checked reply's "id", because operator[] on a const object
// requires the key to exist. Nothing here refuses: a quote with poor details is reduced to what
// can be kept, so it can't sink the message around it.
Json clean_reply(const Json& reply) {
  Json out{{"id", reply["id"]}};
  const Json* out_flag = field(reply, "out");
  out["out"] = out_flag && out_flag->is_boolean() ? out_flag->get<bool>() : false;
  // Characters outside letters, digits and underscore are skipped rather than refused, and the
  // limit counts the kept ones: "a-b c!" becomes "abc". A string with no allowed character leaves
  // an empty kind; the "text" default applies just when kind is not readable as text.
  if (auto kind = text_of(reply, "kind")) {
    std::string kept;
    for (char c : *kind) {
      if (kept.size() == kReplyKindMax) break;
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') kept.push_back(c);
    }
    out["kind"] = kept;
  } else {
    out["kind"] = "text";
  }
  out["text"] = first_chars(text_or_empty(reply, "text"), kReplyTextMax);
  // The nick is stored only beside a valid sender id, so a quote never shows a name that has no id
  // behind it.
  if (valid_id_value(field(reply, "from"))) {
    out["from"] = reply["from"];
    out["nick"] = first_chars(text_or_empty(reply, "nick"), kNickMax);
  }
  return out;
}

Result<Json> clean_text(Json out, const Json& in) {
  auto text = text_of(in, "text");
  // Trimming serves the emptiness test alone; the text is stored with its own leading and trailing
  // whitespace.
  if (!text || trim(*text).empty()) return fail(refuse("пустое сообщение"));
  if (chat::chars(*text) > kChatTextMax) return fail(refuse(fmt::format("сообщение длиннее {} символов", kChatTextMax)));
  out["text"] = *text;
  const Json* reply = field(in, "reply");
  // A malformed quote is dropped without an error and the text still goes through.
  if (reply && reply->is_object() && valid_id_value(field(*reply, "id"))) out["reply"] = clean_reply(*reply);
  return out;
}

// Shares its limits and trimming with chat_check_note, so a change to note rules belongs there and
// applies here too.
Result<Json> clean_note(Json out, const Json& in) {
  ChatNote note = TRY(chat_check_note(in));
  out["title"] = std::move(note.title);
  out["body"] = std::move(note.body);
  return out;
}

bool jpeg_data(const Json* v, size_t max_bytes) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  // The byte limit covers the whole data URL, prefix included.
  return s.size() >= kJpegPrefix.size() && s.size() <= max_bytes && s.starts_with(kJpegPrefix);
}

// No branch refuses: a field that fails its test is left out, so an avatar message may end up with
// just the id, ts and kind it came with.
Result<Json> clean_avatar(Json out, const Json& in) {
  if (jpeg_data(field(in, "photo"), kAvatarPhotoMax)) out["photo"] = in["photo"];
  if (auto status = text_of(in, "status"); status && (*status == "verified" || *status == "anonymous")) {
    out["status"] = *status;
  }
  if (const Json* set = field(in, "set"); set && set->is_boolean()) out["set"] = set->get<bool>();
  // A status refresh keeps its picture: no new miniature.
  if (chat::flag_true(in, "refresh")) out["refresh"] = true;
  return out;
}

Result<Json> clean_sticker(Json out, const Json& in) {
  auto sticker = text_of(in, "sticker");
  bool ok = sticker && !sticker->empty() && sticker->size() <= 32;
  if (ok) {
    for (char c : *sticker) {
      // Lowercase only, unlike the kind of a quoted reply, and one bad character refuses the
      // sticker instead of being stripped.
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) ok = false;
    }
  }
  if (!ok) return fail(refuse("стикер без id"));
  out["sticker"] = *sticker;
  return out;
}

// Both coordinates must be present, and the limits themselves are allowed. A NaN fails the
// comparisons and is rejected as well.
bool coords_ok(std::optional<double> lat, std::optional<double> lon) {
  return lat && lon && std::abs(*lat) <= 90.0 && std::abs(*lon) <= 180.0;
}

Result<Json> clean_location(Json out, const Json& in) {
  auto lat = chat::number_of(in, "lat");
  auto lon = chat::number_of(in, "lon");
  if (!coords_ok(lat, lon)) return fail(refuse("неверные координаты"));
  out["lat"] = *lat;
  out["lon"] = *lon;
  // Accuracy is optional: a negative value or one above 100000 is dropped while the location
  // stays. A kept value is rounded to a whole number, so 12.5 is stored as 13.
  if (auto acc = chat::number_of(in, "acc"); acc && *acc >= 0.0 && *acc <= 100000.0) out["acc"] = std::round(*acc);
  return out;
}

// Keeps six decimals: 55.75582649 becomes 55755826.49, rounds to 55755826 and returns as
// 55.755826. Used for an event's place; clean_location stores its coordinates unrounded.
double round6(double x) { return std::round(x * 1000000.0) / 1000000.0; }

Result<Json> clean_event(Json out, const Json& in) {
  // A long title is cut, not refused. Trimming comes before the cut, so leading spaces don't use
  // up the limit and a title of spaces alone counts as missing.
  std::string title = first_chars(trim(text_or_empty(in, "title")), kEventTitleMax);
  if (title.empty()) return fail(refuse("событие без названия"));
  auto start = unsigned_of(in, "start");
  if (!start || *start == 0) return fail(refuse("событие без даты"));
  out["title"] = title;
  out["start"] = *start;
  // An end of 0 means the same as no end. An end equal to start is accepted: with start 1000, 1000
  // passes and 999 is refused.
  if (auto end = unsigned_of(in, "end"); end && *end > 0) {
    if (*end < *start) return fail(refuse("событие кончается раньше, чем начинается"));
    out["end"] = *end;
  }
  if (std::string place = first_chars(trim(text_or_empty(in, "place")), kEventPlaceMax); !place.empty()) {
    out["place"] = place;
  }
  // An event may come without an eid, and then its rev is dropped too. The eid is lowercased so
  // that the same id in another letter case compares equal. A missing or zero rev becomes 1, the
  // first revision.
  if (auto eid = text_of(in, "eid"); eid && chat::is_hex(*eid, 32)) {
    out["eid"] = ascii_lower(*eid);
    auto rev = unsigned_of(in, "rev");
    out["rev"] = rev && *rev > 0 ? *rev : 1;
  }
  if (const Json* who = field(in, "who"); who && who->is_array()) {
    // When no valid id is left, the key is omitted instead of storing an empty list.
    if (auto ids = json_collect_ids(*who, kEventWhoMax); !ids.empty()) out["who"] = ids;
  }
  if (const Json* geo = field(in, "geo"); geo && geo->is_object()) {
    auto lat = chat::number_of(*geo, "lat");
    auto lon = chat::number_of(*geo, "lon");
    if (coords_ok(lat, lon)) out["geo"] = Json{{"lat", round6(*lat)}, {"lon", round6(*lon)}};
  }
  return out;
}

struct EidRev {
  std::string eid;
  uint64_t rev = 0;
};

// Common check for edits and votes, which both point at a later revision of an event. Since
// clean_event numbers a fresh event from 1, the lowest revision accepted here is 2. The caller
// supplies the two refusal texts.
Result<EidRev> eid_rev(const Json& in, std::string_view no_eid, std::string_view no_rev) {
  auto eid = text_of(in, "eid");
  if (!eid || !chat::is_hex(*eid, 32)) return fail(refuse(std::string(no_eid)));
  auto rev = unsigned_of(in, "rev");
  if (!rev || *rev < 2) return fail(refuse(std::string(no_rev)));
  return EidRev{ascii_lower(*eid), *rev};
}

Result<Json> clean_event_edit(const ChatLinks& links, Json out, const Json& in) {
  EidRev er = TRY(eid_rev(in, "правка без события", "правка без номера редакции"));
  Json copy = in;
  // Relabelling the copy sends it through the ordinary event rules, so an edit can't set a title
  // or dates that a new event couldn't have. It also ends the recursion after one level; with the
  // kind left as "event_edit" the call would come straight back here.
  copy["kind"] = "event";
  Json event = TRY(chat_clean_message(links, copy));
  out["eid"] = er.eid;
  out["rev"] = er.rev;
  out["title"] = event["title"];
  out["start"] = event["start"];
  // Optional fields are copied only if the event check kept them. The "who" list is not carried
  // over, so an edit doesn't change it.
  for (const char* key : {"end", "place", "geo"}) {
    if (event.contains(key)) out[key] = event[key];
  }
  return out;
}

Result<Json> clean_event_vote(Json out, const Json& in) {
  EidRev er = TRY(eid_rev(in, "ответ без события", "ответ без номера редакции"));
  out["eid"] = er.eid;
  out["rev"] = er.rev;
  const Json* ok = field(in, "ok");
  // Anything but a boolean true counts as disagreement, including a missing field.
  out["ok"] = ok && ok->is_boolean() ? ok->get<bool>() : false;
  return out;
}

Result<Json> clean_family_show(Json out, const Json& in) {
  // Closing the profile returns early: name, age or residence sent along with "off" are neither
  // checked nor passed on.
  if (chat::flag_true(in, "off")) {
    out["off"] = true;
    return out;
  }
  auto name = json_str_trimmed(in, "name");
  auto surname = json_str_trimmed(in, "surname");
  if (!name || !surname) return fail(refuse("данные профиля Семьи без имени или фамилии"));
  auto age = unsigned_of(in, "age");
  if (!age || *age < 1 || *age > 130) return fail(refuse("данные профиля Семьи без возраста"));
  out["name"] = *name;
  out["surname"] = *surname;
  out["age"] = *age;
  // Residence is optional and stands or falls with its country: without a two-letter code the
  // address is dropped too. "ru" is stored as "RU"; an empty address is still stored.
  if (const Json* res = field(in, "residence")) {
    auto country = text_of(*res, "country");
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (country && country->size() == 2 && letter((*country)[0]) && letter((*country)[1])) {
      std::string upper = *country;
      for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      out["residence"] = Json{{"country", upper}, {"address", first_chars(trim(text_or_empty(*res, "address")), 200)}};
    }
  }
  return out;
}

// What differs between the two offer kinds; clean_offer holds the shared logic. The views borrow
// string literals from the call, so a rule built from temporary strings must not outlive them.
struct OfferRule {
  std::string_view marker;
  std::string_view object_key;
  size_t object_max;
  std::string_view no_ticket;
  std::string_view no_object;
};

Result<Json> clean_offer(Json out, const Json& in, const OfferRule& rule) {
  std::string ticket = text_or_empty(in, "ticket");
  std::string trimmed = trim(ticket);
  // The "endpoint" prefix is looked for after trimming, but the marker and the size are checked on
  // the raw ticket, which is also the form stored.
  if (trimmed.size() < 8 || !trimmed.starts_with("endpoint") || ticket.find(rule.marker) == std::string::npos ||
      ticket.size() > kTicketMax) {
    return fail(refuse(std::string(rule.no_ticket)));
  }
  const Json* object = field(in, rule.object_key);
  // The object is copied whole under its key, so its limit is measured on the serialized form,
  // nested values included.
  if (!object || !object->is_object() || chat::dump_safe(*object).size() > rule.object_max) {
    return fail(refuse(std::string(rule.no_object)));
  }
  out["ticket"] = ticket;
  out[std::string(rule.object_key)] = *object;
  return out;
}

// A kind added here also needs its own branch in chat_clean_message; otherwise it reaches the
// final return and is judged as a cloud offer. Keep the array size exact: spare slots would be
// empty views, and an empty kind would match them.
constexpr std::array<std::string_view, 16> kKinds = {
    "text",          "note",           "file",    "avatar",    "sticker",      "location",
    "event",         "event_edit",     "event_vote", "family_show", "gateway_offer", "famcloud_offer",
    "contact",       "share_ask",      "share_answer", "group_invite"};

}  // namespace

Result<ChatNote> chat_check_note(const nlohmann::json& message) {
  // The title is trimmed on both sides, the body only at its end, so indentation on the body's
  // first line survives.
  ChatNote note{trim(text_or_empty(message, "title")), chat::trim_end(text_or_empty(message, "body"))};
  // Either part alone is enough for a note. Excess length is refused below instead of cut, so no
  // written text is lost silently.
  if (note.title.empty() && trim(note.body).empty()) return fail(refuse("пустая заметка"));
  // The refusal spells out 200, so it has to change together with kNoteTitleMax.
  if (chat::chars(note.title) > kNoteTitleMax) return fail(refuse("заголовок заметки длиннее 200 символов"));
  if (chat::chars(note.body) > kNoteBodyMax) return fail(refuse(fmt::format("заметка длиннее {} символов", kNoteBodyMax)));
  return note;
}

// Length is counted after trimming, from 1 to 64, so a string of spaces gives nullopt just like a
// missing one.
std::optional<std::string> json_str_trimmed(const nlohmann::json& object, std::string_view key) {
  auto text = text_of(object, key);
  if (!text) return std::nullopt;
  std::string t = trim(*text);
  const size_t n = chat::chars(t);
  if (n < 1 || n > 64) return std::nullopt;
  return t;
}

std::vector<std::string> json_collect_ids(const nlohmann::json& items, size_t limit) {
  std::vector<std::string> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    // The limit applies to ids kept, not items read: invalid entries are skipped and use up no
    // place. Order and duplicates are preserved.
    if (out.size() >= limit) break;
    if (item.is_string() && chat_valid_id(item.get_ref<const std::string&>())) out.push_back(item.get<std::string>());
  }
  return out;
}

void chat_status_fields(nlohmann::json& message) {
  if (!message.is_object()) return;
  // Both flags must be read before the erases below, or the fact that a photo existed would be
  // lost. A second call changes nothing: the photo is gone by then, but "set" already carries
  // true.
  const bool had_photo = message.contains("photo");
  const bool was_set = chat::flag_true(message, "set");
  message.erase("photo");
  message.erase("status");
  message["set"] = had_photo || was_set;
}

Result<nlohmann::json> chat_clean_message(const ChatLinks& links, const nlohmann::json& message) {
  if (!valid_id_value(field(message, "id"))) return fail(refuse("сообщение без id"));
  const std::string id = message["id"].get<std::string>();
  // A missing or unreadable ts becomes 0 and an absent kind means "text"; of the three common
  // fields, only a bad id is refused outright.
  const uint64_t ts = unsigned_of(message, "ts").value_or(0);
  const std::string kind = text_of(message, "kind").value_or("text");
  if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) {
    // The separate code lets a caller tell a kind this build doesn't know from a known kind with
    // bad contents.
    return fail(refuse(fmt::format("{} «{}»", kChatUnknownKind, kind)).with_code(std::string(kChatCodeUnknownKind)));
  }
  // These kinds are checked by the handlers in links, whose result is returned as it is. A handler
  // that isn't connected falls through to kUnsupported, not kInvalid, since the message itself may
  // be fine.
  if (kind == "file" || kind == "contact" || kind == "share_ask" || kind == "share_answer" || kind == "group_invite") {
    if (kind == "file" && links.files) return links.files->attachment_record(id, ts, message);
    if (kind == "group_invite" && links.groups) return links.groups->invite_parse(id, ts, message);
    if (kind != "file" && kind != "group_invite" && links.sharing) return links.sharing->parse(kind, id, ts, message);
    return fail(Error(ErrorKind::kUnsupported, fmt::format("вид сообщения «{}» ещё не поддерживается в этой сборке", kind)));
  }
  // The result is built from scratch, and each rule adds the fields it accepts, so unknown keys in
  // the input don't get through.
  Json out{{"id", id}, {"ts", ts}, {"kind", kind}};
  if (kind == "text") return clean_text(std::move(out), message);
  if (kind == "note") return clean_note(std::move(out), message);
  if (kind == "avatar") return clean_avatar(std::move(out), message);
  if (kind == "sticker") return clean_sticker(std::move(out), message);
  if (kind == "location") return clean_location(std::move(out), message);
  if (kind == "event") return clean_event(std::move(out), message);
  if (kind == "event_edit") return clean_event_edit(links, std::move(out), message);
  if (kind == "event_vote") return clean_event_vote(std::move(out), message);
  if (kind == "family_show") return clean_family_show(std::move(out), message);
  if (kind == "gateway_offer") {
    return clean_offer(std::move(out), message,
                       {"?gw=", "pass", kPassMax, "шлюз без кода пропуска", "шлюз без условий пропуска"});
  }
  // Only famcloud_offer can reach this point, because kKinds was checked above and the other kinds
  // have returned.
  return clean_offer(std::move(out), message, {"?fc=", "cloud", kCloudMax, "Облако без кода", "Облако без условий"});
}

// ---- previews ---------------------------------------------------------------------------------

std::string chat_preview_text(const nlohmann::json& m, size_t limit) {
  const std::string kind = text_or_empty(m, "kind");
  auto name_of = [](const Json& v, std::string_view key) { return text_or_empty(v, key); };
  auto card_nick = [&]() {
    const Json* card = field(m, "card");
    return card ? name_of(*card, "nick") : std::string();
  };
  if (kind == "file") {
    const std::string media = text_or_empty(m, "media");
    if (media == "video_note") return "🎥 Видеосообщение";
    if (media == "voice") return "🎤 Голосовое сообщение";
    return fmt::format("📎 {}", text_of(m, "name").value_or("файл"));
  }
  // "call", "share" and "intro" have previews here but are absent from kKinds, so
  // chat_clean_message refuses them from outside.
  if (kind == "call") {
    // A missed call is tested first and reads the same in both directions.
    if (text_or_empty(m, "result") == "missed") return "📞 Пропущенный звонок";
    return chat::flag_true(m, "out") ? "📞 Исходящий звонок" : "📞 Входящий звонок";
  }
  if (kind == "note") {
    std::string title = text_or_empty(m, "title");
    return fmt::format("📝 {}", title.empty() ? std::string("Заметка") : first_chars(title, limit));
  }
  if (kind == "event") return fmt::format("📅 {}", first_chars(text_or_empty(m, "title"), limit));
  if (kind == "event_edit") return fmt::format("📅 Предложено изменение: {}", first_chars(text_or_empty(m, "title"), limit));
  if (kind == "event_vote") {
    return chat::flag_true(m, "ok") ? "📅 Согласен с изменением события" : "📅 Не согласен с изменением события";
  }
  if (kind == "share") return fmt::format("Знакомство с «{}»", card_nick());
  if (kind == "intro") return fmt::format("Вас познакомил «{}»", name_of(m, "by"));
  if (kind == "contact") return fmt::format("Контакт: {}", card_nick());
  if (kind == "share_ask") return fmt::format("Просьба поделиться вашим контактом с «{}»", card_nick());
  if (kind == "share_answer") {
    return chat::flag_true(m, "allow") ? "Разрешил поделиться контактом" : "Не разрешил поделиться контактом";
  }
  if (kind == "avatar") return chat::flag_true(m, "refresh") ? "Профиль обновлён" : "Новая миниатюра профиля";
  if (kind == "sticker") return "Стикер";
  if (kind == "location") return "📍 Геолокация";
  if (kind == "family_show") {
    return chat::flag_true(m, "off") ? "Профиль Семьи: данные закрыты" : "Профиль Семьи: данные открыты";
  }
  if (kind == "group_invite") return fmt::format("Приглашение в группу «{}»", name_of(m, "name"));
  if (kind == "gateway_offer") return "Шлюз: пропуск";
  if (kind == "famcloud_offer") return "☁ Облако для вас";
  // Kinds without a branch above end here too and show their "text" field, or an empty line
  // without one.
  return first_chars(text_or_empty(m, "text"), limit);
}

nlohmann::json chat_last_of(const nlohmann::json& message) {
  Json last{{"out", chat::value_or_null(message, "out")},
            {"text", chat_preview_text(message, 120)},
            {"at", chat::value_or_null(message, "at")},
            {"nick", chat::value_or_null(message, "nick")}};
  // A line the system wrote itself ("you are now contacts") is nobody's message.
  if (const Json* a = chat::field(message, "auto"); a && a->is_object()) last["auto"] = true;
  // "auto" is an object in the message but a plain true here, and the key is absent for ordinary
  // messages.
  return last;
}

}  // namespace korvel
