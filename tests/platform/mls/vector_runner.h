// Runs the published test-vector files of the group key agreement against our
// engine. The format of a file is recognised from the members of its cases. Cases
// of other cipher suites are left out (tree operations run suite 1 with suite 3's
// primitives, since they never touch the AEAD); passive-client cases whose Welcome or
// messages use one of their external PSKs are reported as skipped, with where.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel::mls::vectors {

struct Report {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  // One line per failed or skipped case: "<name> #<index>: <reason>".
  std::vector<std::string> lines;
};

Report run(const nlohmann::json& cases, const std::string& name);
Report run_file(const std::string& path);

}  // namespace korvel::mls::vectors
