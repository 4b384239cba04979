// The Cloud on the Devices page of real browsers: two own devices, each korvel's browser
// started by the real korvel with its own korvel-server on 127.0.0.1. A file put into the
// Cloud on one shows on the other with no click; the pages move files to other sections,
// turn pictures, gather them in albums, bring files and folders from the disk, keep the
// browser's downloads, share them and open them; the transfers section pauses, resumes and
// cancels the sending. The system's file dialog and opener are stand-ins on PATH.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "tests/launcher/esr_files.h"
#include "tests/launcher/pages_support.h"
#include "tests/launcher/session_files.h"
#include "tests/support/http_server.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using pages::Device;
using pages::lit;
using testing::HttpTestServer;

// The test's web: every address is a file to download.
constexpr std::string_view kDownloaded = "Скачанный отчёт: строка за строкой.\n";
HttpTestServer::Page download(const std::string&) { return {"application/octet-stream", std::string(kDownloaded)}; }

class CloudPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
  }
  std::unique_ptr<Device> device(const std::string& side) {
    auto d = std::make_unique<Device>(
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + side);
    d->serve_web(web_.port());
    return d;
  }
  // Starts A and B, each korvel's browser with its own server.
  void start_two() {
    a_ = device("a");
    b_ = device("b");
    ASSERT_OK(a_->start());
    ASSERT_OK(b_->start());
  }
  HttpTestServer web_{HttpTestServer::Options{.pages = download}};
  std::unique_ptr<Device> a_, b_;
};

// The row of the Cloud list with the file `name`.
std::string row(const std::string& name) { return "#cloud-list li[data-name=" + lit(name) + "]"; }
std::string exists(const std::string& css) { return "document.querySelector(" + lit(css) + ")"; }

void close_notices(Device& d) { d.js("document.querySelectorAll('#notices .x').forEach((x) => x.click());"); }

// Puts `file` into the Cloud from the storage section's upload field of `d`; its bytes go
// into the field as Base64, so a picture comes through whole.
void upload(Device& d, const fs::path& file) {
  ASSERT_TRUE(d.until("document.querySelector('#upload-file')", 30s)) << d.text();
  d.js("const b = window.atob(" + lit(base64_encode(testing::read_file(file))) + ");"
       " const u = new window.Uint8Array(b.length); for (let i = 0; i < b.length; i++) u[i] = b.charCodeAt(i);"
       " const dt = new window.DataTransfer(); dt.items.add(new window.File([u], " + lit(file.filename().string()) + "));"
       " const e = document.querySelector('#upload-file'); e.files = dt.files;"
       " e.dispatchEvent(new window.Event('change', {bubbles: true}));");
  d.click("#upload");
}

// A small test picture of `size` ("160x80": wider than high, so that a turn shows).
fs::path picture(const fs::path& dir, const std::string& name, const std::string& size = "160x80") {
  const fs::path p = dir / name;
  auto r = testing::run_with_env({"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc=size=" + size + ":rate=1", "-frames:v", "1", p.string()},
                                 testing::isolated_env(dir));
  EXPECT_EQ(r.status, 0) << r.err;
  return p;
}

