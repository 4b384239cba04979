// The postman's per-node state and the operations its source files share.
//
// The postman carries the chat outbox to contacts: one delivery task per contact, on a
// runtime of its own (two workers "korvel-pm-rt" and a blocking pool, driven from the
// thread "korvel-postman", on the node's clock). That runtime ends with its node: the
// state's destructor tells the thread, which shuts the runtime down. Tasks keep only a
// weak handle of the node while they wait, so a waiting task never keeps a node alive.
//
// Locks: every mutex here guards one table and is held only for a lookup, an insert or a
// removal, never across co_await, a log line or a store call, and never two at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "base/runtime.h"
#include "features/chat/chat.h"
#include "features/delivery/delivery.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

struct ContactContext;

class LinkNode;
using Link = std::shared_ptr<LinkNode>;


// The postman runtime and the thread that owns it; shared by the state and the thread.
struct PostmanRuntimeBox {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool done = false;         // the thread has shut its runtime down (or never ran one)
  Runtime* rt = nullptr;     // while it runs
  std::optional<Executor> executor;  // set once the runtime runs; first writer wins
  std::optional<Executor> blocking;
};

struct PostmanState {
  PostmanState();
  ~PostmanState();
  PostmanState(const PostmanState&) = delete;
  PostmanState& operator=(const PostmanState&) = delete;

  std::shared_ptr<PostmanRuntimeBox> box = std::make_shared<PostmanRuntimeBox>();
  std::atomic<bool> started{false};

  // Contact id -> its kick signal; entries are never removed.
  std::mutex kicks_mu;
  std::map<std::string, std::shared_ptr<Notify>, std::less<>> kicks;
  // The contacts whose delivery task runs.
  std::mutex running_mu;
  std::set<std::string, std::less<>> running;
  // The announcement throttle.
  std::mutex announce_mu;
  std::optional<MonoTime> last_announce;
  std::atomic<bool> share_task_started{false};

  // Device id text -> the open "korvel/chat/1" connection, and the per-device dial locks.
  std::mutex conns_mu;
  std::map<std::string, p2p::Connection, std::less<>> conns;
  std::mutex dial_mu;
  std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>> dial_locks;

  // "contact|device" -> the device list that reached that device, and whether it said it
  // does not know device lists.
  struct SentList {
    std::string text;
    bool old = false;
  };
  std::mutex lists_mu;
  std::map<std::string, SentList, std::less<>> sent_lists;

  // Contact id -> (when, device) of the last request from one of its devices.
  std::mutex heard_mu;
  std::map<std::string, std::pair<MonoTime, std::string>, std::less<>> last_heard;
  // Contacts whose file downloads were resumed, and when.
  std::mutex resumed_mu;
  std::vector<std::pair<std::string, MonoTime>> resumed;

  // Conversation id -> (last activity kind sent, when).
  std::mutex act_mu;
  std::map<std::string, std::pair<std::string, MonoTime>, std::less<>> activity;

  // Seams already reported as missing (one log line each).
  std::mutex missing_mu;
  std::set<std::string, std::less<>> missing;
};

PostmanState* postman_state(LinkNode& node);

// ---- limits and texts ----------------------------------------------------------------------

inline constexpr std::chrono::seconds kPmDialLimit{10};
inline constexpr std::chrono::seconds kPmFreshLimit{20};
inline constexpr std::chrono::seconds kPmReusedLimit{6};
inline constexpr std::chrono::seconds kPmTick{60};
inline constexpr std::chrono::seconds kPmFirstCheck{3};
inline constexpr std::chrono::seconds kAnnounceGap{60};
inline constexpr std::chrono::seconds kActRepeat{4};
inline constexpr std::chrono::seconds kActHeard{300};
inline constexpr std::chrono::seconds kResumeGap{60};
inline constexpr uint64_t kResumeWindowMs = 1'209'600'000;
inline constexpr std::string_view kStealthNoLinks = "режим невидимки — связи с устройствами нет";

inline constexpr std::string_view kFailNotContact = "не доставлено: вы не в контактах у собеседника";
inline constexpr std::string_view kFailOldPeer =
    "не доставлено: у собеседника старая версия Korvel, с этого устройства ему не написать — попросите обновить";

