// Posting own messages, the chat outbox and the delivery outcomes that change it.
#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"
#include "features/chat/chat_internal.h"

namespace korvel {
namespace {

using chat::Json;

std::string short_of(std::string_view id) { return utf8_cut(id, 10) + "…"; }

std::vector<Json> items_of(const Json& doc) {
  const Json* items = chat::field(doc, "items");
  if (!items || !items->is_array()) return {};
  return items->get<std::vector<Json>>();
}

bool is_request_item(const Json& item) {
  const Json* req = chat::field(item, "req");
  return req && req->is_object();
}

std::string contact_of(const Json& item) { return chat::text_or_empty(item, "contact"); }

bool same_items(const std::vector<Json>& a, const std::vector<Json>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!json_same(a[i], b[i])) return false;
  }
  return true;
}

// A change after a delivery outcome that was not stored: the item stays queued and goes
// again (the contact keeps one copy), or the copy shows its old state until the next
// outcome; worth a line, not a failure of the delivery.
void outcome_logged(ChatState& chat, const Status& s, std::string_view what) {
  if (!s) chat::comm_log(chat, fmt::format("исходящие: не сохранено — {}: {:#}", what, s.error()));
}

}  // namespace

// ---- the outbox -----------------------------------------------------------------------------------

chat::OutboxEdit chat::outbox_edit_of(const OutboxChange& change) {
  return [&change](std::vector<Json>& items) {
    const std::vector<Json> before = items;
    change(items);
    return !same_items(items, before);
  };
}

Result<std::shared_ptr<const Json>> chat::outbox_prepare_locked(ChatState& chat, const OutboxEdit& edit) {
  // The items are moved out of the stored document rather than copied: the outbox holds
  // every queued text, and each delivered one changes it.
  std::shared_ptr<Json> doc = TRY(chat::doc_take_plain(chat, kChatOutboxDoc));
  Json* stored = nullptr;
  if (doc->is_object()) {
    if (auto at = doc->find("items"); at != doc->end() && at->is_array()) stored = &*at;
  }
  std::vector<Json> items;
  if (stored) items = std::move(stored->get_ref<Json::array_t&>());
  if (!edit(items)) {
    // Left as stored: the document goes back into the cache whole.
    if (stored) stored->get_ref<Json::array_t&>() = std::move(items);
    chat::doc_keep_unchanged(chat, kChatOutboxDoc, std::move(doc));
    return nullptr;
  }
  return std::make_shared<Json>(Json{{"items", std::move(items)}});
}

Status chat::outbox_update(ChatState& chat, const OutboxEdit& edit) {
  std::lock_guard lock(chat.store_mu);
  std::shared_ptr<const Json> doc = TRY(chat::outbox_prepare_locked(chat, edit));
  if (!doc) return {};
  return chat::doc_put(chat, chat::DocWrite{std::string(kChatOutboxDoc), std::move(doc), nullptr, nullptr});
}

Status chat_outbox_update(ChatState& chat, const OutboxChange& change) {
  return chat::outbox_update(chat, chat::outbox_edit_of(change));
}

Status chat_update_with_outbox(ChatState& chat, std::string_view chat_id, const ChatChange& change,
                               const OutboxChange& outbox) {
  bool entry_moved = false;
  return chat::update_with_outbox(chat, chat_id, change, chat::outbox_edit_of(outbox), entry_moved);
}

Status chat::update_with_outbox(ChatState& chat, std::string_view chat_id, const ChatChange& change,
                                const OutboxEdit& outbox, bool& entry_moved) {
  entry_moved = false;
  bool changed = false;
  Status done = [&]() -> Status {
    std::lock_guard lock(chat.store_mu);
    chat::PreparedUpdate p = TRY(chat::prepare_update_locked(chat, chat_id, change));
    std::shared_ptr<const Json> box = TRY(chat::outbox_prepare_locked(chat, outbox));
    std::vector<chat::DocWrite> writes;
    if (p.written) writes.push_back(chat::DocWrite{p.key, p.written, p.texts, p.facts});
    if (box) writes.push_back(chat::DocWrite{std::string(kChatOutboxDoc), std::move(box), nullptr, nullptr});
    size_t stored = 0;
    Status put = chat::doc_put_many(chat, writes, stored);
    // Written one by one, the conversation may be stored while the outbox is not.
    if (put || (p.written && stored > 0)) chat::finish_update_locked(chat, chat_id, p, changed, &entry_moved);
    return put;
  }();
  // Told outside the chat lock, as chat_update does.
  if (changed) chat::node_of(chat).emit(ChatChanged{std::string(chat_id)});
  return done;
}

