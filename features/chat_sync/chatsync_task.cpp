#include "features/chat_sync/chatsync_task.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/dropped.h"
#include "core/environment.h"
#include "core/link/comm_log.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "core/link/own_request.h"
#include "core/link/peer_answer.h"
#include "core/vault.h"
#include "features/chat/chat.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

void sync_log(LinkNode& node, std::string_view line) { comm_log(node, line); }

Json marks_json(const std::map<std::string, uint64_t, std::less<>>& marks) {
  Json out = Json::object();
  for (const auto& [id, mark] : marks) out[id] = mark;
  return out;
}

bool is_old_version(const Error& e) { return e.has_code(kCodeUnknownRequest); }

// The conversations as the chat store holds them; a failure names the conversation.
Result<std::vector<Json>> collect(LinkNode& node, ChatState& chat, uint64_t mark) {
  return chatsync_collect(
      [&node]() -> Result<Json> {
        ContactList list = TRY(contacts_load(node));
        return Json(std::move(list));
      },
      [&chat](std::string_view id) -> Result<Json> {
        auto doc = chat_load(chat, id);
        if (!doc) return fail(std::move(doc.error()).wrap(fmt::format("{}", short_id(id))));
        return doc;
      },
      mark);
}

Executor sync_executor(LinkNode& node) {
  if (ChatSyncState* s = chatsync_of(node)) {
    std::lock_guard lock(s->exec_mu);
    if (s->executor) return *s->executor;
  }
  return node.executor;
}

void mark_set_job(Link node, std::string device_id, uint64_t mark) { chatsync_mark_set(*node, device_id, mark); }

asio::awaitable<void> ask(Link node, std::string device) {
  Json req = {{"t", "chat_sync"}, {"chats", Json::array()}};
  // Whatever comes back, the answer is the other device's synchronisation towards us.
  drop_failure(*node->env, co_await own_device_request_within(node, device, std::move(req), kSyncRequestLimit),
               "синхронизация переписки: то устройство спросят снова при следующей перемене");
}

}  // namespace

ChatSyncState* chatsync_of(LinkNode& node) { return node.feature_if<ChatSyncState>(); }

uint64_t chatsync_now(LinkNode& node) {
  ChatSyncState* s = chatsync_of(node);
  const int64_t wall = node.clock->unix_ms();
  if (!s) return wall < 0 ? 0 : static_cast<uint64_t>(wall);
  // The first reading after start learns the stored marks (while the Cloud is closed
  // nothing is written that a mark could hide).
  if (!s->marks_loaded.load()) {
    drop_failure(*node.env, chatsync_mark_get(node, ""),
                 "синхронизация переписки: отметки прочтутся при следующем чтении");
  }
  return s->clock.issue(wall);
}

void chatsync_note_change(LinkNode& node, uint64_t at_ms) {
  ChatSyncState* s = chatsync_of(node);
  if (!s) return;
  uint64_t seen = s->changed_ms.load();
  while (seen < at_ms && !s->changed_ms.compare_exchange_weak(seen, at_ms)) {
  }
  s->wake.notify_one();
}

std::vector<std::string> chatsync_targets(LinkNode& node) {
  std::vector<std::string> out;
  for (auto& id : live_own_device_ids(node)) {
    if (!device_is_headless(node, id)) out.push_back(std::move(id));
  }
  return out;
}

bool chatsync_device_ok(LinkNode& node, std::string_view device_id) {
  std::lock_guard lock(node.status_mu);
  auto it = node.status.find(std::string(device_id));
  return it == node.status.end() || !it->second.checked_at || it->second.online;
}

bool chatsync_may_send(LinkNode& node) {
  return !node.env->headless() && !node.stealth_is_on() && vault_is_open(*node.vault);
}

Result<uint64_t> chatsync_mark_get(LinkNode& node, std::string_view device_id) {
  ChatSyncState* s = chatsync_of(node);
  if (!s) return 0;
  {
    std::lock_guard lock(s->marks_mu);
    if (s->marks) {
      auto it = s->marks->find(device_id);
      return it == s->marks->end() ? 0 : it->second;
    }
  }
  // Read outside the lock; a second reader that raced us finds the cache filled and
  // keeps it (the cache is the only source once loaded).
  Json doc = TRY(kv_get(node, kChatSyncDoc));
  std::map<std::string, uint64_t, std::less<>> read;
  for (auto& [id, mark] : chatsync_marks_read(doc)) read[id] = mark;
  uint64_t largest = 0;
  for (const auto& [id, mark] : read) largest = std::max(largest, mark);
  s->clock.seed(largest);
  std::lock_guard lock(s->marks_mu);
  if (!s->marks) s->marks = std::move(read);
  s->marks_loaded.store(true);
  auto it = s->marks->find(device_id);
  return it == s->marks->end() ? 0 : it->second;
}

void chatsync_mark_set(LinkNode& node, std::string_view device_id, uint64_t mark) {
  ChatSyncState* s = chatsync_of(node);
  if (!s) return;
  Json marks;
  {
    std::lock_guard lock(s->marks_mu);
    if (!s->marks) s->marks.emplace();
    (*s->marks)[std::string(device_id)] = mark;
    marks = marks_json(*s->marks);
  }
  drop_failure(*node.env, kv_put(node, kChatSyncDoc, Json{{"marks", std::move(marks)}}),
               "синхронизация переписки: в следующий раз отправится с прежней отметки");
}

