/*
 * Puts together what the core is started with. The feature list supplies the command rows and
 * prefixes for the service and then travels inside the link settings to the link starter. The
 * protocol order is a separate, hand-kept list, used when the caller's link settings bring none.
 */
#include "host/features.h"

#include <utility>

#include "features/boxes/boxes.h"
#include "features/calls/calls.h"
#include "features/capture/capture.h"
#include "features/chat/chat.h"
#include "features/chat_files/chat_files.h"
#include "features/chat_sync/chat_sync.h"
#include "features/cloud/cloud.h"
#include "features/cloud_browse/cloud_browse.h"
#include "features/cloud_keep/cloud_keep.h"
#include "features/cloud_manage/cloud_manage.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/contacts/contacts.h"
#include "features/delivery/delivery.h"
#include "features/devices/devices.h"
#include "features/family/family.h"
#include "features/famcloud/famcloud.h"
#include "features/gateway/gateway.h"
#include "features/groups/groups.h"
#include "features/home/home.h"
#include "features/media/media.h"
#include "features/notify/notify.h"
#include "features/presence/presence.h"
#include "features/proxy/proxy.h"
#include "features/security/security.h"
#include "features/sharing/sharing.h"
#include "features/sites/sites.h"
#include "features/stealth/stealth.h"
#include "features/update/update.h"
#include "features/tabs/tabs.h"
#include "features/track/track.h"
#include "features/terminal/terminal.h"
#include "features/zone/zone.h"

namespace korvel {

// The position in this list is behaviour, not style: it fixes the attach order and with it the
// order in which subscribers hear events such as a revoked device. Each call builds a new list.
FeatureList host_features() {
  return {
      cloud_feature(),
      security_feature(),
      contacts_feature(),
      family_feature(),
      chat_feature(),
      devices_feature(),
      notify_feature(),
      delivery_feature(),
      presence_feature(),
      chat_sync_feature(),
      sharing_feature(),
      chat_files_feature(),
      boxes_feature(),
      cloud_nodes_feature(),
      cloud_browse_feature(),
      cloud_keep_feature(),
      cloud_manage_feature(),
      sites_feature(),
      home_feature(),
      famcloud_feature(),
      proxy_feature(),
      stealth_feature(),
      groups_feature(),
      update_feature(),
      tabs_feature(),
      track_feature(),
      // Media before the terminal: a device's media sessions close before its terminal
      // sessions when it is revoked (subscribers run in this order).
      media_feature(),
      terminal_feature(),
      zone_feature(),
      gateway_feature(),
      capture_feature(),
      calls_feature(),
  };
}

// Not derived from host_features(): moving a feature there changes nothing here, and the reverse.
std::vector<std::string> host_protocol_order() {
  return {"korvel/tabs/2",     "korvel/tabs/1",  "korvel/contact/1", "korvel/family/1",
          "korvel/gateway/1",  "korvel/famcloud/1", "korvel/home/1",  "korvel/chat/1",
          "korvel/box/1",      "korvel/group/1", "korvel/chatfile/1", "korvel/call/1",
          "korvel/term/1",     "korvel/media/1", "korvel/svc/1"};
}

// Takes both arguments by value and consumes them. A non-empty protocol_order from the caller is
// kept, while any features already set in link are replaced by the second argument.
CoreOptions host_core_options(LinkStartOptions link, FeatureList features) {
  CoreOptions options;
  if (link.protocol_order.empty()) link.protocol_order = host_protocol_order();
  // Rows and prefixes must be read before the list is moved into link two lines below; afterwards
  // features is in a moved-from state and they could come out empty.
  options.command_rows = command_rows_of(features);
  options.command_prefixes = command_prefixes_of(features);
  link.features = std::move(features);
  options.link_starter = real_link_starter(std::move(link));
  return options;
}

}  // namespace korvel
