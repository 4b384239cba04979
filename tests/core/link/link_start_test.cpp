/*
 * Starts whole link nodes on temporary device folders and checks what a start leaves behind:
 * files, events, journal entries and the state inside the node. A test typically prepares files in
 * dev.data(), calls dev.start, and then compares the folder and the recorded events with what it
 * expects. The cases separate a missing file, which is created, from a broken one, which is set
 * aside, and from one that cannot be read, which is left alone. Others cover restarts on the same
 * folder, and nodes with an environment of their own, whose rules and reports must not mix with
 * those of the process.
 */
#include "core/link/link_start.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/diag.h"
#include "core/link/device_names.h"
#include "core/link/own_devices.h"
#include "core/link/router.h"
#include "core/link/sec.h"
#include "core/link/settings.h"
#include "features/proxy/proxy.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TestDevice;

// Matches by prefix because the names of files set aside go on after "bad-" or "broken-" with a
// part the tests do not fix. A folder that cannot be opened gives an empty iteration through ec,
// and so false instead of an exception.
bool has_file_starting(const fs::path& dir, std::string_view prefix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

// Looks for a part of a line, so a test can name the fixed start of a message and leave out the
// reason that follows it.
bool diag_has(std::string_view needle) {
  for (const auto& l : diag_lines()) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

class LinkStartTest : public ::testing::Test {
 protected:
  // Made anew for each test, and destroyed after the test body's own devices and nodes, which run
  // on it.
  testing::LinkTestRuntime rt_;
};

TEST_F(LinkStartTest, FreshStartCreatesKeyStateFilesAndEventsInOrder) {
  TestDevice dev;
  auto node = dev.start(rt_.runtime());
  ASSERT_OK(node);

  // The key: 32 bytes, private, and the id follows from it.
  fs::path key = dev.data() / "link.key";
  EXPECT_EQ(testing::read_file(key).size(), 32u);
  EXPECT_EQ(testing::file_mode(key), 0600u);
  EXPECT_EQ(own_id(**node).size(), 64u);

  // The handover got the same node before link start returned.
  ASSERT_EQ(dev.published.size(), 1u);
  EXPECT_EQ(link_node_of(dev.published[0]), *node);

  // The shared settings were written from their default; the storage part of the link state too.
  auto tarni = tarni_settings_read(testing::read_file(dev.data() / "link_tarni.json"));
  ASSERT_OK(tarni);
  // The default is built from the node's own id, so the expected value can only be computed once
  // the node has started.
  EXPECT_EQ(*tarni, tarni_settings_default(Sec{}, own_id(**node)));
  EXPECT_TRUE(fs::exists(dev.data() / "link_storage.json"));
  EXPECT_TRUE(fs::exists(dev.data() / "link_lock.json"));

  // Fresh state: nothing paired, default security settings, a proxy with new credentials.
  EXPECT_TRUE(own_device_ids(**node).empty());
  EXPECT_EQ(sec_copy(**node).pin_hash, "");
  const ProxyCredentials proxy_creds = proxy_credentials(**node);
  EXPECT_NE(proxy_creds.port, 0);
  EXPECT_EQ(proxy_creds.user.size(), 16u);
  EXPECT_EQ(proxy_creds.pass.size(), 32u);

  // The link state, then the proxy state, then the lock event (opening the local Cloud
  // before them may send a lock event of its own).
  int state = dev.events->index_of("link", "state");
  int proxy = dev.events->index_of("proxy");
  int lock = dev.events->last_index_of("link", "lock");
  // These stop the test on a negative index; without them a state index below zero would still
  // satisfy the comparison with proxy.
  ASSERT_GE(state, 0);
  ASSERT_GE(proxy, 0);
  ASSERT_GE(lock, 0);
  EXPECT_LT(state, proxy);
  EXPECT_LT(proxy, lock);
  auto ev = dev.events->of("link", "state").at(0);
  EXPECT_EQ(ev["id"], own_id(**node));
  EXPECT_EQ(dev.events->of("proxy").at(0)["port"], proxy_creds.port);

  // The router serves every ALPN of the table.
  std::lock_guard lock_router((*node)->router_mu);
  ASSERT_TRUE((*node)->router.has_value());
  // The number is pinned, so a protocol added to the table or taken from it has to change this
  // line too.
  EXPECT_EQ((*node)->router->alpns().size(), 31u);
}

TEST_F(LinkStartTest, SecondStartKeepsTheNodeIdAndTheKey) {
  TestDevice dev;
  auto first = dev.start(rt_.runtime());
  ASSERT_OK(first);
  std::string id = own_id(**first);
  std::string key = testing::read_file(dev.data() / "link.key");
  // The result and the TestDevice each hold the node. Both let go of it before the next start, so
  // that the second node opens the same folder after the first.
  first->reset();
  dev.node.reset();

  auto second = dev.start(rt_.runtime());
  ASSERT_OK(second);
  EXPECT_EQ(own_id(**second), id);
  EXPECT_EQ(testing::read_file(dev.data() / "link.key"), key);
}

// Another key of the right length is another identity: the node runs with it, but the
// change is said in the journal and to the user interface, and link.id follows it.
TEST_F(LinkStartTest, KeyWithAnotherIdIsReportedNotTakenQuietly) {
  TestDevice dev;
  // In place before the first start, so the zero count below also shows that creating a new key is
  // not reported as a change of identity.
  testing::JournalLog journal;
  auto first = dev.start(rt_.runtime());
  ASSERT_OK(first);
  const std::string old_id = own_id(**first);
  EXPECT_EQ(testing::read_file(dev.data() / "link.id"), old_id + "\n");
  EXPECT_EQ(testing::file_mode(dev.data() / "link.id"), 0600u);
  first->reset();
  dev.node.reset();
  EXPECT_EQ(journal.count("Ключ связи link.key дал другой id устройства"), 0);

  // 32 bytes is the right length, so this key is accepted and not set aside as the wrong-length
  // ones are; only the id remembered in link.id can show the change.
  testing::write_file(dev.data() / "link.key", std::string(32, '\x5a'));
  // Drops the events of the first start, so the single error expected below belongs to the second.
  dev.events->clear();
  auto second = dev.start(rt_.runtime());
  ASSERT_OK(second);
  const std::string new_id = own_id(**second);
  ASSERT_NE(new_id, old_id);
  auto entry = journal.find("Ключ связи link.key дал другой id устройства");
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry["kind"], "security");
  // The journal entry names both ids, the old one first, so the change can be traced later.
  EXPECT_EQ(entry["detail"], "было " + old_id + ", стало " + new_id);
  auto errors = dev.events->of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0]["text"].get<std::string>().find("было " + old_id), std::string::npos);
  // link.id now holds the new id, which is why the third start with this key has nothing to
  // report.
  EXPECT_EQ(testing::read_file(dev.data() / "link.id"), new_id + "\n");
  second->reset();
  dev.node.reset();

  // The same key again: nothing more to say.
  dev.events->clear();
  auto third = dev.start(rt_.runtime());
  ASSERT_OK(third);
  EXPECT_TRUE(dev.events->of("error").empty());
  // Still 1: the journal log spans all three starts, unlike the events, which were cleared before
  // the third.
  EXPECT_EQ(journal.count("Ключ связи link.key дал другой id устройства"), 1);
}

