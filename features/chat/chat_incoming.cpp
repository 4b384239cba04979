// A message a contact sent to this user: validated, taken by its kind (profile data into
// the contact's record, sharing steps, the family and group rules), stored once in the
// conversation and announced with an event, a toast and a notification.
//
// Lock order: the contacts lock (profile steps) is taken and released before the chat
// lock; the two are never held together.
#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/ui_events.h"
#include "features/chat/chat_internal.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/notify/notify.h"

namespace korvel {
namespace {

using chat::Json;

constexpr size_t kPreviewMax = 200;

// Membership is the mere presence of a string "family"; its value is not looked at, and a field of
// another type counts as absent.
bool is_family(const Json& contact) { return chat::text_of(contact, "family").has_value(); }

// What is kept of a family card that may not be accepted. The name, surname, age and residence are
// left out, so they never reach the store, while the id stays so that a second delivery is still
// recognized as a duplicate.
Json void_family_show(const Json& m) {
  return Json{{"id", chat::value_or_null(m, "id")}, {"ts", chat::value_or_null(m, "ts")}, {"kind", "family_show"},
              {"void", true}};
}

uint64_t message_time(const Json& m) { return chat::unsigned_or(m, "ts", 0); }

// Applies when the message is newer than the record's stamp (or the record has none and
// the message has a time).
bool newer_than(const Json& record, std::string_view stamp, uint64_t t) {
  // The comparison is strict, so the same message delivered twice applies once: with a stamp of
  // 100, a message of 100 is turned down and one of 101 applies. Without a stamp, a time of 0,
  // which message_time gives for a missing "ts", does not apply.
  if (auto s = chat::unsigned_of(record, stamp)) return *s < t;
  return t != 0;
}

// The locked change of the sender's active record; the list view is refreshed when it
// changed.
Status change_sender(LinkNode& node, const Json& sender, const std::function<bool(Json&)>& apply) {
  // Only the id is taken from `sender`, which may be an older copy; the record itself is found
  // again in the list under the lock. No active record, or an `apply` that returns false, is still
  // success, so the caller goes on with the message.
  const std::string id = chat::text_or_empty(sender, "id");
  Json changed = TRY(contacts_change(node, [&](ContactList& list) -> Json {
    for (auto& r : list) {
      if (chat::text_or_empty(r, "id") == id && chat::text_or_empty(r, "state") == "active") return apply(r);
    }
    return false;
  }));
  // Runs after contacts_change has returned, and only when `apply` reported a change.
  if (changed.is_boolean() && changed.get<bool>()) contacts_refresh(node);
  return {};
}

Result<Json> apply_family_show(LinkNode& node, const Json& sender, Json message) {
  // A withdrawal skips both tests below, so it still takes effect after the sender has joined the
  // family or this user has lost the verified status.
  const bool off = chat::flag_true(message, "off");
  if (!off) {
    if (is_family(sender)) return void_family_show(message);
    auto profile = kv_get(node, "communicator");
    // A profile that could not be read is judged as a null one. Without the verified status the
    // card is stored in its void form, and the contact's record stays as it was.
    if (comm_my_status(node, profile ? *profile : Json()) != "verified") return void_family_show(message);
  }
  // Two clocks: `t` is the sender's time and is compared only with the sender's earlier stamps,
  // while `now` is this node's time for "age_at" and "ts". Mixing them would break the order test.
  const uint64_t t = message_time(message);
  const uint64_t now = link_now_ms(node);
  TRY(change_sender(node, sender, [&](Json& r) {
    if (!newer_than(r, "shown_ts", t)) return false;
    if (off) {
      r.erase("shown");
    } else {
      Json shown{{"name", chat::value_or_null(message, "name")},
                 {"surname", chat::value_or_null(message, "surname")},
                 {"age", chat::value_or_null(message, "age")},
                 {"age_at", now}};
      if (const Json* res = chat::field(message, "residence"); res && res->is_object()) shown["residence"] = *res;
      r["shown"] = std::move(shown);
      r["status"] = "verified";
    }
    // Set for a withdrawal too. After one with time 200, a card of time 150 that arrives late
    // fails the test 200 < 150 and cannot bring the erased data back.
    r["shown_ts"] = t;
    r["ts"] = now;
    return true;
  }));
  // Returned even when the record was not changed, so an outdated card still gets its line in the
  // conversation.
  return message;
}

// Takes only the picture the validator passed: the message here is already the clean one.
Status apply_avatar(LinkNode& node, const Json& sender, Json& message) {
  // For a family member the record is left alone and only the message is prepared. "card_ts" is
  // separate from the "shown_ts" of the family card, so neither kind of message can make the other
  // look outdated.
  if (!is_family(sender)) {
    const uint64_t t = message_time(message);
    const uint64_t now = link_now_ms(node);
    TRY(change_sender(node, sender, [&](Json& r) {
      if (!newer_than(r, "card_ts", t)) return false;
      // A message without a photo stores null over the old picture, whereas a missing status below
      // leaves the old status in place.
      r["photo"] = chat::value_or_null(message, "photo");
      if (auto status = chat::text_of(message, "status")) r["status"] = *status;
      r["card_ts"] = t;
      r["ts"] = now;
      return true;
    }));
  }
  // Done for family senders as well, and after the record has taken its photo and status from the
  // message.
  chat_status_fields(message);
  return {};
}

// Only cards received from the contact count. One this user sent has "out" true and must survive
// the contact's withdrawal of their own.
bool family_show_is_live(const Json& m) {
  return chat::text_or_empty(m, "kind") == "family_show" && !chat::flag_true(m, "out") && !chat::flag_true(m, "off");
}

// The line keeps its id, time and kind and so its place in the conversation; only the personal
// fields go.
void family_show_mark_gone(Json& m) {
  if (!m.is_object()) return;
  for (const char* k : {"name", "surname", "age", "residence"}) m.erase(k);
  m["gone"] = true;
}

// A passed-on card whose person already is in this user's family is refused.
Status contact_family_test(LinkNode& node, const Json& message) {
  const Json* devices = chat::field(message, "devices");
  if (!devices || !devices->is_array()) return {};
  for (const auto& d : *devices) {
    auto list = contacts_load(node);
    if (!list) continue;
    const std::string device = chat::text_or_empty(d, "id");
    for (const auto& r : *list) {
      // Both conditions must hold for the same record: a device that belongs to a contact outside
      // the family does not refuse the card. One matching device is enough.
      if (is_family(r) && contact_owns_device(r, device)) {
        return fail(ErrorKind::kDenied, "этот человек уже в вашей Семье");
      }
    }
  }
  return {};
}

const ChatSharingApi* sharing_of(LinkNode& node) { return node.published<ChatSharingApi>(); }

auto sharing_missing() { return fail(ErrorKind::kUnsupported, "обмен контактами ещё не поддерживается в этой сборке"); }

// The stored form of an incoming message; `added` false for a duplicate.
ChatChange store_change(const Json& message, std::string_view src, const Json* via, uint64_t now, bool& added) {
  // The change holds `message` and `added` by reference and `via` as a pointer, so it must be run
  // before they go away; store_message passes it straight to chat_update. `src` is copied because
  // a view says nothing about how long its text lives.
  return chat_tracked_change([&message, &added, via, now, src = std::string(src)](ChatListEdit& edit,
                                                                                    uint64_t& unread) -> Status {
    // Cleared at the start of each run, so every early return below reports a message that was not
    // stored.
    added = false;
    // Ids compared where they lie: a copy of each would cost an allocation per message.
    static const Json kNoId;
    static const Json kNoMessages = Json::array();
    const Json* field_id = chat::field(message, "id");
    const Json& id = field_id ? *field_id : kNoId;
    // A copy of a message removed here (its sender's "del" came first) stays removed.
    if (id.is_string() && edit.removed_before(id.get_ref<const std::string&>())) return {};
    // A new id (the usual case) needs no look at every message.
    const bool surely_new = id.is_string() && !edit.may_hold(id.get_ref<const std::string&>());
    // The shortcut relies on may_hold never denying an id the list has. A positive answer proves
    // nothing, and neither does an id that is no string, so in both cases the list is searched.
    for (const auto& m : surely_new ? kNoMessages : edit.list()) {
      const Json* mid = chat::field(m, "id");
      // Only received messages count as duplicates. An own message that happens to have the same
      // id does not block the contact's.
      if (json_same(mid ? *mid : kNoId, id) && !chat::flag_true(m, "out")) return {};
    }
    Json copy = message;
    // These keys are written after the copy, so values the sender put there do not survive. "at"
    // is the time of storing on this device, while "ts" remains the sender's time.
    copy["out"] = false;
    copy["at"] = edit.after_latest(now);
    copy["src"] = src;
    // The sender wrote "out" from their side, so it is turned round: true (a reply to their own
    // message) becomes false here, and false becomes true. A missing or non-boolean value becomes
    // true. contains() comes first because operator[] would add an empty "reply" to a message that
    // has none.
    if (Json* reply = copy.contains("reply") ? &copy["reply"] : nullptr; reply && reply->is_object()) {
      const Json* out = chat::field(*reply, "out");
      (*reply)["out"] = out && out->is_boolean() ? !out->get<bool>() : true;
    }
    const std::string kind = chat::text_or_empty(copy, "kind");
    if (kind == "file") {
      copy["file"] = Json{{"state", "wait"}};
      if (via) copy["via"] = *via;
    }
    // A withdrawal clears all the contact's earlier cards in this conversation, not just the
    // latest, and is then stored as a line of its own.
    if (kind == "family_show" && chat::flag_true(copy, "off")) {
      for (auto& m : edit.whole()) {
        if (family_show_is_live(m)) family_show_mark_gone(m);
      }
    }
    edit.insert_in_order(std::move(copy));
    // Must follow the insert, so that the new message takes part in settling the event edits.
    chat::events_resolve(edit);
    ++unread;
    added = true;
    return {};
  });
}

std::string toast_of(const Json& m, std::string_view nick) {
  const std::string kind = chat::text_or_empty(m, "kind");
  const std::string name = clean_peer_text(chat::text_or_empty(m, "name"), 200);
  // A file whose "media" is set falls through to the general text at the end. `name` is the peer's
  // text and is cleaned here; `nick` must come already cleaned from the caller.
  if (kind == "file" && chat::value_or_null(m, "media").is_null()) return fmt::format("«{}» прислал файл «{}»", nick, name);
  if (kind == "group_invite") return fmt::format("«{}» приглашает вас в группу «{}»", nick, name);
  if (kind == "gateway_offer") return fmt::format("«{}» предоставил вам шлюз — Коммуникатор", nick);
  if (kind == "famcloud_offer") return fmt::format("«{}» предоставил вам Облако — Коммуникатор", nick);
  return fmt::format("Новое сообщение от «{}»", nick);
}

std::string notification_body(const Json& m, const std::string& preview) {
  const std::string kind = chat::text_or_empty(m, "kind");
  if (kind == "gateway_offer") return "Вам предоставлен шлюз";
  if (kind == "famcloud_offer") return "Вам предоставлено Облако";
  return preview;
}

// The badges follow once per batch of announcements (announce_run).
void announce(LinkNode& node, ChatState& chat, const std::string& cid, const Json& message, std::string_view nick) {
  // The list change goes out first, so the window has the message before the event and toast that
  // speak of it.
  chat::emit_pending_events(chat, cid);
  const std::string kind = chat::text_or_empty(message, "kind");
  if (kind == "file") {
    // Without the files feature the download is not started, but the user is still told about the
    // message.
    if (chat.links.files) {
      chat.links.files->autostart(node, cid, message);
    } else {
      chat.feature_missing("файлы переписки");
    }
  }
  const std::string preview = chat_preview_text(message, kPreviewMax);
  chat::emit(chat, Json{{"type", "comm_msg"},
                        {"id", cid},
                        {"msg", chat::value_or_null(message, "id")},
                        {"nick", nick},
                        {"kind", kind},
                        {"text", preview}});
  // Says which conversation it is about: the page that shows that one sees the message.
  emit_ui_event(node, Json{{"about", "chat"}, {"chat", cid}, {"text", toast_of(message, nick)}, {"type", "toast"}});
  const std::string route = notify_route(node.shared_from_this(), nick, notification_body(message, preview), "message");
  chat::comm_log(chat, fmt::format("{}: уведомление о {} — {}", short_id(cid),
                                   short_id(chat::text_or_empty(message, "id")), route));
}

// Declared ahead because contact_store_message, which needs external linkage, stands between the
// two unnamed namespaces and calls it.
Result<Json> store_message(LinkNode& node, const Json& contact, std::string_view src, const Json& message,
                           const Json* via);

}  // namespace

void chat::announce_later(ChatState& chat, std::function<void()> announce) {
  size_t waiting = 0;
  {
    std::lock_guard lock(chat.announce_mu);
    chat.announcements.push_back(std::move(announce));
    // The size is read under the lock but acted on after it is released, because announce_run
    // takes the same mutex. With a limit of 64, the call that queues the 64th announcement runs
    // the queue itself.
    waiting = chat.announcements.size();
  }
  if (waiting >= kAnnouncementsMax) announce_run(chat);
}

void chat::announce_run(ChatState& chat) {
  // Must come before the lock: a thread that is inside an announcement already holds
  // announce_run_mu and would wait for itself. What it queued is not lost, since the outer loop
  // goes on until the queue is empty.
  if (chat.announce_thread.load() == std::this_thread::get_id()) return;
  // Another thread waits here for the current run, so when its own call returns, what it had
  // queued before has been run.
  std::lock_guard run(chat.announce_run_mu);
  // Clears the mark even if an announcement throws; otherwise later calls from this thread would
  // all return at once. It is declared after `run`, so it is destroyed before the lock is released
  // and cannot wipe the mark of the next runner.
  struct Mark {
    explicit Mark(ChatState& c) : chat(c) { chat.announce_thread.store(std::this_thread::get_id()); }
    ~Mark() { chat.announce_thread.store(std::thread::id()); }
    ChatState& chat;
  } mark(chat);
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(chat.announce_mu);
      // Taking the whole queue in one swap leaves announce_mu free while the announcements run, so
      // other threads can go on queuing.
      batch.swap(chat.announcements);
    }
    if (batch.empty()) break;
    for (auto& announce : batch) announce();
    // Last: their files are written to disk, and the messages are shown already.
    chat::write_badges(chat);
  }
}

