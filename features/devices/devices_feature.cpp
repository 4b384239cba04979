// The command rows of the devices feature, its request kinds and its registration.
#include <time.h>

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_record.h"
#include "core/link/own_request.h"
#include "core/link/ui_events.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "features/chat_files/chat_files.h"
#include "features/devices/devices_internal.h"
#include "features/notify/notify_ports.h"
#include "features/stealth/stealth.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// The default given to arg::flag repeats the member's initialiser, here and in the structs below;
// change both together. The quoted names are the argument keys of the command.
struct ScreenArgs {
  bool on = true, unlocked = true, app = false;
  static constexpr auto fields() {
    return std::tuple{arg::flag("on", true, &ScreenArgs::on), arg::flag("unlocked", true, &ScreenArgs::unlocked),
                      arg::flag("app", false, &ScreenArgs::app)};
  }
};
struct PowerEventArgs {
  std::string ev;
  static constexpr auto fields() { return std::tuple{arg::text("ev", &PowerEventArgs::ev)}; }
};
struct DeviceStateArgs {
  // Left out, it reports that there is no battery, and is not read as "unchanged".
  std::optional<uint64_t> battery;
  bool charging = false;
  // Left out, the link kind reported earlier stays as it is.
  std::optional<std::string> link;
  static constexpr auto fields() {
    return std::tuple{arg::opt_count("battery", &DeviceStateArgs::battery),
                      arg::flag("charging", false, &DeviceStateArgs::charging),
                      arg::opt_text("link", &DeviceStateArgs::link)};
  }
};
struct LinkKindArgs {
  std::string id, kind;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &LinkKindArgs::id), arg::text("kind", &LinkKindArgs::kind)};
  }
};
struct DevSendArgs {
  std::string contact, text;
  static constexpr auto fields() {
    return std::tuple{arg::text("contact", &DevSendArgs::contact), arg::text("text", &DevSendArgs::text)};
  }
};
struct DeviceIdArgs {
  std::string id;
  static constexpr auto fields() { return std::tuple{arg::text("id", &DeviceIdArgs::id)}; }
};
struct PlaceSetArgs {
  std::string id, country;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &PlaceSetArgs::id), arg::text("country", &PlaceSetArgs::country)};
  }
};
struct LanSetArgs {
  std::string net, kind, name;
  static constexpr auto fields() {
    return std::tuple{arg::text("net", &LanSetArgs::net), arg::text("kind", &LanSetArgs::kind),
                      arg::text("name", &LanSetArgs::name)};
  }
};

constexpr std::chrono::seconds kKindRequestLimit{20};

// Without a running link the call does nothing and still succeeds, as do power_event, live_pulse
// and dev_probe. Commands that go through command_node hand its error back instead.
Status cmd_screen(CommandCall& call, const ScreenArgs& a) {
  if (Link node = link_node_of(call.link)) live_set_screen(*node, a.on, a.unlocked, a.app);
  return {};
}

Status cmd_power_event(CommandCall& call, const PowerEventArgs& a) {
  Link node = link_node_of(call.link);
  if (!node) return {};
  // The event is handled in a task of its own, so the command returns at once and its status says
  // nothing about the outcome.
  spawn(node->executor, live_local_event(node, a.ev), "power_event");
  return {};
}

Status cmd_live_pulse(CommandCall& call) {
  Link node = link_node_of(call.link);
  if (node) spawn(node->executor, live_pulse_task(node), "live_pulse");
  return {};
}

// Hands the early report to the node once the link has started, then refreshes the own
// record; ends with the core otherwise.
asio::awaitable<void> early_report_task(std::shared_ptr<EarlyDeviceReport> early, SharedLinkSlot slot,
                                        LinkWaitPolicy policy) {
  std::shared_ptr<LinkControl> link;
  while (!link) link = co_await link_wait(slot, policy);
  Link node = link_node_of(link);
  // The report is moved into the node's state before the own record is refreshed, so that the
  // record is built from the values the user interface sent early.
  if (node) device_report_take(early->report, devices_state(*node).report);
  early->waiting.store(false);
  if (node) refresh_own_record(node);
}

