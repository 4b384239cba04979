// Names are defined once: a request kind or ALPN stands in one feature, and the core names
// none of the features' names.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/link/feature.h"
#include "core/link/kinds.h"
#include "core/link/link_conn.h"
#include "core/service/commands.h"
#include "host/features.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// What one feature registers, read through its own interface.
struct Names {
  std::set<std::string> commands;
  std::set<std::string> kinds;
  std::set<std::string> alpns;
};

Names names_of(const Feature& feature) {
  Names out;
  for (const CommandRow& row : feature.command_rows()) out.commands.emplace(row.name);
  testing::TempDir dir;
  FeatureSetup setup(dir.path(), 1'700'000'000'000);
  EXPECT_OK(feature.attach(setup)) << feature.name();
  for (const LinkKind& kind : setup.kinds()) out.kinds.insert(kind.name);
  for (const FeatureProtocol& p : setup.protocols()) {
    out.alpns.insert(p.alpn);
    out.alpns.insert(p.more_alpns.begin(), p.more_alpns.end());
  }
  return out;
}

// The kernel's own names, which the core may of course carry.
Names kernel_names() {
  Names out;
  for (const CommandRow& row : service_command_rows()) out.commands.emplace(row.name);
  for (const CommandRow& row : link_command_rows()) out.commands.emplace(row.name);
  for (const LinkKind& kind : LinkKinds().list()) out.kinds.insert(kind.name);
  out.alpns.emplace(kLinkAlpn);
  return out;
}

// A request kind or an ALPN is one feature's (or the kernel's); the dispatcher's index
// already refuses a command given twice.
TEST(FeatureNamesTest, AKindOrAlpnStandsInOneFeatureOnly) {
  Names seen = kernel_names();
  std::vector<std::string> twice;
  for (const auto& f : host_features()) {
    Names n = names_of(*f);
    for (const auto& kind : n.kinds)
      if (!seen.kinds.insert(kind).second) twice.push_back(fmt::format("{}: kind {}", f->name(), kind));
    for (const auto& alpn : n.alpns)
      if (!seen.alpns.insert(alpn).second) twice.push_back(fmt::format("{}: ALPN {}", f->name(), alpn));
  }
  EXPECT_EQ(twice, std::vector<std::string>{});
}

// The core's code without its comments, file by file.
std::map<std::string, std::string> core_code() {
  std::map<std::string, std::string> out;
  const fs::path root = fs::path(KORVEL_SOURCE_DIR);
  for (const auto& entry : fs::recursive_directory_iterator(root / "core")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    std::istringstream in(testing::read_file(entry.path()));
    std::string code;
    for (std::string line; std::getline(in, line);) {
      // A line comment starts at a "//" outside a string literal.
      bool quoted = false;
      for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && quoted) {
          ++i;
        } else if (line[i] == '"') {
          quoted = !quoted;
        } else if (!quoted && line.compare(i, 2, "//") == 0) {
          line.resize(i);
          break;
        }
      }
      code += line;
      code += '\n';
    }
    out.emplace(fs::relative(entry.path(), root).string(), std::move(code));
  }
  return out;
}

// Words that the core uses in a sense of its own, where they happen to equal a feature's
// name: journal kinds, the names of files the kernel keeps, keys of its records, and the
// ALPN of the default server that the kernel dials as a client.
const std::map<std::string, std::set<std::string>> kOtherSense = {
    {"security", {"core/journal.h", "core/service/command_handlers.cpp", "core/link/devices.cpp",
                  "core/link/pairing.cpp"}},  // a journal kind
    {"file", {"core/link/file_names.cpp", "core/vault_files.cpp", "core/service/command_handlers.cpp"}},  // a file name, a journal kind
    {"list", {"core/service/commands.cpp"}},  // a reader's word in the golden files
    {"korvel/svc/1", {"core/link/default_server.h"}},                          // the default server's ALPN
    {"lock", {"core/link/lock_state.cpp", "core/service/dispatch.cpp"}},  // the "link" event's kind, the lock gate's "about"
    {"route", {"core/link/link_state.cpp"}},        // a key of the link state event
    {"device_kind", {"core/link/link_start.cpp"}},  // the file the kernel reads
};

TEST(FeatureNamesTest, TheCoreNamesNoFeatureCommandKindOrAlpn) {
  const Names kernel = kernel_names();
  std::set<std::string> names;
  for (const auto& f : host_features()) {
    Names n = names_of(*f);
    for (auto* set : {&n.commands, &n.kinds, &n.alpns}) {
      for (const auto& name : *set) {
        if (!kernel.commands.contains(name) && !kernel.kinds.contains(name)) names.insert(name);
      }
    }
    // The prefixes a feature claims whole are its names too.
    for (std::string_view prefix : f->command_prefixes()) names.emplace(prefix);
  }
  ASSERT_GT(names.size(), 250u);
  const auto code = core_code();
  ASSERT_GT(code.size(), 100u);
  std::vector<std::string> found;
  for (const auto& name : names) {
    const std::string literal = "\"" + name + "\"";
    for (const auto& [file, text] : code) {
      if (text.find(literal) == std::string::npos) continue;
      auto other = kOtherSense.find(name);
      if (other != kOtherSense.end() && other->second.contains(file)) continue;
      found.push_back(name + " in " + file);
    }
  }
  EXPECT_EQ(found, std::vector<std::string>{});
}

}  // namespace
}  // namespace korvel