Result<nlohmann::json> contact_store_message(LinkNode& node, const nlohmann::json& contact, std::string_view src,
                                             const nlohmann::json& message, const nlohmann::json* via) {
  return store_message(node, contact, src, message, via);
}

namespace {

Result<Json> store_message(LinkNode& node, const Json& contact, std::string_view src, const Json& message,
                           const Json* via) {
  ChatState* chat = chat_of(node);
  if (!chat) return fail(ErrorKind::kUnsupported, "переписка ещё не поддерживается в этой сборке");
  // From here on only `clean` is used, never the raw `message`.
  Json clean = TRY(chat_clean_message(chat->links, message));
  const std::string cid = chat::text_or_empty(contact, "id");
  const std::string kind = chat::text_or_empty(clean, "kind");
  // The one answer for a stored message, a duplicate and a step that leaves no line, so a sender
  // who repeats a message gets success again.
  const Json ok{{"ok", true}};

  if (kind == "family_show") {
    clean = TRY(apply_family_show(node, contact, std::move(clean)));
  } else if (kind == "avatar") {
    // Read before apply_avatar, which may change the message. A refresh ends below without a line,
    // an unread count or a toast.
    const bool refresh = chat::is_status_refresh(clean);
    TRY(apply_avatar(node, contact, clean));
    if (refresh) {
      chat::comm_log(*chat, fmt::format("{}: весть о статусе {} — записана в контакт", short_id(cid),
                                        short_id(chat::text_or_empty(clean, "id"))));
      return ok;
    }
  } else if (kind == "famcloud_offer") {
    // Only a gate: an offer that passes is stored and announced like an ordinary message.
    if (!is_family(contact)) return fail(ErrorKind::kDenied, "Облако принимается только от члена Семьи");
  } else if (kind == "share_ask") {
    const ChatSharingApi* sharing = sharing_of(node);
    if (!sharing) return sharing_missing();
    TRY(sharing->receive_ask(node, contact, clean));
    return ok;
  } else if (kind == "share_answer") {
    const ChatSharingApi* sharing = sharing_of(node);
    if (!sharing) return sharing_missing();
    TRY(sharing->receive_answer(node, contact, clean));
    // The sharing feature has had the card, the devices and the key by now; they are removed so
    // that the conversation does not keep them.
    for (const char* k : {"card", "devices", "key"}) clean.erase(k);
    bool added = false;
    TRY(chat_update(*chat, cid, chat_update_add_incoming(clean, chat::order_now(*chat), added)));
    if (added) chat_emit_update(*chat, cid);
    return ok;
  } else if (kind == "contact") {
    // Tested before receive_card, so a refused card changes nothing. If receive_card fails, TRY
    // leaves before the share event and the message are written.
    TRY(contact_family_test(node, clean));
    const ChatSharingApi* sharing = sharing_of(node);
    if (!sharing) return sharing_missing();
    const Json* devices = chat::field(clean, "devices");
    TRY(sharing->receive_card(node, chat::value_or_null(clean, "card"),
                              devices && devices->is_array() ? *devices : Json::array(),
                              chat::text_or_empty(clean, "key"), contact));
    // Writes a separate line under the card's "sid"; the card message itself is still stored
    // further down.
    chat_add_share_event(*chat, cid, chat::text_or_empty(clean, "sid"), "share_in", chat::text_or_empty(contact, "nick"),
                         chat::text_or_empty(chat::value_or_null(clean, "card"), "nick"));
  } else if (kind == "group_invite") {
    if (is_family(contact)) return fail(ErrorKind::kDenied, "приглашение в группу от члена Семьи не принимается");
  }

  // What a peer chose as its name is cleaned before a toast, a notification or a log line.
  const std::string nick = contact_shown_nick(chat::text_or_empty(contact, "nick"));
  bool added = false;
  // A duplicate is no error: the update succeeds and `added` stays false.
  TRY(chat_update(*chat, cid, store_change(clean, src, via, chat::order_now(*chat), added)));
  // Stored: from here on only the user is told, and a crash loses no more than that.
  chat::announce_later(*chat, [&node, chat, cid, clean = std::move(clean), nick, kind, added] {
    // The closure holds the node by reference and the chat state as a plain pointer, so it must
    // run while both live. A repeated message is logged but not announced again.
    chat::comm_log(*chat, fmt::format("{}: сообщение {} ({}) — получено{}", short_id(cid),
                                      short_id(chat::text_or_empty(clean, "id")), kind, added ? "" : " повторно"));
    if (added) announce(node, *chat, cid, clean, nick);
  });
  // Run only after the store write, and normally drains the queue before the answer is returned.
  // Inside an announcement it returns at once and leaves the work to the outer run.
  chat::announce_run(*chat);
  return ok;
}

}  // namespace

Status chat_send_famcloud_offer(ChatState& chat, LinkNode& node, std::string_view contact_id, std::string_view link,
                                const nlohmann::json& terms) {
  ContactList list = TRY(contacts_load(node));
  auto it = std::find_if(list.begin(), list.end(), [&](const Json& c) { return chat::text_or_empty(c, "id") == contact_id; });
  if (it == list.end()) return fail(ErrorKind::kNotFound, "такого контакта нет");
  // The same rule store_message applies on the receiving side, so an offer it would refuse is not
  // sent. Both refusals come before chat_post, which means nothing has been written when they are
  // returned.
  if (!is_family(*it)) return fail(ErrorKind::kDenied, "Облако выдаётся только члену Семьи");
  return chat_post(chat, contact_id, Json{{"kind", "famcloud_offer"}, {"ticket", link}, {"cloud", terms}});
}

}  // namespace korvel
