/*
 * Drives the notification hook with JSON events and checks what reaches the desktop, the tray's
 * record and the command sink. Most tests go through real libnotify: a toast crosses a private
 * D-Bus daemon to a handler on its own thread, which records it under a mutex, and the test thread
 * waits on a condition variable for the count. The fake desktop has to come up before the shared
 * notifier is first used, because it sets the bus address in the environment. Bus and notifier
 * outlive each test, so the fixture resets their state, and a marker toast flushes earlier work
 * before a test claims that nothing more came. The last tests need no bus.
 */
#include "host/notify.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/tray_state.h"
#include "tests/support/test_util.h"

extern char** environ;

namespace korvel {
namespace {

using namespace std::chrono_literals;

struct Toast {
  std::string summary;
  std::string body;
  bool operator==(const Toast&) const = default;
};

// A private session bus (a real dbus-daemon) with a small notification server on it that
// records every Notify call. One per test program: GLib keeps its session connection.
class FakeDesktop {
 public:
  // The static is built on the first call, so one daemon serves the whole program and is stopped
  // by the destructor at exit.
  static FakeDesktop& get() {
    static FakeDesktop d;
    return d;
  }

  // False when the pipe, the spawn, reading the address or serve_on failed; the fixture then skips
  // its tests instead of failing them.
  bool ok() const { return ready_; }

  // Returns a copy taken under the lock, so a test can index it while the loop thread appends.
  std::vector<Toast> toasts() {
    std::lock_guard lock(mu_);
    return toasts_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    toasts_.clear();
  }
  // Waits until at least `n` toasts arrived (bounded).
  bool wait_toasts(size_t n) {
    // The count is the total since the last clear(), not the number of new arrivals, which is why
    // marker() asks for before + 1. False means the time ran out.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::scaled(5s), [&] { return toasts_.size() >= n; });
  }

  // Atomic because the test thread writes it while on_call reads it on the loop thread.
  std::atomic<bool> markup{true};  // advertise "body-markup"

  // While held, Notify calls get no answer (as from a hung server).
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  bool wait_held(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::scaled(5s), [&] { return held_.size() >= n; });
  }
  // Answers every held call (the toasts count as shown) and stops holding.
  void release() {
    // The calls are swapped out under the lock and answered after it is dropped. The caller sees
    // success, but on_call returned before recording these toasts, so they never appear in
    // toasts().
    std::vector<GDBusMethodInvocation*> held;
    {
      std::lock_guard lock(mu_);
      hold_ = false;
      held.swap(held_);
    }
    for (auto* inv : held) g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
  }
  std::atomic<bool> refuse{false};  // answer Notify with an error

 private:
  FakeDesktop() {
    int fds[2];
    // Both ends are close-on-exec, so the daemon keeps just the copy that adddup2 puts on its
    // standard output.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    int rc = posix_spawnp(&daemon_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end: otherwise a daemon that dies before printing an address
    // would never give end of file, and the read below would block.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return;
    }
    std::string addr;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') addr += c;
    close(fds[0]);
    if (addr.empty()) return;
    // This has to precede the first use of the session bus in this process, since GLib looks the
    // address up when it connects. The final 1 replaces the address of a real desktop, which would
    // otherwise get the toasts.
    setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    thread_ = std::thread([&, addr] {
      GMainContext* ctx = g_main_context_new();
      // GDBus delivers calls for a registered object to the context that was the thread default at
      // registration, so the push must come before serve_on, and the loop must run on the same
      // context.
      g_main_context_push_thread_default(ctx);
      bool good = serve_on(addr);
      loop_ = g_main_loop_new(ctx, FALSE);
      {
        // started is set even when serve_on failed, so the constructor wakes at once instead of
        // waiting out its limit.
        std::lock_guard lock(m);
        ready_ = good;
        started = true;
      }
      cv.notify_all();
      if (good) g_main_loop_run(loop_);
    });
    std::unique_lock lock(m);
    cv.wait_for(lock, testing::scaled(10s), [&] { return started; });
  }