std::vector<nlohmann::json> chat_outbox_items(ChatState& chat) {
  auto doc = chat::doc_get(chat, kChatOutboxDoc);
  return doc ? items_of(**doc) : std::vector<Json>{};
}

void chat_outbox_each(ChatState& chat, const std::function<void(const nlohmann::json& item)>& visit) {
  auto doc = chat::doc_get(chat, kChatOutboxDoc);
  if (!doc) return;
  const Json* items = chat::field(**doc, "items");
  if (!items || !items->is_array()) return;
  for (const Json& item : *items) visit(item);
}

std::string outbox_item_qid(const nlohmann::json& item) {
  if (auto qid = chat::text_of(item, "qid")) return *qid;
  if (const Json* msg = chat::field(item, "msg"); msg && msg->is_object()) return chat::text_or_empty(*msg, "id");
  return {};
}

bool outbox_item_leaving(const nlohmann::json& item) { return chat::flag_true(item, kOutboxLeaving); }

namespace {

// Marks the item `qid` as leaving and copies it into `taken`; `taken` stays empty when the
// outbox holds no such item. True when the mark was not there yet.
bool mark_leaving(std::vector<Json>& items, std::string_view qid, std::optional<Json>& taken) {
  taken.reset();
  for (auto& item : items) {
    if (outbox_item_qid(item) != qid) continue;
    const bool marked = chat::flag_true(item, kOutboxLeaving);
    item[std::string(kOutboxLeaving)] = true;
    taken = item;
    return !marked;
  }
  return false;
}

}  // namespace

Result<std::optional<nlohmann::json>> chat_outbox_take_leaving(ChatState& chat, std::string_view qid) {
  std::optional<Json> taken;
  TRY(chat::outbox_update(chat, [&](std::vector<Json>& items) { return mark_leaving(items, qid, taken); }));
  return taken;
}

OutboxChange chat_outbox_clear_leaving(std::string qid) {
  return [qid = std::move(qid)](std::vector<Json>& items) {
    for (auto& item : items) {
      if (outbox_item_qid(item) == qid && item.is_object()) item.erase(std::string(kOutboxLeaving));
    }
  };
}

OutboxChange chat_outbox_remove_delivered(std::string qid, bool whole, nlohmann::json request) {
  return [qid = std::move(qid), whole, request = std::move(request)](std::vector<Json>& items) {
    std::erase_if(items, [&](const Json& item) {
      if (outbox_item_qid(item) != qid) return false;
      return whole || json_same(chat::value_or_null(item, "req"), request);
    });
  };
}

OutboxChange chat_outbox_remove_qid(std::string qid) {
  return [qid = std::move(qid)](std::vector<Json>& items) {
    std::erase_if(items, [&](const Json& item) { return outbox_item_qid(item) == qid; });
  };
}

OutboxChange chat_outbox_remove_contact(std::string contact) {
  return [contact = std::move(contact)](std::vector<Json>& items) {
    std::erase_if(items, [&](const Json& item) {
      auto c = chat::text_of(item, "contact");
      return c && *c == contact;
    });
  };
}

OutboxChange chat_outbox_remove_handed(std::vector<nlohmann::json> handed) {
  return [handed = std::move(handed)](std::vector<Json>& items) {
    std::erase_if(items, [&](const Json& item) {
      const std::string qid = outbox_item_qid(item);
      return std::any_of(handed.begin(), handed.end(),
                         [&](const Json& h) { return outbox_item_qid(h) == qid && json_same(h, item); });
    });
  };
}

OutboxChange chat_outbox_attach_box(std::string msg_id, std::string tag, nlohmann::json holders, uint64_t now_ms) {
  return [msg_id = std::move(msg_id), tag = std::move(tag), holders = std::move(holders), now_ms](std::vector<Json>& items) {
    for (auto& item : items) {
      if (is_request_item(item)) continue;
      const Json* msg = chat::field(item, "msg");
      if (!msg || !chat::id_equals(*msg, msg_id)) continue;
      item["box"] = Json{{"tag", tag}, {"holders", holders.is_array() ? holders : Json::array()}, {"at", now_ms}};
    }
  };
}

