/*
 * Feeds raw JSON texts to the command dispatcher and checks the events it pushes back, from
 * parsing through the lock and stealth gates to the answers of single handlers. Most checks go
 * through run(), which empties the event log, dispatches one text and hands back what was pushed
 * by then, so an answer is compared as JSON or, through error_of(), as one error text. A test that
 * starts the fake link sets its lock and stealth flags and reads its counters; without it the
 * dispatcher answers as it does while the link is starting. The journal and the diagnostic log
 * belong to the process, so tests that count journal entries truncate it first.
 */
#include "core/service/dispatch.h"

#include <sys/stat.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/codec.h"
#include "core/diag.h"
#include "core/environment.h"
#include "core/journal.h"
#include "platform/p2p/ticket.h"
#include "tests/core/service/service_fixture.h"
#include "tests/support/qr_maker.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::FakeLink;

// Compared as a whole text, so a change of the lock gate's wording has to be made here too.
constexpr std::string_view kLocked = "Korvel Veko заблокирован";

// State carries over from one run() to the next within a test: a browser version set by one
// command is still reported by a later one.
class DispatchTest : public testing::ServiceFixture {
 protected:
  // dir_ comes from the base class and so exists by now. The journal has to point at it before a
  // test body runs, because handlers and journal_tail() work on the process's journal.
  DispatchTest() { journal_init(dir_.path()); }

  // Dispatches one command and returns the events it pushed at once.
  std::vector<Json> run(std::string_view text) {
    // Without this the result would also hold events of earlier commands, and the tests that
    // expect exactly one event would fail. It also drops anything a test has not read yet.
    log_.clear();
    service_dispatch(*state_, std::string(text));
    // There is no waiting here. An event pushed later by a background job is missing from the
    // result, so a test of such a job dispatches by itself and polls log_.
    return log_.events();
  }

  // The marker stands for silence, for two or more events and for a single event of another type,
  // so each of these fails against a real error text. A test may also expect the marker itself, to
  // show that a command was not refused.
  static std::string error_of(const std::vector<Json>& events) {
    if (events.size() != 1 || events[0].value("type", "") != "error") return "<not one error>";
    return events[0].value("text", "");
  }
};

struct TextCase {
  const char* text;
  const char* answer_prefix;
};

// Texts that are not one JSON value, or have trailing text, give one error event.
TEST_F(DispatchTest, MalformedTextGivesBadCommand) {
  // The cases are an object cut short, a letter after the value, an empty text, white space alone,
  // a trailing comma, a literal cut short, a second value, and an escaped high surrogate without
  // its low half.
  for (const char* text : {"{", "{\"type\":\"get_state\"}x", "", "   ", "{\"type\":\"get_state\",}",
                           "nul", "{\"type\":\"get_state\"} {}", "\"\\ud800\""}) {
    auto events = run(text);
    ASSERT_EQ(events.size(), 1u) << text;
    EXPECT_EQ(events[0]["type"], "error") << text;
    // Just the opening words are fixed; what follows them may differ from one malformed text to
    // the next.
    EXPECT_TRUE(events[0]["text"].get<std::string>().starts_with("плохая команда: ")) << text;
  }
  // White space after the value is fine.
  EXPECT_EQ(run("{\"type\":\"get_state\"} \t\r\n").at(0)["type"], "state");
}

TEST_F(DispatchTest, NamesOutsideTheTableAreUnknown) {
  // These texts are valid JSON, so parsing succeeds and the name lookup refuses them. An array, a
  // bare number, a bare string, or an object whose "type" is absent or no string counts as an
  // empty name. Names match exactly: another letter case or a trailing space makes an unknown
  // command, and the answer repeats the name as it was sent.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1,2]", "неизвестная команда «»"},
      {"{}", "неизвестная команда «»"},
      {"{\"type\":5}", "неизвестная команда «»"},
      {"5", "неизвестная команда «»"},
      {"\"get_state\"", "неизвестная команда «»"},
      {"{\"type\":\"Get_State\"}", "неизвестная команда «Get_State»"},
      {"{\"type\":\"GET_STATE\"}", "неизвестная команда «GET_STATE»"},
      {"{\"type\":\"get_state \"}", "неизвестная команда «get_state »"},
      {"{\"type\":\"no_such\"}", "неизвестная команда «no_such»"},
  };
  for (const auto& [text, answer] : cases) EXPECT_EQ(error_of(run(text)), answer) << text;
}

