#include "platform/os/power_watch.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
// Xlib names a type "Status" by a macro; ours is the error type.
#undef Status
#include <dbus/dbus.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

namespace korvel {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr int kCallTimeoutMs = 5000;
constexpr auto kIdleEvery = std::chrono::seconds(15);
// How long one wait for the bus (or, without one, for nothing) lasts before `stopping` and
// the idle schedule are looked at again.
constexpr auto kBusPoll = std::chrono::milliseconds(200);
// No keyboard or mouse input for this long counts as idle.
constexpr unsigned long kIdleAfterMs = 120000;

// A one-time "done" that a waiter may give up on.
struct DoneFlag {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void set() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [this] { return done; });
  }
};

bool announce(const PowerHandler& handler, PowerSignal s) {
  auto flag = std::make_shared<DoneFlag>();
  handler(s, [flag] { flag->set(); });
  return flag->wait(kPowerAnnounceLimit);
}

std::string dbus_error_text(DBusError& err) {
  std::string text = dbus_error_is_set(&err) && err.message ? err.message : "нет ответа";
  dbus_error_free(&err);
  return text;
}

}  // namespace

const char* power_signal_name(PowerSignal s) {
  switch (s) {
    case PowerSignal::kSleep: return "sleep";
    case PowerSignal::kWake: return "wake";
    case PowerSignal::kShutdown: return "shutdown";
  }
  return "";
}

struct LogindPowerWatch::Impl {
  std::string address;
  std::atomic<bool> stopping{false};
  std::thread thread;
  DBusConnection* conn = nullptr;
  int inhibitor = -1;
  PowerHandler handler;
  // One reading of the idle state: whether the user is idle and, where the source says,
  // how long (see PowerWatch::idle_for).
  struct IdleRead {
    bool idle = false;
    std::optional<std::chrono::milliseconds> idle_for;
  };
  std::mutex idle_mu;
  std::optional<bool> idle;
  std::optional<std::chrono::milliseconds> idle_for;
  Display* display = nullptr;
  bool display_tried = false;

  // The X11 screen-saver extension's idle time, where a display exists.
  std::optional<IdleRead> x11_idle() {
    if (!display_tried) {
      display_tried = true;
      const char* name = std::getenv("DISPLAY");
      if (name && *name) display = XOpenDisplay(nullptr);
      int event_base = 0, error_base = 0;
      if (display && !XScreenSaverQueryExtension(display, &event_base, &error_base)) {
        XCloseDisplay(display);
        display = nullptr;
      }
    }
    if (!display) return std::nullopt;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return std::nullopt;
    std::optional<IdleRead> out;
    if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) {
      out = IdleRead{info->idle >= kIdleAfterMs, std::chrono::milliseconds(info->idle)};
    }
    XFree(info);
    return out;
  }

  void set_idle(const std::optional<IdleRead>& v) {
    if (!v) return;
    std::lock_guard lock(idle_mu);
    idle = v->idle;
    idle_for = v->idle_for;
  }

  Status connect() {
    DBusError err;
    dbus_error_init(&err);
    if (address.empty()) {
      conn = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
    } else {
      conn = dbus_connection_open_private(address.c_str(), &err);
      if (conn && !dbus_bus_register(conn, &err)) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        conn = nullptr;
      }
    }
    if (!conn) return fail(Error(ErrorKind::kIo, fmt::format("шина D-Bus недоступна: {}", dbus_error_text(err))));
    dbus_connection_set_exit_on_disconnect(conn, false);
    for (const char* member : {"PrepareForSleep", "PrepareForShutdown"}) {
      std::string rule = fmt::format("type='signal',sender='{}',interface='{}',member='{}'", kLogind, kManager, member);
      dbus_bus_add_match(conn, rule.c_str(), &err);
      if (dbus_error_is_set(&err)) return fail(Error(ErrorKind::kIo, fmt::format("logind: {}", dbus_error_text(err))));
    }
    dbus_connection_flush(conn);
    return {};
  }

  void take_inhibitor() {
    if (inhibitor >= 0 || !conn) return;
    DBusMessage* m = dbus_message_new_method_call(kLogind, kLogindPath, kManager, "Inhibit");
    if (!m) return;
    const char* what = "sleep:shutdown";
    const char* who = "Korvel";
    const char* why = "сообщить своим устройствам";
    const char* mode = "delay";
    dbus_message_append_args(m, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &why,
                             DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, m, kCallTimeoutMs, &err);
    dbus_message_unref(m);
    if (!reply) {
      dbus_error_free(&err);
      return;
    }
    int fd = -1;
    if (dbus_message_get_args(reply, &err, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) inhibitor = fd;
    dbus_error_free(&err);
    dbus_message_unref(reply);
  }

  void release_inhibitor() {
    if (inhibitor < 0) return;
    ::close(inhibitor);
    inhibitor = -1;
  }

  // An X session's display counts the time since the last input itself; most X desktops
  // never set logind's IdleHint, so the display wins wherever it answers. Otherwise
  // logind's IdleHint, and last a Wayland session's X server, which sees only the input to
  // its own windows.
  void read_idle() {
    std::optional<IdleRead> read;
    if (x_session()) read = x11_idle();
    if (!read && conn) read = logind_idle();
    if (!read) read = x11_idle();
    set_idle(read);
  }

  void close_bus() {
    if (!conn) return;
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    conn = nullptr;
  }

  static bool x_session() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return !wayland || !*wayland;
  }

  // The Manager's IdleHint and, while idle, how long ago the desktop set it
  // (IdleSinceHintMonotonic).
  std::optional<IdleRead> logind_idle() {
    std::optional<bool> hint = logind_property<bool>("IdleHint");
    if (!hint) return std::nullopt;
    IdleRead read{*hint, std::nullopt};
    if (*hint) {
      const std::optional<uint64_t> since_us = logind_property<uint64_t>("IdleSinceHintMonotonic");
      timespec now{};
      if (since_us && *since_us > 0 && ::clock_gettime(CLOCK_MONOTONIC, &now) == 0) {
        const uint64_t now_us = uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
        if (*since_us <= now_us) read.idle_for = std::chrono::milliseconds((now_us - *since_us) / 1000);
      }
    }
    return read;
  }

  // One property of logind's Manager: a boolean or an unsigned 64-bit value; none when
  // logind does not answer or the value has another type.
  template <typename T>
  std::optional<T> logind_property(const char* prop) {
    DBusMessage* m = dbus_message_new_method_call(kLogind, kLogindPath, "org.freedesktop.DBus.Properties", "Get");
    if (!m) return std::nullopt;
    const char* iface = kManager;
    dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, m, kCallTimeoutMs, &err);
    dbus_message_unref(m);
    dbus_error_free(&err);
    if (!reply) return std::nullopt;
    constexpr int kType = std::is_same_v<T, bool> ? DBUS_TYPE_BOOLEAN : DBUS_TYPE_UINT64;
    std::optional<T> out;
    DBusMessageIter it, var;
    if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&it, &var);
      if (dbus_message_iter_get_arg_type(&var) == kType) {
        if constexpr (std::is_same_v<T, bool>) {
          dbus_bool_t b = false;
          dbus_message_iter_get_basic(&var, &b);
          out = b != 0;
        } else {
          dbus_uint64_t v = 0;
          dbus_message_iter_get_basic(&var, &v);
          out = uint64_t(v);
        }
      }
    }
    dbus_message_unref(reply);
    return out;
  }

  void on_signal(DBusMessage* m) {
    bool sleep = dbus_message_is_signal(m, kManager, "PrepareForSleep");
    bool shutdown = dbus_message_is_signal(m, kManager, "PrepareForShutdown");
    if (!sleep && !shutdown) return;
    dbus_bool_t start = false;
    DBusError err;
    dbus_error_init(&err);
    if (!dbus_message_get_args(m, &err, DBUS_TYPE_BOOLEAN, &start, DBUS_TYPE_INVALID)) {
      dbus_error_free(&err);
      return;
    }
    if (start) {
      (void)announce(handler, sleep ? PowerSignal::kSleep : PowerSignal::kShutdown);
      release_inhibitor();
    } else if (sleep) {
      take_inhibitor();
      handler(PowerSignal::kWake, [] {});
    } else {
      take_inhibitor();  // the shutdown was called off
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "korvel-power");
    take_inhibitor();
    read_idle();
    auto next_idle = std::chrono::steady_clock::now() + kIdleEvery;
    while (!stopping.load()) {
      if (!conn) {
        std::this_thread::sleep_for(kBusPoll);  // no bus: only the display's idle time
      } else if (!dbus_connection_read_write(conn, static_cast<int>(kBusPoll.count()))) {
        close_bus();  // disconnected: the display may still tell the idle time
        if (!display) break;
      } else {
        while (DBusMessage* m = dbus_connection_pop_message(conn)) {
          on_signal(m);
          dbus_message_unref(m);
        }
      }
      if (std::chrono::steady_clock::now() >= next_idle) {
        read_idle();
        next_idle = std::chrono::steady_clock::now() + kIdleEvery;
      }
    }
    release_inhibitor();
    if (display) {
      XCloseDisplay(display);
      display = nullptr;
    }
  }
};

