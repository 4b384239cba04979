// The "track" section of the Devices page in the real browser: korvel's browser (a desktop,
// so a storage device of the track) owns a headless korvel-server that stands in for a
// device on the move; the server's points, sent with "track_point" through its local API,
// reach the browser's core, and the page shows the day and its route.
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/launcher/esr_files.h"
#include "tests/launcher/pages_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using pages::Device;
using pages::lit;

constexpr int64_t kDayMs = 86400000;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string day_key(int64_t ms) {
  const std::time_t t = ms / 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

// Whether the other device `id` is on line in the link state of `api`.
bool sees_online(testing::ApiClient& api, const std::string& id) {
  return testing::eventually(
      [&] {
        auto e = api.call({{"type", "link_state"}}, "link", 10s);
        if (!e || e->value("kind", "") != "state" || !e->contains("devices")) return false;
        for (const auto& d : (*e)["devices"]) {
          if (d.value("id", "") == id && d.value("ok", false)) return true;
        }
        return false;
      },
      90s);
}

TEST(TrackPages, ADayRouteOfTheOtherDeviceIsDrawnOverItsPoints) {
  if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
  testing::TempDir tmp;
  Device a("a");
  ASSERT_OK(a.start());
  testing::ServerDevice walker(tmp, "walker");
  pages::pair_home(a, walker);
  const json me = a.js("return document.querySelector('#devices li[data-me=\"1\"]').dataset.id;");
  ASSERT_TRUE(me.is_string());
  auto api = testing::ApiClient::connect(walker.dir());
  ASSERT_OK(api);
  ASSERT_TRUE(sees_online(*api, me.get<std::string>())) << walker.program().err();

  a.open("my_devices.html#track");
  ASSERT_TRUE(a.until("document.querySelector('#trk-devices button.on') && "
                      "document.querySelector('#trk-devices button.on').dataset.id === " + lit(walker.id())))
      << a.text();
  ASSERT_TRUE(a.until("document.querySelector('#trk-no-days')")) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#trk-trip').textContent;"),
            "Запись маршрута на этом устройстве о себе ещё не сообщала");

  // Five points a minute apart heading north-east, about 280 m each, on today's UTC day.
  const int64_t start = std::max(now_ms() / kDayMs * kDayMs + 60000, now_ms() - 10 * 60000);
  const std::string day = day_key(start);
  for (int i = 0; i < 5; i++) {
    const int64_t ts = start + i * 60000;
    ASSERT_OK(api->send({{"type", "track_point"}, {"ts", ts}, {"lat", 55.75 + i * 0.002}, {"lon", 37.61 + i * 0.003},
                         {"acc", 8.0}, {"spd", 4.5}}));
    // Each point is taken by the browser's core before the next is sent: a point that
    // comes while an upload is under way waits for the next one.
    ASSERT_TRUE(testing::eventually(
        [&] { return count_of(walker.program().err(), "track: 1 точек приняты узлом") == static_cast<size_t>(i + 1); },
        60s))
        << walker.program().err();
    ASSERT_TRUE(a.until("[...document.querySelectorAll('#trk-items li')].some((li) => li.dataset.to === " +
                        lit(std::to_string(ts)) + ")"))
        << i << "\n" << a.text();
  }

  // One route of five points over the day's picture, its start at the lower left.
  ASSERT_TRUE(a.until("document.querySelectorAll('#trk-map polyline.trk-route').length === 1")) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#trk-days button.on').dataset.day;"), day);
  // The day is written in words, as every date of the pages is.
  static constexpr const char* kMonths[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                            "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
  EXPECT_EQ(a.js("return document.querySelector('#trk-days button.on').textContent;"),
            std::to_string(std::stoi(day.substr(6, 2))) + " " + kMonths[std::stoi(day.substr(4, 2)) - 1] + " " + day.substr(0, 4));
  const json pts = a.js("return document.querySelector('#trk-map polyline.trk-route').getAttribute('points');");
  ASSERT_TRUE(pts.is_string());
  std::vector<std::pair<double, double>> xy;
  std::istringstream in(pts.get<std::string>());
  for (std::string pair; in >> pair;) {
    const auto comma = pair.find(',');
    ASSERT_NE(comma, std::string::npos) << pts;
    xy.emplace_back(std::stod(pair.substr(0, comma)), std::stod(pair.substr(comma + 1)));
  }
  ASSERT_EQ(xy.size(), 5u) << pts;
  for (size_t i = 1; i < xy.size(); i++) {
    EXPECT_GT(xy[i].first, xy[i - 1].first) << pts;   // east is to the right
    EXPECT_LT(xy[i].second, xy[i - 1].second) << pts;  // north is up
  }
  for (const auto& [x, y] : xy) {
    EXPECT_TRUE(x >= 0 && x <= 640 && y >= 0 && y <= 300) << pts;
  }
  // The points lie on one straight line, as sent.
  const double slope = (xy[4].second - xy[0].second) / (xy[4].first - xy[0].first);
  for (const auto& [x, y] : xy) EXPECT_NEAR(y - xy[0].second, slope * (x - xy[0].first), 0.5) << pts;
  EXPECT_EQ(a.js("return document.querySelectorAll('#trk-items li').length;"), 1);
  EXPECT_EQ(a.js("return document.querySelector('#trk-items li').dataset.kind;"), "route");
  EXPECT_EQ(a.js("return document.querySelector('#trk-items li').textContent.includes('точек: 5');"), true) << a.text();
  a.js("document.querySelector('#trk-days').scrollIntoView(); return true;");
  a.shot("track");

  // The switch asks the device's recording page; the page says so until it reports.
  a.click("#trk-switch");
  EXPECT_TRUE(a.until("document.querySelector('#trk-trip').textContent === 'Запись маршрута включается…'")) << a.text();
  // A day without points, picked by its date.
  a.type("#trk-date", "2020-01-05");
  a.click("#trk-show");
  EXPECT_TRUE(a.until("document.querySelector('#trk-empty')")) << a.text();
}

}  // namespace
}  // namespace korvel