TEST_F(DispatchTest, LaterDuplicateKeyWins) {
  // If the first key counted, the answer would be the unknown-command error for "nothing"; the
  // state event shows that the last one was taken.
  auto events = run(R"({"type":"nothing","type":"get_state"})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "state");
}

TEST_F(DispatchTest, StateEventHasSortedKeysAndLinuxPlatform) {
  state_->device_name = "Дом";
  // The "platform" sent here describes the browser and ends up in browser_platform; the state
  // event still reports "Linux" for the core itself.
  run(R"({"type":"browser_info","version":"128.0","platform":"win"})");
  ASSERT_EQ(log_.texts().size(), 1u);
  // The raw text is compared because parsed JSON objects are equal whatever the order of their
  // keys, which would hide a change in order.
  EXPECT_EQ(log_.texts()[0],
            R"({"browser_version":"128.0","device_name":"Дом","platform":"Linux","type":"state","version":"1.0.9"})");
  EXPECT_EQ(state_->browser_platform, "win");
  // The test sets just device_name, so the cell holding the same name shows that answering the
  // command brought it up to date.
  EXPECT_EQ(state_->name_cell->get(), "Дом");
  // A later get_state reports the browser's version too; an absent key empties it.
  EXPECT_EQ(run(R"({"type":"get_state"})").at(0)["browser_version"], "128.0");
  EXPECT_EQ(run(R"({"type":"browser_info"})").at(0)["browser_version"], "");
}

TEST_F(DispatchTest, StateRefreshesOwnRecordAfterLinkStart) {
  auto link = start_link();
  run(R"({"type":"get_state"})");
  EXPECT_EQ(link->refreshes, 1);
}

// Before link start each row answers by its mark: nothing, the short or the long answer.
TEST_F(DispatchTest, BeforeLinkAnswersFollowTheMarks) {
  // Each command is paired with the answer its row gives. The family-Cloud names are matched by
  // their "fc_" prefix: "fc_nonsense" and even the bare "fc_" get the short link answer, not the
  // unknown-command error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"comm_contacts"})", "связь ещё запускается"},
      {R"({"type":"pin_setup","pin":"123456"})", "связь ещё запускается"},
      {R"({"type":"web_state"})", "связь ещё запускается"},
      {R"({"type":"fc_state"})", "связь ещё запускается"},
      {R"({"type":"fc_nonsense"})", "связь ещё запускается"},
      {R"({"type":"fc_"})", "связь ещё запускается"},
      // A family-Cloud list too long to delete is the feature's refusal, after the link.
      {fmt::format(R"({{"type":"fc_del","blobs":[{}]}})", fmt::join(std::vector<std::string>(1001, R"("a")"), ",")),
       "связь ещё запускается"},
      {R"({"type":"dev_report"})", "связь ещё запускается — попробуйте через пару секунд"},
      {R"({"type":"link_security"})", "связь ещё запускается — попробуйте через пару секунд"},
      {R"({"type":"cloud_preview","device":"d","name":"n"})",
       "связь ещё запускается — попробуйте через пару секунд"},
      {R"({"type":"transfer_pause"})", "связь ещё запускается — попробуйте через пару секунд"},
      {R"({"type":"dev_send","contact":"c"})", "связь ещё запускается — попробуйте через пару секунд"},
      // The dispatcher's own check comes before the link is looked at.
      {R"({"type":"dev_send","text":"x"})", "не выбран контакт"},
  };
  for (const auto& [text, answer] : cases) EXPECT_EQ(error_of(run(text)), answer) << text;
  // For these commands a link that is not there yet is no error, so a page that sends them early
  // gets no event at all.
  for (const char* silent : {R"({"type":"proxy_state"})", R"({"type":"power_event","ev":"x"})",
                             R"({"type":"device_scan"})", R"({"type":"unlock","pin":"1"})",
                             R"({"type":"stealth_location"})", R"({"type":"call_mute"})"}) {
    EXPECT_TRUE(run(silent).empty()) << silent;
  }
}

TEST_F(DispatchTest, EveryRowAnswersAtMostOnceBeforeLinkStart) {
  // Walking the table itself means that a newly added row is tested without a change here.
  for (const CommandRow* row : state_->commands->rows()) {
    // The camera and the microphone answer from their capture tasks, later.
    if (row->name.starts_with("cam_") || row->name.starts_with("mic_")) continue;
    // The command carries nothing but its name, so this also shows that missing arguments do not
    // lead to a second answer.
    auto events = run(fmt::format(R"({{"type":"{}"}})", row->name));
    EXPECT_LE(events.size(), 1u) << row->name;
    // The mark decides how strict the check is: kSilent allows no event, kShort demands exactly
    // the short error, and a row with another mark just has to stay within one event.
    if (row->before == BeforeLink::kSilent) {
      EXPECT_TRUE(events.empty()) << row->name;
    }
    if (row->before == BeforeLink::kShort) {
      EXPECT_EQ(error_of(events), "связь ещё запускается") << row->name;
    }
  }
}

// Rows of subsystems this build does not carry say so, naming the command.
TEST_F(DispatchTest, MissingSubsystemsAnswerNotSupported) {
  // With the link running, the answer cannot be the one about the link still starting, so what
  // comes back is the refusal for the absent subsystem.
  start_link();
  for (const char* name : {"comm_contacts", "link_remove", "fc_state", "fc_nonsense",
                           "exit_set", "update_install"}) {
    EXPECT_EQ(error_of(run(fmt::format(R"({{"type":"{}"}})", name))),
              fmt::format("команда «{}» ещё не поддерживается в этой сборке", name))
        << name;
  }
}

