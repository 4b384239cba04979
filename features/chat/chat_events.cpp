// Calendar events in chats (the event key, the settling of proposed changes, the
// calendar list) and the automatic lines other features leave in chats.
#include <algorithm>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/codec.h"
#include "features/chat/chat_internal.h"

namespace korvel {
namespace {

using chat::Json;

// Ids past this count are left out of the calendar list, with no error to the caller.
constexpr size_t kEventsChatsMax = 2000;

// Keeps the first 16 bytes of the digest, so the result is 32 hex characters. The same text gives
// the same id each time, which the automatic lines rely on to find their duplicates.
std::string hash16_hex(std::string_view text) {
  auto digest = blake3_hash(text);
  return hex_encode(std::span<const uint8_t>(digest.data(), 16));
}

// Read in place: every post looks at the kind of each message of the conversation.
bool kind_is(const Json& m, std::string_view kind) {
  const Json* k = chat::field(m, "kind");
  return k && k->is_string() && k->get_ref<const std::string&>() == kind;
}

// An edit counts as settled once "result" holds a non-null value; a missing or null one leaves it
// open.
bool pending_edit(const Json& m) {
  if (!kind_is(m, "event_edit")) return false;
  const Json* r = chat::field(m, "result");
  return !r || r->is_null();
}

// Holds copies of the edit's values, so it stays usable while the edit and its event are being
// changed.
struct EditView {
  std::string eid;
  uint64_t rev = 0;
  bool out = false;
};

// An edit without a usable "rev" reads as 0. No event's revision is below that, so the group rule
// marks such an edit stale.
EditView read_edit(const Json& e) {
  const Json* out = chat::field(e, "out");
  return {chat::text_or_empty(e, "eid"), chat::unsigned_or(e, "rev", 0), out && out->is_boolean() && out->get<bool>()};
}

// Matches by chat_event_key, so an event stored without an "eid" is found too. The pointer goes
// into the list and holds only while nothing is inserted or erased.
Json* find_event(Json& messages, std::string_view eid) {
  for (auto& m : messages) {
    if (kind_is(m, "event") && chat_event_key(m) == eid) return &m;
  }
  return nullptr;
}

// An event that records no revision counts as revision 1, so its first edit has to carry 2.
uint64_t current_rev(const Json& event) { return chat::unsigned_or(event, "rev", 1); }

void apply_edit(Json& edit, Json& event) {
  // These keys are copied even when null. Taking over "rev" is what makes the next edit in the
  // list compare against the new revision.
  for (const char* key : {"eid", "rev", "title", "start"}) event[key] = chat::value_or_null(edit, key);
  for (const char* key : {"end", "place", "geo"}) {
    const Json* v = chat::field(edit, key);
    // The edit is the whole new state, not a patch: an optional key it lacks, or holds as null, is
    // removed from the event.
    if (v && !v->is_null()) {
      event[key] = *v;
    } else {
      event.erase(key);
    }
  }
  edit["result"] = "applied";
}

// The indexes stay right during settling because the settle steps change fields of messages and
// never the list's length or order.
std::vector<size_t> pending_positions(const Json& messages) {
  std::vector<size_t> out;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (pending_edit(messages[i])) out.push_back(i);
  }
  return out;
}

const Json* find_answer(const Json& messages, const EditView& e) {
  for (const auto& m : messages) {
    if (!kind_is(m, "event_vote")) continue;
    if (chat::text_of(m, "eid") != std::optional<std::string>(e.eid)) continue;
    if (chat::unsigned_of(m, "rev") != std::optional<uint64_t>(e.rev)) continue;
    const Json* out = chat::field(m, "out");
    const bool answer_out = out && out->is_boolean() && out->get<bool>();
    // Only the other side's vote counts: an edit with "out" true needs a vote with "out" false,
    // and the reverse. A missing "out" reads as false. The first match in list order decides.
    if (answer_out != e.out) return &m;
  }
  return nullptr;
}

// Each pending edit in list order (positions taken once, before any is settled) with its
// event; an edit whose event is missing stays pending.
template <typename Settle>
void settle_pending(Json& messages, Settle&& settle) {
  if (!messages.is_array()) return;
  for (size_t pos : pending_positions(messages)) {
    Json& edit = messages[pos];
    const EditView e = read_edit(edit);
    if (Json* event = find_event(messages, e.eid)) settle(edit, e, *event);
  }
}

struct ShareLine {
  std::string_view kind;
  std::string_view text;
};

constexpr ShareLine kShareLines[] = {
    {"share_out", "Вы поделились контактом «{}» с «{}»"},
    {"share_in", "«{}» поделился с вами контактом «{}»"},
    {"share_by", "«{}» поделился вашим контактом с «{}»"},
    {"added", "Вы и «{}» добавили друг друга в контакты"},
};

}  // namespace

// Falls back to a hash of the message id, so an event without its own "eid" still has a stable
// key.
std::string chat_event_key(const nlohmann::json& message) {
  if (auto eid = chat::text_of(message, "eid")) return *eid;
  return hash16_hex(chat::text_or_empty(message, "id"));
}

// An edit whose event is missing counts as well, so true does not promise that a resolve will
// settle anything.
bool chat::events_pending(const Json& messages) {
  return messages.is_array() && std::any_of(messages.begin(), messages.end(), pending_edit);
}

