/*
 * Tests how picture files become base64 JPEG text within a size budget, and how the jobs report
 * the result. The ladder tests compare picture_jpeg_fit with expected_step, which repeats one step
 * by hand from the original picture. The job tests write files to a temporary directory, run a job
 * directly or on the blocking pool, and read the JSON events that the sink of Events gathered. The
 * cloud view job differs in returning its result to the caller, without a sink.
 */
#include "core/picture_jobs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/json.h"
#include "base/runtime.h"
#include "tests/core/picture_samples.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using testing::Format;
using testing::make_photo;
using testing::make_picture;
using testing::pixel_at;
using testing::solid;

// A picture whose JPEG is large: noise defeats compression.
Picture noise(uint32_t w, uint32_t h) {
  Picture p{w, h, std::vector<uint8_t>(size_t{w} * h * 3)};
  // The fixed seed gives the same picture on each run, so the sizes of the JPEGs are repeatable.
  // The top byte is used because the low bits of such a generator repeat after short periods.
  uint32_t s = 12345;
  for (auto& b : p.rgb) {
    s = s * 1103515245u + 12345u;
    b = static_cast<uint8_t>(s >> 24);
  }
  return p;
}

// The bound of 100000 is far above the samples, so the JPEG comes back at its stored size. A
// failed expectation does not stop the test, hence the fallbacks: a failure ends in an empty
// picture of width 0 instead of reading a missing value.
Picture decode_base64_jpeg(const std::string& text) {
  auto bytes = base64_decode_text(text);
  EXPECT_OK(bytes);
  auto p = decode_picture(bytes.value_or(""), 100000);
  EXPECT_OK(p);
  return p.value_or(Picture{});
}

// Reduces first and encodes second, always from the picture passed in, so a copy shrunk twice
// would give different bytes.
std::string expected_step(const Picture& p, JpegStep step) {
  return base64_encode(encode_jpeg(picture_fit(p, step.max_side), step.quality).value());
}

TEST(PictureJpegFit, FirstStepThatFitsTheBudget) {
  Picture p = noise(1600, 1200);
  // At its size, a picture of 1600 × 1200 is encoded first at full size with the first
  // step's quality, for both ladders.
  for (std::span<const JpegStep> ladder : {std::span<const JpegStep>(kPickedLadder), std::span<const JpegStep>(kViewLadder)}) {
    // With npos as the budget the first result already fits and no later step is tried.
    auto text = picture_jpeg_fit(p, ladder, std::string::npos);
    ASSERT_OK(text);
    EXPECT_EQ(*text, base64_encode(encode_jpeg(p, ladder[0].quality).value()));
    Picture back = decode_base64_jpeg(*text);
    EXPECT_EQ(back.width, 1600u);
    EXPECT_EQ(back.height, 1200u);
  }
}

TEST(PictureJpegFit, BudgetCountsBase64Characters) {
  Picture p = noise(400, 300);
  const std::string jpeg = encode_jpeg(p, kPickedLadder[0].quality).value();
  const std::string text = base64_encode(jpeg);
  // Base64 turns 3 bytes into 4 characters. The gap makes the next check meaningful: a budget one
  // character short of the text still covers the JPEG bytes, so counting bytes would wrongly
  // accept the first step.
  ASSERT_GT(text.size(), jpeg.size());
  // Exactly the text's length fits.
  EXPECT_EQ(picture_jpeg_fit(p, kPickedLadder, text.size()).value(), text);
  // One character less does not, although the JPEG bytes would.
  auto next = picture_jpeg_fit(p, kPickedLadder, text.size() - 1);
  ASSERT_OK(next);
  EXPECT_NE(*next, text);
  EXPECT_EQ(*next, expected_step(p, kPickedLadder[1]));
}