// The entry about another id goes to the security journal of the node's environment.
TEST_F(LinkStartTest, KeyWithAnotherIdIsReportedToTheNodesEnvironment) {
  TestDevice dev;
  auto first = dev.start(rt_.runtime());
  ASSERT_OK(first);
  const std::string old_id = own_id(**first);
  first->reset();
  dev.node.reset();
  testing::write_file(dev.data() / "link.key", std::string(32, '\x5a'));
  // Created after the first start and alive during the second, to catch an entry that went to the
  // process instead of the node's environment.
  testing::JournalLog process_journal;
  auto env = std::make_shared<MemoryEnvironment>(default_clock());
  auto second = dev.start(rt_.runtime(), TestDevice::loopback_options(env));
  ASSERT_OK(second);
  const MemoryEnvironment::JournalEntry entry{"security", "Ключ связи link.key дал другой id устройства",
                                              "было " + old_id + ", стало " + own_id(**second)};
  const auto entries = env->journal_entries();
  // Kind, text and detail must all match, and exactly one such entry may exist; the process's
  // journal must have none with the same text.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), entry), 1);
  EXPECT_EQ(process_journal.count(entry.text), 0);
}

TEST_F(LinkStartTest, KeyOfWrongLengthIsSetAsideAndReplaced) {
  // One byte short and one byte long, on either side of the 32 that a key must have. Each length
  // gets its own TestDevice, so a file set aside for one cannot satisfy the check for the other.
  for (size_t len : {31u, 33u}) {
    TestDevice dev;
    fs::create_directories(dev.data());
    testing::write_file(dev.data() / "link.key", std::string(len, 'k'));
    auto node = dev.start(rt_.runtime());
    ASSERT_OK(node);
    EXPECT_EQ(testing::read_file(dev.data() / "link.key").size(), 32u) << len;
    EXPECT_TRUE(has_file_starting(dev.data(), "link.key.bad-")) << len;
  }
}

