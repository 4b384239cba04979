// The worked examples of docs/local-api.md, run as they are against real servers: a
// Cloud file across devices (also run twice, and against a server that is not running),
// contacts and chat, a group of three, a terminal session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/run_program.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using korvel::testing::ServerDevice;
using korvel::testing::TempDir;

// python3 docs/examples/NAME with the given arguments; its standard error (where a
// failure says why) follows its output.
korvel::testing::ProgramRun example(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>&1", "sh", "python3",
                                   (fs::path(KORVEL_SOURCE_DIR) / "docs/examples" / name).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = korvel::testing::run_program_status(argv);
  EXPECT_TRUE(run);
  return run ? *run : korvel::testing::ProgramRun{};
}

// Desktop servers (started without --headless), each with a home of its own.
std::vector<std::unique_ptr<ServerDevice>> desktops(const TempDir& tmp, const std::vector<std::string>& tags) {
  std::vector<std::unique_ptr<ServerDevice>> out;
  for (const auto& tag : tags) {
    out.push_back(std::make_unique<ServerDevice>(tmp, tag, korvel::testing::device_env(tmp, tag), false));
  }
  for (auto& d : out) EXPECT_TRUE(d->wait_online()) << d->program().err();
  return out;
}

// The port that a server's port file names; 0 when it names none.
uint16_t port_in_file(const fs::path& data_dir) {
  auto info = nlohmann::json::parse(korvel::testing::read_file(data_dir / "korvel-server.port"), nullptr, false);
  if (!info.is_object() || !info.contains("port") || !info["port"].is_number_unsigned()) return 0;
  const uint64_t port = info["port"].get<uint64_t>();
  return port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

// A TCP socket bound to 127.0.0.1:port without listening, for as long as it lives: a
// connection there is refused, and no other socket can bind the port.
class PortHold {
 public:
  explicit PortHold(uint16_t port) {
    if (port == 0) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  ~PortHold() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string errors_of(const std::vector<std::unique_ptr<ServerDevice>>& devices) {
  std::string out;
  for (const auto& d : devices) out += d->program().err();
  return out;
}

TEST(DocsExampleTest, PairSaveIntoTheOthersCloudAndReadItsJournal) {
  TempDir tmp;
  ServerDevice storage(tmp, "storage", korvel::testing::device_env(tmp, "storage"));
  ServerDevice laptop(tmp, "laptop", korvel::testing::device_env(tmp, "laptop"));
  ASSERT_TRUE(storage.wait_online()) << storage.program().err();
  ASSERT_TRUE(laptop.wait_online()) << laptop.program().err();
  const fs::path file = tmp / "note.txt";
  korvel::testing::write_file(file, "сохранено через локальный API\n");
  const std::vector<std::string> args = {storage.dir().string(), laptop.dir().string(), file.string()};

  auto run = example("pair_and_save.py", args);
  EXPECT_EQ(run.status, 0) << run.out << storage.program().err() << laptop.program().err();
  EXPECT_NE(run.out.find("привязано, id сервера: " + storage.id().substr(0, 16)), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("журнал сервера: Получен «note.txt» от «"), std::string::npos) << run.out;
  // Without a home folder the storage server keeps its Cloud in its data directory.
  EXPECT_EQ(korvel::testing::read_file(storage.dir() / "cloud" / "note.txt"), korvel::testing::read_file(file));

  // A second run finds the pairing made and the file kept, and says so.
  auto again = example("pair_and_save.py", args);
  EXPECT_EQ(again.status, 0) << again.out << storage.program().err();
  EXPECT_NE(again.out.find("уже привязано, id сервера: " + storage.id().substr(0, 16)), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("журнал сервера: «note.txt» от «"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("уже есть в Облаке — копия не сохранена"), std::string::npos) << again.out;

  // With the server gone, the port file stays behind: nothing answers there, and that is
  // what the example says. The freed port is held (bound, not listening) so that no other
  // program's server takes it meanwhile; where something had taken it already, the
  // example meets that program instead and says so.
  storage.kill();
  const PortHold hold(port_in_file(storage.dir()));
  auto gone = example("pair_and_save.py", args);
  EXPECT_NE(gone.status, 0);
  const std::string nobody =
      "служба korvel-server каталога " + storage.dir().string() + " не отвечает: на 127.0.0.1:";
  if (hold.held()) {
    EXPECT_NE(gone.out.find(nobody), std::string::npos) << gone.out;
  } else {
    EXPECT_TRUE(gone.out.find(nobody) != std::string::npos || gone.out.find("служба закрыла соединение") != std::string::npos ||
                gone.out.find("слушает не korvel-server этого пользователя") != std::string::npos)
        << gone.out;
  }
}

TEST(DocsExampleTest, ContactsAndChat) {
  TempDir tmp;
  auto d = desktops(tmp, {"a", "b"});
  if (::testing::Test::HasFailure()) return;
  auto run = example("contacts_and_chat.py", {d[0]->dir().string(), d[1]->dir().string()});
  EXPECT_EQ(run.status, 0) << run.out << errors_of(d);
  EXPECT_NE(run.out.find("контакты: «Алик» и «Борис»\nБорис получил: Привет из примера\nу Алика: отправлено\n"),
            std::string::npos)
      << run.out;
  // Run again: the contacts are there already, the message goes all the same.
  auto again = example("contacts_and_chat.py", {d[0]->dir().string(), d[1]->dir().string()});
  EXPECT_EQ(again.status, 0) << again.out << errors_of(d);
  EXPECT_NE(again.out.find("уже контакты\nБорис получил: Привет из примера\n"), std::string::npos) << again.out;
}

TEST(DocsExampleTest, AGroupOfThree) {
  TempDir tmp;
  auto d = desktops(tmp, {"a", "b", "c"});
  if (::testing::Test::HasFailure()) return;
  auto run = example("group_of_three.py", {d[0]->dir().string(), d[1]->dir().string(), d[2]->dir().string()});
  EXPECT_EQ(run.status, 0) << run.out << errors_of(d);
  EXPECT_NE(run.out.find("«Борис» вступил\n«Чен» вступил\nсообщение у всех троих: всем привет\n"), std::string::npos)
      << run.out;
}

TEST(DocsExampleTest, ATerminalSession) {
  TempDir tmp;
  auto d = desktops(tmp, {"desktop"});
  ServerDevice laptop(tmp, "laptop", korvel::testing::device_env(tmp, "laptop"));
  ASSERT_TRUE(laptop.wait_online()) << laptop.program().err();
  if (::testing::Test::HasFailure()) return;
  auto run = example("terminal_session.py", {d[0]->dir().string(), laptop.dir().string()});
  EXPECT_EQ(run.status, 0) << run.out << errors_of(d) << laptop.program().err();
  EXPECT_NE(run.out.find("ответ оболочки: korvel-42\nоболочка завершилась с кодом 0\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace korvel