TEST_F(CloudPages, TwoOwnDevicesShareTheCloudAndItsToolsWorkFromThePages) {
  testing::TempDir tmp;
  pages::DesktopStandIn desktop(tmp.path() / "desktop");
  ASSERT_NO_FATAL_FAILURE(start_two());
  Device& a = *a_;
  Device& b = *b_;
  desktop.done();
  ASSERT_NO_FATAL_FAILURE(pages::pair_devices(a, b));

  // Both pages show the Cloud's places: this device and the other.
  a.open("my_devices.html#storage");
  b.open("my_devices.html#storage");
  for (Device* d : {&a, &b}) {
    ASSERT_TRUE(d->until("document.querySelectorAll('#cloud-places li').length === 2", 90s)) << d->text();
    EXPECT_TRUE(d->until("document.querySelector('#cloud-places li .free').textContent.startsWith('свободно')"));
  }

  // A file put into the Cloud on A: A lists it, and so does B's open list, untouched.
  const fs::path notes = a.home().home() / "Заметки.txt";
  testing::write_file(notes, "Список дел на неделю\n");
  ASSERT_TRUE(b.until(exists("#cloud-list") + " || document.body.innerText.includes('Здесь пока ничего нет')"));
  upload(a, notes);
  ASSERT_TRUE(a.until(exists(row("Заметки.txt")), 90s)) << a.text();
  // The file stays on A alone (one copy, on the device that saved it): nothing announces
  // it to B, whose open list asks again by itself.
  ASSERT_TRUE(b.until(exists(row("Заметки.txt")), 60s)) << b.text();
  close_notices(b);
  b.shot("storage");
  // A text has no picture to show: no «Просмотр» on its row.
  EXPECT_FALSE(b.js("return !!document.querySelector(" + lit(row("Заметки.txt") + " button.preview") + ");").get<bool>())
      << b.text();

  // A large file shows its progress from the first moments on and while it goes, each
  // line noted with the time it showed.
  a.js("window.korvelLines = []; const look = () => { const s = document.querySelector('#upload-state');"
       " const t = s ? s.textContent : ''; const l = window.korvelLines;"
       " if (t && (!l.length || l[l.length - 1].t !== t)) l.push({t, at: Date.now()}); };"
       " new window.MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true});"
       " const dt = new window.DataTransfer(); dt.items.add(new window.File([new window.Uint8Array(60 << 20)], 'Большой.bin'));"
       " const e = document.querySelector('#upload-file'); e.files = dt.files;"
       " e.dispatchEvent(new window.Event('change', {bubbles: true})); return true;");
  a.js("window.korvelSentAt = Date.now(); document.querySelector('#upload').click(); return true;");
  ASSERT_TRUE(a.until("window.korvelLines.some((l) => l.t.startsWith('Сохраняю «Большой.bin»'))", 120s))
      << a.js("return JSON.stringify(window.korvelLines);").dump();
  const json lines = a.js("const sent = window.korvelSentAt, l = window.korvelLines;"
                          " const going = l.filter((x) => x.t.startsWith('Загружаю «Большой.bin»'));"
                          " return {first: going.length ? going[0].at - sent : -1, at: new Set(going.map((x) => x.at)).size,"
                          " shown: going.map((x) => x.t)};");
  EXPECT_GE(lines["first"].get<double>(), 0) << lines.dump();
  EXPECT_LT(lines["first"].get<double>(), 3000) << lines.dump();
  EXPECT_GE(lines["at"].get<int>(), 3) << "the progress showed at once at the end, not while it went: " << lines.dump();
  ASSERT_TRUE(a.until(exists(row("Большой.bin")) + " || " + exists("button[data-cat='other'].on"), 120s)) << a.text();

  // A text picked on B does not fit among «Другое»: the core says so and the file stays.
  b.click(row("Заметки.txt") + " input.pick");
  ASSERT_TRUE(b.until(exists("#label-apply"))) << b.text();
  b.js("const c = document.querySelector('#label-cat'); c.value = 'other'; c.dispatchEvent(new window.Event('change'));");
  b.click("#label-apply");
  EXPECT_TRUE(b.until(b.has_notice("Перенесено 0 из 1: остальные файлы в этот раздел не подходят"), 60s)) << b.text();
  EXPECT_TRUE(b.until(exists(row("Заметки.txt")))) << b.text();
  close_notices(b);

  // A picture turned on A's page: its thumbnail comes back turned (higher than wide).
  const fs::path sunset = picture(a.home().home(), "Закат.png");
  upload(a, sunset);
  a.click("button[data-cat='image']");
  const std::string pic = row("Закат.png");
  const std::string thumb = "document.querySelector(" + lit(pic + " img.thumb") + ")";
  ASSERT_TRUE(a.until(thumb + " && " + thumb + ".complete && " + thumb + ".naturalWidth > " + thumb + ".naturalHeight",
                      90s))
      << a.text();
  EXPECT_TRUE(a.until(exists(pic + " button.preview"))) << "a picture offers its preview\n" << a.text();
  a.click(pic + " button.turn[data-by='90']");
  ASSERT_TRUE(a.until(thumb + " && " + thumb + ".complete && " + thumb + ".naturalHeight > " + thumb + ".naturalWidth",
                      60s))
      << a.text();
  b.click("button[data-cat='image']");
  ASSERT_TRUE(b.until(exists(pic), 60s)) << b.text();

  // Albums: no name says what is missing (the page sends nothing), a name the core
  // refuses, then «Лето» with the picture, renamed and deleted.
  b.click(pic + " input.pick");
  b.js("document.querySelector('#set-kind').value = 'album';");
  for (const char* blank : {"", "   "}) {
    b.type("#set-name", blank);
    b.click("#set-add");
    EXPECT_TRUE(b.until("(document.querySelector('#set-name-missing') || {}).textContent === "
                        "'Впишите название альбома — без него альбом не создать'", 30s))
        << "name «" << blank << "»\n" << b.text();
    EXPECT_EQ(b.js("return document.activeElement && document.activeElement.id;"), "set-name");
  }
  EXPECT_FALSE(b.until(b.has_notice("набор"), 1s)) << b.text();
  b.type("#set-name", std::string(81, 'x'));
  b.click("#set-add");
  EXPECT_TRUE(b.until(b.has_notice("такое имя набора не годится"), 30s)) << b.text();
  EXPECT_TRUE(b.until("!document.querySelector('#set-name-missing')")) << b.text();
  close_notices(b);
  b.type("#set-name", "Лето");
  b.click("#set-add");
  const std::string album = "#cloud-sets li.cloud-set[data-kind='album'][data-name='Лето']";
  ASSERT_TRUE(b.until(exists(album) + " && " + exists(album + " .count") + ".textContent === 'файлов: 1'", 60s))
      << b.text();
  b.js("document.querySelector('#cloud-sets').scrollIntoView();");
  b.shot("sets");
  b.type(album + " input.set-to", "Лето 2026");
  b.click(album + " button.set-rename");
  const std::string renamed = "#cloud-sets li.cloud-set[data-kind='album'][data-name='Лето 2026']";
  ASSERT_TRUE(b.until(exists(renamed), 60s)) << b.text();
  b.click(renamed + " button.set-del");
  ASSERT_TRUE(b.until(exists("#cloud-no-sets"), 60s)) << b.text();
  EXPECT_TRUE(b.until(exists(pic), 30s)) << "the set went without its files\n" << b.text();

  // The picture, still picked, moved among the documents: a photographed document there.
  ASSERT_TRUE(b.until("document.querySelector(" + lit(pic + " input.pick") + ").checked")) << b.text();
  b.js("const c = document.querySelector('#label-cat'); c.value = 'doc'; c.dispatchEvent(new window.Event('change'));");
  b.shot("label");
  b.click("#label-apply");
  ASSERT_TRUE(b.until("!" + exists(pic), 60s)) << b.text();
  b.click("button[data-cat='doc']");
  ASSERT_TRUE(b.until(exists(pic) + " && " + exists(pic) + ".dataset.sub === 'photodoc'", 60s)) << b.text();

  // From A's disk through the system's dialog: one file, then a folder of two.
  const fs::path single = a.home().home() / "С диска.txt";
  testing::write_file(single, "один файл\n");
  desktop.answer_file(single);
  a.click("button[data-cat='doc']");
  a.click("#import-file");
  ASSERT_TRUE(a.until(exists(row("С диска.txt")), 90s)) << a.text();
  // A folder through the dialog: one of texts alone has nothing for the Cloud.
  const fs::path texts = a.home().home() / "Тексты";
  fs::create_directories(texts);
  testing::write_file(texts / "черновик.txt", "1\n");
  desktop.answer_dir(texts);
  a.click("#import-dir");
  EXPECT_TRUE(a.until(a.has_notice("В папке «Тексты» нет фото, видео, аудио и документов для Облака"), 60s)) << a.text();
  close_notices(a);
  // What stayed on the disk is named, with why.
  const std::string left = "#import-left";
  const std::string kind_why =
      "в Облако берутся только фото, видео, аудио, документы, таблицы и презентации; тексты и программы остаются на диске";
  EXPECT_TRUE(a.until(exists(left) + " && " + exists(left) + ".querySelector('p').textContent.startsWith("
                      "'Папка «Тексты» — осталось на диске, не в Облаке: 1') && " + exists(left + " li[data-why='kind']") +
                      ".textContent === " + lit("черновик.txt — " + kind_why), 60s))
      << a.text();
  // A folder of two pictures, written an hour ago (a file written just now may still be
  // being written, and the import leaves it alone): both come into the Cloud.
  const fs::path photos = a.home().home() / "Фото";
  fs::create_directories(photos);
  for (const char* name : {"Море.png", "Горы.png"}) {
    fs::last_write_time(picture(photos, name), fs::file_time_type::clock::now() - 1h);
  }
  // A list beside them stays on the disk, and the page says so.
  testing::write_file(photos / "подписи.txt", "море, горы\n");
  fs::last_write_time(photos / "подписи.txt", fs::file_time_type::clock::now() - 1h);
  desktop.answer_dir(photos);
  a.click("#import-dir");
  EXPECT_TRUE(a.until(a.has_notice("Папка «Фото»: в Облаке 2 файла"), 90s)) << a.text();
  EXPECT_TRUE(a.until(exists(left) + " && " + exists(left) + ".querySelector('p').textContent.startsWith("
                      "'Папка «Фото» — осталось на диске, не в Облаке: 1') && " + exists(left + " li[data-why='kind']") +
                      ".textContent === " + lit("подписи.txt — " + kind_why), 60s))
      << a.text();
  EXPECT_TRUE(fs::exists(photos / "подписи.txt"));
  // One summary for the folder, no notice per file.
  EXPECT_FALSE(a.until(a.has_notice("«Море.png» — в Облаке"), 1s)) << a.text();
  a.click("button[data-cat='image']");
  EXPECT_TRUE(a.until(exists(row("Море.png")) + " && " + exists(row("Горы.png")), 60s)) << a.text();
  a.shot("import");
  close_notices(a);

  // The browser's downloads: a file downloaded on A is kept in the Cloud, opened with the
  // system's program, brought into the Cloud and shared to B.
  for (const char* name : {"report.bin", "estimate.bin"}) {
    a.visit(std::string("http://files.test/") + name);
    const fs::path saved = a.home().data() / "cache" / "downloads" / name;
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(saved) && fs::file_size(saved) == kDownloaded.size(); }, 60s))
        << name;
  }
  a.open("my_devices.html#downloads");
  const std::string report = "#browser-files li[data-name='report.bin']";
  const std::string estimate = "#browser-files li[data-name='estimate.bin']";
  ASSERT_TRUE(a.until(exists(report) + " && " + exists(estimate), 90s)) << a.text();
  const std::string report_path = a.js("return document.querySelector(" + lit(report) + ").dataset.path;");
  EXPECT_EQ(testing::read_file(report_path), kDownloaded);
  a.click(report + " button.keep");
  ASSERT_TRUE(a.until(exists(report + " .kept"), 60s)) << a.text();
  EXPECT_TRUE(a.until(a.has_notice("«report.bin» — в Облаке этого устройства"))) << a.text();
  EXPECT_TRUE(a.until("document.querySelector('#cloud-downloads') && document.querySelector('#cloud-downloads').textContent.includes('report.bin')",
                      60s))
      << a.text();
  a.click(report + " button.open-path");
  EXPECT_TRUE(testing::eventually([&] { return desktop.opened().find(report_path) != std::string::npos; }, 30s))
      << desktop.opened();
  a.click(report + " input.pick");
  a.click("#files-import");
  ASSERT_TRUE(a.until("(document.querySelector('#files-progress') || {}).textContent === 'Перенос в Облако закончен: 1 из 1'",
                      90s))
      << a.text();
  a.click(estimate + " input.pick");
  ASSERT_TRUE(a.until("document.querySelector('#share-target option')")) << a.text();
  close_notices(a);
  a.shot("downloads");
  a.click("#files-share");
  b.click("button[data-cat='other']");
  ASSERT_TRUE(b.until(exists(row("estimate.bin")), 90s)) << b.text();

  // A's transfers: the sending into the Cloud paused and resumed, the list cleared.
  a.open("my_devices.html#transfers");
  ASSERT_TRUE(a.until(exists("#transfer-now") + " && " + exists("#xfer-card ul, #xfer-none"), 60s)) << a.text();
  a.shot("transfers");
  a.click("#transfer-pause");
  ASSERT_TRUE(a.until("document.querySelector('#transfer-now').textContent === 'На паузе'", 30s)) << a.text();
  EXPECT_TRUE(a.until("document.querySelector('#transfer-pause').textContent === 'Продолжить'")) << a.text();
  a.click("#transfer-pause");
  ASSERT_TRUE(a.until("document.querySelector('#transfer-now').textContent !== 'На паузе'", 30s)) << a.text();
  a.click("#transfer-cancel");
  a.click("#xfer-clear");
  ASSERT_TRUE(a.until("!document.querySelector('#xfers li.xfer[data-status=\"done\"]')", 30s)) << a.text();
}

