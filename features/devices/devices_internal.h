// The per-node state of the devices feature, shared by its source files.
//
// Threads: as features/devices/devices.h says; each lock guards one member group.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "features/devices/devices.h"

namespace korvel {

inline constexpr uint64_t kFactsKeepS = 120;
inline constexpr uint64_t kLinkKeepS = 20;
inline constexpr std::chrono::seconds kLiveSendLimit{5};
inline constexpr std::chrono::seconds kLiveGetLimit{8};
inline constexpr std::chrono::seconds kEventBroadcastLimit{3};
inline constexpr std::chrono::seconds kPulseBroadcastLimit{8};
// Sends to one device that may be under way at once; a heartbeat that is not a change
// waits for none of them.
inline constexpr int kLiveInFlightPerTarget = 4;

// How long the user has been idle by the power watch's readings, on the node's clock:
// the time without input a reading gives (PowerWatch::idle_for), whether or not the watch
// counts it as idle yet, else since the first reading that said idle; a reading that says
// the user is back, with no such time, starts over.
class IdleSpan {
 public:
  // One reading at `now`; how long the user has been idle then (zero when not).
  MonoDuration read(MonoTime now, bool idle, std::optional<MonoDuration> idle_for);

 private:
  std::optional<MonoTime> since_;
};

struct ScreenState {
  bool on = true;
  bool unlocked = true;
  bool app = false;
};

struct LiveEntry {
  std::string boot;
  nlohmann::json record = nlohmann::json::object();
  uint64_t seen = 0;
  uint64_t seq = 0;
  std::optional<nlohmann::json> shown;
  uint64_t shown_at = 0;
};

// What the user interface reported with "device_state": the link kind it sets and the
// battery (none, or percent and on mains).
struct DeviceReport {
  std::mutex mu;
  std::optional<std::string> link_override;
  std::optional<Battery> battery;
};

// The report of a "device_state" that came before the link started, kept in the core's
// slots; one task per core waits for the link and hands it to the node.
struct EarlyDeviceReport {
  DeviceReport report;
  std::atomic<bool> waiting{false};
};
// Moves what `from` holds into `to`, `from` left empty; a value `from` does not hold
// leaves `to`'s. Takes the two locks one after the other.
void device_report_take(DeviceReport& from, DeviceReport& to);

struct DevicesState {
  DevicesOptions options;

  std::mutex facts_mu;
  std::optional<HwFacts> facts;
  MonoTime facts_at{};
  std::mutex link_mu;
  std::optional<std::string> link;
  MonoTime link_at{};
  DeviceReport report;

  std::mutex boot_mu;
  std::string boot_id;
  std::atomic<uint64_t> seq{0};
  std::mutex screen_mu;
  std::optional<ScreenState> screen;
  std::mutex power_mu;
  std::optional<std::string> power_state;  // "sleep" or "off"
  std::mutex last_event_mu;
  std::optional<std::string> last_event;
  std::mutex last_sent_mu;
  std::optional<std::pair<nlohmann::json, MonoTime>> last_sent;
  std::mutex table_mu;
  std::map<std::string, LiveEntry> table;
  std::mutex in_flight_mu;
  std::map<std::string, int> in_flight;

  std::mutex watch_mu;
  std::unique_ptr<PowerWatch> watch;

  ~DevicesState() {
    std::unique_ptr<PowerWatch> w;
    {
      std::lock_guard lock(watch_mu);
      w = std::move(watch);
    }
    if (w) w->stop();
  }
};

DevicesState& devices_state(LinkNode& node);
std::string live_boot(DevicesState& st);

// The "device_state" command's writes, with or without a node: "wifi", "wired", "unknown"
// and "cellular" set the link kind, any other text clears it; a present battery is
// stored capped at 100, an absent one clears the report.
void report_link(DeviceReport& report, std::string_view link);
void report_battery(DeviceReport& report, bool present, uint64_t percent, bool charging);

// The tasks link start runs for the feature: the live task and the power watch.
void devices_start(const Link& node);

}  // namespace korvel
