// The live audio of a call: this side's microphone through the echo canceller into Opus
// frames of the call's broadcast, the media session between the two devices, and the
// other side's frames through our jitter buffer to the sound output.
//
// The broadcast of a device is "calls/<its id>" with the tracks "catalog.json" (one
// frame: {"audio":[{"track":"audio","codec":"opus","sample_rate":48000,"channels":1,
// "frame_ms":20}]}) and "audio" (one Opus packet of 20 ms per group, numbered in order).
#include <array>
#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "base/dropped.h"
#include "core/link/device_names.h"
#include "core/link/ui_events.h"
#include "features/calls/calls.h"
#include "features/calls/calls_internal.h"
#include "platform/audio/echo_canceller.h"
#include "platform/audio/jitter_buffer.h"
#include "platform/audio/opus_codec.h"

namespace korvel {

using Json = nlohmann::json;

namespace {

// Carries the sound of a call both ways between the audio devices and a media session. The caller
// enters through call_media_start and dials; the answering side opens its microphone first, then
// waits in call_session_incoming for a session that CallMediaHandler has queued. Both paths meet
// in call_play_remote, which starts playback and marks the call active, and call_end_task takes
// everything down. The call under s.mu may end during any wait, so steps check its id again before
// they attach anything to it. The echo canceller is shared: the player feeds it what is heard and
// the pipeline cleans the microphone with it.
constexpr std::string_view kAudioTrack = "audio";
// All of these are offered, but the handler serves only the one equal to moq::kAlpn and closes the
// others with code 2. The first entry serves as the protocol's main name at registration, so the
// order matters.
constexpr std::array<std::string_view, 15> kMediaAlpns = {
    "moq-lite-06", "moq-lite-05", "moq-lite-04", "moq-lite-03", "moql", "moqt-22", "moqt-21", "moqt-20",
    "moqt-19",     "moqt-18",     "moqt-17",     "moqt-16",     "moqt-15", "moq-00", "h3"};
// With a catalog that is missing each time, 30 s at 100 ms a pause allows at most about 300
// attempts.
constexpr auto kReadyPoll = std::chrono::milliseconds(100);
constexpr auto kReadyLimit = std::chrono::seconds(30);
// Packets waiting before playback starts, and at most (20 ms and 200 ms); the buffer
// grows by itself after a stall.
constexpr size_t kJitterTarget = 1;
constexpr size_t kJitterMax = 10;

std::string catalog_text() {
  return Json{{"audio", Json::array({Json{{"track", kAudioTrack},
                                          {"codec", "opus"},
                                          {"sample_rate", audio::kRate},
                                          {"channels", 1},
                                          {"frame_ms", 20}}})}}
      .dump();
}

// True when a catalog frame announces the audio track.
bool catalog_has_audio(const std::vector<uint8_t>& bytes) {
  // Parsing with exceptions off turns broken bytes into a discarded value, which is no object, so
  // a damaged catalog simply counts as one without audio.
  Json c = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!c.is_object() || !c.contains("audio") || !c["audio"].is_array()) return false;
  for (const auto& t : c["audio"]) {
    if (t.is_object() && t.value("track", "") == kAudioTrack) return true;
  }
  return false;
}

}  // namespace

// This side's microphone published into the call's broadcast.
class CallPipeline {
 public:
  // The capture callback holds a bare pointer to this object, so the stream has to be stopped
  // before the members it uses go away.
  ~CallPipeline() { stop(); }
  void stop() {
    if (capture) capture->stop();
  }
  // Runs on the capture thread. A short block is padded with silence and a long one cut to kBlock,
  // then samples gather until a frame of 20 ms is full: 960 samples at 48000 Hz. Were a block half
  // a frame, every second call would send a packet. At most one frame leaves per call, so pending
  // stays bounded only while kBlock does not exceed kFrame.
  void on_block(std::span<const int16_t> block) {
    std::array<int16_t, audio::kBlock> clean{};
    std::copy(block.begin(), block.begin() + std::min(block.size(), clean.size()), clean.begin());
    if (aec) aec->process(clean);
    pending.insert(pending.end(), clean.begin(), clean.end());
    if (pending.size() < audio::kFrame) return;
    std::vector<int16_t> frame(pending.begin(), pending.begin() + audio::kFrame);
    // Removed before the mute check, so speech from a muted stretch is discarded and cannot go out
    // after unmuting.
    pending.erase(pending.begin(), pending.begin() + audio::kFrame);
    // Muted: the microphone stops feeding the track; nothing is sent.
    if (muted) return;
    auto packet = encoder->encode(frame);
    // A frame that fails to encode, or encodes to nothing, is skipped and the next one starts
    // afresh.
    if (packet && !packet->empty()) track->write(std::move(*packet));
  }

