#include "host/branding/rules.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/utf8.h"
#include "host/branding/assets.h"
#include "host/branding/locale_rules.h"
#include "tests/launcher/esr_files.h"
#include "tests/support/test_util.h"

namespace korvel {

namespace testing {
std::optional<std::string> esr_entry(const std::string& package, const std::string& name) {
  auto bytes = korvel::read_file(kEsrDir / package);
  if (!bytes) return std::nullopt;
  auto entries = read_zip_directory(*bytes);
  if (!entries) return std::nullopt;
  for (auto& e : *entries) {
    if (e.name == name) return std::move(e.data);
  }
  return std::nullopt;
}
}  // namespace testing

namespace {

std::string asset(std::string_view name) { return std::string(*branding_asset(name)); }

TEST(Recolour, PaletteTable) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"#ff0000", "#3F715B"}, {"#ffcc00", "#9D7544"}, {"#20123a", "#1A4233"},
      {"#fff", "#fff"},       {"#000", "#000"},       {"#808080", "#808080"},
      {"#abcd", "#abcd"},     {"#1234567", "#1234567"}, {"#F00", "#3F715B"},
      {"# #zz #", "# #zz #"},
      {"fill=\"#ff0000\" — ж", "fill=\"#3F715B\" — ж"},
  };
  for (const auto& c : cases) EXPECT_EQ(recolour_svg(c.in), c.out) << c.in;
}

TEST(BrandEntry, PicturesOfTheBrandingFolderAndTheNeutralLogo) {
  const std::string folder = "chrome/browser/content/branding/";
  EXPECT_EQ(brand_entry(folder + "icon32.png", "x"), asset("icon32.png"));
  EXPECT_EQ(brand_entry(folder + "about-logo-private.png", "x"), asset("about-logo.png"));
  EXPECT_EQ(brand_entry(folder + "firefox-wordmark.svg", "x"), asset("firefox-wordmark.svg"));
  // In a subfolder, or another file of the folder: unchanged, and no later rule.
  EXPECT_EQ(brand_entry(folder + "content/about.png", "x"), std::nullopt);
  EXPECT_EQ(brand_entry(folder + "firefox-mark.svg", "x"), std::nullopt);

  EXPECT_EQ(brand_entry("chrome/x/firefox-logo.svg", "x"), asset("neutral-logo.svg"));
  EXPECT_EQ(brand_entry("chrome/x/Firefox-Logo.PNG", "x"), asset("neutral-logo.png"));
  EXPECT_EQ(brand_entry("chrome/x/FOX.SVG", "x"), asset("neutral-logo.png"));
  EXPECT_FALSE(is_neutral_logo_name("chrome/x/vpn-promo.svg"));
  EXPECT_TRUE(is_neutral_logo_name("chrome/a/ipprotection/assets/vpn-promo.svg"));
  EXPECT_TRUE(is_neutral_logo_name("chrome/a/content/browser/logos/relay.svg"));
  EXPECT_TRUE(is_neutral_logo_name("chrome/a/trustpanel-graphic-x.png"));
  EXPECT_TRUE(is_neutral_logo_name("kit-hello.png"));
  EXPECT_FALSE(is_neutral_logo_name("chrome/a/firefox.txt"));

  EXPECT_EQ(brand_entry("chrome/global/skin/illustrations/no-connection.svg", "x"), asset("no-connection.svg"));
  EXPECT_EQ(brand_entry("chrome/a/httpsonlyerror/secure-broken.svg", "x"), asset("secure-broken.svg"));
}

TEST(BrandEntry, RecolouringOnlyWhereItBelongsAndOnlyWhenItChanges) {
  const std::string red = "<svg fill=\"#ff0000\"/>";
  const std::string grey = "<svg fill=\"#808080\"/>";
  const std::string pref = "chrome/browser/content/browser/preferences/";
  EXPECT_EQ(brand_entry(pref + "pic.svg", red), "<svg fill=\"#3F715B\"/>");
  EXPECT_EQ(brand_entry(pref + "dialogs/pic.svg", red), std::nullopt);
  EXPECT_EQ(brand_entry("chrome/a/illustrations/pic.svg", grey), std::nullopt);
  EXPECT_EQ(brand_entry("chrome/a/illustrations/pic.svg", "\xff#ff0000"), std::nullopt);
  EXPECT_EQ(brand_entry("chrome/a/other/pic.svg", red), std::nullopt);
}