LogindPowerWatch::LogindPowerWatch(std::string bus_address) : impl_(std::make_shared<Impl>()) {
  impl_->address = std::move(bus_address);
}

LogindPowerWatch::~LogindPowerWatch() { stop(); }

Status LogindPowerWatch::start(PowerHandler handler) {
  if (impl_->thread.joinable()) return {};
  if (Status bus = impl_->connect(); !bus) {
    // Without the bus no sleep or shutdown is heard, but an X display still tells how long
    // nobody has touched the computer.
    impl_->close_bus();
    if (!impl_->x11_idle()) return bus;
  }
  impl_->handler = std::move(handler);
  impl_->thread = std::thread([impl = impl_] { impl->run(); });
  return {};
}

void LogindPowerWatch::stop() {
  impl_->stopping.store(true);
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();
      return;  // the thread closes nothing more; the connection stays with the process
    }
    impl_->thread.join();
  }
  impl_->close_bus();
}

std::optional<bool> LogindPowerWatch::user_idle() {
  std::lock_guard lock(impl_->idle_mu);
  return impl_->idle;
}

std::optional<std::chrono::milliseconds> LogindPowerWatch::idle_for() {
  std::lock_guard lock(impl_->idle_mu);
  return impl_->idle_for;
}

Status MemoryPowerWatch::start(PowerHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
  return {};
}

void MemoryPowerWatch::stop() {
  std::lock_guard lock(mu_);
  handler_ = nullptr;
}

std::optional<bool> MemoryPowerWatch::user_idle() {
  std::lock_guard lock(mu_);
  return idle_;
}

std::optional<std::chrono::milliseconds> MemoryPowerWatch::idle_for() {
  std::lock_guard lock(mu_);
  return idle_for_;
}

void MemoryPowerWatch::set_idle(std::optional<bool> idle, std::optional<std::chrono::milliseconds> idle_for) {
  std::lock_guard lock(mu_);
  idle_ = idle;
  idle_for_ = idle_for;
}

bool MemoryPowerWatch::raise(PowerSignal s) {
  PowerHandler h;
  {
    std::lock_guard lock(mu_);
    h = handler_;
  }
  if (!h) return false;
  return announce(h, s);
}

}  // namespace korvel
