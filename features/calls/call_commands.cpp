// The call commands, their rows and the feature's registration.
#include <fmt/format.h>

#include "base/codec.h"
#include "base/json.h"
#include "core/link/events.h"
#include "core/link/node_time.h"
#include "core/link/ui_events.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "features/calls/calls.h"
#include "features/calls/calls_internal.h"
#include "features/contacts/contacts.h"

namespace korvel {

using Json = nlohmann::json;

namespace {

// The checks and the new record of "comm_call"; the call id, or the failure text.
Result<std::pair<std::string, p2p::NodeAddr>> start_record(LinkNode& node, const std::string& contact_id) {
  Json contact = TRY(contact_get_writable(node, contact_id));
  auto address = p2p::Ticket::parse(json::text_or_empty(contact, "ticket"));
  if (!address) return fail(ErrorKind::kInvalid, "у контакта нет адреса");
  // Twelve bytes give an id of 24 hex characters. It is made before the lock, as are the contact
  // lookup and the ticket parse, so the lock covers only the check and the store.
  std::string id = hex_encode(node.env->random()->bytes(12));
  CallsState& s = calls_state(node);
  std::lock_guard lock(s.mu);
  // Checked under the same lock that stores the new call. Two "comm_call" commands at once
  // therefore cannot both find the place empty; the second gets this refusal.
  if (s.call) return fail(ErrorKind::kDenied, "уже идёт звонок — сначала завершите его");
  Call c;
  c.id = id;
  c.contact = contact_id;
  c.nick = json::text_or_empty(contact, "nick");
  c.state = "ringing";
  // The key as hex text, the form in which call_session_incoming compares a session's remote key
  // with the call's peer.
  c.peer = address->id.to_hex();
  c.peer_address = *address;
  c.started = link_now_ms(node);
  c.out = true;
  s.call = std::move(c);
  return std::pair<std::string, p2p::NodeAddr>(id, *address);
}

// A failure of a call's exchange: the text as it is, and beside it, when the failure has
// one, its code ({"about": "call", "code": …}), by which a page says why in its own words.
void emit_call_error(LinkNode& node, std::string text, const Error& e) {
  Json event{{"about", "call"}, {"text", std::move(text)}, {"type", "error"}};
  if (!e.code().empty()) event["code"] = e.code();
  emit_ui_event(node, std::move(event));
}

}  // namespace

// The caller's side: records the call, rings the peer and leaves a timer behind. Every wait can
// outlast the call, so later steps find it again by its id instead of keeping a reference into the
// state.
asio::awaitable<void> call_start(Link node, std::string contact_id) {
  // The node and the contact id are passed as arguments, so the blocking work owns its copies and
  // needs nothing from this frame.
  auto made = co_await run_blocking(
      [](Link n, std::string c) { return start_record(*n, c); }, node, contact_id);
  if (!made) {
    emit_error(*node, fmt::format("Звонок не удался: {}", made.error().message()));
    co_return;
  }
  auto [id, address] = std::move(*made);
  std::string nick;
  {
    CallsState& s = calls_state(*node);
    std::lock_guard lock(s.mu);
    // The call may have ended, or another may have begun, since start_record released the lock.
    // The nick then stays empty rather than being taken from a different call.
    if (s.call && s.call->id == id) nick = s.call->nick;
  }
  call_set_state(*node, "");
  node->env->journal("comm", fmt::format("Звонок «{}»", nick), "");
  Json ring{{"t", "ring"}, {"call", id}, {"video", false}};
  auto answer = co_await call_send(node, address, std::move(ring));
  if (!answer) {
    call_record_in_chat(node, id, "failed", false);
    emit_call_error(*node, fmt::format("Звонок не удался: {}", answer.error().message()), answer.error());
    co_return;
  }
  auto busy = answer->is_object() ? answer->find("busy") : answer->end();
  // Only the JSON value true counts as busy. An answer such as {"busy": 1}, or one that is no
  // object, lets the ringing go on.
  if (answer->is_object() && busy != answer->end() && *busy == true) {
    call_record_in_chat(node, id, "busy", false);
    co_return;
  }
  // The call may have been ended or answered while the ring was under way; only one still ringing
  // is marked as reached.
  if (call_is(*node, id, "ringing")) {
    call_set_reached(*node, id);
    call_set_state(*node, "");
  }
  // Spawned rather than awaited, so the command's task ends here while the timer runs on. It
  // carries the id to tell this call from a later one.
  spawn(node->executor, call_ring_timeout(node, id), "call ring timer");
}

// Answers the incoming call that is ringing, if there is one. The id and address are copied out
// under the lock, because the lock must not be held across the waits that follow.
asio::awaitable<void> call_cmd_answer(Link node, bool accept) {
  std::string id;
  p2p::NodeAddr peer;
  {
    CallsState& s = calls_state(*node);
    std::lock_guard lock(s.mu);
    // An outgoing call also has the state "ringing", so the direction is checked too; without that
    // a caller could answer its own call.
    if (s.call && !s.call->out && s.call->state == "ringing") {
      id = s.call->id;
      peer = s.call->peer_address;
    }
  }
  if (id.empty()) {
    emit_error(*node, "Звонок: входящего звонка нет");
    co_return;
  }
  if (!accept) {
    Json refuse{{"t", "answer"}, {"call", id}, {"accept", false}};
    (void)co_await call_send(node, peer, std::move(refuse));  // unsent, the caller's ring limit ends it there
    call_record_in_chat(node, id, "declined", false);
    co_return;
  }
  // The microphone opens before the yes is sent. If it fails, the caller gets a hangup with the
  // reason "failed" and is never told of an acceptance that cannot be kept.
  auto mic = co_await call_audio_pipeline(node, id);
  if (!mic) {
    Json hangup{{"t", "hangup"}, {"call", id}, {"reason", "failed"}};
    (void)co_await call_send(node, peer, std::move(hangup));  // unsent, the caller's ring limit ends it there
    call_record_in_chat(node, id, "failed", false);
    emit_error(*node, fmt::format("Звонок: микрофон не открылся: {}", mic.error().message()));
    co_return;
  }
  // Must come before the yes. It empties the queue of incoming sessions, and a caller that dials
  // at once on hearing the yes could otherwise have its session thrown away.
  call_session_spawn(node, id);
  call_set_answered(*node, id);
  call_set_state(*node, "");
  Json yes{{"t", "answer"}, {"call", id}, {"accept", true}};
  auto sent = co_await call_send(node, peer, std::move(yes));
  if (!sent) {
    call_record_in_chat(node, id, "failed", false);
    emit_call_error(*node, fmt::format("Звонок: {}", sent.error().message()), sent.error());
    co_return;
  }
  // Reached only once the yes has been delivered; the failure paths above have already recorded
  // how the call ended.
  call_connect_watchdog(node, id);
}

namespace {

struct CallArgs {
  // The contact's id, not a call's: it becomes the contact_id of call_start, which makes the
  // call's own id.
  std::string id;
  static constexpr auto fields() { return std::tuple{arg::text("id", &CallArgs::id)}; }
};
struct AnswerArgs {
  // False until set, so only an explicit true can lead to opening the microphone.
  bool accept = false;
  static constexpr auto fields() { return std::tuple{arg::flag("accept", false, &AnswerArgs::accept)}; }
};
struct MuteArgs {
  bool on = false;
  static constexpr auto fields() { return std::tuple{arg::flag("on", false, &MuteArgs::on)}; }
};

Status handle_call(CommandCall& call, const CallArgs& a) {
  Link node = TRY(command_node(call));
  // The lambda holds its own copies of the node and id, as the task outlives this handler and its
  // arguments. The returned success means only that the task was started; a call that fails later
  // is reported by an event.
  start_command_task(call.state, "comm_call", [node, id = a.id]() { return call_start(node, id); });
  return {};
}

Status handle_answer(CommandCall& call, const AnswerArgs& a) {
  Link node = TRY(command_node(call));
  start_command_task(call.state, "call_answer", [node, accept = a.accept]() { return call_cmd_answer(node, accept); });
  return {};
}

Status handle_hangup(CommandCall& call) {
  Link node = TRY(command_node(call));
  call_cmd_hangup(node);
  return {};
}

Status handle_mute(CommandCall& call, const MuteArgs& a) {
  Link node = TRY(command_node(call));
  call_cmd_mute(*node, a.on);
  return {};
}

Status handle_state(CommandCall& call) {
  Link node = TRY(command_node(call));
  call_set_state(*node, "");
  return {};
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      {"call_state", kBoth, kSilent, {}, handle_state},
      typed_row<AnswerArgs, handle_answer>("call_answer", kBoth, kShort),
      {"call_hangup", kBoth, kSilent, {}, handle_hangup},
      typed_row<MuteArgs, handle_mute>("call_mute", kBoth, kSilent),
      typed_row<CallArgs, handle_call>("comm_call", kBoth, kShort),
  };
}

class PublishedCalls final : public CallsApi {
 public:
  std::optional<CallSnapshot> current(LinkNode& node) const override { return call_snapshot(node); }
};

class CallsFeature final : public Feature {
 public:
  std::string_view name() const override { return "calls"; }
  std::span<const CommandRow> command_rows() const override {
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    auto state = std::make_shared<CallsState>();
    // Read once at attach; the capture and playback of later calls take their devices from this
    // stored copy.
    state->audio = audio::audio_settings_from_env();
    setup.add_state(state);
    setup.publish<CallsApi>(std::make_shared<PublishedCalls>());
    setup.add_protocol(FeatureProtocol{std::string(kCallAlpn), true, make_call_handler});
    // Live media stands outside the stealth gate, as the link and family protocols do.
    FeatureProtocol media{std::string(call_media_alpns().front()), false, make_call_media_handler};
    // The first name identifies the protocol and the others are added to it, so one handler
    // receives them all and closes those whose version it does not speak.
    for (std::string_view a : call_media_alpns().subspan(1)) media.more_alpns.emplace_back(a);
    setup.add_protocol(std::move(media));
    setup.subscribe<StealthChanged>([](const Link& node, const StealthChanged& changed) {
      // Only switching the mode on ends a call; switching it off needs nothing here.
      if (changed.on) call_end_for_stealth(node);
    });
    return {};
  }
};

}  // namespace

std::shared_ptr<const Feature> calls_feature() { return std::make_shared<CallsFeature>(); }

}  // namespace korvel
