// The window script in the real branded browser: korvel installs it, firefox-esr runs it,
// the tests drive the window through the remote protocol in chrome context and write the
// state files the way the core and the tray do. One browser start serves all cases of a
// test; screenshots land in <build>/test-results/window.
#include <chrono>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "host/launcher/profile.h"
#include "tests/launcher/window_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::WindowBrowser;

// Milliseconds since the Unix epoch, taken from the wall clock. These stamps go into files that
// another process reads, and the epoch of a steady clock means nothing outside the process that
// took it. Where a test measures a duration itself, as with the blank Communicator screen, it uses
// steady_clock instead.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Written the way the core does: a sibling file moved over the target.
void write_state(const fs::path& path, const json& value) {
  // The text is complete before the target's name points to it. A rename within one directory
  // replaces the target in one step, so a reader that polls the path gets either the old JSON or
  // the new, not a half-written one. Writing straight to the path would lose that. A failed rename
  // throws, which gtest reports as a failure of the test.
  testing::write_file(path.string() + ".tmp", value.dump());
  fs::rename(path.string() + ".tmp", path);
}

// Fixture for the window tests. gtest builds a new object for each TEST_F, so each test has a
// WindowBrowser of its own and calls prepare() and then start() itself. Within a test the script
// blocks share that one browser: preferences, tabs and open screens left by one block are what the
// next one finds.
class WindowScript : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp, and gtest then leaves out the test body. A machine without the
  // browser therefore reports these tests as skipped, not as failed.
  void SetUp() override {
    if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
  }
  // Held by value, so it is built before SetUp runs, for a skipped test too, and destroyed with
  // the fixture, also when an ASSERT has left the test body early.
  WindowBrowser b_;
};

// The order of the blocks matters. The translation block ends with korvel.lang set to "ru", and
// the block on plurals, times and sizes after it expects Russian words without setting the
// language itself.
TEST_F(WindowScript, StartPreferencesLanguagesTextsAndWindows) {
  // Values an earlier version or the user left in the profile.
  b_.prepare(
      "user_pref(\"browser.startup.page\", 1);\n"
      "user_pref(\"browser.startup.homepage\", \"about:home\");\n"
      "user_pref(\"browser.ai.control.translations\", \"blocked\");\n"
      "user_pref(\"privacy.trackingprotection.enabled\", true);\n");
  // An ASSERT that fails inside start() returns from start() alone. The wrapper carries the
  // failure out and ends this test too; without it the script calls below would run against a
  // browser that did not come up.
  ASSERT_NO_FATAL_FAILURE(b_.start());
  EXPECT_NE(b_.log().find("korvel.cfg: ПРОВЕРКА — защита от отслеживания и отпечатков выключена"), std::string::npos)
      << b_.log();

  // The telemetry lists as the build read them from the window script, and tracking samples.
  const auto names = [](auto list) { return json(std::vector<std::string>(list.begin(), list.end())).dump(); };
  // names() dumps a list as a JSON array, which is also a valid JavaScript literal, so the lists
  // are spliced straight into the script between the raw strings. The lock is tested before the
  // value, so a preference that is not locked is listed without being read. Collecting names
  // instead of a yes or no lets the failure message say which preference is wrong.
  const json prefs = b_.js("const off = " + names(telemetry_prefs_off()) + R"(.concat([
      "privacy.resistFingerprinting", "privacy.fingerprintingProtection", "privacy.trackingprotection.enabled",
      "privacy.query_stripping.enabled.pbmode"]);
    const empty = )" + names(telemetry_prefs_empty()) + R"(;
    const P = Services.prefs;
    const wrong = [];
    for (const n of off) if (!P.prefIsLocked(n) || P.getBoolPref(n) !== false) wrong.push(n);
    for (const n of empty) if (!P.prefIsLocked(n) || P.getStringPref(n) !== "") wrong.push(n);
    return {
      wrong,
      category: [P.prefIsLocked("browser.contentblocking.category"), P.getStringPref("browser.contentblocking.category")],
      // The user's own value stays stored under the lock.
      userTracking: P.prefHasUserValue("privacy.trackingprotection.enabled"),
      translations: [P.prefIsLocked("browser.translations.enable"), P.getBoolPref("browser.translations.enable")],
      aiControl: P.getStringPref("browser.ai.control.translations"),
      page: [P.getIntPref("browser.startup.page"), P.prefHasUserValue("browser.startup.page"),
             P.getDefaultBranch("").getIntPref("browser.startup.page")],
      home: [P.getStringPref("browser.startup.homepage"), P.prefHasUserValue("browser.startup.homepage")],
      flags: [P.getBoolPref("korvel.homepage.migrated", false), P.getBoolPref("korvel.startup.migrated", false)],
      dht: P.getBoolPref("browser.fixup.domainsuffixwhitelist.dht", false),
      pip: P.getBoolPref("media.videocontrols.picture-in-picture.video-toggle.enabled"),
    };
  )");
  EXPECT_EQ(prefs["wrong"], json::array()) << prefs.dump();
  EXPECT_EQ(prefs["category"], json::array({true, "custom"}));
  // The profile stored true for this preference, while the list above requires it to read false.
  // Both hold together: the locked default is what the browser sees, and the stored user value
  // stays underneath.
  EXPECT_EQ(prefs["userTracking"], true);
  EXPECT_EQ(prefs["translations"], json::array({true, true}));
  // The profile came with "blocked" here, so this shows the stored value being replaced and not
  // merely a default being read.
  EXPECT_EQ(prefs["aiControl"], "available");
  // Value, presence of a user value, value on the default branch. The profile stored 1. The result
  // 3, false, 3 means the stored 1 was removed and 3 comes from the default; a 3 written over it
  // as a user value would give true in the middle.
  EXPECT_EQ(prefs["page"], json::array({3, false, 3}));
  // As with the startup page, "about:home" from the profile is gone as a user value, and the start
  // page's address shows through from the default.
  EXPECT_EQ(prefs["home"], json::array({"moz-extension://3c9e0b5d-2f84-4a61-b7d3-e05c18a9f247/start.html", false}));
  // Both flags are read with false as the fallback, so a migration that did not run fails this
  // comparison instead of throwing in the script.
  EXPECT_EQ(prefs["flags"], json::array({true, true}));
  EXPECT_EQ(prefs["dht"], true);
  EXPECT_EQ(prefs["pip"], false);

  // The language table: the choice, then the system locale.
  const json langs = b_.js(R"(
    const K = window._korvelText;
    const cases = [[null, "pt-PT", "pt-BR"], [null, "fa-IR", "fa-AF"], [null, "prs", "fa-AF"], [null, "zh-TW", "zh-CN"],
      [null, "uk-UA", "en"], [null, "ru-RU", "ru"], [null, "DE-at", "de"], ["it", "de-DE", "de"], ["fa-AF", "en-US", "fa-AF"],
      ["ru", "fr-FR", "ru"], [null, null, "ru"]];
    const wrong = cases.filter(([chosen, sys, want]) => K.langOf(chosen, sys) !== want);
    // In the running browser: "it" is ignored, the system locale decides.
    const P = Services.prefs;
    K.forgetLang();
    P.clearUserPref("korvel.lang");
    const system = K.korvelLang();
    P.setStringPref("korvel.lang", "it");
    K.forgetLang();
    const withIt = K.korvelLang();
    P.clearUserPref("korvel.lang");
    K.forgetLang();
    return { wrong, system, withIt };
  )");
  // Each row is the chosen language, the system locale and the expected result; rows that miss
  // come back in "wrong". A usable choice wins: "ru" with fr-FR gives "ru". An unusable one is
  // passed over: "it" with de-DE gives "de". Matching ignores case ("DE-at" gives "de") and may
  // lead to a related variant ("pt-PT" gives "pt-BR", "zh-TW" gives "zh-CN"). A locale without a
  // table, "uk-UA", gives "en", and no information at all gives "ru".
  EXPECT_EQ(langs["wrong"], json::array()) << langs.dump();
  // Compared with what the same browser answered when no language was chosen, so the check holds
  // on a machine with any locale. The script calls forgetLang before each korvelLang, so that the
  // answer follows the preference as it is now and not one remembered from before.
  EXPECT_EQ(langs["withIt"], langs["system"]);

  // Translation: the language's table, else English, else the Russian text; "{N}" reorders.
  const json texts = b_.js(R"(
    const K = window._korvelText;
    const T = K.T;
    const P = Services.prefs;
    K.I18N.en["Проба {} и {}"] = "{2} before {1}";
    K.I18N.en["Только в английском"] = "English only";
    P.setStringPref("korvel.lang", "de");
    K.forgetLang();
    const out = {
      lang: K.korvelLang(),
      german: T("Браузер"),
      fallback: T("Только в английском"),
      russian: T("Нет ни в одной таблице"),
      reordered: T`Проба ${"один"} и ${"два"}`,
      nullValue: T`Проба ${null} и ${"x"}`,
      untranslated: T`Нет ${1} в ${null} таблице`,
    };
    delete K.I18N.en["Проба {} и {}"];
    delete K.I18N.en["Только в английском"];
    P.setStringPref("korvel.lang", "ru");
    K.forgetLang();
    out.ru = T("Браузер");
    return out;
  )");
  EXPECT_EQ(texts["lang"], "de");
  // The German wording itself is not pinned, just that the table has an entry of its own: without
  // one the English text or the Russian key would come back.
  EXPECT_NE(texts["german"], "Браузер");
  // The key was added to the English table alone while the language is "de", so this is the second
  // step of the lookup. The next check takes a key that is in neither table and gets the Russian
  // text itself.
  EXPECT_EQ(texts["fallback"], "English only");
  EXPECT_EQ(texts["russian"], "Нет ни в одной таблице");
  // The tagged template is looked up with "{}" in place of each value, here "Проба {} и {}". The
  // English entry is "{2} before {1}", and the values are "один" and "два" in that order, so the
  // second comes first: "два before один".
  EXPECT_EQ(texts["reordered"], "два before один");
  // A null value prints as nothing, not as "null". Value 1 is null and value 2 is "x", so "{2}
  // before {1}" becomes "x before " with the space at the end kept.
  EXPECT_EQ(texts["nullValue"], "x before ");
  // With no translation the values go into the Russian text in their own order. The null leaves
  // its place empty, and the spaces on both sides of it stay, hence the two spaces in a row.
  EXPECT_EQ(texts["untranslated"], "Нет 1 в  таблице");
  // The script takes its two entries out of the English table and sets "ru" before this read. The
  // language stays "ru" for the blocks that follow.
  EXPECT_EQ(texts["ru"], "Браузер");

  // Plural, relative times (local calendar) and sizes, in Russian.
  const json fmt = b_.js(R"(
    const K = window._korvelText;
    const plural = [[21, "Получение 21 файла"], [11, "Получение 11 файлов"], [3, "Получение 3 файлов"],
      [1, "Получение 1 файла"], [111, "Получение 111 файлов"], [101, "Получение 101 файла"]]
      .filter(([n, want]) => K.receivingText(n) !== want).map(([n]) => [n, K.receivingText(n)]);
    const nine = new Date(2026, 5, 15, 9, 0).getTime();
    const past = new Date(2026, 5, 15, 0, 10).getTime();
    const ago = [[nine - 59000, nine, "сейчас"], [nine - 61000, nine, "1 мин"], [nine + 5000, nine, "сейчас"],
      [past - 20 * 60000, past, "20 мин"], [nine - 3 * 3600000 - 1000, nine, "3 ч"],
      [new Date(2026, 5, 14, 23, 0).getTime(), nine, "вчера"], [new Date(2026, 5, 13, 23, 0).getTime(), nine, "13.06"],
      [new Date(2026, 0, 2, 8, 0).getTime(), new Date(2026, 1, 20, 8, 0).getTime(), "02.01"],
      [0, nine, ""], ["x", nine, ""]]
      .filter(([ms, now, want]) => K.agoText(ms, now) !== want).map(([ms, now]) => [ms, K.agoText(ms, now)]);
    const sizes = [[0, "0 Б"], [999, "999 Б"], [1000, "1,0 КБ"], [1536000, "1,5 МБ"], [10240, "10 КБ"],
      [5 * 1024 * 1024 * 1024, "5,0 ГБ"], [1024 ** 5 * 2000, "2000 ПБ"]]
      .filter(([n, want]) => K.humanSize(n) !== want).map(([n]) => [n, K.humanSize(n)]);
    return { plural, ago, sizes };
  )");
  // The singular form goes with numbers that end in 1 but not in 11: 1, 21 and 101 take "файла",
  // while 11 and 111 take "файлов" like 3. A row that fails comes back with the number and the
  // text it produced.
  EXPECT_EQ(fmt["plural"], json::array()) << fmt.dump();
  // Under a minute, and a moment in the future, read "сейчас"; 61 s is "1 мин". Elapsed minutes go
  // before the calendar: at 00:10 a time 20 minutes earlier lies on the previous date and is still
  // "20 мин". At 9:00 the previous evening's 23:00 is "вчера", and 23:00 a day before that is the
  // date "13.06". JavaScript months count from 0, so 5 is June. Zero and a value that is no number
  // give an empty text.
  EXPECT_EQ(fmt["ago"], json::array()) << fmt.dump();
  // Units step by 1024, but a number moves to the next unit from 1000 on: 1000 bytes is 0.98 of a
  // kilobyte and shows as "1,0 КБ", and 1536000 bytes is 1500 KB and so becomes "1,5 МБ". One
  // decimal is kept below ten, so 10240 is "10 КБ" without one. "ПБ" is the last unit, which is
  // why 2000 of them stay "2000 ПБ".
  EXPECT_EQ(fmt["sizes"], json::array()) << fmt.dump();

  // Every browser window gets a title bar of its own; other windows none.
  const json windows = b_.js(R"(
    const buttons = (w) => Array.from(w.document.querySelectorAll("#korvel-sections .as-btn")).map((b) => b.dataset.section);
    const first = buttons(window);
    const titlebarFirst = document.getElementById("korvel-titlebar").nextElementSibling === document.getElementById("TabsToolbar");
    const w2 = OpenBrowserWindow();
    await until(() => w2.document && w2.document.getElementById("korvel-sections"), 30000);
    const second = buttons(w2);
    const own = w2.document.getElementById("korvel-sections") !== document.getElementById("korvel-sections");
    w2.close();
    const about = openAboutDialog() || Services.wm.getMostRecentWindow("Browser:About");
    await until(() => { const a = Services.wm.getMostRecentWindow("Browser:About"); return a && a.document.readyState === "complete"; });
    const dlg = Services.wm.getMostRecentWindow("Browser:About");
    const dialogBar = !!(dlg && (dlg.document.getElementById("korvel-sections") || dlg.document.getElementById("korvel-titlebar")));
    if (dlg) dlg.close();
    return { first, second, own, dialogBar, titlebarFirst, dialog: !!dlg };
  )");
  // Sections in the order of the buttons in the title bar. The arrays are compared as a whole, so
  // a missing, extra or moved button fails for either window.
  const json five = json::array({"browser", "communicator", "storage", "switch", "registrar"});
  EXPECT_EQ(windows["first"], five);
  EXPECT_EQ(windows["second"], five);
  // Equal button lists alone would not show that the second window has a bar of its own; this
  // compares the two elements themselves.
  EXPECT_EQ(windows["own"], true);
  EXPECT_EQ(windows["titlebarFirst"], true);
  // Needed for the next check to mean something. When no About window was found, dialogBar is
  // false as well, so the absence of a bar counts just when the dialog was there.
  EXPECT_EQ(windows["dialog"], true);
  EXPECT_EQ(windows["dialogBar"], false);
  b_.screenshot("titlebar");
}