std::optional<nlohmann::json> chat_outbox_find_boxed(const std::vector<nlohmann::json>& items, std::string_view msg_id,
                                                     std::string_view tag) {
  for (const auto& item : items) {
    if (is_request_item(item)) continue;
    const Json* msg = chat::field(item, "msg");
    const Json* box = chat::field(item, "box");
    if (msg && box && chat::id_equals(*msg, msg_id) && chat::text_of(*box, "tag") == std::optional<std::string>(tag)) {
      return item;
    }
  }
  return std::nullopt;
}

bool chat_msg_is_pending_out(const std::vector<std::string>& ids, const nlohmann::json& message) {
  if (!chat::flag_true(message, "out") || chat::text_or_empty(message, "state") != "pending") return false;
  auto id = chat::text_of(message, "id");
  return id && std::find(ids.begin(), ids.end(), *id) != ids.end();
}

std::optional<nlohmann::json> find_item_by_id(const nlohmann::json& list, std::string_view id) {
  if (!list.is_array()) return std::nullopt;
  for (const auto& item : list) {
    if (chat::id_equals(item, id)) return item;
  }
  return std::nullopt;
}

// ---- posting ----------------------------------------------------------------------------------------

Status chat_post(ChatState& chat, std::string_view contact_id, nlohmann::json message) {
  return chat::post(chat, contact_id, std::move(message), nullptr);
}

Status chat::post(ChatState& chat, std::string_view contact_id, Json message, const PostLook& look) {
  LinkNode& node = chat::node_of(chat);
  const MonoTime started = node.clock->mono_now();
  TRY(chat::contact_writable(chat, contact_id));
  if (!message.is_object()) message = Json::object();
  std::string id = chat::text_or_empty(message, "id");
  if (id.empty()) id = chat::random_hex(chat, 12);
  message["id"] = id;
  // The send's time orders the message in the conversation: never two alike on a device.
  const uint64_t now = chat::order_now(chat);
  message["ts"] = now;

  // The own copy, made from the message once it is looked over.
  auto copy_of = [&message] {
    Json copy = message;
    const std::string kind_field = chat::text_or_empty(message, "kind");
    if (kind_field == "avatar") chat_status_fields(copy);
    if (kind_field == "share_answer") {
      copy.erase("card");
      copy.erase("devices");
      copy.erase("key");
    }
    copy["out"] = true;
    copy["at"] = message["ts"];
    copy["state"] = "pending";
    return copy;
  };
  const std::string kind = chat::text_of(message, "kind").value_or("text");
  const std::string contact(contact_id);
  // The copy and its outbox item in one write: a copy never waits as "pending" with no
  // item to deliver it.
  bool refused = false;
  bool entry_moved = false;
  auto queued = chat::update_with_outbox(
      chat, contact_id,
      chat_tracked_change([&](ChatListEdit& edit, uint64_t&) -> Status {
        if (look) {
          Status ok = look(edit, message);
          if (!ok) {
            refused = true;
            return ok;
          }
        }
        // A status told again goes to the contact with no copy of its own.
        if (chat::is_status_refresh(message)) return {};
        // Past the newest message held, the sent time is the stored one too: the copy
        // stands where it came, and the peer sees the time this side shows.
        message["ts"] = edit.after_latest(now);
        edit.insert_in_order(copy_of());
        chat::events_resolve(edit);
        return {};
      }),
      // Runs after the change, so the item carries what the look filled in.
      [&](std::vector<Json>& items) {
        items.push_back(Json{{"contact", contact}, {"msg", message}});
        return true;
      },
      entry_moved);
  if (refused) return queued;
  if (!queued) {
    // Written one by one, the copy may be stored without its item: it would otherwise
    // wait as "pending" for a delivery that never comes.
    const std::string text = chat::error_text(queued.error());
    bool marked = false;
    // Unmarked too, the copy stays "pending" with no item behind it: the line says which.
    Status mark = chat_update(chat, contact_id, [&](Json& messages, uint64_t&, Json&) -> Status {
      for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (chat::id_equals(*it, id) && chat::flag_true(*it, "out")) {
          (*it)["state"] = "failed";
          (*it)["error"] = text;
          marked = true;
          break;
        }
      }
      return {};
    });
    outcome_logged(chat, mark, fmt::format("«не доставлено» копии {}", short_of(id)));
    if (marked) chat_emit_update(chat, contact_id);
    return queued;
  }
  const MonoTime ended = node.clock->mono_now();
  chat::comm_log(chat, fmt::format("{}: исходящее сообщение {} ({}) — принято и сохранено за {} мс", short_of(contact_id),
                                   short_of(id), kind,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count()));
  // The recorded change only: none left means a delivery mark that came meanwhile showed
  // the message already, and the whole list would cost as much as the conversation.
  chat::emit_pending_events(chat, contact_id);
  if (chat.links.postman) {
    chat.links.postman->kick(node, contact_id, "новое сообщение", true);
  } else {
    chat.feature_missing("доставка сообщений");
  }
  // After the kick: the badges' files are written to disk, and the postman need not wait.
  chat::write_badges(chat);
  return {};
}