TEST_F(DispatchTest, LockGateLetsOnlyLockOpenCommandsPass) {
  auto link = start_link();
  link->locked = true;
  EXPECT_EQ(run(R"({"type":"get_state"})").at(0)["type"], "state");
  EXPECT_EQ(run(R"({"type":"core_status"})").at(0)["type"], "core_status");
  EXPECT_EQ(link->lock_saves, 0);
  // The list holds an unknown name, a prefix-matched name and an array without a name. They get
  // the lock answer as well, so the gate comes before the name is judged and a locked device does
  // not tell which commands exist.
  for (const char* text : {R"({"type":"comm_send","id":"a","text":"b"})", R"({"type":"journal_open"})",
                           R"({"type":"stealth_pin","pin":"1"})", R"({"type":"no_such"})",
                           R"({"type":"fc_state"})", R"([])"}) {
    EXPECT_EQ(error_of(run(text)), kLocked) << text;
  }
  // One save for each refusal: the six texts above raise the counter from 0 to 6, while the two
  // permitted commands before them left it at 0.
  EXPECT_EQ(link->lock_saves, 6);
  // The refusal says beside its text that the lock gave it, so a page shows it as no fault.
  EXPECT_EQ(run(R"({"type":"journal_open"})").at(0).value("about", ""), "lock");
  // Both gates would refuse: the lock answer wins, and no stealth state is pushed.
  link->stealth = true;
  EXPECT_EQ(error_of(run(R"({"type":"comm_contacts"})")), kLocked);
  EXPECT_EQ(link->stealth_emits, 0);
  link->locked = false;
  link->stealth = false;
  // Here the marker is the wanted result: with both flags off, journal_close is no longer refused.
  EXPECT_EQ(error_of(run(R"({"type":"journal_close"})")), "<not one error>");
}

TEST_F(DispatchTest, StealthGateLetsStealthOpenCommandsPass) {
  auto link = start_link();
  link->stealth = true;
  EXPECT_TRUE(run(R"({"type":"stealth_state"})").empty());
  EXPECT_EQ(link->stealth_emits, 1);  // the handler's own push
  // The complaint about coordinates is the handler's own, which proves that the command got past
  // the gate.
  EXPECT_EQ(error_of(run(R"({"type":"stealth_location","lat":1})")), "координаты");
  EXPECT_EQ(run(R"({"type":"get_state"})").at(0)["type"], "state");
  for (const char* text : {R"({"type":"comm_contacts"})", R"({"type":"stealth_enter"})",
                           R"({"type":"journal_open"})", R"({"type":"zzz"})"}) {
    EXPECT_EQ(error_of(run(text)), "Режим невидимки — доступен только Браузер") << text;
  }
  // One push came from the stealth_state handler and one from each of the four refusals, 1 + 4 =
  // 5. The permitted stealth_location and get_state added none.
  EXPECT_EQ(link->stealth_emits, 5);
  EXPECT_EQ(link->lock_saves, 0);
}

// A page's "tag" comes back on the error of its command, whichever stage refused it, so
// the page tells its own refusal from another's; a tag that is no short text does not.
TEST_F(DispatchTest, ErrorsCarryTheCommandsOwnTag) {
  // The two lengths sit on either side of the limit: a tag of 64 characters comes back, one of 65
  // is dropped while its command is still answered.
  const std::string long_tag(65, 'x');
  const std::string longest(64, 'y');
  EXPECT_EQ(run(R"({"type":"no_such","tag":"t1"})").at(0).value("tag", ""), "t1");
  EXPECT_EQ(run(R"({"type":"comm_send","id":"a","text":"b","tag":"t2"})").at(0).value("tag", ""), "t2");
  EXPECT_EQ(run(R"({"type":"no_such","tag":")" + longest + "\"}").at(0).value("tag", ""), longest);
  // The cases are no tag, a number, an empty string, a tag one character too long, and an object
  // without its closing brace. In the last one the text does not parse, so the tag in it cannot be
  // read.
  const std::string untagged[] = {R"({"type":"no_such"})", R"({"type":"no_such","tag":5})", R"({"type":"no_such","tag":""})",
                                  R"({"type":"no_such","tag":")" + long_tag + "\"}", R"({"tag":"t3")"};
  for (const std::string& text : untagged) {
    const auto events = run(text);
    ASSERT_EQ(events.size(), 1u) << text;
    EXPECT_FALSE(events[0].contains("tag")) << text;
  }
  auto link = start_link();
  link->stealth = true;
  // The errors are now taken from later stages: t4 from a handler, t5 from the stealth gate and t6
  // from the lock gate. Above, t1 came from the name lookup and t2 from the check for a running
  // link.
  EXPECT_EQ(run(R"({"type":"stealth_location","lat":1,"tag":"t4"})").at(0).value("tag", ""), "t4");
  EXPECT_EQ(run(R"({"type":"comm_contacts","tag":"t5"})").at(0).value("tag", ""), "t5");
  link->locked = true;
  const Json locked = run(R"({"type":"comm_send","id":"a","text":"b","tag":"t6"})").at(0);
  // The whole event is compared, so an extra field would fail as surely as a missing "about" or
  // "tag".
  EXPECT_EQ(locked, (Json{{"about", "lock"}, {"tag", "t6"}, {"text", kLocked}, {"type", "error"}}));
}

