// The postman's thread and runtime, its main task, the queue check and the kick.
#include <pthread.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/exit_wait.h"
#include "core/link/comm_log.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/version.h"
#include "features/chat/chat.h"
#include "features/delivery/postman_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Ends once the node is gone (or at once when it already is).
asio::awaitable<void> postman_main(std::weak_ptr<LinkNode> weak) {
  co_await sleep_for(kPmFirstCheck);
  {
    Link node = weak.lock();
    if (!node) co_return;
    postman_announce_online(node, "запуск");
    if (const auto* sync = node->published<PostmanChatSyncApi>()) {
      postman_spawn(*node, sync->task(node), "chat sync");
    } else {
      postman_seam_missing(*node, "синхронизация переписок");
    }
    if (const auto* presence = node->published<PostmanPresenceApi>()) {
      postman_spawn(*node, presence->announce_task(node), "presence announce");
    } else {
      postman_seam_missing(*node, "статус для контактов");
    }
  }
  for (uint64_t tick = 0;; ++tick) {
    {
      Link node = weak.lock();
      if (!node) co_return;
      co_await postman_check_queue(node);
      if (const auto* boxes = node->published<PostmanBoxesApi>()) {
        co_await run_blocking([](Link n, const PostmanBoxesApi* b) { b->expire(*n); }, node, boxes);
      }
      if (tick % 60 == 0) {
        if (const auto* files = node->published<PostmanFilesApi>()) {
          co_await run_blocking([](Link n, const PostmanFilesApi* f) { f->out_purge(*n); }, node, files);
        }
      }
    }
    co_await sleep_for(kPmTick);
  }
}

void thread_main(ExitWait exit_wait, std::weak_ptr<LinkNode> weak, std::shared_ptr<PostmanRuntimeBox> box,
                 std::shared_ptr<Clock> clock) {
  // Released last, once the runtime below is gone: when the node's last owner was one of
  // the runtime's own workers, nobody joined this thread, and process exit waits for it.
  ExitWait held = std::move(exit_wait);
  RuntimeOptions options;
  options.workers = 2;
  options.blocking_threads = 4;
  options.clock = std::move(clock);
  options.worker_name = "korvel-pm-rt";
  options.blocking_name = "korvel-pm-blk";
  auto rt = Runtime::create(std::move(options));
  auto finished = [&box] {
    std::lock_guard lock(box->mu);
    box->rt = nullptr;
    box->done = true;
    box->cv.notify_all();
  };
  if (!rt) {
    if (Link node = weak.lock()) node->env->log(fmt::format("chat: «Почтальон» не запущен: {:#}", rt.error()));
    finished();
    return;
  }
  {
    std::lock_guard lock(box->mu);
    if (!box->executor) box->executor = (*rt)->executor();
    box->rt = rt->get();
  }
  if (Link node = weak.lock()) {
    comm_log(*node, fmt::format("старт: «Почтальон» {} запущен", kCoreVersion));
    spawn((*rt)->executor(), postman_main(weak), "postman main");
  }
  {
    std::unique_lock lock(box->mu);
    box->cv.wait(lock, [&] { return box->stop; });
    box->executor.reset();
  }
  (*rt)->shutdown();
  finished();
}

// Tells the thread to shut the postman's runtime down and, when `wait`, waits for that, at
// most 10 s; not on the runtime's own workers, which the shutdown joins. A caller on its
// blocking pool waits out the bound instead.
void stop_postman(PostmanRuntimeBox& box, bool wait) {
  std::unique_lock lock(box.mu);
  box.stop = true;
  box.cv.notify_all();
  if (wait && !(box.rt && box.rt->on_worker())) {
    box.cv.wait_for(lock, std::chrono::seconds(10), [&] { return box.done; });
  }
}

