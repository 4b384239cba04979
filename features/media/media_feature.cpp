// The media commands and the byte ranges of the window's requests.
#include <filesystem>

#include "base/utf8.h"
#include "core/mime.h"
#include "core/service/dispatch.h"
#include "core/service/launch.h"
#include "core/service/typed_command.h"
#include "features/media/media.h"
#include "features/media/media_internal.h"

namespace korvel {

namespace {

// Puts the media feature on a node: two commands, the shared MediaState, the protocol handler and
// the closing of connections when device sessions end. link_open only emits an event for the host,
// while media_open hands its work to a task whose outcome arrives as a separate event. The number
// and range parsing further down touches no node state, and parse_byte_range builds on media_trim
// and media_decimal.
struct LinkOpenArgs {
  std::string path;
  static constexpr auto fields() { return std::tuple{arg::path("path", &LinkOpenArgs::path)}; }
};

// Asks the host to open the path; the type comes from the file's name.
Status handle_link_open(CommandCall& call, const LinkOpenArgs& a) {
  const std::string name = path_to_text(std::filesystem::path(a.path).filename());
  call.emit(nlohmann::json{{"type", "open_path"}, {"path", a.path}, {"mime", mime_for_name(name)}});
  return {};
}

struct MediaOpenArgs {
  std::string device;
  std::string name;
  nlohmann::json decoders;
  bool doc = false;
  static constexpr auto fields() {
    return std::tuple{arg::text("device", &MediaOpenArgs::device), arg::text("name", &MediaOpenArgs::name),
                      arg::value("decoders", &MediaOpenArgs::decoders), arg::flag("doc", false, &MediaOpenArgs::doc)};
  }
};

Status handle_media_open(CommandCall& call, const MediaOpenArgs& a) {
  Link node = TRY(command_node(call));
  // The lambda copies node and the arguments, since the task may still run when this call and its
  // references are gone.
  start_command_task(call.state, "media_open", [node, a]() {
    return media_cmd_open(node, a.device, a.name, a.decoders, a.doc);
  });
  return {};
}

std::vector<CommandRow> build_rows() {
  using namespace rows;
  return {typed_row<LinkOpenArgs, handle_link_open>("link_open", kBoth, kNone),
          typed_row<MediaOpenArgs, handle_media_open>("media_open", kBoth, kLong)};
}

class MediaFeature final : public Feature {
 public:
  std::string_view name() const override { return "media"; }
  std::span<const CommandRow> command_rows() const override { return media_command_rows(); }
  Status attach(FeatureSetup& setup) const override {
    setup.add_state(std::make_shared<MediaState>());
    setup.add_protocol(FeatureProtocol{std::string(kMediaAlpn), true, make_media_handler});
    // An empty device_id stands for all devices; otherwise only the connections of the named one
    // are closed.
    setup.subscribe<DeviceSessionsEnd>([](const Link& node, const DeviceSessionsEnd& end) {
      if (end.device_id.empty()) {
        media_close_all(*node);
      } else {
        media_close_device(*node, end.device_id);
      }
    });
    return {};
  }
};

}  // namespace

std::string_view media_trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<uint64_t> media_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap unnoticed. With v =
    // 1844674407370955161 a last digit 5 gives the largest uint64_t and passes, while 6 is turned
    // down.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

ByteRange parse_byte_range(std::optional<std::string_view> value, uint64_t size) {
  if (!value) return RangeNone{};
  std::string_view v = media_trim(*value);
  if (!v.starts_with("bytes=")) return RangeNone{};
  v.remove_prefix(6);
  v = v.substr(0, v.find(','));
  const auto dash = v.find('-');
  // An empty file has no last byte, so it leaves here, before size - 1 below could wrap.
  if (dash == std::string_view::npos || size == 0) return RangeInvalid{};
  const std::string_view first = media_trim(v.substr(0, dash)), second = media_trim(v.substr(dash + 1));
  if (first.empty() && second.empty()) return RangeInvalid{};
  uint64_t start = 0, end = size - 1;
  if (!first.empty()) {
    auto s = media_decimal(first);
    if (!s) return RangeInvalid{};
    start = *s;
    if (!second.empty()) {
      auto e = media_decimal(second);
      if (!e) return RangeInvalid{};
      // An end past the file is cut to its last byte: "0-4999" of 1000 bytes gives (0, 999).
      end = std::min(end, *e);
    }
  } else {
    auto n = media_decimal(second);
    if (!n) return RangeInvalid{};
    // Suffix form, the last n bytes: with size 1000, "-200" gives (800, 999) and "-5000" the whole
    // file, while "-0" gives start 1000 and fails the check below.
    start = *n > size ? 0 : size - *n;
  }
  if (start > size - 1 || start > end) return RangeInvalid{};
  return std::pair{start, end};
}

std::span<const CommandRow> media_command_rows() {
  // Built once on the first call and kept until the program ends, so the returned span stays
  // valid.
  static const std::vector<CommandRow> rows = build_rows();
  return rows;
}

MediaState& media_state(LinkNode& node) { return node.feature<MediaState>(); }

std::shared_ptr<const Feature> media_feature() { return std::make_shared<MediaFeature>(); }

}  // namespace korvel