// Until the link exists the gates use the lock and stealth state saved by the last run.
TEST_F(DispatchTest, PersistedLockKeepsDeviceLockedBeforeLinkStart) {
  testing::write_file(dir_ / "link_sec.json", R"({"pin_hash":"ab","locked":true})");
  // The file is written after the fixture has built state_, so the saved gates have to be read
  // again by hand.
  state_->persisted = read_persisted_gates(dir_.path());
  EXPECT_TRUE(state_->persisted.locked);
  EXPECT_EQ(run(R"({"type":"get_state"})").at(0)["type"], "state");
  EXPECT_EQ(error_of(run(R"({"type":"journal_open"})")), kLocked);
  // Once the node is there, it decides.
  start_link();
  // The fresh fake link is not locked, so the command that was refused a moment ago passes
  // although the saved flag said locked.
  EXPECT_EQ(run(R"({"type":"journal_open"})").at(0)["type"], "journal");
}

TEST(PersistedGatesTest, ReadsBothFiles) {
  // A null sec or lock means that the file is not written at all, which is a different case from a
  // file with unreadable content.
  struct Case {
    const char* sec;
    const char* lock;
    bool vault;  // the local Cloud's key file exists
    bool locked;
    bool stealth;
  };
  // Either file can close a gate. "locked" has to be a JSON true: the string "yes" and a file that
  // is not JSON count as open. Stealth is an object in link_sec.json, where null means off, but a
  // boolean in link_lock.json. The lock implied by a Cloud needs both a non-empty PIN and the key
  // file, as the rows with just one of them show. In the last row both are present, yet saved
  // stealth keeps that implied lock from applying.
  const Case cases[] = {
      {nullptr, nullptr, false, false, false},
      {R"({"locked":false})", nullptr, false, false, false},
      {R"({"locked":true})", nullptr, false, true, false},
      {R"({"stealth":{"since":1}})", nullptr, false, false, true},
      {R"({"stealth":null})", nullptr, false, false, false},
      {nullptr, R"({"at":1,"locked":true,"stealth":false})", false, true, false},
      {nullptr, R"({"at":1,"locked":false,"stealth":true})", false, false, true},
      {"not json", R"({"locked":"yes"})", false, false, false},
      // A PIN and a Cloud that exists: the Cloud is closed until the link opens it, so the
      // browser counts as locked even when the last run left link_lock.json unlocked.
      {R"({"pin_hash":"ab","locked":false})", R"({"at":1,"locked":false,"stealth":false})", true,
       true, false},
      {R"({"pin_hash":"ab"})", nullptr, false, false, false},
      {R"({"pin_hash":""})", nullptr, true, false, false},
      {R"({"pin_hash":"ab","stealth":{"since":1}})", nullptr, true, false, true},
  };
  for (const auto& c : cases) {
    // A new directory for each row keeps the files of one case from deciding the next.
    testing::TempDir dir;
    if (c.sec) testing::write_file(dir / "link_sec.json", c.sec);
    if (c.lock) testing::write_file(dir / "link_lock.json", c.lock);
    if (c.vault) {
      std::filesystem::create_directories(dir / "tarni_local");
      // An empty object is enough to make the Cloud count as existing; the reader needs no real
      // key in it.
      testing::write_file(dir / "tarni_local" / "key.json", "{}");
    }
    auto g = read_persisted_gates(dir.path());
    EXPECT_EQ(g.locked, c.locked) << (c.sec ? c.sec : "-") << " " << (c.lock ? c.lock : "-");
    EXPECT_EQ(g.stealth, c.stealth) << (c.sec ? c.sec : "-") << " " << (c.lock ? c.lock : "-");
  }
}

TEST_F(DispatchTest, PersistedStealthRefusesBeforeLinkStart) {
  // Sets the flag directly, since reading it from the files has its own test.
  state_->persisted.stealth = true;
  EXPECT_EQ(error_of(run(R"({"type":"journal_open"})")), "Режим невидимки — доступен только Браузер");
  EXPECT_TRUE(run(R"({"type":"stealth_state"})").empty());
  EXPECT_EQ(run(R"({"type":"core_status"})").at(0)["type"], "core_status");
}

TEST_F(DispatchTest, CoreStatusAndUpdateStateBeforeAndAfterLink) {
  auto status = run(R"({"type":"core_status"})").at(0);
  EXPECT_EQ(status["version"], "1.0.9");
  EXPECT_TRUE(status["link"].is_null());
  // is_number_unsigned() fails for a negative or fractional value as well as for a missing one,
  // while the exact number is left open because it depends on time.
  EXPECT_TRUE(status["uptime_s"].is_number_unsigned());
  EXPECT_TRUE(status["quiet_ms"].is_number_unsigned());
  EXPECT_EQ(run(R"({"type":"update_state"})").at(0),
            Json::parse(R"({"type":"update","state":"starting","current":"1.0.9","latest":"","can_install":false})"));
  start_link();
  EXPECT_EQ(run(R"({"type":"core_status"})").at(0)["link"], "Ноутбук: напрямую");
}