// Before the link starts the report is kept in the core's slots; only the own record's
// refresh waits for the node.
Status cmd_device_state(CommandCall& call, const DeviceStateArgs& a) {
  Link node = link_node_of(call.link);
  std::shared_ptr<EarlyDeviceReport> early = call.state.slots->get<EarlyDeviceReport>();
  if (!node) {
    if (a.link) report_link(early->report, *a.link);
    // Reported on every call, unlike the link: a call without a battery value passes false and 0
    // here.
    report_battery(early->report, a.battery.has_value(), a.battery.value_or(0), a.charging);
    // Only the first early call starts a waiting task. Three calls before the link starts write
    // into the same early report and leave one task to hand it over.
    if (!early->waiting.exchange(true)) {
      // Everything the task needs is captured by value or shared pointer, because the call is gone
      // by the time the link starts.
      start_command_task(call.state, "device_state", [early, slot = call.state.link_slot, policy = call.state.link_wait] {
        return early_report_task(early, slot, policy);
      });
    }
    return {};
  }
  // An earlier report still on its way goes first, so that it never lands over this one.
  DeviceReport& report = devices_state(*node).report;
  device_report_take(early->report, report);
  if (a.link) report_link(report, *a.link);
  report_battery(report, a.battery.has_value(), a.battery.value_or(0), a.charging);
  // Comes after both parts of the report are stored, so one refresh covers link and battery.
  refresh_own_record(node);
  return {};
}

// Asks another own device to change its kind. This device is turned away before any request is
// made, since its own kind is detected automatically.
asio::awaitable<void> link_kind_task(Link node, std::string id, std::string kind) {
  if (id == own_id(*node)) {
    emit_error(*node, "Тип не сменён: тип устройства определяется автоматически");
    co_return;
  }
  Json request{{"t", "kind"}, {"kind", kind}};
  // Only a failure, which includes no answer within the limit, is told to the user from here. The
  // content of a good answer is not used.
  auto answer = co_await own_device_request_within(node, id, std::move(request), kKindRequestLimit);
  if (!answer) emit_error(*node, fmt::format("Тип не сменён: {}", answer.error().long_text()));
}

Status cmd_link_kind(CommandCall& call, const LinkKindArgs& a) {
  Link node = TRY(command_node(call));
  // The arguments are copied into the task, because the reference to them need not outlive this
  // command. The returned status covers only the start; a failure of the task arrives later as an
  // event.
  start_command_task(call.state, "link_kind",
                     [node, id = a.id, kind = a.kind]() { return link_kind_task(node, id, kind); });
  return {};
}

asio::awaitable<void> dev_report_task(Link node) {
  std::string report = co_await devlog_report(node);
  emit_ui_event(*node, Json{{"type", "dev_report"}, {"text", std::move(report)}});
}

Status cmd_dev_report(CommandCall& call) {
  Link node = TRY(command_node(call));
  start_command_task(call.state, "dev_report", [node]() { return dev_report_task(node); });
  return {};
}

// Text made only of Unicode spaces counts as blank, so devlog_send_task then builds the report
// itself.
bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

std::string file_stamp(uint64_t now_ms) {
  // time_t counts seconds, so the milliseconds are cut off: 1999 becomes 1.
  time_t t = static_cast<time_t>(now_ms / 1000);
  tm local{};
  // Fills the caller's own tm and not a shared one, so tasks on different threads do not overwrite
  // each other's time. The stamp is in local time.
  localtime_r(&t, &local);
  std::array<char, 32> buf{};
  // The result is 15 characters for a four-digit year, well within the buffer. strftime returns 0
  // if it does not fit, which would give an empty stamp.
  size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d-%H%M", &local);
  return std::string(buf.data(), n);
}

