// The Registrar page through the node's real browser proxy, driven by the real curl.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "core/environment.h"
#include "core/module_sig.h"
#include "features/zone/zone_internal.h"
#include "tests/support/link_harness.h"
#include "tests/support/run_program.h"
#include "tests/support/test_signer.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Starts a loopback node with a signed `registrar` module on disk, takes the proxy's port and
// credentials from its "proxy" event, and sends requests to registrar.dht through that proxy.
// `SetUp` fills `proxy_`, which `curl` puts on its command line; `post` builds on `curl` and adds
// the headers a command needs. The test is one sequence over one node: the zone created early
// supplies the name looked up later, and the switch to headless comes last because it closes the
// page.
class ZonePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KORVEL_DEFAULT_SERVER", ("Korvel," + std::string(64, 'e')).c_str(), 1);
    testing::trust_test_signer();
    const std::string mod = json::dump_compact(
        Json{{"files", {{"index.html", "<h1>Регистратор</h1>"}, {"app.js", "go()"}, {"license", "x"}}},
             {"name", "registrar"},
             {"version", "1.2.0"}});
    fs::create_directories(dev_.data() / "modules");
    testing::write_file(dev_.data() / "modules" / "registrar.mod", mod);
    // The signature is made over the same string that was written as the module, so a change to
    // `mod` has to reach both calls.
    testing::write_file(dev_.data() / "modules" / "registrar.mod.sig", testing::test_signer_sign(kModuleLabel, mod) + "\n");
    LinkStartOptions o = testing::TestDevice::loopback_options();
    o.env = env_;
    ASSERT_OK(testing::start_device(dev_, rt_.runtime(), o));
    // `back()` below needs a non-empty list, so a missing event has to end the setup here; gtest
    // then skips the test body.
    ASSERT_TRUE(testing::eventually([&] { return !dev_.events->of("proxy").empty(); }));
    const Json proxy = dev_.events->of("proxy").back();
    // With `--socks5-hostname` the proxy gets the name itself; plain `--socks5` would make curl
    // look up registrar.dht first.
    proxy_ = {"--socks5-hostname", "127.0.0.1:" + std::to_string(proxy.value("port", 0)), "--proxy-user",
              proxy.value("user", "") + ":" + proxy.value("pass", "")};
  }
  // The variable belongs to the whole process and would otherwise reach later tests.
  void TearDown() override { ::unsetenv("KORVEL_DEFAULT_SERVER"); }

  // Status, content type and body of one request to registrar.dht.
  struct Reply {
    int status = 0;
    std::string type, body;
  };
  // The `-w` text adds a last line after the body, such as "200 text/html; charset=utf-8".
  // Splitting at the last newline keeps newlines inside the body. If the program fails, the empty
  // text gives status 0 and empty strings.
  Reply curl(std::vector<std::string> args, const std::string& path) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "30", "-o", "-", "-w", "\n%{http_code} %{content_type}"};
    argv.insert(argv.end(), proxy_.begin(), proxy_.end());
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://registrar.dht" + path);
    auto out = testing::run_program(argv);
    EXPECT_TRUE(out.has_value());
    std::string text = out.value_or("");
    auto nl = text.rfind('\n');
    Reply r;
    r.body = text.substr(0, nl);
    std::string tail = text.substr(nl + 1);
    r.status = std::atoi(tail.c_str());
    r.type = tail.substr(tail.find(' ') + 1);
    return r;
  }
  // An empty `origin` leaves the header out altogether. A body must not start with "@", which curl
  // takes as a file name.
  Reply post(const std::string& body, std::string origin = "http://registrar.dht",
             std::string type = "application/json; charset=utf-8") {
    std::vector<std::string> args = {"-X", "POST", "--data-binary", body, "-H", "Content-Type: " + type};
    if (!origin.empty()) args.insert(args.end(), {"-H", "Origin: " + origin});
    return curl(args, "/api");
  }

  std::shared_ptr<MemoryEnvironment> env_ = std::make_shared<MemoryEnvironment>(default_clock());
  testing::LinkTestRuntime rt_;
  // Declared after `rt_`, so it is destroyed before the runtime it was started on.
  testing::TestDevice dev_;
  std::vector<std::string> proxy_;
};

