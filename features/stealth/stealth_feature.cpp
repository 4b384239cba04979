// The command rows of stealth mode and the feature's registration on a node.
#include <cmath>
#include <utility>

#include "base/json.h"
#include "base/runtime.h"
#include "core/diag.h"
#include "core/link/common.h"
#include "core/link/node.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "features/stealth/stealth_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kArgShare = "share_location";
constexpr std::string_view kArgTo = "to";
constexpr std::string_view kArgNonce = "nonce";
constexpr std::string_view kArgAllow = "allow";
constexpr std::string_view kArgPin = "pin";
constexpr std::string_view kArgId = "id";
constexpr std::string_view kArgLat = "lat";
constexpr std::string_view kArgLon = "lon";
constexpr std::string_view kArgAcc = "acc";

Status handle_enter(CommandCall& call) {
  Link node = TRY(command_node(call));
  return stealth_enable(node, call.args.flag(kArgShare));
}

Status handle_state(CommandCall& call) {
  // Through the link's own view, which every kind of link answers.
  call.link->stealth_emit_state();
  return {};
}

Status handle_info(CommandCall& call) {
  Link node = TRY(command_node(call));
  call.emit(stealth_info_event(*node));
  return {};
}

Status handle_pin(CommandCall& call) {
  Link node = TRY(command_node(call));
  return stealth_enter_pin(node, call.args.text(kArgPin));
}

Status handle_asks(CommandCall& call) {
  Link node = TRY(command_node(call));
  stealth_asks_emit(*node);
  return {};
}

Status handle_request(CommandCall& call) {
  Link node = TRY(command_node(call));
  std::string to = call.args.text(kArgTo);
  start_command_task(call.state, "stealth_request", [node, to]() { return stealth_ask_family(node, to); });
  return {};
}

Status handle_answer(CommandCall& call) {
  Link node = TRY(command_node(call));
  std::string nonce = call.args.text(kArgNonce);
  bool allow = call.args.flag(kArgAllow);
  std::optional<std::string> pin = call.args.opt_text(kArgPin);
  start_command_task(call.state, "stealth_answer",
                     [node, nonce, allow, pin]() { return stealth_answer_ask(node, nonce, allow, pin); });
  return {};
}

Status handle_lift(CommandCall& call) {
  Link node = TRY(command_node(call));
  std::string id = call.args.text(kArgId);
  std::string pin = call.args.text(kArgPin);
  start_command_task(call.state, "stealth_lift", [node, id, pin]() { return stealth_lift_remote(node, id, pin); });
  return {};
}

Status handle_location(CommandCall& call) {
  auto lat = call.args.opt_number(kArgLat);
  auto lon = call.args.opt_number(kArgLon);
  if (!lat || !lon) return fail(ErrorKind::kInvalid, "координаты");
  Link node = TRY(command_node(call));
  std::optional<uint64_t> acc;
  if (auto a = call.args.opt_number(kArgAcc); a && std::isfinite(*a)) {
    acc = *a <= 0 ? 0 : *a >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(std::llround(*a));
  }
  return stealth_share_location(node, *lat, *lon, acc);
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      {"stealth_enter", kBoth, kShort, {F(kArgShare, false)}, handle_enter},
      {"stealth_info", kBoth, kShort, {}, handle_info},
      {"stealth_state", kStealth, kSilent, {}, handle_state},
      {"stealth_request", kStealth, kLong, {T(kArgTo)}, handle_request},
      {"stealth_asks", kStealth, kLong, {}, handle_asks},
      {"stealth_answer", kBoth, kLong, {T(kArgNonce), F(kArgAllow, false), OT(kArgPin)}, handle_answer},
      {"stealth_lift", kBoth, kLong, {T(kArgId), T(kArgPin)}, handle_lift},
      {"stealth_pin", kStealth, kSilent, {T(kArgPin)}, handle_pin},
      {"stealth_location", kStealth, kSilent, {NUM(kArgLat), NUM(kArgLon), NUM(kArgAcc)}, handle_location},
  };
}

void watchdog_step(Link node) { stealth_exit_watchdog(node); }

asio::awaitable<void> watchdog_loop(Link node) {
  for (;;) {
    co_await sleep_for(kWatchdogEvery);
    co_await run_blocking(watchdog_step, node);
  }
}

void on_start(const Link& node) {
  spawn(node->executor, watchdog_loop(node), "stealth watchdog");
}

class StealthFeature final : public Feature {
 public:
  std::string_view name() const override { return "stealth"; }
  std::span<const CommandRow> command_rows() const override {
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    setup.add_state(std::make_shared<StealthState>());
    stealth_register_kinds(setup);
    setup.on_build([](const Link& node) {
      node->update_hooks([](LinkHooks& h) { h.stealth_emit_state = [](const Link& n) { stealth_emit_state(*n); }; });
    });
    setup.on_build(stealth_join_family);
    setup.on_start(on_start);
    // Every "ping" of an own device is offered the family asks still pending here.
    setup.subscribe<PingArrived>([](const Link& node, const PingArrived& ping) { stealth_on_device_ping(node, ping.from); });
    return {};
  }
};

}  // namespace

std::shared_ptr<const Feature> stealth_feature() { return std::make_shared<StealthFeature>(); }

}  // namespace korvel