void chat_events_resolve(nlohmann::json& messages) {
  settle_pending(messages, [&](Json& edit, const EditView& e, Json& event) {
    // Only the next revision may be voted in. With the event at 1, two edits of revision 2
    // compete: once the first is applied the event is at 2, the second would need 3 and goes
    // stale. Checking this before the vote keeps a late "ok" from reviving an outdated edit.
    if (e.rev != current_rev(event) + 1) {
      edit["result"] = "stale";
      return;
    }
    const Json* answer = find_answer(messages, e);
    // Without a vote the edit stays open, and a later call looks again.
    if (!answer) return;
    if (chat::flag_true(*answer, "ok")) {
      apply_edit(edit, event);
    } else {
      edit["result"] = "rejected";
    }
  });
}

void chat_events_resolve_group(nlohmann::json& messages) {
  settle_pending(messages, [](Json& edit, const EditView& e, Json& event) {
    // No vote is needed in a group, and revisions may skip: with the event at 1, an edit of 3
    // applies, and an edit of 2 after it in the list goes stale.
    if (current_rev(event) < e.rev) {
      apply_edit(edit, event);
    } else {
      edit["result"] = "stale";
    }
  });
}

void chat_list_events(ChatState& chat, const std::vector<std::string>& chat_ids) {
  Json items = Json::array();
  const size_t n = std::min(chat_ids.size(), kEventsChatsMax);
  for (size_t i = 0; i < n; ++i) {
    auto doc = chat_load(chat, chat_ids[i]);
    // A chat that does not load is skipped, so the others are still listed.
    if (!doc) continue;
    const Json* messages = chat::field(*doc, "messages");
    if (!messages || !messages->is_array()) continue;
    for (const auto& m : *messages) {
      if (!kind_is(m, "event")) continue;
      const Json* out = chat::field(m, "out");
      Json item{{"chat", chat_ids[i]},
                {"msg", chat::value_or_null(m, "id")},
                {"out", out && out->is_boolean() ? out->get<bool>() : false},
                {"title", chat::value_or_null(m, "title")},
                {"start", chat::value_or_null(m, "start")},
                {"eid", chat_event_key(m)}};
      for (const char* key : {"end", "place", "geo", "who", "rev", "auto"}) {
        const Json* v = chat::field(m, key);
        // Optional keys are left out when null, while "title" and "start" above are sent as null.
        if (v && !v->is_null()) item[key] = *v;
      }
      items.push_back(std::move(item));
    }
  }
  chat::emit(chat, Json{{"type", "comm_events"}, {"items", std::move(items)}});
}

void chat_add_share_event(ChatState& chat, std::string_view chat_id, std::string_view key, std::string_view kind,
                          std::string_view a, std::string_view b) {
  const ShareLine* line = nullptr;
  for (const auto& l : kShareLines) {
    if (l.kind == kind) line = &l;
  }
  // An unknown kind adds nothing.
  if (!line) return;
  const std::string title = kind == "added" ? fmt::format(fmt::runtime(line->text), a)
                                            : fmt::format(fmt::runtime(line->text), a, b);
  const uint64_t now = chat::order_now(chat);
  // The id depends on kind and key only, not on the names, so a repeated call with other names
  // still finds the first line and adds no second one.
  const std::string id = hash16_hex(fmt::format("auto|{}|{}", kind, key));
  const std::string eid = hash16_hex(fmt::format("auto-eid|{}|{}", kind, key));
  bool appended = false;
  Status done = chat_update(chat, chat_id, [&](Json& messages, uint64_t&, Json&) -> Status {
    for (const auto& m : messages) {
      if (chat::id_equals(m, id)) return {};
    }
    chat_insert_in_order(messages, Json{{"id", id},
                            {"ts", now},
                            {"at", now},
                            {"start", now},
                            {"kind", "event"},
                            {"eid", eid},
                            {"rev", 1},
                            {"title", title},
                            {"out", true},
                            {"auto", {{"t", kind}, {"a", a}, {"b", b}}}});
    appended = true;
    return {};
  });
  if (done && appended) chat_emit_update(chat, chat_id);
}

// The returned change writes to the caller's `added`, which must outlive it. A known sid leaves
// the list and the unread count as they were and reports false.
ChatChange chat_update_add_share_ask(std::string sid, uint64_t now_ms, nlohmann::json card, nlohmann::json devices,
                                     bool& added) {
  return [sid = std::move(sid), now_ms, card = std::move(card), devices = std::move(devices), &added](
             Json& messages, uint64_t& unread, Json&) -> Status {
    added = false;
    for (const auto& m : messages) {
      if (chat::id_equals(m, sid)) return {};
    }
    chat_insert_in_order(messages, Json{{"id", sid},
                            {"ts", now_ms},
                            {"at", now_ms},
                            {"kind", "share_ask"},
                            {"out", false},
                            {"card", card},
                            {"devices", devices}});
    ++unread;
    added = true;
    return {};
  };
}

// The sid must be new to the conversation, since it is inserted without a look for the same id.
// The unread count stays, as the line is the user's own.
ChatChange chat_update_add_share(std::string sid, uint64_t now_ms, nlohmann::json card) {
  return [sid = std::move(sid), now_ms, card = std::move(card)](Json& messages, uint64_t&, Json&) -> Status {
    chat_insert_in_order(messages, Json{{"id", sid},
                            {"ts", now_ms},
                            {"at", now_ms},
                            {"kind", "share"},
                            {"out", true},
                            {"state", "pending"},
                            {"card", card},
                            {"answer", "wait"}});
    return {};
  };
}

}  // namespace korvel
