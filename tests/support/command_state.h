// A ServiceState wired to one started test device, for tests that dispatch commands as
// the service does against a real node.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/runtime.h"
#include "core/service/service.h"
#include "tests/support/command_index.h"
#include "tests/support/link_harness.h"

namespace korvel::testing {

// Points `state` at `dev`: its node in the link slot, the host's rows, command tasks on
// `tasks`, and what the dispatcher itself emits into `answers`.
inline void command_state_for(ServiceState& state, TestDevice& dev, Executor tasks, std::shared_ptr<EventLog> answers) {
  state.data_dir = dev.dir.path() / "core";
  state.output = make_sink([log = std::move(answers)](std::string text) { log->add(std::move(text)); });
  state.link_slot = std::make_shared<LinkSlot>();
  state.link_slot->set(dev.node);
  state.name_cell = dev.name;
  state.tasks = std::move(tasks);
  state.commands = host_command_index();
}

}  // namespace korvel::testing