TEST_F(DispatchTest, JournalCommands) {
  // Entries written earlier would shift the counts and indexes checked below.
  journal_truncate();
  std::string long_text(600, 'x');
  // Three entries are sent and two are kept. The kind "comm" is stored as "app" and its 600
  // characters are cut to 500; the kind "page" is dropped; "security" is stored under its own
  // kind.
  run(fmt::format(R"({{"type":"journal_add","kind":"comm","text":"{}","detail":"d"}})", long_text));
  run(R"({"type":"journal_add","kind":"page","text":"never"})");
  run(R"({"type":"journal_add","kind":"security","text":"s"})");
  auto items = journal_tail(10);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["kind"], "app");
  EXPECT_EQ(items[0]["text"], std::string(500, 'x'));
  EXPECT_EQ(items[1]["kind"], "security");

  auto opened = run(R"({"type":"journal_open"})");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["items"].size(), 2u);
  // While open, new entries stream to the output.
  log_.clear();
  // Written directly, not by a command, to show that an open window follows entries from anywhere
  // in the process.
  journal_append("app", "поток", "");
  EXPECT_EQ(log_.of_type("journal_line").size(), 1u);
  run(R"({"type":"journal_close"})");
  run(R"({"type":"journal_clear"})");
  items = journal_tail(10);
  // Clearing leaves one entry that records the clearing itself, so a cleared journal is not empty.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["text"], "Журнал очищен");
}

TEST_F(DispatchTest, LogCommands) {
  run(R"({"type":"logs_verbose","on":true})");
  // The doubled backslashes put JSON escapes into the text, which the parser turns into a real tab
  // and line break. The handler drops both, so a page's text stays on one log line: "раз", "два"
  // and "три" end up as "раздватри".
  run("{\"type\":\"diag_add\",\"text\":\"раз\\tдва\\nтри\"}");
  auto opened = run(R"({"type":"logs_open"})");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["verbose"], true);
  auto lines = opened[0]["lines"].get<std::vector<std::string>>();
  // The process's log may already hold lines from elsewhere, so the test looks at the last two and
  // compares their ends.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[lines.size() - 2].ends_with("журнал: подробно — да"));
  EXPECT_TRUE(lines.back().ends_with("ui: раздватри"));
  // Without "on" detailed logging goes off.
  auto streamed = run(R"({"type":"logs_verbose"})");
  ASSERT_EQ(streamed.size(), 1u);
  EXPECT_TRUE(streamed[0]["line"].get<std::string>().ends_with("журнал: подробно — нет"));
  // The setting belongs to the process, and the test of the core's environment below expects it to
  // be off.
  EXPECT_FALSE(diag_verbose());
  run(R"({"type":"logs_close"})");
  EXPECT_TRUE(run(R"({"type":"diag_add","text":"тихо"})").empty());
  run(R"({"type":"logs_clear"})");
  EXPECT_TRUE(diag_lines().empty());
}

// The log and journal windows show, follow and empty the core's environment, not the
// process's ring and file.
TEST_F(DispatchTest, WindowsShowTheCoresEnvironment) {
  auto env = std::make_shared<MemoryEnvironment>();
  state_->env = env;
  // Each side gets its own line, so a window that reads the wrong source shows up in the
  // comparisons below.
  diag_log("строка процесса");
  env->log("строка ядра");
  env->journal("app", "запись ядра", "д");

  auto opened = run(R"({"type":"logs_open"})");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], (Json{{"type", "logs"}, {"lines", {"строка ядра"}}, {"verbose", false}}));
  log_.clear();
  env->log("потом");
  EXPECT_EQ(log_.events(), (std::vector<Json>{{{"type", "log"}, {"line", "потом"}}}));
  auto verbose = run(R"({"type":"logs_verbose","on":true})");
  // The command switches detailed logging for the environment alone; the process's own setting
  // stays off.
  EXPECT_TRUE(env->log_verbose());
  EXPECT_FALSE(diag_verbose());
  EXPECT_EQ(verbose, (std::vector<Json>{{{"type", "log"}, {"line", "журнал: подробно — да"}}}));
  run(R"({"type":"logs_close"})");
  log_.clear();
  env->log("тихо");
  EXPECT_TRUE(log_.events().empty());
  run(R"({"type":"logs_clear"})");
  EXPECT_TRUE(env->log_lines().empty());
  // The process's line is still there after logs_clear, so the command emptied just the
  // environment's log.
  EXPECT_TRUE(std::ranges::any_of(diag_lines(), [](const std::string& l) { return l.ends_with("строка процесса"); }));

  journal_truncate();
  journal_append("app", "запись процесса", "");
  auto journal = run(R"({"type":"journal_open"})");
  ASSERT_EQ(journal.size(), 1u);
  ASSERT_EQ(journal[0]["items"].size(), 1u);
  EXPECT_EQ(journal[0]["items"][0]["text"], "запись ядра");
  EXPECT_EQ(journal[0]["items"][0]["detail"], "д");
  log_.clear();
  env->journal("comm", "ещё", "");
  ASSERT_EQ(log_.of_type("journal_line").size(), 1u);
  EXPECT_EQ(log_.of_type("journal_line")[0]["item"]["text"], "ещё");
  run(R"({"type":"journal_close"})");
  run(R"({"type":"journal_clear"})");
  ASSERT_EQ(env->journal_entries().size(), 1u);
  EXPECT_EQ(env->journal_entries()[0].text, "Журнал очищен");
  EXPECT_EQ(journal_tail(10).size(), 1u);  // the process's file keeps its entry
}

