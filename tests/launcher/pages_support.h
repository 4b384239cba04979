// One device of the page tests: korvel's browser on a home of its own, started by the real
// korvel with its own korvel-server behind korvel-host, all on 127.0.0.1, and driven
// through the remote protocol the way a person uses the pages.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "host/service_conn.h"
#include "tests/launcher/esr_files.h"
#include "tests/launcher/launcher_support.h"
#include "tests/support/server_process.h"

namespace korvel::pages {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::LauncherHome;

constexpr std::string_view kBase = "moz-extension://3c9e0b5d-2f84-4a61-b7d3-e05c18a9f247/";
constexpr std::string_view kElement = "element-6066-11e4-a52e-4f735466cecf";

// Text for a script: a JSON string literal.
inline std::string lit(const std::string& s) { return json(s).dump(); }

// One device: korvel's browser on its own home, driven through the remote protocol in
// the content of its one tab. The window shows the Devices page and the Communicator in a
// screen, never in a tab: for those the tab stays on the empty start page and the scripts
// run in the screen's page, reached as a view of the same extension.
class Device {
 public:
  explicit Device(std::string tag) : tag_(std::move(tag)) {}
  ~Device() {
    if (m_) (void)m_->command("Marionette:Quit", json{{"flags", json::array({"eForceQuit"})}}, 30s);
    if (fs::exists(h_.data() / "core.lock")) testing::stop_server_of(h_.data());
  }

  // Prepares the browser copy and starts korvel; the core's network stays on this machine.
  Status start() {
    TRY(launch());
    // The extension loads after the first window: wait until its start page shows in the tab.
    const bool loaded = testing::eventually(
        [&] {
          if (!load("start.html")) return false;
          auto t = m_->run_script("return location.href === " + lit(std::string(kBase) + "start.html") +
                                  " && document.readyState === 'complete';");
          return t && *t == true;
        },
        90s);
    if (!loaded) return fail("the start page did not load: " + log());
    return {};
  }
  // Starts korvel again after close_browser, as a person does, and leaves the tabs the
  // browser brings back as they are.
  Status reopen_browser() { return launch(); }

