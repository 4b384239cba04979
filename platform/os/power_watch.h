// The operating system's power and idle signals: sleep, wake and shutdown, and whether the
// user is idle.
//
// LogindPowerWatch listens to logind over D-Bus (the system bus, or a given bus address)
// on a thread of its own named "korvel-power". It holds a delay inhibitor for sleep and
// shutdown; on PrepareForSleep(true) or PrepareForShutdown(true) it calls the handler and
// releases the inhibitor once the handler has said it is done, or after 3 s, whichever
// comes first; PrepareForSleep(false) is a wake, after which it takes a new inhibitor.
// The idle state is read every 15 s. In an X session (a display, no Wayland) it is the X11
// screen-saver extension's time since the last input, idle from two minutes on: most X
// desktops never set logind's IdleHint, which would read "not idle" for ever. Otherwise
// it is logind's IdleHint, with how long since its IdleSinceHintMonotonic (the moment the
// desktop set the hint, after its own idle delay); last, under Wayland where logind says
// nothing, the X server's count, which sees only the input to its own windows. Without a
// system bus the watch still starts where a display answers, for the idle time alone (no
// sleep or shutdown is heard then).
// MemoryPowerWatch is the stand-in on which a test raises the signals.
//
// Thread safety: start and stop from one owner; the handler runs on the watcher's thread
// and must not call stop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"

namespace korvel {

enum class PowerSignal { kSleep, kWake, kShutdown };

// The name the live events use: "sleep", "wake", "shutdown".
const char* power_signal_name(PowerSignal s);

// `done` may be called from any thread, once; the watcher stops waiting for it after 3 s.
using PowerHandler = std::function<void(PowerSignal signal, std::function<void()> done)>;

inline constexpr std::chrono::seconds kPowerAnnounceLimit{3};

class PowerWatch {
 public:
  virtual ~PowerWatch() = default;
  // Starts listening; the handler is kept until stop. Fails with a Russian text when
  // neither the bus with logind nor an X display can be reached.
  virtual Status start(PowerHandler handler) = 0;
  virtual void stop() = 0;
  // The last idle state read, none before the first reading or without one.
  virtual std::optional<bool> user_idle() = 0;
  // How long the user had been idle at that reading, where its source says: since the
  // last input, or since logind's IdleHint was set (see above).
  virtual std::optional<std::chrono::milliseconds> idle_for() = 0;
};

class LogindPowerWatch final : public PowerWatch {
 public:
  // An empty address: the system bus.
  explicit LogindPowerWatch(std::string bus_address = {});
  ~LogindPowerWatch() override;
  Status start(PowerHandler handler) override;
  void stop() override;
  std::optional<bool> user_idle() override;
  std::optional<std::chrono::milliseconds> idle_for() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

class MemoryPowerWatch final : public PowerWatch {
 public:
  Status start(PowerHandler handler) override;
  void stop() override;
  std::optional<bool> user_idle() override;
  std::optional<std::chrono::milliseconds> idle_for() override;
  void set_idle(std::optional<bool> idle, std::optional<std::chrono::milliseconds> idle_for = std::nullopt);
  // Calls the handler on this thread and waits for its done, at most 3 s; false when it
  // did not come (or nothing listens).
  bool raise(PowerSignal s);

 private:
  std::mutex mu_;
  PowerHandler handler_;
  std::optional<bool> idle_;
  std::optional<std::chrono::milliseconds> idle_for_;
};

}  // namespace korvel
