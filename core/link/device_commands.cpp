#include "core/link/device_commands.h"

#include <memory>
#include <utility>

#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/link/devices.h"
#include "core/link/node.h"
#include "core/link/pairing.h"
#include "core/link/screen.h"

namespace korvel {
namespace {

Result<Link> node_of(const CommandCall& call) {
  Link node = link_node_of(call.link);
  if (!node) return fail(unsupported_command(call.name));
  return node;
}

asio::awaitable<void> remove_task_of(std::shared_ptr<LinkControl> control, std::string id) {
  Link node = link_node_of(control);
  if (!node) co_return;
  co_await device_remove_task(node, std::move(id));
}

}  // namespace

Status cmd_link_ping(CommandCall& call) {
  Link node = TRY(node_of(call));
  node->connector_wake.notify_one();
  return {};
}

Status cmd_link_qr(CommandCall& call) {
  Link node = TRY(node_of(call));
  start_command_task(call.state, "link_qr", [node]() { return pair_qr_task(node); });
  return {};
}

Status cmd_link_remove(CommandCall& call) {
  if (call.link) TRY(node_of(call));
  std::string id = call.args.text("id");
  return with_link(call.state, "link_remove", [id](std::shared_ptr<LinkControl> control) {
    return remove_task_of(std::move(control), id);
  });
}

Status cmd_ui_active(CommandCall& call) {
  Link node = TRY(node_of(call));
  set_app_on_screen(node, call.args.flag("active"), call.args.flag("system"));
  return {};
}

Status cmd_ui_focus(CommandCall& call) {
  Link node = TRY(node_of(call));
  set_window_focus(node, call.args.flag("focused"));
  return {};
}

Status cmd_app_resume(CommandCall& call) {
  Link node = TRY(node_of(call));
  on_app_resume(node, call.args.count("away_ms"), call.args.flag("busy"));
  return {};
}

Status start_pairing(CommandCall& call, std::string text) {
  Link node = TRY(node_of(call));
  start_command_task(call.state, "pair", [node, text]() { return pair_by_ticket(node, text); });
  return {};
}

}  // namespace korvel
