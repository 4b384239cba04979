// The style sheet of the browser's own pages in the real branded browser: the palette's
// light and dark columns as the pages compute them, switched by the preferred colour scheme.
#include <algorithm>

#include <gtest/gtest.h>

#include "tests/launcher/window_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::WindowBrowser;

// Opens the browser's own pages in a real window and compares the colours they compute with tables
// of expected values. One table serves twice: its variable names are spliced into the script that
// runs in the page, and its light or dark values form the object expected back. A single browser
// goes through the window's menus, the add-ons page and the new tab in turn. The content colour
// scheme carries over between the last two stages, so their order matters: the add-ons stage ends
// dark, and the new tab is read from there.
struct Role {
  const char* variable;
  // Compared as text with what the page returns for the variable, so letter case and spacing
  // count: "#f4ece0" would not match "#F4ECE0".
  const char* light;
  const char* dark;
};

// One engine variable per role of the palette; the pages draw from these.
const std::vector<Role> kPageRoles = {
    {"--background-color-canvas", "#F4ECE0", "#1E1712"},
    {"--background-color-box", "#FFFDF9", "#2A211A"},
    {"--table-background-color", "#FFFDF9", "#2A211A"},
    {"--background-color-box-info", "#E1EDE5", "#24443A"},
    {"--text-color", "#3B2A1E", "#F3ECE1"},
    {"--icon-color", "#3B2A1E", "#F3ECE1"},
    {"--text-color-deemphasized", "#7A6A58", "#B5A48F"},
    {"--border-color", "#E3D3BC", "#3D3128"},
    {"--border-color-interactive", "#C9B79E", "#5A4A3C"},
    {"--color-accent-primary", "#2F6B55", "#5FA88A"},
    {"--focus-outline-color", "#2F6B55", "#5FA88A"},
    {"--color-accent-primary-hover", "#275A47", "#74B89B"},
    {"--color-accent-primary-active", "#1F4A3B", "#8CC7AD"},
    {"--link-color", "#2F6B55", "#7CC4A4"},
    {"--link-color-hover", "#275A47", "#96D2B7"},
    {"--link-color-active", "#1F4A3B", "#B0DEC9"},
    {"--button-background-color", "#F4ECE0", "#3A2E25"},
    {"--button-background-color-hover", "#E3D3BC", "#47392E"},
    {"--button-background-color-active", "#D6C3A6", "#554437"},
    {"--button-text-color", "#3B2A1E", "#F3ECE1"},
    {"--button-background-color-primary", "#2F6B55", "#5FA88A"},
    {"--button-background-color-primary-hover", "#275A47", "#74B89B"},
    {"--button-background-color-primary-active", "#1F4A3B", "#8CC7AD"},
    {"--button-text-color-primary", "#FFFFFF", "#10201A"},
};

// Kept apart from the other table because these are read in the new tab's document. The
// translucent values must be spelled exactly as the page gives them: "rgb(59 42 30 / .06)" would
// fail against "0.06", though the colour is the same.
const std::vector<Role> kNewTabRoles = {
    {"--newtab-background-color", "#F4ECE0", "#1E1712"},
    {"--newtab-background-color-secondary", "#FFFDF9", "#2A211A"},
    {"--newtab-text-primary-color", "#3B2A1E", "#F3ECE1"},
    {"--newtab-text-secondary-color", "#7A6A58", "#B5A48F"},
    {"--newtab-wordmark-color", "#2F6B55", "#F3ECE1"},
    {"--newtab-primary-action-background", "#2F6B55", "#5FA88A"},
    {"--newtab-primary-element-text-color", "#FFFFFF", "#10201A"},
    {"--newtab-element-hover-color", "#EADFCF", "#2F261E"},
    {"--newtab-element-active-color", "#E3D3BC", "#3A2E25"},
    {"--newtab-element-secondary-color", "rgb(59 42 30 / .06)", "rgb(243 236 225 / .08)"},
    {"--newtab-element-secondary-hover-color", "rgb(59 42 30 / .12)", "rgb(243 236 225 / .14)"},
    {"--newtab-border-color", "#E3D3BC", "#3D3128"},
    {"--newtab-button-static-background", "#FFFDF9", "#2A211A"},
    {"--newtab-button-static-hover-background", "#EADFCF", "#3A2E25"},
};

// The dumped result is also a valid JavaScript array literal, which is why the scripts can take it
// as `const names = [...]`.
json names_of(const std::vector<Role>& roles) {
  json out = json::array();
  for (const Role& r : roles) out.push_back(r.variable);
  return out;
}

