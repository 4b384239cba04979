/*
 * Checks how thumbnails and previews are made from pictures and video frames, cached as base64
 * text and turned by the user, along with the checks on tab pictures. Most tests build a Cloud
 * folder and a cache folder in a temporary directory, make real media with the encoder, vips or
 * ffmpeg, then decode the result to compare its sides. A cached thumbnail is looked up by name,
 * size and modification time, so the helpers measure the file before they ask for it. The global
 * caches object carries the frame counter and the ffmpeg time limit from one test to the next, so
 * counts are compared as differences and the limit is set again after use.
 */
#include "features/cloud/cloud_thumbs.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/fs.h"
#include "core/picture.h"
#include "features/cloud/cloud_caches.h"
#include "features/tabs/tabs_store.h"
#include "platform/os/spawn.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

// The Cloud caches of the node these tests stand in for.
CloudCaches caches;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Three bytes per pixel. The values climb by 7 and wrap at 256, so the picture is not one flat
// colour. The cast comes before the multiplication so that it is done in size_t, not in 32 bits.
Picture gradient(uint32_t w, uint32_t h) {
  Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  for (size_t i = 0; i < p.rgb.size(); ++i) p.rgb[i] = static_cast<uint8_t>(i * 7);
  return p;
}

// The sides of the JPEG carried by a thumbnail or preview text.
std::pair<uint32_t, uint32_t> sides_of(const std::string& b64) {
  auto jpeg = base64_decode_text(b64);
  EXPECT_TRUE(jpeg.has_value());
  // A failed decode has already been recorded; returning zero sides lets the caller's comparison
  // fail too instead of reading an empty optional.
  if (!jpeg) return {0, 0};
  auto p = decode_picture(*jpeg, 4096);
  EXPECT_TRUE(p.has_value());
  return p ? std::make_pair(p->width, p->height) : std::make_pair(0u, 0u);
}

// Gives the size and the modification time in Unix milliseconds: 3 s and 250,000,000 ns become
// 3250. It uses stat because the epoch of the std::filesystem clock is left to the implementation.
std::pair<uint64_t, uint64_t> size_time(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return {static_cast<uint64_t>(st.st_size),
          static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000};
}

// Measures the file first, since size and time are part of the cache key; the file must therefore
// exist. For a file already removed, keep the pair from size_time and call cloud_thumb_make
// directly.
std::string thumb_of(const fs::path& folder, const fs::path& cache, const std::string& name) {
  const auto [size, at] = size_time(folder / name);
  return cloud_thumb_make(caches, folder, cache, name, size, at);
}