TEST(BrandEntry, TheBrowsersOwnThemeListAboutDialogAndStyle) {
  auto themes = testing::esr_entry("browser/omni.ja", "modules/BuiltInThemeConfig.sys.mjs");
  ASSERT_TRUE(themes) << "firefox-esr is not installed (scripts/setup.sh)";
  auto cut = brand_entry("modules/BuiltInThemeConfig.sys.mjs", *themes);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->find("alpenglow"), std::string::npos);
  EXPECT_NE(cut->find("\"firefox-compact-dark@mozilla.org\""), std::string::npos);
  // Exactly the lines from the entry's "[" to its "],".
  const size_t start = themes->find("  [\n    \"firefox-alpenglow@mozilla.org\"");
  ASSERT_NE(start, std::string::npos);
  const size_t end = themes->find("],\n", start) + 3;
  EXPECT_EQ(*cut, themes->substr(0, start) + themes->substr(end));
  EXPECT_EQ(cut_theme_entry(*cut), std::nullopt);

  auto dialog = testing::esr_entry("browser/omni.ja", "chrome/browser/content/browser/aboutDialog.xhtml");
  ASSERT_TRUE(dialog);
  auto linked = brand_entry("chrome/browser/content/browser/aboutDialog.xhtml", *dialog);
  ASSERT_TRUE(linked);
  EXPECT_NE(linked->find("href=\"" + std::string(product_web_url()) + "browser\" data-l10n-name=\"community-mozillaLink\""),
            std::string::npos);
  EXPECT_NE(linked->find("href=\"about:license\" data-l10n-name=\"community-creditsLink\""), std::string::npos);
  EXPECT_EQ(linked->find("data-l10n-name=\"community-mozillaLink\"") , linked->rfind("data-l10n-name=\"community-mozillaLink\""));
  EXPECT_EQ(linked->find("about:credits\" data-l10n-name=\"community-creditsLink\""), std::string::npos);

  auto style = testing::esr_entry("browser/omni.ja", "chrome/browser/content/branding/aboutDialog.css");
  ASSERT_TRUE(style);
  auto styled = brand_entry("chrome/browser/content/branding/aboutDialog.css", "a{color:#20123a;b:#1d1133}\xff");
  EXPECT_EQ(styled, "a{color:#2F6B55;b:#275A47}\xEF\xBF\xBD");
}

TEST(Assets, PicturesHaveTheirSizesAndTheIconItsSixImages) {
  const auto png_size = [](std::string_view png) {
    auto be = [&](size_t at) {
      uint32_t v = 0;
      for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(png[at + i]);
      return v;
    };
    return std::pair{be(16), be(20)};
  };
  for (int s : {16, 32, 48, 64, 128}) {
    EXPECT_EQ(png_size(asset(fmt::format("icon{}.png", s))), std::pair(uint32_t(s), uint32_t(s)));
  }
  EXPECT_EQ(png_size(asset("about.png")), std::pair(300u, 236u));
  EXPECT_EQ(png_size(asset("about-logo@2x.png")), std::pair(384u, 384u));
  EXPECT_EQ(png_size(asset("neutral-logo.png")), std::pair(256u, 256u));
  const std::string ico = asset("product.ico");
  ASSERT_GT(ico.size(), 6u + 6 * 16);
  EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\6\0", 6));
  const std::vector<int> sizes = {16, 32, 48, 64, 128, 0};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(static_cast<uint8_t>(ico[6 + 16 * i]), sizes[i]);
    EXPECT_EQ(static_cast<uint8_t>(ico[6 + 16 * i + 6]), 32);  // bits per pixel
  }
  EXPECT_EQ(asset("neutral-logo.svg"), asset("about-logo.svg"));
  EXPECT_NE(asset("about-logo.svg").find("viewBox=\"0 0 256 256\""), std::string::npos);
}

}  // namespace
}  // namespace korvel
