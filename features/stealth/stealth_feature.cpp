// The command rows of stealth mode and the feature's registration on a node.
#include <cmath>
#include <utility>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/node.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "features/stealth/stealth_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

struct EnterArgs {
  bool share_location = false;
  static constexpr auto fields() { return std::tuple{arg::flag("share_location", false, &EnterArgs::share_location)}; }
};

struct RequestArgs {
  std::string to;
  static constexpr auto fields() { return std::tuple{arg::text("to", &RequestArgs::to)}; }
};

// A missing `allow` counts as a refusal. `pin` is optional so that an answer without a PIN stays
// distinct from one with an empty PIN.
struct AnswerArgs {
  std::string nonce;
  bool allow = false;
  std::optional<std::string> pin;
  static constexpr auto fields() {
    return std::tuple{arg::text("nonce", &AnswerArgs::nonce), arg::flag("allow", false, &AnswerArgs::allow),
                      arg::opt_text("pin", &AnswerArgs::pin)};
  }
};

struct LiftArgs {
  std::string id;
  std::string pin;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &LiftArgs::id), arg::text("pin", &LiftArgs::pin)};
  }
};

struct PinArgs {
  std::string pin;
  static constexpr auto fields() { return std::tuple{arg::text("pin", &PinArgs::pin)}; }
};

// Optional values keep a missing coordinate apart from 0.0, which is a real latitude and
// longitude.
struct LocationArgs {
  std::optional<double> lat;
  std::optional<double> lon;
  std::optional<double> acc;
  static constexpr auto fields() {
    return std::tuple{arg::opt_number("lat", &LocationArgs::lat), arg::opt_number("lon", &LocationArgs::lon),
                      arg::opt_number("acc", &LocationArgs::acc)};
  }
};

Status handle_enter(CommandCall& call, const EnterArgs& a) {
  Link node = TRY(command_node(call));
  return stealth_enable(node, a.share_location);
}

Status handle_state(CommandCall& call) {
  // Through the link's own view, which every kind of link answers.
  call.link->stealth_emit_state();
  return {};
}

// Writes to the output directly instead of through call.emit. Without an output the event is
// dropped and the command still succeeds.
Status handle_info(CommandCall& call) {
  Link node = TRY(command_node(call));
  // Its keys in the order built, which the sorted form of call.emit would not keep.
  if (call.state.output && *call.state.output) (*call.state.output)(json::dump_compact(stealth_info_event(*node)));
  return {};
}

// Runs within the command, so the outcome of the PIN entry is the command's own status, unlike the
// handlers that start a task.
Status handle_pin(CommandCall& call, const PinArgs& a) {
  Link node = TRY(command_node(call));
  return stealth_enter_pin(node, a.pin);
}

Status handle_asks(CommandCall& call) {
  Link node = TRY(command_node(call));
  stealth_asks_emit(*node);
  return {};
}

// The task's lambda owns copies of the node handle and the text, since `a` is only a reference to
// the caller's arguments. The returned status says nothing about how the request to the family
// ends.
Status handle_request(CommandCall& call, const RequestArgs& a) {
  Link node = TRY(command_node(call));
  std::string to = a.to;
  start_command_task(call.state, "stealth_request", [node, to]() { return stealth_ask_family(node, to); });
  return {};
}

// Everything the task needs is copied out of `a` first, as in handle_request. The nonce and the
// PIN are not checked here; both go unchanged to stealth_answer_ask.
Status handle_answer(CommandCall& call, const AnswerArgs& a) {
  Link node = TRY(command_node(call));
  std::string nonce = a.nonce;
  bool allow = a.allow;
  std::optional<std::string> pin = a.pin;
  start_command_task(call.state, "stealth_answer",
                     [node, nonce, allow, pin]() { return stealth_answer_ask(node, nonce, allow, pin); });
  return {};
}

// No check of the id or PIN happens here; stealth_lift_remote receives both inside the task.
Status handle_lift(CommandCall& call, const LiftArgs& a) {
  Link node = TRY(command_node(call));
  std::string id = a.id;
  std::string pin = a.pin;
  start_command_task(call.state, "stealth_lift", [node, id, pin]() { return stealth_lift_remote(node, id, pin); });
  return {};
}

