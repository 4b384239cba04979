// The update feature: a background task that finds a newer version in the signed
// manifest of the update server, downloads this build's artefact with resumption,
// proves its size and BLAKE3 hash, and installs it on request or automatically.
//
// The badges read the update state through the source it publishes for them
// (NotifyUpdateSource, features/notify/notify_ports.h); it is absent from a node whose
// build carries no update feature.
//
// Threads: the source's state_json may be called from any thread; it takes the feature's
// state locks only to copy the state and never waits. The check, download and install
// run as one task per node at a time.
#pragma once

#include <memory>

namespace korvel {

class Feature;
class LinkNode;

std::shared_ptr<const Feature> update_feature();

}  // namespace korvel
