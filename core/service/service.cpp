#include "core/service/service.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/diag.h"
#include "core/service/dispatch.h"
#include "core/journal.h"
#include "core/service/service_helpers.h"
#include "core/vault.h"
#include "core/watchdog.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr size_t kMaxNameChars = 40;
constexpr size_t kMaxStateFileBytes = 1 << 20;

// A small JSON state file of the link, or nothing when it is missing or unreadable; the
// link itself reports broken files when it loads them.
std::optional<Json> read_state_file(const fs::path& path) {
  auto text = read_file(path, kMaxStateFileBytes);
  if (!text) return std::nullopt;
  json::ReadOptions options;
  options.duplicates = json::DuplicateKeys::kLaterWins;
  auto parsed = json::parse(*text, options);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

bool true_at(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::optional<fs::path> home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return fs::path(v);
  }
  return std::nullopt;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

asio::awaitable<void> service_link_start(LinkStarter starter, LinkStartArgs args, SharedLinkSlot slot,
                                         LinkRetryPolicy retry, std::shared_ptr<Environment> env) {
  if (!starter) {
    env->log(
        fmt::format("link: не запущен: {:#}", Error(ErrorKind::kUnsupported, "узел связи не входит в эту сборку")));
    co_return;
  }
  SharedSink output = args.output;
  std::chrono::milliseconds pause = retry.first;
  for (;;) {
    auto node = co_await starter(args);
    if (node) {
      slot->set(std::move(*node));
      co_return;
    }
    const std::string cause = fmt::format("{:#}", node.error());
    const std::string text = fmt::format("Связь не запустилась: {}", cause);
    env->log(fmt::format("link: не запущен: {}; новая попытка через {} мс", cause, pause.count()));
    // The journal gets a cause once, not once per try; the event goes out every time, so
    // that a window that came later sees it too.
    if (slot->failure() != text) env->journal("error", text, "");
    slot->set_failure(text);
    service_emit(output, Json{{"type", "error"}, {"text", text}});
    co_await sleep_for(pause);
    pause = std::min(pause * 2, retry.longest);
  }
}

struct CoreThreadParts {
  std::unique_ptr<Runtime> runtime;
  ServiceState state;
  std::shared_ptr<ServiceQueues> queues;
  LinkStartArgs link_args;
  LinkStarter starter;
  std::shared_ptr<CoreStopSignal> stopped;
};

void core_thread_main(std::unique_ptr<CoreThreadParts> parts) {
  pthread_setname_np(pthread_self(), "korvel-core");
  std::unique_ptr<Runtime> runtime = std::move(parts->runtime);
  std::shared_ptr<CoreStopSignal> stopped = parts->stopped;
  try {
    service_loop(parts->state, *parts->queues, std::move(parts->link_args), parts->starter);
  } catch (const std::exception& e) {
    parts->state.env->log(fmt::format("ядро: цикл службы прерван: {}", e.what()));
  }
  parts->queues->close_receivers();
  // The state (the store connection, the executor) goes before the runtime it refers to.
  parts.reset();
  runtime->shutdown();
  runtime.reset();
  stopped->set();
}

// Removes what writers killed mid-write left (remove_atomic_leftovers) in the data directory
// and in the local Cloud's folders; the names removed, relative to the data directory.
std::vector<std::string> remove_writer_leftovers(const fs::path& data_dir) {
  std::vector<std::string> removed;
  const fs::path vault = vault_root(fs::path());  // relative to the data directory
  for (const fs::path& folder : {fs::path(), vault, vault / "docs"}) {
    for (const std::string& name : remove_atomic_leftovers(data_dir / folder)) {
      removed.push_back(path_to_text(folder / name));
    }
  }
  return removed;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Link slot and name cell

std::shared_ptr<LinkControl> LinkSlot::get() const {
  std::lock_guard lock(mu_);
  return node_;
}

void LinkSlot::set(std::shared_ptr<LinkControl> node) {
  std::shared_ptr<LinkControl> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(node_, std::move(node));
    failure_.reset();
  }
  // `old` is released here, outside the lock.
}

std::optional<std::string> LinkSlot::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void LinkSlot::set_failure(std::string text) {
  std::lock_guard lock(mu_);
  failure_ = std::move(text);
}

std::string NameCell::get() const {
  std::lock_guard lock(mu_);
  return name_;
}

void NameCell::set(std::string name) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
}