// ---- delivery outcomes ----------------------------------------------------------------------------

std::vector<std::string> outbox_queued_contacts(ChatState& chat) {
  std::vector<std::string> out;
  chat_outbox_each(chat, [&](const Json& item) {
    std::string c = contact_of(item);
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  });
  return out;
}

namespace {

void share_set_chat_state(ChatState& chat, std::string_view sid) {
  if (chat.links.sharing) {
    chat.links.sharing->set_chat_state(chat::node_of(chat), sid);
  } else {
    chat.feature_missing("отметка строки «поделиться контактом»");
  }
}

}  // namespace

Result<std::optional<nlohmann::json>> delivery_outcome_delivered_take_next(ChatState& chat, std::string qid,
                                                                           std::string contact, nlohmann::json request,
                                                                           bool whole, bool share_ask,
                                                                           std::string next_qid) {
  // The mark and the outbox entry's removal in one write; written one by one, the mark
  // goes first: a kill between the two then only sends it again (the contact keeps one),
  // where the other order left it "pending" for ever. The next item's leaving mark rides
  // in the same outbox document, so a delivered item costs the chain one write.
  std::optional<Json> taken;
  const OutboxChange removed = chat_outbox_remove_delivered(qid, whole, request);
  const chat::OutboxEdit outbox = [&](std::vector<Json>& items) {
    const size_t before = items.size();
    removed(items);
    const bool marked = !next_qid.empty() && mark_leaving(items, next_qid, taken);
    return items.size() != before || marked;
  };
  bool entry_moved = false;
  const Status put = whole ? chat::update_with_outbox(chat, contact, chat_update_mark_sent(qid), outbox, entry_moved)
                           : chat::outbox_update(chat, outbox);
  outcome_logged(chat, put, fmt::format("доставка {}", short_of(qid)));
  if (whole) {
    // chat_emit_update, whose badge pass is left out when the mark left the chat's list
    // entry as it was (as a rule: a "sent" mark changes neither the preview, nor the time,
    // nor the unread count): the badges and the title bar are made of the list entries, so
    // that pass would find both as they are and write nothing. Every other change of an
    // entry runs its own pass.
    chat::emit_update_events(chat, contact);
    if (entry_moved) chat::write_badges(chat);
    if (share_ask) share_set_chat_state(chat, qid);
  } else if (chat::text_or_empty(request, "t") == "share_ask") {
    share_set_chat_state(chat, chat::text_or_empty(request, "sid"));
  }
  if (!put) return fail(put.error());
  return taken;
}

void delivery_outcome_delivered(ChatState& chat, std::string qid, std::string contact, nlohmann::json request,
                                bool whole, bool share_ask) {
  (void)delivery_outcome_delivered_take_next(chat, std::move(qid), std::move(contact), std::move(request), whole,
                                             share_ask, {});
}

Status delivery_outcome_old_request(ChatState& chat, std::string qid) {
  return chat_outbox_update(chat, chat_outbox_remove_qid(std::move(qid)));
}

