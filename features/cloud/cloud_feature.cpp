// The Cloud feature's registration: its state, rows and start steps.
#include "features/cloud/cloud.h"

#include <memory>

#include "core/link/node.h"

namespace korvel {

namespace {

class CloudFeature final : public Feature {
 public:
  std::string_view name() const override { return "cloud"; }
  std::span<const CommandRow> command_rows() const override { return vault_files_command_rows(); }
  Status attach(FeatureSetup& setup) const override {
    auto state = std::make_shared<CloudState>();
    state->caches->clock = setup.clock();
    state->caches->env = setup.shared_env();
    setup.add_state(std::move(state));
    setup.on_start([](const Link& node) { cloud_open_at_start(*node); });
    setup.on_start(cloud_watchers_start);
    return cloud_folder_attach(setup);
  }
};

}  // namespace

std::shared_ptr<const Feature> cloud_feature() { return std::make_shared<CloudFeature>(); }

}  // namespace korvel
