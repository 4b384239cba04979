// The protocol "korvel/contact/1": its server (the requests "request" and "answer"),
// the record merge of a new request on either side, and one exchange as a client.
//
// Wire format: one bi-directional stream per exchange, one framed JSON message each way.
//   {"t":"request","key":code,"card":card,"ticket":text} → {"ok":true,"card":card}
//   {"t":"answer","key":code,"accept":bool}             → {"ok":true}
// or {"error": text} for a refusal. The request edge (core/link/peer_edge.h) serves it with
// a stranger's bounds for everyone: frames of kUnpairedFrameMax, kUnpairedStreams at once.
#include <algorithm>

#include <fmt/format.h>

#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/peer_answer.h"
#include "core/link/peer_edge.h"
#include "core/link/ui_events.h"
#include "features/contacts/contacts.h"
#include "features/contacts/contacts_internal.h"

namespace korvel {

using contacts::Json;
using contacts::text_of;

namespace {

constexpr std::chrono::seconds kExchangeLimit{20};
constexpr std::string_view kStaleCodeText = "QR устарел или уже использован — попросите показать новый";
constexpr std::string_view kNoRequestText = "такой заявки нет";
// The refusal texts of devices that predate the codes.
constexpr FixedText kFixedTexts[] = {{kNoRequestText, contacts::kCodeNoRequest},
                                     {contacts::kSexRuleAnonymous, kCodeSexRule},
                                     {contacts::kSexRuleVerified, kCodeSexRule}};

bool is_state(const Json& r, std::string_view s) { return text_of(r, "state") == s; }

// The merge of a new request's record; `pending` picks the retire rule of the scanning
// side. The device the record came through is its "endpoint".
Result<RecordOutcome> record_request(LinkNode& node, Json record, bool pending) {
  const std::string device = contacts::text_or_empty(record, "endpoint");
  auto outcome = TRY(contacts_change(node, [&](ContactList& list) -> Json {
    const uint64_t now = link_now_ms(node);
    const auto id = contacts::field_or_null(record, "id");
    auto found = std::find_if(list.begin(), list.end(), [&](const Json& r) {
      return contacts::field_or_null(r, "id") == id && is_state(r, "active") && !text_of(r, "family");
    });
    if (found != list.end()) {
      if (!contact_owns_device(*found, device)) {
        // Shown on the asked side as a request of its own; the scanning side keeps none,
        // as it could never tell the two apart once accepted.
        if (!pending) list.push_back(record);
        return static_cast<int>(RecordOutcome::kClaimed);
      }
      if (contacts::flag_true(*found, "blocked")) return static_cast<int>(RecordOutcome::kBlocked);
      Json old = *found;
      old["state"] = "removed";
      old["ts"] = now;
      for (std::string_view k : {"nick", "gender", "age", "age_at", "status", "photo", "key", "endpoint", "ticket"}) {
        (*found)[std::string(k)] = contacts::field_or_null(record, k);
      }
      (*found)["paired"] = now;
      (*found)["ts"] = now;
      if (old["key"] != contacts::field_or_null(record, "key")) list.push_back(std::move(old));
      return static_cast<int>(RecordOutcome::kRenewed);
    }
    for (auto& r : list) {
      if (contacts::field_or_null(r, "id") != id) continue;
      const bool retire = pending ? (is_state(r, "pending") || is_state(r, "incoming")) : !is_state(r, "removed");
      if (retire) {
        r["state"] = "removed";
        r["ts"] = now;
      }
    }
    list.push_back(record);
    return static_cast<int>(RecordOutcome::kNew);
  }));
  return static_cast<RecordOutcome>(outcome.get<int>());
}

asio::awaitable<Result<Json>> exchange(Link node, p2p::NodeAddr addr, Json message) {
  p2p::Endpoint endpoint = node->endpoint;
  auto conn = co_await endpoint.connect(std::move(addr), std::string(kContactAlpn));
  if (!conn) co_return fail(conn.error().wrap("нет связи с устройством"));
  p2p::Connection c = std::move(*conn);
  auto bi = co_await c.open_bi();
  if (!bi) {
    c.close(0, "done");
    co_return fail(std::move(bi).error());
  }
  Status sent = co_await send_json(bi->first, message);
  if (!sent) {
    c.close(0, "done");
    co_return fail(std::move(sent).error());
  }
  (void)bi->first.finish();  // a finish fails only on a stream already broken, which the read below reports
  auto answer = co_await recv_json(bi->second);
  c.close(0, "done");
  co_return answer;
}

Result<Json> serve_kind(LinkNode& node, const EdgeRequest& r) {
  // A connection opened before stealth mode went on is not served any more.
  if (node.stealth_is_on()) return fail(ErrorKind::kDenied, "устройство в режиме невидимки");
  if (r.kind == "answer") return contact_serve_answer(node, r.peer, r.value);
  if (r.kind == "request") return contact_serve_request(node, r.peer, r.value);
  return fail(unknown_request(r.kind));
}

// A request that the code let through but that the card or address refuses: the code
// stays used up.
Result<Json> checked_request(LinkNode& node, std::string_view device, const Json& request, const std::string& key) {
  Json own = TRY(comm_my_card(node));
  Json card = TRY(contact_card_clean(contacts::field_or_null(request, "card")));
  contacts::drop_own_devices(node, card);
  if (card["id"] == own["id"]) return fail(ErrorKind::kInvalid, "это ваш собственный профиль");
  TRY(contact_check_gender_rule(own, card));
  const std::string ticket = contacts::text_or_empty(request, "ticket");
  auto addr = p2p::Ticket::parse(ticket);
  if (!addr) return fail(ErrorKind::kInvalid, "заявка без адреса для ответа");
  if (addr->id.to_hex() != device) return fail(ErrorKind::kInvalid, "адрес для ответа не совпадает с устройством");
  if (contact_is_family_device(node, device)) {
    return fail(ErrorKind::kInvalid, "вы уже в Семье этого человека — отдельный контакт не нужен");
  }
  const uint64_t now = link_now_ms(node);
  Json record = card;
  record["age_at"] = now;
  record["state"] = "incoming";
  record["key"] = key;
  record["endpoint"] = std::string(device);
  record["ticket"] = ticket;
  record["added"] = now;
  record["ts"] = now;
  RecordOutcome outcome = TRY(contacts_record_incoming(node, record));
  const std::string nick = contacts::text_or_empty(card, "nick");
  if (outcome == RecordOutcome::kBlocked) {
    node.env->journal("comm", fmt::format("Заявка от заблокированного контакта «{}» не принята", nick), "");
    return fail(ErrorKind::kDenied, "заявка не принята");
  }
  {
    ContactsState& st = contacts_state(node);
    std::lock_guard lock(st.answered_mu);
    st.answered = ContactsState::Answered{key, std::string(device), node.clock->mono_now()};
  }
  if (outcome == RecordOutcome::kClaimed) {
    node.env->journal("security",
                      fmt::format("Заявка в контакты называет ID вашего контакта «{}», но пришла с чужого устройства — "
                                  "контакт не изменён, заявка показана как новая",
                                  nick),
                      short_id(device));
  }
  if (outcome != RecordOutcome::kRenewed) {
    node.env->journal("comm", fmt::format("«{}» хочет добавить вас в контакты", nick), "");
    emit_ui_event(node, Json{{"type", "comm_request"}, {"key", key}, {"card", card}});
    emit_toast(node, fmt::format("«{}» хочет добавить вас в контакты — Коммуникатор", nick));
    contacts_refresh(node);
  } else {
    TRY(outbox_queue_accept(node, key, ticket));
    node.env->journal("comm", fmt::format("«{}» уже в контактах — связь с ним восстановлена", nick), "");
    emit_toast(node, fmt::format("«{}» уже был в ваших контактах — запись обновлена, у него вы теперь тоже есть", nick));
    contacts_refresh(node);
    spawn(
        node.executor,
        [](Link n) -> asio::awaitable<void> {
          co_await sleep_for(std::chrono::seconds(6));
          co_await contact_outbox_deliver(n);
        }(node.shared_from_this()),
        "contact_outbox_deliver_soon");
  }
  return Json{{"ok", true}, {"card", own}};
}

}  // namespace

// The bounds of the request edge (core/link/peer_edge.h). Anyone may reach this protocol,
// so every request gets the small frame limit of strangers and the short time to arrive.
constexpr EdgeBounds kEdgeBounds{kUnpairedFrameMax, kUnpairedFrameMax, kEdgeShortReadLimit,
                                 kUnpairedStreams, kUnpairedStreams, kAnswerDrainLimit};

std::shared_ptr<p2p::ProtocolHandler> contacts::make_contact_handler(const Link& node) {
  PeerEdge edge{"contact", "ContactHandler", kEdgeBounds};
  edge.answer = serve_kind;
  return make_edge_handler(node, std::move(edge));
}

Result<RecordOutcome> contacts_record_incoming(LinkNode& node, Json record) {
  return record_request(node, std::move(record), false);
}

Result<RecordOutcome> contacts_record_pending(LinkNode& node, Json record) {
  return record_request(node, std::move(record), true);
}

bool contact_is_family_device(LinkNode& node, std::string_view device_id) {
  auto list = contacts_load(node);
  if (!list) return false;
  return std::any_of(list->begin(), list->end(), [&](const Json& r) {
    return text_of(r, "family") && is_state(r, "active") && contact_owns_device(r, device_id);
  });
}

Result<Json> contact_serve_request(LinkNode& node, std::string_view device, const Json& request) {
  const std::string key = contacts::text_or_empty(request, "key");
  ContactsState& st = contacts_state(node);
  const MonoTime now = node.clock->mono_now();
  bool repeat = false;
  {
    std::lock_guard lock(st.answered_mu);
    repeat = st.answered && st.answered->key == key && st.answered->device == device && now >= st.answered->at &&
             now - st.answered->at < kContactCodeLife;
  }
  if (repeat) {
    Json own = TRY(comm_my_card(node));
    return Json{{"ok", true}, {"card", own}};
  }
  {
    std::lock_guard lock(st.code_mu);
    bool fresh = st.code && !key.empty() && st.code->code == key && now >= st.code->made &&
                 now - st.code->made < kContactCodeLife;
    if (!fresh) return fail(ErrorKind::kDenied, "{}", kStaleCodeText);
    st.code.reset();
  }
  // The page that shows the code learns it is spent, also when the checks below refuse
  // the request or renew a contact without a new request to answer.
  emit_ui_event(node, Json{{"type", "comm_qr_used"}, {"key", key}});
  return checked_request(node, device, request, key);
}

Result<Json> contact_serve_answer(LinkNode& node, std::string_view device, const Json& request) {
  const std::string key = contacts::text_or_empty(request, "key");
  const bool accept = contacts::flag_true(request, "accept");
  struct Seen {
    bool found = false;
    bool was_pending = false;
    bool female = false;
    std::string nick, id, gender;
  };
  Seen seen;
  Json became;
  ContactsState& st = contacts_state(node);
  bool merged = false;
  {
    std::lock_guard lock(st.mu);
    ContactList list = TRY(contacts_load(node));
    const ContactList before = list;
    // Only a device of the record answers for it: a key alone names no sender.
    auto it = std::find_if(list.begin(), list.end(), [&](const Json& r) {
      return text_of(r, "key") == key && (is_state(r, "active") || is_state(r, "pending")) &&
             contact_owns_device(r, device);
    });
    if (it == list.end()) {
      return fail(Error(ErrorKind::kNotFound, std::string(kNoRequestText)).with_code(std::string(contacts::kCodeNoRequest)));
    }
    const uint64_t now = link_now_ms(node);
    if (is_state(*it, "pending")) {
      seen.was_pending = true;
      seen.nick = contacts::text_or_empty(*it, "nick");
      seen.gender = contacts::text_or_empty(*it, "gender");
      seen.female = seen.gender == "f";
      seen.id = contacts::text_or_empty(*it, "id");
      (*it)["state"] = accept ? "active" : "removed";
      (*it)["ts"] = now;
      if (accept) became = *it;
    } else if (!accept) {
      (*it)["state"] = "removed";
      (*it)["ts"] = now;
    }
    contacts_restamp(before, list);
    merged = contacts_dedupe(list);
    TRY(contacts_save(node, list));
  }
  if (merged) node.env->log("contact: найдены две записи одного человека — оставлена одна");
  comm_sync_spawn(node.shared_from_this());
  if (seen.was_pending) {
    if (accept) contacts::chat_add_share_event(node, seen.id, key, seen.nick, "");
    node.env->journal(
        "comm", fmt::format("«{}» {} заявку в контакты", seen.nick,
                            accept ? (seen.female ? "приняла" : "принял") : (seen.female ? "отклонила" : "отклонил")),
        "");
    if (accept) {
      emit_toast(node, fmt::format("«{}» теперь в контактах", seen.nick));
    } else {
      // The page keeps a line about the refusal once the record is gone: it tells the
      // refusal by the fields beside the text, and names the person by them.
      emit_ui_event(node, Json{{"about", "contact_answer"},
                               {"declined", true},
                               {"gender", seen.gender},
                               {"id", seen.id},
                               {"nick", seen.nick},
                               {"text", fmt::format("«{}» {} заявку", seen.nick, seen.female ? "отклонила" : "отклонил")},
                               {"type", "toast"}});
    }
  }
  contacts_refresh(node);
  if (became.is_object()) node.emit(ContactBecameActive{std::move(became), std::string(device)});
  return Json{{"ok", true}};
}

asio::awaitable<Result<ContactReply>> contact_connect(Link node, p2p::NodeAddr addr, Json message) {
  if (node->stealth_is_on()) co_return fail(ErrorKind::kDenied, "режим невидимки — связи с устройствами нет");
  auto answer = co_await with_timeout(exchange(node, std::move(addr), std::move(message)), kExchangeLimit);
  if (!answer) {
    if (answer.error().is(ErrorKind::kTimeout)) {
      co_return fail(ErrorKind::kTimeout, "устройство не ответило за {} с", kExchangeLimit.count());
    }
    co_return fail(std::move(answer).error());
  }
  ContactReply reply;
  if (auto refused = answer_error(*answer, kFixedTexts)) {
    reply.refusal = clean_peer_text(refused->message(), 400);
    reply.refusal_code = refused->code();
  }
  reply.answer = std::move(*answer);
  co_return reply;
}

}  // namespace korvel