// Stops the postman when its frame goes, also a frame dropped before it ran.
struct PostmanStopper {
  std::shared_ptr<PostmanRuntimeBox> box;
  explicit PostmanStopper(std::shared_ptr<PostmanRuntimeBox> b) : box(std::move(b)) {}
  PostmanStopper(PostmanStopper&& other) noexcept : box(std::move(other.box)) {}
  PostmanStopper(const PostmanStopper&) = delete;
  PostmanStopper& operator=(const PostmanStopper&) = delete;
  ~PostmanStopper() {
    if (box) stop_postman(*box, true);
  }
};

// A task of the node's runtime that ends only when that runtime cancels it at shutdown, and
// then ends the postman's runtime before its own goes on: the postman's passes hold the node
// and spawn onto the node's executor, whose context must outlive them.
asio::awaitable<void> postman_watch(PostmanStopper stopper) {
  Notify never;
  co_await never.wait();
  (void)stopper;
}

}  // namespace

PostmanState::PostmanState() = default;

PostmanState::~PostmanState() {
  // Waits for the runtime to end, so no pass outlives its node (at process exit it ran on
  // destroyed statics).
  stop_postman(*box, started.load());
}

PostmanState* postman_state(LinkNode& node) { return node.feature_if<PostmanState>(); }

void postman_start(const Link& node) {
  PostmanState* st = postman_state(*node);
  if (!st || st->started.exchange(true)) return;
  try {
    std::thread t(thread_main, ExitWait(), std::weak_ptr<LinkNode>(node), st->box, node->clock);
    pthread_setname_np(t.native_handle(), "korvel-postman");
    t.detach();
    spawn(node->executor, postman_watch(PostmanStopper(st->box)), "postman watch");
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(st->box->mu);
      st->box->done = true;
    }
    node->env->log(fmt::format("chat: поток «Почтальона» не создан: {}", e.what()));
  }
}

Executor postman_executor(LinkNode& node) {
  if (PostmanState* st = postman_state(node)) {
    std::lock_guard lock(st->box->mu);
    if (st->box->executor) return *st->box->executor;
  }
  return node.executor;
}

void postman_spawn(LinkNode& node, asio::awaitable<void> task, std::string name) {
  spawn(postman_executor(node), std::move(task), std::move(name));
}

void postman_seam_missing(LinkNode& node, std::string_view what) {
  PostmanState* st = postman_state(node);
  if (!st) return;
  {
    std::lock_guard lock(st->missing_mu);
    if (!st->missing.emplace(what).second) return;
  }
  node.env->log(fmt::format("chat: {} — ещё нет в этой сборке", what));
}

bool postman_cloud_open(LinkNode& node) { return node.vault && vault_is_open(*node.vault); }

asio::awaitable<void> postman_check_queue(Link node) {
  ChatState* chat = chat_of(*node);
  if (!chat || !postman_cloud_open(*node)) co_return;
  std::vector<std::string> contacts =
      co_await run_blocking([](Link n) { return outbox_queued_contacts(*chat_of(*n)); }, node);
  for (const std::string& c : contacts) postman_kick(*node, c, "проверка очереди", false);
}

void postman_kick(LinkNode& node, std::string_view contact, std::string_view reason, bool now) {
  PostmanState* st = postman_state(node);
  if (!st || contact.empty()) return;
  std::shared_ptr<Notify> kick;
  {
    std::lock_guard lock(st->kicks_mu);
    auto it = st->kicks.find(contact);
    if (it == st->kicks.end()) it = st->kicks.emplace(std::string(contact), std::make_shared<Notify>()).first;
    kick = it->second;
  }
  if (now) kick->notify_one();
  {
    std::lock_guard lock(st->running_mu);
    if (!st->running.emplace(contact).second) return;
  }
  comm_log(node, fmt::format("{}: доставка — старт ({})", short_id(contact), reason));
  postman_spawn(node, postman_deliver_loop(node.weak_from_this(), std::string(contact), std::move(kick)),
                "postman delivery");
}

}  // namespace korvel