// `body` run in `d`'s window with `sub(key)`, the status line of a title bar button; its value.
json title_bar(Device& d, const std::string& body) {
  return d.chrome("const sub = (k) => document.querySelector('.as-btn[data-section=\"' + k + '\"] .as-sub');" + body);
}

// What B sees of A, and what A sees of its own upload: B's title bar counts A on line
// with its Devices list; A's first upload, sent while the list shows the documents, shows
// in the section the core put it in, and its progress line ends; B's overview counts A's
// files after «Обновить», and an album made on A reaches B's open page by itself. The
// tools and the transfers of a computer say what they hold in the pages' words.
TEST_F(CloudPages, TheOtherDeviceSeesTheFilesAndAlbumsOfTheFirstAndTheUploadEnds) {
  ASSERT_NO_FATAL_FAILURE(start_two());
  Device& a = *a_;
  Device& b = *b_;
  ASSERT_NO_FATAL_FAILURE(pages::pair_devices(a, b));
  const std::string a_id = a.js("return document.querySelector('#devices li[data-me=\"1\"]').dataset.id;");

  // B's System line counts A on line as soon as its list shows A so, sooner than the
  // title bar's own ten-second round (each side notes when it first showed it); the window
  // speaks the machine's English, one tab in the singular.
  title_bar(b, "window.korvelOnline = 0; const look = () => {"
               " if (!window.korvelOnline && sub('switch') && sub('switch').textContent.endsWith(' · 1 of 1 online'))"
               "  window.korvelOnline = Date.now(); };"
               " new MutationObserver(look).observe(document.documentElement, {subtree: true, childList: true, characterData: true});"
               " look(); return true;");
  b.open("my_devices.html#switch");
  b.js("window.korvelOnAt = 0; const look = () => {"
       " if (!window.korvelOnAt && document.querySelector('#devices li[data-me=\"\"] .dot.on')) window.korvelOnAt = Date.now(); };"
       " new window.MutationObserver(look).observe(document.body, {subtree: true, childList: true, attributes: true});"
       " look(); return true;");
  ASSERT_TRUE(b.until("window.korvelOnAt", 90s)) << b.text();
  ASSERT_TRUE(testing::eventually([&] { return title_bar(b, "return window.korvelOnline > 0;") == true; }, 60s))
      << title_bar(b, "return sub('switch').textContent;").dump();
  const json list_at = b.js("return window.korvelOnAt;");
  const json bar_at = title_bar(b, "return window.korvelOnline;");
  ASSERT_TRUE(list_at.is_number() && bar_at.is_number()) << list_at << " " << bar_at;
  EXPECT_LT(bar_at.get<double>() - list_at.get<double>(), 8000) << "the title bar counted A on line later than its list showed it";
  EXPECT_TRUE(testing::eventually([&] { return title_bar(b, "return sub('browser').textContent.endsWith(' · 1 tab');") == true; },
                                  30s))
      << title_bar(b, "return sub('browser').textContent;").dump();

  // B looks at the Cloud while A has nothing in it yet.
  b.open("my_devices.html#storage");
  const std::string a_place = "#cloud-places li[data-id=" + lit(a_id) + "]";
  ASSERT_TRUE(b.until(exists(a_place) + " && " + exists(a_place + " .counts") + ".textContent === 'файлов нет'", 90s))
      << b.text();
  // Sizes in the Russian form: a decimal comma.
  EXPECT_TRUE(b.until("/^свободно [0-9]+(,[0-9])? [КМГТ]?Б из [0-9]+(,[0-9])? [КМГТ]?Б$/.test(" + exists(a_place + " .free") +
                      ".textContent)"))
      << b.js("return document.querySelector(" + lit(a_place + " .free") + ").textContent;");

  // The disk fills by 3 GiB: asked again, the overview shows it, and B's title bar shows
  // the same figures for both places as the overview does, not what the devices' records
  // kept from before.
  testing::TempDir filler;
  {
    const int fd = ::open((filler.path() / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, off_t{3} << 30), 0);
    ::close(fd);
  }
  b.click("#refresh");
  const std::string places = "[...document.querySelectorAll('#cloud-places li')].map((li) => "
                             "[li.querySelector('.name').textContent, li.querySelector('.free').textContent])";
  ASSERT_TRUE(b.until(places + ".length === 2", 90s)) << b.text();
  // Two texts "… X unit … Y unit" as bytes, Russian or English units, a decimal comma or point.
  const std::string sizes =
      "const sizes = (t) => [...t.matchAll(/([0-9]+(?:[.,][0-9]+)?) ?(Б|КБ|МБ|ГБ|ТБ|B|KB|MB|GB|TB)/g)].map((m) =>"
      " Number(m[1].replace(',', '.')) * 1024 ** ({Б: 0, B: 0, КБ: 1, KB: 1, МБ: 2, MB: 2, ГБ: 3, GB: 3, ТБ: 4, TB: 4}[m[2]]));";
  title_bar(b, "const b = document.querySelector('.as-btn[data-section=\"storage\"]');"
               " b.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2})); return true;");
  const auto agree = [&] {
    const json overview = b.js("return " + places + ";");
    // Each place of the overview has its row in the card with the same figures. The card
    // takes them from each device's record, written at its last refresh, the overview from
    // the disk now: they agree within what the disk took or gave meanwhile (a twentieth of it).
    const json r = title_bar(b, sizes + " const places = " + overview.dump() + ";"
        " const rows = [...document.querySelectorAll('#korvel-card .ac-row')].filter((r) => r.querySelector('.ac-dot'));"
        " return places.length === 2 && places.every(([name, free]) => {"
        "  const row = rows.find((r) => r.querySelector('.ac-grow').textContent.startsWith(name));"
        "  if (!row) return false;"
        "  const [f1, t1] = sizes(free), [f2, t2] = sizes(row.querySelector('.ac-dim').textContent);"
        "  return Math.abs(f1 - f2) < 0.05 * t1 + 0.75 * 1024 ** 3 && Math.abs(t1 - t2) < 0.75 * 1024 ** 3; });");
    return r == true;
  };
  EXPECT_TRUE(testing::eventually(agree, 60s))
      << b.js("return " + places + ";").dump() << "\n"
      << title_bar(b, "return document.querySelector('#korvel-card').textContent;").dump();
  title_bar(b, "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return true;");

  // A's first upload, sent from the documents: a JPEG without camera data is a picture.
  a.open("my_devices.html#storage");
  ASSERT_TRUE(a.until(exists("button[data-cat='doc'].on") + " && document.body.innerText.includes('Здесь пока ничего нет')", 90s))
      << a.text();
  const fs::path photo = picture(a.home().home(), "photo_a.jpg");
  upload(a, photo);
  ASSERT_TRUE(a.until(exists("button[data-cat='image'].on") + " && " + exists(row("photo_a.jpg")), 90s)) << a.text();
  EXPECT_TRUE(a.until("!" + exists("#upload-state"), 30s)) << a.text();

  // B's overview counts A's picture once asked again.
  b.click("#refresh");
  EXPECT_TRUE(b.until(exists(a_place + " .counts") + ".textContent === 'Картинки: 1'", 60s)) << b.text();

  // An album made on A: B's open page shows it without a click.
  a.click(row("photo_a.jpg") + " input.pick");
  ASSERT_TRUE(a.until(exists("#pick-clear"))) << a.text();
  // The count and its button stand apart.
  EXPECT_EQ(a.js("const c = document.querySelector('#picked-count'), x = document.querySelector('#pick-clear');"
                 " return !!c && c.textContent === 'Выбрано: 1' && x.getBoundingClientRect().left - c.getBoundingClientRect().right >= 4;"),
            true)
      << a.text();
  a.js("document.querySelector('#set-kind').value = 'album';");
  a.type("#set-name", "Море");
  a.click("#set-add");
  const std::string album = "#cloud-sets li.cloud-set[data-kind='album'][data-name='Море']";
  ASSERT_TRUE(a.until(exists(album), 60s)) << a.text();
  EXPECT_TRUE(b.until(exists(album) + " && " + exists(album + " .count") + ".textContent === 'файлов: 1'", 60s)) << b.text();
  b.js("document.querySelector('#cloud-overview').scrollIntoView();");
  b.shot("storage-of-a");

  // A computer's transfers: what the list holds, where a person would look for the files.
  a.open("my_devices.html#transfers");
  ASSERT_TRUE(a.until(exists("#xfer-none"), 60s)) << a.text();
  EXPECT_TRUE(a.until(exists("#xfer-hint") + " && " + exists("#xfer-hint") + ".textContent.startsWith("
                      "'Здесь видны файлы, которые ваши ноутбуки и телефоны отправляют в Облако этого устройства')"))
      << a.text();
  a.shot("transfers-computer");

  // The tabs section names this extension's start page, not its address.
  a.open("my_devices.html#tabs");
  const std::string start = "#tabs-sets li.tab[data-url$='/start.html'] .url";
  EXPECT_TRUE(a.until(exists(start) + " && " + exists(start) + ".textContent === 'стартовая страница'", 90s)) << a.text();
}

