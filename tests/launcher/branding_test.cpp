/*
 * Brands throwaway installation folders with `apply_branding`, then reopens the resulting packages
 * to check what was written. Small helpers turn a package into its list of entries and look up
 * entries and built-in add-on records in it. Some tests work on copies of the installed ESR
 * packages, others on an empty folder or a tiny archive made on the spot. Tests call
 * `apply_branding` several times on one folder, so the later expectations depend on the marker,
 * backup and icons that the earlier calls left.
 */
#include "host/branding/branding.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "host/branding/assets.h"
#include "tests/launcher/esr_files.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Tells whether a file was written again, even with identical bytes: replacing it gives another
// inode, writing in place moves the modification time. Comparing contents would miss both.
struct FileId {
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};
FileId file_id(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Folds both parts of the time into one 64-bit count of nanoseconds: 2 s and 5 ns become
  // 2000000005.
  return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// A file that cannot be read or is no valid archive gives an empty list, so the failure shows
// later as an entry that was not found.
std::vector<ArchiveEntry> entries_of(const fs::path& p) {
  auto bytes = read_file(p);
  if (!bytes) return {};
  return read_zip_directory(*bytes).value_or(std::vector<ArchiveEntry>{});
}

// The result points into `es`, so it lasts only as long as that vector is neither destroyed nor
// reassigned. With duplicate names the first one is returned.
const ArchiveEntry* find(const std::vector<ArchiveEntry>& es, std::string_view name) {
  auto it = std::find_if(es.begin(), es.end(), [&](const ArchiveEntry& e) { return e.name == name; });
  return it == es.end() ? nullptr : &*it;
}

// An archive can hold two entries of one name, and `find` would hide the second; checks for a
// single marker need the count.
size_t count_named(const std::vector<ArchiveEntry>& es, std::string_view name) {
  return std::count_if(es.begin(), es.end(), [&](const ArchiveEntry& e) { return e.name == name; });
}

json::Json builtins_of(const std::vector<ArchiveEntry>& es) {
  const ArchiveEntry* e = find(es, kBuiltinAddonsEntry);
  if (!e) return nullptr;
  return json::parse(e->data).value_or(nullptr)["builtins"];
}

size_t records_of(const json::Json& builtins, std::string_view id) {
  return std::count_if(builtins.begin(), builtins.end(), [&](const json::Json& r) { return r["addon_id"] == id; });
}

// The id and the folder are fixed, so successive calls describe the same add-on in different
// versions. Callers keep the result in a named variable because `apply_branding` takes its
// address.
BuiltInAddon addon(std::string version, std::vector<std::pair<std::string, std::string>> files) {
  return {"messenger@korvel", std::move(version), "korvel-messenger", std::move(files)};
}

// An installation folder holding copies of ESR's packages.
class EsrCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test body from running, so a machine without ESR reports a skip
    // and not a failure.
    if (!fs::exists(testing::kEsrDir / "browser/omni.ja")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
    fs::create_directories(dir() / "browser");
    // Branding rewrites packages where they lie, so the tests work on a copy and leave the
    // system's installation as it is.
    fs::copy_file(testing::kEsrDir / "browser/omni.ja", browser_omni());
  }
  fs::path dir() const { return tmp_.path() / "firefox"; }
  fs::path browser_omni() const { return dir() / "browser/omni.ja"; }
  TempDir tmp_;
};

