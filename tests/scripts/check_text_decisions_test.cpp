// The check that product code decides on no Russian text: the real tree passes; planted
// comparisons, searches and tests against a Cyrillic literal (or a constant that names
// one, or a text of the pages' strings objects) fail it in C++ and in the pages; the same
// literals shown, logged or commented, and comparisons of codes, pass; the allow-list lets
// exactly the places it names through, and an entry that lets nothing through fails it.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"
#include "tests/support/tree_check.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::PlantedCode;
using testing::TempDir;
using testing::write_file;

const fs::path kScript = fs::path(KORVEL_SOURCE_DIR) / "scripts/check_text_decisions.py";

TEST(CheckTextDecisions, ProjectTreePasses) {
  auto r = testing::run_tree_check(kScript, KORVEL_SOURCE_DIR);
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(CheckTextDecisions, FlagsCppDecisionsOnARussianText) {
  const PlantedCode cases[] = {
      {R"(if (top == "такого контакта нет") return;)", false},
      {R"(if ("нет" != top) return;)", false},
      {R"(if (why.find("такой заявки нет") == std::string::npos) return;)", false},
      {R"(if (top.starts_with("контакт заблокирован")) return;)", false},
      {R"(if (top.ends_with("нет") || top.contains("нет")) return;)", false},
      {R"(if (top.find(u8"нет") != 0) return;)", false},
      {"if (top.find(\n      \"нет\") != 0) return;", false},
      {R"(if (top == kGone) return;)", false},
      {R"(if (top.find(std::string(kGone)) != 0) return;)", false},
      // Shown, logged, returned or compared as a code: no decision on words.
      {R"(if (code == "not_contact") return fail(ErrorKind::kDenied, "вы не в контактах");)", true},
      {R"(log(fmt::format("{} == «{}»", a, "нет"));)", true},
      {R"(const char* t = ok ? "да" : "нет";)", true},
      {R"(if (top.find('x') == 0 && gone == kGoneCode) return;)", true},
      {R"(// if (top == "такого контакта нет") return;)", true},
      {R"(/* top.starts_with("контакт") */ return;)", true},
  };
  testing::expect_planted_code(kScript, cases,
                               "constexpr std::string_view kGone = \"такого контакта нет\";\n"
                               "constexpr std::string_view kGoneCode = \"no_contact\";\nvoid f() {\n  ",
                               "\n}\n", 4);
}

TEST(CheckTextDecisions, FlagsPageDecisionsOnARussianText) {
  struct Case {
    const char* code;
    bool allowed;
  };
  const Case cases[] = {
      {R"(if (m.text === "Готово") done();)", false},
      {R"(if ("Готово" !== m.text) return;)", false},
      {R"(if (m.text.startsWith("Облако для Семьи:")) done();)", false},
      {R"(if (m.text.includes("«" + name + "»") || m.text.indexOf("нет") >= 0) done();)", false},
      {R"(if (/^(Не сохранено в Облако|Файл не сохранён)/.test(m.text)) done();)", false},
      {R"(if (m.text.match(/не сохранено/)) done();)", false},
      {R"(switch (m.text) { case "Готово": done(); })", false},
      {"const kHead = \"Облако:\";\nif (m.text.startsWith(kHead)) done();", false},
      {"const kind = \"file\", kHead = \"Облако:\", n = 2;\nif (m.text === kHead) done();", false},
      {R"(if (["да", "ок"].includes(m.text)) done();)", false},
      // The pages' own texts are texts too, whatever the object is called here.
      {"import { S, SO, SF as F } from \"../lib/strings.js\";\nif (m.text === S.done) done();", false},
      {"import { S, SO } from \"../lib/strings.js\";\nif (m.text.startsWith(SO.cloud.head)) done();", false},
      {"import { SF as F } from \"../lib/strings.js\";\nswitch (m.text) { case F.gone: done(); }", false},
      {"import { S, fmt } from \"../lib/strings.js\";\nel(\"span\", {}, S.done, fmt(S.count, 2), S.list.join(\", \"));", true},
      {"const SECTIONS = [\"storage\"];\nif (SECTIONS.includes(first) || [\"a\", \"b\"].includes(m.kind)) done();", true},
      {R"(if (m.about === "cloud_save") done();)", true},
      {R"(el("span", {}, "Готово"); log("уведомление не показано: " + e.message);)", true},
      {R"(const label = state === "on" ? "включено" : "выключено";)", true},
      {R"(if (/^https?:/.test(url)) done(); // "Готово" === m.text)", true},
  };
  for (const Case& c : cases) {
    testing::expect_planted_file(kScript, "browser-ext/x/page.js", std::string("\"use strict\";\n") + c.code + "\n",
                                 c.allowed, "browser-ext/x/page.js:");
  }
}

TEST(CheckTextDecisions, TheAllowListLetsOnlyItsPlacesThrough) {
  const std::string code =
      "void f(std::string_view t) {\n"
      "  // The tool gives text only.\n"
      "  if (t.find(\"уведомление\") == 0) return;\n"
      "  if (t == \"готово\") return;\n"
      "}\n";
  TempDir root;
  fs::create_directories(root / "features/x");
  fs::create_directories(root / "scripts");
  write_file(root / "features/x/a.cpp", code);
  write_file(root / "scripts/text_decisions_allowed.txt", "# marked places\nfeatures/x/a.cpp\tуведомление\n");
  auto r = testing::run_tree_check(kScript, root.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out.find("уведомление"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("features/x/a.cpp:4:"), std::string::npos) << r.out;

  write_file(root / "scripts/text_decisions_allowed.txt",
             "features/x/a.cpp\tуведомление\nfeatures/x/a.cpp\tготово\n");
  r = testing::run_tree_check(kScript, root.path());
  EXPECT_EQ(r.status, 0) << r.out;
  // The entry names its file: the same words elsewhere are not let through.
  fs::create_directories(root / "features/y");
  write_file(root / "features/y/b.cpp", code);
  r = testing::run_tree_check(kScript, root.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("features/y/b.cpp:3:"), std::string::npos) << r.out;

  // An entry that lets nothing through (its place moved or went) fails the check and is named.
  fs::remove_all(root / "features/y");
  write_file(root / "scripts/text_decisions_allowed.txt",
             "features/x/a.cpp\tуведомление\nfeatures/x/a.cpp\tготово\nfeatures/x/gone.cpp\tнет\n");
  r = testing::run_tree_check(kScript, root.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("features/x/gone.cpp\tнет: lets nothing through"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("a.cpp\tготово"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace korvel
