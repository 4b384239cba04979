// The current call: its changes under the call lock, the call event, the timers and the
// one routine that ends a call.
#include <fmt/format.h>

#include "base/codec.h"
#include "core/link/node_time.h"
#include "core/link/ui_events.h"
#include "features/calls/calls_internal.h"
#include "features/chat/chat.h"

namespace korvel {

using Json = nlohmann::json;

CallsState& calls_state(LinkNode& node) { return node.feature<CallsState>(); }

namespace {

// Runs `f` on the current call when it has `id`; false when it has not.
template <typename F>
bool with_call(LinkNode& node, std::string_view id, F&& f) {
  CallsState& s = calls_state(node);
  std::lock_guard lock(s.mu);
  if (!s.call || s.call->id != id) return false;
  f(*s.call);
  return true;
}

// The chat line of an ended call.
void write_call_line(Link node, std::string contact, Json message, bool missed) {
  ChatState* chat = chat_of(*node);
  if (!chat) return;
  Status saved = chat_update(*chat, contact, [&](Json& messages, uint64_t& unread, Json&) -> Status {
    messages.push_back(message);
    if (missed) ++unread;
    return {};
  });
  // A closed local Cloud keeps the line out; the rest of the end still runs.
  if (!saved) {
    node->env->log(fmt::format("call: звонок не записан в переписку: {:#}", saved.error()));
    return;
  }
  chat_emit_update(*chat, contact);
}

// The rest of an end, after the record is out: the chat line (store work, on the
// blocking pool), the missed-call toast, the journal and the idle event, in that order.
asio::awaitable<void> record_task(Link node, std::string contact, std::string nick, Json message, bool missed,
                                  std::string how, std::string outcome, std::string code) {
  co_await run_blocking(write_call_line, node, contact, std::move(message), missed);
  if (missed) emit_toast(*node, fmt::format("Пропущенный звонок от «{}»", nick));
  node->env->journal("comm", fmt::format("Звонок «{}» завершён: {}", nick, how), "");
  emit_ui_event(*node, call_event_json(nullptr, outcome, code));
}

}  // namespace

bool call_is(LinkNode& node, std::string_view id, std::string_view state) {
  bool match = false;
  with_call(node, id, [&](Call& c) { match = c.state == state; });
  return match;
}

void call_set_connecting(LinkNode& node, std::string_view id) {
  with_call(node, id, [](Call& c) { c.state = "connecting"; });
}

void call_set_reached(LinkNode& node, std::string_view id) {
  with_call(node, id, [](Call& c) { c.reached = true; });
}

void call_set_answered(LinkNode& node, std::string_view id) {
  with_call(node, id, [](Call& c) {
    c.state = "connecting";
    c.media_ok = true;
  });
}

void call_allow_media(LinkNode& node, std::string_view id) {
  with_call(node, id, [](Call& c) { c.media_ok = true; });
}

bool call_set_active(LinkNode& node, std::string_view id, std::shared_ptr<CallPlayer> player,
                     std::shared_ptr<moq::Session> session) {
  CallMedia old;
  bool kept = with_call(node, id, [&](Call& c) {
    old.player = std::move(c.media.player);
    old.session = std::move(c.media.session);
    c.media.player = std::move(player);
    c.media.session = std::move(session);
    c.state = "active";
    c.since = link_now_ms(node);
  });
  // Released outside the lock: a player stops its sound thread.
  if (old.session) old.session->close(0, "replaced");
  return kept;
}

bool call_store_media(LinkNode& node, std::string_view id, std::shared_ptr<CallPipeline> pipeline) {
  std::shared_ptr<CallPipeline> old;
  bool muted = false;
  bool kept = with_call(node, id, [&](Call& c) {
    old = std::move(c.media.pipeline);
    c.media.pipeline = pipeline;
    muted = c.muted;
  });
  if (kept && muted) call_pipeline_mute(*pipeline, true);
  return kept;
}

bool call_media_allowed(LinkNode& node, std::string_view peer) {
  CallsState& s = calls_state(node);
  std::lock_guard lock(s.mu);
  return s.call && s.call->peer == peer && s.call->media_ok;
}

std::optional<CallSnapshot> call_snapshot(LinkNode& node) {
  std::shared_ptr<CallPipeline> pipeline;
  CallSnapshot snap;
  {
    CallsState& s = calls_state(node);
    std::lock_guard lock(s.mu);
    if (!s.call) return std::nullopt;
    snap.muted = s.call->muted;
    pipeline = s.call->media.pipeline;
  }
  // A pipeline's canceller, when it has one, always cancels echo; it is set before the
  // pipeline is stored and never changes, so it is read after the lock.
  if (pipeline && call_pipeline_cancels_echo(*pipeline)) snap.echo_cancel = true;
  return snap;
}

Json call_event_json(const Call* c, std::string_view reason, std::string_view code) {
  if (!c) {
    Json idle{{"type", "call"}, {"state", "idle"}, {"reason", reason}};
    if (!code.empty()) idle["code"] = code;
    return idle;
  }
  return Json{{"type", "call"},       {"state", c->state}, {"id", c->id},         {"contact", c->contact},
              {"nick", c->nick},      {"out", c->out},     {"started", c->started}, {"since", c->since},
              {"muted", c->muted},    {"video", false},    {"reached", c->reached}};
}

void call_set_state(LinkNode& node, std::string_view reason) {
  Json event;
  {
    CallsState& s = calls_state(node);
    std::lock_guard lock(s.mu);
    event = call_event_json(s.call ? &*s.call : nullptr, reason);
  }
  emit_ui_event(node, std::move(event));
}

void call_record_in_chat(const Link& node, std::string_view id, std::string_view outcome, bool tell_peer,
                         std::string_view code) {
  std::optional<Call> taken;
  {
    CallsState& s = calls_state(*node);
    std::lock_guard lock(s.mu);
    if (!s.call || s.call->id != id) return;
    taken = std::move(s.call);
    s.call.reset();
  }
  Call& c = *taken;
  if (c.media.waiter) c.media.waiter->cancel_all();
  spawn(node->executor,
        call_end_task(node, c.id, std::string(outcome), tell_peer, c.peer_address, std::move(c.media)),
        "call end");

  const uint64_t now = link_now_ms(*node);
  const uint64_t dur = c.since != 0 && now > c.since ? (now - c.since) / 1000 : 0;
  const bool missed = c.since == 0 && !c.out && outcome == "missed";
  const std::string result = c.since != 0 ? std::string("done") : std::string(outcome);
  Json message{{"id", hex_encode(node->env->random()->bytes(12))},
               {"kind", "call"},
               {"out", c.out},
               {"at", c.started},
               {"result", result},
               {"dur", dur},
               {"video", false}};
  std::string how = c.since != 0 ? fmt::format("{} с", dur) : std::string(outcome);
  spawn(node->executor,
        record_task(node, c.contact, c.nick, std::move(message), missed, std::move(how), std::string(outcome),
                    std::string(code)),
        "call record");
}

namespace {

// Ends the current call as this side's hang-up does.
void hang_up_current(const Link& node, bool tell_peer) {
  std::string id;
  std::string outcome;
  {
    CallsState& s = calls_state(*node);
    std::lock_guard lock(s.mu);
    if (!s.call) return;
    id = s.call->id;
    if (s.call->state == "ringing") {
      outcome = s.call->out ? "canceled" : "declined";
    } else {
      outcome = "done";
    }
  }
  call_record_in_chat(node, id, outcome, tell_peer);
}

}  // namespace

void call_cmd_hangup(const Link& node) { hang_up_current(node, true); }

// Nothing may reach the peer in stealth mode: the peer learns of the end from its closed
// media session, or its own timers.
void call_end_for_stealth(const Link& node) { hang_up_current(node, false); }

void call_cmd_mute(LinkNode& node, bool on) {
  std::shared_ptr<CallPipeline> pipeline;
  {
    CallsState& s = calls_state(node);
    std::lock_guard lock(s.mu);
    if (!s.call) return;
    s.call->muted = on;
    pipeline = s.call->media.pipeline;
  }
  if (pipeline) call_pipeline_mute(*pipeline, on);
  call_set_state(node, "");
}

asio::awaitable<void> call_ring_timeout(Link node, std::string id) {
  co_await sleep_for(kCallRingLimit);
  if (call_is(*node, id, "ringing")) call_record_in_chat(node, id, "no_answer", true);
}

asio::awaitable<void> call_missed_timeout(Link node, std::string id) {
  co_await sleep_for(kCallMissedLimit);
  if (call_is(*node, id, "ringing")) call_record_in_chat(node, id, "missed", false);
}

asio::awaitable<void> call_connect_timeout(Link node, std::string id) {
  co_await sleep_for(kCallConnectLimit);
  if (call_is(*node, id, "connecting")) call_record_in_chat(node, id, "failed", true);
}

void call_connect_watchdog(const Link& node, const std::string& id) {
  spawn(node->executor, call_connect_timeout(node, id), "call connect watchdog");
}

}  // namespace korvel