TEST(PictureJpegFit, LastStepWhenNothingFitsEachFromTheOriginal) {
  Picture p = noise(2000, 1500);
  struct Case {
    std::span<const JpegStep> ladder;
    uint32_t last_w, last_h;
  } cases[] = {{kPickedLadder, 800, 600}, {kViewLadder, 1024, 768}};
  for (const auto& c : cases) {
    // No text fits a budget of 0, so the ladder runs to its end and the last result is returned as
    // a success. For 2000 × 1500 the last picked step gives 800 wide and 1500 * 800 / 2000 = 600
    // high.
    auto text = picture_jpeg_fit(p, c.ladder, 0);
    ASSERT_OK(text);
    // The last step reduced the original, not the previous step's copy.
    EXPECT_EQ(*text, expected_step(p, c.ladder.back()));
    Picture back = decode_base64_jpeg(*text);
    EXPECT_EQ(back.width, c.last_w);
    EXPECT_EQ(back.height, c.last_h);
  }
}

TEST(PictureJpegFit, EncoderErrorEndsTheLadder) {
  // A picture of 10 × 10 needs 300 bytes and this one holds 7, so encoding fails at the first
  // step.
  Picture broken{10, 10, std::vector<uint8_t>(7)};
  auto r = picture_jpeg_fit(broken, kPickedLadder, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("JPEG не записать: ")) << r.error().message();
  // The picture is whole here, so the refusal comes from the step. It is not the budget either,
  // since a last step that exceeds the budget is still returned.
  const JpegStep zero[] = {{85, 0}};
  EXPECT_FALSE(picture_jpeg_fit(noise(4, 4), zero, 0));
}

// Collects the events a sink receives, from any thread.
struct Events {
  // Guards texts, which jobs may fill from several threads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  // The sink keeps a pointer to this object, so the object must outlive the last job that can call
  // it.
  SharedSink sink() {
    return make_sink([this](std::string text) {
      std::lock_guard lock(mu);
      texts.push_back(std::move(text));
      cv.notify_all();
    });
  }
  // The condition is tested before waiting, so events that arrived earlier are not missed. Returns
  // false when the time runs out with fewer than n events.
  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testing::scaled(std::chrono::seconds(60)), [&] { return texts.size() >= n; });
  }
};

json::Json parse_event(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_OK(v);
  return v.value_or(json::Json{});
}

TEST(PictureJobs, PickedPicturesEndInOneEvent) {
  testing::TempDir dir;
  testing::write_file(dir / "photo.jpg", make_photo(3000, 2000));
  // Transparent PNG: the JPEG holds no alpha, the transparent part is white.
  testing::write_file(dir / "clear.png", make_picture(Format::kPng, 40, 30, 4, solid({0, 0, 0, 0})));
  testing::write_file(dir / "note.txt", "это не картинка");

  struct Case {
    std::string name;
    bool family;  // else a conversation picture with `tag`
    std::string file;
    std::string tag;
    bool ok;
  } cases[] = {
      {"family photo", true, "photo.jpg", "", true},
      {"conversation picture", false, "clear.png", "chat-7", true},
      {"empty tag", false, "photo.jpg", "", true},
      {"text file", false, "note.txt", "x", false},
      {"missing file", true, "absent.jpg", "", false},
  };
  for (const auto& c : cases) {
    const bool family = c.family;
    Events events;
    if (family)
      family_shot_job(dir / c.file, events.sink());
    else
      comm_picture_job(dir / c.file, c.tag, events.sink());
    // The direct call delivers its event before it returns, on this thread, so texts is read
    // without the lock.
    ASSERT_EQ(events.texts.size(), 1u) << c.name;
    json::Json ev = parse_event(events.texts[0]);
    if (!c.ok) {
      EXPECT_EQ(ev["type"], "error") << c.name;
      const std::string prefix = family ? "Снимок не получился: " : "Картинка не прочиталась: ";
      EXPECT_TRUE(ev["text"].get<std::string>().starts_with(prefix)) << c.name << ": " << ev.dump();
      continue;
    }
    EXPECT_EQ(ev["type"], family ? "family_shot" : "comm_picture") << c.name;
    if (!family) {
      // The tag is present even when it is empty, so the receiver can rely on the key.
      ASSERT_TRUE(ev.contains("tag")) << c.name;
      EXPECT_EQ(ev["tag"], c.tag);
    }
    const std::string data = ev["data"].get<std::string>();
    ASSERT_TRUE(data.starts_with("data:image/jpeg;base64,")) << c.name;
    // 23 is the length of the prefix checked above; the rest is plain base64.
    Picture back = decode_base64_jpeg(data.substr(23));
    EXPECT_LE(std::max(back.width, back.height), 1600u) << c.name;
    if (c.file == "clear.png") {
      EXPECT_EQ(back.width, 40u);
      auto px = pixel_at(back, 20, 15);
      // JPEG is lossy, so white is accepted from 250 upwards.
      for (int k = 0; k < 3; ++k) EXPECT_GE(px[k], 250);
    }
  }
}

