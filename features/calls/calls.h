// Voice calls with contacts: the signalling of "korvel/call/1" (ring, answer, hang-up),
// the one current call of a device with its timers and its line in the contact's chat,
// and the live audio of a call over a media session between the two devices.
//
// Threads: every function and method below may be called from any thread. The feature's
// own work runs as tasks on the node's executor and holds no lock of its own across a
// wait, an event or another feature's call.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/link/feature.h"

namespace korvel {

class LinkNode;

std::shared_ptr<const Feature> calls_feature();

// The current call as the other features of the node may see it.
struct CallSnapshot {
  // Whether the call's audio processing cancels echo; none while the call has no audio
  // processing (its microphone not started yet, or the canceller failed to start).
  std::optional<bool> echo_cancel;
  bool muted = false;
};

// What this feature offers the other features of its node (LinkNode::published).
class CallsApi {
 public:
  virtual ~CallsApi() = default;
  // The one current call, whatever its state, or nothing while there is none. Takes the
  // call lock for the copy only.
  virtual std::optional<CallSnapshot> current(LinkNode& node) const = 0;
};

// The ALPNs of live media that one handler serves, newest first: the first is the
// dialect this build speaks; the others are closed with code 2 "unsupported".
std::span<const std::string_view> call_media_alpns();

}  // namespace korvel
