#include "host/launcher/profile.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "base/fs.h"
#include "host/branding/rules.h"
#include "host/branding/text.h"
#include "host/launcher/product.h"

namespace korvel {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kUuidsPref = "extensions.webextensions.uuids";
constexpr std::size_t kPrefsReadCap = 64u << 20;

// One line of the fixed part: a comment ("// …"), an empty line ("") or a preference
// whose value is already written in its user.js form.
struct Line {
  std::string_view name;   // empty: `value` is a comment or an empty line
  std::string_view value;
};

constexpr std::string_view F = "false";
constexpr std::string_view T = "true";
constexpr std::string_view E = "\"\"";

std::string fixed_part() {
  const std::string web(product_web_url());
  const std::string help = pref_string(web + "help/");
  const std::string site = pref_string(web);
  std::vector<Line> lines = {
      {"", "// Профиль Firefox для KorvelBrowser. Файл перезаписывается лаунчером при каждом запуске."},
      {"", ""},
      {"", "// Телеметрия и отчёты выключены."},
      {"toolkit.telemetry.enabled", F},
      {"toolkit.telemetry.unified", F},
      {"toolkit.telemetry.archive.enabled", F},
      {"datareporting.healthreport.uploadEnabled", F},
      {"datareporting.policy.dataSubmissionEnabled", F},
      {"browser.crashReports.unsubmittedCheck.autoSubmit2", F},
      {"app.shield.optoutstudies.enabled", F},
      {"app.normandy.enabled", F},
      {"datareporting.usage.uploadEnabled", F},
      {"nimbus.rollouts.enabled", F},
      {"toolkit.telemetry.server", E},
      {"browser.tabs.crashReporting.sendReport", F},
      {"browser.newtabpage.activity-stream.feeds.telemetry", F},
      {"browser.newtabpage.activity-stream.telemetry", F},
      {"browser.discovery.enabled", F},
      {"", "// Скрипт окна закрепляет те же настройки; Korvel Veko не собирает никаких данных."},
      {"", ""},
      {"", "// Первый запуск: без страниц приветствия и без вопроса о браузере по умолчанию."},
      {"browser.shell.checkDefaultBrowser", F},
      {"browser.aboutwelcome.enabled", F},
      {"", "// Без окна условий использования производителя браузера при первом запуске."},
      {"browser.preonboarding.enabled", F},
      {"trailhead.firstrun.didSeeAboutWelcome", T},
      {"datareporting.policy.firstRunURL", E},
      {"startup.homepage_welcome_url", E},
      {"startup.homepage_welcome_url.additional", E},
      {"browser.startup.homepage_override.mstone", "\"ignore\""},
      {"", ""},
      {"", "// Без рекомендаций и рекламы на странице новой вкладки."},
      {"browser.newtabpage.activity-stream.feeds.section.topstories", F},
      {"browser.newtabpage.activity-stream.showSponsored", F},
      {"browser.newtabpage.activity-stream.showSponsoredTopSites", F},
      {"extensions.pocket.enabled", F},
      {"", "// Адресная строка: подсказки поиска (по умолчанию DuckDuckGo) и истории, дополнение адресов,"},
      {"", "// переключатель поисковиков слева, поиск с новой вкладки передаётся в адресную строку."},
      {"browser.search.suggest.enabled", T},
      {"browser.urlbar.suggest.searches", T},
      {"browser.urlbar.suggest.history", T},
      {"browser.urlbar.suggest.topsites", T},
      {"browser.urlbar.autoFill", T},
      {"browser.urlbar.scotchBonnet.enableOverride", T},
      {"browser.urlbar.searchModeSwitcher.featureGate", T},
      {"browser.newtabpage.activity-stream.improvesearch.handoffToAwesomebar", T},
      {"", "// Без сервисов производителя браузера (Firefox View, ИИ-чат, Relay, Suggest, рекомендации)."},
      {"browser.tabs.firefox-view", F},
      {"browser.ml.chat.enabled", F},
      {"browser.ml.chat.sidebar", F},
      {"signon.firefoxRelay.feature", "\"disabled\""},
      {"browser.urlbar.quicksuggest.enabled", F},
      {"browser.urlbar.suggest.quicksuggest.sponsored", F},
      {"browser.urlbar.suggest.quicksuggest.nonsponsored", F},
      {"browser.preferences.moreFromMozilla", F},
      {"extensions.htmlaboutaddons.recommendations.enabled", F},
      {"extensions.getAddons.showPane", F},
      {"browser.profiles.enabled", F},
      {"identity.fxaccounts.enabled", F},
      {"", ""},
      {"", "// Без обновлений браузера (вместе с политикой DisableAppUpdate)."},
      {"app.update.auto", F},
      {"app.update.background.scheduling.enabled", F},
      {"app.update.service.enabled", F},
      {"app.update.staging.enabled", F},
      {"app.update.url.manual", E},
      {"app.update.url.details", E},
      {"app.releaseNotesURL", E},
      {"app.releaseNotesURL.aboutDialog", E},
      {"browser.startup.homepage_override.mstone", "\"ignore\""},
      {"", ""},
      {"", "// Стили интерфейса из папки chrome профиля."},
      {"toolkit.legacyUserProfileCustomizations.stylesheets", T},
      {"", "// Без резервного копирования производителя браузера."},
      {"browser.backup.enabled", F},
      {"browser.backup.archive.enabled", F},
      {"browser.backup.restore.enabled", F},
      {"browser.backup.preferences.ui.enabled", F},
      {"", "// Без приглашений друзей, VPN и профилей производителя браузера."},
      {"browser.ipProtection.enabled", F},
      {"browser.preferences.experimental", F},
      {"", "// Боковая панель закрыта при запуске."},
      {"sidebar.backupState", "\"{}\""},
      {"", ""},
      {"", "// Домашняя страница и новая вкладка: их значения по умолчанию задаёт скрипт окна"},
      {"", "// (стартовая страница Korvel, вкладки прошлого сеанса), пользователь может выбрать другие."},
      {"", "// Здесь они не задаются: user.js перезаписывается при каждом запуске и сбросил бы выбор."},
      {"browser.newtabpage.activity-stream.logowordmark.alwaysVisible", T},
      {"browser.newtabpage.activity-stream.showWeather", F},
      {"browser.newtabpage.activity-stream.feeds.topsites", T},
      {"browser.newtabpage.activity-stream.showSponsoredCheckboxes", F},
      {"", "// Ссылки «подробнее», справка и отзывы ведут на сайт Korvel."},
      {"app.support.baseURL", help},
      {"app.feedback.baseURL", site},
      {"app.productInfo.baseURL", site},
      {"browser.dictionaries.download.url", E},
      {"browser.search.searchEnginesURL", E},
      {"extensions.getAddons.search.browseURL", E},
      {"lightweightThemes.getMoreURL", E},
      {"browser.nova.enabled", F},
      {"browser.tabs.firefox-view-next", F},
      {"", ""},
      {"", "// Консоль браузера и дополнений пишется в browser.log для диагностики."},
      {"devtools.console.stdout.chrome", T},
      {"devtools.console.stdout.content", F},
      {"extensions.logging.enabled", T},
      {"browser.dom.window.dump.enabled", T},
      {"", "// Без левой боковой панели."},
      {"sidebar.revamp", F},
      {"sidebar.verticalTabs", F},
      {"sidebar.main.tools", E},
      {"", "// Встроенный VPN производителя браузера (IP Protection) выключен и скрыт в настройках."},
      {"browser.ipProtection.enabled", F},
  };
  std::string out;
  for (const Line& l : lines) {
    if (l.name.empty()) {
      out += l.value;
    } else {
      out += fmt::format("user_pref(\"{}\", {});", l.name, l.value);
    }
    out += '\n';
  }
  return out;
}


json::Json uuid_map_of(const std::string& prefs) {
  const std::string head = fmt::format("user_pref(\"{}\", ", kUuidsPref);
  for (std::string_view line : whole_lines(prefs)) {
    if (!line.starts_with(head)) continue;
    std::string_view rest = line.substr(head.size());
    while (rest.ends_with(");")) rest.remove_suffix(2);
    auto value = json::parse(rest);
    if (value && value->is_string()) value = json::parse(value->get_ref<const std::string&>());
    if (value && value->is_object()) return std::move(*value);
    return json::Json::object();
  }
  return json::Json::object();
}

}  // namespace

