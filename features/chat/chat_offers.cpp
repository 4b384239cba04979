// Offers handed to another person through the chat: a gateway guest pass.
#include <fmt/format.h>

#include "core/link/node.h"
#include "core/link/ui_events.h"
#include "features/chat/chat_internal.h"
#include "features/home/home.h"

namespace korvel {
namespace {

using chat::Json;

// Built outside the coroutine: g++ 12 miscompiles braced JSON built inside one.
Json parts_request(const std::string& pass_id) { return Json{{"type", "gw_offer_parts"}, {"id", pass_id}}; }
// Keep these keys the same as in chat_gw_offer_from_home, so that both routes produce one message
// shape.
Json offer_of(const std::string& ticket, const Json& pass) {
  return Json{{"kind", "gateway_offer"}, {"ticket", ticket}, {"pass", pass}};
}

// An empty home means the pass comes from this node's own gateway; otherwise the named home is
// asked for it. The strings are taken by value because they must outlive each suspension.
asio::awaitable<Result<Json>> offer_message(Link node, std::string pass_id, std::string home) {
  if (!home.empty()) {
    Json request = parts_request(pass_id);
    auto answer = co_await home_request(node, home, std::move(request));
    if (!answer) co_return fail(std::move(answer).error());
    co_return chat_gw_offer_from_home(*answer);
  }
  const auto* gateway = node->published<ChatGatewayApi>();
  // The gateway is looked up at run time and may not be published, which ends as an error for the
  // user.
  if (!gateway) {
    Result<Json> missing = fail(ErrorKind::kUnsupported, "шлюз ещё не поддерживается в этой сборке");
    co_return missing;
  }
  auto code = co_await gateway->pass_code(node, pass_id);
  if (!code) co_return fail(std::move(code).error());
  Result<Json> offer = offer_of(code->first, code->second);
  co_return offer;
}

// Success means the message was stored and queued by chat_post, not that the contact has received
// it.
void report_offer(LinkNode& node, const Status& posted) {
  if (posted) {
    emit_ui_event(node, Json{{"type", "toast"}, {"text", "Пропуск отправлен в Коммуникатор"}});
  } else {
    emit_ui_event(node, Json{{"type", "error"}, {"text", fmt::format("Пропуск не отправлен: {}", posted.error().long_text())}});
  }
}

// Run through run_blocking, since chat_post takes the store lock and writes documents, which would
// hold up the coroutine's thread.
Status post_blocking(Link node, std::string contact, Json message) {
  ChatState* chat = chat_of(*node);
  if (!chat) return fail(ErrorKind::kUnsupported, "переписка ещё не поддерживается в этой сборке");
  return chat_post(*chat, contact, std::move(message));
}

}  // namespace

Result<nlohmann::json> chat_gw_offer_from_home(const nlohmann::json& answer) {
  const Json ev = chat::value_or_null(answer, "ev");
  const std::string ticket = chat::text_or_empty(ev, "ticket");
  // The trimmed text serves the prefix and length checks only; the message carries the ticket as
  // it was received.
  const std::string trimmed = chat::trim(ticket);
  // Points into ev, so ev has to stay a named local until the pass is copied into the result.
  const Json* pass = chat::field(ev, "pass");
  // The home node's own refusal text is not passed on: the offer simply did not come.
  if (trimmed.size() < 8 || !trimmed.starts_with("endpoint") || ticket.find("?gw=") == std::string::npos || !pass ||
      !pass->is_object()) {
    return fail(ErrorKind::kInvalid, "дом не прислал пропуск");
  }
  return Json{{"kind", "gateway_offer"}, {"ticket", ticket}, {"pass", *pass}};
}

// Returns nothing to its caller: the outcome shows only as the UI event sent at the end. The
// shared pointer keeps the node alive while the task is suspended.
asio::awaitable<void> gw_offer_task(std::shared_ptr<LinkNode> node, std::string pass_id, std::string contact,
                                    std::string home) {
  Result<Json> message = co_await offer_message(node, pass_id, home);
  // No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.
  Status posted;
  if (message) {
    posted = co_await run_blocking(post_blocking, node, contact, std::move(*message));
  } else {
    // A failure to get the offer takes the same path as a failure to post it, so the user gets
    // exactly one report either way.
    posted = fail(std::move(message).error());
  }
  report_offer(*node, posted);
}

}  // namespace korvel
