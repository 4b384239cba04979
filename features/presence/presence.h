// The presence feature: which devices of the contacts are on line and how good each is
// as a delivery target, what this device tells the contacts' devices about itself, the
// views of a contact's devices ("comm_devices") and the diagnosis of the delivery chain
// to one contact ("comm_diag").
//
// A status record (PresenceStatus) is a JSON object with keys in byte order: "active"
// (the user is at this device), "battery" (0-100, only with a battery reading),
// "charging", "link" ("wired", "wifi", "cellular", "unknown"), "pri" (1-5, higher is
// better) and "v" (the program's version). An active family member (a family contact
// whose person key is an active member's) gets it whole, with "pri" 5 while its user is
// at the device; every other contact gets only "pri" and "v"; in stealth mode nobody
// gets one. It travels in the chat request {"t":"here","st":…} and in its answer
// {"ok":true,"st":…}.
//
// The tables live in the feature's state on the node, in memory only, each behind a
// lock of its own that is held only for a copy or a look-up and never together with
// another: the presence table (contact device id -> the last accepted status, when it
// was last heard and when it last sent a "here" of its own), the contacts whose views
// were asked for or heard, the last view sent per contact, the probe throttle, the last
// announced status and the family key cache (60 s).
//
// Fills delivery's PostmanPresenceApi and the chat's ChatPresenceApi; the presence task
// (every 30 s) runs on the postman's runtime.
//
// Threads: every function may be called from any worker or blocking-pool thread.
#pragma once

#include <memory>

#include "core/link/feature.h"

namespace korvel {

std::shared_ptr<const Feature> presence_feature();

}  // namespace korvel