// The transfers of `d`: the row of the file `name` going `dir` ("out" or "in") in `status`.
std::string xfer(const std::string& name, const std::string& dir, const std::string& status) {
  return "#xfers li.xfer[data-name=" + lit(name) + "][data-dir='" + dir + "'][data-status='" + status + "']";
}

// A laptop keeps its Cloud on the computer: a file saved on it goes to B and shows in both
// transfers sections. Held by the pause it is canceled, and sending it again is refused in
// the core's words; saved after the resume it arrives, and the finished rows are cleared.
TEST_F(CloudPages, ALaptopsFileIsCanceledRefusedAgainThenSentAndCleared) {
  testing::TempDir tmp;
  // The machine has no battery: A's core reads a stand-in list of power supplies.
  fs::create_directories(tmp.path() / "power" / "BAT0");
  testing::write_file(tmp.path() / "power" / "BAT0" / "type", "Battery\n");
  a_ = device("a");
  b_ = device("b");
  Device& a = *a_;
  Device& b = *b_;
  ::setenv("KORVEL_TEST_POWER_SUPPLY", (tmp.path() / "power").c_str(), 1);
  const Status started = a.start();
  ::unsetenv("KORVEL_TEST_POWER_SUPPLY");
  ASSERT_OK(started);
  ASSERT_OK(b.start());
  ASSERT_NO_FATAL_FAILURE(pages::pair_devices(a, b));

  a.open("my_devices.html#transfers");
  ASSERT_TRUE(a.until(exists("#transfer-pause"), 60s)) << a.text();
  // The list speaks of what a laptop sends, not of what a computer keeps.
  EXPECT_TRUE(a.until(exists("#xfer-hint") + " && " + exists("#xfer-hint") + ".textContent.startsWith("
                      "'Здесь видны файлы, которые это устройство отправляет в Облако на компьютер')"))
      << a.text();
  a.click("#transfer-pause");
  ASSERT_TRUE(a.until("document.querySelector('#transfer-now').textContent === 'На паузе'", 30s)) << a.text();
  const fs::path held = a.home().home() / "Смета.txt";
  testing::write_file(held, "смета на ремонт\n");
  a.open("my_devices.html#storage");
  upload(a, held);
  a.open("my_devices.html#transfers");
  ASSERT_TRUE(a.until(exists(xfer("Смета.txt", "out", "waiting")), 60s)) << a.text();
  EXPECT_TRUE(a.until(exists(xfer("Смета.txt", "out", "waiting")) + ".textContent.includes('в Облако')")) << a.text();
  a.shot("xfer-held");
  a.click(xfer("Смета.txt", "out", "waiting") + " button.xfer-cancel");
  ASSERT_TRUE(a.until(exists(xfer("Смета.txt", "out", "canceled")), 30s)) << a.text();
  a.click(xfer("Смета.txt", "out", "canceled") + " button.xfer-retry");
  EXPECT_TRUE(a.until(a.has_notice("файл убран из очереди — отправьте его заново"), 30s)) << a.text();
  close_notices(a);

  a.click("#transfer-pause");
  ASSERT_TRUE(a.until("document.querySelector('#transfer-now').textContent !== 'На паузе'", 30s)) << a.text();
  const fs::path sent = a.home().home() / "План.txt";
  testing::write_file(sent, "план на лето\n");
  b.open("my_devices.html#transfers");
  ASSERT_TRUE(b.until(exists("#xfer-card ul, #xfer-none"), 60s)) << b.text();
  a.open("my_devices.html#storage");
  upload(a, sent);
  a.open("my_devices.html#transfers");
  ASSERT_TRUE(a.until(exists(xfer("План.txt", "out", "done")), 90s)) << a.text();
  EXPECT_TRUE(b.until(exists(xfer("План.txt", "in", "done")), 60s)) << b.text();
  EXPECT_FALSE(b.until(exists(xfer("Смета.txt", "in", "done")), 1s)) << b.text();
  b.shot("xfer-in");
  a.click("#xfer-clear");
  ASSERT_TRUE(a.until("!document.querySelector('#xfers li.xfer')", 30s)) << a.text();
}