TEST_F(DispatchTest, CodeRouting) {
  // The spaces at both ends and the line break are trimmed before the code is judged. A family
  // code is handed back to the page as an event and does not need the link.
  auto family = run(R"({"type":"qr_scanned","text":"  endpointabc?family=xyz \n"})");
  ASSERT_EQ(family.size(), 1u);
  EXPECT_EQ(family[0], Json::parse(R"({"type":"family_code","code":"endpointabc?family=xyz"})"));
  // The link is not started, so each error tells which way a code went: the link answer means that
  // it was recognised, the others that it was refused. In "endpointx?family=1?gw=2" the "?gw="
  // part outweighs "?family=", as no family_code event comes back. A code that does not begin with
  // "endpoint" is no Korvel code even with "?gw=1" behind it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"use_code","text":"hello"})", "это не QR устройства Korvel («Система» → «Добавить»)"},
      {R"({"type":"comm_add","text":"endpointx?contact=1"})",
       "это не QR устройства Korvel («Система» → «Добавить»)"},  // comm_add reads "code"
      {R"({"type":"comm_add","code":"endpointx?contact=1"})",
       "связь ещё запускается — попробуйте через пару секунд"},
      {R"({"type":"gw_join","code":"endpointx?family=1?gw=2"})",
       "связь ещё запускается — попробуйте через пару секунд"},
      {R"({"type":"use_code","text":"endpointx?fc=1"})",
       "связь ещё запускается — попробуйте через пару секунд"},
      // gw_join routes any code as the other three do: the code decides, not the name.
      {R"({"type":"gw_join","code":"hello?gw=1"})", "это не QR устройства Korvel («Система» → «Добавить»)"},
      {R"({"type":"gw_join","code":"endpointx"})", "QR повреждён"},
      {R"({"type":"gw_join","code":"endpointx?contact=1"})",
       "связь ещё запускается — попробуйте через пару секунд"},
  };
  for (const auto& [text, answer] : cases) EXPECT_EQ(error_of(run(text)), answer) << text;
  auto family_by_gw = run(R"({"type":"gw_join","code":" endpointabc?family=xyz"})");
  ASSERT_EQ(family_by_gw.size(), 1u);
  EXPECT_EQ(family_by_gw[0], Json::parse(R"({"type":"family_code","code":"endpointabc?family=xyz"})"));
}

// A pairing code is checked before the link is looked at: a ticket that does not parse is
// refused even before link start; a well-formed one needs the link.
TEST_F(DispatchTest, PairingCodeTicketIsCheckedFirst) {
  // A ticket has to hold a valid public key to parse, so a real one is generated; its address
  // lists may stay empty.
  const std::string ticket =
      p2p::Ticket::format(p2p::NodeAddr{p2p::SecretKey::generate().public_key(), {}, {}});
  constexpr std::string_view kBroken = "QR повреждён";
  // One character too many or an unknown "?other=" suffix spoils a good ticket, while surrounding
  // spaces and a "?pair=" suffix are accepted. For the accepted ones the link answer is the sign
  // that parsing succeeded.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"endpoint", kBroken},
      {"endpointnotaticket", kBroken},
      {ticket + "x", kBroken},
      {ticket + "?other=1", kBroken},
      {ticket, kLinkStartingLong},
      {" " + ticket + "?pair=00ff ", kLinkStartingLong},
  };
  for (const auto& [code, answer] : cases) {
    Json command{{"type", "use_code"}, {"text", code}};
    EXPECT_EQ(error_of(run(command.dump())), answer) << code;
  }
  start_link();
  EXPECT_EQ(error_of(run(Json{{"type", "qr_scanned"}, {"text", "endpoint!"}}.dump())), kBroken);
}

TEST_F(DispatchTest, SmallEventsOfTheDispatcher) {
  start_link();
  // A missing "on" counts as false, so the bare command switches off.
  EXPECT_EQ(run(R"({"type":"trip_enable"})").at(0), Json::parse(R"({"type":"trip","on":false})"));
  EXPECT_EQ(run(R"({"type":"trip_enable","on":true})").at(0)["on"], true);
  // An empty path is passed over without an error, unlike the relative path refused further below.
  EXPECT_TRUE(run(R"({"type":"tarni_download","path":""})").empty());
}

