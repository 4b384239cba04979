// The calls feature's own parts: the current call of a device, the signalling of
// "korvel/call/1", and the live audio of a call over the media sessions of platform/moq.
//
// The call lock (CallsState::mu) guards the one current call. It is held only for a few
// field reads and writes: never across a wait, a network exchange, the chat write, an
// event, a toast, a journal or a log line, and never together with the chat lock. Every
// operation that names a call id acts only when the current call has exactly that id,
// so stale timers, late requests and double ends change nothing, and the first end of a
// call wins because it takes the record out.
//
// Threads: every function may be called from any worker; network work runs as tasks on
// the node's executor. Audio runs on the sound backend's threads (platform/audio).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/runtime.h"
#include "core/link/node.h"
#include "features/calls/calls.h"
#include "platform/audio/audio_io.h"
#include "platform/moq/session.h"

namespace korvel {

inline constexpr std::string_view kCallAlpn = "korvel/call/1";

// Limits of a call, counted on the node's clock.
inline constexpr std::chrono::seconds kCallSendLimit{15};
inline constexpr std::chrono::seconds kCallRingLimit{45};
inline constexpr std::chrono::seconds kCallMissedLimit{50};
inline constexpr std::chrono::seconds kCallConnectLimit{30};
inline constexpr std::chrono::seconds kCallDialLimit{30};
inline constexpr std::chrono::seconds kCallHangupLimit{3};
inline constexpr std::chrono::seconds kCallLostGrace{2};
// How long a connection of "korvel/call/1" may take to bring its stream and request.
inline constexpr std::chrono::seconds kCallRequestLimit{15};
// A call request is a few fields; a device of no contact is refused whatever it sends.
inline constexpr std::size_t kCallStrangerFrameMax = 4096;
// Codes beside the texts of a call's failures, for a page to say why in its own words:
// on the error of "comm_call" when its ring found no connection to the device within the
// limit; on the idle event when the callee's device ended the call "failed" while it rang
// (its microphone did not open) or while it connected (the media never came up).
inline constexpr std::string_view kCallCodeUnreachable = "unreachable";
inline constexpr std::string_view kCallCodePeerMic = "peer_mic";
inline constexpr std::string_view kCallCodePeerMedia = "peer_media";
// Media sessions admitted but not yet taken by the call's task.
inline constexpr size_t kCallIncomingMax = 4;

class CallPipeline;  // this side's microphone, published as the call's broadcast
class CallPlayer;    // playback of the other side's audio

// The live-media handles of a call, each optional, owned by the record.
struct CallMedia {
  std::shared_ptr<CallPipeline> pipeline;
  std::shared_ptr<CallPlayer> player;
  std::shared_ptr<moq::Session> session;
  std::shared_ptr<TaskSet> waiter;  // the callee's task that takes the caller's session
};

struct Call {
  std::string id;
  std::string contact;
  std::string nick;
  CallMedia media;
  std::string state;  // "ringing", "connecting", "active"
  std::string peer;   // the other device's id, 64 hex
  p2p::NodeAddr peer_address;
  uint64_t started = 0;
  uint64_t since = 0;
  bool out = false;
  bool muted = false;
  bool media_ok = false;
  // The caller's side: the callee's device took the ring, so it rings there now (until
  // then the caller waits for that device to answer at all).
  bool reached = false;
};

struct CallsState {
  std::mutex mu;  // the call lock
  std::optional<Call> call;
  // Where sound comes from and goes to (platform/audio); read at attach, tests change it
  // before a call.
  audio::AudioSettings audio;
  // This device's broadcasts.
  std::shared_ptr<moq::Origin> origin = std::make_shared<moq::Origin>();
  // Admitted media sessions, oldest first, bounded by kCallIncomingMax.
  std::mutex incoming_mu;
  std::deque<std::shared_ptr<moq::Session>> incoming;
  Notify incoming_wake;
};

CallsState& calls_state(LinkNode& node);

// ---- the record and its changes (call_state.cpp) -------------------------------------------

bool call_is(LinkNode& node, std::string_view id, std::string_view state);
void call_set_connecting(LinkNode& node, std::string_view id);
void call_set_reached(LinkNode& node, std::string_view id);
void call_set_answered(LinkNode& node, std::string_view id);
void call_allow_media(LinkNode& node, std::string_view id);
bool call_set_active(LinkNode& node, std::string_view id, std::shared_ptr<CallPlayer> player,
                     std::shared_ptr<moq::Session> session);
bool call_store_media(LinkNode& node, std::string_view id, std::shared_ptr<CallPipeline> pipeline);
bool call_media_allowed(LinkNode& node, std::string_view peer);
// CallsApi::current.
std::optional<CallSnapshot> call_snapshot(LinkNode& node);
// The idle form carries `code` beside "reason" when one is given.
nlohmann::json call_event_json(const Call* call, std::string_view reason, std::string_view code = {});
void call_set_state(LinkNode& node, std::string_view reason);
// Ends the call: record out, waiter stopped, tear-down started, chat line, toast,
// journal, idle event (with `code` beside its reason, when given).
void call_record_in_chat(const Link& node, std::string_view id, std::string_view outcome, bool tell_peer,
                         std::string_view code = {});
void call_cmd_hangup(const Link& node);
// Stealth mode came on: the current call ends as hung up here, without a word to the peer.
void call_end_for_stealth(const Link& node);
void call_cmd_mute(LinkNode& node, bool on);
asio::awaitable<void> call_ring_timeout(Link node, std::string id);
asio::awaitable<void> call_missed_timeout(Link node, std::string id);
asio::awaitable<void> call_connect_timeout(Link node, std::string id);
void call_connect_watchdog(const Link& node, const std::string& id);

// ---- signalling (call_server.cpp) ------------------------------------------------------------

// One request to a device and its answer, all within kCallSendLimit, which when it passes
// first fails with «собеседник не ответил за 15 с» (kTimeout), with kCallCodeUnreachable
// beside it when the connection itself had not stood by then; a connection refused before
// the limit fails with «собеседник не на связи или у него старая версия Korvel ({})»; an
// answer {"error": text} is a refusal (kRefused) with exactly that text.
asio::awaitable<Result<nlohmann::json>> call_send(Link node, p2p::NodeAddr address, nlohmann::json request);
std::shared_ptr<p2p::ProtocolHandler> make_call_handler(const Link& node);
// The answer to one request from `peer` (64 hex), by the serving rules.
nlohmann::json call_serve_request(const Link& node, const std::string& peer, const nlohmann::json& request);
// The "call" value as a serving device uses it: ASCII letters and digits, at most 64.
std::string call_filter_id(const nlohmann::json& request);

// ---- commands (call_commands.cpp) ------------------------------------------------------------

asio::awaitable<void> call_start(Link node, std::string contact_id);
asio::awaitable<void> call_cmd_answer(Link node, bool accept);

// ---- live media (call_media.cpp) -------------------------------------------------------------

// The broadcast name of a device in calls: "calls/" and its id.
std::string call_broadcast_name(std::string_view device_id);
// Starts this side's microphone broadcast and stores it; the error text on failure.
asio::awaitable<Result<void>> call_audio_pipeline(Link node, std::string id);
// The caller's media after an accepting answer.
asio::awaitable<void> call_media_start(Link node, std::string id);
// The callee's task taking the caller's session (started under the record).
void call_session_spawn(const Link& node, const std::string& id);
asio::awaitable<void> call_play_remote(Link node, std::string id, std::shared_ptr<moq::Session> session);
// Ends a call's media: the "hangup" when asked, then the session and the sound.
asio::awaitable<void> call_end_task(Link node, std::string id, std::string outcome, bool tell_peer,
                                    p2p::NodeAddr address, CallMedia media);
// Mutes or unmutes the published audio of a pipeline.
void call_pipeline_mute(CallPipeline& pipeline, bool on);
// Whether the pipeline's microphone runs through the echo canceller.
bool call_pipeline_cancels_echo(const CallPipeline& pipeline);
std::shared_ptr<p2p::ProtocolHandler> make_call_media_handler(const Link& node);

}  // namespace korvel