// The site's page asks for the Cloud and, once let in, keeps a note there.
constexpr std::string_view kSiteIndex =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>ждёт</title><script src=\"app.js\"></script>"
    "</head><body><h1>Сайт с заметками</h1></body></html>";
constexpr std::string_view kSiteScript =
    "(async () => {\n"
    "  const r = await fetch('http://tarni.dht/v1/permission', { method: 'POST' });\n"
    "  if (!r.ok) { document.title = 'denied ' + r.status; return; }\n"
    "  const p = await fetch('http://tarni.dht/v1/o/note', { method: 'PUT', body: 'заметка сайта' });\n"
    "  document.title = p.ok ? 'saved' : 'not saved ' + p.status;\n"
    "})().catch((e) => { document.title = 'failed ' + e; });\n";

// Publishes the site "zametki.dht" of `d` (its zone, its name, the web server, two files).
void publish_site(Device& d) {
  d.open("my_devices.html#web");
  ASSERT_TRUE(d.until("document.querySelector('#zone-create')", 90s)) << d.text();
  d.click("#zone-create");
  ASSERT_TRUE(d.until("document.querySelector('#zone-key')", 90s)) << d.text();
  d.type("#zone-name", "zametki");
  d.click("#zone-name-set");
  ASSERT_TRUE(d.until("document.querySelector('#zone-names li[data-name=\"zametki.dht\"][data-live=\"1\"]')", 90s))
      << d.text();
  d.click("#web-on");
  ASSERT_TRUE(d.until("document.querySelector('#web-state').textContent === 'Веб-сервер включён'")) << d.text();
  const std::string site = "document.querySelector('#sites li[data-name=\"zametki.dht\"]')";
  ASSERT_TRUE(d.until(site, 60s)) << d.text();
  d.js("const dt = new window.DataTransfer();"
       " dt.items.add(new window.File([" + lit(std::string(kSiteIndex)) + "], 'index.html', {type: 'text/html'}));"
       " dt.items.add(new window.File([" + lit(std::string(kSiteScript)) + "], 'app.js', {type: 'text/javascript'}));"
       " const e = " + site + ".querySelector('input.site-files'); e.files = dt.files;"
       " e.dispatchEvent(new window.Event('change', {bubbles: true}));");
  d.click("#sites li[data-name=\"zametki.dht\"] button.site-publish");
  ASSERT_TRUE(d.until(site + ".querySelector('.files').textContent === 'файлов: 2'", 60s)) << d.text();
}

