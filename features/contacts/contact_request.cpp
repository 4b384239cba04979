// Sending a contact request ("comm_add"), answering one ("comm_answer") and the contact
// outbox that carries the answers to the requesting device.
#include <algorithm>

#include <fmt/format.h>

#include "base/dropped.h"
#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/ui_events.h"
#include "features/contacts/contacts.h"
#include "features/contacts/contacts_internal.h"

namespace korvel {

using contacts::Json;
using contacts::text_of;

namespace {

// Pause between tries in send_attempt. It also sets the stopping point: a try that would start at
// or past the deadline is not made.
constexpr std::chrono::seconds kRetryPause{3};
// How long an item from outbox_queue_accept is held back. Its "after" stamp lies this far ahead,
// and due_address skips the item until then.
constexpr std::chrono::seconds kAfterAccept{5};
constexpr std::chrono::seconds kWorkerFirst{5};
constexpr std::chrono::seconds kWorkerPeriod{60};
// Counts refusals already stored in the item, so the refusal that finds 4 there, the fifth, ends
// the retries.
constexpr uint64_t kMissesBeforeGivingUp = 4;

bool is_state(const Json& r, std::string_view s) { return text_of(r, "state") == s; }

// An outbox change that did not hold: the item stays as it was and the next pass meets it
// again, which the other side answers as before.
void outbox_logged(LinkNode& node, const Status& s, std::string_view what) {
  if (!s) node.env->log(fmt::format("contact: очередь ответов — {} не удалось: {:#}", what, s.error()));
}

// True while the request with this very code is still the current one. Comparing the code, and not
// just checking that one is set, lets a newer request with another code end the older one's
// retries.
bool adding_is(LinkNode& node, const std::string& code) {
  ContactsState& st = contacts_state(node);
  std::lock_guard lock(st.adding_mu);
  return st.adding && *st.adding == code;
}

// The other side's card made into a pending record; the other person's nick.
Result<std::string> record_reply(LinkNode& node, const ContactQr& qr, const Json& own, const Json& answer) {
  const std::string device = qr.addr.id.to_hex();
  auto card = contact_card_clean(contacts::field_or_null(answer, "card"));
  if (!card) return fail(std::move(card).error());
  contacts::drop_own_devices(node, *card);
  // The checks come before anything is stored, so a card that breaks the rule or carries this
  // profile's own id leaves no record behind.
  if (auto rule = contact_check_gender_rule(own, *card); !rule) return fail(std::move(rule).error());
  if ((*card)["id"] == own["id"]) return fail(ErrorKind::kInvalid, "это ваш собственный профиль");
  const uint64_t now = link_now_ms(node);
  // A copy, because the record is moved away below while the card is still read for the nick and
  // the gender.
  Json record = *card;
  record["age_at"] = now;
  record["state"] = "pending";
  // The QR code becomes the record's key. The request message carries the same code, so both sides
  // can name this request by it.
  record["key"] = qr.code;
  record["endpoint"] = device;
  record["ticket"] = p2p::Ticket::format(qr.addr);
  record["added"] = now;
  record["ts"] = now;
  const std::string nick = contacts::text_or_empty(*card, "nick");
  auto outcome = contacts_record_pending(node, std::move(record));
  if (!outcome) return fail(std::move(outcome).error());
  // Blocked and claimed outcomes return an error before the journal line, the toast and the
  // refresh. Only a new or renewed record gets past these two checks.
  if (*outcome == RecordOutcome::kBlocked) {
    return fail(ErrorKind::kDenied, "«{}» у вас заблокирован — разблокируйте его в профиле", nick);
  }
  if (*outcome == RecordOutcome::kClaimed) {
    node.env->journal(
        "security",
        fmt::format("QR называет ID вашего контакта «{}», но показан чужим устройством — контакт не изменён", nick),
        short_id(device));
    return fail(ErrorKind::kDenied, "«{}» уже в ваших контактах с другими устройствами — заявка не сохранена", nick);
  }
  const bool renewed = *outcome == RecordOutcome::kRenewed;
  node.env->journal("comm", fmt::format("Заявка в контакты: «{}»", nick),
                    renewed ? "уже в контактах — запись обновлена" : "ждёт подтверждения");
  emit_toast(node, renewed ? fmt::format("«{}» уже есть в ваших контактах — запись обновлена", nick)
                            : fmt::format("Заявка отправлена — «{}» {} подтвердить", nick,
                                          contacts::text_or_empty(*card, "gender") == "f" ? "должна" : "должен"));
  contacts_refresh(node);
  return nick;
}

// The attempt; the other person's nick on success.
asio::awaitable<Result<std::string>> send_attempt(Link node, std::string text, std::string code) {
  // Local checks run first, so a bad code, the own QR or a family device fails at once without any
  // connection. After them the request is retried until a reply comes, the user cancels or the
  // code's life runs out.
  auto qr = contact_qr_parse(text);
  if (!qr) co_return fail(std::move(qr).error());
  const std::string device = qr->addr.id.to_hex();
  if (device == own_id(*node)) co_return fail(ErrorKind::kInvalid, "это ваш собственный QR");
  if (contact_is_family_device(*node, device)) {
    co_return fail(ErrorKind::kInvalid, "этот человек уже в вашей Семье — пишите ему там, отдельный контакт не нужен");
  }
  auto own = comm_my_card(*node);
  if (!own) co_return fail(std::move(own).error());
  p2p::NodeAddr mine = node->endpoint.node_addr();
  // The ticket sent along names at most four direct addresses; the first four are kept.
  if (mine.direct.size() > 4) mine.direct.resize(4);
  Json message{{"t", "request"}, {"key", qr->code}, {"card", *own}, {"ticket", p2p::Ticket::format(mine)}};
  // Measured on the monotonic clock, so setting the device's wall clock neither shortens nor
  // lengthens the wait.
  const MonoTime deadline = node->clock->mono_now() + kContactCodeLife;
  ContactReply reply;
  for (;;) {
    auto tried = co_await contact_connect(node, qr->addr, message);
    // A refusal from the other side also counts as a reply and leaves the loop; only a failed
    // exchange is tried again.
    if (tried) {
      reply = std::move(*tried);
      break;
    }
    // Cancelling is noticed here, after a failed try, and not in the middle of an exchange or of
    // the pause.
    if (!adding_is(*node, code)) co_return fail(ErrorKind::kCancelled, "отправка заявки отменена");
    const MonoTime now = node->clock->mono_now();
    // With 3 seconds or less left the loop gives up now instead of sleeping past the deadline.
    if (now + kRetryPause >= deadline) {
      co_return fail(ErrorKind::kTimeout, "за 5 минут связаться не удалось ({:#}) — попросите показать QR ещё раз",
                     tried.error());
    }
    node->env->log(fmt::format("contact: заявка пока не ушла ({:#}) — повтор", tried.error()));
    // Whole seconds, rounded down: 7.9 seconds left is reported as 7. The check above has already
    // returned when 3 seconds or less remain.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count();
    emit_ui_event(*node, Json{{"type", "comm_adding"}, {"left", left > 0 ? left : 0}});
    co_await sleep_for(kRetryPause);
  }
  // The refusal's code is attached to the error so that contact_send_request can pass it on in its
  // events.
  if (reply.refusal) co_return fail(Error(ErrorKind::kDenied, *reply.refusal).with_code(reply.refusal_code));
  co_return record_reply(*node, *qr, *own, reply.answer);
}

// The caller holds the contacts state's mu, since the outbox is read, changed and written back as
// a whole. All items with the key go; a key that is not there is no error.
Status outbox_remove_locked(LinkNode& node, std::string_view key) {
  std::vector<Json> items = TRY(contacts::outbox_items_locked(node));
  std::erase_if(items, [&](const Json& i) { return text_of(i, "key") == key; });
  return contacts::outbox_write_locked(node, items);
}

// What an accepting answer would make of a record whose id another active contact with
// other devices already has: two people under one id. Only a decline is taken then.
bool id_taken_by_other(const ContactList& list, const Json& record) {
  return std::any_of(list.begin(), list.end(), [&](const Json& r) {
    // The record is told apart by its address, so it must be an element of this list and not a
    // copy. Two records without an id compare equal here, as both give null.
    if (&r == &record || !is_state(r, "active") || r.value("id", Json()) != record.value("id", Json())) return false;
    // One shared device is enough to treat both records as the same person. For example, devices
    // {A, B} against {B, C} do not clash, while {A} against {C} do. An active record that lists no
    // devices counts as another person.
    for (const auto& id : contact_device_ids(r)) {
      if (contact_owns_device(record, id)) return false;
    }
    return true;
  });
}

}  // namespace

asio::awaitable<void> contact_send_request(Link node, std::string text) {
  std::string code;
  std::string device;
  // Parsed here only for the code and the device that the events need. A text that does not parse
  // is let through, and send_attempt parses it again and returns the error.
  if (auto qr = contact_qr_parse(text)) {
    code = qr->code;
    device = qr->addr.id.to_hex();
  }
  {
    // The marker is set in its own block, so the lock is released before the coroutine suspends
    // below.
    ContactsState& st = contacts_state(*node);
    std::lock_guard lock(st.adding_mu);
    st.adding = code;
  }
  emit_ui_event(*node, Json{{"type", "comm_adding"}, {"left", kContactCodeLife.count()}});
  auto result = co_await send_attempt(node, text, code);
  {
    ContactsState& st = contacts_state(*node);
    std::lock_guard lock(st.adding_mu);
    // If the request was cancelled or replaced by one with another code, the result is dropped
    // without an event, and the newer request's marker stays untouched.
    if (!st.adding || *st.adding != code) co_return;
    st.adding.reset();
  }
  if (!result) {
    const std::string why = result.error().long_text();
    node->env->log(fmt::format("contact: заявка не отправлена: {}", why));
    // The asked device and the refusal's code travel beside the text: a page says more of
    // the sex rule, and lets the refusal go once that person became a contact all the same.
    Json done{{"type", "comm_adding"}, {"done", true}, {"ok", false}, {"error", why}, {"device", device}};
    Json shown{{"type", "error"}, {"about", "contact_add"}, {"text", fmt::format("Контакт не добавлен: {}", why)}};
    if (!result.error().code().empty()) done["code"] = shown["code"] = result.error().code();
    emit_ui_event(*node, std::move(done));
    emit_ui_event(*node, std::move(shown));
    co_return;
  }
  emit_ui_event(*node, Json{{"type", "comm_adding"}, {"done", true}, {"ok", true}, {"nick", *result}});
}

// Clears the marker and tells the page that the adding is over. A running contact_send_request
// then finds its marker gone and sends no closing event of its own, so the page does not get two.
void contact_adding_status(LinkNode& node) {
  {
    ContactsState& st = contacts_state(node);
    std::lock_guard lock(st.adding_mu);
    st.adding.reset();
  }
  emit_ui_event(node, Json{{"type", "comm_adding"}, {"done", true}, {"ok", false}, {"error", ""}});
}

// Takes the decision on a waiting request: queues the answer, changes the record, and starts
// delivery in the background. Success means the decision is saved, not that the other device has
// heard of it.
Status contact_answer_request(Link node, std::string_view key, bool accept) {
  ContactsState& st = contacts_state(*node);
  std::string nick;
  bool merged = false;
  {
    std::lock_guard lock(st.mu);
    ContactList list = TRY(contacts_load(*node));
    // The list as it was read, kept so that contacts_restamp gets both the old and the changed
    // state.
    const ContactList loaded = list;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Json& r) { return is_state(r, "incoming") && text_of(r, "key") == key; });
    // Only a record still in the "incoming" state matches, so a second press on the same request
    // ends here and queues no second answer.
    if (it == list.end()) return fail(ErrorKind::kNotFound, "заявки уже нет");
    if (accept && id_taken_by_other(list, *it)) {
      return fail(ErrorKind::kDenied,
                  "в контактах уже есть человек с этим ID на других устройствах — такую заявку можно только отклонить");
    }
    nick = contacts::text_or_empty(*it, "nick");
    // The answer is queued before the record changes, so a saved answer never waits
    // without its item.
    std::vector<Json> items = TRY(contacts::outbox_items_locked(*node));
    // Kept for putting the outbox back if saving the contacts fails below.
    const std::vector<Json> before = items;
    items.push_back(Json{{"key", key}, {"accept", accept}, {"ticket", contacts::field_or_null(*it, "ticket")}});
    TRY(contacts::outbox_write_locked(*node, items));
    (*it)["state"] = accept ? "active" : "declined";
    (*it)["ts"] = link_now_ms(*node);
    contacts_restamp(loaded, list);
    merged = contacts_dedupe(list);
    if (Status saved = contacts_save(*node, list); !saved) {
      // Not taken back, the answer goes while the request still reads as waiting here.
      outbox_logged(*node, contacts::outbox_write_locked(*node, before), "вернуть прежнюю очередь");
      return saved;
    }
  }
  // From here on the lock is released. The delivery started below takes the same lock for its
  // snapshot of the outbox.
  if (merged) node->env->log("contact: найдены две записи одного человека — оставлена одна");
  comm_sync_spawn(node);
  node->env->journal(
      "comm", fmt::format("{} «{}»", accept ? "Принята заявка в контакты:" : "Отклонена заявка в контакты:", nick), "");
  contacts_refresh(*node);
  // Spawned, so the caller does not wait for the network. If the device cannot be reached, the
  // item stays and contact_outbox_worker tries it again on a later pass.
  spawn(node->executor, contact_outbox_deliver(node), "contact_outbox_deliver");
  return {};
}