// Sends a file into the chat with a contact through the chat-files feature.
asio::awaitable<Status> send_to_chat(Link node, std::string contact, std::filesystem::path file) {
  const auto* files = node->published<ChatFilesSendApi>();
  // The chat-files port is looked up at each send, and its absence becomes an ordinary error that
  // ends up in the "dev_sent" event.
  if (!files) co_return fail(ErrorKind::kUnsupported, "отправка файлов в чат ещё не поддерживается в этой сборке");
  Json caption = Json::object();
  caption["text"] = "Журнал для разработчика";
  co_return co_await files->send(node, std::move(contact), std::move(file), std::move(caption));
}

// Every failure is kept in result and not returned early, so the closing "dev_sent" event goes out
// on each of these paths and the user interface is not left waiting.
asio::awaitable<void> devlog_send_task(Link node, std::string contact, std::string text) {
  std::string content;
  if (blank(text)) {
    content = co_await devlog_report(node);
  } else {
    // Text that came with the command has not been through the report builder, so codes and keys
    // are removed from it here, before it is written to disk.
    content = report_redact(text);
  }
  const uint64_t now = link_now_ms(*node);
  // The file name is precise only to the minute. The folder carries the milliseconds, so two sends
  // within one minute keep their files apart and each removes only its own.
  const std::filesystem::path folder = node->data_dir / "cache" / "devlog" / std::to_string(now);
  Status result;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    result = fail(Error::from_errno(ec.value(), "папка журнала не создана"));
  } else {
    const std::filesystem::path file = folder / fmt::format("korvel-log-{}.txt", file_stamp(now));
    // A folder whose file could not be written stays, with what it holds.
    result = write_file_unsynced(file, content);
    if (result) {
      result = co_await send_to_chat(node, contact, file);
      // Runs whether or not the send succeeded, so send must be done with the file when it
      // completes. A failed removal lands in ec and does not change result.
      std::filesystem::remove_all(folder, ec);
    }
  }
  // Journaled only on success; a failure is told through the event below.
  if (result) node->env->journal("security", "Журнал для разработчика отправлен", device_name_of(*node, contact));
  emit_ui_event(*node, Json{{"type", "dev_sent"},
                            {"contact", contact},
                            {"ok", result.has_value()},
                            {"error", result ? Json(nullptr) : Json(result.error().long_text())}});
}

// Made before the link is looked at, so that a missing contact is answered even then.
Status check_dev_send(const CommandCall&, const DevSendArgs& a) {
  if (a.contact.empty()) return fail(ErrorKind::kInvalid, "не выбран контакт");
  return {};
}

Status cmd_dev_send(CommandCall& call, const DevSendArgs& a) {
  Link node = TRY(command_node(call));
  start_command_task(call.state, "dev_send",
                     [node, contact = a.contact, text = a.text]() { return devlog_send_task(node, contact, text); });
  return {};
}

Status cmd_dev_probe(CommandCall& call, const DeviceIdArgs& a) {
  if (Link node = link_node_of(call.link)) live_probe_device(node, a.id);
  return {};
}

Status cmd_dev_live_all(CommandCall& call) {
  Link node = TRY(command_node(call));
  live_emit_all(*node);
  // The last points that stealthed own devices sent here, which only the stealth feature keeps.
  if (const auto* tracks = node->published<StealthTracks>()) tracks->emit_tracks(*node);
  return {};
}

Status cmd_place_set(CommandCall& call, const PlaceSetArgs& a) {
  Link node = TRY(command_node(call));
  // The work is done within the command, so a refused value comes back as its status and needs no
  // event.
  return hw_set_place(node, a.id, a.country);
}

Status cmd_lan_set(CommandCall& call, const LanSetArgs& a) {
  Link node = TRY(command_node(call));
  return lan_set_kind(node, a.net, a.kind, a.name);
}

asio::awaitable<Result<Json>> kind_live(LinkRequest& r) {
  // The sender is taken from the link's r.peer, not from a field of the request body.
  co_return co_await live_serve_event(r.node, r.peer, r.req);
}