  std::shared_ptr<moq::Broadcast> broadcast;
  std::shared_ptr<moq::Track> track;
  std::shared_ptr<audio::EchoCanceller> aec;
  std::unique_ptr<audio::OpusEncoder> encoder;
  std::vector<int16_t> pending;  // touched by the capture thread only
  std::atomic<bool> muted{false};
  std::unique_ptr<audio::Stream> capture;  // last: stopped first
};

// The other side's audio: frames from the subscription into the jitter buffer, played
// by the output's pace.
class CallPlayer {
 public:
  CallPlayer() : jitter(std::make_shared<audio::JitterBuffer>(kJitterTarget, kJitterMax)) {}
  // The reader stops first, then the output, whose callback uses this object through a bare
  // pointer.
  ~CallPlayer() {
    reader.cancel_all();
    if (output) output->stop();
  }
  // Runs on the output thread and must always deliver a block. At most one frame is added per
  // call, so it relies on the output asking for no more than a frame at a time; what is left over
  // stays in ready for the next block.
  void fill(std::span<int16_t> block) {
    if (ready.size() < block.size()) {
      std::vector<int16_t> pcm(audio::kFrame, 0);
      // With no packet waiting, or one that does not decode, the zeros prepared above are played:
      // a frame of silence instead of a stalled output.
      if (auto packet = jitter->pop()) {
        if (auto decoded = decoder->decode(*packet)) pcm = std::move(*decoded);
      }
      ready.insert(ready.end(), pcm.begin(), pcm.end());
    }
    std::copy(ready.begin(), ready.begin() + static_cast<long>(block.size()), block.begin());
    ready.erase(ready.begin(), ready.begin() + static_cast<long>(block.size()));
    // Hands the canceller exactly what is about to be heard, silence included, as the reference
    // for removing it from the microphone.
    if (aec) aec->far_end(block);
  }

  std::shared_ptr<audio::JitterBuffer> jitter;  // shared with the reading task
  std::unique_ptr<audio::OpusDecoder> decoder;
  std::shared_ptr<audio::EchoCanceller> aec;
  std::vector<int16_t> ready;  // touched by the output thread only
  TaskSet reader;
  std::unique_ptr<audio::Stream> output;  // last: stopped first
};

// Sets an atomic, because the capture thread reads it while commands change it. The stream stays
// open, so unmuting does not have to reopen the device.
void call_pipeline_mute(CallPipeline& pipeline, bool on) { pipeline.muted = on; }

bool call_pipeline_cancels_echo(const CallPipeline& pipeline) { return pipeline.aec != nullptr; }

std::span<const std::string_view> call_media_alpns() { return kMediaAlpns; }

std::string call_broadcast_name(std::string_view device_id) { return fmt::format("calls/{}", device_id); }

// Builds the sending side from the track to the microphone. The capture opens last because its
// callback may run at once and uses the track and the encoder without checking them. An early
// failure releases the partly built pipeline with p.
asio::awaitable<Result<void>> call_audio_pipeline(Link node, std::string id) {
  CallsState& s = calls_state(*node);
  auto p = std::make_shared<CallPipeline>();
  auto broadcast = s.origin->publish(call_broadcast_name(own_id(*node)));
  if (!broadcast) co_return fail(std::move(broadcast).error());
  p->broadcast = std::move(*broadcast);
  // Written before any audio exists, so a peer that polls for the catalog can take the broadcast
  // as ready.
  p->broadcast->track(std::string(moq::kCatalogTrack))->write([] {
    std::string c = catalog_text();
    return std::vector<uint8_t>(c.begin(), c.end());
  }());
  p->track = p->broadcast->track(std::string(kAudioTrack));
  auto encoder = audio::OpusEncoder::create();
  if (!encoder) co_return fail(std::move(encoder).error());
  p->encoder = std::move(*encoder);
  node->env->log("call: эхоподавление — шумоподавление true, выравнивание громкости true");
  // Without a canceller the call goes on; aec stays null, and on_block and the player both check
  // for that.
  auto aec = audio::EchoCanceller::create();
  if (!aec) {
    node->env->log(fmt::format("call: эхоподавление недоступно: {}", aec.error().message()));
  } else {
    p->aec = std::move(*aec);
    node->env->log("call: эхоподавление включено");
  }
  // A bare pointer on purpose: the pipeline owns the stream, and a shared pointer in the stream's
  // callback would form a cycle that keeps both alive.
  CallPipeline* raw = p.get();
  auto capture = audio::open_capture(s.audio.input, [raw](std::span<const int16_t> b) { raw->on_block(b); });
  if (!capture) co_return fail(std::move(capture).error());
  p->capture = std::move(*capture);
  // The call can end while the devices are being opened. The pipeline then has no call to belong
  // to, and the microphone is stopped here.
  if (!call_store_media(*node, id, p)) {
    p->stop();
    co_return fail(ErrorKind::kClosed, "звонок уже завершён");
  }
  co_return Result<void>{};
}

