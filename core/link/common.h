// Forwards to the headers the link's small node services now live in, until every
// includer names the ones it uses.
#pragma once

#include "core/link/device_connect.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/file_names.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/ui_events.h"
