// Calls in the Communicator of the real browser: two people, each on korvel's browser with
// its own korvel-server on 127.0.0.1, become contacts from the pages and call each other
// from them. This machine has no sound card: each core hears a tone of its own as its
// microphone and plays what it receives into a WAV file, the sound settings the core's
// own call tests use, so the test hears what the pages switch on and off.
#include <cstdlib>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "platform/audio/audio_io.h"
#include "tests/launcher/esr_files.h"
#include "tests/launcher/pages_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pages::Device;
using pages::lit;

// The notice of a call from Alik while it rings.
const std::string kRinging = "Входящий звонок от «Алик» — Коммуникатор";

// A variable of the test's environment for the programs started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The strength of `hz` in the last 300 ms that a core played (the WAV's header comes last).
double recent_level(const fs::path& wav, double hz) {
  std::ifstream in(wav, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr size_t kSamples = 300 * audio::kRate / 1000;
  if (bytes.size() < 44 + 2 * kSamples) return 0;
  std::vector<int16_t> s(kSamples);
  const size_t from = 44 + ((bytes.size() - 44) / 2 - kSamples) * 2;
  for (size_t i = 0; i < kSamples; ++i) {
    s[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[from + 2 * i]) |
                                (static_cast<uint8_t>(bytes[from + 2 * i + 1]) << 8));
  }
  return audio::tone_level(s, hz);
}

class CommCallsPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
    ASSERT_NO_FATAL_FAILURE(start(a_, "a", "tone:440"));
    ASSERT_NO_FATAL_FAILURE(start(b_, "b", "tone:660"));
  }
  // A device whose core hears `tone` and plays into played.wav beside its home.
  void start(std::unique_ptr<Device>& d, const std::string& side, const std::string& tone) {
    d = std::make_unique<Device>(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                                 side);
    ScopedEnv in("KORVEL_AUDIO_INPUT", tone);
    ScopedEnv out("KORVEL_AUDIO_OUTPUT", "wav:" + played(*d).string());
    ASSERT_OK(d->start());
  }
  static fs::path played(const Device& d) { return d.home().tmp() / "played.wav"; }

  // The page's expression: the call bar shows a call in `state`.
  static std::string bar_is(const std::string& state) {
    return "!document.querySelector('#call').hidden && document.querySelector('#call').dataset.state === " + lit(state);
  }
  // The page's expression: the open conversation has a call line with `result` and `text`.
  static std::string line(bool out, const std::string& result, const std::string& text) {
    return std::string("[...document.querySelectorAll('.msg") + (out ? ".out" : ":not(.out)") +
           "[data-kind=\"call\"] .call-line[data-result=" + lit(result) + "]')].some((l) => l.textContent.startsWith(" +
           lit(text) + "))";
  }

  std::unique_ptr<Device> a_, b_;
};