  // Prepares the browser copy, runs korvel and connects to the browser it starts.
  Status launch() {
    auto copy = testing::run_with_env({testing::built_program("install-firefox.sh").string(), h_.data().string()},
                                      testing::isolated_env(h_.home()));
    if (copy.status != 0) return fail("install-firefox: " + copy.err);
    const std::string closed = std::to_string(testing::closed_tcp_port());
    h_.client_json(fmt::format(R"({{"addon_store_url":"http://127.0.0.1:{}"}})", closed));
    fs::create_directories(h_.profile());
    std::string prefs = testing::test_browser_prefs(closed);
    // Sites over http come from the test's own web server, acting as the browser's proxy.
    if (web_port_) prefs += "user_pref(\"network.proxy.http_port\", " + std::to_string(web_port_) + ");\n";
    testing::write_file(h_.profile() / "prefs.js", prefs);
    fs::path korvel = testing::built_program("korvel");
    if (installed_) korvel = TRY(install_programs());
    std::vector<std::string> args{"--headless", "--marionette", "-remote-allow-system-access"};
    if (windowed_) args.erase(args.begin());
    auto r = h_.run(args, prefix_, korvel);
    if (r.status != 0) return fail("korvel: " + r.err);
    return connect();
  }

  // The programs that korvel starts see the X display `display` (before start).
  void on_display(const std::string& display) { prefix_ = {"/usr/bin/env", "DISPLAY=" + display}; }
  // The browser too shows its windows on the X display `display`, as on a desktop (before
  // start); the display has no window manager unless the test starts one, and no session
  // bus: none is started for it, which would outlive the browser.
  void windowed_on(const std::string& display) {
    prefix_ = {"/usr/bin/env", "DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/korvel-test-bus",
               "NO_AT_BRIDGE=1"};
    windowed_ = true;
  }

  // Closes the browser as closing its window would, and waits until it and its
  // korvel-host are gone; the server keeps running. start() opens it again.
  void close_browser() {
    if (m_) (void)m_->command("Marionette:Quit", json{{"flags", json::array({"eAttemptQuit"})}}, 30s);
    m_.reset();
    std::error_code ec;
    fs::remove(h_.profile() / "MarionetteActivePort", ec);
    const bool gone = testing::eventually(
        [&] {
          const auto server = core_lock_holder(h_.data());
          for (int pid : testing::programs_started_for(h_.home(), h_.data())) {
            if (!server || static_cast<uint32_t>(pid) != *server) return false;
          }
          return true;
        },
        60s);
    EXPECT_TRUE(gone) << "the browser or its korvel-host still runs";
  }

  // Opens a page of the extension in the tab, as typing its address would; the remote
  // protocol itself may not navigate to extension addresses.
  // A page that the window shows in a screen is handed over there; the tab goes back.
  void open(const std::string& page) {
    const auto q = page.find_first_of("#");
    const std::string file = page.substr(0, q);
    screen_ = file == "my_devices.html" || file == "communicator.html" || file == "ai.html";
    screen_file_ = file;
    ASSERT_OK(load(page));
    const std::string want =
        std::string(kBase) + file + (screen_ ? "?view=screen" : "") + (q == std::string::npos ? "" : page.substr(q));
    ASSERT_TRUE(until("location.href === " + lit(want) + " && document.readyState === 'complete'")) << page;
    // The tab hands the page over and then goes back: a script run while it navigates is
    // dropped without an error, so nothing goes on before the tab has settled.
    // A failure says what the tab and the window's tabs show, with both programs' logs.
    if (screen_) {
      std::string last;
      ASSERT_TRUE(testing::eventually(
          [&] {
            auto r = m_->run_script("return location.href + ' ' + document.readyState;");
            last = r ? r->dump() : r.error().long_text();
            auto ok = m_->run_script("return location.pathname !== " + lit("/" + file) +
                                    " && document.readyState === 'complete';");
            return ok && *ok == true;
          },
          60s))
          << page << " stayed in the tab (" << last << "; the window's tabs: "
          << chrome("return [...gBrowser.tabs].map((t) => t.linkedBrowser.currentURI.asciiSpec + (t.selected ? ' *' : ''))"
                    ".join(' | ');")
          << "); the window's log:\n" << log() << "\nthe server's log:\n" << server_log();
    }
  }
  // The value of `body`, the inside of an async function run in the page.
  json js(const std::string& body) {
    auto r = run_in_page(body);
    EXPECT_TRUE(r) << (r ? "" : r.error().long_text());
    return r ? *r : json();
  }
  // Waits until the page's expression `cond` is true.
  bool until(const std::string& cond, std::chrono::milliseconds limit = 60s) {
    return testing::eventually([&] {
      auto r = m_->run_script(in_page("return !!(" + cond + ");"));
      return r && *r == true;
    }, limit);
  }
  void click(const std::string& css) {
    ASSERT_TRUE(until("document.querySelector(" + lit(css) + ")", 30s)) << css << "\n" << text();
    js("document.querySelector(" + lit(css) + ").click();");
  }
  void type(const std::string& css, const std::string& text) {
    ASSERT_TRUE(until("document.querySelector(" + lit(css) + ")", 30s)) << css;
    js("const e = document.querySelector(" + lit(css) + "); e.value = " + lit(text) +
       "; e.dispatchEvent(new window.Event('input')); e.dispatchEvent(new window.Event('change'));");
  }
  // A file picked in the page's file field, as the browser's own file chooser would. A
  // screen is no tab of the remote protocol: there the file is put into the field from the page.
  void pick(const std::string& css, const fs::path& file) {
    if (screen_) {
      ASSERT_TRUE(until("document.querySelector(" + lit(css) + ")", 30s)) << css;
      js("const dt = new window.DataTransfer(); dt.items.add(new window.File([" + lit(testing::read_file(file)) + "], " +
         lit(file.filename().string()) + ")); const e = document.querySelector(" + lit(css) +
         "); e.files = dt.files; e.dispatchEvent(new window.Event('input', {bubbles: true}));"
         " e.dispatchEvent(new window.Event('change', {bubbles: true}));");
      return;
    }
    auto found = m_->command("WebDriver:FindElement", json{{"using", "css selector"}, {"value", css}});
    ASSERT_OK(found);
    const std::string id = (*found)["value"][std::string(kElement)];
    ASSERT_OK(m_->command("WebDriver:ElementSendKeys", json{{"id", id}, {"text", file.string()}}));
  }
  std::string text() {
    auto r = run_in_page("return document.body.innerText;");
    return r && r->is_string() ? r->get<std::string>() : std::string();
  }
  // Whether a notice with `part` is shown now.
  std::string has_notice(const std::string& part) {
    return "[...document.querySelectorAll('#notices .text')].some(n => n.textContent.includes(" + lit(part) + "))";
  }

  // A photograph of what the page shows now, as <build>/screens/<tag>-<name>.png.
  void shot(const std::string& name) {
    // A screen is part of the window: photographed from there.
    if (screen_) {
      ASSERT_OK(m_->command("Marionette:SetContext", json{{"value", "chrome"}}));
    }
    auto r = m_->command("WebDriver:TakeScreenshot", json{{"full", false}});
    // The browser has nothing to capture for a moment while it lays the window out anew
    // (stealth mode hides its bars, a tab comes to the front): taken again until it does.
    if (!r) {
      (void)testing::eventually(
          [&] {
            r = m_->command("WebDriver:TakeScreenshot", json{{"full", false}});
            return r.has_value();
          },
          10s);
    }
    if (screen_) {
      ASSERT_OK(m_->command("Marionette:SetContext", json{{"value", "content"}}));
    }
    ASSERT_OK(r);
    auto png = base64_decode_text((*r)["value"].get<std::string>());
    ASSERT_OK(png);
    const fs::path dir = fs::path(KORVEL_BUILD_DIR) / "screens";
    fs::create_directories(dir);
    testing::write_file(dir / (tag_ + "-" + name + ".png"), *png);
  }

  Status load(const std::string& page) {
    TRY(m_->command("Marionette:SetContext", json{{"value", "chrome"}}));
    auto loaded = m_->run_script("gBrowser.selectedBrowser.fixupAndLoadURIString(" + lit(std::string(kBase) + page) +
                                 ", {triggeringPrincipal: Services.scriptSecurityManager.getSystemPrincipal()});");
    TRY(m_->command("Marionette:SetContext", json{{"value", "content"}}));
    if (!loaded) return korvel::fail(loaded.error());
    return {};
  }

  // Whether a tab of any window shows an address beginning with `prefix` and holding `part`.
  bool window_shows(const std::string& prefix, const std::string& part) {
    if (!m_->command("Marionette:SetContext", json{{"value", "chrome"}})) return false;
    auto r = m_->run_script(
        "for (const w of Services.wm.getEnumerator('navigator:browser')) for (const b of w.gBrowser.browsers) {"
        " const u = b.currentURI.prePath + b.currentURI.pathQueryRef;"
        " if (u.startsWith(" + lit(prefix) + ") && u.includes(" + lit(part) + ")) return true; }"
        " return false;");
    (void)m_->command("Marionette:SetContext", json{{"value", "content"}});
    return r && *r == true;
  }
  // Sites over http go to the server on `port` of 127.0.0.1 (before start).
  void serve_web(uint16_t port) { web_port_ = port; }
  // The programs run from copies in the data directory's "app" folder, where an installed
  // browser keeps them and the only place from which it updates itself (before start).
  void run_installed() { installed_ = true; }

  // `body` run in the window (the browser's own privileges); its value.
  json chrome(const std::string& body) {
    if (auto s = m_->command("Marionette:SetContext", json{{"value", "chrome"}}); !s) return json();
    auto r = m_->run_script(body);
    (void)m_->command("Marionette:SetContext", json{{"value", "content"}});
    EXPECT_TRUE(r) << (r ? "" : r.error().long_text());
    return r ? *r : json();
  }
  // Opens `url` in a new tab and selects it, as a click on a link with the middle button
  // and then on the tab would.
  void new_tab(const std::string& url) {
    chrome("gBrowser.selectedTab = gBrowser.addTab(" + lit(url) +
           ", {triggeringPrincipal: Services.scriptSecurityManager.getSystemPrincipal()});");
  }
  // Selects the tab at `index` of the window.
  void select_tab(int index) { chrome("gBrowser.selectedTab = gBrowser.tabs[" + std::to_string(index) + "];"); }
  // Goes to `url` in the tab under test, as typing it into the address bar would.
  void visit(const std::string& url) {
    chrome("gBrowser.selectedBrowser.fixupAndLoadURIString(" + lit(url) +
           ", {triggeringPrincipal: Services.scriptSecurityManager.getSystemPrincipal()});");
  }
  // The address of the window's tab under test.
  std::string tab_address() {
    auto r = chrome("const u = gBrowser.selectedBrowser.currentURI; return u.prePath + u.pathQueryRef;");
    return r.is_string() ? r.get<std::string>() : std::string();
  }
  // Whether the window's tab under test has finished loading an address beginning with `prefix`.
  bool tab_shows(const std::string& prefix) {
    auto r = chrome("const b = gBrowser.selectedBrowser; return (b.currentURI.prePath + b.currentURI.pathQueryRef).startsWith(" + lit(prefix) +
                    ") && !b.webProgress.isLoadingDocument;");
    return r == true;
  }
  // Makes the tab whose address begins with `prefix` the one the scripts run in; with
  // `focus` false its window stays where it is, behind another or in front.
  bool switch_to(const std::string& prefix, bool focus = true) {
    auto handles = m_->command("WebDriver:GetWindowHandles");
    if (!handles) return false;
    const json list = handles->is_object() && handles->contains("value") ? (*handles)["value"] : *handles;
    for (const auto& h : list) {
      if (!m_->command("WebDriver:SwitchToWindow", json{{"handle", h}, {"focus", focus}})) continue;
      auto r = m_->run_script("return location.href;");
      if (r && r->is_string() && r->get<std::string>().starts_with(prefix)) {
        screen_ = false;
        return true;
      }
    }
    return false;
  }
  // A photograph of the whole window, its toolbar included.
  void shot_window(const std::string& name) {
    const bool screen = screen_;
    screen_ = true;
    shot(name);
    screen_ = screen;
  }

  std::string log() const { return testing::read_file(h_.data() / "browser.log"); }
  std::string server_log() const {
    std::error_code ec;
    const fs::path file = h_.data() / "korvel-server.log";
    return fs::exists(file, ec) ? testing::read_file(file) : std::string();
  }
  const LauncherHome& home() const { return h_; }

  // The screen's view went on to another page of the extension (a link inside it).
  void within(const std::string& file) {
    screen_ = true;
    screen_file_ = file;
  }
  // A key pressed with Ctrl in the window, as the keyboard gives it (the browser's own
  // text input processor, which its shortcuts see like a real key).
  void press_ctrl(const std::string& key, const std::string& code, int key_code) {
    chrome("gBrowser.selectedBrowser.focus(); const tip = Cc['@mozilla.org/text-input-processor;1'].createInstance(Ci.nsITextInputProcessor);"
           " tip.beginInputTransaction(window, () => true);"
           " const ctrl = new KeyboardEvent('', {key: 'Control', code: 'ControlLeft', keyCode: 17});"
           " const k = new KeyboardEvent('', {key: " + lit(key) + ", code: " + lit(code) + ", keyCode: " +
           std::to_string(key_code) + "});"
           " tip.keydown(ctrl); tip.keydown(k); tip.keyup(k); tip.keyup(ctrl); return true;");
  }
  // Keys typed on the keyboard, one after the other (Enter for "\n"): they go wherever the
  // window's focus is, as a person's keys do.
  void keys(const std::string& text) {
    chrome("const tip = Cc['@mozilla.org/text-input-processor;1'].createInstance(Ci.nsITextInputProcessor);"
           " tip.beginInputTransaction(window, () => true);"
           " for (const ch of " + lit(text) + ") { const k = ch === '\\n' ? new KeyboardEvent('', {key: 'Enter', code: 'Enter', keyCode: 13})"
           "  : new KeyboardEvent('', {key: ch}); tip.keydown(k); tip.keyup(k); } return true;");
  }
  static constexpr const char* kMove =
      "window.synthesizeMouseEvent('mousemove', x, y, {buttons: 0}, {isDOMEventSynthesized: false});";
  // The pointer brought to (x, y) of the window and the left button pressed and let go
  // there, as a hand does it: what shows only under the pointer (the acts of a message),
  // drawn anew since the pointer last moved, shows again before the press.
  static constexpr const char* kPress =
      "window.synthesizeMouseEvent('mousemove', x, y, {buttons: 0}, {isDOMEventSynthesized: false});"
      " for (const type of ['mousedown', 'mouseup']) window.synthesizeMouseEvent(type, x, y,"
      " {button: 0, buttons: type === 'mousedown' ? 1 : 0, clickCount: 1}, {isDOMEventSynthesized: false});";
  // A click of the mouse's left button on the middle of the page's element `css` (scrolled
  // into sight first), given to the window at that point as the pointer would. With
  // `over`, the pointer first rests on that element (what shows only under the pointer);
  // it rests there again while `css` does not show, as a hand moves on a control that
  // was drawn anew under it.
  void mouse_click(const std::string& css, const std::string& over = "") {
    if (!over.empty()) {
      ASSERT_TRUE(until("document.querySelector(" + lit(over) + ")", 30s)) << over << "\n" << text();
      ASSERT_TRUE(testing::eventually([&] { return point(over, kMove) && shows(css); }, 10s))
          << css << " shows nowhere under the pointer\n" << text();
    }
    ASSERT_NO_FATAL_FAILURE(pointer_to(css, kPress));
  }
  // A click of the mouse's left button on the window's own element `css` (the toolbar).
  void mouse_click_window(const std::string& css) {
    const json done = chrome("const e = document.querySelector(" + lit(css) + "); if (!e) return false;"
                             " const r = e.getBoundingClientRect(); const x = r.left + r.width / 2, y = r.top + r.height / 2;"
                             " " + kPress + " return true;");
    ASSERT_EQ(done, true) << "the window has no " << css;
  }
 private:
  static std::unexpected<Error> fail(const std::string& why) { return korvel::fail(ErrorKind::kOther, "{}", why); }
  // Connects to the browser once it listens.
  Status connect() {
    auto port = testing::marionette_port(h_.profile(), 120s);
    if (!port) return fail("no remote protocol: " + log());
    auto m = testing::Marionette::connect(*port);
    if (!m) return fail(m.error().long_text());
    m_.emplace(std::move(*m));
    if (auto s = m_->command("WebDriver:NewSession", json{{"capabilities", json::object()}}); !s) {
      return fail(s.error().long_text());
    }
    return {};
  }
  // Runs `act` in the window with x, y the middle of the page's element `css`, scrolled into
  // sight first. The element must show: one drawn anew under the pointer has no box until
  // the pointer moves on it, and a press at the "middle" of no box hits the page's corner.
  void pointer_to(const std::string& css, const std::string& act) {
    ASSERT_TRUE(until("document.querySelector(" + lit(css) + ")", 30s)) << css << "\n" << text();
    ASSERT_TRUE(testing::eventually([&] { return point(css, act); }, 10s))
        << css << " shows nowhere on the page, or the window has no view of it\n" << text();
  }
  // Whether the page's element `css` has a box.
  bool shows(const std::string& css) {
    return js("const e = document.querySelector(" + lit(css) + "); if (!e) return false;"
              " const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0;") == true;
  }
  // `act` at the middle of `css` as pointer_to does; false, and nothing done, while `css`
  // has no box.
  bool point(const std::string& css, const std::string& act) {
    const json at = js("const e = document.querySelector(" + lit(css) + "); if (!e) return null; e.scrollIntoView({block: 'center'});"
                       " const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0 ?"
                       " [r.left + r.width / 2, r.top + r.height / 2] : null;");
    if (!at.is_array() || at.size() != 2) return false;
    const std::string view = screen_ ? "document.querySelector('#korvel-screen .asc-browser[korvel-active]')" : "gBrowser.selectedBrowser";
    return chrome("const v = " + view + "; if (!v) return false; const b = v.getBoundingClientRect();"
                  " const x = b.left + " + at[0].dump() + ", y = b.top + " + at[1].dump() + "; " + act + " return true;") == true;
  }
  // Copies korvel, korvel-host and korvel-server into "app" (the extension stays the built
  // one); the copy of korvel to start.
  Result<fs::path> install_programs() {
    const fs::path app = h_.data() / "app";
    std::error_code ec;
    fs::create_directories(app, ec);
    for (const char* name : {"korvel", "korvel-host", "korvel-server"}) {
      if (!ec) fs::copy_file(testing::built_program(name), app / name, fs::copy_options::overwrite_existing, ec);
    }
    if (!ec && !fs::exists(app / "browser-ext")) {
      fs::create_directory_symlink(testing::built_program("browser-ext"), app / "browser-ext", ec);
    }
    if (ec) return fail("the programs were not copied into " + app.string() + ": " + ec.message());
    return app / "korvel";
  }
  // Runs `body` in the screen's page while one is the page under test: the tab's start page
  // is of the same extension and process, so it reaches the screen's window as a view.
  std::string in_page(const std::string& body) const {
    if (!screen_) return body;
    return "const api = (window.wrappedJSObject || window).browser;"
           " if (!api) return " + lit(kBetweenDocuments) + ";"
           " const views = api.extension.getViews();"
           " const w = [...views].find((v) => v.location.search === '?view=screen' && v.location.pathname === " +
           lit("/" + screen_file_) + ");"
           " if (!w) return null;"
           " return await (async (window, document, location) => {" + body + "})(w, w.document, w.location);";
  }

  // While the tab that reaches a screen goes from one document to the next, its window has
  // no extension API for a moment; the body did not run then, so it is run again (bounded).
  static constexpr const char* kBetweenDocuments = "korvel-test: the tab is between two documents";
  Result<json> run_in_page(const std::string& body) {
    Result<json> r = m_->run_script(in_page(body));
    testing::eventually([&] {
      if (!r || *r != kBetweenDocuments) return true;
      r = m_->run_script(in_page(body));
      return false;
    }, 10s);
    if (r && *r == kBetweenDocuments) return fail("the tab that reaches the screen stayed between two documents");
    return r;
  }

  std::string tag_;
  std::vector<std::string> prefix_;  // before korvel on its command line
  uint16_t web_port_ = 0;
  bool installed_ = false;
  bool windowed_ = false;
  bool screen_ = false;
  std::string screen_file_;
  LauncherHome h_;
  std::optional<testing::Marionette> m_;
};

// A test of the pages of real browsers, skipped where the browser is not installed; the
// devices it starts live until its end.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
  }
  // Starts one device per tag (its photographs are named after it); a browser that does
  // not start fails the test, which goes no further inside ASSERT_NO_FATAL_FAILURE.
  void start(std::initializer_list<std::string> tags) {
    for (const auto& tag : tags) {
      devices_.push_back(std::make_unique<Device>(tag));
      ASSERT_OK(devices_.back()->start()) << tag;
    }
  }
  Device& device(size_t i) { return *devices_.at(i); }
  std::vector<std::unique_ptr<Device>> devices_;
};

// Stand-ins for the desktop's file dialog (zenity) and opener (xdg-open), first on PATH of
// the programs started while it lives (until done()): the dialog answers the path written
// into "<dir>/pick-file" or "<dir>/pick-dir", the opener appends its argument to "<dir>/opened".
class DesktopStandIn {
 public:
  explicit DesktopStandIn(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "bin");
    script("zenity", ": > '" + (dir_ / "asked").string() + "'; while [ -e '" + (dir_ / "hold").string() +
                         "' ]; do sleep 0.1; done\n"
                         "case \"$*\" in *--directory*) cat '" + (dir_ / "pick-dir").string() + "';; *) cat '" +
                         (dir_ / "pick-file").string() + "';; esac\n");
    script("xdg-open", "printf '%s\\n' \"$1\" >> '" + (dir_ / "opened").string() + "'\n");
    const char* path = std::getenv("PATH");
    saved_ = path ? path : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + saved_).c_str(), 1);
  }
  ~DesktopStandIn() { ::setenv("PATH", saved_.c_str(), 1); }
  // Leaves PATH as it was; the programs already started keep the stand-ins.
  void done() { ::setenv("PATH", saved_.c_str(), 1); }
  // From now on the opener finds no program for what it is asked to open, as on a desktop
  // where none is set up for that kind of file.
  void no_program() {
    script("xdg-open", "printf '%s\\n' \"$1\" >> '" + (dir_ / "opened").string() +
                           "'\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
  }
  void answer_file(const fs::path& p) { testing::write_file(dir_ / "pick-file", p.string() + "\n"); }
  void answer_dir(const fs::path& p) { testing::write_file(dir_ / "pick-dir", p.string() + "\n"); }
  // The dialog stays open, as while a person looks for the file, until release().
  void hold() { testing::write_file(dir_ / "hold", ""); }
  void release() { fs::remove(dir_ / "hold"); }
  // Whether a dialog was asked for since the stand-in was made.
  bool asked() const { return fs::exists(dir_ / "asked"); }
  std::string opened() const { return fs::exists(dir_ / "opened") ? testing::read_file(dir_ / "opened") : ""; }

 private:
  void script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / "bin" / name;
    testing::write_file(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path dir_;
  std::string saved_;
};

// Pairs two devices of one person by pasting the code that `a` shows into `b`.
inline void pair_devices(Device& a, Device& b) {
  a.open("my_devices.html#switch");
  ASSERT_TRUE(a.until("document.querySelectorAll('#devices li').length === 1")) << a.text();
  a.click("#pair-show");
  ASSERT_TRUE(a.until("document.querySelector('#pair-code') && document.querySelector('#pair-code').value.length > 20"))
      << a.text();
  a.shot("switch-code");
  const std::string code = a.js("return document.querySelector('#pair-code').value;");

  b.open("my_devices.html#switch");
  b.type("#pair-input", code);
  b.click("#pair-use");
  ASSERT_TRUE(b.until(b.has_notice("добавлено"), 60s)) << b.text();
  ASSERT_TRUE(a.until("document.querySelectorAll('#devices li').length === 2")) << a.text();
  ASSERT_TRUE(b.until("document.querySelectorAll('#devices li').length === 2")) << b.text();
  // The code is used up: no longer shown.
  EXPECT_TRUE(a.until("!document.querySelector('#pair-code')")) << a.text();
}

// Makes `d` the owner of the headless korvel-server `home`, as its owner does: the link of
// the server's pair.txt pasted into the Devices page, then both devices on line in its list.
inline void pair_home(Device& d, testing::ServerDevice& home) {
  std::string link;
  ASSERT_TRUE(testing::eventually(
      [&] {
        link = fs::exists(home.dir() / "pair.txt") ? testing::read_file(home.dir() / "pair.txt") : "";
        return link.ends_with("\n");
      },
      60s))
      << home.program().err();
  link.pop_back();
  d.open("my_devices.html#switch");
  ASSERT_TRUE(d.until("document.querySelectorAll('#devices li').length === 1")) << d.text();
  d.type("#pair-input", link);
  d.click("#pair-use");
  ASSERT_TRUE(d.until(d.has_notice("добавлено"), 60s)) << d.text() << home.program().err();
  ASSERT_TRUE(d.until("document.querySelectorAll('#devices li').length === 2 &&"
                      " document.querySelector('#devices li:not([data-me=\"1\"]) .dot.on')", 90s))
      << d.text();
}

// Writes a first profile in the Communicator of `d` through its form.
inline void save_profile(Device& d, const std::string& id, const std::string& nick, const std::string& gender,
                         const std::string& age) {
  d.open("communicator.html");
  // Which document took the typing: a failure says whether another one took the click.
  const std::string document_and_id = "return performance.timeOrigin + ' «' + (document.querySelector('#profile-id') || {}).value + '»';";
  d.type("#profile-id", id);
  d.type("#profile-nick", nick);
  d.type("#profile-gender", gender);
  d.type("#profile-age", age);
  const json typed = d.js(document_and_id);
  d.click("#profile-save");
  ASSERT_TRUE(d.until("document.querySelector('#me') && document.querySelector('#me').textContent === " + lit(nick)))
      << "typed into the document of " << typed.dump() << ", now " << d.js(document_and_id).dump() << "\n"
      << d.text() << "\nthe window's log:\n" << d.log();
}

// `asked` shows its contact code in its open Communicator and `asking` pastes it into its own.
// A code is good once: a new one is waited for when an older one is still shown.
inline void paste_code_of(Device& asked, Device& asking) {
  const json before = asked.js("const t = document.querySelector('#my-code-text'); return t ? t.value : '';");
  asked.click("#my-code");
  ASSERT_TRUE(asked.until("document.querySelector('#my-code-text') && document.querySelector('#my-code-text').value && "
                          "document.querySelector('#my-code-text').value !== " + lit(before.is_string() ? before.get<std::string>() : "")))
      << asked.text();
  asking.type("#add-code", asked.js("return document.querySelector('#my-code-text').value;").get<std::string>());
  asking.click("#add-contact");
}

// Two people with profiles become contacts in their open Communicators: `asked` shows its
// code, `asking` pastes it, `asked` accepts the request; each then lists the other as active.
inline void contacts_by_code(Device& asked, const std::string& asked_id, Device& asking, const std::string& asking_id) {
  ASSERT_NO_FATAL_FAILURE(paste_code_of(asked, asking));
  ASSERT_TRUE(asked.until("document.querySelector('#requests li button.accept')", 60s)) << asked.text();
  asked.click("#requests li button.accept");
  const auto active = [](const std::string& id) {
    return "document.querySelector('#contacts li[data-id=" + lit(id) + "][data-state=\"active\"]')";
  };
  ASSERT_TRUE(asked.until(active(asking_id), 60s)) << asked.text();
  ASSERT_TRUE(asking.until(active(asked_id), 60s)) << asking.text();
}

// Lets the page reach this machine's own servers (the core's camera feed) without the
// test's closed proxy.
inline void allow_local_sites(Device& d) {
  d.chrome("Services.prefs.setBoolPref('network.proxy.allow_hijacking_localhost', false);"
           " Services.prefs.setStringPref('network.proxy.no_proxies_on', '127.0.0.1'); return true;");
}

// A person of the Communicator: the profile's login id and the nick contacts see.
struct Person {
  std::string id, nick;
};

// Writes `p`'s profile on the Communicator of `d` (a man of 40: people of one gender add
// each other without more).
inline void write_profile(Device& d, const Person& p) { save_profile(d, p.id, p.nick, "m", "40"); }

// `adder` pastes the code that `owner` shows and `owner` accepts the request: each then
// lists the other as an active contact. Both show the Communicator with their profiles;
// with `shots` the code and the request are photographed on the owner's side.
inline void make_contacts(Device& owner, const Person& o, Device& adder, const Person& a, bool shots = false) {
  ASSERT_NO_FATAL_FAILURE(paste_code_of(owner, adder));
  if (shots) owner.shot("communicator-code");
  const std::string request = "[...document.querySelectorAll('#requests li')].find((l) => l.textContent.includes(" +
                              lit(a.nick) + "))";
  ASSERT_TRUE(owner.until(request, 60s)) << owner.text();
  if (shots) owner.shot("communicator-request");
  owner.js(request + ".querySelector('button.accept').click();");
  ASSERT_TRUE(owner.until("document.querySelector('#contacts li[data-id=" + lit(a.id) + "][data-state=\"active\"]')", 60s))
      << owner.text();
  ASSERT_TRUE(adder.until("document.querySelector('#contacts li[data-id=" + lit(o.id) + "][data-state=\"active\"]')", 60s))
      << adder.text();
}

// Alik on A and Boris on B write their profiles and become contacts: B pastes A's code,
// A accepts.
inline void become_contacts(Device& a, Device& b) {
  const Person alik{"alik", "Алик"}, boris{"boris", "Борис"};
  ASSERT_NO_FATAL_FAILURE(write_profile(a, alik));
  ASSERT_NO_FATAL_FAILURE(write_profile(b, boris));
  ASSERT_NO_FATAL_FAILURE(make_contacts(a, alik, b, boris, true));
}

// Full years at today's local date of someone born on `birth` (YYYY-MM-DD).
inline int years_since(const std::string& birth) {
  const std::time_t t = std::time(nullptr);
  std::tm now{};
  localtime_r(&t, &now);
  const int y = std::stoi(birth.substr(0, 4)), m = std::stoi(birth.substr(5, 2)), d = std::stoi(birth.substr(8, 2));
  return now.tm_year + 1900 - y - (std::make_pair(now.tm_mon + 1, now.tm_mday) < std::make_pair(m, d) ? 1 : 0);
}

// A moving test picture for KORVEL_CAMERA_INPUT: the machine has no camera.
constexpr const char* kCameraPicture = "-re -f lavfi -i testsrc2=size=640x480:rate=15";

// A camera whose picture the test changes while it runs, as a person turns a camera from one
// thing to another: ffmpeg reads PGM pictures from a named pipe, to which a thread writes the
// picture of the moment ten times a second while a capture reads it.
class PipeCamera {
 public:
  explicit PipeCamera(fs::path fifo) : fifo_(std::move(fifo)) {
    if (::mkfifo(fifo_.c_str(), 0600) != 0 && errno != EEXIST) ADD_FAILURE() << "mkfifo " << fifo_;
    thread_ = std::thread([this] { run(); });
  }
  PipeCamera(const PipeCamera&) = delete;
  PipeCamera& operator=(const PipeCamera&) = delete;
  ~PipeCamera() {
    stop_ = true;
    thread_.join();
  }
  // Its KORVEL_CAMERA_INPUT.
  std::string input() const { return "-f pgm_pipe -framerate 10 -i " + fifo_.string(); }
  // What it sees from now on.
  void show(std::string picture) {
    std::lock_guard lock(mu_);
    picture_ = std::move(picture);
  }

 private:
  void run() {
    while (!stop_) {
      // Opening fails while no capture reads; a capture that ends closes the pipe.
      const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      while (!stop_ && write_whole(fd)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::close(fd);
    }
  }
  // Writes the picture of the moment; false once the reader is gone.
  bool write_whole(int fd) {
    std::string picture;
    {
      std::lock_guard lock(mu_);
      picture = picture_;
    }
    for (size_t off = 0; off < picture.size() && !stop_;) {
      const ssize_t n = ::write(fd, picture.data() + off, picture.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, 100);
      } else {
        return false;
      }
    }
    return true;
  }

  fs::path fifo_;
  std::mutex mu_;
  std::string picture_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The facts of a person's family profile; the camera of the device's core takes the photo.
struct Kin {
  std::string surname, name, birth, place;
};

// Types the facts of `k` into the Family card's fields whose ids begin with `prefix`: the
// own profile's ("#fam-my-") or those of the relative being added ("#fam-").
inline void type_kin(Device& d, const std::string& prefix, const Kin& k) {
  d.type(prefix + "surname", k.surname);
  d.type(prefix + "name", k.name);
  d.type(prefix + "birth", k.birth);
  d.type(prefix + "place", k.place);
}

// Fills in and confirms the family profile of `d` in its open Communicator. Where the
// anonymous profile's age disagrees with the birth date, the page's question mends it first.
inline void family_profile(Device& d, const Kin& k) {
  ASSERT_TRUE(d.until("document.querySelector('#fam-profile-form')", 60s)) << d.text();
  type_kin(d, "#fam-my-", k);
  d.click("#fam-photo-take");
  ASSERT_TRUE(d.until("document.querySelector('#fam-snap') && !document.querySelector('#fam-snap').disabled", 60s)) << d.text();
  d.click("#fam-snap");
  ASSERT_TRUE(d.until("document.querySelector('#fam-photo')", 60s)) << d.text();
  const bool confirmed = testing::eventually(
      [&] {
        if (!d.until("!document.querySelector('#fam-age')", 30s)) return false;
        d.click("#fam-profile-save");
        if (!d.until("document.querySelector('#fam-me') || document.querySelector('#fam-age')", 30s)) return false;
        if (d.until("document.querySelector('#fam-me')", 1s)) return true;
        d.click("#fam-fix-age");
        return false;
      },
      120s);
  ASSERT_TRUE(confirmed) << d.text();
}

// `adder` pastes the family code that `owner` shows and says what the owner is to her
// (`relation`, a name of the relation list) with the facts `o` she knows; the request is
// sent once `owner` lists it. Gives the request's selector on the owner's card (empty on a
// failure). With `shots` the code, the filled-in form and the request are photographed.
inline std::string family_request(Device& owner, const Kin& o, Device& adder, const std::string& relation, bool shots = false) {
  owner.click("#fam-code-show");
  EXPECT_TRUE(owner.until("document.querySelector('#fam-code-text') && document.querySelector('#fam-code-text').value.includes('?family=')", 60s))
      << owner.text();
  const json shown = owner.js("const t = document.querySelector('#fam-code-text'); return t ? t.value : '';");
  const std::string code = shown.is_string() ? shown.get<std::string>() : "";
  if (code.find("?family=") == std::string::npos) return "";
  // The form may be open still from an attempt before.
  adder.js("const o = document.querySelector('#fam-add-open'); if (o) o.click();");
  adder.type("#fam-code", code);
  adder.type("#fam-relation", relation);
  type_kin(adder, "#fam-", o);
  if (shots) {
    owner.js("document.querySelector('#fam-code-text').scrollIntoView({block: 'center'});");
    owner.shot("code");
    adder.js("document.querySelector('#fam-add').scrollIntoView({block: 'center'});");
    adder.shot("add");
  }
  adder.click("#fam-add");
  if (!adder.until("(document.querySelector('#fam-result') || {}).textContent?.startsWith('Запрос отправлен')", 150s)) {
    ADD_FAILURE() << adder.text();
    return "";
  }
  const std::string request = "#fam-requests li[data-key=" + lit(code.substr(code.find("?family=") + 8)) + "]";
  if (!owner.until("document.querySelector(" + lit(request) + ")", 90s)) {
    ADD_FAILURE() << owner.text();
    return "";
  }
  if (shots) {
    owner.js("document.querySelector('#fam-requests').scrollIntoView({block: 'center'});");
    owner.shot("request");
  }
  return request;
}

// The family request of `family_request`, accepted by `owner`: each then lists the other as
// an active relative.
inline void make_relatives(Device& owner, const Kin& o, Device& adder, const std::string& relation, bool shots = false) {
  const std::string request = family_request(owner, o, adder, relation, shots);
  ASSERT_FALSE(request.empty());
  const std::string key = owner.js("return document.querySelector(" + lit(request) + ").dataset.key;");
  owner.click(request + " .fam-accept");
  const std::string active = "document.querySelector(" + lit("#fam-members li[data-key=" + lit(key) + "][data-state=\"active\"]") + ")";
  ASSERT_TRUE(owner.until(active, 60s)) << owner.text();
  ASSERT_TRUE(adder.until(active, 120s)) << adder.text();
  // «Запрос отправлен … — ждёт подтверждения» no longer holds.
  EXPECT_TRUE(adder.until("!document.querySelector('#fam-result')", 30s)) << adder.text();
}

// Anna (on `mother_device`) and her daughter Olga (on `daughter_device`), each with her anonymous and
// family profile, made relatives by the daughter's request, as two people do in their
// Communicators. The cores take the profile photos from KORVEL_CAMERA_INPUT.
inline void mother_and_daughter(Device& mother_device, Device& daughter_device) {
  const Kin mother{"Петрова", "Анна", "1960-03-10", "Тверь"};
  const Kin daughter{"Петрова", "Ольга", "1988-11-02", "Тверь"};
  for (Device* d : {&mother_device, &daughter_device}) allow_local_sites(*d);
  ASSERT_NO_FATAL_FAILURE(save_profile(mother_device, "anna", "Анна", "f", std::to_string(years_since(mother.birth))));
  ASSERT_NO_FATAL_FAILURE(family_profile(mother_device, mother));
  ASSERT_NO_FATAL_FAILURE(save_profile(daughter_device, "olga", "Ольга", "f", std::to_string(years_since(daughter.birth))));
  ASSERT_NO_FATAL_FAILURE(family_profile(daughter_device, daughter));
  ASSERT_NO_FATAL_FAILURE(make_relatives(mother_device, mother, daughter_device, "mother"));
}

// What the terminal of terminal.html shows now, row by row.
inline std::string terminal_text(Device& d) {
  auto t = d.js("const r = document.querySelector('#term .xterm-rows'); return r ? [...r.children].map((c) => c.textContent)"
                ".join('\\n') : '';");
  return t.is_string() ? t.get<std::string>() : std::string();
}

// Types `line` and Enter into the terminal of terminal.html, as the keyboard would reach its
// input field.
inline void type_in_terminal(Device& d, const std::string& line) {
  d.js("const t = document.querySelector('#term textarea'); t.focus();"
       " t.dispatchEvent(new window.InputEvent('input', {data: " + lit(line) + ", inputType: 'insertText', bubbles: true}));"
       " t.dispatchEvent(new window.KeyboardEvent('keydown', {key: 'Enter', code: 'Enter', keyCode: 13, bubbles: true,"
       " cancelable: true}));");
}

// The page's expression: the line of contact `id` in the list `list` ("#contacts", …).
inline std::string contact_in(const std::string& list, const std::string& id) {
  return "document.querySelector('" + list + " li[data-id=" + lit(id) + "]')";
}
// The page's expression: the open conversation shows a message whose text is `text`.
inline std::string shows_text(const std::string& text) {
  return "[...document.querySelectorAll('#messages .msg .text')].some((t) => t.textContent === " + lit(text) + ")";
}
// The page's expression: the message of the open conversation whose text is `text`.
inline std::string msg_with(const std::string& text) {
  return "[...document.querySelectorAll('#messages .msg')].find((m) => (m.querySelector('.text') || {}).textContent === " +
         lit(text) + ")";
}


// Opens the open conversation's actions unless they are shown already (the screen keeps
// its page, and the panel, while another page is shown).
inline void show_actions(Device& d) {
  ASSERT_TRUE(d.until("document.querySelector('#manage-show')", 30s)) << d.text();
  if (!d.js("return !!document.querySelector('#manage-panel');").get<bool>()) d.click("#manage-show");
  ASSERT_TRUE(d.until("document.querySelector('#manage-panel')", 10s)) << d.text();
}

// From now on the page remembers every notice it shows: one that went by (a toast goes
// after a while) is still found by seen_notice.
inline void watch_notices(Device& d) {
  d.js("window.korvelNotices = [];"
       " const look = () => { for (const n of document.querySelectorAll('#notices .text'))"
       "  if (!window.korvelNotices.includes(n.textContent)) window.korvelNotices.push(n.textContent); };"
       " new window.MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true});"
       " look(); return true;");
}
// Whether the page showed a notice with `part` since watch_notices.
inline std::string seen_notice(const std::string& part) {
  return "(window.korvelNotices || []).some((t) => t.includes(" + lit(part) + "))";
}

// Closes every notice the page shows, so that the next one is known to be new.
inline void clear_notices(Device& d) { d.js("document.querySelectorAll('#notices .notice').forEach((n) => n.remove());"); }

// Ends the device's korvel-server while the Communicator stays open: the page says that
// the core went, and the extension's next command reaches a new korvel-host, which
// starts the server again; the profile shows once that server's link is up.
inline void restart_server(Device& d) {
  d.open("communicator.html");
  clear_notices(d);
  testing::stop_server_of(d.home().data());
  ASSERT_TRUE(d.until(d.has_notice("нет связи с ядром"), 60s)) << d.text();
  ASSERT_TRUE(d.until("document.querySelector('#me')", 120s)) << d.text();
}

// The fields of the page that their field or their card cuts short: a hint or a text wider
// than its room (measured in a line of the field's own font), a field that reaches past its
// card; empty when every one shows whole.
inline json cut_fields(Device& d) {
  return d.js("const line = document.createElement('span'); line.style.cssText = 'position: absolute; visibility: hidden;"
              " white-space: pre'; document.body.append(line);"
              " const out = [];"
              " for (const i of document.querySelectorAll('input, select')) {"
              "   if (!i.offsetParent || ['checkbox', 'radio', 'file', 'date', 'number'].includes(i.type)) continue;"
              "   const s = window.getComputedStyle(i);"
              "   for (const p of ['fontFamily', 'fontSize', 'fontWeight', 'fontStyle', 'letterSpacing']) line.style[p] = s[p];"
              "   const room = i.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);"
              "   const select = i.tagName === 'SELECT';"
              "   const text = select ? (i.selectedOptions[0] || {}).textContent || '' : i.value || i.placeholder || '';"
              "   line.textContent = text;"
              "   if (text && line.getBoundingClientRect().width + (select ? 16 : 0) > room + 0.5) out.push(text);"
              "   const card = i.closest('.card');"
              "   if (card && i.getBoundingClientRect().right > card.getBoundingClientRect().right + 0.5) out.push('past its card: ' + text);"
              " }"
              " line.remove(); return out;");
}

// Opens the settings of this device ("me") or of the other one from the device list.
inline void open_device_card(Device& d, bool me) {
  const std::string row = std::string("#devices li[data-me=\"") + (me ? "1" : "") + "\"]";
  ASSERT_TRUE(d.until("document.querySelector(" + lit(row) + ")")) << d.text();
  const std::string shown = "(document.querySelector('#device-card') || {dataset: {}}).dataset.id === document.querySelector(" +
                            lit(row) + ").dataset.id";
  if (d.js("return " + shown + ";") != true) d.click(row + " button.edit");
  ASSERT_TRUE(d.until(shown)) << d.text();
}

// `a`, in stealth mode with its exit page under test, asks its own device `b` from there,
// and `b` lets it out with `a`'s `pin`, typed into the ask on its Devices page.
inline void ask_own_device_to_lift(Device& a, Device& b, const std::string& pin) {
  b.open("my_devices.html#switch");
  a.click("#stealth-exit li[data-to^=\"device:\"] button.ask");
  ASSERT_TRUE(a.until("document.querySelector('#stealth-exit li').textContent.includes('просьба отправлена')", 60s))
      << a.text();
  const std::string item = "#stealth-asks li[data-kind=\"device\"]";
  ASSERT_TRUE(b.until("document.querySelector(" + lit(item) + ")", 60s)) << b.text();
  b.type(item + " input", pin);
  b.click(item + " button.allow");
}

}  // namespace korvel::pages