Result<std::optional<SyncPlan>> chatsync_prepare(Link node, std::string device_id, uint64_t changed_ms) {
  auto mark = chatsync_mark_get(*node, device_id);
  if (!mark) return std::optional<SyncPlan>();
  if (*mark != 0 && changed_ms < *mark) return std::optional<SyncPlan>();
  ChatState* chat = chat_of(*node);
  if (!chat) return std::optional<SyncPlan>();
  SyncPlan plan;
  {
    // Every write stamps and stores under the chat lock: one stamped before t0 is
    // stored by the time the lock is ours, so the reading below sees it.
    std::lock_guard lock(chat->store_mu);
    plan.t0 = chatsync_now(*node);
  }
  plan.batches = TRY(collect(*node, *chat, *mark));
  return std::optional<SyncPlan>(std::move(plan));
}

asio::awaitable<void> chatsync_with_device(Link node, std::string device_id) {
  ChatSyncState* s = chatsync_of(*node);
  if (!s) co_return;
  // Every way in (the pass, a sync back, a kick's answer) stops here in stealth mode and
  // on a headless server; a closed Cloud fails the prepare step below, with its log line.
  if (node->env->headless() || node->stealth_is_on()) co_return;
  const uint64_t changed = s->changed_ms.load();
  Result<std::optional<SyncPlan>> prepared = fail(ErrorKind::kOther, "");
  try {
    prepared = co_await run_blocking(chatsync_prepare, node, device_id, changed);
  } catch (const asio::system_error&) {
    throw;  // cancelled with its task
  } catch (const std::exception& e) {
    sync_log(*node, fmt::format("синхронизация: {}", e.what()));
    co_return;
  }
  if (!prepared) {
    sync_log(*node, fmt::format("синхронизация: переписка не прочитана: {}", prepared.error().long_text()));
    co_return;
  }
  if (!*prepared) co_return;
  SyncPlan plan = std::move(**prepared);
  const std::string name = device_name_of(*node, device_id);
  const size_t count = chatsync_count_msgs(plan.batches);
  const MonoTime started = node->clock->mono_now();
  for (auto& batch : plan.batches) {
    const size_t entries = batch.size();
    Json req = {{"t", "chat_sync"}, {"chats", std::move(batch)}};
    auto answer = co_await own_device_request_within(node, device_id, std::move(req), kSyncRequestLimit);
    if (answer) continue;
    if (answer.error().is(ErrorKind::kTimeout)) {
      sync_log(*node, fmt::format("синхронизация: «{}» не ответило за {} с", name, kSyncRequestLimit.count()));
    } else if (is_old_version(answer.error())) {
      bool first = false;
      {
        std::lock_guard lock(s->old_mu);
        first = s->old_devices.insert(device_id).second;
      }
      if (first) sync_log(*node, fmt::format("синхронизация: у своего устройства «{}» старая версия — переписка туда не уходит", name));
    } else {
      sync_log(*node, fmt::format("синхронизация: «{}» ({} переписок): {}", name, entries, answer.error().long_text()));
    }
    co_return;
  }
  if (count != 0) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(node->clock->mono_now() - started);
    sync_log(*node, fmt::format("синхронизация: «{}» — {} сообщений за {} мс", name, count, took.count()));
  }
  co_await run_blocking(mark_set_job, node, device_id, plan.t0);
}

asio::awaitable<void> chatsync_task(std::weak_ptr<LinkNode> weak, std::shared_ptr<ChatSyncState> s) {
  const Executor here = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(s->exec_mu);
    s->executor = here;
  }
  // The executor is of the runtime this task runs on, which ends the task before it goes
  // (while the node may live on): it must not stay in the state after that.
  struct Forget {
    std::shared_ptr<ChatSyncState> s;
    ~Forget() {
      std::lock_guard lock(s->exec_mu);
      s->executor.reset();
    }
  } forget{s};
  {
    Link node = weak.lock();
    if (!node) co_return;
    // At least as late as every mark, so the first pass pushes what was written while this
    // device was off.
    s->changed_ms.store(std::max(s->changed_ms.load(), chatsync_now(*node)));
  }
  for (;;) {
    s->test_passes.fetch_add(1);
    {
      // The node is held only during a pass, so a waiting task never keeps it alive.
      Link node = weak.lock();
      if (!node) co_return;
      if (chatsync_may_send(*node)) {
        for (auto& id : chatsync_targets(*node)) {
          if (chatsync_device_ok(*node, id)) co_await chatsync_with_device(node, id);
        }
      }
    }
    s->test_idle.store(true);
    Status woke = co_await s->wake.wait_for(kSyncPeriod);
    s->test_idle.store(false);
    if (woke) co_await sleep_for(kSyncDebounce);
  }
}

void chatsync_kick(const Link& node) {
  ChatSyncState* s = chatsync_of(*node);
  if (!s || !chatsync_may_send(*node)) return;
  const MonoTime now = node->clock->mono_now();
  {
    std::lock_guard lock(s->kick_mu);
    if (s->kick_at && (now < *s->kick_at || now - *s->kick_at < kKickThrottle)) return;
    s->kick_at = now;
  }
  chatsync_note_change(*node, chatsync_now(*node));
  for (auto& id : chatsync_targets(*node)) spawn(sync_executor(*node), ask(node, std::move(id)), "chat sync ask");
}

void chatsync_reset_kick(LinkNode& node) {
  ChatSyncState* s = chatsync_of(node);
  if (!s) return;
  std::lock_guard lock(s->kick_mu);
  s->kick_at.reset();
}

void chatsync_device_task(const Link& node, std::string device_id) {
  spawn(sync_executor(*node), chatsync_with_device(node, std::move(device_id)), "chat sync device");
}

}  // namespace korvel