std::string pref_string(const std::string& text) { return json::dump_compact(json::Json(text)); }

std::string merge_prefs_uuid(const fs::path& profile_dir) {
  json::Json map = json::Json::object();
  if (auto prefs = read_file(profile_dir / "prefs.js", kPrefsReadCap)) map = uuid_map_of(*prefs);
  map[std::string(kMessengerId)] = std::string(kMessengerUuid);
  return json::dump_compact(map);
}

json::Json toolbar_layout() {
  using J = json::Json;
  return J{{"currentVersion", 28},
           {"dirtyAreaCache", J::array({"nav-bar", "TabsToolbar", "vertical-tabs", "toolbar-menubar", "PersonalToolbar",
                                        "unified-extensions-area"})},
           {"newElementCount", 3},
           {"placements",
            J{{"PersonalToolbar", J::array({"personal-bookmarks"})},
              {"TabsToolbar", J::array({"tabbrowser-tabs", "new-tab-button", "customizableui-special-spring3", "alltabs-button"})},
              {"nav-bar", J::array({"back-button", "forward-button", "stop-reload-button", "customizableui-special-spring1",
                                    "vertical-spacer", "messenger_korvel-browser-action", "urlbar-container",
                                    "korvel-save-button", "korvel-translate-button", "find-button", "zoom-controls",
                                    "customizableui-special-spring2", "downloads-button", "unified-extensions-button"})},
              {"toolbar-menubar", J::array({"menubar-items"})},
              {"unified-extensions-area", J::array()},
              {"vertical-tabs", J::array()},
              {"widget-overflow-fixed-list", J::array()}}},
           {"seen", J::array({"reset-pbm-toolbar-button", "smartwindow-group-tabs-button", "ai-window-toggle",
                              "developer-button", "screenshot-button", "profiler-button",
                              "messenger_korvel-browser-action"})}};
}