// Queues an accepting answer without touching the contact record. The stamp is in milliseconds:
// queued at 100000, the item gets "after" 105000.
Status outbox_queue_accept(LinkNode& node, std::string_view key, std::string_view ticket) {
  ContactsState& st = contacts_state(node);
  std::lock_guard lock(st.mu);
  std::vector<Json> items = TRY(contacts::outbox_items_locked(node));
  const uint64_t after = link_now_ms(node) + std::chrono::milliseconds(kAfterAccept).count();
  items.push_back(Json{{"key", key}, {"accept", true}, {"ticket", ticket}, {"after", after}});
  return contacts::outbox_write_locked(node, items);
}

Status contact_outbox_remove(LinkNode& node, std::string_view key) {
  ContactsState& st = contacts_state(node);
  std::lock_guard lock(st.mu);
  return outbox_remove_locked(node, key);
}

// Adds one to the item's refusal count, which on_refused reads on the next pass. An item without
// "miss" counts as 0, so the first call stores 1. Only the first item with the key is changed.
Status contact_outbox_miss(LinkNode& node, std::string_view key) {
  ContactsState& st = contacts_state(node);
  std::lock_guard lock(st.mu);
  std::vector<Json> items = TRY(contacts::outbox_items_locked(node));
  for (auto& i : items) {
    if (text_of(i, "key") != key) continue;
    i["miss"] = contacts::stamp_of(i, "miss").value_or(0) + 1;
    break;
  }
  return contacts::outbox_write_locked(node, items);
}