TEST_F(DispatchTest, CloudShareJournalsFirstEvenBeforeLinkStart) {
  journal_truncate();
  // The answers are ignored here; what counts is that both commands leave an entry without a link.
  // The detail is the JSON text of "paths": "null" when the key is absent, otherwise the list as
  // sent, even with a number in it.
  run(R"({"type":"cloud_share","target":"t"})");
  run(R"({"type":"cloud_share","paths":["/a",1]})");
  auto items = journal_tail(10);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["text"], "«Поделиться» → Облако");
  EXPECT_EQ(items[0]["detail"], "null");
  EXPECT_EQ(items[1]["detail"], R"(["/a",1])");
}

// The readers refuse before the handler runs: nothing is journaled and no task starts.
TEST_F(DispatchTest, PathsAndListsAreRefusedAtTheReader) {
  // The link has to run, or its absence could be the reason for a refusal.
  start_link();
  journal_truncate();
  Json many = Json::array();
  // The limit is 1000 elements, so 1001 is the smallest list that is refused.
  for (int i = 0; i < 1001; ++i) many.push_back(fmt::format("/tmp/f{}", i));
  const std::string relative = "путь «../../../../../../etc/passwd» не полный: нужен путь от корня («/…»)";
  // One relative path is enough to refuse a whole list, even after a good one. The path with a
  // zero byte is built with its length of 8, because a plain literal would end at that byte and
  // leave the valid "/tmp/a".
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"type", "cloud_share"}, {"paths", {"../../../../../../etc/passwd"}}}, relative},
      {Json{{"type", "cloud_import"}, {"paths", {"/tmp/a", "../../../../../../etc/passwd"}}}, relative},
      {Json{{"type", "tarni_download"}, {"path", "../../../../../../etc/passwd"}}, relative},
      {Json{{"type", "file_picked"}, {"purpose", "cloud"}, {"path", "../../../../../../etc/passwd"}}, relative},
      {Json{{"type", "file_picked"}, {"purpose", "chat:c1"}, {"path", std::string("/tmp/a\0b", 8)}},
       "в пути есть нулевой байт"},
      {Json{{"type", "cloud_share"}, {"paths", many}}, "слишком много элементов в «paths»: 1001 (не больше 1000)"},
      {Json{{"type", "cloud_import"}, {"paths", many}}, "слишком много элементов в «paths»: 1001 (не больше 1000)"},
  };
  for (const auto& [command, answer] : cases) EXPECT_EQ(error_of(run(command.dump())), answer) << command.dump();
  // cloud_share journals as soon as its handler runs, so an empty journal proves that the refusals
  // came earlier.
  EXPECT_TRUE(journal_tail(10).empty());
}

// What a dialog picked is looked at once without waiting on it: a FIFO in its place is
// refused at once rather than holding the thread of the job it goes to. The picture jobs
// read the file themselves and say why in their own words.
TEST_F(DispatchTest, PickedFifoIsRefusedAtOnce) {
  start_link();
  const std::filesystem::path pipe = dir_.path() / "pipe";
  // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
  // here. A job that simply opened the path would hang.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string answer = "не открыть " + pipe.string() + ": это не обычный файл";
  // For these purposes the refusal is already in the result of run(), so the file is checked
  // during the dispatch and not in a later job.
  for (const char* purpose : {"cloud", "cloud:move", "cloud:dir", "chat:c1", "link:d1", "fc:f1"}) {
    EXPECT_EQ(error_of(run(Json{{"type", "file_picked"}, {"purpose", purpose}, {"path", pipe.string()}}.dump())), answer)
        << purpose;
  }
  const std::filesystem::path missing = dir_.path() / "missing.jpg";
  for (const auto& [purpose, prefix] : {std::pair{"family", "Снимок не получился: "},
                                        std::pair{"picture:p", "Картинка не прочиталась: "}}) {
    for (const std::filesystem::path& path : {pipe, missing}) {
      SCOPED_TRACE(std::string(purpose) + " " + path.string());
      // run() is bypassed because the answer comes from a job after the dispatch returns. The log
      // has to be emptied by hand, or the event of the previous round would end the wait at once.
      log_.clear();
      service_dispatch(*state_, Json{{"type", "file_picked"}, {"purpose", purpose}, {"path", path.string()}}.dump());
      ASSERT_TRUE(testing::eventually([&] { return !log_.texts().empty(); }));
      const std::vector<Json> events = log_.events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].value("type", ""), "error");
      EXPECT_TRUE(events[0].value("text", "").starts_with(std::string(prefix) + "не прочитать ")) << events[0];
    }
  }
}