std::string user_js_text(const std::string& uuids_json, bool ext_builtin, const std::string& download_dir) {
  std::string out = fixed_part();
  out += '\n';
  out += "// Служебное расширение сохраняет постоянный адрес страниц; UUID остальных дополнений сохраняются.\n";
  out += fmt::format("user_pref(\"{}\", {});\n", kUuidsPref, pref_string(uuids_json));
  out += "// Подпись не проверяется, когда служебное расширение ставится из локального файла.\n";
  out += fmt::format("user_pref(\"xpinstall.signatures.required\", {});\n", ext_builtin ? "true" : "false");
  out += "// Панель: значок маршрута перед адресной строкой.\n";
  out += fmt::format("user_pref(\"browser.uiCustomization.state\", {});\n",
                     pref_string(json::dump_compact(toolbar_layout())));
  out += "// Загрузки идут во временную папку без вопроса, куда сохранить; оттуда расширение забирает их в локальное Облако.\n";
  out += "user_pref(\"browser.download.folderList\", 2);\n";
  out += "user_pref(\"browser.download.useDownloadDir\", true);\n";
  out += fmt::format("user_pref(\"browser.download.dir\", {});\n", pref_string(download_dir));
  return out;
}

void clean_xulstore(const fs::path& profile_dir) {
  const fs::path path = profile_dir / "xulstore.json";
  auto text = read_file(path, kPrefsReadCap);
  if (!text) return;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return;
  bool removed = false;
  for (auto& [doc_name, entry] : doc->items()) {
    if (!entry.is_object()) continue;
    for (const char* member : {"sidebar-box", "sidebar-main"}) {
      auto it = entry.find(member);
      if (it == entry.end() || !it->is_object()) continue;
      for (const char* key : {"checked", "sidebarcommand"}) removed = it->erase(key) > 0 || removed;
    }
  }
  // Best effort: unwritten, the browser only opens its sidebar as before, and the next start tries again.
  if (removed) (void)write_file_atomic(path, json::dump_compact(*doc), 0644);
}

}  // namespace korvel