// ---------------------------------------------------------------------------------------
// Queues

// The pending count is apart from the token: queued texts keep it, not the sender.
struct QueueSender::Token {
  std::shared_ptr<ServiceQueues> queues;
  ServiceQueues::Which which;
  std::shared_ptr<SenderCount> pending = std::make_shared<SenderCount>();
  ~Token() { queues->sender_gone(which); }
};

bool QueueSender::send(std::string text) const {
  if (!token_) return false;
  auto& q = *token_->queues;
  {
    std::lock_guard lock(q.mu_);
    if (q.receivers_closed_) return false;
    const bool command = token_->which == ServiceQueues::Which::kCommand;
    (command ? q.command_bytes_ : q.name_bytes_) += text.size();
    token_->pending->pending.texts += 1;
    token_->pending->pending.bytes += text.size();
    (command ? q.commands_ : q.names_).push_back({std::move(text), token_->pending});
  }
  q.cv_.notify_one();
  return true;
}

size_t QueueSender::queued_bytes() const {
  if (!token_) return 0;
  auto& q = *token_->queues;
  std::lock_guard lock(q.mu_);
  return token_->which == ServiceQueues::Which::kCommand ? q.command_bytes_ : q.name_bytes_;
}

SenderPending QueueSender::own_pending() const {
  if (!token_) return {};
  std::lock_guard lock(token_->queues->mu_);
  return token_->pending->pending;
}

void QueueSender::on_done(std::function<void()> done) const {
  if (!token_) return;
  std::lock_guard lock(token_->queues->mu_);
  token_->pending->done = std::move(done);
}

QueueSender QueueSender::another() const {
  if (!token_) return {};
  return token_->queues->sender(token_->which);
}

namespace {

void pending_less(SenderPending& pending, size_t bytes) {
  pending.texts -= std::min<size_t>(1, pending.texts);
  pending.bytes -= std::min(bytes, pending.bytes);
}

}  // namespace

void ServiceQueues::command_done(const Item& item) {
  std::function<void()> done;
  {
    std::lock_guard lock(mu_);
    command_bytes_ -= std::min(item.bytes, command_bytes_);
    if (item.sender) {
      pending_less(item.sender->pending, item.bytes);
      done = item.sender->done;
    }
  }
  if (done) done();
}

std::shared_ptr<ServiceQueues> ServiceQueues::create() {
  std::shared_ptr<ServiceQueues> q(new ServiceQueues());
  q->rng_ ^= std::random_device{}();
  return q;
}

QueueSender ServiceQueues::sender(Which which) {
  {
    std::lock_guard lock(mu_);
    ++(which == Which::kCommand ? command_senders_ : name_senders_);
  }
  return QueueSender(std::shared_ptr<QueueSender::Token>(new QueueSender::Token{shared_from_this(), which}));
}

CommandSender ServiceQueues::command_sender() { return sender(Which::kCommand); }

NameSender ServiceQueues::name_sender() { return sender(Which::kName); }

void ServiceQueues::sender_gone(Which which) {
  {
    std::lock_guard lock(mu_);
    (which == Which::kCommand ? command_senders_ : name_senders_) -= 1;
  }
  cv_.notify_one();
}

std::optional<ServiceQueues::Item> ServiceQueues::next() {
  std::unique_lock lock(mu_);
  for (;;) {
    bool has_command = !commands_.empty();
    bool has_name = !names_.empty();
    if (!has_command && command_senders_ == 0) return std::nullopt;
    if (has_command || has_name) {
      bool take_command = has_command;
      if (has_command && has_name) {
        // xorshift64: a fair coin per pass, so neither queue starves the other.
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 7;
        rng_ ^= rng_ << 17;
        take_command = (rng_ >> 32) & 1;
      }
      auto& from = take_command ? commands_ : names_;
      Queued queued = std::move(from.front());
      from.pop_front();
      const size_t bytes = queued.text.size();
      Item item{take_command ? Which::kCommand : Which::kName, std::move(queued.text), bytes, std::move(queued.sender)};
      if (!take_command) {
        name_bytes_ -= bytes;
        if (item.sender) pending_less(item.sender->pending, bytes);
      }
      return item;
    }
    cv_.wait(lock);
  }
}