TEST_F(LinkStartTest, UnreadableKeyFailsWithoutReplacingIt) {
  TestDevice dev;
  // The path exists but cannot be read as a file. Start has to fail here: making a new key, as for
  // a missing one, would silently give the device another id.
  fs::create_directories(dev.data() / "link.key");  // a folder where the key should be
  auto node = dev.start(rt_.runtime());
  ASSERT_FALSE(node.has_value());
  // Nothing may be handed over from a start that failed.
  EXPECT_TRUE(dev.published.empty());
  EXPECT_TRUE(fs::is_directory(dev.data() / "link.key"));
}

TEST_F(LinkStartTest, InvalidRelayAddressFails) {
  TestDevice dev;
  auto options = TestDevice::loopback_options();
  // Neither the scheme nor the space fits a relay address. The start fails as a whole instead of
  // going on without the relay.
  options.relay_url = std::optional<std::string>("ftp://relay example");
  auto node = dev.start(rt_.runtime(), options);
  ASSERT_FALSE(node.has_value());
  EXPECT_TRUE(dev.published.empty());
}

TEST_F(LinkStartTest, BrokenStateFilesGiveDefaultsAndAreSetAside) {
  TestDevice dev;
  fs::create_directories(dev.data());
  // This is valid JSON of the wrong shape, while the next file is not JSON at all; both count as
  // broken.
  testing::write_file(dev.data() / "link_peers.json", R"({"id":"x","name":"y"})");
  testing::write_file(dev.data() / "link_tarni.json", "{not json");
  auto node = dev.start(rt_.runtime());
  ASSERT_OK(node);
  EXPECT_TRUE(own_device_ids(**node).empty());
  {
    std::lock_guard lock((*node)->tarni_mu);
    // Broken settings give an empty TarniSettings, not the default built from the own id that a
    // fresh start writes.
    EXPECT_EQ((*node)->tarni, TarniSettings{});
  }
  EXPECT_TRUE(has_file_starting(dev.data(), "link_peers.json.broken-"));
  EXPECT_TRUE(has_file_starting(dev.data(), "link_tarni.json.broken-"));
  // The broken settings are not replaced by a written default at start.
  EXPECT_FALSE(fs::exists(dev.data() / "link_tarni.json"));
}

