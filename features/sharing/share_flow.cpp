// The steps of a share after its records: starting it, the ask on the shared person's
// device, the user's answer, the answer on the sharer's device, late answers and the
// housekeeping of pending asks.
#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/dropped.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/comm_log.h"
#include "core/link/node.h"
#include "core/link/ui_events.h"
#include "core/vault.h"
#include "features/contacts/contacts.h"
#include "features/notify/notify.h"
#include "features/sharing/sharing_internal.h"

namespace korvel {

using namespace sharing;

namespace {

// Shared by the two tests in share_start that find an earlier ask. It is a format string held in a
// variable, hence fmt::runtime at its uses.
constexpr std::string_view kAlreadyAsked = "просьба уже отправлена — ждём ответа «{}»";

// The age of a stamp at `now`: 0 when it lies ahead, `now` itself when it is no stamp.
uint64_t age_of(const Json& entry, std::string_view key, uint64_t now) {
  // An entry without a stamp counts as very old and so expires. With now = 5000, a stamp of 1000
  // gives 4000 and one of 6000 gives 0, where the plain unsigned subtraction would wrap to a huge
  // age.
  auto at = unsigned_of(entry, key);
  if (!at) return now;
  return *at > now ? 0 : now - *at;
}

Json messages_of(const Json& doc) {
  const Json* m = field(doc, "messages");
  return m && m->is_array() ? *m : Json::array();
}

bool is_family(const Json& record) { return text_of(record, "family").has_value(); }

// Why an ask is refused at once, tested in order; nothing when it is not.
bool refuse_at_once(LinkNode& node, const Json& sharer, const Json& card, const Json& devices, const Json& own) {
  if (text_or_empty(sharer, "share_from") == "never") return true;
  if (devices.empty()) return true;
  if (json_same(value_or_null(card, "id"), value_or_null(own, "id"))) return true;
  if (!contact_check_gender_rule(own, card)) return true;
  // The family test compares devices, not the id the card claims. When the contacts cannot be
  // loaded this test is skipped and the ask is not refused for it.
  if (auto list = contacts_load(node)) {
    for (const auto& d : devices) {
      for (const auto& c : *list) {
        if (is_family(c) && contact_owns_device(c, text_or_empty(d, "id"))) return true;
      }
    }
  }
  return false;
}

// The first incoming ask of `sid` in the messages.
Json* find_ask(Json& messages, std::string_view sid) {
  // The pointer leads into the given array and is valid only while that array is neither changed
  // nor destroyed; callers search again inside chat_update instead of carrying it over.
  for (auto& m : messages) {
    if (id_equals(m, sid) && text_or_empty(m, "kind") == "share_ask" && !flag_true(m, "out")) return &m;
  }
  return nullptr;
}

// Changes the first record with this id and renews its "ts". An unknown id changes nothing and is
// still a success.
Status contacts_set_field(LinkNode& node, std::string_view id, std::string_view key, std::string_view value) {
  const uint64_t now = now_ms(node);
  TRY(contacts_change(node, [&](ContactList& list) -> Json {
    for (auto& c : list) {
      if (text_or_empty(c, "id") == id) {
        c[std::string(key)] = value;
        c["ts"] = now;
        break;
      }
    }
    return nullptr;
  }));
  return {};
}

// Keeps at most kShareLatePerContact late answers of one contact: the oldest go.
void cap_late(Json& late, std::string_view from) {
  // Keys are collected first because erasing while iterating would invalidate the iterator. The
  // pairs sort by time, then by key, and an entry without a stamp counts as 0 and goes first.
  std::vector<std::pair<uint64_t, std::string>> of;
  for (auto it = late.begin(); it != late.end(); ++it) {
    if (text_or_empty(it.value(), "from") == from) of.emplace_back(unsigned_or(it.value(), "ts", 0), it.key());
  }
  if (of.size() <= kShareLatePerContact) return;
  std::sort(of.begin(), of.end());
  // Adding on the left avoids an unsigned subtraction. With a limit of 3 and five entries, i = 0
  // and i = 1 pass the test, so the two oldest are erased.
  for (size_t i = 0; i + kShareLatePerContact < of.size(); ++i) late.erase(of[i].second);
}

}  // namespace

// ---- starting a share ---------------------------------------------------------------------------

Status share_start(LinkNode& node, std::string_view to, std::string_view whom) {
  // A share leaves three traces under one sid: an "out" entry that leads a later answer to its
  // recipient, the ask posted to the shared person, and a waiting "share" message in the
  // recipient's conversation. The "out" entry is saved before the ask is posted.
  if (to == whom) return fail(ErrorKind::kInvalid, "нельзя поделиться контактом с ним самим");
  ChatState* chat = TRY(chat_on(node));
  const Json recipient = TRY(contact_get_writable(node, to));
  const Json person = TRY(contact_get_writable(node, whom));
  if (is_family(recipient) || is_family(person)) {
    return fail(ErrorKind::kDenied, "делиться членом Семьи и с членом Семьи пока нельзя — это появится в следующей версии");
  }
  const std::string nick = text_or_empty(person, "nick");
  // This mark is set by share_receive_answer when that person answered with the rule "never".
  if (text_or_empty(person, "share") == "never") {
    return fail(ErrorKind::kDenied, "этим контактом нельзя делиться: «{}» запретил", nick);
  }
  if (value_or_null(recipient, "gender") != value_or_null(person, "gender")) {
    return fail(ErrorKind::kDenied, "знакомить можно только людей одного пола");
  }
  const uint64_t now = now_ms(node);
  const std::string sid = random_hex(node, 16);
  const Json doc = TRY(chat_load(*chat, to));
  std::vector<std::string> answered;
  for (const auto& m : messages_of(doc)) {
    if (text_or_empty(m, "kind") != "share" || !flag_true(m, "out")) continue;
    // A young waiting message for the same person refuses the new share. An expired one neither
    // refuses nor counts as answered, and a message with any other "answer" value marks its "out"
    // entry for removal below.
    if (text_or_empty(m, "answer") == "wait") {
      if (text_or_empty(value_or_null(m, "card"), "id") == whom && age_of(m, "at", now) < kShareLifeMs) {
        return fail(ErrorKind::kDenied, fmt::runtime(kAlreadyAsked), nick);
      }
    } else {
      answered.push_back(text_or_empty(m, "id"));
    }
  }

  bool waiting = false;
  // Expired and answered entries are dropped before the test for a waiting one, so they cannot
  // block a new share. Test and insertion share one update. This second test also catches an
  // earlier ask that has an entry here but no message in the conversation.
  TRY(shares_update(node, [&](Json& d) {
    Json& out = d["out"];
    for (auto it = out.begin(); it != out.end();) {
      const bool old = !unsigned_of(it.value(), "ts") || age_of(it.value(), "ts", now) >= kShareLifeMs;
      const bool done = text_or_empty(it.value(), "to") == to &&
                        std::find(answered.begin(), answered.end(), it.key()) != answered.end();
      it = old || done ? out.erase(it) : std::next(it);
    }
    for (const auto& e : out) {
      if (text_or_empty(e, "to") == to && text_or_empty(e, "whom") == whom) waiting = true;
    }
    if (!waiting) out[sid] = Json{{"to", to}, {"whom", whom}, {"ts", now}};
  }));
  if (waiting) return fail(ErrorKind::kDenied, fmt::runtime(kAlreadyAsked), nick);

  // The cards cross over: the shared person gets the recipient's card to decide on, while the
  // message in the recipient's conversation carries the shared person's card.
  TRY(chat_post(*chat, whom,
                Json{{"id", sid},
                     {"kind", "share_ask"},
                     {"sid", sid},
                     {"card", contact_card_to_json(recipient, now)},
                     {"devices", share_devices_of(recipient)}}));
  TRY(chat_update(*chat, to, chat_update_add_share(sid, now, contact_card_to_json(person, now))));
  chat_emit_update(*chat, to);
  return {};
}

// ---- the ask ---------------------------------------------------------------------------------------

Status share_receive_ask(LinkNode& node, const Json& sharer, const Json& msg) {
  // An ask ends in one of three ways: refused at once, allowed at once, or stored for the user to
  // answer. The form of the sid is tested before get, which would throw for a value that is not a
  // text.
  const Json sid_v = value_or_null(msg, "sid");
  if (!share_hex32(sid_v)) return fail(ErrorKind::kInvalid, "просьба повреждена");
  const std::string sid = sid_v.get<std::string>();
  ChatState* chat = TRY(chat_on(node));
  const std::string sharer_id = text_or_empty(sharer, "id");
  Json card = TRY(contact_card_clean(value_or_null(msg, "card")));
  // The devices come from the message's own "devices" field, so a list inside the card is dropped
  // and there is just one source.
  card.erase("devices");
  const Json devices = contact_card_devices(value_or_null(msg, "devices"));
  const Json own = TRY(comm_my_card(node));

  if (refuse_at_once(node, sharer, card, devices, own)) {
    // The rule goes out only when the user had set it. Other reasons send an empty rule, because
    // "never" makes the sharer's device mark this contact as not to be shared.
    const bool never = text_or_empty(sharer, "share_from") == "never";
    return chat_post(*chat, sharer_id,
                     Json{{"kind", "share_answer"}, {"sid", sid}, {"allow", false}, {"rule", never ? "never" : ""}});
  }
  const ContactList list = TRY(contacts_load(node));
  if (contacts_have_active(list, card, devices) || text_or_empty(sharer, "share_from") == "always") {
    // The returned refusal text is not needed: in that case share_allow_reply has already posted
    // the denial to the sharer.
    TRY(share_allow_reply(node, sharer, sid, card, devices, ""));
    return {};
  }

  const uint64_t now = now_ms(node);
  bool added = false;
  TRY(chat_update(*chat, sharer_id, chat_update_add_share_ask(sid, now, card, devices, added)));
  // When no new ask was stored, the function ends before the pending entry, the event and the
  // notice, so the user is not told twice.
  if (!added) return {};
  TRY(share_in_put(node, sid, sharer_id, text_or_empty(sharer, "nick"), text_or_empty(card, "nick"), now));
  chat_emit_update(*chat, sharer_id);
  const std::string nick = peer_nick(sharer);
  const std::string who = peer_nick(card);
  const std::string text = fmt::format("«{}» хочет поделиться вашим контактом с «{}»", nick, who);
  emit_ui_event(node, Json{{"type", "comm_msg"}, {"id", sharer_id}, {"msg", sid}, {"nick", nick},
                           {"kind", "share_ask"}, {"text", text}});
  emit_toast(node, text);
  (void)notify_route(node.shared_from_this(), nick, fmt::format("Хочет поделиться вашим контактом с «{}»", who),
                     "message");
  return {};
}

// ---- the user's answer --------------------------------------------------------------------------

Status cmd_share_answer(LinkNode& node, std::string_view contact_id, std::string_view sid, bool allow,
                        std::string_view rule_in) {
  // "always" counts only together with an allow, while "never" counts with either answer: allow
  // with "never" permits this one share and refuses later asks. Deny with "always", or an unknown
  // rule, leaves an empty text.
  const std::string rule = (rule_in == "always" && allow) || rule_in == "never" ? std::string(rule_in) : "";
  ChatState* chat = TRY(chat_on(node));
  const Json sharer = TRY(contact_get_writable(node, contact_id));
  Json doc = TRY(chat_load(*chat, contact_id));
  Json messages = messages_of(doc);
  // Points into the local copy in messages, which must stay untouched until the last use of ask.
  const Json* ask = find_ask(messages, sid);
  if (!ask) return fail(ErrorKind::kNotFound, "просьбы уже нет");
  if (field(*ask, "answer") && (*ask)["answer"].is_string()) return fail(ErrorKind::kDenied, "на эту просьбу уже отвечено");

  bool allowed = allow;
  if (!allow) {
    // The answer is posted before the ask is marked answered, so a failed post leaves the ask open
    // and the user can answer again.
    TRY(chat_post(*chat, contact_id,
                  Json{{"kind", "share_answer"}, {"sid", sid}, {"allow", false}, {"rule", rule}}));
  } else {
    const Json* devices = field(*ask, "devices");
    const Json card = value_or_null(*ask, "card");
    auto refused = TRY(share_allow_reply(node, sharer, sid, card,
                                         devices && devices->is_array() ? *devices : Json::array(), rule));
    if (refused) {
      // The user allowed it but the card was not taken, and the sharer has been sent a denial. The
      // ask is therefore recorded as "deny" too; the chosen rule is still stored below.
      allowed = false;
      emit_toast(node, fmt::format("«{}»: {}", peer_nick(card), *refused));
    }
  }
  if (!rule.empty()) TRY(contacts_set_field(node, contact_id, "share_from", rule));
  // Searches the current messages again, since the copy read above may be outdated by now. If the
  // ask is gone, nothing is marked.
  TRY(chat_update(*chat, contact_id, [&](Json& list, uint64_t&, Json&) -> Status {
    if (Json* m = find_ask(list, sid)) {
      (*m)["answer"] = allowed ? "allow" : "deny";
      (*m)["rule"] = rule;
    }
    return {};
  }));
  // Without its pending entry the ask gets no more reminders from share_housekeeping.
  TRY(shares_update(node, [&](Json& d) { d["in"].erase(std::string(sid)); }));
  chat_emit_update(*chat, contact_id);
  return {};
}

// ---- the answer on the sharer's device ----------------------------------------------------------

Status share_receive_answer(LinkNode& node, const Json& sender, const Json& msg) {
  const std::string sid = text_or_empty(msg, "sid");
  if (!is_hex(sid, 32)) return fail(ErrorKind::kInvalid, "ответ на просьбу повреждён");
  ChatState* chat = TRY(chat_on(node));
  const std::string from = text_or_empty(sender, "id");
  const uint64_t now = now_ms(node);
  // Looked up by the sid together with the sender. Without a match the answer is put aside under
  // "late" and the call succeeds; share_retry_late feeds it in again once a recipient is found.
  auto to = share_find_recipient(node, sid, from);
  if (!to) {
    // Kept in its accepted form, so a retry reads only what the parser let through.
    Json parsed = TRY(share_answer_parse(text_or_empty(msg, "id"), unsigned_or(msg, "ts", 0), msg));
    TRY(shares_update(node, [&](Json& d) {
      // Keyed by sid, so a second late answer to the same ask replaces the first. The limit is
      // applied after the insertion, within the same update.
      d["late"][sid] = Json{{"from", from}, {"req", parsed}, {"ts", now}};
      cap_late(d["late"], from);
    }));
    comm_log(node, fmt::format("поделиться контактом: ответ на просьбу {} пришёл раньше её карточки — отложен",
                               sid.substr(0, 8)));
    return {};
  }
  TRY(shares_update(node, [&](Json& d) { d["out"].erase(sid); }));
  const Json doc = TRY(chat_load(*chat, *to));
  const Json messages = messages_of(doc);
  // Only a message still at "wait" is acted on, so a repeated answer neither sends the contact
  // again nor overwrites the recorded outcome.
  const bool waits = std::any_of(messages.begin(), messages.end(), [&](const Json& m) {
    return id_equals(m, sid) && text_or_empty(m, "kind") == "share" && text_or_empty(m, "answer") == "wait";
  });
  if (!waits) return {};

  const Json allow_v = value_or_null(msg, "allow");
  const bool allow = allow_v.is_boolean() && allow_v.get<bool>();
  const bool never = text_or_empty(msg, "rule") == "never";
  // Stored whatever "allow" says, so a person may permit this share and forbid later ones.
  if (never) TRY(contacts_set_field(node, from, "share", "never"));
  bool sent = false;
  if (allow) {
    const std::string key = text_or_empty(msg, "key");
    Json devices = contact_card_devices(value_or_null(msg, "devices"));
    // An allow without a 32-digit hex key or without devices sends nothing and is recorded as
    // "deny" below. The key passed on is the one share_allow_reply answered with, so the
    // recipient's new contact gets the same key as the shared person's.
    if (is_hex(key, 32) && !devices.empty()) {
      TRY(chat_post(*chat, *to,
                    Json{{"kind", "contact"},
                         {"sid", sid},
                         {"key", key},
                         {"card", contact_card_to_json(sender, now)},
                         {"devices", std::move(devices)}}));
      sent = true;
    }
  }
  TRY(chat_update(*chat, *to, [&](Json& list, uint64_t&, Json&) -> Status {
    for (auto& m : list) {
      if (!id_equals(m, sid) || text_or_empty(m, "kind") != "share") continue;
      m["answer"] = sent ? "allow" : "deny";
      m["state"] = "sent";
      if (!m.contains("rcpt") || !m["rcpt"].is_object()) m["rcpt"] = Json::object();
      for (const char* k : {"shown", "seen"}) {
        // Fills in just the stamps that are missing or null; times already recorded are kept.
        if (!m["rcpt"].contains(k) || m["rcpt"][k].is_null()) m["rcpt"][k] = now;
      }
      break;
    }
    return {};
  }));
  chat_emit_update(*chat, *to);

  const std::string nick = peer_nick(sender);
  if (sent) {
    std::string to_nick;
    // The nick serves the event line alone: if the contacts cannot be loaded it stays empty and
    // the line is still added.
    if (auto list = contacts_load(node)) {
      for (const auto& c : *list) {
        if (text_or_empty(c, "id") == *to) {
          to_nick = text_or_empty(c, "nick");
          break;
        }
      }
    }
    chat_add_share_event(*chat, *to, sid, "share_out", text_or_empty(sender, "nick"), to_nick);
    emit_toast(node, fmt::format("«{}» разрешил — контакт отправлен", nick));
  } else if (never) {
    emit_toast(node, fmt::format("«{}» запретил делиться его контактом", nick));
  } else {
    emit_toast(node, fmt::format("«{}» не разрешил поделиться его контактом", nick));
  }
  return {};
}

// ---- late answers and housekeeping --------------------------------------------------------------

void share_retry_late(LinkNode& node) {
  auto doc = shares_read(node);
  if (!doc) return;
  const Json late = (*doc)["late"];
  const uint64_t now = now_ms(node);
  for (auto it = late.begin(); it != late.end(); ++it) {
    const std::string sid = it.key();
    const uint64_t age = age_of(it.value(), "ts", now);
    const std::string from = text_or_empty(it.value(), "from");
    const bool young = age < kShareLifeMs;
    // A young answer whose recipient is still unknown stays for a later run. Expired answers go on
    // to be erased without being processed.
    if (young && !share_find_recipient(node, sid, from)) continue;
    // Erased before it is processed: share_receive_answer may put the answer back under the same
    // sid, and erasing afterwards would delete that new entry.
    if (Status erased = shares_update(node, [&](Json& d) { d["late"].erase(sid); }); !erased) {
      // Kept, the answer is met again at the next upkeep.
      comm_log(node, fmt::format("поделиться контактом: отложенный ответ не снят: {:#}", erased.error()));
    }
    if (!young) continue;
    auto list = contacts_load(node);
    if (!list) continue;
    auto sender = contact_find_active_by_id(*list, from);
    // The sender must still be an active contact; otherwise the answer, already erased, is
    // dropped.
    if (!sender) continue;
    if (Status done = share_receive_answer(node, *sender, value_or_null(it.value(), "req")); !done) {
      comm_log(node, fmt::format("поделиться контактом: отложенный ответ не обработан — {}", done.error().long_text()));
    }
  }
}

namespace {

// The pending asks of "in" that were answered (on another own device, for one).
std::vector<std::string> answered_asks(ChatState& chat, const Json& in) {
  std::vector<std::string> out;
  for (auto it = in.begin(); it != in.end(); ++it) {
    auto conv = chat_load(chat, text_or_empty(it.value(), "from"));
    // A conversation that cannot be loaded says nothing about its ask, which stays pending.
    if (!conv) continue;
    for (const auto& m : messages_of(*conv)) {
      if (id_equals(m, it.key()) && field(m, "answer") && !m["answer"].is_null()) {
        out.push_back(it.key());
        break;
      }
    }
  }
  return out;
}

// Drops the expired pending asks and marks the due ones told; (nick, who) of each due one.
Result<std::vector<std::pair<std::string, std::string>>> due_reminders(LinkNode& node, uint64_t now) {
  std::vector<std::pair<std::string, std::string>> due;
  TRY(shares_update(node, [&](Json& d) {
    // Starting empty means that running this function again yields the same list, not duplicates.
    due.clear();
    Json& in = d["in"];
    for (auto it = in.begin(); it != in.end();) {
      // Entries that are not objects must go first, because setting "told" on them below would
      // throw.
      const bool expired = !it.value().is_object() || !unsigned_of(it.value(), "ts") ||
                           age_of(it.value(), "ts", now) >= kShareLifeMs;
      it = expired ? in.erase(it) : std::next(it);
    }
    for (auto it = in.begin(); it != in.end(); ++it) {
      Json& e = it.value();
      // An entry without a "told" stamp is due at once. The new stamp is saved with the shares, so
      // the interval continues across a restart.
      if (unsigned_of(e, "told") && age_of(e, "told", now) < kShareRemindMs) continue;
      e["told"] = now;
      due.emplace_back(text_or_empty(e, "nick"), text_or_empty(e, "who"));
    }
  }));
  return due;
}

}  // namespace

void share_housekeeping(LinkNode& node, bool upkeep) {
  // A Cloud the user closed stays closed: reading the shares would open it again.
  if (!node.vault || !vault_is_open(*node.vault)) return;
  // Late answers are retried at each run with an open Cloud; the rest waits for an upkeep run.
  share_retry_late(node);
  ChatState* chat = chat_of(node);
  if (!upkeep || !chat) return;
  const uint64_t now = now_ms(node);
  auto doc = shares_read(node);
  if (doc) {
    // Answered asks are removed before due_reminders runs, so the user is not reminded of them.
    std::vector<std::string> done = answered_asks(*chat, (*doc)["in"]);
    if (!done.empty()) {
      drop_failure(*node.env, shares_update(node, [&](Json& d) {
        for (const auto& sid : done) d["in"].erase(sid);
      }), "оставленные просьбы найдутся отвеченными снова при следующем обходе");
    }
  }
  auto due = due_reminders(node, now);
  // If the "told" stamps could not be saved, no reminder is shown; otherwise the same ones would
  // come back at the next upkeep.
  if (!due) return;
  for (const auto& [nick_raw, who_raw] : *due) {
    const std::string nick = contact_shown_nick(nick_raw);
    const std::string who = clean_peer_text(who_raw, 40);
    emit_toast(node, fmt::format("«{}» ждёт ответа: поделиться вашим контактом с «{}»?", nick, who));
    (void)notify_route(node.shared_from_this(), nick, fmt::format("Ждёт ответа: поделиться вашим контактом с «{}»?", who),
                       "message");
  }
}

asio::awaitable<void> share_task(Link node) {
  // Only a weak handle between runs: the task runs on the postman's runtime, which the node
  // owns, so holding the node would keep both alive for good.
  std::weak_ptr<LinkNode> weak = node;
  // Held separately so that the task can sleep without holding the node.
  const std::shared_ptr<Clock> clock = node->clock;
  // The parameter lives in the coroutine frame, so it must be released by hand or it would keep
  // the node alive for as long as the loop runs.
  node.reset();
  uint64_t runs = 0;
  for (;;) {
    co_await clock->sleep_until(clock->mono_now() + std::chrono::seconds(30));
    // The strong handle lasts for one pass of the loop; once the node is gone, the task ends at
    // its next wake-up.
    Link n = weak.lock();
    if (!n) co_return;
    ++runs;
    // The count is raised first, so runs 1 to 9 retry late answers and the tenth, about 300 s
    // after the start, is the first upkeep.
    const bool upkeep = runs % 10 == 0;
    // A failed run is dropped: the next one comes 30 s later.
    co_await run_blocking(
        [](Link held, bool u) {
          // Caught inside the worker function, since an exception passing through co_await would
          // end this loop and with it later runs.
          try {
            share_housekeeping(*held, u);
          } catch (const std::exception& e) {
            comm_log(*held, fmt::format("поделиться контактом: уборка прервана — {}", e.what()));
          }
        },
        n, upkeep);
  }
}

}  // namespace korvel
