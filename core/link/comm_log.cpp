/*
 * Turns an event of the messenger into one line of text and appends it to a file that rotates by
 * size. comm_log leads the way: it escapes the text, echoes it to the diagnostic log, puts the
 * local time in front and hands the line to CommLogFile, whose mutex covers rotation, opening and
 * writing. The label functions only build wording for such lines from a contact's JSON and touch
 * no node state.
 */
#include "core/link/comm_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/link/device_names.h"
#include "core/link/node.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// A write may take only part of the bytes, so the rest is offered again; false can therefore mean
// that a part has already been written.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Null stands for a non-object, a missing key and a value of another type alike, so callers can
// read peer-supplied JSON without exceptions.
const Json* string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

std::string device_origin(const Json& contact, std::string_view device_id) {
  const Json* devices = contact.is_object() && contact.contains("devices") ? &contact["devices"] : nullptr;
  if (!devices || !devices->is_array()) return "из QR";
  for (const Json& d : *devices) {
    const Json* id = string_member(d, "id");
    if (!id || id->get_ref<const std::string&>() != device_id) continue;
    const Json* app = string_member(d, "app");
    if (app && *app == "veko") return "Veko";
    if (app && *app == "mirel") {
      // The id matched above, so d is an object here; the key is checked first because a const
      // lookup of a missing key is undefined.
      const Json* wake = d.contains("wake") ? &d["wake"] : nullptr;
      return wake && string_member(*wake, "id") ? "Mirel (push есть)" : "Mirel (push нет)";
    }
    return "из Семьи";
  }
  return "из QR";
}

}  // namespace

CommLogFile::~CommLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void CommLogFile::append(const std::filesystem::path& dir, std::string_view line) {
  std::lock_guard lock(mu_);
  // Exactly 2 MiB still fits; the first line after the count passes it goes to a new file.
  if (fd_ >= 0 && written_ > kCommLogRotateBytes) {
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    // A failed rename leaves the old file in place; the next line tries again.
    std::filesystem::rename(dir / kCommLogName, dir / kCommLogOldName, ec);
  }
  if (fd_ < 0) {
    fd_ = ::open((dir / kCommLogName).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    struct stat st {};
    // Counting starts from the size found on disk, since the file is opened for appending and may
    // hold earlier lines.
    written_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  if (write_all(fd_, line)) written_ += line.size();
}

std::string comm_log_stamp(int64_t unix_ms) {
  // Rounds down for times before 1970 too, so the milliseconds stay within 0 to 999: -1 gives
  // second -1 and 999 ms.
  int64_t secs = unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000;
  int ms = static_cast<int>(unix_ms - secs * 1000);
  time_t t = static_cast<time_t>(secs);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:02}.{:02} {:02}:{:02}:{:02}.{:03}", local.tm_mday, local.tm_mon + 1, local.tm_hour,
                     local.tm_min, local.tm_sec, ms);
}

std::string comm_log_escape(std::string_view text) {
  const std::string clean = utf8_sanitize(text);
  std::string out;
  out.reserve(clean.size());
  for (size_t i = 0; i < clean.size();) {
    size_t len = 1;
    std::optional<char32_t> c = utf8_decode(clean, i, len);
    // A step of at least one byte keeps the loop moving when nothing was decoded.
    if (!c || len == 0) len = 1;
    char32_t cp = c.value_or(0xFFFD);
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp >= 0x80 && cp <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out.append(clean, i, len);
    }
    i += len;
  }
  return out;
}

void comm_log(LinkNode& node, std::string_view text) {
  // Escaping comes before the line feed is added, so that line feed is the only one in the line.
  std::string clean = comm_log_escape(text);
  // The log takes text only: an announcement's line is known by its words.
  if (clean.find(kCommLogQuiet) == std::string::npos) node.env->log(fmt::format("comm: {}", clean));
  std::string line = comm_log_stamp(node.clock->unix_ms());
  line += ' ';
  line += clean;
  line += '\n';
  node.comm_log_file.append(node.data_dir, line);
}

std::string contact_label(const Json& contact) {
  const Json* nick = string_member(contact, "nick");
  std::string n = nick ? nick->get<std::string>() : "?";
  if (string_member(contact, "family")) {
    const Json* rel = string_member(contact, "relation");
    return fmt::format("«{}» (член Семьи: {})", n, rel ? rel->get<std::string>() : "?");
  }
  return fmt::format("«{}»", n);
}

std::string device_reach_summary(const Json& contact, const std::vector<std::string>& device_ids,
                                 const DevicePriority& priority) {
  std::string out;
  for (const std::string& id : device_ids) {
    if (!out.empty()) out += ", ";
    // An empty function counts as no connection, as calling it would throw. Priority 8 reads as
    // reachable, 9 does not.
    const bool reach = priority && priority(id) < 9;
    out += fmt::format("{} {} {}", short_id(id), device_origin(contact, id), reach ? "на связи" : "не на связи");
  }
  return out;
}

}  // namespace korvel