// Nothing is awaited here; it is a coroutine only because request handlers share that form.
asio::awaitable<Result<Json>> kind_live_get(LinkRequest& r) { co_return live_serve_get(*r.node); }

// The battery and hardware card that the own record and the gateway read from this feature.
class Probes final : public HardwareProbes {
 public:
  std::optional<BatteryReading> battery(LinkNode& node) const override {
    auto b = battery_state(node);
    // An empty result means no battery, which differs from a reading of 0 percent.
    if (!b) return std::nullopt;
    return BatteryReading{b->percent, b->on_mains};
  }
  HwReading hardware(LinkNode& node) const override {
    HwFacts f = hw_probe(node);
    // Filled by position, so the order camera, link, model must follow HwReading. has_battery is
    // left out, as battery() already answers that.
    return HwReading{f.camera, f.link, f.model};
  }
};

// Ties each command name to its handler. Commands with arguments go through typed_row, which takes
// the argument struct and the handler; those without are plain rows with an empty field list. Only
// dev_send adds a third function, check_dev_send, so that a missing contact is reported ahead of a
// missing link.
std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      typed_row<ScreenArgs, cmd_screen>("screen", kOpen, kSilent),
      typed_row<PowerEventArgs, cmd_power_event>("power_event", kOpen, kSilent),
      {"live_pulse", kOpen, kSilent, {}, cmd_live_pulse},
      typed_row<DeviceStateArgs, cmd_device_state>("device_state", kOpen, kNone),
      typed_row<LinkKindArgs, cmd_link_kind>("link_kind", kBoth, kLong),
      {"dev_report", kBoth, kLong, {}, cmd_dev_report},
      typed_row<DevSendArgs, cmd_dev_send, check_dev_send>("dev_send", kBoth, kLong),
      typed_row<DeviceIdArgs, cmd_dev_probe>("dev_probe", kBoth, kShort),
      {"dev_live_all", kBoth, kShort, {}, cmd_dev_live_all},
      typed_row<PlaceSetArgs, cmd_place_set>("place_set", kBoth, kShort),
      typed_row<LanSetArgs, cmd_lan_set>("lan_set", kBoth, kShort),
  };
}

class PublishedApi final : public NotifyDevicesSource {
 public:
  // The korvel:: prefix is needed: without it the name finds this member first, and the call would
  // recurse without end.
  nlohmann::json device_entries(LinkNode& n) const override { return korvel::device_entries(n); }
};

class DevicesFeature final : public Feature {
 public:
  explicit DevicesFeature(DevicesOptions options) : options_(std::move(options)) {}
  std::string_view name() const override { return "devices"; }
  std::span<const CommandRow> command_rows() const override {
    // Built once on first use and kept until the program ends, so the returned span stays valid.
    static const std::vector<CommandRow> rows = build_rows();
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    auto state = std::make_shared<DevicesState>();
    // The options are copied and the defaults filled in on the copy. The feature itself stays
    // unchanged, and each attach gets a fresh state.
    state->options = options_;
    // Only facts and audio get their defaults here; an empty power_watch or browser_dir is passed
    // on as it is.
    if (!state->options.facts) state->options.facts = std::make_shared<SysfsFacts>();
    if (!state->options.audio) state->options.audio = std::make_shared<PortAudioDevices>();
    // The state goes in ahead of the request kinds, the ports and the start hook, which work on
    // it.
    setup.add_state(state);
    setup.add_kind(LinkKind{"live", KindSender::kOwn, false, kind_live});
    setup.add_kind(LinkKind{"live_get", KindSender::kOwn, false, kind_live_get});
    setup.publish<HardwareProbes>(std::make_shared<Probes>());
    setup.publish<NotifyDevicesSource>(std::make_shared<PublishedApi>());
    setup.on_start(devices_start);
    return {};
  }

 private:
  DevicesOptions options_;
};

}  // namespace

std::shared_ptr<const Feature> devices_feature(DevicesOptions options) {
  return std::make_shared<DevicesFeature>(std::move(options));
}

}  // namespace korvel
