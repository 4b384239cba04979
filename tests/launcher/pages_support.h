// One device of the page tests: korvel's browser on a home of its own, started by the real
// korvel with its own korvel-server behind korvel-host, all on 127.0.0.1, and driven
// through the remote protocol the way a person uses the pages.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "tests/launcher/launcher_support.h"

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
    auto r = h_.run({"--", "--headless", "--marionette", "-remote-allow-system-access"});
    if (r.status != 0) return fail("korvel: " + r.err);
    auto port = testing::marionette_port(h_.profile(), 120s);
    if (!port) return fail("no remote protocol: " + log());
    auto m = testing::Marionette::connect(*port);
    if (!m) return fail(m.error().long_text());
    m_.emplace(std::move(*m));
    if (auto s = m_->command("WebDriver:NewSession", json{{"capabilities", json::object()}}); !s) {
      return fail(s.error().long_text());
    }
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
    if (screen_) {
      ASSERT_TRUE(testing::eventually(
          [&] {
            auto r = m_->run_script("return location.pathname !== " + lit("/" + file) +
                                    " && document.readyState === 'complete';");
            return r && *r == true;
          },
          60s))
          << page << " stayed in the tab";
    }
  }
  // The value of `body`, the inside of an async function run in the page.
  json js(const std::string& body) {
    auto r = m_->run_script(in_page(body));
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
    auto r = m_->run_script(in_page("return document.body.innerText;"));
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
  // Makes the tab whose address begins with `prefix` the one the scripts run in.
  bool switch_to(const std::string& prefix) {
    auto handles = m_->command("WebDriver:GetWindowHandles");
    if (!handles) return false;
    const json list = handles->is_object() && handles->contains("value") ? (*handles)["value"] : *handles;
    for (const auto& h : list) {
      if (!m_->command("WebDriver:SwitchToWindow", json{{"handle", h}, {"focus", true}})) continue;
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
 private:
  static std::unexpected<Error> fail(const std::string& why) { return korvel::fail(ErrorKind::kOther, "{}", why); }
  // Runs `body` in the screen's page while one is the page under test: the tab's start page
  // is of the same extension and process, so it reaches the screen's window as a view.
  std::string in_page(const std::string& body) const {
    if (!screen_) return body;
    return "const views = (window.wrappedJSObject || window).browser.extension.getViews();"
           " const w = [...views].find((v) => v.location.search === '?view=screen' && v.location.pathname === " +
           lit("/" + screen_file_) + ");"
           " if (!w) return null;"
           " return await (async (window, document, location) => {" + body + "})(w, w.document, w.location);";
  }

  std::string tag_;
  uint16_t web_port_ = 0;
  bool screen_ = false;
  std::string screen_file_;
  LauncherHome h_;
  std::optional<testing::Marionette> m_;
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
}

// Alik on A and Boris on B write their profiles and become contacts: B pastes A's code,
// A accepts.
inline void become_contacts(Device& a, Device& b) {
  for (auto [d, id, nick] : {std::tuple{&a, "alik", "Алик"}, std::tuple{&b, "boris", "Борис"}}) {
    d->open("communicator.html");
    d->type("#profile-id", id);
    d->type("#profile-nick", nick);
    d->type("#profile-gender", "m");
    d->type("#profile-age", "40");
    d->click("#profile-save");
    ASSERT_TRUE(d->until("document.querySelector('#me') && document.querySelector('#me').textContent === " +
                         lit(nick)))
        << d->text();
  }

  a.click("#my-code");
  ASSERT_TRUE(a.until("document.querySelector('#my-code-text') && document.querySelector('#my-code-text').value"))
      << a.text();
  a.shot("communicator-code");
  const std::string code = a.js("return document.querySelector('#my-code-text').value;");
  b.type("#add-code", code);
  b.click("#add-contact");
  ASSERT_TRUE(a.until("document.querySelector('#requests li')", 60s)) << a.text();
  EXPECT_TRUE(a.js("return document.querySelector('#requests li').textContent;").get<std::string>().find("Борис") !=
              std::string::npos);
  a.shot("communicator-request");
  a.click("#requests li button.accept");
  ASSERT_TRUE(a.until("document.querySelector('#contacts li[data-id=\"boris\"][data-state=\"active\"]')", 60s))
      << a.text();
  ASSERT_TRUE(b.until("document.querySelector('#contacts li[data-id=\"alik\"][data-state=\"active\"]')", 60s))
      << b.text();
}

}  // namespace korvel::pages
