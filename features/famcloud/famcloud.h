// The family Cloud, the storage node's side: this device (a computer, server or NAS)
// grants Cloud space with a quota to family members, hands out the code by which their
// devices attach, and keeps what those devices send as objects it cannot read (they are
// sealed on the member's device, core/file_seal.h). The owner manages the grants through
// the home node's management requests of section "cloud"; member devices speak
// "korvel/famcloud/1" (wire form in famcloud_internal.h).
//
// Every function may be called from any worker thread; none holds a lock across a wait.
#pragma once

#include <memory>

#include "core/link/feature.h"

namespace korvel {

std::shared_ptr<const Feature> famcloud_feature();

inline constexpr std::string_view kFamcloudAlpn = "korvel/famcloud/1";

}  // namespace korvel
