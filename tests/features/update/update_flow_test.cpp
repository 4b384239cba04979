// The check, the download and the installation of a node against the stand-in update
// server: real TLS on loopback, a release signed by korvel-sign, the default-server
// stand-in for the tunnel. Checks are started the way "update_check" starts them (the
// update task's wake signal); the manual clock stays put, so no time limit runs out
// unless a test moves it.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "core/config.h"
#include "core/diag.h"
#include "core/environment.h"
#include "core/link/node.h"
#include "core/link/screen.h"
#include "features/update/update_internal.h"
#include "tests/features/update/update_fixture.h"
#include "tests/support/link_harness.h"
#include "tests/support/wake_service.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Mode = testing::UpdateTestServer::Mode;
using namespace std::chrono_literals;

constexpr const char* kServerArtefact = "veko-server-linux-x86_64";
constexpr const char* kPath = "/update/veko-server-1.0.10.bin";

std::string artefact_bytes(std::size_t n) {
  std::string s = "#!/bin/sh\necho new version\n";
  s.resize(n, '#');
  return s;
}

// A port on 127.0.0.1 that nothing listens on.
uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int count_in(const std::vector<std::string>& lines, std::string_view part) {
  int n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

class UpdateFlowTest : public testing::LinkHarness {
 protected:
  virtual bool headless_run() const { return true; }
  void SetUp() override {
    LinkHarness::SetUp();
    // The devices' own environment: whether they run headless is theirs, not the test
    // program's, so a computer's test after a server's in one process is still a computer.
    env = std::make_shared<MemoryEnvironment>(clock_);
    env->set_headless(headless_run());
    release.point_here();
  }

  // A device of this test, in the test's environment, and its start again.
  testing::TestDevice& update_device(std::string name) {
    return device(std::move(name), testing::TestDevice::loopback_options(env));
  }
  void restart(testing::TestDevice& d) { start(d, testing::TestDevice::loopback_options(env)); }

  bool has_line(std::string_view part) const { return count_lines(part) > 0; }
  int count_lines(std::string_view part) const { return count_in(env->log_lines(), part); }

  // The journal entries of the devices with exactly this text.
  std::vector<MemoryEnvironment::JournalEntry> journal_of(std::string_view text) const {
    std::vector<MemoryEnvironment::JournalEntry> out;
    for (auto& e : env->journal_entries())
      if (e.text == text) out.push_back(std::move(e));
    return out;
  }
  int journal_count(std::string_view text) const { return static_cast<int>(journal_of(text).size()); }

  // A headless server whose program file is a copy in a folder of the test.
  testing::TestDevice& server_device() {
    auto& d = update_device("Сервер");
    fs::create_directories(release.dir / "app");
    program = release.dir / "app" / "korvel-server";
    testing::write_file(program, "old program");
    auto& s = update::section(*d.node);
    s.program_file = program;
    s.end_process = [this] { ended.store(true); };
    return d;
  }

  std::string state(testing::TestDevice& d) { return update::update_state_json(*d.node)["state"]; }

  // Starts a check as "update_check" does and waits until it has ended.
  Json check(testing::TestDevice& d) {
    auto& s = update::section(*d.node);
    int before = static_cast<int>(d.events->of("update").size());
    s.wake->notify_one();
    EXPECT_TRUE(testing::eventually([&] {
      auto ev = d.events->of("update");
      if (static_cast<int>(ev.size()) <= before) return false;
      std::string st = ev.back()["state"];
      std::lock_guard lock(s.request_mu);
      return !s.busy && st != "checking" && st != "downloading";
    }, 20s));
    return update::update_state_json(*d.node);
  }

  // The process ends 2 s of the clock after the installation. Its exit task begins its wait
  // a moment after the installation on a thread of its own, maybe only after a step of the
  // clock here: so not after 1 s, and then the clock moves on until it ends.
  bool ends_after_two_seconds() {
    clock_->advance(1s);
    if (ended.load()) return false;
    return testing::eventually([&] { return ended.load(); }, 20s, [&] { clock_->advance(1s); });
  }

  std::vector<std::string> states(testing::TestDevice& d) {
    std::vector<std::string> out;
    for (const auto& e : d.events->of("update")) {
      std::string st = e["state"];
      if (out.empty() || out.back() != st) out.push_back(st);
    }
    return out;
  }

  std::shared_ptr<MemoryEnvironment> env;
  testing::UpdateRelease release;
  fs::path program;
  std::atomic<bool> ended{false};
};

TEST_F(UpdateFlowTest, HeadlessServerFindsDownloadsAndReplacesItself) {
  const std::string bytes = artefact_bytes(900000);
  release.publish("1.0.10", kServerArtefact, kPath, bytes);
  auto& d = server_device();
  Json idle = update::update_state_json(*d.node);
  EXPECT_EQ(idle["state"], "idle");
  EXPECT_EQ(idle["checked_at"], 0);
  EXPECT_EQ(idle["waiting"], (Json{{"guests", 0}, {"devices", 0}}));
  EXPECT_EQ(idle["can_install"], true);

  Json ev = check(d);
  EXPECT_EQ(ev["state"], "installing");
  EXPECT_EQ(ev["latest"], "1.0.10");
  EXPECT_EQ(ev["via"], "direct");
  EXPECT_EQ(ev["size"], bytes.size());
  EXPECT_EQ(states(d), (std::vector<std::string>{"checking", "available", "downloading", "ready", "installing"}));
  ASSERT_EQ(journal_count("Доступна версия 1.0.10"), 1);
  EXPECT_EQ(journal_of("Доступна версия 1.0.10")[0].detail, "сейчас 1.0.9; исправления");
  EXPECT_EQ(journal_count("Версия 1.0.10 скачана"), 1);
  EXPECT_EQ(journal_count("Установка версии 1.0.10"), 1);

  // The program file holds the artefact, the old one lies beside it, the download is gone.
  EXPECT_EQ(testing::read_file(program), bytes);
  EXPECT_EQ(testing::read_file(release.dir / "app" / "korvel-server.old"), "old program");
  EXPECT_FALSE(fs::exists(release.dir / "app" / "korvel-server.new"));
  EXPECT_TRUE(fs::is_empty(d.data() / "update"));
  // The process ends 2 s later.
  EXPECT_FALSE(ended.load());
  EXPECT_TRUE(ends_after_two_seconds());
  EXPECT_TRUE(has_line("обновление: программа заменена — служба перезапускается"));
  // The gateway is in the build: it is asked for its guests (none here), no stand-in line.
  EXPECT_EQ(count_lines("обновление: шлюз не входит в эту сборку — гостей шлюза нет"), 0);
  Json settings = Json::parse(testing::read_file(d.data() / "link_update.json"));
  EXPECT_EQ(settings, (Json{{"announced", "1.0.10"}, {"auto", true}}));
}

TEST_F(UpdateFlowTest, AnnouncedOnceAcrossRestartsAndAutoOffOnlyAnnounces) {
  release.publish("1.0.10", kServerArtefact, kPath, artefact_bytes(5000));
  auto& d = server_device();
  update::set_auto(*d.node, false);
  EXPECT_EQ(check(d)["state"], "available");
  EXPECT_EQ(check(d)["state"], "available");
  stop(d);
  restart(d);
  update::section(*d.node).program_file = program;
  EXPECT_EQ(update::update_state_json(*d.node)["auto"], false);
  Json ev = check(d);
  EXPECT_EQ(ev["state"], "available");
  EXPECT_EQ(ev["got"], 0);
  EXPECT_EQ(journal_count("Доступна версия 1.0.10"), 1);
  EXPECT_EQ(release.server.request_count(), 6);  // manifest and signature, three times: no download
  // A still newer version is announced; the same version as the running one is "latest".
  release.publish("1.0.11", kServerArtefact, kPath, artefact_bytes(5000));
  check(d);
  EXPECT_EQ(journal_count("Доступна версия 1.0.11"), 1);
  release.publish("1.0.9", kServerArtefact, kPath, artefact_bytes(5000));
  EXPECT_EQ(check(d)["state"], "latest");
}

// A switch that cannot be saved is reported, not dropped: it holds for this run, and the
// file's path goes only to the log.
TEST_F(UpdateFlowTest, AnUnsavedSwitchIsReported) {
  auto& d = server_device();
  update::section(*d.node).settings_file = d.data() / "gone" / "link_update.json";
  Status r = update::set_auto(*d.node, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "не удалось сохранить настройку автоматического обновления");
  EXPECT_EQ(r.error().long_text().find("gone"), std::string::npos) << r.error().long_text();
  EXPECT_EQ(update::update_state_json(*d.node)["auto"], false);
  EXPECT_TRUE(has_line("обновление: настройка не сохранена"));
}

// The settings are read when the node is built: a broken file's line and journal entry go
// to that node's environment, not to the process's.
TEST_F(UpdateFlowTest, ABrokenSettingsFileIsReportedToTheNodesEnvironment) {
  auto& d = update_device("Сервер");
  update::set_auto(*d.node, false);
  stop(d);
  testing::write_file(d.data() / "link_update.json", R"({"auto":false,"auto":false})");
  testing::JournalLog process_journal;
  diag_clear();
  auto own = std::make_shared<MemoryEnvironment>(clock_);
  LinkStartOptions options = testing::TestDevice::loopback_options();
  options.env = own;
  start(d, options);
  EXPECT_EQ(update::update_state_json(*d.node)["auto"], true);
  int entries = 0;
  for (const auto& e : own->journal_entries()) entries += e.text.find("link_update.json") != std::string::npos;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(process_journal.count("link_update.json"), 0);
  EXPECT_EQ(count_in(diag_lines(), "link_update.json"), 0);
}

TEST_F(UpdateFlowTest, InstallAskedDuringACheckFollowsIt) {
  const std::string bytes = artefact_bytes(20000);
  release.publish("1.0.10", kServerArtefact, kPath, bytes);
  auto& d = server_device();
  update::set_auto(*d.node, false);
  release.server.hold(true);
  update::section(*d.node).wake->notify_one();
  ASSERT_TRUE(testing::eventually([&] { return release.server.request_count() == 1; }));
  spawn(rt_->executor(), update::update_check_now(d.node), "test install");
  ASSERT_TRUE(testing::eventually([&] { return !d.events->of("toast").empty(); }));
  auto toasts = d.events->of("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["text"], "Проверка обновления уже идёт — установка начнётся, когда она закончится");
  release.server.hold(false);
  ASSERT_TRUE(testing::eventually([&] { return testing::read_file(program) == bytes; }, 20s));
  EXPECT_TRUE(has_line("обновление: проверка и установка"));
}

// An installation asked at the very end of a check, after the check's last step and before
// it lets go, still follows it, and runs once.
TEST_F(UpdateFlowTest, InstallAskedAsACheckEndsFollowsItOnce) {
  const std::string bytes = artefact_bytes(20000);
  release.publish("1.0.10", kServerArtefact, kPath, bytes);
  auto& d = server_device();
  update::set_auto(*d.node, false);
  auto& s = update::section(*d.node);
  std::atomic<int> ends{0};
  s.test_check_ended = [&] {
    if (ends++ > 0) return;
    // Asked from another thread; the check goes on only once the request was told to wait.
    spawn(rt_->executor(), update::update_check_now(d.node), "test install");
    EXPECT_TRUE(testing::eventually([&] { return !d.events->of("toast").empty(); }));
  };
  s.wake->notify_one();
  ASSERT_TRUE(testing::eventually([&] { return testing::read_file(program) == bytes; }, 20s))
      << update::update_state_json(*d.node);
  EXPECT_TRUE(ends_after_two_seconds());
  auto toasts = d.events->of("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["text"], "Проверка обновления уже идёт — установка начнётся, когда она закончится");
  EXPECT_EQ(ends.load(), 2);
  EXPECT_EQ(count_lines("обновление: проверка и установка"), 1);
  EXPECT_EQ(journal_count("Установка версии 1.0.10"), 1);
  std::lock_guard lock(s.request_mu);
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(s.install_pending);
}

// Automatic mode switched on once a check has shown its offer is read as that check
// decides whether to download: the same check downloads and installs.
TEST_F(UpdateFlowTest, AutoSwitchedOnAfterTheOfferIsShownIsReadAsTheCheckDecides) {
  const std::string bytes = artefact_bytes(5000);
  release.publish("1.0.10", kServerArtefact, kPath, bytes);
  auto& d = server_device();
  update::set_auto(*d.node, false);
  stop(d);
  // The switch is made while the offer is being shown, before the check can go on.
  std::atomic<bool> switched{false};
  d.tap = [&](const std::string& text) {
    if (text.find(R"("state":"available")") != std::string::npos && !switched.exchange(true)) {
      EXPECT_OK(update::set_auto(*d.node, true));
    }
    return false;
  };
  restart(d);
  update::section(*d.node).program_file = program;
  update::section(*d.node).end_process = [this] { ended.store(true); };
  EXPECT_EQ(check(d)["state"], "installing");
  ASSERT_TRUE(switched.load());
  EXPECT_EQ(update::update_state_json(*d.node)["auto"], true);
  EXPECT_EQ(testing::read_file(program), bytes);
}

TEST_F(UpdateFlowTest, CutsResumeWithinTheCheckAndAcrossChecks) {
  const std::string bytes = artefact_bytes(600000);
  release.publish("1.0.10", kServerArtefact, kPath, bytes);
  auto& d = server_device();
  update::set_auto(*d.node, false);
  // Two cuts: resumed twice in the same check.
  release.server.cut(100000, 2);
  spawn(rt_->executor(), update::update_check_now(d.node), "test install");
  ASSERT_TRUE(testing::eventually([&] { return testing::read_file(program) == bytes; }, 20s));
  EXPECT_EQ(count_lines("обновление: обрыв на 100000 из 600000 байт"), 1);
  EXPECT_EQ(count_lines("обновление: обрыв на 200000 из 600000 байт"), 1);
  auto seen = release.server.requests();
  std::vector<std::string> ranges;
  for (const auto& r : seen)
    if (r.path == kPath) ranges.push_back(r.range);
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=100000-", "bytes=200000-"}));
}

TEST_F(UpdateFlowTest, TheSixthCutEndsTheCheckAndTheNextOneResumes) {
  const std::string bytes = artefact_bytes(900000);
  release.publish("1.0.10", kServerArtefact, kPath, bytes);
  auto& d = server_device();
  update::set_auto(*d.node, false);
  update::set_auto(*d.node, true);
  release.server.cut(100000, 6);
  Json ev = check(d);
  ASSERT_EQ(ev["state"], "error");
  EXPECT_EQ(ev["error"],
            "скачивание 1.0.10 (скачано 600000 из 900000 байт, продолжу с этого места): сервер Korvel: нет серверов Korvel");
  EXPECT_EQ(count_lines("— продолжаю"), 5);
  EXPECT_TRUE(has_line("обновление: скачано 600000 из 900000 байт — продолжу при следующей проверке"));
  EXPECT_EQ(fs::file_size(d.data() / "update" / "veko-server-1.0.10.bin.part"), 600000u);
  EXPECT_EQ(testing::read_file(d.data() / "update" / "veko-server-1.0.10.bin.part.of"), blake3_hex(bytes));

  EXPECT_EQ(check(d)["state"], "installing");
  EXPECT_TRUE(has_line("обновление: докачиваю /update/veko-server-1.0.10.bin с 600000 из 900000 байт"));
  EXPECT_EQ(release.server.requests().back().range, "bytes=600000-");
  EXPECT_EQ(testing::read_file(program), bytes);
}

TEST_F(UpdateFlowTest, RestartsFromZeroWhenTheServerRefusesOrIgnoresTheRange) {
  const std::string bytes = artefact_bytes(300000);
  release.publish("1.0.10", kServerArtefact, kPath, bytes);
  auto& d = server_device();
  const fs::path dir = d.data() / "update";
  for (Mode mode : {Mode::kRefuseRange, Mode::kIgnoreRange}) {
    fs::create_directories(dir);
    testing::write_file(dir / "veko-server-1.0.10.bin.part", bytes.substr(0, 1000));
    testing::write_file(dir / "veko-server-1.0.10.bin.part.of", blake3_hex(bytes) + "\n");
    testing::write_file(dir / "old-artefact.bin", "older");
    release.server.set_mode(mode);
    Json ev = check(d);
    EXPECT_FALSE(fs::exists(dir / "old-artefact.bin"));
    EXPECT_EQ(release.server.requests().back().range, "bytes=1000-");
    if (mode == Mode::kRefuseRange) {
      // 416 empties the partial file; without a tunnel the check ends, the next starts at 0.
      ASSERT_EQ(ev["state"], "error");
      EXPECT_EQ(ev["error"],
                "скачивание 1.0.10 (скачано 0 из 300000 байт, продолжу с этого места): сервер Korvel: нет серверов Korvel");
      EXPECT_TRUE(has_line("localhost/update/veko-server-1.0.10.bin: скачанное начало не подошло — начну заново"));
      EXPECT_EQ(fs::file_size(dir / "veko-server-1.0.10.bin.part"), 0u);
      release.server.set_mode(Mode::kNormal);
      ev = check(d);
      EXPECT_EQ(release.server.requests().back().range, "");
    }
    EXPECT_EQ(ev["state"], "installing") << ev;
    EXPECT_EQ(testing::read_file(program), bytes);
    testing::write_file(program, "old program");
    std::lock_guard lock(update::section(*d.node).state_mu);
    update::section(*d.node).rec = {};
  }
}

TEST_F(UpdateFlowTest, ManifestAndFileFaultsGiveTheirTexts) {
  const std::string bytes = artefact_bytes(4000);
  auto& d = server_device();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"another key",
       [&] {
         release.publish("1.0.10", kServerArtefact, kPath, bytes);
         testing::UpdateRelease other;
         other.publish("1.0.10", kServerArtefact, kPath, bytes);
         release.server.put("/update/manifest.json.sig", testing::read_file(other.dir / "manifest.json.sig"));
       },
       "подпись манифеста не сходится"},
      {"re-serialised",
       [&] {
         release.publish("1.0.10", kServerArtefact, kPath, bytes);
         Json m = Json::parse(testing::read_file(release.dir / "manifest.json"));
         release.server.put("/update/manifest.json", m.dump(2));
       },
       "подпись манифеста не сходится"},
      {"upper-case blake3",
       [&] {
         std::string upper = blake3_hex(bytes);
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         release.publish("1.0.10", kServerArtefact, kPath, bytes, upper);
       },
       "файл версии 1.0.10 не совпал с манифестом (размер или BLAKE3)"},
      {"redirect on both ways",
       [&] {
         release.publish("1.0.10", kServerArtefact, kPath, bytes);
         release.server.set_mode(Mode::kRedirect);
       },
       "сервер Korvel: нет серверов Korvel"},
  };
  for (const Case& c : cases) {
    release.server.set_mode(Mode::kNormal);
    c.arrange();
    Json ev = check(d);
    EXPECT_EQ(ev["state"], "error") << c.name;
    EXPECT_EQ(ev["error"], c.error) << c.name;
  }
  EXPECT_TRUE(has_line("обновление: localhost/update/manifest.json напрямую не вышло (localhost/update/manifest.json: "
                       "ответ «HTTP/1.1 301 Moved Permanently»), через сервер Korvel"));
  // An untrusted root: the TLS library's words, and nothing was requested.
  release.server.set_mode(Mode::kNormal);
  release.publish("1.0.10", kServerArtefact, kPath, bytes);
  int before = release.server.request_count();
  ::setenv("KORVEL_TEST_UPDATE_CA", release.server.other_ca_file().c_str(), 1);
  Json ev = check(d);
  EXPECT_EQ(ev["state"], "error");
  EXPECT_EQ(ev["error"], "сервер Korvel: нет серверов Korvel");
  EXPECT_TRUE(has_line("certificate verify failed"));
  EXPECT_EQ(release.server.request_count(), before);
}

TEST_F(UpdateFlowTest, TheTunnelCarriesTheFetchWhenTheDirectWayIsClosed) {
  const std::string bytes = artefact_bytes(200000);
  release.publish("1.0.10", kServerArtefact, kPath, bytes);
  release.point_here(closed_port());
  testing::WakeServiceStandIn service(*rt_);
  service.relay_sites_to(release.server.port());
  service.start();
  auto& d = server_device();
  Json ev = check(d);
  EXPECT_EQ(ev["state"], "installing") << ev;
  EXPECT_EQ(ev["via"], "dht");
  EXPECT_EQ(count_lines("обновление: localhost/update/manifest.json напрямую не вышло ("), 1);
  auto sites = service.requests_of("site");
  ASSERT_EQ(sites.size(), 3u);  // manifest, signature, artefact
  EXPECT_EQ(sites[0], (Json{{"name", "localhost"}, {"port", 443}, {"t", "site"}}));
  EXPECT_EQ(testing::read_file(program), bytes);

  // Both ways fail at the HTTP exchange: both causes are named.
  testing::write_file(program, "old program");
  {
    std::lock_guard lock(update::section(*d.node).state_mu);
    update::section(*d.node).rec = {};
  }
  release.point_here();
  release.server.set_mode(Mode::kRedirect);
  ev = check(d);
  EXPECT_EQ(ev["error"],
            "напрямую: localhost/update/manifest.json: ответ «HTTP/1.1 301 Moved Permanently»; через DHT: "
            "localhost/update/manifest.json: ответ «HTTP/1.1 301 Moved Permanently»");
}

TEST_F(UpdateFlowTest, AServerThatNeverAnswersFailsTheDirectWayAfterItsLimit) {
  release.publish("1.0.10", kServerArtefact, kPath, artefact_bytes(100));
  auto& d = server_device();
  release.server.hold(true);
  update::section(*d.node).wake->notify_one();
  ASSERT_TRUE(testing::eventually([&] { return release.server.request_count() == 1; }));
  clock_->advance(61s);  // the direct exchange's limit: on to the tunnel, which has no server
  ASSERT_TRUE(testing::eventually([&] { return state(d) == "error"; }));
  EXPECT_EQ(update::update_state_json(*d.node)["error"], "сервер Korvel: нет серверов Korvel");
  EXPECT_TRUE(has_line("обновление: localhost/update/manifest.json напрямую не вышло (таймаут), через сервер Korvel"));
  release.server.hold(false);
}

TEST_F(UpdateFlowTest, WithoutAKeyNothingIsFetched) {
  testing::write_file(release.dir / "empty.pub", "# no key in this build\n\n");
  ::setenv("KORVEL_TEST_UPDATE_KEY", (release.dir / "empty.pub").c_str(), 1);
  release.publish("1.0.10", kServerArtefact, kPath, artefact_bytes(100));
  auto& d = server_device();
  update::section(*d.node).wake->notify_one();
  spawn(rt_->executor(), update::update_check_now(d.node), "test install");
  EXPECT_TRUE(testing::eventually([&] { return d.events->of("update").size() >= 2; }));
  for (const auto& e : d.events->of("update")) EXPECT_EQ(e["state"], "off");
  EXPECT_EQ(release.server.request_count(), 0);
}

// A computer: the artefact is the installer, started detached with "/S" (and "/RUN" when
// the user asked); here a script that writes down its arguments.
class UpdateComputerTest : public UpdateFlowTest {
 protected:
  bool headless_run() const override { return false; }

  testing::TestDevice& computer() {
    auto& d = update_device("Компьютер");
    const fs::path local = release.dir / "local";
    ::setenv("LOCALAPPDATA", local.c_str(), 1);
    program = local / "KorvelBrowser" / "app" / "korvel";
    fs::create_directories(program.parent_path());
    testing::write_file(program, "old program");
    auto& s = update::section(*d.node);
    s.program_file = program;
    s.end_process = [this] { ended.store(true); };
    return d;
  }
  std::string installer() const {
    return "#!/bin/sh\necho \"$@\" >> '" + (release.dir / "installer.args").string() + "'\n";
  }
  std::string args() const {
    std::error_code ec;
    return fs::exists(release.dir / "installer.args", ec) ? testing::read_file(release.dir / "installer.args") : "";
  }
};

TEST_F(UpdateComputerTest, InstallsSilentlyWhileTheAppIsOffScreen) {
  release.publish("1.0.10", "veko-linux-x86_64", "/update/veko-setup-1.0.10", installer());
  auto& d = computer();
  EXPECT_EQ(update::update_state_json(*d.node)["can_install"], true);
  EXPECT_FALSE(update::update_state_json(*d.node).contains("waiting"));
  Json ev = check(d);
  EXPECT_EQ(ev["state"], "installing") << ev;
  ASSERT_TRUE(testing::eventually([&] { return args() == "/S\n"; })) << args();
  EXPECT_TRUE(ends_after_two_seconds());
  EXPECT_TRUE(has_line("обновление: установщик запущен — служба выходит"));
}

TEST_F(UpdateComputerTest, AskedInstallRunsTheAppOnceEvenOnScreen) {
  release.publish("1.0.10", "veko-linux-x86_64", "/update/veko-setup-1.0.10", installer());
  auto& d = computer();
  set_app_on_screen(d.node, true, false);
  EXPECT_EQ(check(d)["state"], "ready");
  EXPECT_EQ(args(), "");
  spawn(rt_->executor(), update::update_check_now(d.node), "test install");
  ASSERT_TRUE(testing::eventually([&] { return args() == "/S /RUN\n"; })) << args();
  // A second request while the first installation is under way starts nothing.
  spawn(rt_->executor(), update::update_check_now(d.node), "test install");
  EXPECT_TRUE(ends_after_two_seconds());
  EXPECT_EQ(args(), "/S /RUN\n");
  EXPECT_EQ(journal_count("Установка версии 1.0.10"), 1);
}

// A newer version replaces the one that waits as ready: the installation asked for then
// downloads and starts the newer one instead of failing on the older file. The announcement
// of each version sends the state once more, after "announced" is on disk.
TEST_F(UpdateComputerTest, ANewerVersionReplacesTheReadyOne) {
  release.publish("1.0.10", "veko-linux-x86_64", "/update/veko-setup-1.0.10", installer());
  auto& d = computer();
  set_app_on_screen(d.node, true, false);
  EXPECT_EQ(check(d)["state"], "ready");
  update::set_auto(*d.node, false);
  const std::string newer = installer() + "# 1.0.11\n";
  release.publish("1.0.11", "veko-linux-x86_64", "/update/veko-setup-1.0.11", newer);
  size_t before = d.events->of("update").size();
  EXPECT_EQ(check(d)["state"], "available");
  auto events = d.events->of("update");
  ASSERT_EQ(events.size(), before + 3);  // checking, available, and the announcement's
  EXPECT_EQ(events.back()["latest"], "1.0.11");
  EXPECT_EQ(Json::parse(testing::read_file(d.data() / "link_update.json"))["announced"], "1.0.11");
  // The same version again is not announced: no event beyond the check's own.
  before = d.events->of("update").size();
  EXPECT_EQ(check(d)["state"], "available");
  EXPECT_EQ(d.events->of("update").size(), before + 2);

  spawn(rt_->executor(), update::update_check_now(d.node), "test install");
  ASSERT_TRUE(testing::eventually([&] { return args() == "/S /RUN\n"; })) << args() << " "
                                                                           << update::update_state_json(*d.node);
  EXPECT_TRUE(ends_after_two_seconds());
  EXPECT_EQ(testing::read_file(d.data() / "update" / "veko-setup-1.0.11"), newer);
  EXPECT_EQ(journal_count("Установка версии 1.0.11"), 1);
}

TEST_F(UpdateComputerTest, AVanishedInstallerIsAnError) {
  release.publish("1.0.10", "veko-linux-x86_64", "/update/veko-setup-1.0.10", installer());
  auto& d = computer();
  set_app_on_screen(d.node, true, false);
  EXPECT_EQ(check(d)["state"], "ready");
  fs::remove(d.data() / "update" / "veko-setup-1.0.10");
  spawn(rt_->executor(), update::update_check_now(d.node), "test install");
  ASSERT_TRUE(testing::eventually([&] { return state(d) == "error"; }));
  EXPECT_EQ(update::update_state_json(*d.node)["error"].get<std::string>().rfind("установщик не запустился: ", 0), 0u);
}

}  // namespace
}  // namespace korvel
