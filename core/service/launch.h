// Starting command work that needs the link: the link-bound launcher, the bounded wait
// for the link of tasks started before it exists, and the short command tasks.
//
// Every task runs detached on the runtime's workers with its own copies of what it needs
// (the node or the link slot, its arguments, the output callback), never ServiceState;
// nobody waits for it or cancels it, and it reports only by events.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "core/service/service.h"

namespace korvel {

struct CommandCall;

// The work of a launched command, with the node it runs against.
using LinkTask = std::function<asio::awaitable<void>(std::shared_ptr<LinkControl> link)>;

// Starts `work` as a detached task named `name` when the link has started; otherwise
// fails with «связь ещё запускается — попробуйте через пару секунд» and starts nothing.
Status with_link(const ServiceState& state, std::string name, LinkTask work);

// Calls `op` with the node at once when the link has started; otherwise the same refusal.
Status with_link_direct(const ServiceState& state, const std::function<void(LinkControl&)>& op);

// Looks at the slot up to `policy.tries` times, `policy.interval` apart (the first look at
// once); the node, or nullptr when the tries ran out.
asio::awaitable<std::shared_ptr<LinkControl>> link_wait(SharedLinkSlot slot, LinkWaitPolicy policy);

// Starts a detached task on the state's workers.
void start_command_task(const ServiceState& state, std::string name,
                        std::function<asio::awaitable<void>()> make_task);

}  // namespace korvel