TEST_F(ZonePageTest, ServesTheModuleAndRunsCommandsFromThePage) {
  ASSERT_EQ(registrar_version(*dev_.node), "1.2.0");
  Reply index = curl({}, "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.type, "text/html; charset=utf-8");
  EXPECT_EQ(index.body, "<h1>Регистратор</h1>");
  EXPECT_EQ(curl({}, "///app.js").type, "text/javascript; charset=utf-8");
  EXPECT_EQ(curl({}, "/license").type, "text/plain; charset=utf-8");
  EXPECT_EQ(curl({}, "/none.css").status, 404);
  EXPECT_EQ(Json::parse(curl({}, "/api").body)["type"], "zone");

  Json created = Json::parse(post(R"({"cmd":"create"})").body);
  EXPECT_EQ(created["ok"], true);
  EXPECT_EQ(created["state"]["owner"], true);
  const std::string me = created["state"]["me"];
  // The `until` of -1 sent here is expected back as 0 in the list.
  Json set = Json::parse(post(json::dump_compact(Json{{"cmd", "name_set"}, {"name", "shop.dht"}, {"host", me},
                                                       {"until", -1}})).body);
  EXPECT_EQ(set["ok"], true);
  bool listed = false;
  for (const auto& n : set["state"]["names"]) listed = listed || (n["name"] == "shop.dht" && n["until"] == 0);
  EXPECT_TRUE(listed);
  EXPECT_EQ(Json::parse(post(R"({"cmd":"name_set","name":"bad name.dht"})").body)["error"],
            "в имени — только латинские буквы, цифры и дефис");
  // Capitals and a trailing dot still find the shop.dht set above.
  Json looked = Json::parse(post(R"({"cmd":"lookup","name":"Shop.dht."})").body);
  EXPECT_EQ(looked["found"], true);
  EXPECT_EQ(looked["free"], false);
  EXPECT_EQ(looked["host"], me);
  EXPECT_EQ(looked["ok"], true);
  EXPECT_EQ(looked["state"]["me"], me);
  Json refused = Json::parse(post(R"({"cmd":"lookup","name":"registrar.dht"})").body);
  EXPECT_EQ(refused["error"], "имя должно быть в зоне .dht");
  EXPECT_FALSE(refused.contains("ok"));
  EXPECT_TRUE(refused["state"].is_object());
  // All three are valid JSON without a string `cmd`, so they count as an unknown command with an
  // empty name; only text that does not parse is "not JSON".
  for (const std::string& body : {std::string("[1]"), std::string("{}"), std::string(R"({"cmd":5})")}) {
    Json a = Json::parse(post(body).body);
    EXPECT_EQ(a["error"], "неизвестная команда «»") << body;
    EXPECT_TRUE(a["state"].is_object()) << body;
  }

  // The origin must match exactly: a trailing slash, another scheme, a capital letter or no header
  // at all gives 403.
  for (const std::string origin : {"http://registrar.dht/", "https://registrar.dht", "http://Registrar.dht", ""}) {
    Reply r = post(R"({"cmd":"create"})", origin);
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_EQ(Json::parse(r.body)["error"], "команды принимаются только со страницы Регистратора");
  }
  EXPECT_EQ(post(R"({"cmd":"create"})", "http://registrar.dht", "text/plain").status, 403);
  std::string padded = R"({"cmd":"x"})";
  // Trailing spaces are legal JSON whitespace, so only the length changes: 65,536 bytes pass,
  // 65,537 get 413.
  padded.resize(65'536, ' ');
  EXPECT_EQ(post(padded).status, 200);
  padded.push_back(' ');
  Reply big = post(padded);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(Json::parse(big.body)["error"], "слишком длинная команда");
  EXPECT_EQ(Json::parse(post("").body)["error"], "команда не JSON");
  EXPECT_EQ(curl({"-X", "PUT"}, "/api").status, 405);
  // Origin and type are acceptable here, so the 405 comes from the path.
  EXPECT_EQ(curl({"-X", "POST", "-H", "Origin: http://registrar.dht", "-H", "Content-Type: application/json",
                  "--data-binary", "{}"},
                 "/other")
                .status,
            405);

  // The running node shares `env_`, so the change shows on the next request without a restart.
  env_->set_headless(true);
  Reply headless = curl({}, "/");
  EXPECT_EQ(headless.status, 404);
  EXPECT_EQ(headless.body, "Регистратор открывается на Veko владельца зоны");
  EXPECT_EQ(curl({}, "/api").status, 404);
}

}  // namespace
}  // namespace korvel
