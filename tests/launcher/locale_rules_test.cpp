/*
 * Checks the text rules that put the Korvel names into the browser's locale files, from the
 * narrowest to the widest: the free brand word, the lines that define brand terms, the wordings
 * picked by a file's path, and finally brand_locale_entry, which decides whether an entry is
 * rewritten at all. Inputs are literals passed as whole file texts, and results are compared down
 * to spaces and line ends. The tests share no state and may run in any order.
 */
#include "host/branding/locale_rules.h"

#include <gtest/gtest.h>

#include "host/branding/rules.h"

namespace korvel {
namespace {

// A letter, digit or underscore touching the word keeps it as it is, and so does a hyphen before
// it, which protects names such as -brand-Firefox. A hyphen after it does not: "Firefox-based"
// becomes "Korvel-based". Case counts.
TEST(BrandWord, ReplacedOnlyAsAFreeWordOutsideComments) {
  struct Case {
    std::string in, out;
  };
  // A comment is recognised by the first characters after any blanks, a no-break space included,
  // and shields its own line only: the assignment under "// Firefox" is still changed.
  const std::vector<Case> cases = {
      {"Firefox-based", "Korvel-based"},
      {"(Firefox)", "(Korvel)"},
      {"Use Firefox.", "Use Korvel."},
      {"Firefox", "Korvel"},
      {"MozillaFirefox Firefox2 Firefox_x -brand-Firefox firefox", "MozillaFirefox Firefox2 Firefox_x -brand-Firefox firefox"},
      {"# Firefox\n", "# Firefox\n"},
      {"   <!-- Firefox -->\r\n", "   <!-- Firefox -->\r\n"},
      {"// Firefox\nx = Firefox\n", "// Firefox\nx = Korvel\n"},
      {"\u00a0# Firefox", "\u00a0# Firefox"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_brand_word(c.in), c.out) << c.in;
}

TEST(BrandTerms, FluentAndPropertyFiles) {
  // Term lines are written anew: indentation goes, one space stands on each side of the equals
  // sign, CRLF becomes LF and a missing last newline is added. The indented .attr line keeps its
  // blanks.
  EXPECT_EQ(brand_ftl_rule("-brand-short-name=Firefox\n  -brand-full-name   =   Mozilla Firefox\r\nother = x\n    .attr = y"),
            "-brand-short-name = Korvel Veko\n-brand-full-name = Korvel Veko\nother = x\n    .attr = y\n");
  EXPECT_EQ(brand_ftl_rule("-brand-shorter-name = F\n-brand-product-name = F\n-vendor-short-name = M\n-brand-shortcut-name = F\n"),
            "-brand-shorter-name = Korvel\n-brand-product-name = Korvel\n-vendor-short-name = Korvel\n"
            "-brand-shortcut-name = Korvel Veko\n");
  EXPECT_EQ(patch_brand_properties("brandShorterName=Firefox\r\nbrandShortName=Firefox\r\nbrandFullName=Mozilla Firefox\r\n"
                                   "vendorShortName=Mozilla\r\nother=1"),
            "brandShorterName=Korvel\nbrandShortName=Korvel Veko\nbrandFullName=Korvel Veko\nvendorShortName=Korvel\nother=1\n");
}

TEST(LocaleText, PromptsOfBrowserProperties) {
  const std::string ru = "chrome/ru/locale/browser/browser.properties";
  // Here, unlike with the brand terms, only the value changes: the spacing around the equals sign,
  // CRLF and a missing last newline stay. A key behind "#" is not matched.
  EXPECT_EQ(patch_locale_text(ru, "persistentStorage.block.label=Блокировать\r\n"
                                  "persistentStorage.block.accesskey = Б\n"
                                  "#persistentStorage.block.label=X\n"
                                  "webNotifications.receiveFromSite3=%S просит\n"
                                  "persistentStorage.allowWithSite2 = %S хочет"),
            "persistentStorage.block.label=Не разрешать\r\n"
            "persistentStorage.block.accesskey = Н\n"
            "#persistentStorage.block.label=X\n"
            "webNotifications.receiveFromSite3=%S хочет присылать уведомления\n"
            "persistentStorage.allowWithSite2 = %S хочет хранить данные в Облаке");
  EXPECT_EQ(patch_locale_text("chrome/en-US/locale/browser/browser.properties", "persistentStorage.block.label = Block\n"),
            "persistentStorage.block.label = Don\u2019t allow\n");
}

TEST(LocaleText, AboutDialogCommunityLineAndSettingsWords) {
  const std::string host = std::string(product_web_url()).substr(8);
  auto ru = patch_locale_text("localization/ru/browser/aboutDialog.ftl", "a = 1\ncommunity-2 = старое\nb = 2");
  EXPECT_NE(ru.find("community-2 = { -brand-short-name } — форк Mozilla Firefox на движке"), std::string::npos);
  EXPECT_NE(ru.find("Сайт проекта: <label data-l10n-name=\"community-mozillaLink\">" + host + "browser</label>\nb = 2"),
            std::string::npos);
  // A German path gets the English wording.
  auto en = patch_locale_text("localization/de/browser/aboutDialog.ftl", "community-2 = alt\n");
  EXPECT_NE(en.find("is a fork of Mozilla Firefox built on the"), std::string::npos);
  EXPECT_EQ(patch_locale_text("localization/ru/browser/preferences/preferences.ftl", "Аккаунт и синхронизация; Account and Sync"),
            "Браузер; Browser");
  // The same words under another file name stay, so the path decides.
  EXPECT_EQ(patch_locale_text("localization/ru/browser/other.ftl", "Аккаунт и синхронизация"), "Аккаунт и синхронизация");
}

TEST(LocaleEntry, WhichEntriesAreRewritten) {
  // The community line keeps the word Firefox: the brand word runs first.
  auto about = brand_locale_entry("localization/en-US/browser/aboutDialog.ftl", "x = Firefox\ncommunity-2 = c\n");
  ASSERT_TRUE(about);
  // Eleven characters are exactly "x = Korvel" and its newline.
  EXPECT_EQ(about->substr(0, 11), "x = Korvel\n");
  EXPECT_NE(about->find("Mozilla Firefox"), std::string::npos);
  // No value means that the entry needs no rewriting; text that is not valid UTF-8, as in the next
  // check, gives the same answer.
  EXPECT_EQ(brand_locale_entry("localization/en-US/x.ftl", "nothing here\n"), std::nullopt);
  EXPECT_EQ(brand_locale_entry("localization/en-US/x.ftl", "Firefox\xff"), std::nullopt);
  EXPECT_EQ(brand_locale_entry("chrome/en-US/locale/x.dtd", "<!ENTITY a \"Firefox\">"), "<!ENTITY a \"Korvel\">");
  EXPECT_EQ(brand_locale_entry("chrome/en-US/other/x.dtd", "Firefox"), std::nullopt);
  EXPECT_EQ(brand_locale_entry("modules/x.ftl", "Firefox"), std::nullopt);
  // The brand file is rewritten despite the invalid byte, which goes with the replaced value.
  EXPECT_EQ(brand_locale_entry("localization/en-US/branding/brand.ftl", "-brand-short-name = Firefox\xff"),
            "-brand-short-name = Korvel Veko\n");
}

}  // namespace
}  // namespace korvel
