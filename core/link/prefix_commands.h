// The start of the commands that the dispatcher hands over whole: names under the prefixes
// a feature claims (Feature::command_prefixes) that are no row (LinkNode::prefix_command),
// published by the feature that claims them.
//
// Thread safety: start runs on the service's thread; it starts the command as a task of
// its own and returns.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

class PrefixCommandRunner {
 public:
  virtual ~PrefixCommandRunner() = default;
  virtual void start(const Link& node, std::string type, nlohmann::json command) const = 0;
};

}  // namespace korvel
