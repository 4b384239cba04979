/*
 * Maps a file name to a MIME type by a linear scan of a constant table, with a generic binary type
 * when nothing matches.
 */
#include "core/mime.h"

#include <utility>

#include "base/utf8.h"

namespace korvel {

std::string mime_for_name(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},     {"png", "image/png"},         {"webp", "image/webp"},
      {"gif", "image/gif"},   {"mp4", "video/mp4"},       {"m4v", "video/mp4"},         {"webm", "video/webm"},
      {"mkv", "video/x-matroska"}, {"mov", "video/quicktime"}, {"3gp", "video/3gpp"},   {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},   {"oga", "audio/ogg"},       {"opus", "audio/ogg"},        {"m4a", "audio/mp4"},
      {"pdf", "application/pdf"}, {"txt", "text/plain"},  {"zip", "application/zip"},
  };
  const auto dot = name.rfind('.');
  const std::string ext = ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  // Every listed extension is 3 or 4 bytes long, so other lengths skip the scan; a row of another
  // length also needs this test widened. "a.tar.gz" gives "gz", 2 bytes, and takes the fallback.
  if (ext.size() == 3 || ext.size() == 4) {
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace korvel
