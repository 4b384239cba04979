// The command side of folder imports (see import_run.h).
//
// Threads: the adapters run on the service's dispatcher thread and spawn the imports;
// they block on nothing.
#pragma once

#include <memory>

#include "base/error.h"
#include "features/cloud/import_run.h"

namespace korvel {

class LinkNode;
struct CommandCall;

// The imports' world on a node: saving into this device's vault, the free space of the
// Cloud folder's disk (else the data directory's), the journal and the user interface.
ImportWorld import_world(const std::shared_ptr<LinkNode>& node);

// "device_scan" with "op" "scan", "start" (with "dirs"), "stop", or anything else for
// the current state. Before the link exists it does nothing at all.
Status handle_device_scan(CommandCall& call);

}  // namespace korvel