namespace {

void end_failed(const Link& node, const std::string& id) { call_record_in_chat(node, id, "failed", true); }

asio::awaitable<Result<std::shared_ptr<moq::Session>>> dial(Link node, p2p::NodeAddr address) {
  p2p::Endpoint endpoint = node->endpoint;
  auto conn = co_await endpoint.connect(std::move(address), std::string(moq::kAlpn));
  if (!conn) co_return fail(std::move(conn).error());
  co_return co_await moq::Session::connect(*conn, calls_state(*node).origin);
}

asio::awaitable<void> call_session_watch(Link node, std::string id, std::shared_ptr<moq::Session> session) {
  p2p::Connection conn = session->connection();
  // Only the connection is needed for watching; keeping the session would hold it alive for as
  // long as this task waits.
  session.reset();
  p2p::CloseReason why = co_await conn.closed();
  co_await sleep_for(kCallLostGrace);
  // A call that was ended during the grace pause is no longer "active", so it keeps the outcome it
  // was given and does not become "lost".
  if (call_is(*node, id, "active")) {
    node->env->log(fmt::format("call: соединение закрыто: {}", p2p::close_reason_text(why)));
    call_record_in_chat(node, id, "lost", false);
  }
}

// Subscribes to the catalog of `peer`'s broadcast until it announces the audio, polling
// while the broadcast is not there, at most until `deadline`.
asio::awaitable<Status> wait_catalog(std::shared_ptr<moq::Session> session, std::string broadcast,
                                     MonoTime deadline) {
  auto clock = clock_of(co_await asio::this_coro::executor);
  // What is returned if the deadline passes before any attempt has failed with an error of its
  // own.
  Error last = Error::make(ErrorKind::kTimeout, "каталог собеседника не пришёл");
  while (clock->mono_now() < deadline) {
    auto sub = co_await session->subscribe(broadcast, std::string(moq::kCatalogTrack));
    if (sub) {
      // Waits only for the time that is left, so a subscription that stays silent cannot stretch
      // the deadline.
      auto frame = co_await with_timeout((*sub)->next(), deadline - clock->mono_now());
      if (frame && catalog_has_audio(frame->bytes)) co_return Status{};
      if (!frame) last = frame.error();
    } else {
      last = sub.error();
      // A missing broadcast is expected while the peer is still setting up and is tried again; any
      // other refusal ends the wait at once.
      if (!sub.error().is(ErrorKind::kNotFound)) co_return fail(std::move(last));
    }
    co_await sleep_for(kReadyPoll);
  }
  co_return fail(std::move(last));
}

// Shares ownership of the subscription and the buffer, and so does not depend on the player's
// lifetime. It ends with the first failed read, which is also how the end of the track shows.
asio::awaitable<void> read_audio(std::shared_ptr<moq::Subscription> sub, std::shared_ptr<audio::JitterBuffer> jitter) {
  for (;;) {
    auto frame = co_await sub->next();
    if (!frame) co_return;
    // An oversized packet is dropped alone; the ones after it are still read.
    if (frame->bytes.size() > audio::kPacketMax) continue;
    // The group number gives the order, since each group carries a single packet.
    jitter->push(frame->group, std::move(frame->bytes));
  }
}

asio::awaitable<void> call_session_incoming(Link node, std::string id, std::string peer) {
  CallsState& s = calls_state(*node);
  std::shared_ptr<moq::Session> session;
  // The queue is looked at before each wait and again after it, because a wake-up does not say
  // whose session arrived. The lock is released before the wait, which lets the handler add one.
  while (!session) {
    std::shared_ptr<moq::Session> next;
    {
      std::lock_guard lock(s.incoming_mu);
      if (!s.incoming.empty()) {
        next = std::move(s.incoming.front());
        s.incoming.pop_front();
      }
    }
    if (!next) {
      co_await s.incoming_wake.wait();
      continue;
    }
    // Only the call's peer; others are dropped and so closed.
    if (next->remote().to_hex() == peer) session = std::move(next);
  }
  auto clock = clock_of(co_await asio::this_coro::executor);
  // Here a catalog that does not come ends the call, while the same wait in call_play_remote is
  // only a courtesy. On this path the second wait finds the audio already announced.
  Status ready = co_await wait_catalog(session, call_broadcast_name(peer), clock->mono_now() + kReadyLimit);
  if (!ready) {
    node->env->log(fmt::format("call: входящая сессия: {}", ready.error().message()));
    session->close(0, "failed");
    end_failed(node, id);
    co_return;
  }
  // The session's task is the call's waiter, which the end of the call stops: playing
  // runs on by itself.
  spawn(node->executor, call_play_remote(node, id, std::move(session)), "call play");
}

}  // namespace

