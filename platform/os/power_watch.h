// The operating system's power and idle signals: sleep, wake and shutdown, and whether the
// user is idle.
//
// LogindPowerWatch listens to logind over D-Bus (the system bus, or a given bus address)
// on a thread of its own named "korvel-power". It holds a delay inhibitor for sleep and
// shutdown; on PrepareForSleep(true) or PrepareForShutdown(true) it calls the handler and
// releases the inhibitor once the handler has said it is done, or after 3 s, whichever
// comes first; PrepareForSleep(false) is a wake, after which it takes a new inhibitor.
// The idle state is logind's IdleHint, read every 15 s; where logind gives none and a
// display exists, two minutes without input by the X11 screen-saver extension. Each idle
// reading also keeps how long the user has been idle where a source says: in an X session
// the screen saver's time since the last input; else since logind's
// IdleSinceHintMonotonic, the moment the desktop set IdleHint, which it does only after its
// own idle delay, so the last input came that much earlier. (Under Wayland the X server
// sees only the input to its own windows, so its count is not taken there.)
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
  // Starts listening; the handler is kept until stop. Fails with a Russian text when the
  // bus or logind cannot be reached.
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