  ~FakeDesktop() {
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.detach();
    // daemon_ stays -1 if the constructor returned before the spawn, and kill(-1) would signal
    // every process the user may signal. waitpid then reaps the child.
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
  }

  bool serve_on(const std::string& addr) {
    static const char kXml[] =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "</interface></node>";
    GError* err = nullptr;
    // A connection of its own, separate from the shared session connection that GLib gives to
    // clients, so server and client talk over the bus as two programs would.
    conn_ = g_dbus_connection_new_for_address_sync(
        addr.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) return false;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, &err);
    static const GDBusInterfaceVTable vtable = {&FakeDesktop::on_call, nullptr, nullptr, {}};
    if (!info) return false;
    // The registration keeps its own reference to the interface description.
    guint id = g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0],
                                                 &vtable, this, nullptr, &err);
    g_dbus_node_info_unref(info);
    if (id == 0) return false;
    // The name is requested after the object is registered, so a client that finds the name also
    // finds the object behind it.
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }

  // Runs on the loop thread, with `user` being the `this` given at registration. Returning a value
  // or an error consumes the invocation, so each one is answered once, either here or later in
  // release().
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer user) {
    auto* self = static_cast<FakeDesktop*>(user);
    std::string_view m(method);
    if (m == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&b, "s", "body");
      if (self->markup) g_variant_builder_add(&b, "s", "body-markup");
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else if (m == "CloseNotification") {
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "Notify") {
      // Tested before hold_, so a refused call is neither held nor recorded.
      if (self->refuse) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.example.Refused", "отказано");
        return;
      }
      {
        // The check and the push share one lock with release(): a call is either in held_ when
        // release() swaps it, or sees hold_ already false. None can be left behind unanswered.
        std::lock_guard lock(self->mu_);
        if (self->hold_) {  // a hanging server: no answer until release()
          self->held_.push_back(inv);
          self->cv_.notify_all();
          return;
        }
      }
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      // "&s" borrows the text from params, which the invocation keeps alive, so the strings are
      // copied into a Toast before the answer consumes it.
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      {
        std::lock_guard lock(self->mu_);
        // Recorded before the reply goes out, so a caller that has its answer finds the toast
        // already in the list.
        self->toasts_.push_back({summary, body});
      }
      self->cv_.notify_all();
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
    }
  }

  pid_t daemon_ = -1;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  bool ready_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Toast> toasts_;
  bool hold_ = false;
  // Unanswered invocations, guarded by mu_ like toasts_ and hold_.
  std::vector<GDBusMethodInvocation*> held_;
};

// Collects what the hook submits to the core.
struct Sink {
  std::mutex mu;
  std::vector<std::string> got;
  // The returned function keeps a pointer to this Sink, so the Sink must outlive any confirmation
  // still on its way.
  CommandSink fn() {
    return [this](std::string s) {
      std::lock_guard lock(mu);
      got.push_back(std::move(s));
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return got;
  }
};

// Polls for about five seconds, 500 tries 10 ms apart, for conditions that have no condition
// variable to wait on.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class DesktopNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    // This first call of get() starts the bus, so it must stay ahead of notes(), which creates the
    // libnotify notifier.
    if (!FakeDesktop::get().ok()) GTEST_SKIP() << "no private session bus";
    desk().clear();
    desk().markup = true;
    desk().refuse = false;
    notes().set_tray(tray_);
  }
  // The notifier object outlives the test, while the tray's record and its directory belong to the
  // fixture, so the link is cut here.
  void TearDown() override { notes().set_tray(nullptr); }
  FakeDesktop& desk() { return FakeDesktop::get(); }
  testing::TempDir tray_dir_;
  std::shared_ptr<TrayRecord> tray_ = std::make_shared<TrayRecord>(tray_dir_.path());
  // One libnotify notifier per process, shared by the tests (toasts of one test may
  // still be on their way when the next begins).
  static DesktopNotifications& notes() {
    static DesktopNotifications n(std::make_shared<LibnotifyNotifier>("korvel-server"), false);
    return n;
  }
  // A toast that must arrive: everything the hook decided before it has been shown.
  void marker() {
    size_t before = desk().toasts().size();
    notes().hook(R"({"type":"notify","title":"marker","body":"m"})", 0, {});
    ASSERT_TRUE(desk().wait_toasts(before + 1));
    // Leaves time for a late extra, such as a second confirmation, to arrive before the caller
    // checks that there is none.
    std::this_thread::sleep_for(50ms);
  }
};

