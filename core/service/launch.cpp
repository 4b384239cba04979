#include "core/service/launch.h"

#include <nlohmann/json.hpp>

#include "core/service/command_handlers.h"
#include "core/service/dispatch.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

Error link_not_started(const ServiceState& state) {
  return Error(ErrorKind::kClosed, link_starting_text(state, kLinkStartingLong));
}

void emit_unsupported(const SharedSink& output, std::string_view name) {
  service_emit(output, Json{{"type", "error"}, {"text", unsupported_command(name).message()}});
}

// A task that waits for the link, then runs the step that this build does not carry yet,
// or the time-out action when the link never came.
void start_waiting_task(const CommandCall& call, std::function<void()> on_timeout) {
  auto slot = call.state.link_slot;
  auto output = call.state.output;
  auto policy = call.state.link_wait;
  std::string name(call.name);
  start_command_task(call.state, name + " task",
                     [slot, output, policy, name, on_timeout]() -> asio::awaitable<void> {
                       auto link = co_await link_wait(slot, policy);
                       if (!link) {
                         if (on_timeout) on_timeout();
                         co_return;
                       }
                       emit_unsupported(output, name);
                     });
}

}  // namespace

Status with_link(const ServiceState& state, std::string name, LinkTask work) {
  auto link = service_link(state.link_slot);
  if (!link) return fail(link_not_started(state));
  spawn(state.tasks, [work = std::move(work), link]() { return work(link); }, std::move(name));
  return {};
}

Status with_link_direct(const ServiceState& state, const std::function<void(LinkControl&)>& op) {
  auto link = service_link(state.link_slot);
  if (!link) return fail(link_not_started(state));
  op(*link);
  return {};
}

asio::awaitable<std::shared_ptr<LinkControl>> link_wait(SharedLinkSlot slot, LinkWaitPolicy policy) {
  for (uint32_t tries = 0; tries < policy.tries; ++tries) {
    if (tries > 0) co_await sleep_for(policy.interval);
    if (auto link = service_link(slot)) co_return link;
  }
  co_return nullptr;
}

void start_command_task(const ServiceState& state, std::string name,
                        std::function<asio::awaitable<void>()> make_task) {
  spawn(state.tasks, std::move(make_task), std::move(name));
}

// The short tasks that wait for the link themselves.

Status cmd_wake_token(CommandCall& call) {
  // Without the link the token is simply not registered this time.
  start_waiting_task(call, nullptr);
  return {};
}

Status cmd_tabs_sets(CommandCall& call) {
  auto output = call.state.output;
  std::string for_text = call.args.text(kArgFor);
  start_waiting_task(call, [output, for_text] {
    service_emit(output, Json{{"type", "tabs"},
                              {"kind", "sets"},
                              {"for", for_text},
                              {"from", "none"},
                              {"sets", Json::array()}});
  });
  return {};
}

Status cmd_tabs_pull(CommandCall& call) {
  auto output = call.state.output;
  start_waiting_task(call, [output] {
    service_emit(output, Json{{"type", "tabs"}, {"kind", "set"}, {"from", "none"}});
  });
  return {};
}

}  // namespace korvel