// Marks the first record with this key as "removed" rather than erasing it, with a fresh stamp.
// The result is that record's nick, or an empty string when no record has the key.
Result<std::string> contacts_retire_key(LinkNode& node, std::string_view key) {
  auto nick = TRY(contacts_change(node, [&](ContactList& list) -> Json {
    for (auto& r : list) {
      if (text_of(r, "key") != key) continue;
      r["state"] = "removed";
      r["ts"] = link_now_ms(node);
      return contacts::text_or_empty(r, "nick");
    }
    return "";
  }));
  return nick.get<std::string>();
}

namespace {

// A copy of the outbox taken under the lock, so that the slow exchanges run without holding it.
// Results are written back by key through functions that read the outbox anew, so an answer queued
// in the meantime is not overwritten.
Result<std::vector<Json>> outbox_snapshot(Link node) {
  ContactsState& st = contacts_state(*node);
  std::lock_guard lock(st.mu);
  return contacts::outbox_items_locked(*node);
}

}  // namespace

namespace {

// What one refused answer leaves: the item waits for another pass, counts one more
// refusal of a request the device does not hold, or is given up after the fifth.
void on_refused(LinkNode& node, const Json& item, const std::string& why, const std::string& code) {
  const std::string key = contacts::text_or_empty(item, "key");
  // Any other refusal leaves the item as it is and does not raise the count, so such an answer is
  // offered again on each pass.
  if (code != contacts::kCodeNoRequest) {
    node.env->log(fmt::format("contact: ответ на заявку не принят: {}", why));
    return;
  }
  // The first refusal reads 0 and stores 1, the fourth reads 3 and stores 4, and the fifth reads 4
  // and falls through to the removal.
  if (contacts::stamp_of(item, "miss").value_or(0) < kMissesBeforeGivingUp) {
    node.env->log(fmt::format("contact: ответ на заявку пока не принят ({}) — повтор", why));
    outbox_logged(node, contact_outbox_miss(node, key), "счёт отказов");
    return;
  }
  outbox_logged(node, contact_outbox_remove(node, key), "снять отклонённый ответ");
  const std::string nick = contacts_retire_key(node, key).value_or("");
  node.env->log(fmt::format("contact: ответ на заявку отклонён устройством «{}»: {}", nick, why));
  // The user is told only about a lost acceptance, since they expected a contact from it. A
  // declined request that the other side no longer holds needs just the log line.
  if (contacts::flag_true(item, "accept")) {
    node.env->journal("comm", fmt::format("Контакт «{}» не добавлен", nick),
                      fmt::format("у него заявка не сохранилась: {}", why));
    emit_error(node, fmt::format("Контакт «{}» не добавлен: у него заявка не сохранилась. Покажите ему QR ещё раз", nick));
  }
  contacts_refresh(node);
}

// `device`: the one that took the answer.
void on_taken(LinkNode& node, const Json& item, const std::string& device) {
  const std::string key = contacts::text_or_empty(item, "key");
  outbox_logged(node, contact_outbox_remove(node, key), "снять принятый ответ");
  // A decline that has arrived has done its work, so its record goes from "declined" to "removed".
  if (!contacts::flag_true(item, "accept")) {
    if (auto retired = contacts_retire_key(node, key); !retired) {
      node.env->log(fmt::format("contact: ключ отклонённой заявки не убран: {:#}", retired.error()));
    }
    return;
  }
  auto list = contacts_load(node);
  if (!list) return;
  for (const auto& r : *list) {
    // The record must still be active: if it changed state while the answer was on its way,
    // neither the chat line nor the event is produced.
    if (text_of(r, "key") == key && is_state(r, "active")) {
      contacts::chat_add_share_event(node, contacts::text_or_empty(r, "id"), key, contacts::text_or_empty(r, "nick"),
                                     "");
      node.emit(ContactBecameActive{r, device});
      return;
    }
  }
}

// The item's address, or nothing when the item is not due; an item whose ticket does not
// parse is dropped.
std::optional<p2p::NodeAddr> due_address(LinkNode& node, const Json& item) {
  auto addr = p2p::Ticket::parse(contacts::text_or_empty(item, "ticket"));
  if (!addr) {
    drop_failure(*node.env, contact_outbox_remove(node, contacts::text_or_empty(item, "key")),
                 "пункт с неверным адресом отброшен снова при следующем проходе");
    return std::nullopt;
  }
  // An item without "after", as contact_answer_request writes it, is due at once. With "after"
  // 105000 it is skipped at 104999 and due at 105000.
  if (auto after = contacts::stamp_of(item, "after"); after && *after > link_now_ms(node)) return std::nullopt;
  return std::move(*addr);
}

// Only the key and the decision travel; the ticket, the "after" stamp and the refusal count stay
// on this device.
Json answer_message(const Json& item) {
  return Json{{"t", "answer"}, {"key", contacts::text_or_empty(item, "key")}, {"accept", contacts::flag_true(item, "accept")}};
}

}  // namespace

