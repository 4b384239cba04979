#include "core/service/launch.h"

#include "core/service/dispatch.h"

namespace korvel {
namespace {

Error link_not_started(const ServiceState& state) {
  return Error(ErrorKind::kClosed, link_starting_text(state, kLinkStartingLong));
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

}  // namespace korvel
