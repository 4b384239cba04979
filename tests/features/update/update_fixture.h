// What the update tests share: the stand-in update server with a release signed by the
// real korvel-sign under a key made for the test, and the test settings that point the
// programs at them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/blake3.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"
#include "tests/support/update_server.h"

namespace korvel::testing {

inline std::filesystem::path sign_tool() { return std::filesystem::path(KORVEL_BUILD_DIR) / "host" / "korvel-sign"; }

// A signer of its own and a server with its release on it.
class UpdateRelease {
 public:
  UpdateRelease() : server(dir.path()) {
    auto made = run_program({sign_tool().string(), "keygen", (dir / "signer.seed").string(), key_file().string()});
    if (!made) throw std::runtime_error("korvel-sign keygen failed");
  }

  std::filesystem::path key_file() const { return dir / "update.pub"; }

  // Puts the artefact at `path` and a manifest naming it under `artefact` with `version`,
  // signed; `edit` may change the manifest text before it is signed.
  void publish(const std::string& version, const std::string& artefact, const std::string& path,
               const std::string& bytes, const std::string& blake3 = {}) {
    nlohmann::ordered_json m{{"v", 1}, {"version", version}, {"notes", "исправления"}, {"files", nlohmann::ordered_json::object()}};
    m["files"][artefact] = {{"path", path}, {"size", bytes.size()}, {"blake3", blake3.empty() ? blake3_hex(bytes) : blake3}};
    server.put(path, bytes);
    publish_text(m.dump());
  }
  // Signs and serves `text` as the manifest; returns the signature file's text.
  std::string publish_text(const std::string& text) {
    write_file(dir / "manifest.json", text);
    auto signed_ok = run_program({sign_tool().string(), "manifest", (dir / "signer.seed").string(),
                                  (dir / "manifest.json").string()});
    if (!signed_ok) throw std::runtime_error("korvel-sign manifest failed");
    std::string sig = read_file(dir / "manifest.json.sig");
    server.put("/update/manifest.json", text);
    server.put("/update/manifest.json.sig", sig);
    return sig;
  }

  // The test settings of the programs (a test build reads them).
  void point_here(uint16_t direct_port = 0) const {
    ::setenv("KORVEL_UPDATE_HOST", "localhost", 1);
    ::setenv("KORVEL_TEST_UPDATE_KEY", key_file().c_str(), 1);
    ::setenv("KORVEL_TEST_UPDATE_CA", server.ca_file().c_str(), 1);
    ::setenv("KORVEL_TEST_UPDATE_PORT", std::to_string(direct_port ? direct_port : server.port()).c_str(), 1);
    ::setenv("KORVEL_TEST_UPDATE_PAUSE_MS", "0", 1);
  }

  TempDir dir;
  UpdateTestServer server;
};

}  // namespace korvel::testing