// Opens the published site from the web section and answers its question in the tab that
// opens for it; gives the site's title once its script is through.
std::string visit_and_answer(Device& d, const std::string& button) {
  d.open("my_devices.html#web");
  d.click("#sites li[data-name=\"zametki.dht\"] button.site-open");
  EXPECT_TRUE(testing::eventually([&] { return d.window_shows("http://zametki.dht", "/"); }, 60s)) << d.log();
  EXPECT_TRUE(testing::eventually([&] { return d.switch_to(std::string(pages::kBase) + "site_ask.html"); }, 60s))
      << d.chrome("return [...gBrowser.tabs].map((t) => t.linkedBrowser.currentURI.asciiSpec + ' ' + t.label).join('\\n');");
  EXPECT_TRUE(d.until("document.querySelector('#ask-text') && document.querySelector('#ask-text').textContent"
                      ".includes('zametki.dht')"))
      << d.text();
  if (button == "#ask-allow") d.shot("site-ask");
  d.click(button);
  EXPECT_TRUE(testing::eventually([&] { return d.switch_to("http://zametki.dht/"); }, 60s));
  EXPECT_TRUE(d.until("document.title !== 'ждёт'", 60s)) << d.text();
  auto title = d.js("return document.title;");
  // The site's tab closed; back to the first tab, whose start page reaches the screens.
  d.chrome("for (const t of [...gBrowser.tabs]) if (t.linkedBrowser.currentURI.asciiSpec.startsWith('http://zametki.dht'))"
           " gBrowser.removeTab(t); return true;");
  d.select_tab(0);
  EXPECT_TRUE(d.switch_to(std::string(pages::kBase) + "start.html"));
  return title.is_string() ? title.get<std::string>() : "";
}