// Sets an environment variable for one test.
struct ScopedEnv {
  std::string name;
  // setenv reads the member, because the parameter n has been moved from by then. The last
  // argument 1 replaces a value that is already set.
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) { ::setenv(name.c_str(), value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

// Lists leftover working directories of frame extraction. With the error code, a root that does
// not exist gives an empty list instead of an exception.
std::vector<fs::path> frame_dirs(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (e.path().filename().string().starts_with("korvel-frame-")) out.push_back(e.path());
  }
  return out;
}

TEST(CloudThumbsTest, PicturesOfEveryFormatGetThumbnails) {
  TempDir dir;
  const fs::path folder = dir / "Cloud";
  const fs::path cache = dir / "cache" / "cloud-thumbs";
  fs::create_directories(folder);
  const Picture big = gradient(640, 480);
  write_file(folder / "a.jpg", encode_jpeg(big, 90).value());
  write_file(folder / "b.svg",
             "<svg xmlns='http://www.w3.org/2000/svg' width='100' height='50'><rect width='100' height='50' "
             "fill='red'/></svg>");
  ASSERT_TRUE(run_capture({"vips", "black", (folder / "c.png").string(), "640", "480", "--bands", "3"},
                          std::chrono::seconds(60))
                  .has_value());
  ASSERT_TRUE(run_capture({"vips", "heifsave", (folder / "c.png").string(), (folder / "d.heic").string()},
                          std::chrono::seconds(60))
                  .has_value());
  // The longer side becomes 320 and the other follows: 640×480 gives 320×240. The SVG, 100×50 by
  // its own measure, is drawn larger, to 320×160.
  EXPECT_EQ(sides_of(thumb_of(folder, cache, "a.jpg")), std::make_pair(320u, 240u));
  EXPECT_EQ(sides_of(thumb_of(folder, cache, "b.svg")), std::make_pair(320u, 160u));
  EXPECT_EQ(sides_of(thumb_of(folder, cache, "c.png")), std::make_pair(320u, 240u));
  EXPECT_EQ(sides_of(thumb_of(folder, cache, "d.heic")), std::make_pair(320u, 240u));
  // Cached: the same text comes back without the file.
  const auto [size, at] = size_time(folder / "a.jpg");
  // Size and time were read before the file is removed, because they are needed to find the cached
  // text afterwards.
  const std::string cached = *cloud_thumb_cached(cache, "a.jpg", size, at);
  fs::remove(folder / "a.jpg");
  EXPECT_EQ(cloud_thumb_make(caches, folder, cache, "a.jpg", size, at), cached);
  // A refused name gives the empty thumbnail and leaves no cache file.
  EXPECT_EQ(cloud_thumb_make(caches, folder, cache, "../x.jpg", 1, 1), "");
  EXPECT_FALSE(cloud_thumb_cached(cache, "../x.jpg", 1, 1));
  EXPECT_EQ(cloud_preview_make(caches, folder, cache, "../x.jpg").error().message(), "файла нет в Облаке");
  auto preview = cloud_preview_make(caches, folder, cache, "c.png");
  ASSERT_TRUE(preview.has_value());
  // 640×480 comes through at full size in the preview, where the thumbnail was halved.
  EXPECT_EQ(sides_of(*preview), std::make_pair(640u, 480u));
}

// A picture that cannot be had says why in the words of what failed: the file's read, or
// the decoder for a file that is neither a picture nor a video.
TEST(CloudThumbsTest, PreviewFailuresCarryTheReadOrDecoderError) {
  TempDir dir;
  const fs::path folder = dir / "Cloud";
  const fs::path cache = dir / "cache" / "cloud-thumbs";
  fs::create_directories(folder);
  // A directory with a picture's name: reading it as a file fails, so the error must come from the
  // read and not from the decoder.
  fs::create_directories(folder / "folder.jpg");
  write_file(folder / "notes.txt", "просто текст");
  // The first three bytes are those of a JPEG, the rest is junk, so the failure comes after the
  // format has been recognised.
  write_file(folder / "broken.jpg", "\xFF\xD8\xFF not really");
  struct Case {
    const char* name;
    std::string expected;
  };
  // The expected texts are taken by calling the same read and decoder directly with the same
  // bounds, so a change of wording there does not break this test. korvel::read_file is spelled
  // out because the plain name here means the test helper.
  const std::vector<Case> cases = {
      {"folder.jpg", korvel::read_file(folder / "folder.jpg", kThumbMaxBytes).error().message()},
      {"notes.txt", decode_picture("просто текст", 1600).error().message()},
      {"broken.jpg", decode_picture("\xFF\xD8\xFF not really", 1600).error().message()},
  };
  for (const Case& c : cases) {
    auto picture = cloud_source_picture(caches, folder / c.name, 1600, dir.path());
    ASSERT_FALSE(picture) << c.name;
    EXPECT_EQ(picture.error().message(), c.expected) << c.name;
  }
  // The preview has to hand on the decoder's message unchanged, not replace it with a general one.
  auto preview = cloud_preview_make(caches, folder, cache, "notes.txt");
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().message(), cases[1].expected);
}

TEST(CloudThumbsTest, VideoThumbnailFromAFrame) {
  const auto ffmpeg = find_program("ffmpeg");
  ASSERT_TRUE(ffmpeg.has_value());
  TempDir dir;
  const fs::path folder = dir / "Cloud";
  const fs::path cache = dir / "cache" / "cloud-thumbs";
  fs::create_directories(folder);
  // ffmpeg draws its own test pattern, one second of 640×360 at 10 frames a second, so no sample
  // video has to be stored with the tests.
  auto made = run_capture({ffmpeg->string(), "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                           "testsrc=duration=1:size=640x360:rate=10", "-c:v", "mpeg4", "-y",
                           (folder / "clip.mp4").string()},
                          std::chrono::seconds(120));
  ASSERT_TRUE(made && made->exit_code == 0);
  // The counter keeps growing for as long as caches lives, so only the difference tells what this
  // call did: one ffmpeg run for one thumbnail.
  const uint64_t runs = test_frame_runs(caches);
  const std::string thumb = thumb_of(folder, cache, "clip.mp4");
  EXPECT_EQ(test_frame_runs(caches) - runs, 1u);
  EXPECT_EQ(sides_of(thumb), std::make_pair(320u, 180u));
  const auto [size, at] = size_time(folder / "clip.mp4");
  EXPECT_EQ(cloud_thumb_cache_path(cache, "clip.mp4", size, at).filename().string(),
            cloud_key_of("clip.mp4", size, at) + ".b64");
  // Frames are extracted in a korvel-frame- directory next to the thumbnail folder, and it must be
  // gone once the thumbnail is made.
  EXPECT_TRUE(frame_dirs(dir / "cache").empty());

  // A file above the thumbnail bound gets the empty thumbnail, recorded, without ffmpeg.
  { std::ofstream(folder / "big.png"); }
  // Resizing sets the length to 52,428,800 bytes without the test having to write them.
  fs::resize_file(folder / "big.png", 50ull << 20);
  const uint64_t before = test_frame_runs(caches);
  EXPECT_EQ(thumb_of(folder, cache, "big.png"), "");
  EXPECT_EQ(test_frame_runs(caches), before);
  const auto [bsize, bat] = size_time(folder / "big.png");
  // An empty string in the optional means the failure is on record; an empty optional would mean
  // that nothing is cached.
  EXPECT_EQ(cloud_thumb_cached(cache, "big.png", bsize, bat), std::optional<std::string>(""));
}

