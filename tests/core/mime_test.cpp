#include "core/mime.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(MimeForName, Table) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"Holiday.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"clip.MoV", "video/quicktime"},
      {"p.png", "image/png"},
      {"p.webp", "image/webp"},
      {"p.gif", "image/gif"},
      {"f.mp4", "video/mp4"},
      {"f.M4V", "video/mp4"},
      {"f.webm", "video/webm"},
      {"f.mkv", "video/x-matroska"},
      {"film.3GP", "video/3gpp"},
      {"s.mp3", "audio/mpeg"},
      {"s.ogg", "audio/ogg"},
      {"song.oga", "audio/ogg"},
      {"voice.opus", "audio/ogg"},
      {"s.m4a", "audio/mp4"},
      {"d.pdf", "application/pdf"},
      {"d.txt", "text/plain"},
      {"d.zip", "application/zip"},
      // Only the text after the last dot counts.
      {"archive.tar.gz", "application/octet-stream"},
      {"photo.jpg.exe", "application/octet-stream"},
      // A leading dot starts the extension; a trailing dot leaves it empty.
      {".png", "image/png"},
      {"video.", "application/octet-stream"},
      {"", "application/octet-stream"},
      // A name without a dot is its own extension.
      {"mp3", "audio/mpeg"},
      {"pdf", "application/pdf"},
      {"README", "application/octet-stream"},
      // Types outside the closed table.
      {"x.heic", "application/octet-stream"},
      {"x.wav", "application/octet-stream"},
      {"x.jp", "application/octet-stream"},
      {"x.jpegs", "application/octet-stream"},
      // Only ASCII letters are lowered: full-width capitals stay as they are.
      {"x.\xEF\xBC\xB0\xEF\xBC\xA4\xEF\xBC\xA6", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mime_for_name(c.name), c.type) << c.name;
  }
}

}  // namespace
}  // namespace korvel