// Random and mutated texts never crash the dispatcher; whatever it pushes is a JSON object
// with a "type".
TEST_F(DispatchTest, SurvivesRandomAndMutatedTexts) {
  // A fixed seed gives the same sequence of numbers on each run, so a failing text comes up again.
  std::mt19937_64 rng(20240611);
  std::vector<std::string> seeds;
  for (const CommandRow* row : state_->commands->rows()) {
    // The arguments have names that handlers read but often the wrong type or range, such as a
    // negative size or a number among the paths, so the texts get past the name lookup and test
    // the readers.
    seeds.push_back(fmt::format(R"({{"type":"{}","id":"a","text":"b","on":true,"items":[{{"name":1}}],"cols":-5,"paths":[1,"x"],"data":{{"k":[null]}}}})",
                                row->name));
  }
  // Characters are picked byte by byte, so a text can contain broken UTF-8 and raw control bytes.
  const std::string alphabet = "{}[]\":,0123456789-.eE truefalsnul\\u\xd0\x94\xff\x01";
  auto link = start_link();
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    // A quarter of the rounds use pure noise of 0 to 39 bytes. The others take a seed and change
    // it in 1 to 4 places, which keeps many of them close to a valid command.
    if (i % 4 == 0) {
      size_t n = rng() % 40;
      for (size_t k = 0; k < n; ++k) text += alphabet[rng() % alphabet.size()];
    } else {
      text = seeds[rng() % seeds.size()];
      size_t edits = 1 + rng() % 4;
      // An erase can empty the text, and the modulo by its size below would then divide by zero.
      for (size_t e = 0; e < edits && !text.empty(); ++e) {
        size_t pos = rng() % text.size();
        switch (rng() % 3) {
          case 0: text[pos] = alphabet[rng() % alphabet.size()]; break;
          case 1: text.erase(pos, 1 + rng() % 3); break;
          default: text.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        }
      }
    }
    // The periods 7 and 11 have no common factor, so all four states of the two gates occur; both
    // are closed at round 0 and then every 77 rounds.
    link->locked = (i % 7) == 0;
    link->stealth = (i % 11) == 0;
    for (const auto& event : run(text)) {
      ASSERT_TRUE(event.is_object()) << text;
      ASSERT_TRUE(event["type"].is_string()) << text;
    }
  }
}

// A camera frame with a code gives its text; a frame that cannot be read gives nothing,
// without an error.
TEST_F(DispatchTest, QrFrameFindsTheCodeOrStaysSilent) {
  testing::QrMaker maker;
  ASSERT_TRUE(maker.ready()) << "libqrencode.so.4 is not installed";
  const std::string text = "endpointabc234 код";
  uint32_t side = 0;
  const auto grid = maker.modules(text);
  const size_t stride = grid.size() * testing::kModulePx;
  const std::vector<uint8_t> frame = testing::frame_of(grid, stride, &side);
  // Width and height are passed apart from the data so that a command can claim a size its pixels
  // do not have.
  auto command = [](uint64_t w, uint64_t h, const std::string& data) {
    return Json{{"type", "qr_frame"}, {"w", w}, {"h", h}, {"data", data}}.dump();
  };
  const std::string data = base64_encode(std::span<const uint8_t>(frame));
  EXPECT_EQ(run(command(side, side, data)), (std::vector<Json>{Json{{"type", "qr_found"}, {"text", text}}}));

  // The largest frame is read; one beyond it, a wrong length, bad Base64 or a code that is
  // no text give nothing.
  std::vector<uint8_t> big(2000 * 2000, 255);
  // Copies the small frame row by row into the top left corner of a white 2000 by 2000 picture.
  // The row lengths differ: pixel (x, y) is at y * stride + x in the source and at y * 2000 + x in
  // the target.
  for (uint32_t y = 0; y < side; ++y)
    for (uint32_t x = 0; x < side; ++x) big[y * 2000 + x] = frame[y * stride + x];
  EXPECT_EQ(run(command(2000, 2000, base64_encode(std::span<const uint8_t>(big)))).size(), 1u);
  // The bytes FF and FE cannot occur in UTF-8, so this code can be drawn and read but its content
  // is no text.
  const auto raw_grid = maker.modules(std::string("\xFF\xFE raw", 6));
  uint32_t raw_side = 0;
  const std::vector<uint8_t> raw = testing::frame_of(raw_grid, raw_grid.size() * testing::kModulePx, &raw_side);
  // Besides the cases named above, the list holds a zero width, empty data and a width sent as a
  // string. Cutting one character leaves Base64 whose length is no multiple of four.
  const std::string silent[] = {
      command(2001, 2000, base64_encode(std::span<const uint8_t>(big))),
      command(side, side + 1, data),
      command(0, side, data),
      command(side, side, data.substr(1)),
      command(side, side, ""),
      command(raw_side, raw_side, base64_encode(std::span<const uint8_t>(raw))),
      R"({"type":"qr_frame","w":"10","h":10,"data":"AAAA"})",
  };
  // The message is cut to 80 characters because the largest command carries 4,000,000 pixels, more
  // than five million characters in Base64.
  for (const std::string& c : silent) EXPECT_TRUE(run(c).empty()) << c.substr(0, 80);
}

}  // namespace
}  // namespace korvel