TEST_F(LinkStartTest, SettingsFileThatCannotBeReadIsNotReplaced) {
  TestDevice dev;
  // A folder again stands in for a file that cannot be read. Unlike broken text it is neither
  // renamed nor overwritten, and the node works with the default settings in memory.
  fs::create_directories(dev.data() / "link_tarni.json");  // exists, but reads as nothing
  auto node = dev.start(rt_.runtime());
  ASSERT_OK(node);
  {
    std::lock_guard lock((*node)->tarni_mu);
    EXPECT_EQ((*node)->tarni, tarni_settings_default(Sec{}, own_id(**node)));
  }
  EXPECT_TRUE(fs::is_directory(dev.data() / "link_tarni.json"));
  EXPECT_FALSE(has_file_starting(dev.data(), "link_tarni.json.broken-"));
}

TEST_F(LinkStartTest, TopologyWithARepeatedIdKeepsOneEntry) {
  TestDevice dev;
  fs::create_directories(dev.data());
  std::string id(64, 'a');
  DevRec a{.id = id, .name = "Первый", .ver = 1};
  // This entry has the higher ver and also comes later in the file, so the test does not tell
  // which of the two makes it win.
  DevRec b{.id = id, .name = "Второй", .ver = 2};
  testing::write_file(dev.data() / "link_topo.json", topo_to_text({a, b}));
  auto node = dev.start(rt_.runtime());
  ASSERT_OK(node);
  // Link start may add this device's own record beside it; the repeated id is one entry.
  std::vector<DevRec> recs;
  // Filters by id instead of counting the whole topology, because the device's own record may be
  // in it as well.
  for (DevRec& r : topo_snapshot(**node)) {
    if (r.id == id) recs.push_back(std::move(r));
  }
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].name, "Второй");
}

