// Cloud media in the browser window: opening files through the desktop, and the byte
// ranges the window's player asks for.
//
// Threads: any thread. parse_byte_range is pure; media_file_info reads the file on the
// caller's thread, so call it off the runtime's workers. No lock is held here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/feature.h"

namespace korvel {

std::shared_ptr<const Feature> media_feature();
std::span<const CommandRow> media_command_rows();

// A Range header's first range against a file of `size` bytes: none (no usable header:
// absent, or not "bytes="), invalid (answered 416), or the inclusive (start, end) with
// start <= end < size.
struct RangeNone {};
struct RangeInvalid {};
using ByteRange = std::variant<RangeNone, RangeInvalid, std::pair<uint64_t, uint64_t>>;
ByteRange parse_byte_range(std::optional<std::string_view> value, uint64_t size);

// What a video file of the Cloud is, told to the window's page: {"ok", "size", "mime",
// "playable", "container"}, the container being the lower-cased text after the name's
// last full stop. «файла нет в Облаке» when the file cannot be read.
Result<nlohmann::json> media_file_info(const std::filesystem::path& path);

}  // namespace korvel
