/*
 * Checks the parts of the chat file code that work without two connected devices: turning a
 * contact's description of a file into a stored record, recognising content by its first bytes,
 * making previews, telling programs apart, clearing old files and reading request ids. Most tests
 * run a table of cases through one function, with values placed right at a limit. Those that need
 * files make them in a temporary folder of their own. File ages are set by hand against a fixed
 * moment, so no test has to wait.
 */
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/environment.h"
#include "core/picture.h"
#include "features/chat_files/chat_files.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// 64 lowercase hex digits, the form in which a fingerprint is stored.
const std::string kHash(64, 'a');

// The smallest description that is accepted.
Json base() { return Json{{"name", "a.txt"}, {"size", 5}, {"blake3", kHash}}; }
// Replaces or adds keys on the valid description, so a case fails only for the field it changes.
Json with(Json extra) {
  Json d = base();
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}
// The letter takes two bytes in UTF-8, so 200 of them are 400 bytes. A limit counted in bytes
// would show up at once.
std::string chars(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "я";
  return s;
}

// The order of the checks matters because only one error is returned: the case with neither a name
// nor a valid size must be told about the name.
TEST(ChatAttachmentRecordTest, RefusesWithTheFirstFailingCheck) {
  struct Case {
    const char* what;
    Json desc;
    std::string error;
  };
  // The values sit just outside the limits: 2147483649 is 2 GiB and one byte, 3600.01 is a
  // hundredth of a second over an hour. A no-break space counts as blank in a name. The size must
  // be a JSON integer, so 1.0 and "5" are refused although their value would fit.
  const Case cases[] = {
      {"201 characters", with({{"name", chars(201)}}), "файл без имени"},
      {"spaces only", with({{"name", " \u00a0 "}}), "файл без имени"},
      {"no name, bad size too", Json{{"size", 0}}, "файл без имени"},
      {"size above 2 GiB", with({{"size", 2147483649ull}}), "размер файла — от 1 байта до 2 ГБ"},
      {"size 0", with({{"size", 0}}), "размер файла — от 1 байта до 2 ГБ"},
      {"size 1.0", with({{"size", 1.0}}), "размер файла — от 1 байта до 2 ГБ"},
      {"size -5", with({{"size", -5}}), "размер файла — от 1 байта до 2 ГБ"},
      {"size as text", with({{"size", "5"}}), "размер файла — от 1 байта до 2 ГБ"},
      {"63 digits", with({{"blake3", std::string(63, 'a')}}), "файл без BLAKE3"},
      {"65 digits", with({{"blake3", std::string(65, 'a')}}), "файл без BLAKE3"},
      {"a g", with({{"blake3", std::string(63, 'a') + "g"}}), "файл без BLAKE3"},
      {"unknown recording", with({{"media", "photo"}}), "неизвестная запись «photo»"},
      {"too long", with({{"media", "voice"}, {"duration", 3600.01}}), "длительность записи — до 60 мин"},
      {"negative", with({{"media", "voice"}, {"duration", -1}}), "длительность записи — до 60 мин"},
  };
  for (const Case& c : cases) {
    auto r = chat_attachment_record("m1", 7, c.desc);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
}

TEST(ChatAttachmentRecordTest, BuildsTheStoredFormAndDropsMalformedExtras) {
  // The name is 203 characters as sent and 200 once trimmed, so it passes only if trimming comes
  // before counting. The size is exactly 2 GiB, the largest allowed.
  Json d = with({{"name", "  " + chars(200) + " "},
                 {"size", 2147483648ull},
                 {"blake3", std::string(64, 'A')},
                 {"mime", std::string(150, 'm')},
                 {"text", "  привет  "},
                 {"thumb", "data:image/png;base64,AAAA"},
                 {"media", "voice"},
                 {"duration", 12.345},
                 {"wave", std::string(201, 'A')},
                 {"extra", 1}});
  auto r = chat_attachment_record("m1", 7, d);
  ASSERT_OK(r);
  EXPECT_EQ((*r)["name"], chars(200));
  EXPECT_EQ((*r)["size"], 2147483648ull);
  // The fingerprint is accepted in capitals and stored in lowercase, so later comparisons need not
  // care about case.
  EXPECT_EQ((*r)["blake3"], std::string(64, 'a'));
  // Optional fields do not fail the record: a long type is cut to 100 characters, the duration is
  // rounded to a tenth (12.345 gives 12.3), and an unfit preview or wave is left out.
  EXPECT_EQ((*r)["mime"], std::string(100, 'm'));
  EXPECT_EQ((*r)["text"], "привет");
  EXPECT_DOUBLE_EQ((*r)["duration"].get<double>(), 12.3);
  EXPECT_FALSE(r->contains("thumb"));
  EXPECT_FALSE(r->contains("wave"));
  EXPECT_FALSE(r->contains("extra"));
  EXPECT_EQ((*r)["kind"], "file");
  EXPECT_EQ((*r)["ts"], 7);

  // No recording: duration and wave are not kept, a missing mime is empty, a dashed wave goes.
  auto plain = chat_attachment_record("m2", 0, with({{"media", ""}, {"duration", 5}, {"wave", "AB-C"}, {"text", " "}}));
  ASSERT_OK(plain);
  EXPECT_EQ((*plain)["mime"], "");
  for (const char* k : {"media", "duration", "wave", "text"}) EXPECT_FALSE(plain->contains(k)) << k;
  // An hour exactly is still allowed, and the wave may use the Base64 signs plus, slash and
  // equals.
  auto full = chat_attachment_record("m3", 0, with({{"media", "video_note"}, {"duration", 3600}, {"wave", "AB+/="}}));
  ASSERT_OK(full);
  EXPECT_EQ((*full)["wave"], "AB+/=");
  EXPECT_EQ((*full)["duration"], 3600.0);
}

TEST(ChatFileSniffTest, RecognisesByTheFirstBytes) {
  struct Case {
    std::string bytes;
    std::string declared;
    std::string image, av;
  };
  // Fills up with zero bytes to 12, the shortest input that is recognised.
  auto pad = [](std::string s) {
    s.resize(12, '\0');
    return s;
  };
  // Literals with zero bytes inside need an explicit length, or the string would end at the first
  // zero. `\x18` is split from `ftyp` because f is a hex digit and would join the escape. RIFF
  // opens both WebP and WAV, which differ in bytes 8 to 11. Ogg, MP4 and WebM can hold sound or
  // video, so there the declared type decides.
  const Case cases[] = {
      {pad("\xFF\xD8\xFF"), "", "image/jpeg", ""},
      {pad(std::string("\x89PNG\r\n\x1A\n", 8)), "", "image/png", ""},
      {pad("GIF89a"), "", "image/gif", ""},
      {std::string("RIFF\0\0\0\0WEBP", 12), "", "image/webp", ""},
      {pad("OggS"), "", "", "audio/ogg"},
      {pad("OggS"), "video/ogg", "", "video/ogg"},
      {pad(std::string("\0\0\0\x18" "ftyp", 8)), "video/mp4", "", "video/mp4"},
      {pad("\x1A\x45\xDF\xA3"), "audio/webm", "", "audio/webm"},
      {pad(std::string("RIFF\0\0\0\0WAVE", 12)), "", "", "audio/wav"},
      {pad("ID3"), "", "", "audio/mpeg"},
      {pad("\xFF\xFB"), "", "", "audio/mpeg"},
      {std::string("OggS") + std::string(7, '\0'), "", "", ""},  // 11 bytes are too few
  };
  // Both functions see every input, so a picture must also be no recording, and the other way
  // round. No match is compared as an empty string.
  for (const Case& c : cases) {
    EXPECT_EQ(mime_sniff_image(c.bytes).value_or(""), c.image) << c.bytes.size();
    EXPECT_EQ(mime_sniff_av(c.bytes, c.declared).value_or(""), c.av) << c.declared;
  }
}

TEST(ChatFileThumbnailTest, SmallPicturesGetAPreviewAndLargeFilesNone) {
  testing::TempDir dir;
  Picture p;
  p.width = 40;
  p.height = 20;
  p.rgb.assign(40 * 20 * 3, 0x80);
  auto jpeg = encode_jpeg(p, 90);
  ASSERT_OK(jpeg);
  const fs::path small = dir.path() / "small.jpg";
  testing::write_file(small, *jpeg);
  auto url = chat_file_thumbnail(small, "image/jpeg");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->starts_with("data:image/jpeg;base64,"));
  // 30720 is 30 KiB, counted over the whole URL with its prefix and Base64, not over the picture's
  // bytes.
  EXPECT_LE(url->size(), 30720u);
  // The same readable picture gives no preview under another type, so the declared type is what
  // counts.
  EXPECT_FALSE(chat_file_thumbnail(small, "application/octet-stream"));

  const fs::path big = dir.path() / "big.jpg";
  std::string bytes = *jpeg;
  // 40 MiB and one byte. The file still begins with the valid JPEG, which leaves its length as the
  // reason for having no preview.
  bytes.resize(41943041, '\0');
  testing::write_file(big, bytes);
  EXPECT_FALSE(chat_file_thumbnail(big, "image/jpeg"));
}

