// The upload of a file in Base64 pieces from the user interface, and the routing of the
// files the user picked in a dialog of the host.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/link/node.h"
#include "core/link/ui_events.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/service.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_manage/manage_internal.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/famcloud/famcloud.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr size_t kUploadIdMax = 32;
constexpr size_t kUploadNameMax = 150;
constexpr std::string_view kLinkStartingText = "связь ещё запускается — попробуйте через пару секунд";



Error system_error_of(int err) { return Error(ErrorKind::kIo, errno_text(err)); }

Status write_all(const fs::path& path, std::string_view bytes, bool truncate) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0600);
  if (fd < 0) return fail(system_error_of(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(system_error_of(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(system_error_of(errno));
  return {};
}

void remove_upload_dir(const fs::path& file) {
  std::error_code ec;
  fs::remove_all(file.parent_path(), ec);  // a cache folder left behind goes at the next start
}

asio::awaitable<void> upload_cloud_task(Link node, fs::path file, std::optional<std::string> target) {
  co_await cloud_save_task(node, file, target);
  remove_upload_dir(file);
}

asio::awaitable<void> upload_chat_task(Link node, fs::path file, std::string contact, Json meta) {
  Status sent = co_await send_into_chat(node, contact, file, meta);
  if (!sent) emit_error(*node, fmt::format("Файл не отправлен: {}", sent.error().long_text()));
  remove_upload_dir(file);
}

// The last piece's "text", "media", "duration" and "wave", each as it stands, null when
// absent.
Json upload_chat_meta(const Json& command) {
  Json meta = Json::object();
  for (const char* key : {"text", "media", "duration", "wave"}) {
    const Json* v = json::member_ptr(command, key);
    meta[key] = v ? *v : Json(nullptr);
  }
  return meta;
}

Error link_starting() { return Error(ErrorKind::kUnsupported, std::string(kLinkStartingText)); }

}  // namespace

// A picked file in the core's upload folder is the core's own copy: it goes once the upload
// was tried. Any other path came from outside and stays, wherever it lies.
asio::awaitable<void> put_picked(Link node, std::string cloud_id, std::string path) {
  const FamcloudApi* family = node->published<FamcloudApi>();
  Result<std::string> blob = fail(ErrorKind::kUnsupported, "{}", kFamilyCloudMissingText);
  if (family) blob = co_await family->put(node, cloud_id, path);
  remove_if_inside(path, upload_cache_dir(node->data_dir));
  if (blob) {
    emit_ui_event(*node, Json{{"type", "fc"}, {"kind", "put"}, {"id", cloud_id}, {"blob", *blob}});
  } else {
    emit_error(*node, fmt::format("Облако для Семьи: {}", blob.error().message()), "famcloud");
  }
}

std::string upload_id_of(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    if (out.size() == kUploadIdMax) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out.push_back(c);
  }
  return out;
}

std::string upload_file_name(std::string_view raw) {
  const std::string cut = utf8_cut(raw, kUploadNameMax);
  std::vector<char32_t> chars;
  for (size_t i = 0; i < cut.size();) {
    size_t len = 1;
    auto c = utf8_decode(cut, i, len);
    char32_t ch = c.value_or(0xFFFD);
    if (ch == '/' || ch == '\\' || ch == ':' || ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) ch = '_';
    chars.push_back(ch);
    i += len;
  }
  size_t b = 0, e = chars.size();
  while (b < e && is_unicode_space(chars[b])) ++b;
  while (e > b && is_unicode_space(chars[e - 1])) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) utf8_append(out, chars[i]);
  // "." and ".." would name the upload folder or its parent, not a file in it.
  if (out.empty() || out == "." || out == "..") return "file";
  return out;
}

Status cloud_upload_from_ui(ServiceState& state, const Json& command) {
  const std::string id = upload_id_of(json::text_or_empty(command, "id"));
  if (id.empty()) return fail(Error(ErrorKind::kInvalid, std::string(kUploadNoIdText)));
  const std::optional<uint64_t> offset = json::member_as<uint64_t>(command, "offset");
  std::string chunk;
  if (auto it = command.is_object() ? command.find("data") : command.end();
      command.is_object() && it != command.end() && it->is_string()) {
    auto decoded = base64_decode_text(it->get_ref<const std::string&>());
    if (!decoded) return fail(Error(ErrorKind::kInvalid, std::string(kUploadBrokenPieceText)));
    chunk = std::move(*decoded);
  }

  auto known = state.uploads.find(id);
  fs::path file;
  if (known == state.uploads.end()) {
    // A piece past the start of an upload this core never began (it restarted since):
    // saving it would make a file without its beginning.
    if (offset && *offset > 0) return fail(Error(ErrorKind::kInvalid, std::string(kUploadLostText)));
    const fs::path dir = upload_cache_dir(state.data_dir) / id;
    TRY(ensure_private_dir(dir));
    file = dir / upload_file_name(json::text_or_empty(command, "name"));
    TRY(write_all(file, chunk, true));
    state.uploads[id] = file;
  } else {
    file = known->second;
    if (offset) {
      std::error_code ec;
      const uint64_t have = fs::file_size(file, ec);
      if (ec || have != *offset) return fail(Error(ErrorKind::kInvalid, std::string(kUploadLostText)));
    }
    TRY(write_all(file, chunk, false));
  }

  if (json::member_as<bool>(command, "last").value_or(false) != true) return {};
  state.uploads.erase(id);
  // Without a started link the assembled file stays in its upload folder.
  Link node = link_node_of(service_link(state.link_slot));
  const std::string to = json::text_or_empty(command, "to");
  if (to.size() >= 5 && to.starts_with("chat:")) {
    if (!node) return fail(link_starting());
    start_command_task(state, "cloud_upload chat", [node, file, contact = to.substr(5), meta = upload_chat_meta(command)]() {
      return upload_chat_task(node, file, contact, meta);
    });
    return {};
  }
  const std::string name = file.filename().string();
  const std::string src = json::text_or_empty(command, "src");
  if (!src.empty()) {
    state.env->journal("fs", fmt::format("{} → Облако: «{}»", src, name), "с этого компьютера");
  } else {
    state.env->journal("cloud", fmt::format("Сохранить в Облако: «{}»", name), "из браузера");
  }
  if (!node) return fail(link_starting());
  std::optional<std::string> target;
  if (auto t = json::member_as<std::string>(command, "target"); t && !t->empty()) target = *t;
  start_command_task(state, "cloud_upload", [node, file, target]() { return upload_cloud_task(node, file, target); });
  return {};
}

}  // namespace korvel