TEST_F(DesktopNotify, ToastShowsTitleAndBodyAndConfirmsOnce) {
  Sink sink;
  ::testing::internal::CaptureStderr();
  notes().hook(R"({"type":"desktop_notify","title":"Привет","body":"Текст","nid":"n-1","force":true})", 2,
                      sink.fn());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "korvel-server: окно не подтвердило уведомление (окон: 2) — показываю сам\n");
  ASSERT_TRUE(desk().wait_toasts(1));
  EXPECT_EQ(desk().toasts()[0], (Toast{"Привет", "Текст"}));
  ASSERT_TRUE(eventually([&] { return !sink.all().empty(); }));
  // Without the marker, a duplicate confirmation could arrive after the comparison and go
  // unnoticed.
  marker();
  EXPECT_EQ(sink.all(), (std::vector<std::string>{R"({"nid":"n-1","type":"notify_shown"})"}));
}

TEST_F(DesktopNotify, WindowsDecideWhetherToShow) {
  Sink sink;
  ::testing::internal::CaptureStderr();
  // A window shows these itself.
  notes().hook(R"({"type":"desktop_notify","title":"a","body":"b","nid":"x","force":"yes"})", 2, sink.fn());
  notes().hook(R"({"type":"notify","title":"a","body":"b","from_name":"Телефон"})", 1, sink.fn());
  // Another type that mentions "notify" only as a value passes the quick filter and is ignored.
  notes().hook(R"({"type":"chat","kind":"notify","text":"\"badges\""})", 0, sink.fn());
  notes().hook("not json \"notify\"", 0, sink.fn());
  notes().hook(R"({"type":7,"x":"notify"})", 0, sink.fn());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  marker();
  // The single toast is the marker itself, so none of the five events above was shown. The string
  // "yes" does not count as force, which has to be the boolean true.
  EXPECT_EQ(desk().toasts().size(), 1u);
  EXPECT_TRUE(sink.all().empty());
  EXPECT_EQ(tray_->badges(), BadgeSummary{});

  // No window: shown, yet without a nid nothing is confirmed.
  notes().hook(R"({"type":"desktop_notify","title":"t","body":"b"})", 0, sink.fn());
  ASSERT_TRUE(desk().wait_toasts(2));
  marker();
  EXPECT_TRUE(sink.all().empty());
}

TEST_F(DesktopNotify, BodyAndTitleDefaultsAndSenderLine) {
  struct Case {
    const char* event;
    Toast shown;
  };
  // A missing or wrongly typed title gets the default, but an empty one is kept. A body gets the
  // default in all three cases. An empty from_name adds no sender line.
  const Case cases[] = {
      {R"({"type":"notify","title":"Чат","body":"Привет","from_name":"Ноутбук"})", {"Чат", "Привет\n— Ноутбук"}},
      {R"({"type":"notify","title":"Чат","body":"Привет","from_name":""})", {"Чат", "Привет"}},
      {R"({"type":"notify","body":""})", {"Korvel Veko", "Korvel Veko"}},
      {R"({"type":"notify","title":"","body":"b"})", {"", "b"}},
      {R"({"type":"desktop_notify","title":5,"body":["x"]})", {"Korvel Veko", "Korvel Veko"}},
  };
  for (const auto& c : cases) {
    desk().clear();
    notes().hook(c.event, 0, {});
    ASSERT_TRUE(desk().wait_toasts(1)) << c.event;
    EXPECT_EQ(desk().toasts()[0], c.shown) << c.event;
  }
}

