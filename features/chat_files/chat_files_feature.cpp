// The feature as the host lists it: the file commands of the chat window, the protocol
// "korvel/chatfile/1", and what it lends the chat, the postman and the features that
// send files into a chat.
#include <sys/statvfs.h>

#include <fmt/format.h>

#include "base/runtime.h"
#include "core/link/node.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "features/chat/chat.h"
#include "features/chat/chat_ports.h"
#include "features/chat_files/chat_files.h"
#include "features/chat_files/chat_files_internal.h"
#include "features/delivery/delivery.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// `id` is the contact whose conversation holds the message and `msg` the message id; the handlers
// pass them on in that order, and since both are plain strings a swap would still compile.
struct MsgArgs {
  std::string id, msg;
  static constexpr auto fields() { return std::tuple{arg::text("id", &MsgArgs::id), arg::text("msg", &MsgArgs::msg)}; }
};
// `fix` stays a raw JSON value here, so its type is checked in cmd_file_data and not while the
// arguments are read.
struct DataArgs {
  std::string id, msg;
  Json fix;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &DataArgs::id), arg::text("msg", &DataArgs::msg), arg::value("fix", &DataArgs::fix)};
  }
};
struct SendCloudArgs {
  std::string id, device, name;
  static constexpr auto fields() {
    return std::tuple{arg::text("id", &SendCloudArgs::id), arg::text("device", &SendCloudArgs::device),
                      arg::text("name", &SendCloudArgs::name)};
  }
};

// No command task is needed here: chatfile_start_download starts its own and does nothing when one
// already runs for the message, so repeated clicks are harmless. Success means the request was
// accepted, not that the file arrived.
Status cmd_file_get(CommandCall& call, const MsgArgs& a) {
  Link node = TRY(command_node(call));
  chatfile_start_download(node, a.id, a.msg);
  return {};
}

Status cmd_file_data(CommandCall& call, const DataArgs& a) {
  Link node = TRY(command_node(call));
  // Only a JSON true switches it on; 1, "true" and null all count as false. The type test must
  // come first, because get<bool>() throws on any other type.
  const bool fix = a.fix.is_boolean() && a.fix.get<bool>();
  // The arguments are captured by value because `a` is only a reference belonging to this call,
  // while the task may run after the handler has returned.
  start_command_task(call.state, "comm_file_data",
                     [node, id = a.id, msg = a.msg, fix]() { return chatfile_data_task(node, id, msg, fix); });
  return {};
}

Status cmd_file_play(CommandCall& call, const MsgArgs& a) {
  Link node = TRY(command_node(call));
  start_command_task(call.state, "comm_file_play",
                     [node, id = a.id, msg = a.msg]() { return chatfile_play_task(node, id, msg); });
  return {};
}

Status cmd_file_open(CommandCall& call, const MsgArgs& a) {
  Link node = TRY(command_node(call));
  start_command_task(call.state, "comm_file_open",
                     [node, id = a.id, msg = a.msg]() { return chatfile_open_task(node, id, msg); });
  return {};
}

Status cmd_send_cloud(CommandCall& call, const SendCloudArgs& a) {
  Link node = TRY(command_node(call));
  start_command_task(call.state, "comm_send_cloud", [node, id = a.id, device = a.device, name = a.name]() {
    return chatfile_send_cloud_task(node, id, device, name);
  });
  return {};
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {
      typed_row<SendCloudArgs, cmd_send_cloud>("comm_send_cloud", kBoth, kShort),
      typed_row<MsgArgs, cmd_file_get>("comm_file_get", kBoth, kShort),
      typed_row<MsgArgs, cmd_file_open>("comm_file_open", kBoth, kShort),
      typed_row<MsgArgs, cmd_file_play>("comm_file_play", kBoth, kShort),
      typed_row<DataArgs, cmd_file_data>("comm_file_data", kBoth, kShort),
  };
}