// A .dht site asks to keep its data in the Cloud: the question opens in a tab, the answer
// lets it in, the sites section shows what it keeps and revokes and clears it; a question
// answered with «Не разрешать» leaves the site outside. The notice of new Cloud files is switched on there too.
TEST_F(CloudPages, ASiteAsksForTheCloudAndTheSitesSectionClearsAndRevokesIt) {
  Device a("cloudsites");
  ASSERT_OK(a.start());
  ASSERT_NO_FATAL_FAILURE(publish_site(a));
  EXPECT_EQ(visit_and_answer(a, "#ask-allow"), "saved");

  a.open("my_devices.html#cloudsites");
  const std::string site = "#cloud-sites li.cloud-site[data-site='zametki.dht']";
  ASSERT_TRUE(a.until(exists(site + "[data-allowed='1']") + " && " + exists(site + " .use") +
                          ".textContent.includes('записей: 1')",
                      60s))
      << a.text();
  a.shot("cloudsites");
  // Revoked, the site keeps its data until it is cleared; cleared, it leaves the list.
  a.click(site + " button.site-revoke");
  ASSERT_TRUE(a.until(exists(site + "[data-allowed='']"), 60s)) << a.text();
  EXPECT_TRUE(a.until(exists(site + " .state") + ".textContent === 'не разрешено' && " + exists(site + " .use") +
                      ".textContent.includes('записей: 1')"))
      << a.text();
  a.click(site + " button.site-clear");
  ASSERT_TRUE(a.until(exists("#cloud-sites-none"), 60s)) << a.text();

  ASSERT_TRUE(a.until("document.querySelector('#notify-files') && !document.querySelector('#notify-files').disabled"))
      << a.text();
  EXPECT_FALSE(a.js("return document.querySelector('#notify-files').checked;").get<bool>());
  a.click("#notify-files");
  EXPECT_TRUE(a.until("document.querySelector('#notify-files').checked", 30s)) << a.text();
  a.js("location.reload();");
  EXPECT_TRUE(a.until("document.querySelector('#notify-files') && document.querySelector('#notify-files').checked", 60s))
      << a.text();

  EXPECT_EQ(visit_and_answer(a, "#ask-deny"), "denied 403");
}

// The session the browser keeps on disk for `d` (the file `name` of its profile, a path
// below it), decompressed; "" while there is none.
std::string session_file(Device& d, const std::string& name) {
  const fs::path file = d.home().profile() / name;
  if (!fs::exists(file)) return "";
  return testing::mozlz4_text(testing::read_file(file)).value_or("undecodable " + file.string());
}

// The address of the window's tab that shows the Cloud's viewer, "" while none does.
std::string viewer_address(Device& d) {
  const json u = d.chrome(
      "for (const w of Services.wm.getEnumerator('navigator:browser')) for (const b of w.gBrowser.browsers) {"
      " const u = b.currentURI.asciiSpec; if (u.startsWith('http://127.0.0.1:') && u.includes('/m/')) return u; } return '';");
  return u.is_string() ? u.get<std::string>() : "";
}