// Both coordinates are required and tested before the node is fetched, so a call lacking one fails
// with kInvalid whatever the node's condition.
Status handle_location(CommandCall& call, const LocationArgs& a) {
  auto lat = a.lat;
  auto lon = a.lon;
  if (!lat || !lon) return fail(ErrorKind::kInvalid, "координаты");
  Link node = TRY(command_node(call));
  // Stays empty when no accuracy was given, which differs from an accuracy of 0: a missing `acc`
  // passes nothing on, while -5 passes 0.
  std::optional<uint64_t> acc;
  if (auto given = a.acc) acc = stealth_accuracy_metres(*given);
  return stealth_share_location(node, *lat, *lon, acc);
}

// In a typed row the argument struct and the handler are template arguments and have to match: the
// handler's second parameter is that struct. Commands without arguments use the plain form with an
// empty argument list.
std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      typed_row<EnterArgs, handle_enter>("stealth_enter", kBoth, kShort),
      {"stealth_info", kBoth, kShort, {}, handle_info},
      {"stealth_state", kStealth, kSilent, {}, handle_state},
      typed_row<RequestArgs, handle_request>("stealth_request", kStealth, kLong),
      {"stealth_asks", kStealth, kLong, {}, handle_asks},
      typed_row<AnswerArgs, handle_answer>("stealth_answer", kBoth, kLong),
      typed_row<LiftArgs, handle_lift>("stealth_lift", kBoth, kLong),
      typed_row<PinArgs, handle_pin>("stealth_pin", kStealth, kSilent),
      typed_row<LocationArgs, handle_location>("stealth_location", kStealth, kSilent),
  };
}

void watchdog_step(Link node) { stealth_exit_watchdog(node); }

// Takes the node by value so that the coroutine frame owns a handle; a reference could dangle once
// on_start has returned. The sleep comes first, so the first check runs kWatchdogEvery (10 s)
// after the start. Each step is awaited before the next sleep, so steps of one loop never overlap,
// and a step lasting 2 s puts the next one 12 s after it began.
asio::awaitable<void> watchdog_loop(Link node) {
  for (;;) {
    co_await sleep_for(kWatchdogEvery);
    co_await run_blocking(watchdog_step, node);
  }
}

void on_start(const Link& node) {
  spawn(node->executor, watchdog_loop(node), "stealth watchdog");
}

class PublishedTracks final : public StealthTracks {
 public:
  void emit_tracks(LinkNode& node) const override { stealth_emit_device_tracks(node); }
};

class StealthFeature final : public Feature {
 public:
  std::string_view name() const override { return "stealth"; }
  // The span points into a function-local static, built on the first call, so it remains valid
  // after the return and is shared by later calls.
  std::span<const CommandRow> command_rows() const override {
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  // Creates a fresh StealthState on each call, and the callbacks capture nothing but receive their
  // node as a parameter. The feature object thus holds no node's data; keep it that way, as its
  // methods are const.
  Status attach(FeatureSetup& setup) const override {
    setup.add_state(std::make_shared<StealthState>());
    stealth_register_kinds(setup);
    setup.subscribe<StealthStateWanted>([](const Link& node, const StealthStateWanted&) { stealth_emit_state(*node); });
    // Runs as a build step and registers nothing when the node has no family feature, so stealth
    // mode does not depend on one.
    setup.on_build(stealth_join_family);
    setup.publish<RelayedAskShow>(stealth_relayed_ask_show());
    setup.publish<StealthTracks>(std::make_shared<PublishedTracks>());
    setup.on_start(on_start);
    // Every "ping" of an own device is offered the family asks still pending here.
    setup.subscribe<PingArrived>([](const Link& node, const PingArrived& ping) { stealth_on_device_ping(node, ping.from); });
    return {};
  }
};

}  // namespace

std::shared_ptr<const Feature> stealth_feature() { return std::make_shared<StealthFeature>(); }

// NaN needs its own test, because every ordered comparison with it is false and it would otherwise
// reach the cast. For example, 12.9 gives 12 and 0.7 gives 0.
uint64_t stealth_accuracy_metres(double given) {
  if (std::isnan(given) || given <= 0) return 0;
  // The bound is 2^64, which a double holds exactly, whereas UINT64_MAX would be rounded up to it.
  // Casting a value this large to uint64_t is undefined behaviour, so it has to be caught before
  // the cast.
  if (given >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(given);
}

}  // namespace korvel