// The caller's path: microphone, permission for media, dialling, playback. The address is copied
// under the lock, and a call that is already gone ends the task without a record.
asio::awaitable<void> call_media_start(Link node, std::string id) {
  p2p::NodeAddr address;
  bool found = false;
  {
    CallsState& s = calls_state(*node);
    std::lock_guard lock(s.mu);
    if (s.call && s.call->id == id) {
      address = s.call->peer_address;
      found = true;
    }
  }
  if (!found) co_return;
  auto mic = co_await call_audio_pipeline(node, id);
  if (!mic) {
    emit_toast(*node, fmt::format("Микрофон не открылся: {}", mic.error().message()));
    end_failed(node, id);
    co_return;
  }
  call_allow_media(*node, id);
  // One error covers both a failed dial and one that ran past kCallDialLimit, so both end the call
  // in the same way.
  auto session = co_await with_timeout(dial(node, address), kCallDialLimit);
  if (!session) {
    node->env->log(fmt::format("call: дозвон: {}", session.error().message()));
    end_failed(node, id);
    co_return;
  }
  co_await call_play_remote(node, id, std::move(*session));
}

void call_session_spawn(const Link& node, const std::string& id) {
  CallsState& s = calls_state(*node);
  std::string peer;
  {
    std::lock_guard lock(s.mu);
    if (!s.call || s.call->id != id) return;
    peer = s.call->peer;
  }
  {
    // Sessions left from an earlier call are not this call's.
    std::lock_guard lock(s.incoming_mu);
    s.incoming.clear();
  }
  auto waiter = std::make_shared<TaskSet>();
  waiter->spawn(node->executor, call_session_incoming(node, id, peer), "call incoming session");
  std::shared_ptr<TaskSet> older;
  bool kept = false;
  {
    // The lock was released while the waiter was made, so the call is checked again. If it has
    // ended meanwhile, kept stays false and the new waiter is cancelled below instead of waiting
    // for a call that no longer exists.
    std::lock_guard lock(s.mu);
    if (s.call && s.call->id == id) {
      older = std::move(s.call->media.waiter);
      s.call->media.waiter = waiter;
      kept = true;
    }
  }
  // The task it replaces is stopped, so only one takes the caller's session.
  if (older) older->cancel_all();
  if (!kept) waiter->cancel_all();
}