void ServiceQueues::close_receivers() {
  std::deque<Queued> dropped_commands, dropped_names;
  {
    std::lock_guard lock(mu_);
    receivers_closed_ = true;
    dropped_commands.swap(commands_);
    command_bytes_ = name_bytes_ = 0;
    dropped_names.swap(names_);
    for (auto* dropped : {&dropped_commands, &dropped_names}) {
      for (const Queued& q : *dropped) {
        if (q.sender) pending_less(q.sender->pending, q.text.size());
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Service operations

PersistedGates read_persisted_gates(const fs::path& data_dir) {
  PersistedGates out;
  if (auto sec = read_state_file(data_dir / "link_sec.json")) {
    auto st = sec->find("stealth");
    out.stealth = st != sec->end() && st->is_object();
    // The link reckons the browser locked also when a PIN is set, stealth mode is off and
    // the local Cloud exists but is closed; before the link starts the Cloud is closed.
    auto pin = sec->find("pin_hash");
    bool pin_set = pin != sec->end() && pin->is_string() && !pin->get_ref<const std::string&>().empty();
    std::error_code ec;
    bool vault_exists = fs::is_regular_file(vault_root(data_dir) / "key.json", ec);
    out.locked = true_at(*sec, "locked") || (pin_set && !out.stealth && vault_exists);
  }
  if (auto lock = read_state_file(data_dir / "link_lock.json")) {
    out.locked = out.locked || true_at(*lock, "locked");
    out.stealth = out.stealth || true_at(*lock, "stealth");
  }
  return out;
}

void service_emit(const SharedSink& output, const Json& event) {
  if (!output || !*output) return;
  (*output)(json::dump_compact(event));
}

std::shared_ptr<LinkControl> service_link(const SharedLinkSlot& slot) {
  return slot ? slot->get() : nullptr;
}

std::function<void(std::shared_ptr<LinkControl>)> link_publisher(SharedLinkSlot slot) {
  return [slot = std::move(slot)](std::shared_ptr<LinkControl> node) { slot->set(std::move(node)); };
}

void service_name_set(ServiceState& state) {
  if (state.name_cell) state.name_cell->set(state.device_name);
}

Json state_event(const ServiceState& state) {
  return Json{{"type", "state"},
              {"device_name", state.device_name},
              {"platform", kStatePlatform},
              {"version", kCoreVersion},
              {"browser_version", state.browser_version}};
}

void emit_state(ServiceState& state) {
  service_name_set(state);
  if (auto link = service_link(state.link_slot)) link->refresh_own_record();
  service_emit(state.output, state_event(state));
}

void service_set_device_name(ServiceState& state, std::string_view name) {
  std::string clean = utf8_sanitize(name);
  std::string trimmed(trim_unicode_space(clean));
  size_t chars = utf8_count(trimmed);
  Status result;
  if (chars < 1 || chars > kMaxNameChars) {
    result = fail(ErrorKind::kInvalid, "имя устройства: от 1 до 40 символов");
  } else {
    result = store_put(state.store, "device_name", trimmed);
  }
  if (!result) {
    service_emit(state.output, Json{{"type", "error"}, {"text", result.error().message()}});
    return;
  }
  state.device_name = std::move(trimmed);
  emit_state(state);
}

void CoreStopSignal::set() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool CoreStopSignal::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return stopped_; });
}

DefaultFolders default_folders(const fs::path& data_dir, const ClientConfig& config) {
  DefaultFolders out;
  std::optional<fs::path> home = home_folder();
  std::optional<fs::path> downloads;
  if (home) downloads = *home / "Downloads";

  if (config.recv_dir && !config.recv_dir->empty()) {
    out.recv_dir = *config.recv_dir;
  } else if (downloads && is_dir(*downloads)) {
    out.recv_dir = *downloads / "Korvel";
  } else {
    out.recv_dir = data_dir / "received";
  }

  if (config.cloud_dir && !config.cloud_dir->empty()) {
    out.cloud_dir = *config.cloud_dir;
  } else if (home && is_dir(*home)) {
    out.cloud_dir = *home / "Korvel" / "Облако";
  } else {
    out.cloud_dir = data_dir / "cloud";
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Service loop and core start

void service_loop(ServiceState& state, ServiceQueues& queues, LinkStartArgs link_args,
                  const LinkStarter& starter) {
  link_args.publish = link_publisher(state.link_slot);
  spawn(state.tasks,
        service_link_start(starter, std::move(link_args), state.link_slot, state.link_retry, state.env),
        "link start");
  service_name_set(state);
  while (auto item = queues.next()) {
    if (item->from == ServiceQueues::Which::kCommand) {
      // The command counts as queued until its memory is given back, so that a sender
      // held back by the queue's bound never adds a second long command beside it.
      service_dispatch(state, std::move(item->text));
      queues.command_done(*item);
    } else {
      service_set_device_name(state, item->text);
    }
  }
}

Result<CoreHandle> core_start(CoreArgs args, SharedSink output, std::shared_ptr<KeyStore> key_store,
                              std::shared_ptr<PlatformService> platform_service,
                              CoreOptions options) {
  diag_init();

  // A row given twice is a fault of the build's composition: nothing starts.
  auto index = CommandIndex::build(options.command_rows, options.command_prefixes);
  if (!index) return fail(std::move(index).error().wrap("таблица команд"));

  std::error_code ignored;
  fs::remove_all(args.data_dir / "cache" / "open", ignored);
  fs::remove_all(args.data_dir / "cache" / "tarni-send", ignored);

  // The store creates a missing data directory later; made here already, the first run's
  // start entry is not lost. A failure shows again when the store opens.
  (void)ensure_private_dir(args.data_dir);
  std::shared_ptr<Environment> env = options.env ? options.env : std::make_shared<ProcessEnvironment>();
  // Only the core that holds the directory's lock starts here, and a writer whose process
  // still runs keeps its file.
  for (const std::string& name : remove_writer_leftovers(args.data_dir)) {
    env->log(fmt::format("ядро: удалён временный файл прерванной записи: {}", name));
  }
  journal_init(args.data_dir);
  env->journal("app", fmt::format("Запуск {}", kProductName),
               fmt::format("{} {}, {}", kProductName, kCoreVersion, args.platform));

  RuntimeOptions rt_options;
  rt_options.workers = 4;
  rt_options.clock = options.clock ? options.clock : env->clock();
  auto runtime = TRY(Runtime::create(std::move(rt_options)));

  env->watchdog_start(*runtime, args.data_dir);

  auto queues = ServiceQueues::create();
  CommandSender commands = queues->command_sender();
  NameSender names = queues->name_sender();

  auto parts = std::make_unique<CoreThreadParts>();
  ServiceState& state = parts->state;
  // A store that does not open (a damaged file, a key that does not fit) is left as it
  // is: the start fails with its text, after the start entry reached the journal.
  state.store = TRY(store_open(args.data_dir, env.get()));
  auto saved = TRY(store_get(state.store, "device_name"));

  state.data_dir = args.data_dir;
  state.env = env;
  state.device_name = saved && !saved->empty() ? *saved : args.platform;
  state.output = output;
  state.link_slot = std::make_shared<LinkSlot>();
  state.name_cell = std::make_shared<NameCell>();
  state.tasks = runtime->executor();
  state.persisted = read_persisted_gates(args.data_dir);
  state.link_wait = options.link_wait;
  state.link_retry = options.link_retry;
  state.commands = std::make_shared<const CommandIndex>(std::move(*index));

  DefaultFolders folders = default_folders(args.data_dir, args.config);
  parts->link_args = LinkStartArgs{args.data_dir,
                                   folders.recv_dir,
                                   folders.cloud_dir,
                                   std::move(key_store),
                                   std::move(platform_service),
                                   {},
                                   state.name_cell,
                                   std::move(names),
                                   output,
                                   env};
  parts->starter = std::move(options.link_starter);
  parts->queues = queues;
  parts->stopped = std::make_shared<CoreStopSignal>();

  CoreHandle handle{std::move(commands), state.link_slot, parts->stopped};
  parts->runtime = std::move(runtime);
  try {
    std::thread(core_thread_main, std::move(parts)).detach();
  } catch (const std::system_error& e) {
    // The thread never took the parts: they (the runtime among them) go with this frame.
    return fail(Error::from_errno(e.code().value(), "не запустить поток korvel-core"));
  }
  return handle;
}

}  // namespace korvel