void share_msg_to_old_request(ChatState& chat, std::string contact, nlohmann::json message) {
  const std::string kind = chat::text_or_empty(message, "kind");
  Json request = message.is_object() ? message : Json::object();
  request.erase("id");
  request.erase("ts");
  request.erase("kind");
  request["t"] = kind;
  const std::string id = chat::text_or_empty(message, "id");
  Status dropped = chat_update(chat, contact, [&](Json& messages, uint64_t&, Json&) -> Status {
    Json kept = Json::array();
    for (auto& m : messages) {
      const bool drop = chat::id_equals(m, id) && chat::flag_true(m, "out") && chat::text_of(m, "kind") == kind;
      if (!drop) kept.push_back(std::move(m));
    }
    messages = std::move(kept);
    return {};
  });
  outcome_logged(chat, dropped, fmt::format("снятие строки {} для старой версии", short_of(id)));
  chat_emit_update(chat, contact);
  Status queued = chat.links.postman
                      ? chat.links.postman->queue_request(chat::node_of(chat), contact, request)
                      : Status(fail(ErrorKind::kUnsupported, "доставка запросов ещё не поддерживается в этой сборке"));
  if (!queued) {
    chat::comm_log(chat, fmt::format("поделиться контактом: запрос для старой версии не поставлен — {}",
                                     chat::error_text(queued.error())));
  }
}

void delivery_outcome_old_share(ChatState& chat, std::string qid, std::string contact, nlohmann::json message) {
  outcome_logged(chat, chat_outbox_update(chat, chat_outbox_remove_qid(qid)),
                 fmt::format("снятие {} из очереди", short_of(qid)));
  share_msg_to_old_request(chat, std::move(contact), std::move(message));
}

void delivery_outcome_old_kind(ChatState& chat, std::string qid, std::string contact) {
  // In one write, as a delivered copy is.
  outcome_logged(chat, chat_update_with_outbox(chat, contact, chat_update_mark_old_peer(qid), chat_outbox_remove_qid(qid)),
                 fmt::format("отметка старой версии для {}", short_of(qid)));
  chat_emit_update(chat, contact);
}

Status delivery_outcome_contact_gone(ChatState& chat, std::string contact, std::string lookup_error) {
  // Failing the queue, not only dropping it, so no message stays "pending" for ever.
  return chat::fail_queued(chat, contact, "не доставлено: " + lookup_error);
}

namespace {

void set_box_state(ChatState& chat, std::string_view contact, const std::vector<std::string>& ids, uint64_t held) {
  if (chat.links.boxes) {
    chat.links.boxes->set_box_state(chat::node_of(chat), contact, ids, held);
    return;
  }
  chat.feature_missing("отметка копий у держателей");
}

}  // namespace

void delivery_outcome_handed_over(ChatState& chat, std::vector<nlohmann::json> handed, std::string contact) {
  outcome_logged(chat, chat_outbox_update(chat, chat_outbox_remove_handed(handed)), "передача держателю");
  std::vector<std::string> ids;
  for (const auto& item : handed) {
    if (is_request_item(item)) continue;
    const Json* msg = chat::field(item, "msg");
    if (auto id = msg ? chat::text_of(*msg, "id") : std::nullopt) ids.push_back(*id);
  }
  set_box_state(chat, contact, ids, 1);
}

void delivery_outcome_box_held(ChatState& chat, BoxHeld box, std::string contact) {
  const uint64_t holders = box.holders.is_array() ? box.holders.size() : 0;
  outcome_logged(chat, chat_outbox_update(chat, chat_outbox_attach_box(box.msg_id, box.tag, box.holders, chat::now_ms(chat))),
                 fmt::format("держатели копии {}", short_of(box.msg_id)));
  set_box_state(chat, contact, {box.msg_id}, holders + box.extra);
}

asio::awaitable<Status> delivery_contact_gone_job(std::shared_ptr<ChatState> chat, std::string contact,
                                                  std::string lookup_error) {
  co_return co_await run_blocking(
      [](std::shared_ptr<ChatState> c, std::string ct, std::string e) {
        return delivery_outcome_contact_gone(*c, std::move(ct), std::move(e));
      },
      std::move(chat), std::move(contact), std::move(lookup_error));
}

asio::awaitable<void> chat_fail_queued_job(std::shared_ptr<ChatState> chat, std::string contact, std::string text) {
  co_await run_blocking([](std::shared_ptr<ChatState> c, std::string ct, std::string t) { chat_fail_queued(*c, ct, t); },
                        std::move(chat), std::move(contact), std::move(text));
}

}  // namespace korvel