TEST(ChatFilesStoreTest, PurgeKeepsFourteenDaysAndFutureFiles) {
  testing::TempDir dir;
  const auto now = std::chrono::system_clock::now();
  // A positive age lies in the past, a negative one in the future. The conversion is needed
  // because the file clock may count from another epoch than the system clock.
  auto make = [&](const char* name, std::chrono::seconds age) {
    const fs::path p = dir.path() / name;
    testing::write_file(p, "x");
    fs::last_write_time(p, std::chrono::file_clock::from_sys(now - age));
    return p;
  };
  // Fourteen days are 1 209 600 seconds, so this file is one second too old.
  const fs::path old = make("old", std::chrono::seconds(1209601));
  const fs::path kept = make("kept", std::chrono::hours(24 * 13));
  const fs::path future = make("future", -std::chrono::hours(24 * 30));
  // Takes the same `now` the ages were counted from, so a slow run cannot shift the limit.
  chatfile_out_purge(dir.path(), now);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(future));
  chatfile_out_purge(dir.path() / "missing", now);  // an unreadable folder is left alone
}

TEST(ChatFilesStoreTest, ProgramsAreToldApart) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    bool program;
  };
  // Either the name or the content is enough. `run` and `tool` have no extension and are known by
  // `#!` and the ELF signature, while the two letters in `x.AppImage` say nothing and its name
  // must do. `\x7F` stands apart since E is a hex digit.
  const Case cases[] = {{"report.pdf", "%PDF-1.4", false}, {"a.desktop", "[Desktop Entry]", true},
                        {"run", "#!/bin/sh\n", true},        {"tool", "\x7F" "ELF\x02", true},
                        {"x.AppImage", "AI", true},          {"lib.jar", "PK", true}};
  for (const Case& c : cases) {
    testing::write_file(dir.path() / c.name, c.bytes);
    EXPECT_EQ(chatfile_is_program(dir.path() / c.name), c.program) << c.name;
  }
}