TEST(PictureJobs, ErrorEventCarriesTheWholeCause) {
  testing::TempDir dir;
  Events events;
  family_shot_job(dir / "absent.jpg", events.sink());
  ASSERT_EQ(events.texts.size(), 1u);
  // Compact, keys in byte order, the operating system's text at the end of the chain.
  EXPECT_TRUE(events.texts[0].starts_with("{\"text\":\"Снимок не получился: не прочитать ")) << events.texts[0];
  EXPECT_TRUE(events.texts[0].ends_with("No such file or directory\",\"type\":\"error\"}")) << events.texts[0];
}

TEST(PictureJobs, StartedJobsRunOnTheBlockingPool) {
  testing::TempDir dir;
  testing::write_file(dir / "a.png", make_picture(Format::kPng, 64, 48, 3, solid({10, 200, 30})));
  auto rt = Runtime::create();
  ASSERT_OK(rt);
  Events events;
  std::atomic<int> on_worker{0};
  SharedSink inner = events.sink();
  SharedSink sink = make_sink([&, inner](std::string text) {
    // Counts before the event is passed on. Once wait_for has seen both events, both counts are
    // made and the check for 0 cannot run too early.
    if ((*rt)->on_worker()) ++on_worker;
    (*inner)(std::move(text));
  });
  start_family_shot_job((*rt)->blocking_executor(), dir / "a.png", sink);
  start_comm_picture_job((*rt)->blocking_executor(), dir / "a.png", "t", sink);
  ASSERT_TRUE(events.wait_for(2));
  EXPECT_EQ(on_worker.load(), 0);
  std::vector<std::string> types;
  {
    std::lock_guard lock(events.mu);
    for (const auto& t : events.texts) types.push_back(parse_event(t)["type"]);
  }
  // The two jobs may finish in either order.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"comm_picture", "family_shot"}));
  (*rt)->shutdown();
}

TEST(PictureJobs, CloudViewUsesTheViewLadderAndTheFileFacts) {
  testing::TempDir dir;
  const std::string bytes = make_photo(2400, 1800);
  testing::write_file(dir / "view.jpg", bytes);
  std::string seen;
  PictureFacts facts = [&](std::string_view b) {
    seen = std::string(b);
    return nlohmann::json{{"format", "jpeg"}};
  };
  auto view = cloud_view_job(dir / "view.jpg", facts);
  ASSERT_OK(view);
  // The facts are taken from the file's own bytes, not from the reduced JPEG.
  EXPECT_EQ(seen, bytes);
  EXPECT_EQ(view->facts, (nlohmann::json{{"format", "jpeg"}}));
  // This picture is bare base64, unlike the data field of the events above.
  EXPECT_FALSE(view->picture.starts_with("data:"));
  Picture back = decode_base64_jpeg(view->picture);
  // The larger side falls from 2400 to 1600, so the height becomes 1800 * 1600 / 2400 = 1200.
  EXPECT_EQ(back.width, 1600u);
  EXPECT_EQ(back.height, 1200u);
  EXPECT_TRUE(std::filesystem::exists(dir / "view.jpg"));

  auto missing = cloud_view_job(dir / "absent.jpg", facts);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().long_text().ends_with("No such file or directory")) << missing.error().long_text();
}

}  // namespace
}  // namespace korvel