// ---- runtime and kicks ----------------------------------------------------------------------

// Creates the postman thread once; returns at once.
void postman_start(const Link& node);
// Where a postman task starts: the postman runtime once it runs, else the node's.
Executor postman_executor(LinkNode& node);
void postman_spawn(LinkNode& node, asio::awaitable<void> task, std::string name);
void postman_kick(LinkNode& node, std::string_view contact, std::string_view reason, bool now);
asio::awaitable<void> postman_check_queue(Link node);
// Whether the local Cloud is open now. The postman reads the outbox only then: a
// background read must never be what opens a Cloud the user closed.
bool postman_cloud_open(LinkNode& node);
// One log line for a seam whose feature is not in the build, once per node.
void postman_seam_missing(LinkNode& node, std::string_view what);

// ---- the per-contact loop and the pass ----------------------------------------------------

// The pause after `tries` failed passes: 2, 4, 8, 16, 32, then 60 s.
std::chrono::seconds postman_pause(uint64_t tries);
asio::awaitable<void> postman_deliver_loop(std::weak_ptr<LinkNode> weak, std::string contact,
                                           std::shared_ptr<Notify> kick);
// The contact's items, in outbox order.
std::vector<nlohmann::json> postman_queue_of(const std::vector<nlohmann::json>& items, std::string_view contact);
// One pass over the contact's devices; `looked` is the contact's record as the queue read
// found it (postman_contact_context).
asio::awaitable<std::expected<void, std::string>> postman_deliver_contact(Link node, std::string contact,
                                                                         std::vector<nlohmann::json> queue,
                                                                         Result<ContactContext> looked);
asio::awaitable<void> postman_push_wake(Link node, std::string contact, nlohmann::json record);
asio::awaitable<void> postman_fail_queue(Link node, std::string contact, std::string text);

// ---- one device ---------------------------------------------------------------------------------

struct DeliveryOutcome {
  bool done = false;
  bool delivered_any = false;
  std::string error;
};
// Each item is taken from the outbox as it stands and marked as leaving once the connection
// is up, right before it goes; a delivered one leaves the outbox before the next is sent.
asio::awaitable<DeliveryOutcome> postman_deliver_to_device(Link node, std::string contact, p2p::NodeAddr device,
                                                           std::vector<nlohmann::json> items, DeviceListInputs inputs);
// "запрос {t} {qid…}" or "сообщение {qid…} ({kind})".
std::string postman_item_label(const nlohmann::json& item);

// ---- connections and the device list -----------------------------------------------------

std::string device_id_text(const p2p::NodeAddr& addr);
std::optional<p2p::Connection> postman_cached_conn(LinkNode& node, std::string_view device_id);

// ---- announcements, contacts back on line, activity -------------------------------------

void postman_announce_online(const Link& node, std::string_view reason);
void postman_reset_announce(const Link& node);
// The number of connections closed (own devices, contacts).
std::pair<size_t, size_t> postman_reconnect_all(const Link& node, std::string_view reason, bool own_devices);
// Appends (or merges a receipt into a waiting one) under the chat lock, then logs and
// kicks; a store failure is returned and nothing is logged or kicked.
Status postman_queue_request(LinkNode& node, std::string_view contact, const nlohmann::json& request);
// The log line and the kick of a request item that the chat wrote into the outbox itself.
void postman_request_queued(LinkNode& node, std::string_view contact, const nlohmann::json& item);
// Blocking: run by the chat server on the blocking pool.
void postman_on_contact_online(LinkNode& node, std::string_view contact, std::string_view device,
                               std::string_view reason);
// The error text of an unknown kind, else nothing (also when nothing was sent).
std::optional<std::string> chat_send_activity(LinkNode& node, std::string_view chat_id, std::string_view kind);

// ---- seams of the features built on the postman ----------------------------------------

uint8_t pm_device_priority(LinkNode& node, std::string_view device_id);
std::optional<nlohmann::json> pm_status_for(LinkNode& node, const nlohmann::json& contact);

}  // namespace korvel