// Alik calls Boris: Boris's page rings with the core's toast and answers; both hear each
// other; Alik mutes and Boris hears him no more; Alik hangs up and both chats show the
// call with its duration. Then Boris declines a second call, and both chats show that too;
// a third one Alik cancels while it rings.
TEST_F(CommCallsPages, ACallIsAnsweredMutedHungUpAndDeclinedFromThePages) {
  Device& a = *a_;
  Device& b = *b_;
  ASSERT_NO_FATAL_FAILURE(pages::become_contacts(a, b));
  a.click("#contacts li[data-id=\"boris\"]");
  b.click("#contacts li[data-id=\"alik\"]");
  EXPECT_TRUE(a.until("document.querySelector('#contacts li[data-id=\"boris\"] button.call')", 30s)) << a.text();

  a.click("#call-start");
  ASSERT_TRUE(a.until(bar_is("ringing") + " && document.querySelector('#call').dataset.out === '1'", 60s)) << a.text();
  EXPECT_TRUE(a.until("document.querySelector('#call-start').disabled && document.querySelector('#call-hangup')"
                      ".textContent === 'Отменить'", 10s))
      << a.text();
  ASSERT_TRUE(b.until(bar_is("ringing") + " && document.querySelector('#call.ringing #call-answer')"
                      " && document.querySelector('#call-decline')", 60s))
      << b.text();
  EXPECT_TRUE(b.until(b.has_notice(kRinging), 10s)) << b.text();
  EXPECT_TRUE(b.until("document.querySelector('#call').textContent.includes('Алик')"
                      " && document.querySelector('#call-state').textContent === 'Входящий звонок'", 10s))
      << b.text();
  b.shot("comm-calls-ringing");

  b.click("#call-answer");
  ASSERT_TRUE(b.until(bar_is("active"), 60s)) << b.text();
  // The notice of the incoming call went with the ringing bar.
  EXPECT_EQ(b.js("return " + b.has_notice(kRinging) + ";"), false) << b.text();
  ASSERT_TRUE(a.until(bar_is("active"), 60s)) << a.text();
  // Each core plays the other's tone.
  ASSERT_TRUE(testing::eventually([&] { return recent_level(played(b), 440) > 0.05; }, 30s));
  ASSERT_TRUE(testing::eventually([&] { return recent_level(played(a), 660) > 0.05; }, 30s));
  // The duration runs on the page.
  EXPECT_TRUE(a.until("(() => { const m = /^Разговор (\\d+):(\\d\\d)$/.exec(document.querySelector('#call-state')"
                      ".textContent); return m && Number(m[1]) * 60 + Number(m[2]) >= 2; })()", 30s))
      << a.text();

  a.click("#call-mute");
  ASSERT_TRUE(a.until("document.querySelector('#call').dataset.muted === '1'"
                      " && document.querySelector('#call-mute').textContent === 'Включить микрофон'", 30s))
      << a.text();
  EXPECT_TRUE(testing::eventually([&] { return recent_level(played(b), 440) < 0.01; }, 30s))
      << "Boris still hears Alik";
  EXPECT_TRUE(testing::eventually([&] { return recent_level(played(a), 660) > 0.02; }, 10s))
      << "only Alik's microphone is off";
  EXPECT_EQ(b.js("return document.querySelector('#call').dataset.muted;"), nlohmann::json(""));
  a.shot("comm-calls-active");

  a.click("#call-hangup");
  ASSERT_TRUE(a.until("document.querySelector('#call').hidden", 60s)) << a.text();
  ASSERT_TRUE(b.until("document.querySelector('#call').hidden", 60s)) << b.text();
  EXPECT_TRUE(a.until(line(true, "done", "📞 Исходящий звонок, 0:"), 60s)) << a.text();
  EXPECT_TRUE(b.until(line(false, "done", "📞 Входящий звонок, 0:"), 60s)) << b.text();
  // The contact's line on the side tells the last call, in the core's words.
  EXPECT_TRUE(a.until("document.querySelector('#contacts li[data-id=\"boris\"]').textContent.includes('📞 Исходящий звонок')",
                      30s))
      << a.text();

  // A second call, declined on Boris's page: Alik is told, and both chats show it.
  ASSERT_TRUE(a.until("!document.querySelector('#call-start').disabled", 30s)) << a.text();
  a.click("#call-start");
  ASSERT_TRUE(b.until(bar_is("ringing") + " && document.querySelector('#call-decline')", 60s)) << b.text();
  b.click("#call-decline");
  ASSERT_TRUE(b.until("document.querySelector('#call').hidden", 60s)) << b.text();
  ASSERT_TRUE(a.until("document.querySelector('#call').hidden", 60s)) << a.text();
  EXPECT_TRUE(a.until(a.has_notice("«Борис»: звонок отклонён"), 30s)) << a.text();
  EXPECT_TRUE(a.until(line(true, "declined", "📞 Исходящий звонок, отклонён"), 60s)) << a.text();
  EXPECT_TRUE(b.until(line(false, "declined", "📞 Входящий звонок, отклонён"), 60s)) << b.text();
  EXPECT_EQ(a.js("return document.querySelectorAll('.msg[data-kind=\"call\"]').length;"), 2) << a.text();
  EXPECT_EQ(b.js("return document.querySelectorAll('.msg[data-kind=\"call\"]').length;"), 2) << b.text();
  a.shot("comm-calls-lines");

  // A third call, which Alik cancels while Boris's page rings: the ringing bar and the
  // notice of the incoming call go together, and Boris is told of the missed call.
  ASSERT_TRUE(a.until("!document.querySelector('#call-start').disabled", 30s)) << a.text();
  a.click("#call-start");
  ASSERT_TRUE(b.until(bar_is("ringing") + " && " + b.has_notice(kRinging), 60s)) << b.text();
  a.click("#call-hangup");
  ASSERT_TRUE(b.until("document.querySelector('#call').hidden", 60s)) << b.text();
  EXPECT_EQ(b.js("return " + b.has_notice(kRinging) + ";"), false) << b.text();
  EXPECT_TRUE(b.until(b.has_notice("Пропущенный звонок от «Алик»"), 30s)) << b.text();
  EXPECT_TRUE(b.until(line(false, "missed", "📞 Пропущенный звонок"), 60s)) << b.text();
}

// Boris's core has no sound device at all, as on this machine: his answer cannot open a
// microphone. Alik, who rang, is told why on his page, and Boris's server log holds none of
// the sound library's own lines about the missing card.
class CommCallsWithoutSound : public CommCallsPages {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
    ASSERT_NO_FATAL_FAILURE(start(a_, "a", "tone:440"));
    b_ = std::make_unique<Device>(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-b");
    ASSERT_OK(b_->start());
  }
};

TEST_F(CommCallsWithoutSound, TheCallerIsToldWhyTheCallFailed) {
  Device& a = *a_;
  Device& b = *b_;
  ASSERT_NO_FATAL_FAILURE(pages::become_contacts(a, b));
  a.click("#contacts li[data-id=\"boris\"]");
  b.click("#contacts li[data-id=\"alik\"]");
  a.click("#call-start");
  ASSERT_TRUE(b.until(bar_is("ringing") + " && document.querySelector('#call-answer')", 60s)) << b.text();
  b.click("#call-answer");
  ASSERT_TRUE(b.until(b.has_notice("Звонок: микрофон не открылся: микрофона нет"), 60s)) << b.text();
  ASSERT_TRUE(a.until(a.has_notice("Звонок не удался: у «Борис» не открылся микрофон"), 60s)) << a.text();
  EXPECT_TRUE(a.until("document.querySelector('#call').hidden", 30s)) << a.text();
  EXPECT_TRUE(a.until(line(true, "failed", "📞 Исходящий звонок, не удался"), 60s)) << a.text();
  a.shot("comm-calls-failed");
  const std::string log = testing::read_file(b.home().data() / "korvel-server.log");
  EXPECT_NE(log.find("korvel-server"), std::string::npos) << "the server's lines are not in this log:\n" << log;
  EXPECT_EQ(log.find("ALSA lib"), std::string::npos) << log;
  EXPECT_EQ(log.find("jack server"), std::string::npos) << log;
}

}  // namespace
}  // namespace korvel