TEST_F(LinkStartTest, DeviceKindFileTable) {
  struct Case {
    std::string_view text;
    bool headless;
    std::optional<std::string> kind;
  };
  // Surrounding spaces and line ends are dropped, but case matters, so "Phone" gives nothing. The
  // headless flag picks the allowed set: "nas" counts only with it, and "laptop" is refused with
  // it.
  const Case cases[] = {
      {"phone\n", false, "phone"}, {" tablet ", false, "tablet"}, {"Phone", false, std::nullopt},
      {"nas", false, std::nullopt}, {"nas", true, "nas"},          {"server\r\n", true, "server"},
      {"laptop", true, std::nullopt}, {"", false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(device_kind_file_value(c.text, c.headless), c.kind) << c.text;

  TestDevice dev;
  fs::create_directories(dev.data());
  testing::write_file(dev.data() / "device_kind", "phone\n");
  auto node = dev.start(rt_.runtime());
  ASSERT_OK(node);
  // The value from the file reaches the security settings of the running node, yet no
  // link_sec.json is written because of it.
  EXPECT_EQ(sec_copy(**node).platform_kind, "phone");
  EXPECT_FALSE(fs::exists(dev.data() / "link_sec.json"));  // memory only
}

TEST_F(LinkStartTest, TheNodesEnvironmentDecidesTheHeadlessRules) {
  // Two nodes of one process, one of them headless by its own environment.
  auto headless = std::make_shared<MemoryEnvironment>(rt_.runtime().shared_clock());
  headless->set_headless(true);
  TestDevice server, desktop;
  // Both devices get the same text, so any difference between the nodes can only come from their
  // environments.
  for (TestDevice* dev : {&server, &desktop}) {
    fs::create_directories(dev->data());
    testing::write_file(dev->data() / "device_kind", "nas\n");
  }
  auto options = TestDevice::loopback_options();
  // Only the server gets the headless environment; the desktop starts with the harness's usual
  // options.
  options.env = headless;
  auto server_node = server.start(rt_.runtime(), options);
  auto desktop_node = desktop.start(rt_.runtime());
  ASSERT_OK(server_node);
  ASSERT_OK(desktop_node);
  EXPECT_EQ((*server_node)->env, headless);
  EXPECT_TRUE((*server_node)->env->headless());
  EXPECT_FALSE((*desktop_node)->env->headless());
  EXPECT_EQ(sec_copy(**server_node).platform_kind, "nas");
  EXPECT_EQ(sec_copy(**desktop_node).platform_kind, std::nullopt);
  // Each node's own record follows its own environment, not the process.
  auto own_record = [](LinkNode& node) {
    // The record is rebuilt first, so that the snapshot shows what the node derives from its
    // environment now.
    node.refresh_own_record();
    for (DevRec& r : topo_snapshot(node)) {
      if (r.id == own_id(node)) return r;
    }
    return DevRec{};
  };
  DevRec on_server = own_record(**server_node);
  EXPECT_TRUE(on_server.headless);
  EXPECT_EQ(on_server.kind, "nas");
  DevRec on_desktop = own_record(**desktop_node);
  EXPECT_FALSE(on_desktop.headless);
  // Either kind is accepted, so the result does not depend on the machine that runs the test.
  EXPECT_TRUE(on_desktop.kind == "desktop" || on_desktop.kind == "laptop") << on_desktop.kind;
}

TEST_F(LinkStartTest, ProxyBindFailureStillStartsTheLink) {
  TestDevice dev;
  auto options = TestDevice::loopback_options();
  // The loop takes each feature by reference, so the assignment swaps the proxy inside options for
  // one whose bind fails.
  for (auto& feature : options.features) {
    if (feature->name() == "proxy") feature = proxy_feature({.fail_bind = true});
  }
  auto node = dev.start(rt_.runtime(), options);
  ASSERT_OK(node);
  EXPECT_TRUE(diag_has("link: SOCKS5 не запущен: "));
  auto proxy = dev.events->of("proxy");
  ASSERT_EQ(proxy.size(), 1u);
  // The proxy event is still sent, once, with port 0 and no user, so a listener learns that the
  // proxy is not running.
  EXPECT_EQ(proxy[0]["port"], 0);
  EXPECT_EQ(proxy[0]["user"], "");
}

// The state files read while the features attach and the node is built report a broken
// file to the node's environment, not to the process's journal and log.
TEST_F(LinkStartTest, BrokenStateFilesAreReportedToTheNodesEnvironment) {
  TestDevice dev;
  fs::create_directories(dev.data());
  const std::vector<std::string> files = {"link_sec.json", "transit.json", "cloud_outbox.json"};
  // An unclosed array and object, which no JSON reader can accept.
  for (const auto& name : files) testing::write_file(dev.data() / name, "[{broken");
  testing::JournalLog process_journal;
  auto env = std::make_shared<MemoryEnvironment>(default_clock());
  auto node = dev.start(rt_.runtime(), TestDevice::loopback_options(env));
  ASSERT_OK(node);
  for (const auto& name : files) {
    int in_env = 0;
    // Each matching entry adds 1, so the expected value of 1 rules out both a missing and a
    // repeated report for a file.
    for (const auto& e : env->journal_entries()) in_env += e.kind == "error" && e.text.find(name) != std::string::npos;
    EXPECT_EQ(in_env, 1) << name;
    int in_log = 0;
    for (const auto& l : env->log_lines()) in_log += l.find(name) != std::string::npos;
    EXPECT_EQ(in_log, 1) << name;
    // The process's journal may hold other entries, but none that mentions one of these files.
    for (const auto& e : process_journal.items()) EXPECT_EQ(e.value("text", "").find(name), std::string::npos) << name;
  }
}

TEST_F(LinkStartTest, ReadyHookIsCalledOnceWithTheNode) {
  TestDevice dev;
  auto options = TestDevice::loopback_options();
  std::vector<Link> seen;
  // The hook writes into a local vector, so a second call would show as a second element.
  options.on_ready_hook = [&seen](Link n) { seen.push_back(std::move(n)); };
  auto node = dev.start(rt_.runtime(), options);
  ASSERT_OK(node);
  ASSERT_EQ(seen.size(), 1u);
  // The hook receives the same node that start returns, not another one.
  EXPECT_EQ(seen[0], *node);
}

}  // namespace
}  // namespace korvel