// Free bytes of the file system holding `dir` (or its nearest existing parent).
std::optional<uint64_t> free_bytes(fs::path dir) {
  struct statvfs st {};
  // The download folder may not exist yet, so each failed statvfs moves one level up until an
  // existing folder answers for the same disk.
  while (!dir.empty()) {
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize; the cast makes
    // the multiplication 64-bit.
    if (::statvfs(dir.c_str(), &st) == 0) return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    // The root is its own parent, so without this test a failure there would loop forever. A
    // relative path ends as an empty one instead.
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

// An automatic download starts only while the disk keeps the file and a margin free;
// otherwise the message says why and waits for «Скачать».
void autostart_job(Link node, std::string contact, Json message) {
  const std::string id = chatfiles::text_or_empty(message, "id");
  // The id becomes part of a file name below, so it is checked before any path is built. The
  // user's own outgoing messages have nothing to download.
  if (!chatfiles::id_names_file(id) || chatfiles::flag_true(message, "out")) return;
  ChatFilesState* st = chat_files_state(*node);
  // A message without a usable size counts as 0 bytes, which leaves just the margin to be checked.
  const uint64_t size = chatfiles::unsigned_or(message, "size", 0);
  const uint64_t spare = st ? st->auto_spare : kAutoDownloadSpare;
  const auto free = free_bytes(chatfile_part_path(*node, id).parent_path());
  // With the default margin of 1024 MiB, a 100 MiB file needs 1124 MiB free, and exactly that much
  // is enough. Bytes already in a partial file are not deducted. When the free space is unknown
  // the download goes ahead.
  if (free && *free < size + spare) {
    // The file size is rounded up to whole MiB, so 1 byte shows as 1 and 1048577 bytes as 2; the
    // margin is rounded down.
    const std::string text = fmt::format(
        "мало места на диске: файлу нужно {} МБ и ещё {} МБ свободными — освободите место и нажмите «Скачать»",
        (size + (1 << 20) - 1) >> 20, spare >> 20);
    if (ChatState* chat = chat_of(*node)) chat_update_file_state(*chat, contact, id, Json{{"state", "error"}, {"error", text}});
    return;
  }
  chatfile_start_download(node, contact, id);
}

// What a killed run left: partial files set aside and half-written Cloud files.
void sweep_job(Link node, fs::file_time_type started) {
  chatfile_drop_set_aside(chatfile_in_dir(*node));
  // A node without a vault has no Cloud folder to sweep.
  if (node->vault) chatfile_sweep_half_written(node->vault->root() / "files", started, *node->env);
}

class FilesForChat final : public ChatFilesApi {
 public:
  fs::path out_dir(LinkNode& node) const override { return chatfile_out_dir(node); }
  Result<Json> attachment_record(std::string_view id, uint64_t ts, const Json& msg) const override {
    return chat_attachment_record(id, ts, msg);
  }
  // Called while the message is stored (on the blocking pool or a worker): the disk check
  // and the start run apart.
  void autostart(LinkNode& node, std::string_view contact, const Json& message) const override {
    // The shared pointer keeps the node alive until the job ends, and the contact is copied below
    // because its view may not outlast this call.
    Link link = node.shared_from_this();
    spawn(node.executor, run_blocking(autostart_job, link, std::string(contact), message), "chatfile autostart");
  }
};

class FilesForPostman final : public PostmanFilesApi {
 public:
  // The purge runs directly on the calling thread and blocks it, so the caller must be where
  // blocking is allowed.
  void out_purge(LinkNode& node) const override {
    chatfile_out_purge(chatfile_out_dir(node), node.clock->wall_now());
  }
  // This path skips the disk space check, which is made only in autostart_job.
  void start_download(LinkNode& node, std::string_view contact, std::string_view msg_id) const override {
    chatfile_start_download(node.shared_from_this(), std::string(contact), std::string(msg_id));
  }
};

class FilesSender final : public ChatFilesSendApi {
 public:
  asio::awaitable<Status> send(Link node, std::string contact, fs::path source, Json options) const override {
    co_return co_await chatfile_send(std::move(node), std::move(contact), std::move(source), std::move(options));
  }
};

class ChatFilesFeature final : public Feature {
 public:
  std::string_view name() const override { return "chat_files"; }
  std::span<const CommandRow> command_rows() const override { return chat_files_command_rows(); }
  Status attach(FeatureSetup& setup) const override {
    setup.add_state(std::make_shared<ChatFilesState>());
    setup.publish<ChatFilesApi>(std::make_shared<FilesForChat>());
    setup.publish<PostmanFilesApi>(std::make_shared<FilesForPostman>());
    setup.publish<ChatFilesSendApi>(std::make_shared<FilesSender>());
    setup.add_protocol(FeatureProtocol{std::string(kChatFileAlpn), true, make_chat_file_handler});
    // Whatever a killed run left half-written in the Cloud predates this start.
    const auto started = fs::file_time_type::clock::now();
    // The start time is captured rather than read inside the sweep, which runs on the pool while
    // new downloads may already be writing; a later time would make their files look like
    // leftovers.
    setup.on_start([started](const Link& node) {
      spawn(node->executor, run_blocking(sweep_job, node, started), "chatfile sweep");
    });
    return {};
  }
};

}  // namespace

ChatFilesState* chat_files_state(LinkNode& node) { return node.feature_if<ChatFilesState>(); }

std::span<const CommandRow> chat_files_command_rows() {
  // The rows are built once, on first use, and live until the program ends, so the returned span
  // stays valid; a plain local vector would leave it dangling.
  static const std::vector<CommandRow> rows = build_rows();
  return rows;
}

std::shared_ptr<const Feature> chat_files_feature() { return std::make_shared<ChatFilesFeature>(); }

}  // namespace korvel