// Only a Cloud content file still named <id>.part, written before the start and not held
// open here, is a killed run's leftover.
TEST(ChatFilesStoreTest, SweepTakesOnlyHalfWrittenCloudFilesOfAnEarlierRun) {
  testing::TempDir dir;
  // Plays the start of the run; the ages below are counted from it, and the sweep gets the same
  // value.
  const auto before = fs::file_time_type::clock::now();
  const std::string id(32, 'a');
  auto make = [&](const std::string& name, std::chrono::seconds age) {
    const fs::path p = dir.path() / name;
    testing::write_file(p, "x");
    fs::last_write_time(p, before - age);
    return p;
  };
  struct Case {
    fs::path path;
    bool kept;
  };
  // Each kept file misses one condition for removal. The order matters, since the last entry is
  // opened below by its index.
  const Case cases[] = {
      {make(id + ".part", std::chrono::seconds(5)), false},
      {make(std::string(32, 'b') + ".part", -std::chrono::seconds(5)), true},  // written since the start
      {make(std::string(32, 'c'), std::chrono::seconds(5)), true},             // a complete file
      {make(".photo.0123.part", std::chrono::seconds(5)), true},               // not a content file's name
      {make("ABC.part", std::chrono::seconds(5)), true},
      {make(std::string(32, 'd') + ".part", std::chrono::seconds(5)), true},   // open below
  };
  // Append mode leaves the content alone. The file must stay open until the sweep has returned, or
  // it would look like a leftover and be removed.
  std::FILE* held = std::fopen(cases[5].path.c_str(), "ab");
  ASSERT_NE(held, nullptr);
  MemoryEnvironment env;
  chatfile_sweep_half_written(dir.path(), before, env);
  std::fclose(held);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), c.kept) << c.path.filename();
  // The one removal is said in the given environment's log.
  EXPECT_EQ(env.log_lines(), std::vector<std::string>{fmt::format("chatfile: недописанный файл Облака {}.part удалён", id)});
  chatfile_sweep_half_written(dir.path() / "missing", before, env);  // no folder yet

  // Partial files set aside once in the Cloud go; those of downloads still going stay.
  testing::TempDir in;
  // Only the name tells the two apart: a set-aside file carries the one derived from its .part
  // path.
  const fs::path going = in.path() / "m1.part";
  testing::write_file(going, "x");
  testing::write_file(chatfile_set_aside_path(in.path() / "m2.part"), "x");
  chatfile_drop_set_aside(in.path());
  EXPECT_TRUE(fs::exists(going));
  EXPECT_FALSE(fs::exists(chatfile_set_aside_path(in.path() / "m2.part")));
}

// Other characters are dropped, not refused, and the rest is cut to 64. The id serves as a file
// name in the out folder, so slashes and dots must not get through. An id that is no string, or a
// request that is no object, gives an empty id instead of an exception.
TEST(ChatFileProtocolTest, RequestIdKeepsLettersAndDigits) {
  EXPECT_EQ(chatfile_request_id(Json{{"msg_id", "abc-DEF_123/.."}}), "abcDEF123");
  EXPECT_EQ(chatfile_request_id(Json{{"msg_id", std::string(70, 'a') + "-"}}), std::string(64, 'a'));
  EXPECT_EQ(chatfile_request_id(Json{{"msg_id", 5}}), "");
  EXPECT_EQ(chatfile_request_id(Json::array()), "");
}

}  // namespace
}  // namespace korvel
