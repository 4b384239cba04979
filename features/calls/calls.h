// Voice calls with contacts: the signalling of "korvel/call/1" (ring, answer, hang-up),
// the one current call of a device with its timers and its line in the contact's chat,
// and the live audio of a call over a media session between the two devices.
//
// Threads: both functions below may be called from any thread. The feature's own work
// runs as tasks on the node's executor and holds no lock of its own across a wait, an
// event or another feature's call.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "core/link/feature.h"

namespace korvel {

std::shared_ptr<const Feature> calls_feature();

// The ALPNs of live media that one handler serves, newest first: the first is the
// dialect this build speaks; the others are closed with code 2 "unsupported".
std::span<const std::string_view> call_media_alpns();

}  // namespace korvel