TEST(CloudThumbsTest, HangingFfmpegIsKilledAtTheLimit) {
  TempDir dir;
  const fs::path folder = dir / "Cloud";
  const fs::path cache = dir / "cache" / "cloud-thumbs";
  fs::create_directories(folder);
  const fs::path stand_in = dir / "slow-ffmpeg";
  write_file(stand_in, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexec sleep 60\n");
  fs::permissions(stand_in, fs::perms::owner_all);
  // The name looks like an ffmpeg option. The check on the recorded arguments shows it arriving as
  // "file:" and the full path, right after -i.
  write_file(folder / "-i.mp4", "not a picture");
  ScopedEnv env("KORVEL_FFMPEG", stand_in.string());
  // The limit sits in the shared caches, so it is set to 0 straight after the call and later tests
  // do not run with 300 ms.
  test_ffmpeg_limit(caches, std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(thumb_of(folder, cache, "-i.mp4"), "");
  test_ffmpeg_limit(caches, std::chrono::milliseconds(0));
  // The sleep lasts 60 s, so finishing within 30 s, before scaling for slow machines, is possible
  // only if the process was stopped early. The wide margin over 300 ms keeps a busy machine from
  // failing the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::scaled(std::chrono::seconds(30)));
  EXPECT_TRUE(frame_dirs(dir / "cache").empty());
  const std::string args = read_file(stand_in.string() + ".args");
  EXPECT_NE(args.find("-i\nfile:" + (folder / "-i.mp4").string() + "\n"), std::string::npos) << args;
  // The output is given with the "file:" prefix as well and lies in the frame directory, whose
  // random ending is left out of the search.
  const size_t out = args.find("file:" + (dir / "cache").string() + "/korvel-frame-");
  EXPECT_NE(out, std::string::npos) << args;
}

// One row of the turns table: turn the named file by so many degrees, then compare what is stored
// for p.jpg, whichever file was named, and how many files were reported as turned.
struct TurnStep {
  std::string name;
  int by;
  std::optional<int> stored;  // "deg" in the turns file after the step
  size_t turned;
};

TEST(CloudThumbsTest, TurnsTable) {
  TempDir dir;
  const fs::path folder = dir / "Cloud";
  const fs::path cache = dir / "cache" / "cloud-thumbs";
  fs::create_directories(folder);
  write_file(folder / "p.jpg", encode_jpeg(gradient(64, 32), 90).value());
  write_file(folder / "v.mp4", "x");
  write_file(folder / "d.txt", "x");
  // The rows run in order on one folder, each starting from the state the last one left. Four
  // turns of 90 reach 360, which counts as 0 and removes the entry; -90 from there gives 270, and
  // 180 more makes 450, stored as 90. The last five rows are refused: an angle of 45, a video, a
  // text file, a missing file and a path. They leave the 90 in place.
  const std::vector<TurnStep> steps = {
      {"p.jpg", 90, 90, 1},      {"p.jpg", 90, 180, 1},     {"p.jpg", 90, 270, 1}, {"p.jpg", 90, std::nullopt, 1},
      {"p.jpg", -90, 270, 1},    {"p.jpg", 180, 90, 1},     {"p.jpg", 45, 90, 0},  {"v.mp4", 90, 90, 0},
      {"d.txt", 90, 90, 0},      {"nothing.jpg", 90, 90, 0}, {"../p.jpg", 90, 90, 0},
  };
  for (const TurnStep& s : steps) {
    const auto r = cloud_turn_apply(caches, folder, cache, {s.name}, s.by);
    EXPECT_EQ(r.size(), s.turned) << s.name << " " << s.by;
    const Json turns = Json::parse(read_file(folder / ".turns.json"));
    if (s.stored) {
      // The size is stored beside the angle so that a turn can be told to belong to an earlier
      // content of the file.
      EXPECT_EQ(turns["p.jpg"], (Json{{"deg", *s.stored}, {"size", fs::file_size(folder / "p.jpg")}})) << s.by;
    } else {
      EXPECT_FALSE(turns.contains("p.jpg"));
    }
  }
  // Turned by 90: the thumbnail and the preview stand upright.
  const auto r = cloud_turn_apply(caches, folder, cache, {"p.jpg", "p.jpg"}, -90);
  ASSERT_EQ(r.size(), 2u);
  // 64×32 comes out as 32×64: the sides are swapped, and a small JPEG is not enlarged to 320.
  EXPECT_EQ(sides_of(r[1].second), std::make_pair(32u, 64u));
  EXPECT_EQ(sides_of(cloud_preview_make(caches, folder, cache, "p.jpg").value()), std::make_pair(32u, 64u));
  EXPECT_EQ(read_file(folder / ".turns.json"), "{\"p.jpg\":{\"deg\":270,\"size\":" +
                                                   std::to_string(fs::file_size(folder / "p.jpg")) + "}}");
  // Another size: shown unturned, the stale member stays.
  write_file(folder / "p.jpg", encode_jpeg(gradient(64, 32), 50).value());
  EXPECT_EQ(cloud_turn_degrees(folder, "p.jpg", fs::file_size(folder / "p.jpg")), 0);
  EXPECT_TRUE(Json::parse(read_file(folder / ".turns.json")).contains("p.jpg"));
}

TEST(CloudThumbsTest, TabPictureChecks) {
  const std::string icon = encode_jpeg(gradient(8, 8), 80).value();
  // The picture itself is fine, so the refusal can come only from the unknown kind.
  EXPECT_EQ(tabs_blob_check("favicon", icon).error().message(), "неизвестный вид файла «favicon»");
  EXPECT_EQ(tabs_blob_check("icon", "").error().message(), "файл 0 КБ — больше предела 1024 КБ");
  // One byte above 1024 × 1024. The message rounds down, so it shows 1024 KB on both sides.
  EXPECT_EQ(tabs_blob_check("icon", std::string(1'048'577, 'x')).error().message(),
            "файл 1024 КБ — больше предела 1024 КБ");
  EXPECT_EQ(tabs_blob_check("icon", icon).error().message(), "ожидался Png");
  // A correct PNG signature with junk behind it: it gets past the format check and fails in the
  // decoder, whose own text follows the prefix.
  const std::string png_head = "\x89PNG\r\n\x1a\nbroken";
  EXPECT_TRUE(tabs_blob_check("icon", png_head).error().message().starts_with("картинку не прочитать: "));
  auto snap = tabs_blob_check("snapshot", icon);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->side, 8u);
  EXPECT_EQ(snap->hash.size(), 64u);
  TempDir dir;
  ASSERT_TRUE(
      run_capture({"vips", "black", (dir / "w.png").string(), "2049", "10"}, std::chrono::seconds(60)).has_value());
  EXPECT_EQ(tabs_blob_check("icon", read_file(dir / "w.png")).error().message(), "картинка 2049×10 вне пределов");
  // The same PNG given as a snapshot is refused for its format, so the format is judged before the
  // sides.
  EXPECT_EQ(tabs_blob_check("snapshot", read_file(dir / "w.png")).error().message(), "ожидался Jpeg");
}

// A fill makes its thumbnails several at once, but reports them on the calling thread
// newest first, each the text the cache then holds; the photo strip keeps the same order.
TEST(CloudThumbsTest, FillAndStripKeepNewestFirstOrder) {
  TempDir dir;
  const fs::path folder = dir / "Cloud";
  const fs::path cache = dir / "cache" / "cloud-thumbs";
  fs::create_directories(folder);
  std::vector<std::string> newest_first;
  // The time is read once and used for the whole loop. File i is set i minutes back, so p0 is the
  // newest and the order does not depend on how fast the files are written.
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 11; ++i) {
    const std::string name = "p" + std::to_string(i) + ".png";
    // Sizes differ, so the pictures take unequal times to make.
    write_file(folder / name, i == 4 ? std::string("not a picture") : encode_jpeg(gradient(80 + 60 * (i % 5), 90), 90).value());
    fs::last_write_time(folder / name, now - std::chrono::minutes(i));
    newest_first.push_back(name);
  }
  // Written last with its time left alone, so it is not older than the pictures; it has to be kept
  // out by its kind, not by its age.
  write_file(folder / "notes.txt", "x");
  const std::string cached = thumb_of(folder, cache, "p2.png");

  std::vector<std::string> seen;
  const auto caller = std::this_thread::get_id();
  cloud_thumbs_fill(caches, folder, cache, "image", [&](const CloudRow& row, const std::string& thumb) {
    // The callback appends to seen without a lock, which holds only while every report arrives on
    // the calling thread.
    EXPECT_EQ(std::this_thread::get_id(), caller);
    // The cache must already hold the text when the callback runs. p4.png, which is not a picture,
    // is reported as well, with an empty thumbnail.
    EXPECT_EQ(thumb, *cloud_thumb_cached(cache, row.name, row.size, row.at)) << row.name;
    EXPECT_EQ(thumb.empty(), row.name == "p4.png") << row.name;
    seen.push_back(row.name);
  });
  std::vector<std::string> want = newest_first;
  std::erase(want, "p2.png");  // its thumbnail was cached already
  EXPECT_EQ(seen, want);

  std::vector<CloudRow> rows = cloud_rows(folder);
  cloud_rows_newest_first(rows);
  // The category is set by hand, since the strip picks its photos by it; notes.txt becomes a
  // document and drops out.
  for (CloudRow& r : rows) r.category = r.name.ends_with(".png") ? "photo" : "document";
  const Json strip = cloud_photo_strip(caches, rows, folder, cache, true);
  ASSERT_EQ(strip.size(), newest_first.size());
  for (size_t i = 0; i < strip.size(); ++i) {
    EXPECT_EQ(strip[i]["name"], newest_first[i]);
    EXPECT_EQ(strip[i]["thumb"], thumb_of(folder, cache, newest_first[i]));
  }
  EXPECT_EQ(strip[2]["thumb"], cached);
  // With false as the last argument the items are still listed, but their thumbnails stay empty,
  // even those that are cached.
  for (const Json& item : cloud_photo_strip(caches, rows, folder, cache, false)) EXPECT_EQ(item["thumb"], "");
}

