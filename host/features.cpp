#include "host/features.h"

#include <utility>

#include "features/cloud/cloud.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/contacts/contacts.h"
#include "features/delivery/delivery.h"
#include "features/devices/devices.h"
#include "features/notify/notify.h"
#include "features/security/security.h"

namespace korvel {

FeatureList host_features() {
  return {cloud_feature(),    cloud_nodes_feature(), security_feature(), contacts_feature(),
          devices_feature(),  notify_feature(),      delivery_feature()};
}

CoreOptions host_core_options(LinkStartOptions link, FeatureList features) {
  CoreOptions options;
  options.command_rows = command_rows_of(features);
  link.features = std::move(features);
  options.link_starter = real_link_starter(std::move(link));
  return options;
}

}  // namespace korvel
