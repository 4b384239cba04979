// What the operating system tells about this device's hardware: its power supplies, its
// cameras, the kind of link that carries the default route and the time since it started.
//
// SysfsFacts reads sysfs and procfs below roots that tests replace with a tree of plain
// files; it starts no program. MemoryFacts is the stand-in whose readings a test sets.
//
//   power:   <sys>/class/power_supply/*: a "Battery" whose "scope" is not "Device" (the
//            batteries of mice and headsets) is the system battery; its "capacity" is the
//            charge when it reads 0..100, otherwise the charge is unknown. On mains: a
//            "Mains" or "USB" supply with "online" 1; without such a supply, a battery
//            "status" of "Charging", "Full" or "Not charging".
//   cameras: <sys>/class/video4linux/video*: a primary node ("index" 0) that offers video
//            capture; where the device file <dev>/videoN opens, its capabilities decide.
//   link:    the interface of the default route with the lowest metric in
//            <proc>/net/route; "wifi" when <sys>/class/net/<if> has "wireless" or
//            "phy80211", "cellular" for DEVTYPE=wwan in its "uevent", "unknown" for a
//            virtual interface, "wired" for an Ethernet "type" (1), else "unknown".
//   uptime:  the boot clock (CLOCK_BOOTTIME), which counts the time asleep too.
//
// Thread safety: every reader may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace korvel {

struct PowerSupplyReading {
  bool has_battery = false;
  std::optional<uint8_t> percent;  // none: no battery, or its charge is not known
  bool on_mains = false;

  bool operator==(const PowerSupplyReading&) const = default;
};

class DeviceFacts {
 public:
  virtual ~DeviceFacts() = default;
  virtual PowerSupplyReading power() = 0;
  virtual uint32_t cameras() = 0;
  // "wired", "wifi", "cellular" or "unknown".
  virtual std::string default_route_link() = 0;
  // Milliseconds since the computer started; 0 when it cannot be read.
  virtual uint64_t uptime_ms() = 0;
};

class SysfsFacts final : public DeviceFacts {
 public:
  explicit SysfsFacts(std::filesystem::path sys = "/sys", std::filesystem::path proc = "/proc",
                      std::filesystem::path dev = "/dev")
      : sys_(std::move(sys)), proc_(std::move(proc)), dev_(std::move(dev)) {}
  PowerSupplyReading power() override;
  uint32_t cameras() override;
  std::string default_route_link() override;
  uint64_t uptime_ms() override;
  // The interface of the default route, or "" when none.
  std::string default_route_interface();

 private:
  std::filesystem::path sys_, proc_, dev_;
};

class MemoryFacts final : public DeviceFacts {
 public:
  PowerSupplyReading power() override;
  uint32_t cameras() override;
  std::string default_route_link() override;
  uint64_t uptime_ms() override;
  void set(PowerSupplyReading power, uint32_t cameras, std::string link);
  void set_uptime_ms(uint64_t ms);
  // How many times power() was read.
  int power_reads() const;

 private:
  mutable std::mutex mu_;
  PowerSupplyReading power_;
  uint32_t cameras_ = 0;
  std::string link_ = "unknown";
  uint64_t uptime_ms_ = 3'600'000;  // an hour: no fresh start
  int power_reads_ = 0;
};

}  // namespace korvel