// One computer alone, its Cloud in its own folder or in its local Cloud: the PIN card says
// which of its files the PIN encrypts and which lie on the disk as they are; a tick in the
// list moves none of the rows; a document watched in a tab of its own leaves no address of
// the viewer in the session the browser saves, and the history loses the viewer's own
// visits only.
TEST_F(CloudPages, TheCardSaysWhatThePinCoversATickMovesNoRowAndTheViewerStaysOutOfTheSession) {
  a_ = device("one");
  ASSERT_OK(a_->start());
  Device& a = *a_;
  pages::allow_local_sites(a);
  // The browser saves its session a second after a change rather than fifteen.
  a.chrome("Services.prefs.setIntPref('browser.sessionstore.interval', 1000); return true;");
  a.open("my_devices.html#storage");
  const std::string first_text = "Первая заметка\n", second_text = "Вторая заметка\n";
  const fs::path first = a.home().tmp().path() / "Первая.txt", second = a.home().tmp().path() / "Вторая.txt";
  testing::write_file(first, first_text);
  testing::write_file(second, second_text);
  upload(a, first);
  ASSERT_TRUE(a.until(exists(row("Первая.txt")), 90s)) << a.text();
  upload(a, second);
  ASSERT_TRUE(a.until(exists(row("Вторая.txt")), 90s)) << a.text();

  // Where the file went on this disk: as it is into a folder of the home, or nowhere readable.
  fs::path kept;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(a.home().home(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->path().filename() == "Первая.txt" && it->is_regular_file(type_ec) && testing::read_file(it->path()) == first_text) {
      kept = it->path();
    }
  }
  a.open("my_devices.html#switch");
  ASSERT_TRUE(a.until(exists("#pin-setup #pin-covers"), 60s)) << a.text();
  const std::string covers = a.js("return document.querySelector('#pin-covers').textContent;");
  if (!kept.empty()) {
    EXPECT_NE(covers.find("в папке «" + kept.parent_path().string() + "» как есть, без шифрования"), std::string::npos)
        << covers << "\nthe file lies in " << kept;
  } else {
    EXPECT_NE(covers.find("хранятся здесь, в локальном Облаке, зашифрованными"), std::string::npos) << covers;
  }
  a.js("document.querySelector('#pin-setup').scrollIntoView({block: 'center'});");
  a.shot("pin-covers");

  // The first row ticked with the mouse: the rows stay where they were under the pointer.
  a.open("my_devices.html#storage");
  ASSERT_TRUE(a.until("document.querySelectorAll('#cloud-list li').length === 2", 60s)) << a.text();
  const std::string tops = "return [...document.querySelectorAll('#cloud-list li')].map((r) => Math.round(r.getBoundingClientRect().top));";
  a.js("document.querySelector('#cloud-list li input.pick').scrollIntoView({block: 'center'});");
  const json before = a.js(tops);
  a.mouse_click("#cloud-list li input.pick");
  ASSERT_TRUE(a.until("(document.querySelector('#picked-count') || {}).textContent === 'Выбрано: 1'", 30s)) << a.text();
  EXPECT_EQ(a.js(tops), before) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#cloud-list li input.pick').checked;"), true);
  a.shot("picked");

  // «Смотреть» opens the document in a tab of its own, fed by the core.
  a.click(row("Первая.txt") + " button.watch");
  ASSERT_TRUE(testing::eventually([&] { return !viewer_address(a).empty(); }, 60s)) << a.text() << a.log();
  const std::string viewer = viewer_address(a);
  const std::string origin = viewer.substr(0, viewer.find('/', std::string("http://").size()));
  // Another tab, and the session saved with it holds no address of the viewer.
  a.new_tab("about:robots");
  ASSERT_TRUE(testing::eventually(
      [&] { return session_file(a, "sessionstore-backups/recovery.jsonlz4").find("about:robots") != std::string::npos; }, 60s))
      << session_file(a, "sessionstore-backups/recovery.jsonlz4");
  EXPECT_EQ(session_file(a, "sessionstore-backups/recovery.jsonlz4").find(origin + "/m/"), std::string::npos)
      << session_file(a, "sessionstore-backups/recovery.jsonlz4");

  // A page on the feed's port that is no address of the viewer (another program's, once
  // this core is gone) stays in the history; the viewer's own visit goes.
  const std::string other = origin + "/zametki.html";
  const std::string visit = "const { PlacesUtils } = ChromeUtils.importESModule('resource://gre/modules/PlacesUtils.sys.mjs');"
                            " const visit = (url) => PlacesUtils.history.insert({url, visits: [{transition: PlacesUtils.history.TRANSITIONS.TYPED}]});";
  ASSERT_EQ(a.chrome(visit + " await visit(" + lit(other) + "); await visit(" + lit(viewer) + "); return true;"), true);
  const std::string visits = visit + " return [await PlacesUtils.history.hasVisits(" + lit(viewer) + "),"
                             " await PlacesUtils.history.hasVisits(" + lit(other) + ")];";
  ASSERT_TRUE(testing::eventually([&] { return a.chrome(visits).at(0) == false; }, 30s)) << a.chrome(visits);
  EXPECT_EQ(a.chrome(visits), json::array({false, true}));

  // Nor in the session the browser writes as it closes.
  a.close_browser();
  const std::string closed = session_file(a, "sessionstore.jsonlz4");
  EXPECT_NE(closed.find("about:robots"), std::string::npos) << closed;
  EXPECT_EQ(closed.find(origin + "/m/"), std::string::npos) << closed;
}

}  // namespace
}  // namespace korvel