TEST(CloudThumbsTest, UpkeepRemovesStaleCacheFilesAndWarmsPictures) {
  TempDir dir;
  const fs::path folder = dir / "Cloud";
  const fs::path cache = dir / "cache" / "cloud-thumbs";
  fs::create_directories(folder);
  // A directory whose name ends like a cache file: upkeep must leave it alone.
  fs::create_directories(cache / "sub.b64");
  write_file(folder / "a.jpg", encode_jpeg(gradient(40, 20), 90).value());
  write_file(folder / "v.mp4", "x");
  write_file(folder / ".hidden.jpg", encode_jpeg(gradient(4, 4), 90).value());
  const auto [vs, vt] = size_time(folder / "v.mp4");
  const std::string video_meta = cloud_key_of("v.mp4", vs, vt) + ".vmeta";
  // The names cover a stale thumbnail, stale video data, a file with an ending the cache does not
  // use, and data keyed to a video that is still there. c_str() gives the list elements one common
  // type.
  for (const std::string name : {"old.t2.b64", "gone.vmeta", "keep.png", video_meta.c_str()}) {
    write_file(cache / name, "x");
  }
  // A cache entry for a hidden file, which upkeep removes although .hidden.jpg itself is in the
  // folder.
  write_file(cloud_thumb_cache_path(cache, ".hidden.jpg", 1, 1), "x");
  cloud_cache_upkeep_job(caches, folder, cache);
  EXPECT_FALSE(fs::exists(cache / "old.t2.b64"));
  EXPECT_FALSE(fs::exists(cache / "gone.vmeta"));
  EXPECT_FALSE(fs::exists(cloud_thumb_cache_path(cache, ".hidden.jpg", 1, 1)));
  EXPECT_TRUE(fs::exists(cache / "keep.png"));
  EXPECT_TRUE(fs::is_directory(cache / "sub.b64"));
  EXPECT_TRUE(fs::exists(cache / video_meta));
  const auto [size, at] = size_time(folder / "a.jpg");
  // value_or makes a missing entry count as an empty one, so both a picture not warmed and one
  // recorded as failed would fail here.
  EXPECT_FALSE(cloud_thumb_cached(cache, "a.jpg", size, at).value_or("").empty()) << "warmed";
  EXPECT_TRUE(fs::exists(cache / (*cloud_file_key(folder, "a.jpg") + ".v2.b64")));
  EXPECT_FALSE(cloud_thumb_cached(cache, "v.mp4", vs, vt)) << "videos are not warmed";
}

}  // namespace
}  // namespace korvel