// Waits for the messenger extension; then the Devices page can be shown in a screen.
constexpr std::string_view kExtensionReady = R"(
  return !!(await until(() => WebExtensionPolicy.getByID("messenger@korvel"), 90000));
)";

// Sends a request through the Devices page's fragment, as the page does, and returns
// the window's answer.
constexpr std::string_view kAsk = R"(
  const S = window._korvelScreen;
  const sys = Services.scriptSecurityManager.getSystemPrincipal();
  const ask = async (section, request) => {
    S.open(section);
    const view = document.getElementById("korvel-screen-ext");
    await until(() => view.currentURI && view.currentURI.asciiSpec.endsWith("#" + section));
    const base = view.currentURI.asciiSpec.split("#")[0];
    view.fixupAndLoadURIString(base + "#" + section + "/" + request, { triggeringPrincipal: sys });
    const mark = "#" + section + "/" + (section === "storage" ? "sites-data=" : "app-data=");
    await until(() => view.currentURI?.asciiSpec?.includes(mark));
    const addr = view.currentURI.asciiSpec;
    return addr.includes(mark) ? JSON.parse(decodeURIComponent(addr.slice(addr.indexOf(mark) + mark.length))) : null;
  };
)";

// The blocks of this test share one browser and mostly tidy up after themselves, closing the
// screen, removing their tabs or clearing a preference. A block that stops doing so changes the
// starting point of those after it, since several compare tab counts or the key of the open
// screen.
TEST_F(WindowScript, ScreensPageRequestsToolbarAndBookmarks) {
  b_.prepare();
  ASSERT_NO_FATAL_FAILURE(b_.start());
  // Fatal on purpose in its effect: the page blocks below need the extension's pages, and without
  // it each of their waits would run to its end. The script allows 90 s and turns the result into
  // a plain true or false.
  ASSERT_EQ(b_.js(std::string(kExtensionReady)), true) << b_.log();

  // Switching sections of the Devices page changes only its fragment.
  const json screens = b_.js(R"(
    const S = window._korvelScreen;
    const selected = () => Array.from(document.querySelectorAll("#korvel-sections .as-btn[selected]")).map((b) => b.dataset.section);
    const out = {};
    S.open("storage");
    const view = document.getElementById("korvel-screen-ext");
    await until(() => view.currentURI && view.currentURI.asciiSpec.endsWith("my_devices.html?view=screen#storage") &&
      view.browsingContext?.currentWindowGlobal && view.browsingContext.currentWindowGlobal.documentURI.asciiSpec !== "about:blank");
    out.storage = [S.key(), selected(), document.documentElement.getAttribute("korvel-screen")];
    const inner = view.browsingContext.currentWindowGlobal.innerWindowId;
    S.open("stats");
    await until(() => view.currentURI?.asciiSpec?.endsWith("#stats") && view.browsingContext?.currentWindowGlobal);
    out.stats = [S.key(), selected(), view.currentURI.asciiSpec.split("/").pop(),
      view.browsingContext.currentWindowGlobal.innerWindowId === inner];
    // The page moving itself to a section outside the table keeps the Cloud component.
    view.fixupAndLoadURIString(view.currentURI.asciiSpec.split("#")[0] + "#bookmarks",
      { triggeringPrincipal: Services.scriptSecurityManager.getSystemPrincipal() });
    await until(() => S.key() === "storage");
    out.bookmarks = [S.key(), selected()];
    // Esc with the focus on a title-bar button closes the screen.
    const btn = document.querySelector('.as-btn[data-section="storage"]');
    btn.focus();
    btn.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    out.esc = [S.key(), selected(), document.documentElement.hasAttribute("korvel-screen")];
    // Selecting a site tab closes it too; the screen's own tab switches do not.
    const other = gBrowser.addTab("about:blank", { triggeringPrincipal: Services.scriptSecurityManager.getSystemPrincipal() });
    btn.click();
    out.reopened = S.key();
    gBrowser.selectedTab = other;
    out.tabSelect = S.key();
    gBrowser.removeTab(other);
    // The Communicator button opens its screen and closes it when pressed again.
    const comm = document.querySelector('.as-btn[data-section="communicator"]');
    comm.click();
    out.comm = [S.key(), selected()];
    comm.click();
    out.commAgain = S.key();
    return out;
  )");
  // The three parts are the screen's key, the selected title-bar buttons and the root element's
  // korvel-screen attribute. All three have to agree while a screen is open.
  EXPECT_EQ(screens["storage"], json::array({"storage", json::array({"storage"}), "storage"})) << screens.dump();
  // The key of a screen and its button may differ: "stats" is shown under the "switch" button. The
  // last true says the inner window id did not change. A newly loaded document gets a new id, so
  // an equal one proves that just the fragment moved and the page kept its state.
  EXPECT_EQ(screens["stats"], json::array({"stats", json::array({"switch"}), "my_devices.html?view=screen#stats", true}));
  // "#bookmarks" is no section of the window, so the key falls back to "storage" and the Cloud
  // button is the one selected, although "stats" was shown a moment before.
  EXPECT_EQ(screens["bookmarks"], json::array({"storage", json::array({"storage"})}));
  // With no screen open the key is an empty string, the selection returns to the "browser" button
  // and the attribute is gone, not merely empty.
  EXPECT_EQ(screens["esc"], json::array({"", json::array({"browser"}), false}));
  EXPECT_EQ(screens["reopened"], "storage");
  // addTab leaves the new tab unselected, so the screen could be opened with that tab already
  // waiting. Selecting it afterwards is then the single event that can have closed the screen.
  EXPECT_EQ(screens["tabSelect"], "");
  EXPECT_EQ(screens["comm"], json::array({"communicator", json::array({"communicator"})}));
  EXPECT_EQ(screens["commAgain"], "");

  // Site permissions through the Cloud's fragment requests.
  const json sites = b_.js(std::string(kAsk) + R"(
    const pm = Services.perms;
    const ssm = Services.scriptSecurityManager;
    const both = ssm.createContentPrincipalFromOrigin("https://both.example");
    pm.addFromPrincipal(both, "persistent-storage", pm.ALLOW_ACTION);
    pm.addFromPrincipal(both, "desktop-notification", pm.ALLOW_ACTION);
    pm.addFromPrincipal(ssm.createContentPrincipalFromOrigin("https://denied.example"), "desktop-notification", pm.DENY_ACTION);
    pm.addFromPrincipal(ssm.createContentPrincipalFromOrigin("https://private.example^privateBrowsingId=1"),
      "desktop-notification", pm.ALLOW_ACTION);
    const list = await ask("storage", "sites-list");
    const revoke = await ask("storage", "sites-revoke=" +
      encodeURIComponent(JSON.stringify({ origin: "https://both.example", perm: "notifications" })));
    const gone = pm.testExactPermissionFromPrincipal(both, "desktop-notification") === pm.UNKNOWN_ACTION;
    const badHost = await ask("storage", "sites-clear=" + encodeURIComponent("both.example/x"));
    const badOrigin = await ask("storage", "sites-revoke=" +
      encodeURIComponent(JSON.stringify({ origin: "https://both.example/path", perm: "storage" })));
    const brokenJson = await ask("storage", "sites-revoke=%7Bnot-json");
    const strip = (a) => a && { items: (a.items || []).map((i) => [i.origin, i.host, (i.perms || []).slice().sort()]),
      done: a.done || "", error: a.error || "" };
    return { list: strip(list), revoke: strip(revoke), gone, badHost: strip(badHost), badOrigin: strip(badOrigin),
      brokenJson: strip(brokenJson) };
  )");
  // What the page should list for a site with both permissions. The page's names differ from the
  // engine's: "persistent-storage" is "storage" and "desktop-notification" is "notifications". The
  // script sorts the names before returning them, so their order in the answer plays no part.
  const json both = json::array({"https://both.example", "both.example", json::array({"notifications", "storage"})});
  const json storage_only = json::array({"https://both.example", "both.example", json::array({"storage"})});
  // Four permissions were added and one site is listed. The denied one and the one that belongs to
  // private browsing are left out. ask() waits for the bare section fragment before it sends a
  // request, so the address with the previous answer is gone by then and cannot be taken for the
  // new one.
  EXPECT_EQ(sites["list"], (json{{"items", json::array({both})}, {"done", ""}, {"error", ""}})) << sites.dump();
  // Taking back one permission leaves the other, so the site stays in the list with "storage".
  // Each answer carries the fresh list along with its message, which spares the page a second
  // request.
  EXPECT_EQ(sites["revoke"], (json{{"items", json::array({storage_only})}, {"done", "Разрешение отозвано"}, {"error", ""}}));
  // Asked of the permission manager directly, so that the answer's list is not the sole evidence
  // that the permission is gone.
  EXPECT_EQ(sites["gone"], true);
  // "both.example/x" is a host with a path and is refused. The list comes back unchanged beside
  // the error, so a refused request still leaves the page something to draw. The origin with a
  // path in the next check is treated the same way, and "storage" is still granted after it.
  EXPECT_EQ(sites["badHost"], (json{{"items", json::array({storage_only})}, {"done", ""}, {"error", "неверная просьба"}}));
  EXPECT_EQ(sites["badOrigin"], (json{{"items", json::array({storage_only})}, {"done", ""}, {"error", "неверная просьба"}}));
  // The request decodes to "{not-json", which does not parse. The answer still arrives with the
  // list. For the error it is enough that there is one; its wording is not pinned.
  EXPECT_EQ(sites["brokenJson"]["items"], json::array({storage_only}));
  EXPECT_NE(sites["brokenJson"]["error"], "");

  // The application settings.
  const json app = b_.js(std::string(kAsk) + R"(
    const P = Services.prefs;
    // Opening the section makes the page ask for the settings itself; that answer comes
    // before any of ours, so ours are never mistaken for it.
    S.open("config");
    const own = await until(() => {
      const v = document.getElementById("korvel-screen-ext");
      const addr = v.currentURI.asciiSpec, mark = "#config/app-data=";
      return addr.includes(mark) && JSON.parse(decodeURIComponent(addr.slice(addr.indexOf(mark) + mark.length)));
    });
    const get = await ask("config", "app-get");
    const set = (o) => ask("config", "app-set=" + encodeURIComponent(JSON.stringify(o)));
    const engine = await set({ engine: "Нет такой", lang: "de" });
    const langAfter = P.getStringPref("korvel.lang", "") === "ru";
    const emptyEngine = await set({ engine: "" });
    // A language the engine lacks fetches its pack from the release folder of the engine's
    // displayed version (an ESR's carries "esr"); the install fails here, with no network.
    const { AddonManager } = ChromeUtils.importESModule("resource://gre/modules/AddonManager.sys.mjs");
    const { AppConstants } = ChromeUtils.importESModule("resource://gre/modules/AppConstants.sys.mjs");
    let packUrl = "";
    const installs = { onNewInstall(i) { if (!packUrl && i.sourceURI) packUrl = i.sourceURI.prePath + i.sourceURI.pathQueryRef; } };
    AddonManager.addInstallListener(installs);
    const fr = await set({ lang: "fr" });
    await until(() => packUrl);
    AddonManager.removeInstallListener(installs);
    const pack = [fr.lang, P.getStringPref("intl.locale.requested", ""), Services.locale.availableLocales.includes("fr"),
      packUrl.endsWith("/pub/firefox/releases/" + AppConstants.MOZ_APP_VERSION_DISPLAY + "/linux-x86_64/xpi/fr.xpi"),
      AppConstants.MOZ_APP_VERSION_DISPLAY !== Services.appinfo.version];
    const back = await set({ lang: "ru" });
    P.clearUserPref("intl.locale.requested");
    const noScheme = await set({ home: "example.com" });
    const home = await set({ home: "https://example.com/x" });
    const homeBack = await set({ home: "" });
    const restore = await set({ restore: false });
    const page = P.getIntPref("browser.startup.page");
    const restoreBack = await set({ restore: true });
    return {
      own: own && [own.version, own.engine, own.restore, own.home, own.lang].join("|") ===
        [get.version, get.engine, get.restore, get.home, get.lang].join("|"),
      get: [get.version, get.engines.length > 0, get.engines.includes(get.engine), get.restore, get.home, get.lang],
      engine: [engine.error, engine.lang, langAfter],
      emptyEngine: [emptyEngine.error, emptyEngine.engine === get.engine],
      pack, packUrl, back: back.lang,
      noScheme: [noScheme.error, noScheme.home],
      home: [home.error || "", home.home, homeBack.home, P.prefHasUserValue("browser.startup.homepage")],
      restore: [restore.restore, page, restoreBack.restore],
    };
  )");
  // The version is written out here and again in the About heading and the System lines below, so
  // a new product version has to change all of these. The home address is empty although the
  // homepage preference holds the start page: the default is reported as "nothing set".
  EXPECT_EQ(app["get"], json::array({"1.0.9", true, true, true, "", "ru"})) << app.dump();
  // The page's first answer and the answer to our own request are compared by five fields joined
  // with "|". If the page asked for nothing, "own" is not an object and the result is not true.
  EXPECT_EQ(app["own"], true);
  // The failed engine ends the request: the language stays what it was.
  EXPECT_EQ(app["engine"], json::array({"нет такой поисковой системы", "ru", true}));
  // An empty engine name does not mean "leave it as it is": it is refused like an unknown one, and
  // the engine in use stays.
  EXPECT_EQ(app["emptyEngine"], json::array({"нет такой поисковой системы", true}));
  // The choice is kept, in the answer and in intl.locale.requested, even though the pack did not
  // arrive and "fr" is not among the available locales. The last element guards the one before it:
  // if the displayed version and the plain version were equal, the address could not show which of
  // them had been used.
  EXPECT_EQ(app["pack"], json::array({"fr", "fr", false, true, true})) << app["packUrl"];
  EXPECT_EQ(app["back"], "ru");
  // "example.com" has no scheme. It is refused, not completed, and the answer still shows the
  // empty home from before.
  EXPECT_EQ(app["noScheme"], json::array({"адрес должен начинаться с http:// или https://", ""}));
  // An accepted address is answered without an error. An empty one then removes the user value
  // instead of storing an empty string, so the default start page applies again.
  EXPECT_EQ(app["home"], json::array({"", "https://example.com/x", "", false}));
  // The restore switch is kept in browser.startup.page: switching it off gives 1. Switching it
  // back on leaves the browser as the later blocks expect it.
  EXPECT_EQ(app["restore"], json::array({false, 1, true}));

  // The engine's settings open on the search section, with the product's cards.
  const json settings = b_.js(R"(
    const S = window._korvelScreen;
    const vis = (e) => !!e && e.getBoundingClientRect().height > 0;
    S.open("settings", "#general");
    const view = await until(() => document.getElementById("korvel-screen-prefs"));
    await until(() => view.contentDocument?.documentElement?.hasAttribute("korvel-prefs") &&
      view.currentURI?.asciiSpec?.endsWith("#search") && vis(view.contentDocument.getElementById("korvel-stealth")), 20000);
    const d = view.contentDocument;
    const navLabel = (pane) => { const e = d.querySelector('#categories [view="' + pane + '"]'); return e && e.getAttribute("label"); };
    const out = {
      search: [view.currentURI.asciiSpec, navLabel("paneSearch"), vis(d.getElementById("korvel-stealth")),
        Array.from(document.querySelectorAll("#korvel-sections .as-btn[selected]")).map((b) => b.dataset.section)],
    };
    S.open("settings", "#about");
    await until(() => view.currentURI?.asciiSpec?.endsWith("#about") && vis(d.getElementById("korvel-version")), 20000);
    out.about = [navLabel("paneAbout"), Array.from(d.querySelectorAll("[data-category]")).filter(vis).map((e) => e.id || e.localName),
      d.querySelector("#korvel-version .av-name").textContent];
    S.close();
    return out;
  )");
  // The screen was asked for "#general" and came up at "#search". The settings belong to the
  // "switch" button. The script waits until the card has a height, not just until it exists, since
  // the engine's page fills in its sections after the document has loaded.
  EXPECT_EQ(settings["search"], json::array({"about:preferences#search", "Поисковые сервисы", true, json::array({"switch"})}))
      << settings.dump();
  // Of the elements that belong to a category, the two product cards are the ones visible on this
  // pane, so the engine's own entries do not show. The script keeps using the document it took on
  // the search section, because moving to "#about" changes just the fragment.
  EXPECT_EQ(settings["about"], json::array({"О приложении", json::array({"korvel-version", "korvel-dev"}), "Korvel Veko 1.0.9"}));

  // Tabs never show a screen's page: they hand it over and go back or go away.
  const json handover = b_.js(R"(
    const S = window._korvelScreen;
    const sys = Services.scriptSecurityManager.getSystemPrincipal();
    const t = gBrowser.addTab("about:preferences#privacy", { triggeringPrincipal: sys });
    gBrowser.selectedTab = t;
    await until(() => S.key() === "settings" && !t.isConnected &&
      document.getElementById("korvel-screen-prefs")?.currentURI?.asciiSpec === "about:preferences#privacy");
    const prefs = [S.key(), t.isConnected, document.getElementById("korvel-screen-prefs").currentURI.asciiSpec];
    S.close();
    const nav = gBrowser.addTab("about:robots", { triggeringPrincipal: sys });
    gBrowser.selectedTab = nav;
    await until(() => nav.linkedBrowser.currentURI?.asciiSpec === "about:robots" && !nav.linkedBrowser.webProgress?.isLoadingDocument);
    nav.linkedBrowser.fixupAndLoadURIString("about:logins", { triggeringPrincipal: sys });
    await until(() => S.key() === "passwords" && nav.linkedBrowser.currentURI?.asciiSpec === "about:robots", 10000);
    const logins = [S.key(), nav.isConnected, nav.linkedBrowser.currentURI.asciiSpec];
    S.close();
    gBrowser.removeTab(nav);
    return { prefs, logins };
  )");
  // The tab was made for the settings address and had no page to return to, so it is removed. The
  // screen takes over the full address with its fragment: it opens at "#privacy", not at the
  // default section.
  EXPECT_EQ(handover["prefs"], json::array({"settings", false, "about:preferences#privacy"})) << handover.dump();
  // This tab had shown about:robots before it was sent to about:logins. It stays and returns to
  // that page, while the passwords open as a screen.
  EXPECT_EQ(handover["logins"], json::array({"passwords", true, "about:robots"}));

  // A window restore that ends while a new tab is still on its way to a screen's page leaves
  // that tab to its own navigation: it shows its page; the restored tab's page goes unseen.
  const json restore = b_.js(R"(
    const S = window._korvelScreen;
    const sys = Services.scriptSecurityManager.getSystemPrincipal();
    const before = gBrowser.tabs.length;
    const t = gBrowser.addTab("about:preferences#search", { triggeringPrincipal: sys, ownerTab: gBrowser.selectedTab });
    gBrowser.selectedTab = t;
    SessionStore.setWindowState(window, { windows: [{ tabs: [{ entries: [{ url: "about:preferences#privacy",
      triggeringPrincipal_base64: E10SUtils.SERIALIZED_SYSTEMPRINCIPAL }] }] }] }, false);
    const prefs = () => document.getElementById("korvel-screen-prefs").currentURI.asciiSpec;
    await until(() => S.key() === "settings" && !t.isConnected && gBrowser.tabs.length === before &&
      prefs() === "about:preferences#search");
    const out = [S.key(), t.isConnected, gBrowser.tabs.length - before, prefs()];
    S.close();
    return out;
  )");
  // The two fragments tell the tabs apart: "#search" belongs to the tab opened here and "#privacy"
  // to the restored one. The tabs were counted before either existed, so a difference of 0 means
  // that both are gone.
  EXPECT_EQ(restore, json::array({"settings", false, 0, "about:preferences#search"}));

  // The address bar: the typed Cloud address and .dht sites.
  const json bar = b_.js(R"(
    const S = window._korvelScreen;
    const sys = Services.scriptSecurityManager.getSystemPrincipal();
    gURLBar.focus();
    gURLBar.value = "  MY_DEVICES/ ";
    gURLBar.handleCommand();
    const typed = S.key();
    S.close();
    const container = document.getElementById("trust-icon-container");
    // The core's proxy would look the unknown site up for long; only the address's mark is
    // shown here, so the site fails at once at the test's closed proxy.
    const pps = Cc["@mozilla.org/network/protocol-proxy-service;1"].getService(Ci.nsIProtocolProxyService);
    const closed = pps.newProxyInfo("http", "127.0.0.1", Services.prefs.getIntPref("network.proxy.http_port"), "", "", 0, 30, null);
    const dhtHost = (u) => { try { return u.host.endsWith(".dht"); } catch (e) { return false; } };
    const filter = { QueryInterface: ChromeUtils.generateQI(["nsIProtocolProxyChannelFilter"]),
      applyFilter(channel, given, answer) { answer.onProxyFilterResult(dhtHost(channel.URI) ? closed : given); } };
    pps.registerChannelFilter(filter, 1000);
    const dhtTab = gBrowser.addTab("http://mirta.dht/", { triggeringPrincipal: sys });
    gBrowser.selectedTab = dhtTab;
    await until(() => container.hasAttribute("korvel-dht"));
    const label = document.getElementById("korvel-dht-label");
    const dht = [container.hasAttribute("korvel-dht"), label.getAttribute("value"), label.getBoundingClientRect().width > 0];
    const notTab = gBrowser.addTab("http://mirta.dht.example/", { triggeringPrincipal: sys });
    gBrowser.selectedTab = notTab;
    await until(() => !container.hasAttribute("korvel-dht"));
    const notDht = container.hasAttribute("korvel-dht");
    gBrowser.removeTab(dhtTab);
    gBrowser.removeTab(notTab);
    pps.unregisterChannelFilter(filter);
    // Translate on the start page (an extension page) explains why not.
    gBrowser.selectedTab = gBrowser.tabs[0];
    const startPage = gBrowser.currentURI.asciiSpec;
    document.getElementById("korvel-translate-button").doCommand();
    const hint = await until(() => { const h = document.getElementById("korvel-hint");
      return h && h.state === "open" && h.querySelector(".ah-text").textContent; }, 5000);
    // The engine's own settings command opens the settings screen, not a tab.
    const tabs = gBrowser.tabs.length;
    openPreferences("paneSearch");
    const prefsKey = window._korvelScreen.key();
    window._korvelScreen.close();
    // The save button runs the extension's command.
    document.getElementById("korvel-save-button").doCommand();
    return { typed, dht, notDht, startPage, hint, prefs: [prefsKey, gBrowser.tabs.length - tabs] };
  )");
  // A precondition for the hint check that follows: the first tab has to be on an extension page
  // for the translate command to explain itself.
  EXPECT_EQ(bar["startPage"], "moz-extension://3c9e0b5d-2f84-4a61-b7d3-e05c18a9f247/start.html");
  EXPECT_EQ(bar["hint"], "Эту страницу перевести нельзя — переводятся сайты");
  // The key is read right after openPreferences returns, and the tab count is the same as before
  // the call.
  EXPECT_EQ(bar["prefs"], json::array({"settings", 0}));
  // The script returns straight after the command and does not wait for its effect, so the log
  // line may come later. It is polled for, not looked up once.
  EXPECT_TRUE(testing::eventually([&] { return b_.log().find("korvel.cfg: «Сохранить» — shortcuts.onCommand") != std::string::npos; }))
      << b_.log();
  // The typed text was "  MY_DEVICES/ ". Spaces around it, capital letters and the slash at the
  // end make no difference, and the key is read at once, with no page load to wait for.
  EXPECT_EQ(bar["typed"], "storage");
  // The label must have a width as well as its text, because an element that is hidden can carry
  // the right value. The site itself does not load: its requests are sent to a closed port, and
  // the mark depends on the address alone.
  EXPECT_EQ(bar["dht"], json::array({true, "Достоверно", true})) << bar.dump();
  // "mirta.dht.example" contains ".dht" but does not end with it. The mark goes away when this tab
  // is selected, so it follows the current tab and not the last marked address.
  EXPECT_EQ(bar["notDht"], false);

  // The toolbar order and the default bookmarks come back with the next window.
  const json toolbar = b_.js(R"(
    const { CustomizableUI: CUI } = ChromeUtils.importESModule("moz-src:///browser/components/customizableui/CustomizableUI.sys.mjs");
    const { PlacesUtils } = ChromeUtils.importESModule("resource://gre/modules/PlacesUtils.sys.mjs");
    const B = PlacesUtils.bookmarks;
    const P = Services.prefs;
    const after = () => { const ids = CUI.getWidgetIdsInArea("nav-bar"); const i = ids.indexOf("urlbar-container");
      return { before: ids[i - 1], after: ids.slice(i + 1, i + 5) }; };
    await until(() => P.getIntPref("korvel.bookmarks.defaults", 0) === 2, 40000);
    const menu = async () => { const out = [];
      const tree = await PlacesUtils.promiseBookmarksTree(B.menuGuid);
      for (const c of tree.children || []) out.push([c.title, c.uri || (c.children ? "folder:" + c.children.length : "folder")]);
      return out; };
    const first = { start: after(), menu: await menu() };
    await until(() => CUI.getPlacementOfWidget("messenger_korvel-browser-action"), 60000);
    // The user moves zoom first and the internet-exit button to the end; a user folder holds
    // only a bookmark of the browser maker, another is empty; a default bookmark is deleted.
    CUI.moveWidgetWithinArea("zoom-controls", CUI.getPlacementOfWidget("korvel-save-button").position);
    CUI.addWidgetToArea("messenger_korvel-browser-action", "nav-bar");
    const moved = after();
    const own = await B.insert({ parentGuid: B.menuGuid, type: B.TYPE_FOLDER, title: "Мои" });
    await B.insert({ parentGuid: own.guid, url: "https://support.mozilla.org/kb/x", title: "maker" });
    await B.insert({ parentGuid: B.menuGuid, type: B.TYPE_FOLDER, title: "Пустая" });
    for (const c of (await PlacesUtils.promiseBookmarksTree(B.menuGuid)).children || []) {
      if (c.title === "Korvel") await B.remove(c.guid);
    }
    P.setIntPref("korvel.bookmarks.defaults", 1);
    const w2 = OpenBrowserWindow();
    await until(() => w2.document && w2.document.getElementById("korvel-sections"), 30000);
    await until(() => P.getIntPref("korvel.bookmarks.defaults", 0) === 2, 40000);
    await until(() => after().before === "messenger_korvel-browser-action");
    const second = { start: after(), menu: await menu() };
    w2.close();
    return { first, moved, second };
  )");
  // The four widgets directly to the right of the address bar, in order. The script finds the
  // address bar first and counts from there, so anything further left does not shift the
  // comparison.
  EXPECT_EQ(toolbar["first"]["start"]["after"],
            json::array({"korvel-save-button", "korvel-translate-button", "find-button", "zoom-controls"}))
      << toolbar.dump();
  // Each entry is a pair: the title, then the address, or "folder:" with the number of children.
  // The checks below look at the title in e[0].
  const json menu = toolbar["first"]["menu"];
  // Exactly one, so a default bookmark made twice fails like one that is missing. Titles are
  // compared whole: "Korvel" does not match "Korvel Veko".
  EXPECT_EQ(std::count_if(menu.begin(), menu.end(), [](const json& e) { return e[0] == "Korvel"; }), 1) << menu.dump();
  EXPECT_EQ(std::count_if(menu.begin(), menu.end(), [](const json& e) { return e[0] == "Korvel Veko"; }), 1);
  // Shows that the user's move did take effect. Without it the next check would pass even if the
  // toolbar had not been changed at all.
  EXPECT_NE(toolbar["moved"]["after"][0], "korvel-save-button");
  EXPECT_EQ(toolbar["second"]["start"]["after"], toolbar["first"]["start"]["after"]);
  // The script had put this button at the end of the toolbar. It is back just before the address
  // bar, on the side where start() reads "before".
  EXPECT_EQ(toolbar["second"]["start"]["before"], "messenger_korvel-browser-action");
  // The maker's bookmark went with its folder; the empty folder stays; the deleted
  // default bookmark is not made again.
  const json menu2 = toolbar["second"]["menu"];
  // The script sets korvel.bookmarks.defaults from 2 back to 1 and opens a window, which makes the
  // pass over the bookmarks run again; the value 2 marks its end. The folder "Мои" was not empty
  // when that pass began, which is what sets it apart from "Пустая".
  EXPECT_EQ(std::count_if(menu2.begin(), menu2.end(), [](const json& e) { return e[0] == "Мои"; }), 0) << menu2.dump();
  EXPECT_EQ(std::count_if(menu2.begin(), menu2.end(), [](const json& e) { return e[0] == "Пустая"; }), 1);
  // The deletion outlives the second pass, so that pass does not simply add whatever default is
  // missing.
  EXPECT_EQ(std::count_if(menu2.begin(), menu2.end(), [](const json& e) { return e[0] == "Korvel"; }), 0);

  // Without the extension the Communicator opens as a tab, and pressing again selects it.
  const json tab = b_.js(R"(
    const { AddonManager } = ChromeUtils.importESModule("resource://gre/modules/AddonManager.sys.mjs");
    const addon = await AddonManager.getAddonByID("messenger@korvel");
    // The launcher's policy keeps the extension on; the test lets it be switched off, as a
    // browser without that policy would.
    // Switching it off closes its pages, the start page among them: a site tab keeps the
    // first window open.
    gBrowser.selectedTab = gBrowser.addTab("about:blank", {
      triggeringPrincipal: Services.scriptSecurityManager.getSystemPrincipal() });
    const policies = Services.policies.wrappedJSObject;
    const isAllowed = policies.isAllowed;
    policies.isAllowed = (what) => what === "disable-extension:messenger@korvel" || isAllowed.call(policies, what);
    await addon.disable();
    policies.isAllowed = isAllowed;
    await until(() => !WebExtensionPolicy.getByID("messenger@korvel"));
    // Log lines stay Russian whatever the interface language.
    Services.prefs.setStringPref("korvel.lang", "en");
    window._korvelText.forgetLang();
    const w = OpenBrowserWindow();
    await until(() => w.document && w.document.getElementById("korvel-sections"), 30000);
    const comm = w.document.querySelector('.as-btn[data-section="communicator"]');
    const base = w.gBrowser.tabs.length;
    comm.click();
    const commTabs = () => w.gBrowser.tabs.filter((t) => (t.linkedBrowser.currentURI.asciiSpec || "").includes("communicator.html") ||
      (t.linkedBrowser.userTypedValue || "").includes("communicator.html"));
    await until(() => commTabs().length === 1);
    const first = [w._korvelScreen.key(), w.gBrowser.tabs.length - base, commTabs().length,
      w.gBrowser.selectedTab === commTabs()[0]];
    w.gBrowser.selectedTab = w.gBrowser.tabs[0];
    comm.click();
    const again = [w.gBrowser.tabs.length - base, w.gBrowser.selectedTab === commTabs()[0]];
    w.close();
    Services.prefs.setStringPref("korvel.lang", "ru");
    window._korvelText.forgetLang();
    await addon.enable();
    return { first, again };
  )");
  // The parts are the screen's key, new tabs, Communicator tabs and whether that tab is selected.
  // The script also looks at userTypedValue, because a tab whose load has just begun may not have
  // the address in currentURI yet.
  EXPECT_EQ(tab["first"], json::array({"", 1, 1, true})) << tab.dump() << b_.log();
  // Another tab was selected before the second press. The count is still one above the start, so
  // the existing tab was found and selected instead of a second one being opened.
  EXPECT_EQ(tab["again"], json::array({1, true}));
  EXPECT_NE(b_.log().find("korvel.cfg: экран chat не встроен (служебное расширение ещё не загружено) — вкладкой"),
            std::string::npos)
      << b_.log();
}

