#include "host/launcher/registration.h"

#include <gtest/gtest.h>

#include "host/service_conn.h"
#include "tests/launcher/launcher_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(DesktopExec, EveryArgumentQuotedAndEscaped) {
  EXPECT_EQ(*desktop_exec_line({"/opt/k/korvel-server", "--data-dir", "/home/a b/K"}),
            "Exec=\"/opt/k/korvel-server\" \"--data-dir\" \"/home/a b/K\"");
  // '"', '`' and '$' get one backslash; a backslash becomes four (the key's quoting, then
  // the string escapes); '%' is doubled so it is no field code.
  EXPECT_EQ(*desktop_exec_line({"/x/a\"b`c$d\\e%f;g"}), "Exec=\"/x/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e%%f;g\"");
  EXPECT_FALSE(desktop_exec_line({"/x/a\nExec=evil"}));
}

TEST(HostManifest, PrettyWithSortedKeys) {
  EXPECT_EQ(host_manifest_text("/p/korvel-host"),
            "{\n  \"allowed_extensions\": [\n    \"messenger@korvel\"\n  ],\n  \"description\": \"Korvel Veko core\",\n"
            "  \"name\": \"korvel\",\n  \"path\": \"/p/korvel-host\",\n  \"type\": \"stdio\"\n}");
}

TEST(Autostart, InstalledUnchangedUpdatedAndAServerStartedWhenNoneAnswers) {
  TempDir tmp;
  UserDirs dirs{tmp / "home", tmp / "home/.config", tmp / "home/.local/share"};
  const fs::path data = tmp / "data";
  const fs::path server = testing::built_program("korvel-server");
  ASSERT_FALSE(connect_service(data));
  auto first = install_server_autostart(dirs, server, data);
  ASSERT_OK(first);
  EXPECT_EQ(*first, AutostartOutcome::kInstalled);
  EXPECT_TRUE(testing::eventually([&] { return connect_service(data).has_value(); }, std::chrono::seconds(30)));
  EXPECT_EQ(*install_server_autostart(dirs, server, data), AutostartOutcome::kUnchanged);
  // The programs moved: the entry names the new place.
  fs::create_directories(tmp / "moved");
  fs::create_symlink(server, tmp / "moved/korvel-server");
  EXPECT_EQ(*install_server_autostart(dirs, tmp / "moved/korvel-server", data), AutostartOutcome::kUpdated);
  const std::string entry = testing::read_file(dirs.config_home / "autostart/korvel-server.desktop");
  EXPECT_NE(entry.find("Exec=\"" + (tmp / "moved/korvel-server").string() + "\""), std::string::npos);
  testing::stop_server_of(data);

  auto missing = install_server_autostart(dirs, tmp / "none/korvel-server", data);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "нет " + (tmp / "none/korvel-server").string());
}

TEST(MenuEntry, MadeOnceAndLeftAlone) {
  TempDir tmp;
  UserDirs dirs{tmp / "home", tmp / "home/.config", tmp / "home/.local/share"};
  ASSERT_OK(install_menu_entry(dirs, "/opt/k/korvel"));
  const fs::path entry = dirs.data_home / "applications/korvel.desktop";
  EXPECT_EQ(testing::read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Korvel Veko\nExec=\"/opt/k/korvel\"\nPath=/opt/k\nTerminal=false\n"
            "Categories=Network;WebBrowser;\n");
  testing::write_file(entry, "mine");
  ASSERT_OK(install_menu_entry(dirs, "/elsewhere/korvel"));
  EXPECT_EQ(testing::read_file(entry), "mine");
}

TEST(MenuEntry, StartsInTheProgramFolderWithTheIconBesideIt) {
  TempDir tmp;
  UserDirs dirs{tmp / "home", tmp / "home/.config", tmp / "home/.local/share"};
  // A backslash in the folder name is kept through the entry's string escapes.
  const fs::path folder = tmp / "a\\b";
  fs::create_directories(folder);
  testing::write_file(folder / "korvel.png", "png");
  ASSERT_OK(install_menu_entry(dirs, folder / "korvel"));
  const std::string entry = testing::read_file(dirs.data_home / "applications/korvel.desktop");
  const std::string escaped = (tmp / "a\\\\b").string();
  EXPECT_NE(entry.find("\nPath=" + escaped + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=" + escaped + "/korvel.png\n"), std::string::npos) << entry;
}

}  // namespace
}  // namespace korvel
