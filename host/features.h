// The composition root: the features this build carries and the core options that bring
// them to the service (their command rows) and to link start (their per-node parts).
#pragma once

#include <string>
#include <vector>

#include "core/link/feature.h"
#include "core/link/link_start.h"
#include "core/service/service.h"

namespace korvel {

// Every feature of this build, in the order link start attaches them.
FeatureList host_features();

// The features' ALPNs in the order the router registers them, after the kernel's own
// "korvel/link/1"; the live media of calls follow them.
std::vector<std::string> host_protocol_order();

// Core options whose link starter carries `features` and whose command rows are the
// kernel's and theirs. `link` gives the other link start settings (tests set them).
CoreOptions host_core_options(LinkStartOptions link = {}, FeatureList features = host_features());

}  // namespace korvel