asio::awaitable<void> contact_outbox_deliver(Link node) {
  // One pass at a time, whether started by an answer or by the worker. The lock is taken before
  // the snapshot, so a waiting pass no longer sees items the earlier one removed and does not send
  // them twice.
  auto pass = co_await contacts_state(*node).deliver_mu.lock();
  auto items = co_await run_blocking(outbox_snapshot, node);
  if (!items) co_return;
  for (const Json& item : *items) {
    std::optional<p2p::NodeAddr> addr = due_address(*node, item);
    if (!addr) continue;
    // Read before the address is moved into the call below.
    const std::string device = addr->id.to_hex();
    auto reply = co_await contact_connect(node, std::move(*addr), answer_message(item));
    // An unreachable device is not counted as a refusal, so being offline for long does not use up
    // the item's tries.
    if (!reply) {
      node->env->log(fmt::format("contact: ответ на заявку не доставлен: {:#}", reply.error()));
    } else if (reply->refusal) {
      on_refused(*node, item, *reply->refusal, reply->refusal_code);
    } else {
      on_taken(*node, item, device);
    }
  }
}

asio::awaitable<void> contact_outbox_worker(Link start) {
  // The worker keeps only a weak handle between its passes, so it never keeps the node.
  std::weak_ptr<LinkNode> weak = start;
  // The parameter lives in the coroutine's frame for as long as the worker runs, so it has to be
  // let go explicitly.
  start.reset();
  co_await sleep_for(kWorkerFirst);
  for (;;) {
    {
      // The strong handle lasts for this block only and is gone before the sleep. Once the node
      // has been destroyed, the next wake-up finds nothing and the worker ends.
      Link node = weak.lock();
      if (!node) co_return;
      co_await comm_sync_push_all(node, std::nullopt);
      co_await contact_outbox_deliver(node);
    }
    // Counted from the end of a pass, so a slow pass pushes the next one back and the worker's
    // passes never overlap.
    co_await sleep_for(kWorkerPeriod);
  }
}

}  // namespace korvel