TEST_F(DesktopNotify, PeerMarkupIsEscapedWhenTheServerReadsMarkup) {
  const std::string body = "<b>срочно</b> <a href=\"http://x\">жми</a> & <img src='file:///etc/passwd'/>";
  notes().toast("<i>t</i>", body, {});
  ASSERT_TRUE(desk().wait_toasts(1));
  EXPECT_EQ(desk().toasts()[0].body,
            "&lt;b&gt;срочно&lt;/b&gt; &lt;a href=&quot;http://x&quot;&gt;жми&lt;/a&gt; &amp; "
            "&lt;img src=&apos;file:///etc/passwd&apos;/&gt;");
  EXPECT_EQ(desk().toasts()[0].summary, "<i>t</i>");  // the summary is never markup

  // Switched between two toasts of the same notifier, so capabilities remembered from the first
  // one would make this text come out escaped.
  desk().markup = false;  // such a server shows the text as it is
  notes().toast("t", "a < b & c", {});
  ASSERT_TRUE(desk().wait_toasts(2));
  EXPECT_EQ(desk().toasts()[1].body, "a < b & c");
}

TEST_F(DesktopNotify, ControlCharactersAndLengthAreBounded) {
  // In the title each control character becomes a space, and the rest of the escape sequence stays
  // as plain text. In the body "\r\n" becomes one line break, and the bell leaves no second space
  // beside the one after it.
  notes().toast("a\x1b[31mb\tc", "строка 1\r\nстрока\x07 2\n" + std::string(5000, 'x'), {});
  ASSERT_TRUE(desk().wait_toasts(1));
  Toast t = desk().toasts()[0];
  EXPECT_EQ(t.summary, "a [31mb c");
  EXPECT_EQ(t.body.rfind("строка 1\nстрока 2\nxxx", 0), 0u) << t.body;
  EXPECT_EQ(t.body.find('\r'), std::string::npos);
  // size() counts bytes, and the Cyrillic letters take two each: 1000 characters with the 12
  // letters of the first two lines would be 1012 bytes, still within the bound.
  EXPECT_LE(t.body.size(), 1000u + 32u);
}

TEST_F(DesktopNotify, RefusedToastIsReportedAndNotConfirmed) {
  desk().refuse = true;
  bool shown = false;
  ::testing::internal::CaptureStderr();
  notes().toast("t", "b", [&] { shown = true; });
  std::string err = ::testing::internal::GetCapturedStderr();
  // Checked with no wait: toast() has its outcome by the time it returns, unlike the hook, whose
  // results the tests poll for.
  EXPECT_FALSE(shown);
  EXPECT_EQ(err.rfind("korvel-server: уведомление не показано (libnotify: ", 0), 0u) << err;
  EXPECT_NE(err.find("отказано"), std::string::npos) << err;
  desk().refuse = false;
  notes().toast("t", "b", [&] { shown = true; });
  EXPECT_TRUE(shown);
}

TEST_F(DesktopNotify, BadgesKeepOnlyNonNegativeIntegers) {
  struct Case {
    const char* event;
    BadgeSummary want;
  };
  const Case cases[] = {
      {R"({"type":"badges","comm":3,"gw_pending":1,"update_version":"1.1.0","devices":2})", {3, 1, "1.1.0"}},
      {R"({"type":"badges","comm":"3","gw_pending":-1,"update_version":5})", {0, 0, ""}},
      {R"({"type":"badges","comm":2.0,"gw_pending":18446744073709551615})", {0, 18446744073709551615u, ""}},
  };
  for (const auto& c : cases) {
    // Starting from 9, 9 and "x" shows that a bad or missing field is reset to 0 or empty rather
    // than left at its old value. 2.0 is refused as a non-integer, while the largest 64-bit
    // unsigned value is kept.
    tray_->set_badges(9, 9, "x");
    notes().hook(c.event, 1, {});
    EXPECT_EQ(tray_->badges(), c.want) << c.event;
  }
}