// Has the same shape as the `vars` object the scripts build, so one comparison covers the whole
// table. A variable the page does not define reads there as an empty string and so shows up as a
// mismatch. If a variable were listed twice, the later row would win.
json column(const std::vector<Role>& roles, bool dark) {
  json out = json::object();
  for (const Role& r : roles) out[r.variable] = dark ? r.dark : r.light;
  return out;
}

// "rgb(r, g, b)" of a "#RRGGBB" text, as computed colours read.
std::string rgb_of(const std::string& hex) {
  // Reads the i-th pair of hex digits after the "#". For "#F4ECE0" the pairs start at offsets 1, 3
  // and 5: F4 is 244, EC is 236, E0 is 224, giving "rgb(244, 236, 224)". The text must have all
  // six digits, since std::stoi throws on an empty or non-hex pair.
  const auto at = [&](int i) { return std::to_string(std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16)); };
  return "rgb(" + at(0) + ", " + at(1) + ", " + at(2) + ")";
}

class BrowserPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine without the browser reports a
    // skipped test, not a failed one.
    if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
  }
  WindowBrowser b_;
};

TEST_F(BrowserPages, PaletteFollowsTheColourScheme) {
  // The pages start light whatever the window's theme; the dark column comes with the
  // preferred dark scheme of the pages.
  ASSERT_NO_FATAL_FAILURE(b_.prepare("user_pref(\"layout.css.prefers-color-scheme.content-override\", 1);\n"));
  // Firefox reads user_pref lines from the profile at startup, so the preference has to be
  // prepared before this call.
  ASSERT_NO_FATAL_FAILURE(b_.start());

  // The window's menus: the active item in the light and the dark column.
  const json menus = b_.js(R"js(
    const P = Services.prefs;
    const popup = document.createXULElement("menupopup");
    const item = document.createXULElement("menuitem");
    item.setAttribute("label", "x");
    popup.appendChild(item);
    document.getElementById("mainPopupSet").appendChild(popup);
    // A closed popup's items have no style of their own: it is opened.
    popup.openPopupAtScreen(100, 100, false);
    await until(() => popup.state === "open", 10000);
    item.setAttribute("_moz-menuactive", "true");
    const read = () => { const cs = getComputedStyle(item);
      return [cs.backgroundColor, cs.color, matchMedia("(prefers-color-scheme: dark)").matches]; };
    P.setIntPref("ui.systemUsesDarkTheme", 0);
    await until(() => !read()[2], 10000);
    const light = read();
    P.setIntPref("ui.systemUsesDarkTheme", 1);
    await until(() => read()[2], 10000);
    const dark = read();
    P.clearUserPref("ui.systemUsesDarkTheme");
    popup.hidePopup();
    popup.remove();
    return { light, dark };
  )js");
  // The third value is the window's own media query, which shows that the scheme had really
  // switched when the colours were read. Here computed properties are compared, hence rgb_of:
  // "#E1EDE5" becomes "rgb(225, 237, 229)".
  EXPECT_EQ(menus["light"], json::array({rgb_of("#E1EDE5"), rgb_of("#1F4A3B"), false})) << menus.dump();
  // The active item's text is a dark green in the light column but the ordinary text colour in the
  // dark one.
  EXPECT_EQ(menus["dark"], json::array({rgb_of("#24443A"), rgb_of("#F3ECE1"), true})) << menus.dump();

  // The add-ons page, loaded in the browser's own process, read in both schemes.
  const json pages = b_.js("const names = " + names_of(kPageRoles).dump() + R"js(;
    const sys = Services.scriptSecurityManager.getSystemPrincipal();
    const tab = gBrowser.addTab("about:addons", { triggeringPrincipal: sys });
    gBrowser.selectedTab = tab;
    const view = tab.linkedBrowser;
    await until(() => view.contentDocument?.URL === "about:addons" && view.contentDocument.readyState === "complete", 20000);
    const read = () => {
      const w = view.contentWindow;
      const root = w.getComputedStyle(view.contentDocument.documentElement);
      const vars = {};
      for (const n of names) vars[n] = root.getPropertyValue(n).trim();
      const body = w.getComputedStyle(view.contentDocument.body);
      return { vars, body: [body.backgroundColor, body.color],
               dark: w.matchMedia("(prefers-color-scheme: dark)").matches };
    };
    const light = read();
    Services.prefs.setIntPref("layout.css.prefers-color-scheme.content-override", 0);
    await until(() => read().dark, 10000);
    const dark = read();
    gBrowser.removeTab(tab);
    return { light, dark };
  )js");
  // Checked beside the colours so that a scheme that did not apply can be told from a wrong
  // palette value.
  EXPECT_EQ(pages["light"]["dark"], false);
  EXPECT_EQ(pages["light"]["vars"], column(kPageRoles, false)) << pages.dump();
  // The variables alone would pass even if nothing drew from them; the body's computed background
  // and text show that the canvas and text roles are applied.
  EXPECT_EQ(pages["light"]["body"], json::array({rgb_of("#F4ECE0"), rgb_of("#3B2A1E")}));
  EXPECT_EQ(pages["dark"]["dark"], true);
  EXPECT_EQ(pages["dark"]["vars"], column(kPageRoles, true)) << pages.dump();
  EXPECT_EQ(pages["dark"]["body"], json::array({rgb_of("#1E1712"), rgb_of("#F3ECE1")}));

  // The new tab runs in a process of its own: read in its page, dark first, then light.
  const std::string open_new_tab = R"js(
    const sys = Services.scriptSecurityManager.getSystemPrincipal();
    const tab = gBrowser.addTab("about:home", { triggeringPrincipal: sys });
    gBrowser.selectedTab = tab;
    const home = Services.io.newURI("about:home");
    return await until(() => tab.linkedBrowser.currentURI?.equals(home) && !tab.hasAttribute("busy"), 20000);
  )js";
  // The page may draw nothing on this machine (no network, no stories): the rules for its
  // wordmark and site tiles are read on elements of the page's own classes put into it.
  const std::string read_new_tab = "const names = " + names_of(kNewTabRoles).dump() + R"js(;
    await until(() => document.readyState === "complete" && document.body, 20000);
    const put = (outer, inner) => {
      const o = document.createElement("div");
      o.className = outer;
      const i = document.createElement("div");
      i.className = inner;
      o.appendChild(i);
      document.body.appendChild(o);
      return i;
    };
    const m = getComputedStyle(put("logo-and-wordmark", "wordmark"));
    const tile = getComputedStyle(put("top-site-outer", "tile"));
    const root = getComputedStyle(document.documentElement);
    const vars = {};
    for (const n of names) vars[n] = root.getPropertyValue(n).trim();
    return { url: document.URL, vars, body: getComputedStyle(document.body).backgroundColor,
             dark: matchMedia("(prefers-color-scheme: dark)").matches,
             wordmark: [m.width, m.height, m.backgroundSize, m.marginInlineStart],
             tile: [tile.backgroundColor, tile.boxShadow] };
  )js";
  // Taken before the tab is opened, because the new tab's handle is found by comparing the two
  // lists.
  const std::vector<std::string> before = b_.tab_handles();
  ASSERT_EQ(b_.js(open_new_tab), true);
  std::vector<std::string> after = b_.tab_handles();
  // Copied before the erase below, so a failure prints both complete lists.
  const json seen = {before, after};
  // With handles {t1} before and {t1, t2} after, only t2 remains.
  std::erase_if(after, [&](const std::string& t) { return std::find(before.begin(), before.end(), t) != before.end(); });
  // Anything but one handle left would make `after[0]` missing or ambiguous.
  ASSERT_EQ(after.size(), 1u) << seen.dump();
  const std::string home = after[0];
  const json dark = b_.js_content(home, read_new_tab);
  // The script returns true only to give the assertion a value to check.
  ASSERT_EQ(b_.js("Services.prefs.setIntPref('layout.css.prefers-color-scheme.content-override', 1); return true;"), true);
  // The page runs in another process, so the changed preference may reach it late; without this
  // wait the dark colours could be read again. The reading script then runs a second time in the
  // same document and adds new elements, but it measures the ones it has just put in.
  const json light = b_.js_content(home, "await until(() => !matchMedia('(prefers-color-scheme: dark)').matches, 10000);" +
                                   read_new_tab);
  EXPECT_EQ(dark["dark"], true);
  EXPECT_EQ(dark["vars"], column(kNewTabRoles, true)) << dark.dump();
  EXPECT_EQ(dark["body"], rgb_of("#1E1712"));
  EXPECT_EQ(light["dark"], false);
  EXPECT_EQ(light["vars"], column(kNewTabRoles, false)) << light.dump();
  EXPECT_EQ(light["body"], rgb_of("#F4ECE0"));
  // In the script's order: width, height, background size and the margin at the inline start.
  EXPECT_EQ(light["wordmark"], json::array({"187px", "64px", "contain", "16px"})) << light.dump();
  // A computed shadow lists its colour first, then offsets, blur and spread. The colour is #3B2A1E
  // (59, 42, 30) at 12% opacity.
  EXPECT_EQ(light["tile"], json::array({rgb_of("#FFFDF9"), "rgba(59, 42, 30, 0.12) 0px 1px 4px 0px"}));
  // Index 0 is the tile's background, here "rgb(42, 33, 26)".
  EXPECT_EQ(dark["tile"][0], rgb_of("#2A211A"));
}

}  // namespace
}  // namespace korvel
