// Which remote nodes the endpoint lets in past its caps for strangers (the endpoint's
// EndpointLimits): paired own devices that are not removed, and the ids the features list
// (contacts, family members' devices). A stranger's ids cost nothing, so without this one
// stranger could fill every connection slot and lock the user's own devices out.
//
// Threading: link_knows runs on the endpoint's I/O thread for every accepted connection.
// The features' lists are read again only when an id is not found and the last reading is
// older than kKnownReadEvery, with no lock held while they are read.
#pragma once

#include <chrono>
#include <string_view>

#include "core/link/node.h"

namespace korvel {

inline constexpr std::chrono::seconds kKnownReadEvery{1};

bool link_knows(LinkNode& node, std::string_view id);

// Sets the node's endpoint to ask link_knows (through a weak handle of the node).
void link_admission_install(const Link& node);

}  // namespace korvel