TEST_F(DesktopNotify, QuitWindowsGoesToTheTraysRecordOnly) {
  notes().set_tray(nullptr);
  notes().hook(R"({"type":"update_quit_windows"})", 1, {});
  notes().hook(R"({"type":"badges","comm":3})", 1, {});
  EXPECT_FALSE(std::filesystem::exists(tray_dir_ / "link_tray.json"));
  EXPECT_EQ(tray_->badges(), BadgeSummary{});
  notes().set_tray(tray_);
  notes().hook(R"({"type":"update_quit_windows"})", 1, {});
  auto r = tray_state_parse(testing::read_file(tray_dir_ / "link_tray.json"));
  ASSERT_TRUE(r);
  // The count is 1, not 2, so the request made while no tray was set was dropped and not saved up.
  EXPECT_EQ(r->quit, 1u);
}

TEST_F(DesktopNotify, HungServerBoundsTheToastsInFlight) {
  // A toast still in flight from an earlier test would take one of the 16 places and change the
  // counts below.
  marker();  // earlier toasts are done
  desk().clear();
  desk().hold();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 20; ++i) notes().hook(R"({"type":"notify","title":"t","body":"b"})", 0, {});
  std::string err = ::testing::internal::GetCapturedStderr();
  // One toast waits in the server, the others for their turn; no more than 16 in all.
  bool held = desk().wait_held(1);
  // Released before the assertion, because a failed one leaves the test and SetUp does not clear
  // the hold for the next.
  desk().release();
  ASSERT_TRUE(held);
  size_t dropped = 0;
  for (size_t at = 0; (at = err.find("korvel-server: уведомление не показано (слишком много уведомлений сразу)\n", at)) !=
                      std::string::npos;
       ++at) {
    ++dropped;
  }
  // 20 events against 16 places leave 4 dropped. Of the 16, the one held by the server is answered
  // but not recorded, so 15 arrive, and the marker makes 16.
  EXPECT_EQ(dropped, 4u) << err;
  // The waiting ones go on once the server answers again.
  EXPECT_TRUE(desk().wait_toasts(15));
  marker();
  EXPECT_EQ(desk().toasts().size(), 15u + 1u);
}

// The stand-in notifier: what the hook decides reaches it cleaned, and a refusal is
// reported without a confirmation.
TEST(DesktopNotifyStandIn, HookShowsThroughTheNotifierAndConfirmsOnlyShownToasts) {
  auto notifier = std::make_shared<MemoryNotifier>();
  DesktopNotifications notes(notifier, false);
  std::mutex mu;
  std::vector<std::string> sunk;
  auto sink = [&](std::string s) {
    std::lock_guard lock(mu);
    sunk.push_back(std::move(s));
  };
  notes.hook(R"({"type":"desktop_notify","title":"a\u0007b","body":"","nid":"n-2"})", 0, sink);
  notes.hook(R"({"type":"notify","title":"skip","body":"b"})", 1, sink);
  // Polled because the hook may return before its toast has been shown.
  ASSERT_TRUE(eventually([&] { return notifier->shown().size() == 1; }));
  EXPECT_EQ(notifier->shown()[0], (MemoryNotifier::Shown{"a b", "Korvel Veko"}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return sunk.size() == 1;
  }));
  EXPECT_EQ(sunk[0], R"({"nid":"n-2","type":"notify_shown"})");

  notifier->set_refusing(true);
  bool shown = false;
  ::testing::internal::CaptureStderr();
  notes.toast("t", "b", [&] { shown = true; });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "korvel-server: уведомление не показано (libnotify: отказано)\n");
  EXPECT_FALSE(shown);
}

TEST(ToastText, Escape) {
  EXPECT_EQ(markup_escape("a&b<c>d'e\"f"), "a&amp;b&lt;c&gt;d&apos;e&quot;f");
  // A body of nothing but line breaks counts as empty and gets the default, while a blank line
  // between text is kept.
  EXPECT_EQ(toast_clean_body("\n\n"), "Korvel Veko");
  EXPECT_EQ(toast_clean_body("x\n\ny"), "x\n\ny");
}

}  // namespace
}  // namespace korvel