TEST_F(EsrCopy, UnbrandedPackageGetsBackupAndMarkerAndASecondRunWritesNothing) {
  // Has to be read before the first call, while the package is still unbranded; the backup is
  // compared with it byte for byte.
  const std::string original = *read_file(browser_omni());
  auto changed = apply_branding(dir(), nullptr);
  ASSERT_OK(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(*read_file(pristine_backup_path(browser_omni())), original);
  EXPECT_EQ(pristine_backup_path(browser_omni()).filename(), "omni.ja.mozilla");
  EXPECT_FALSE(fs::exists(branding_temp_path(browser_omni())));
  const auto branded = entries_of(browser_omni());
  ASSERT_NE(find(branded, kBrandingMarkerEntry), nullptr);
  EXPECT_EQ(find(branded, kBrandingMarkerEntry)->data, "korvel-branding-13");
  EXPECT_EQ(find(branded, "chrome/browser/content/branding/icon64.png")->data, *branding_asset("icon64.png"));
  const auto brand = find(branded, "localization/en-US/branding/brand.ftl");
  ASSERT_NE(brand, nullptr);
  EXPECT_NE(brand->data.find("-brand-short-name = Korvel Veko\n"), std::string::npos);
  const fs::path icons = dir() / "browser/chrome/icons/default";
  EXPECT_EQ(*read_file(icons / "main-window.ico"), *branding_asset("product.ico"));
  EXPECT_EQ(*read_file(icons / "default48.png"), *branding_asset("icon48.png"));

  // Taken after the first run and compared after the second, which must report no change and leave
  // the package, its backup and the icon unwritten.
  const FileId before = file_id(browser_omni()), backup = file_id(pristine_backup_path(browser_omni()));
  const FileId icon = file_id(icons / "default.ico");
  auto again = apply_branding(dir(), nullptr);
  ASSERT_OK(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(file_id(browser_omni()), before);
  EXPECT_EQ(file_id(pristine_backup_path(browser_omni())), backup);
  EXPECT_EQ(file_id(icons / "default.ico"), icon);
}

TEST_F(EsrCopy, NewAddonVersionRebrandsFromTheBackupAndReplacesItsRecord) {
  // Counted before any branding, as the base for the number of entries expected after the second
  // version.
  const size_t plain_count = entries_of(browser_omni()).size();
  const std::string prefix = "chrome/browser/builtin-addons/korvel-messenger/";
  const BuiltInAddon v1 = addon("1.0.1", {{"manifest.json", "{}"}, {"old.js", "1"}});
  ASSERT_OK(apply_branding(dir(), &v1));
  auto es = entries_of(browser_omni());
  EXPECT_EQ(find(es, kBrandingMarkerEntry)->data, "korvel-branding-13+1.0.1");
  EXPECT_NE(find(es, prefix + "old.js"), nullptr);
  auto builtins = builtins_of(es);
  EXPECT_EQ(records_of(builtins, "messenger@korvel"), 1u);
  EXPECT_EQ(builtins.back(), (json::Json{{"addon_id", "messenger@korvel"},
                                        {"addon_version", "1.0.1"},
                                        {"res_url", "resource://builtin-addons/korvel-messenger/"}}));
  // The record goes in compact with sorted keys, the browser's own records stay first.
  EXPECT_EQ(builtins[0]["addon_id"], "formautofill@mozilla.org");
  EXPECT_EQ(find(es, kBuiltinAddonsEntry)->data.find(", "), std::string::npos);

  const BuiltInAddon v2 = addon("1.0.2", {{"manifest.json", "{\"v\":2}"}});
  auto changed = apply_branding(dir(), &v2);
  ASSERT_OK(changed);
  EXPECT_TRUE(*changed);
  es = entries_of(browser_omni());
  // Had the second run started from the 1.0.1 package, `old.js` would have stayed and the count
  // would be `plain_count + 3`. Starting from the backup drops it.
  EXPECT_EQ(es.size(), plain_count + 2);  // the one add-on file and the marker
  EXPECT_EQ(find(es, prefix + "old.js"), nullptr);
  EXPECT_EQ(find(es, prefix + "manifest.json")->data, "{\"v\":2}");
  EXPECT_EQ(count_named(es, kBrandingMarkerEntry), 1u);
  builtins = builtins_of(es);
  EXPECT_EQ(records_of(builtins, "messenger@korvel"), 1u);
  EXPECT_EQ(builtins.back()["addon_version"], "1.0.2");

  // Without a backup an outdated package is branded from itself: still one marker, one record.
  fs::remove(pristine_backup_path(browser_omni()));
  const BuiltInAddon v3 = addon("1.0.3", {{"manifest.json", "{}"}});
  ASSERT_OK(apply_branding(dir(), &v3));
  es = entries_of(browser_omni());
  EXPECT_EQ(count_named(es, kBrandingMarkerEntry), 1u);
  EXPECT_EQ(find(es, kBrandingMarkerEntry)->data, "korvel-branding-13+1.0.3");
  EXPECT_EQ(records_of(builtins_of(es), "messenger@korvel"), 1u);
  // The package was already branded when the backup was missing, so a backup made now would pass
  // branded content off as the original.
  EXPECT_FALSE(fs::exists(pristine_backup_path(browser_omni())));

  // A marker without the add-on after one with it re-brands too.
  ASSERT_OK(apply_branding(dir(), nullptr));
  // The temporary list lives until the comparison ends, so the pointer from `find` is still valid
  // here.
  EXPECT_EQ(find(entries_of(browser_omni()), kBrandingMarkerEntry)->data, "korvel-branding-13");
}

TEST_F(EsrCopy, ToolkitPackageAndRussianLanguagePackAreBrandedByTheSameRules) {
  if (!fs::exists(testing::kEsrDir / kRussianLangpack)) GTEST_SKIP() << "firefox-esr-l10n-ru is not installed";
  // The toolkit package and the language pack must both be in place before the single
  // `apply_branding` call, which handles them along with the browser package.
  fs::copy_file(testing::kEsrDir / "omni.ja", dir() / "omni.ja");
  fs::create_directories((dir() / kRussianLangpack).parent_path());
  fs::copy_file(testing::kEsrDir / kRussianLangpack, dir() / kRussianLangpack);
  ASSERT_OK(apply_branding(dir(), nullptr));

  const auto toolkit = entries_of(dir() / "omni.ja");
  EXPECT_EQ(find(toolkit, kBrandingMarkerEntry)->data, "korvel-branding-13");
  const auto addons_page = find(toolkit, "localization/en-US/toolkit/about/aboutAddons.ftl");
  ASSERT_NE(addons_page, nullptr);
  EXPECT_NE(addons_page->data.find("Korvel"), std::string::npos);
  const auto browser = entries_of(browser_omni());
  auto themes = find(browser, "modules/BuiltInThemeConfig.sys.mjs");
  ASSERT_NE(themes, nullptr);
  EXPECT_EQ(themes->data.find("alpenglow"), std::string::npos);

  const auto ru = entries_of(dir() / kRussianLangpack);
  EXPECT_EQ(find(ru, kBrandingMarkerEntry)->data, "korvel-branding-13");
  EXPECT_NE(find(ru, "browser/localization/ru/branding/brand.ftl")->data.find("-brand-short-name = Korvel Veko\n"),
            std::string::npos);
  EXPECT_NE(find(ru, "browser/chrome/ru/locale/branding/brand.properties")->data.find("brandShortName=Korvel Veko\n"),
            std::string::npos);
  EXPECT_NE(find(ru, "browser/localization/ru/browser/aboutDialog.ftl")->data.find("форк Mozilla Firefox на движке"),
            std::string::npos);
  const std::string props = find(ru, "browser/chrome/ru/locale/browser/browser.properties")->data;
  EXPECT_NE(props.find("persistentStorage.block.label = Не разрешать"), std::string::npos) << props.substr(0, 200);
  EXPECT_NE(find(ru, "browser/localization/ru/browser/preferences/preferences.ftl")->data.find("Браузер"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir() / "browser/extensions/langpack-ru@firefox-esr.mozilla.org.ja.mozilla"));
}

TEST(Branding, InstallationWithoutPackagesStillGetsItsIcons) {
  TempDir tmp;
  // With no package to brand, writing the icons alone counts as a change; the second call finds
  // them in place and reports none.
  auto first = apply_branding(tmp.path(), nullptr);
  ASSERT_OK(first);
  EXPECT_TRUE(*first);
  auto second = apply_branding(tmp.path(), nullptr);
  ASSERT_OK(second);
  EXPECT_FALSE(*second);
  EXPECT_TRUE(fs::exists(tmp / "browser/chrome/icons/default/default128.png"));
}

TEST(Branding, BuiltinsThatAreNoArrayLeaveThePackageUnchanged) {
  TempDir tmp;
  fs::create_directories(tmp / "browser");
  const fs::path omni = tmp / "browser/omni.ja";
  // Here `builtins` is an object where an array of records is needed, so there is nowhere to put
  // the add-on's record.
  const std::string package = *write_stored_zip({{std::string(kBuiltinAddonsEntry), "{\"builtins\":{}}"}});
  testing::write_file(omni, package);
  const BuiltInAddon a = addon("1", {{"manifest.json", "{}"}});
  auto r = apply_branding(tmp.path(), &a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().long_text(), "брендинг " + omni.string() + ": built_in_addons.json без builtins");
  // The error must leave the package byte for byte as it was, with no marker or add-on files.
  EXPECT_EQ(testing::read_file(omni), package);

  // Without built_in_addons.json the files are not added; the marker still names the version.
  testing::write_file(omni, *write_stored_zip({{"a.txt", "1"}}));
  ASSERT_OK(apply_branding(tmp.path(), &a));
  const auto es = entries_of(omni);
  // The two entries are `a.txt` and the marker, which comes after it; `manifest.json` would have
  // made three. The size is asserted first because the next line indexes the list.
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[1].data, "korvel-branding-13+1");
}

TEST(Branding, RemoveBuiltinRecordKeepsOthersInOrder) {
  // Two of the seven elements match and go. The bare number, the object without an id and the one
  // with a numeric id must be passed over without an error, leaving five in their old order.
  auto b = json::parse(R"([{"addon_id":"a"},{"addon_id":"messenger@korvel","addon_version":"1"},3,{"x":1},
                           {"addon_id":5},{"addon_id":"messenger@korvel"},{"addon_id":"b"}])");
  ASSERT_OK(b);
  remove_builtin_record(*b, "messenger@korvel");
  EXPECT_EQ(json::dump_compact(*b), R"([{"addon_id":"a"},3,{"x":1},{"addon_id":5},{"addon_id":"b"}])");
}

}  // namespace
}  // namespace korvel