// Two pictures as the core keeps them in tabs_blobs (the window only passes them on).
constexpr const char* kPictures[] = {
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="};

// Esc on the password screen closes it only when the page did not take the key: the page's
// own filter field, which has the focus when the page opens, takes Esc to empty itself.
// A screen whose page does not come within five seconds turns into a tab.
TEST_F(WindowScript, ThePasswordScreenLeavesEscToItsPageAndABlankScreenTurnsIntoATab) {
  b_.prepare();
  ASSERT_NO_FATAL_FAILURE(b_.start());
  // The second half of this test stops the extension's process and opens the Communicator, so the
  // extension has to be running first.
  ASSERT_EQ(b_.js(std::string(kExtensionReady)), true) << b_.log();

  // Keys go in through the text input processor, so they take the usual way to the focused page in
  // its own process. An event dispatched on a window element, as in the title-bar check of the
  // test above, would not get there. The script waits until the view is the active element, since
  // a key pressed earlier would reach something else.
  const json esc = b_.js(R"(
    const S = window._korvelScreen;
    const press = (key, code, keyCode) => {
      const tip = Cc["@mozilla.org/text-input-processor;1"].createInstance(Ci.nsITextInputProcessor);
      tip.beginInputTransaction(window, () => true);
      const k = new KeyboardEvent("", { key, code, keyCode });
      tip.keydown(k); tip.keyup(k);
    };
    // The page's answers to the keys, as the window receives them.
    const replies = [];
    const seen = (ev) => { if (ev.isReplyEventFromRemoteContent) replies.push([ev.key, ev.defaultPrevented]); };
    window.addEventListener("keydown", seen, true);
    S.open("passwords");
    const view = document.getElementById("korvel-screen-logins");
    await until(() => view && view.currentURI?.asciiSpec?.startsWith("about:logins") &&
      view.browsingContext?.currentWindowGlobal && !view.webProgress?.isLoadingDocument &&
      document.activeElement === view, 30000);
    press("Escape", "Escape", 27);
    await until(() => replies.some((r) => r[0] === "Escape"), 10000);
    const taken = [S.key(), JSON.stringify(replies)];
    // Tab leaves the filter (the page takes the keys in the order given); Esc is the page's
    // no more.
    press("Tab", "Tab", 9);
    press("Escape", "Escape", 27);
    await until(() => S.key() === "", 10000);
    window.removeEventListener("keydown", seen, true);
    return { taken, left: [S.key(), JSON.stringify(replies)] };
  )");
  // The page reported the key as taken (true), and the screen is still open. The replies are
  // turned into text on the spot: the array goes on growing, and returning it as it is would show
  // the later keys here too.
  EXPECT_EQ(esc["taken"], json::array({"passwords", R"([["Escape",true]])"})) << esc.dump();
  // The same key a second time, now with false because the filter no longer has the focus, and the
  // screen closes. Tab adds no reply of its own, so the list is exactly these two entries.
  EXPECT_EQ(esc["left"], json::array({"", R"([["Escape",true],["Escape",false]])"})) << esc.dump();

  // The extension's pages come from one process; while it does not run, the Communicator's
  // screen, whose view is new, shows nothing.
  const json pid = b_.js(R"(
    const info = await ChromeUtils.requestProcInfo();
    const ext = info.children.filter((c) => c.type === "extension");
    return ext.length === 1 ? ext[0].pid : 0;
  )");
  // The script gives 0 unless there is exactly one extension process. That must not reach kill(),
  // where pid 0 means the caller's whole process group: SIGSTOP would then halt the test itself.
  // The type is checked first because get<int>() throws on a value that is no number.
  ASSERT_TRUE(pid.is_number_integer() && pid.get<int>() > 0) << pid;
  // Guard that wakes the process again when the test leaves this scope. The ASSERTs below return
  // early, and without the guard a failure would leave the extension's process stopped while the
  // browser is being shut down.
  struct Stopped {
    pid_t pid;
    // On the normal path the process has been continued before this runs. A second SIGCONT to a
    // running process changes nothing.
    ~Stopped() { ::kill(pid, SIGCONT); }
  } stopped{static_cast<pid_t>(pid.get<int>())};
  // SIGSTOP cannot be caught or ignored. The process still exists but does no work, so the
  // screen's page is neither loaded nor reported as failed, and what remains is the window's own
  // time limit.
  ASSERT_EQ(::kill(stopped.pid, SIGSTOP), 0);
  const std::string line = "korvel.cfg: экран chat не загрузился — дальше вкладкой";
  // The line must not be in the log yet. If it were, the wait below would succeed at once and the
  // time measured would say nothing.
  ASSERT_EQ(b_.log().find(line), std::string::npos) << b_.log();
  // Taken before the request is sent, so the measured span includes the screen's whole wait and
  // can come out longer than it, not shorter.
  const auto asked = std::chrono::steady_clock::now();
  b_.js(R"(window._korvelScreen.open("communicator"); return true;)");
  // Thirty seconds is the limit for the test to give up; the lower bound on the time is checked
  // separately below.
  ASSERT_TRUE(testing::eventually([&] { return b_.log().find(line) != std::string::npos; }, std::chrono::seconds(30)))
      << b_.log();
  const auto after = std::chrono::steady_clock::now() - asked;
  // The bound sits 100 ms under the five seconds named above. It catches a screen that gives up
  // early, for example one that takes the blank view for a failure straight away.
  EXPECT_GE(after, std::chrono::milliseconds(4900));
  ::kill(stopped.pid, SIGCONT);
  const json tab = b_.js(R"(
    await until(() => gBrowser.selectedBrowser.currentURI?.asciiSpec?.endsWith("/communicator.html"), 30000);
    return [window._korvelScreen.key(), !!document.getElementById("korvel-screen-chat"),
      gBrowser.selectedBrowser.currentURI.asciiSpec.split("/").pop()];
  )");
  // The screen is closed, its view element is removed from the window, and the page has loaded in
  // the selected tab. The page can load here because the process was continued just before.
  EXPECT_EQ(tab, json::array({"", false, "communicator.html"})) << tab.dump();
}

// The engine's help links show in no section of the settings screen, also where they sit
// inside the shadow trees of the engine's elements, which the document's rules do not reach.
TEST_F(WindowScript, TheSettingsScreenShowsNoHelpLink) {
  b_.prepare();
  ASSERT_NO_FATAL_FAILURE(b_.start());
  // querySelectorAll does not look inside shadow trees, so walk() calls itself for each shadow
  // root it meets. A link counts as help by one of three forms: the engine's "a" with
  // is="moz-support-link", a box link with support-page, or the class learnMore; those in the
  // product's version card are left out. "all" counts each match and "links" the visible ones.
  // With visibilityProperty set, an element with visibility: hidden counts as not shown too.
  const json shown = b_.js(R"(
    const S = window._korvelScreen;
    const out = {};
    for (const pane of ["search", "privacy", "about"]) {
      S.open("settings", "#" + pane);
      const view = document.getElementById("korvel-screen-prefs");
      const category = "pane" + pane[0].toUpperCase() + pane.slice(1);
      await until(() => view?.contentDocument?.documentElement?.hasAttribute("korvel-prefs") &&
        view.contentDocument.documentURI.endsWith("#" + pane) && view.contentWindow.gLastCategory?.category === category &&
        [...view.contentDocument.querySelectorAll(`[data-category="${category}"]`)].some((e) => e.checkVisibility()), 30000);
      const doc = view.contentDocument;
      const links = [];
      let all = 0;
      const walk = (root) => {
        for (const el of root.querySelectorAll("*")) {
          if (el.shadowRoot) walk(el.shadowRoot);
          const help = (el.localName === "a" && el.getAttribute("is") === "moz-support-link") ||
            (el.localName === "moz-box-link" && el.hasAttribute("support-page")) || el.classList.contains("learnMore");
          if (!help || el.closest("#korvel-version")) continue;
          all++;
          if (el.checkVisibility({ visibilityProperty: true })) {
            links.push(el.getAttribute("support-page") || el.getAttribute("href") || el.localName);
          }
        }
      };
      walk(doc);
      out[pane] = links;
      out.all = (out.all || 0) + all;
    }
    S.close();
    return out;
  )");
  // The engine's pages do have help links: none of them shows.
  EXPECT_GT(shown.value("all", 0), 0) << shown.dump();
  // value() gives null for a missing key, and null is not equal to an empty array. A section that
  // the script did not reach therefore fails instead of passing as "no links".
  EXPECT_EQ(shown.value("search", json()), json::array()) << shown.dump();
  EXPECT_EQ(shown.value("privacy", json()), json::array()) << shown.dump();
  EXPECT_EQ(shown.value("about", json()), json::array()) << shown.dump();
}

// The steps build on each other through the state files. The tray counters, the phone's last
// battery level and the list of conversations are compared by the window with what it saw before,
// so moving or removing one write changes the meaning of the later ones.
TEST_F(WindowScript, LockStealthTrayBadgesAndTabIcons) {
  // A preference the user has set, and to the value stealth mode wants anyway. It is the case
  // where "was set to false" must be told from "was not set" when the mode ends; see the markers
  // below.
  b_.prepare("user_pref(\"browser.formfill.enable\", false);\n");
  const fs::path data = b_.h.data();
  ASSERT_NO_FATAL_FAILURE(b_.start());
  // The test writes the state files in the core's place.
  ASSERT_NO_FATAL_FAILURE(b_.without_core());
  // Taken once, so that the request below is 20 s old by the file's own clock. The same request
  // with an age of 120 s near the end of the test is ignored, so the limit lies between the two.
  const int64_t now = now_ms();
  // A window opens for a notification pressed in the tray 20 s ago.
  write_state(data / "link_tray.json", json{{"ts", now}, {"show", 2}, {"hide", 1}, {"quit", 5},
                                            {"open", {{"n", 3}, {"key", "updates"}, {"at", now - 20000}}}});
  // The numbers pick the edge cases of the badges: 100 unread messages is the first count above
  // 99, and a percentage together with two waiting guests makes the System badge show both parts.
  write_state(data / "link_badges.json", json{{"comm", 100}, {"devices", 3}, {"update", true}, {"update_version", "1.2.0"},
                                              {"update_pct", 42}, {"gw_pending", 2}, {"registrar", true}});
  // Two records of one address with different icons, and a name that is not a hash.
  fs::create_directories(data / "tabs_blobs");
  // 64 equal letters have the form of a hash but are not the hash of the picture stored under
  // them. The icons are expected all the same, so the name serves as a key to the file.
  const std::string h1(64, 'a');
  const std::string h2(64, 'b');
  testing::write_file(data / "tabs_blobs" / h1, base64_decode_text(kPictures[0]).value_or(""));
  testing::write_file(data / "tabs_blobs" / h2, base64_decode_text(kPictures[1]).value_or(""));
  // The records share one address, so they can be told apart by their order alone. The third
  // record's "hash" is a relative path to a file outside tabs_blobs and must give no icon.
  write_state(data / "link_tabs_local.json",
              json{{"set", {{"tabs", json::array({
                                         json{{"url", "http://twice.example/"}, {"title", "1"}, {"favicons", json::array({json{{"hash", h1}, {"size", 16}}})}},
                                         json{{"url", "http://twice.example/"}, {"title", "2"}, {"favicons", json::array({json{{"hash", h2}, {"size", 32}}})}},
                                         json{{"url", "http://bad.example/"}, {"favicons", json::array({json{{"hash", "../link_lock.json"}, {"size", 16}}})}},
                                     })}}}});

  const json first = b_.js(R"(
    // This window sees the request too (its first read of the file); the new one must open it.
    await until(() => window._korvelTray.seen);
    const w = OpenBrowserWindow();
    await until(() => w.document && w.document.getElementById("korvel-sections") && w._korvelTray && w._korvelTray.seen, 30000);
    await until(() => w._korvelScreen.key() === "updates");
    const tray = w._korvelScreen.key();
    w.close();
    const S = window._korvelScreen;
    const badge = (k) => { const e = document.querySelector('.as-btn[data-section="' + k + '"] .as-badge');
      return e && !e.hidden ? [e.textContent, e.hasAttribute("wide")] : null; };
    await until(() => badge("communicator"));
    const out = { tray, comm: badge("communicator"), sys: badge("switch"),
      registrar: !document.querySelector('.as-btn[data-section="registrar"]').hidden,
      unread: document.querySelector('.as-btn[data-section="communicator"]').hasAttribute("unread") };
    S.close();
    // Tabs of the last run that are not loaded yet take their icons from the core's set.
    const sys = Services.scriptSecurityManager.getSystemPrincipal();
    const lazy = (u) => gBrowser.addTab(u, { createLazyBrowser: true, triggeringPrincipal: sys });
    const t1 = lazy("http://twice.example/");
    const t2 = lazy("http://twice.example/");
    const t3 = lazy("http://bad.example/");
    await until(() => gBrowser.getIcon(t1) && gBrowser.getIcon(t2));
    const icons = [gBrowser.getIcon(t1), gBrowser.getIcon(t2), gBrowser.getIcon(t3)];
    for (const t of [t1, t2, t3]) gBrowser.removeTab(t);
    return Object.assign(out, { icons });
  )");
  // The new window opened the "updates" screen by itself on its first read of the tray file, as
  // nothing in the script opens a screen there.
  EXPECT_EQ(first["tray"], "updates") << first.dump() << b_.log();
  // The pair is the badge's text and whether it has the "wide" attribute. 100 is shown as "99+" in
  // the normal width.
  EXPECT_EQ(first["comm"], json::array({"99+", false}));
  // The percentage of the download, then the guests waiting, from update_pct 42 and gw_pending 2.
  // This badge needs the wide form.
  EXPECT_EQ(first["sys"], json::array({"↓ 42% · +2", true}));
  EXPECT_EQ(first["registrar"], true);
  EXPECT_EQ(first["unread"], true);
  const std::string data_url = "data:image/png;base64,";
  // The first tab has the first record's picture and the second tab the second one's, so records
  // with equal addresses are handed out in order. nullptr stands for JSON null, no icon. The third
  // tab is read after the other two have theirs, so its null does not come from reading too early.
  EXPECT_EQ(first["icons"], json::array({data_url + kPictures[0], data_url + kPictures[1], nullptr}));
  b_.screenshot("titlebar-badges");

  // After the download: words and the guests' mark; no messages: no badge, no blinking.
  write_state(data / "link_badges.json", json{{"comm", 0}, {"devices", 3}, {"update", true}, {"update_version", "1.2.0"},
                                              {"gw_pending", 2}, {"registrar", false}});
  // The second badge file has no update_pct, and that is what turns the percentage into words with
  // the version. The script waits for the new text first; the other values it returns are then
  // from the same file and not from the one before.
  const json badges = b_.js(R"(
    const sys = () => document.querySelector('.as-btn[data-section="switch"] .as-badge').textContent;
    await until(() => sys() === "новая версия 1.2.0 · +2");
    const comm = document.querySelector('.as-btn[data-section="communicator"]');
    const e = comm.querySelector(".as-badge");
    // With guests waiting, System opens its own screen, not the updates section.
    document.querySelector('.as-btn[data-section="switch"]').click();
    const key = window._korvelScreen.key();
    window._korvelScreen.close();
    return { sys: sys(), commShown: !!e && !e.hidden, unread: comm.hasAttribute("unread"), fresh: comm.hasAttribute("fresh"),
      registrar: document.querySelector('.as-btn[data-section="registrar"]').hidden, key };
  )");
  // "registrar" is the button's hidden state here, while the first block returned the opposite, so
  // true in both places means shown there and hidden here.
  EXPECT_EQ(badges, (json{{"sys", "новая версия 1.2.0 · +2"}, {"commShown", false}, {"unread", false}, {"fresh", false},
                          {"registrar", true}, {"key", "switch"}}));

  // The title-bar summary: status lines, and a phone running low shows the System card once.
  const auto summary = [&](int battery, bool charging) {
    // Read anew on each call, so the conversation is 30 s old in each summary and reads "сейчас".
    // With one time for the whole test it would pass a minute on the way and turn into "1 мин".
    const int64_t t = now_ms();
    return json{{"comm", {{"unread", 2}, {"recent", json::array({json{{"name", "Анна"}, {"at", t - 30000}, {"unread", 2}}})}}},
                {"cloud", {{"total", 100000000000LL}, {"free", 40000000000LL}, {"mode", "mirror"}}},
                {"devices", json::array({json{{"id", "me"}, {"me", true}, {"ok", true}, {"kind", "desktop"}},
                                         json{{"id", "p1"}, {"name", "Пиксель"}, {"kind", "phone"}, {"ok", true},
                                              {"battery", battery}, {"charging", charging}}})}};
  };
  // Helpers put in front of the scripts below, so that each reads the title bar in the same way.
  // lines() takes one snapshot of it; "card" is the name of the open card, or an empty string when
  // none is fully open.
  constexpr std::string_view kLines = R"(
    const sub = (k) => document.querySelector('.as-btn[data-section="' + k + '"] .as-sub');
    const card = document.getElementById("korvel-card");
    const lines = () => ({ comm: sub("communicator").textContent, cloud: sub("storage").textContent,
      meter: document.querySelector('.as-btn[data-section="storage"] .as-meter-fill').style.width,
      sys: sub("switch").textContent, dot: sub("switch").hasAttribute("dot-on"),
      card: card.state === "open" ? card.querySelector(".ac-body").dataset.card : "" });
  )";
  // The core wrote a summary of its own before it stopped, and the window may have read it:
  // against it the conversations below would be new and bring up the Communicator's
  // notification. The same conversations without the phone first, and any card that came
  // with them closed, so that what follows compares with the test's own summary.
  json baseline = summary(50, false);
  // Keeps the first device, which is this one. Without a phone in it, this summary gives the
  // System line its own text to wait for, and the phone first appears in the next write.
  baseline["devices"] = json::array({baseline["devices"][0]});
  write_state(data / "link_titlebar.json", baseline);
  b_.js(std::string(kLines) + R"(
    // Its conversation tells it from the core's summary, which may show this device alone too.
    await until(() => sub("switch").textContent.endsWith("только это устройство") && sub("communicator").textContent.startsWith("Анна"));
    // A card that began to open with it is let open first: one closed on its way up opens all the same.
    await until(() => card.state === "open" || card.state === "closed");
    window._korvelCards.hide();
    await until(() => card.state === "closed");
    return true;
  )");
  // The same conversation as in the baseline and a phone at 50 %, so neither has a reason to bring
  // up a card. The empty card below depends on that.
  write_state(data / "link_titlebar.json", summary(50, false));
  const json lines = b_.js(std::string(kLines) + R"(
    await until(() => sub("switch").textContent.endsWith("50%"));
    return lines();
  )");
  // Sizes are divided by 1024 three times: 40000000000 bytes free is 37 ГБ, and 100000000000 in
  // total is 93 ГБ. The meter shows the used part, 100 - 40 = 60 %. The conversation is 30 s old,
  // hence "сейчас".
  EXPECT_EQ(lines, (json{{"comm", "Анна · сейчас"}, {"cloud", "свободно 37 ГБ из 93 ГБ"}, {"meter", "60%"},
                         {"sys", "версия 1.0.9 · Пиксель · 50%"}, {"dot", true}, {"card", ""}}));
  // 15 % without charging counts as low, and the phone was at 50 % in the summary before, so this
  // write brings the change that shows the card.
  write_state(data / "link_titlebar.json", summary(15, false));
  const json low = b_.js(std::string(kLines) + R"(
    await until(() => sub("switch").textContent.endsWith("15%") && card.state === "open");
    return lines();
  )");
  EXPECT_EQ(low["card"], "switch") << low.dump();
  // Closed here so that a card seen after the next write has to be a new one.
  b_.js("window._korvelCards.hide();");
  write_state(data / "link_titlebar.json", summary(14, false));
  const json lower = b_.js(std::string(kLines) + R"(
    await until(() => sub("switch").textContent.endsWith("14%"));
    return lines();
  )");
  EXPECT_EQ(lower["card"], "") << "a phone already reported low is not reported again";
  // Charging at 16 % ends the low state, so the 15 % written next is reported as new. The two
  // facts change together; the test does not tell which of them is enough.
  write_state(data / "link_titlebar.json", summary(16, true));
  // The window has to see this state before the file is replaced again. Without the wait it might
  // read just the last write, go from 14 % to 15 % and show no card.
  b_.js(std::string(kLines) + "return await until(() => sub('switch').textContent.endsWith('16%'));");
  write_state(data / "link_titlebar.json", summary(15, false));
  // The snapshot is taken before hide(), because a closed card would be returned as an empty
  // string.
  const json again_low = b_.js(std::string(kLines) + R"(
    await until(() => sub("switch").textContent.endsWith("15%") && card.state === "open");
    const shown = lines();
    window._korvelCards.hide();
    return shown;
  )");
  EXPECT_EQ(again_low["card"], "switch");
  b_.screenshot("titlebar-summary");

  // A reception the core reports finished is still a reception: the Cloud line shows it
  // with its pulsing dot, and one that begins so brings up the Cloud card.
  json finished = summary(15, false);
  // One of one is done, which gives 100 %, while the number of files in the text comes from
  // "count". "active" and "finished" are both set: the case where the second must not hide the
  // first.
  finished["cloud"]["receiving"] = {{"count", 3}, {"done", 1}, {"total", 1}, {"from_name", "Пиксель"},
                                    {"active", true}, {"finished", true}};
  write_state(data / "link_titlebar.json", finished);
  const json arrived = b_.js(std::string(kLines) + R"(
    await until(() => sub("storage").textContent.startsWith("Получение") && card.state === "open");
    const shown = { cloud: sub("storage").textContent, busy: sub("storage").hasAttribute("busy"),
      dot: sub("storage").hasAttribute("dot-on"), meter: lines().meter, card: lines().card };
    window._korvelCards.hide();
    await until(() => card.state === "closed");
    return shown;
  )");
  // During a reception the meter shows its progress, 100 %, in place of the used space, which
  // would be 60 % for the same summary.
  EXPECT_EQ(arrived, (json{{"cloud", "Получение 3 файлов · 100 %"}, {"busy", true}, {"dot", true}, {"meter", "100%"},
                           {"card", "storage"}}));

  // Without a phone the System line counts the other own devices, on line of all of them,
  // and its tooltip says that this one is not counted; the Browser line is the active
  // tab's label and the tab count.
  const json me{{"id", "me"}, {"me", true}, {"ok", true}, {"kind", "desktop"}};
  // One other device on line and one off line, neither of kind "phone". The lines below count by
  // "ok" and leave out the device marked "me".
  const json up{{"id", "d1"}, {"name", "Второй"}, {"kind", "laptop"}, {"ok", true}};
  const json down{{"id", "d2"}, {"name", "Третий"}, {"kind", "server"}, {"ok", false}};
  // Devices in the summary, the System line they give, and whether it has a tooltip. With this
  // device, one on line and one off, the others are two and one answers: "1 из 2". With this
  // device alone there is nothing to count, so the text says so and the tooltip is absent.
  const struct {
    json devices;
    std::string line;
    bool tooltip;
  } without_phone[] = {
      {json::array({me}), "версия 1.0.9 · только это устройство", false},
      {json::array({me, up, down}), "версия 1.0.9 · в сети 1 из 2", true},
      {json::array({me, down}), "версия 1.0.9 · в сети 0 из 1", true},
      {json::array({me, up}), "версия 1.0.9 · в сети 1 из 1", true},
  };
  for (const auto& c : without_phone) {
    // The same conversations as before, so no notification card comes up meanwhile.
    json without = summary(50, false);
    without["devices"] = c.devices;
    write_state(data / "link_titlebar.json", without);
    // The expected line goes into the script through dump(), which quotes it as a valid JavaScript
    // string. The text for the Browser line is put together in the same script from the selected
    // tab, so a title that changes between two calls cannot upset the comparison.
    const json seen = b_.js(std::string(kLines) + "const want = " + json(c.line).dump() + R"(;
      await until(() => sub("switch").textContent === want);
      const b = sub("browser");
      return { title: sub("switch").getAttribute("title") || "", browser: b.textContent,
        want: gBrowser.selectedTab.label + " · " + gBrowser.tabs.length + " вкл.", browserTitle: b.getAttribute("title") || "" };
    )");
    EXPECT_EQ(seen["title"] != "", c.tooltip) << c.line << " " << seen.dump();
    if (c.tooltip) {
      EXPECT_EQ(seen["title"], "Другие ваши устройства: сколько на связи из всех, это устройство не в счёт");
    }
    EXPECT_EQ(seen["browser"], seen["want"]) << "the Browser line is «{} · {} вкл.»";
    EXPECT_EQ(seen["browserTitle"], "Активная вкладка и число вкладок этого окна");
  }
  // With a phone the line names it, and the tooltip about the other devices goes.
  write_state(data / "link_titlebar.json", summary(50, false));
  // The last row of the table left a tooltip on the line, so its absence here shows that it was
  // taken away and not just that it was not set.
  EXPECT_EQ(b_.js(std::string(kLines) + R"(
    await until(() => sub("switch").textContent.endsWith("50%"));
    return sub("switch").hasAttribute("title");
  )"), false);

  // Locking: only the login tab stays; a screen closes and does not open again.
  const json before_lock = b_.js(R"(
    const sys = Services.scriptSecurityManager.getSystemPrincipal();
    gBrowser.addTab("moz-extension://3c9e0b5d-2f84-4a61-b7d3-e05c18a9f247/panel.html#lock", { triggeringPrincipal: sys });
    gBrowser.selectedTab = gBrowser.addTab("about:blank", { triggeringPrincipal: sys });
    window._korvelScreen.open("settings");
    return window._korvelScreen.key();
  )");
  // A precondition: a screen was open when the lock came. The empty key after locking then means
  // that it was closed.
  EXPECT_EQ(before_lock, "settings");
  write_state(data / "link_lock.json", json{{"locked", true}, {"stealth", false}, {"at", now_ms()}});
  // After the lock the script tries to open the Cloud screen and a card, so the key and the card's
  // state below also tell that both attempts were refused. Tabs hidden by the lock stay in
  // gBrowser.tabs and are counted by their computed visibility. The second window is opened while
  // locked, to see that it starts in that state.
  const json locked = b_.js(R"(
    const start = Date.now();
    await until(() => document.documentElement.hasAttribute("korvel-locked"), 10000);
    const took = Date.now() - start;
    const login = gBrowser.tabs.find((t) => t.hasAttribute("korvel-lock-tab"));
    window._korvelScreen.open("storage");
    window._korvelCards.show("browser", "pin");
    const card = document.getElementById("korvel-card").state;
    // Collapsed, as the style sheet hides them.
    const shownTabs = () => gBrowser.tabs.filter((t) => getComputedStyle(t).visibility !== "collapse").length;
    const navHeight = () => getComputedStyle(document.getElementById("nav-bar")).visibility;
    await until(() => shownTabs() === 1, 3000);
    const shown = shownTabs();
    const w2 = OpenBrowserWindow();
    await until(() => w2.document && w2.document.getElementById("korvel-sections") &&
      w2.document.documentElement.hasAttribute("korvel-locked"), 30000);
    const w2root = w2.document.documentElement;
    const w2content = w2.getComputedStyle(w2.document.getElementById("browser")).visibility;
    const out = { took, selected: !!login && gBrowser.selectedTab === login, here: document.documentElement.hasAttribute("korvel-lock-here"),
      key: window._korvelScreen.key(), shown, nav: navHeight(), card,
      w2: [w2root.hasAttribute("korvel-locked"), w2root.hasAttribute("korvel-lock-here"), w2content] };
    w2.close();
    return out;
  )");
  EXPECT_LT(locked["took"].get<int>(), 3000) << locked.dump();
  // The lock page's tab was in the background, with a blank tab selected over it. The lock finds
  // it, marks it and brings it to the front.
  EXPECT_EQ(locked["selected"], true);
  EXPECT_EQ(locked["here"], true);
  // Covers two things: the settings screen that was open has closed, and the Cloud screen asked
  // for afterwards did not open.
  EXPECT_EQ(locked["key"], "");
  EXPECT_EQ(locked["shown"], 1) << locked.dump();
  EXPECT_EQ(locked["nav"], "collapse");
  EXPECT_EQ(locked["card"], "closed");
  // The second window is locked but is not the one with the login page, so it lacks
  // korvel-lock-here and its whole content area is hidden.
  EXPECT_EQ(locked["w2"], json::array({true, false, "hidden"}));
  b_.screenshot("locked");
  write_state(data / "link_lock.json", json{{"locked", false}, {"stealth", false}, {"at", now_ms()}});
  // The wait is part of the check, as the window picks up the file some time after the write. The
  // preferences read next belong to the unlocked state.
  EXPECT_EQ(b_.js("return await until(() => !document.documentElement.hasAttribute('korvel-locked'));"), true);

  // Stealth mode switches the preferences and keeps what they were in markers.
  constexpr std::string_view kStealthState = R"(
    const P = Services.prefs;
    const names = ["browser.urlbar.suggest.history", "browser.urlbar.suggest.bookmark", "browser.urlbar.suggest.openpage",
      "browser.urlbar.suggest.topsites", "browser.urlbar.suggest.recentsearches", "browser.urlbar.suggest.searches",
      "browser.search.suggest.enabled", "places.history.enabled", "browser.formfill.enable",
      "browser.toolbars.bookmarks.visibility", "browser.startup.homepage"];
    const value = (n) => P.getPrefType(n) === P.PREF_BOOL ? P.getBoolPref(n) : P.getStringPref(n);
    const { AboutNewTab } = ChromeUtils.importESModule("resource:///modules/AboutNewTab.sys.mjs");
    const out = { values: {}, markers: {}, user: {}, stealth: document.documentElement.hasAttribute("korvel-stealth"),
      newtab: AboutNewTab.newTabURL };
    for (const n of names) {
      out.values[n] = value(n);
      out.user[n] = P.prefHasUserValue(n);
      out.markers[n] = P.getStringPref("korvel.stealth.saved." + n, "");
    }
    return out;
  )";
  // The state before stealth mode: values, and which of them the user had set. The expected
  // markers and the state after the mode are both worked out from this.
  const json plain = b_.js(std::string(kStealthState));
  write_state(data / "link_lock.json", json{{"locked", false}, {"stealth", true}, {"at", now_ms()}});
  // The root attribute is the sign that the window has taken the new state. Reading the
  // preferences sooner could still give the old values.
  ASSERT_EQ(b_.js("return await until(() => document.documentElement.hasAttribute('korvel-stealth'));"), true);
  const json on = b_.js(std::string(kStealthState));
  EXPECT_EQ(on["newtab"], "about:blank");
  // In stealth mode each of the switches is false, the bookmarks toolbar is "never" and the
  // homepage is "about:blank". A name added to the list in the script is expected to be false
  // unless it gets a case here.
  for (const auto& [name, v] : on["values"].items()) {
    const json want = name == "browser.toolbars.bookmarks.visibility" ? json("never")
                      : name == "browser.startup.homepage"           ? json("about:blank")
                                                                     : json(false);
    EXPECT_EQ(v, want) << name;
    // A value the user had set is saved as "v:" and its text, so false becomes "v:false"; one that
    // came from the default is saved as the word "default". The prefix keeps a user's value apart
    // from that word.
    const std::string marker = plain["user"][name] == true ? "v:" + (plain["values"][name].is_boolean()
                                                                      ? std::string(plain["values"][name] == true ? "true" : "false")
                                                                      : plain["values"][name].get<std::string>())
                                                           : "default";
    EXPECT_EQ(on["markers"][name], marker) << name;
  }
  // Two fixed examples beside the computed ones. Both preferences read false in stealth mode, yet
  // one must return to its default and the other to the false the user set in the profile.
  EXPECT_EQ(on["markers"]["places.history.enabled"], "default");
  EXPECT_EQ(on["markers"]["browser.formfill.enable"], "v:false");
  b_.screenshot("stealth");

  // A restart while the mode stays on keeps the first saved state.
  ASSERT_NO_FATAL_FAILURE(b_.restart());
  // The wait comes first in the same script: after a restart the window has to read the lock file
  // again before its state says anything.
  const json again = b_.js(std::string("await until(() => document.documentElement.hasAttribute('korvel-stealth'));") +
                           std::string(kStealthState));
  EXPECT_EQ(again["stealth"], true);
  // At this start the preferences already hold the stealth values. Saving them once more would put
  // those in the markers, and the user's own state would be lost; equal markers show that it was
  // not.
  EXPECT_EQ(again["markers"], on["markers"]);
  EXPECT_EQ(again["values"], on["values"]);
  write_state(data / "link_lock.json", json{{"locked", false}, {"stealth", false}, {"at", now_ms()}});
  const json off = b_.js(std::string("await until(() => !document.documentElement.hasAttribute('korvel-stealth'));") +
                         std::string(kStealthState));
  EXPECT_EQ(off["stealth"], false);
  // The comparison is with the values from before the mode, across a restart in between, so what
  // was saved did not depend on the first browser run.
  EXPECT_EQ(off["values"], plain["values"]);
  // A preference the user never set is back at its default.
  for (const auto& [name, m] : on["markers"].items()) {
    // Equal values are not enough here: a preference set to a value that happens to match its
    // default would pass the check above, yet would no longer follow the default.
    if (m == "default") {
      EXPECT_EQ(off["user"][name], false) << name;
    }
  }
  // An empty marker means that nothing is saved. A marker left behind would be taken for a saved
  // state the next time the mode is switched on.
  for (const auto& [name, m] : off["markers"].items()) EXPECT_EQ(m, "") << name;
  EXPECT_EQ(off["newtab"], "moz-extension://3c9e0b5d-2f84-4a61-b7d3-e05c18a9f247/start.html");

  // Tray requests seen by a window that opens now: an old open request and one for a
  // section that is not the tray's are no requests.
  write_state(data / "link_tray.json", json{{"ts", now_ms()}, {"show", 2}, {"hide", 1}, {"quit", 5},
                                            {"open", {{"n", 3}, {"key", "updates"}, {"at", now_ms() - 120000}}}});
  // The window is new, so it has no earlier request number to compare with, and the age of the
  // request is what decides. It stays open and is among the windows looked at below.
  const json tray = b_.js(R"(
    const w = OpenBrowserWindow();
    await until(() => w.document && w.document.getElementById("korvel-sections") && w._korvelTray && w._korvelTray.seen, 30000);
    const old = w._korvelScreen.key();
    return { old, w: !!w };
  )");
  // The request is the same as at the start of the test, number 3 for "updates", but 120 s old
  // instead of 20 s.
  EXPECT_EQ(tray["old"], "");
  // Windows the session brought back may show a screen of their own; a request for a
  // section that is not the tray's changes none of them.
  const json keys_before = b_.js(R"(
    return Array.from(Services.wm.getEnumerator("navigator:browser")).map((w) => w._korvelScreen.key());
  )");
  // The number goes from 3 to 4 and the time is current, so neither is a reason to pass the
  // request over. What is left is its section, "stats".
  write_state(data / "link_tray.json", json{{"ts", now_ms()}, {"show", 2}, {"hide", 1}, {"quit", 5},
                                            {"open", {{"n", 4}, {"key", "stats"}, {"at", now_ms()}}}});
  // Waiting until each window has noted request 4 makes the comparison count: read sooner, the
  // keys would be unchanged simply because the file had not been seen yet.
  const json stats = b_.js(R"(
    const ws = Array.from(Services.wm.getEnumerator("navigator:browser"));
    await until(() => ws.every((w) => w._korvelTray && w._korvelTray.seen && w._korvelTray.seen.open === 4));
    return ws.map((w) => w._korvelScreen.key());
  )");
  EXPECT_EQ(stats, keys_before);
  // The equality above would also hold if a window had shown "stats" from the beginning; this
  // rules that out.
  EXPECT_EQ(std::count(stats.begin(), stats.end(), json("stats")), 0);
  // A quit request closes every window.
  write_state(data / "link_tray.json", json{{"ts", now_ms()}, {"show", 2}, {"hide", 1}, {"quit", 6},
                                            {"open", {{"n", 4}, {"key", "stats"}, {"at", now_ms()}}}});
  // "quit" stayed at 5 in the writes before and is 6 in this one. The number by itself asks for
  // nothing: the change is the request, and the browser ends within the time allowed here.
  EXPECT_TRUE(testing::eventually([&] { return !b_.browser_running(); }, std::chrono::seconds(30))) << b_.log();
  b_.forget();
}

}  // namespace
}  // namespace korvel