asio::awaitable<void> call_play_remote(Link node, std::string id, std::shared_ptr<moq::Session> session) {
  CallsState& s = calls_state(*node);
  std::string peer = session->remote().to_hex();
  auto clock = clock_of(co_await asio::this_coro::executor);
  // The other side's catalog announcing its audio is the readiness; after 30 s playback
  // is tried anyway.
  (void)co_await wait_catalog(session, call_broadcast_name(peer), clock->mono_now() + kReadyLimit);

  std::shared_ptr<audio::EchoCanceller> aec;
  {
    std::lock_guard lock(s.mu);
    // Takes the canceller of this call's own microphone; the two directions must share one for the
    // echo to be recognised. It may be null, and playback then works without it.
    if (s.call && s.call->id == id && s.call->media.pipeline) aec = s.call->media.pipeline->aec;
  }
  auto player = std::make_shared<CallPlayer>();
  player->aec = aec;
  auto decoder = audio::OpusDecoder::create();
  auto sub = co_await session->subscribe(call_broadcast_name(peer), std::string(kAudioTrack));
  // Starts as a failure, so a missing decoder or subscription takes the same branch as an output
  // that does not open. The call still becomes active then, with no player, and the microphone
  // goes on sending.
  Result<std::unique_ptr<audio::Stream>> output = fail(ErrorKind::kNotFound, "вывода звука нет");
  if (decoder && sub) {
    // Set before the output opens, as fill uses the decoder without checking it.
    player->decoder = std::move(*decoder);
    CallPlayer* raw = player.get();
    output = audio::open_playback(s.audio.output, [raw](std::span<int16_t> b) { raw->fill(b); });
  }
  if (output) {
    player->output = std::move(*output);
    player->reader.spawn(node->executor, read_audio(*sub, player->jitter), "call audio in");
  } else {
    node->env->log("call: звук собеседника не открылся (нет вывода звука?)");
    player.reset();
  }
  // False when the call ended during the waits above. The session is closed here, and the player
  // stops as its last owner goes.
  if (!call_set_active(*node, id, player, session)) {
    session->close(0, "no call");
    co_return;
  }
  call_set_state(*node, "");
  spawn(node->executor, call_session_watch(node, id, session), "call session watch");
}

// Owns the media it is given, so the teardown no longer depends on the call's record. The peer is
// told before the session closes; in the opposite order it could see the connection drop before it
// learns the reason.
asio::awaitable<void> call_end_task(Link node, std::string id, std::string outcome, bool tell_peer,
                                    p2p::NodeAddr address, CallMedia media) {
  // First of all, so that a session arriving during the hangup's wait is not taken up by a call
  // that is over.
  if (media.waiter) media.waiter->cancel_all();
  if (tell_peer) {
    Json hangup{{"t", "hangup"}, {"call", id}, {"reason", outcome}};
    drop_failure(*node->env,
                 co_await with_timeout(call_send(node, std::move(address), std::move(hangup)), kCallHangupLimit),
                 "звонок здесь закончен и без ответа другой стороны");
  }
  if (media.session) media.session->close(0, "call ended");
  media.player.reset();
  // Stopped explicitly, because another holder of the shared pointer could otherwise keep the
  // microphone open after the reset.
  if (media.pipeline) media.pipeline->stop();
  media.pipeline.reset();
  media.session.reset();
}

namespace {

class CallMediaHandler final : public p2p::ProtocolHandler {
 public:
  explicit CallMediaHandler(const Link& node) : node_(node) {}
  std::string debug_name() const override { return "CallMediaHandler"; }
  asio::awaitable<void> accept(p2p::Connection connection) override {
    Link node = node_.lock();
    if (!node) co_return;
    // Registered outside the link's stealth gate, so the mode is asked here, first.
    if (node->stealth_is_on()) {
      connection.close(1, "stealth");
      co_return;
    }
    // The proved key decides before any media byte is read.
    if (!call_media_allowed(*node, connection.remote_node_id().to_hex())) {
      connection.close(1, "no call");
      co_return;
    }
    // Asked after the permission check, so a device without a call is told "no call" whichever
    // version it offers.
    if (connection.alpn() != moq::kAlpn) {
      connection.close(2, "unsupported");
      co_return;
    }
    CallsState& s = calls_state(*node);
    auto session = co_await moq::Session::accept(connection, s.origin);
    if (!session) {
      node->env->log(fmt::format("call: входящая сессия: {}", session.error().message()));
      co_return;
    }
    {
      // The queue keeps the newest kCallIncomingMax sessions: one too many pushes out the oldest.
      // The waiter picks the right peer from among them.
      std::lock_guard lock(s.incoming_mu);
      s.incoming.push_back(std::move(*session));
      while (s.incoming.size() > kCallIncomingMax) s.incoming.pop_front();
    }
    s.incoming_wake.notify_one();
  }

 private:
  // Weak, so the handler does not keep the node alive; accept does nothing once the node is gone.
  std::weak_ptr<LinkNode> node_;
};

}  // namespace

std::shared_ptr<p2p::ProtocolHandler> make_call_media_handler(const Link& node) {
  return std::make_shared<CallMediaHandler>(node);
}

}  // namespace korvel
