/*
 * Checks the file entries of a vault at two levels. The plain tests turn entries and their queue
 * state into JSON and back and run tables over names and ids, with no vault involved. The fixture
 * tests import small files into a vault in a temporary folder, then look both at the index,
 * through the listing and lookup calls, and at the content files on disk, because an operation has
 * to keep the two in step. The vault must get its device key before it is created and must be open
 * before a file is imported, so the fixture does this first.
 */
#include "core/vault_files.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/utf8.h"
#include "core/vault_content.h"
#include "tests/core/vault_test_util.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::fixed_secret;

// A vault created under the device key and open, with a clock the test moves.
class VaultFilesTest : public ::testing::Test {
 protected:
  // The device key has to be in place before the vault is created, because a device-only vault
  // wraps its master key under it. A failure here is fatal, so no test body runs without an open
  // vault.
  void SetUp() override {
    clock = std::make_shared<ManualClock>();
    vault = vault_new(dir.path(), nullptr, clock);
    vault_device_key_init(*vault, fixed_secret(3).view());
    ASSERT_OK(vault_create_device_only(*vault));
  }

  void set_ms(int64_t ms) { clock->set_wall(WallTime(std::chrono::milliseconds(ms))); }

  // Every call writes the same src.bin again, so only the name and content given here tell two
  // imports apart. A failed import is recorded and gives an empty Entry, since ASSERT cannot be
  // used in a function that returns a value; the test body then goes on with an empty id.
  Entry import(std::string_view name, std::string_view content = "x") {
    const fs::path src = dir / "src.bin";
    testing::write_file(src, content);
    auto e = vault_file_import(vault, src, FileMeta{.name = std::string(name)});
    EXPECT_OK(e);
    return e ? *e : Entry{};
  }

  std::vector<std::string> sorted_names() {
    std::vector<std::string> out;
    for (const auto& e : vault_files_sorted(*vault)) out.push_back(e.name);
    return out;
  }

  // Declared first so that it is destroyed last: the fixture lets go of the vault before the
  // folder it lives in.
  TempDir dir;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<Vault> vault;
};

// Empty sub and album are left out, while the other fields are written even at their defaults,
// with only as null. The filled entry is checked by a round trip, not by its exact text.
TEST(EntryJson, WritesKeysInOrderAndLeavesOutEmptySubAndAlbum) {
  Entry e{.id = "0123456789abcdef0123456789abcdef", .name = "a.jpg", .size = 3, .at = 9, .content = true};
  EXPECT_EQ(json::dump_compact(entry_to_json(e)),
            R"({"id":"0123456789abcdef0123456789abcdef","name":"a.jpg","size":3,"at":9,"download":false,)"
            R"("url":"","mime":"","content":true,"only":null,"copies":0,"done":[],"remote":{}})");
  e.sub = "screens";
  e.album = "trip";
  e.only = "node";
  e.done = {"n1", "fc:x"};
  e.remote = {{"n1", "a (1).jpg"}};
  const auto text = json::dump_compact(entry_to_json(e));
  auto back = entry_from_json(*json::parse_ordered(text));
  ASSERT_OK(back);
  EXPECT_EQ(*back, e);
}

TEST(EntryJson, ReadsDefaultsAndRefusesBrokenEntries) {
  // Just id, name, size and at are given: the other fields take their defaults, and the unknown
  // key "extra" is skipped.
  auto minimal = entry_from_json(*json::parse_ordered(R"({"id":"i","name":"n","size":1,"at":2,"extra":[1]})"));
  ASSERT_OK(minimal);
  EXPECT_FALSE(minimal->content);
  EXPECT_FALSE(minimal->only.has_value());
  EXPECT_EQ(minimal->copies, 0u);
  EXPECT_TRUE(minimal->done.empty() && minimal->remote.empty() && minimal->sub.empty() && minimal->album.empty());

  for (const char* bad : {R"({"name":"n","size":1,"at":2})", R"({"id":"i","name":"n","at":2})",
                          R"({"id":"i","name":"n","size":-1,"at":2})", R"({"id":"i","name":"n","size":1,"at":2,"done":[1]})",
                          R"({"id":"i","name":"n","size":1,"at":2,"remote":{"a":1}})",
                          R"({"id":"i","name":"n","size":1,"at":2,"only":5})"}) {
    EXPECT_FALSE(entry_from_json(*json::parse_ordered(bad))) << bad;
  }
  // A key given twice is refused by the parser itself, so entry_from_json does not get to see it.
  EXPECT_FALSE(json::parse_ordered(R"({"id":"i","id":"j","name":"n","size":1,"at":2})"));
}

// The texts name the field by its path in the Index, so a damaged entry can be found.
TEST(EntryJson, BrokenEntriesNameTheField) {
  struct Case {
    std::string_view text;
    // Prefix for the field named in the error: with "files[3]" a missing id is reported as
    // files[3].id, with an empty path a missing size is just size.
    std::string path;
    std::string_view error;
  };
  const Case cases[] = {
      {"[]", "", "ожидался объект JSON"},
      {"7", "files[3]", "поле «files[3]»: ожидался объект"},
      {R"({"name":"n","size":1,"at":2})", "files[3]", "нет поля «files[3].id»"},
      {R"({"id":"i","name":"n","at":2})", "", "нет поля «size»"},
      {R"({"id":"i","name":"n","size":-1,"at":2})", "", "поле «size»: ожидалось целое число без знака"},
      {R"({"id":"i","name":"n","size":1,"at":2.5})", "", "поле «at»: ожидалось целое число без знака"},
      {R"({"id":"i","name":"n","size":1,"at":2,"download":"yes"})", "",
       "поле «download»: ожидалось логическое значение (true или false)"},
      {R"({"id":"i","name":"n","size":1,"at":2,"url":null})", "", "поле «url»: ожидался текст"},
      {R"({"id":"i","name":"n","size":1,"at":2,"only":5})", "", "поле «only»: ожидался текст"},
      {R"({"id":"i","name":"n","size":1,"at":2,"done":[1]})", "files[0]", "поле «files[0].done[0]»: ожидался текст"},
      {R"({"id":"i","name":"n","size":1,"at":2,"remote":{"a":1}})", "", "поле «remote.a»: ожидался текст"},
      {R"({"id":"i","name":"n","size":1,"at":2,"remote":null})", "", "поле «remote»: ожидался объект"},
      {R"({"id":"i","name":"n","size":1,"at":2,"album":false})", "", "поле «album»: ожидался текст"},
  };
  // The parse result is dereferenced unchecked, so a text added to the table must be valid JSON
  // that is wrong only as an entry.
  for (const Case& c : cases) {
    auto e = entry_from_json(*json::parse_ordered(c.text), c.path);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().message(), c.error) << c.text;
  }
  // Null "only" and "done" are no fault: nothing queued.
  auto nulls = entry_from_json(*json::parse_ordered(R"({"id":"i","name":"n","size":1,"at":2,"only":null,"done":null})"));
  ASSERT_OK(nulls);
  EXPECT_EQ(*nulls, (Entry{.id = "i", .name = "n", .size = 1, .at = 2}));
}

// An absent or null only or done reads as nothing queued, but copies must be an unsigned whole
// number when present: null, -1 and 1.5 are refused. On writing, all three keys appear even when
// nothing is queued.
TEST(QueuedJson, EmptyObjectReadsAsNothingQueued) {
  auto q = queued_from_json(*json::parse_ordered("{}"));
  ASSERT_OK(q);
  EXPECT_EQ(*q, Queued{});
  EXPECT_EQ(json::dump_compact(queued_to_json(Queued{.only = "n", .copies = 2, .done = {"a"}})),
            R"({"only":"n","copies":2,"done":["a"]})");
  EXPECT_FALSE(queued_from_json(*json::parse_ordered(R"({"copies":-1})")));
  EXPECT_FALSE(queued_from_json(*json::parse_ordered(R"({"copies":1.5})")));

  const Queued full{.only = "n", .copies = 2, .done = {"a", "fc:b"}};
  auto back = queued_from_json(queued_to_json(full));
  ASSERT_OK(back);
  EXPECT_EQ(*back, full);
  EXPECT_EQ(json::dump_compact(queued_to_json(Queued{})), R"({"only":null,"copies":0,"done":[]})");
  auto q_null = queued_from_json(*json::parse_ordered(R"({"only":null,"done":null})"));
  ASSERT_OK(q_null);
  EXPECT_EQ(*q_null, Queued{});
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  for (const Case& c : {Case{R"({"copies":-1})", "поле «q.copies»: ожидалось целое число без знака"},
                        Case{R"({"copies":null})", "поле «q.copies»: ожидалось целое число без знака"},
                        Case{R"({"only":["n"]})", "поле «q.only»: ожидался текст"},
                        Case{R"({"done":"a"})", "поле «q.done»: ожидался массив"},
                        Case{R"("x")", "поле «q»: ожидался объект"}}) {
    auto r = queued_from_json(*json::parse_ordered(c.text), "q");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(SafeFileName, Table) {
  // With the "x" added this makes 151 characters: the cut leaves 150 spaces, the trim leaves
  // nothing, and an empty result becomes "file".
  const std::string s150(150, ' ');
  const std::string a160(160, 'a');
  // In ". x" the leading dot goes after white space was trimmed, so the space behind it stays. A
  // trailing dot, as in "name.", is kept.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "file"},
      {"...", "file"},
      {"   ", "file"},
      {"a/b\\c", "a_b_c"},
      {" \tname", "_name"},  // the tab is replaced before the trim
      {". x", " x"},
      {a160, std::string(150, 'a')},
      {s150 + "x", "file"},  // cut to 150 first, then trimmed
      {"name.", "name."},
      {"a\xC2\x85" "b", "a_b"},          // U+0085 is a control character
      {"\xC2\xA0report.pdf", "report.pdf"},  // U+00A0 is white space
      {"x\x7Fy\x01z", "x_y_z"},
      {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.in), c.want) << c.in;
}

TEST(SafeFileName, CyrillicNamesStayWithin240BytesWithTheirExtension) {
  std::string name;
  for (int i = 0; i < 149; ++i) name += "ж";  // 298 bytes
  // Each letter takes two bytes, so with ".pdf" this is 144 characters, under the limit of 150,
  // but 284 bytes. The extension's 4 bytes are set aside from the 240 allowed, which leaves 236
  // bytes, or 118 letters, of the stem.
  const std::string with_ext = safe_file_name(name.substr(0, 280) + ".pdf");  // 140 letters
  EXPECT_EQ(with_ext, name.substr(0, 236) + ".pdf");

  const std::string bare = safe_file_name(name);
  EXPECT_LE(bare.size(), kSafeNameMaxBytes);
  EXPECT_TRUE(utf8_valid(bare));
  // 240 bytes hold exactly 120 two-byte letters; a letter cut in half would fail the validity
  // check above.
  EXPECT_EQ(utf8_count(bare), 120u);

  // A "." deep inside a long name is no extension worth keeping whole.
  const std::string long_tail = safe_file_name("a." + name);
  // The part after the dot is longer than 240 bytes by itself, so keeping it whole as an extension
  // would break the limit. The end has to be cut instead.
  EXPECT_LE(long_tail.size(), kSafeNameMaxBytes);
  EXPECT_EQ(long_tail.substr(0, 2), "a.");
}

// Unlike safe_file_name, this keeps the outer spaces and the full 300 characters; only the slash,
// the backslash and the line break turn into "_".
TEST(SanitizeNameChars, ReplacesWithoutCuttingOrTrimming) {
  EXPECT_EQ(sanitize_name_chars(" a/b\\c\n "), " a_b_c_ ");
  EXPECT_EQ(sanitize_name_chars(std::string(300, 'q')), std::string(300, 'q'));
}

TEST(VaultFileId, OnlyLowerCaseHexOf32) {
  EXPECT_TRUE(vault_file_id_valid("0123456789abcdef0123456789abcdef"));
  // Besides the empty and path-like ids, these are upper case, 31 digits, 33 digits, and 32
  // characters with a slash as the last. Ids become file names in the vault, so a looser check
  // could let one lead out of its folder.
  for (const char* bad : {"", "../x", "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                          "0123456789abcdef0123456789abcdef0", "0123456789abcdef0123456789abcde/"}) {
    EXPECT_FALSE(vault_file_id_valid(bad)) << bad;
  }
}

// A and C share the time 5 and B has 9, so B comes first and A stays before C, as they were
// imported. An unstable sort could swap the two.
TEST_F(VaultFilesTest, SortedNewestFirstKeepingIndexOrderOnTies) {
  set_ms(5);
  import("A");
  set_ms(9);
  import("B");
  set_ms(5);
  import("C");
  EXPECT_EQ(sorted_names(), (std::vector<std::string>{"B", "A", "C"}));
}

TEST_F(VaultFilesTest, FindLocalSkipsEntriesWithoutContent) {
  const Entry a = import("photo.jpg");
  ASSERT_TRUE(vault_file_find_local(*vault, "photo.jpg"));
  // Names are compared with their case.
  EXPECT_FALSE(vault_file_find_local(*vault, "Photo.jpg"));
  // Dropping the local content deletes the file but keeps the entry, now with content false. Such
  // an entry no longer answers a lookup by name and no longer holds the name, so the import at the
  // end gets "photo.jpg" and not a numbered one.
  ASSERT_OK(vault_file_drop_local(*vault, a.id));
  EXPECT_FALSE(vault_file_find_local(*vault, "photo.jpg"));
  auto kept = vault_file_get(*vault, a.id);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->content);
  EXPECT_FALSE(fs::exists(vault_file_path(vault->root(), a.id)));
  // The name is free again for a new file with content.
  EXPECT_EQ(import("photo.jpg").name, "photo.jpg");
}

TEST_F(VaultFilesTest, RemoveTakesTheEntryAndItsContent) {
  const Entry a = import("a.txt");
  const Entry b = import("b.txt");
  // The result has two layers: an error when the removal failed, and otherwise the removed entry,
  // or nothing when no entry had the id. Both must be checked before the entry is read.
  auto removed = vault_file_remove(*vault, a.id);
  ASSERT_OK(removed);
  ASSERT_TRUE(*removed);
  EXPECT_EQ((*removed)->name, "a.txt");
  EXPECT_FALSE(fs::exists(vault_file_path(vault->root(), a.id)));
  EXPECT_EQ(sorted_names(), std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(fs::exists(vault_file_path(vault->root(), b.id)));

  // An id no entry has: none, and a stray content file of that id still goes.
  const std::string stray = "00000000000000000000000000000001";
  testing::write_file(vault_file_path(vault->root(), stray), "junk");
  auto none = vault_file_remove(*vault, stray);
  ASSERT_OK(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(vault_file_path(vault->root(), stray)));
  testing::write_file(vault_file_path(vault->root(), stray), "junk");
  EXPECT_OK(vault_file_drop_local(*vault, stray));
  EXPECT_FALSE(fs::exists(vault_file_path(vault->root(), stray)));
}

// The id's form is checked before a path is built from it. Writers report an invalid id as an
// error, while vault_file_get simply finds nothing.
TEST_F(VaultFilesTest, IdsOfAnotherFormNeverTouchAFile) {
  import("a.txt");
  // <root>/files/../x would be <root>/x.
  const fs::path victim = vault->root() / "x";
  testing::write_file(victim, "keep");
  for (const char* id : {"../x", "../index.bin", "/etc/passwd", "0123456789ABCDEF0123456789ABCDEF"}) {
    auto r = vault_file_remove(*vault, id);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().is(ErrorKind::kInvalid));
    EXPECT_FALSE(vault_file_drop_local(*vault, id)) << id;
    // The target's parent folder "out" does not exist yet. The check further down that it is still
    // absent shows the id was refused before anything was created.
    EXPECT_FALSE(vault_file_read(*vault, id, dir / "out" / "x")) << id;
    EXPECT_FALSE(vault_file_load(*vault, id)) << id;
    EXPECT_FALSE(vault_file_get(*vault, id)) << id;
  }
  EXPECT_EQ(testing::read_file(victim), "keep");
  EXPECT_TRUE(fs::exists(vault->index_path()));
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_EQ(sorted_names(), std::vector<std::string>{"a.txt"});
}

// On a closed vault the lookups and the listing come back empty without an error, so a caller
// cannot tell closed from not found by them. Remove and drop return an error and leave the content
// file alone.
TEST_F(VaultFilesTest, ClosedVaultGivesNothingToReadersAndRefusesWriters) {
  const Entry a = import("a.txt");
  vault_lock(*vault);
  EXPECT_FALSE(vault_file_get(*vault, a.id));
  EXPECT_FALSE(vault_file_find_local(*vault, "a.txt"));
  EXPECT_TRUE(vault_files_sorted(*vault).empty());
  auto r = vault_file_remove(*vault, a.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kVaultClosedText);
  EXPECT_FALSE(vault_file_drop_local(*vault, a.id));
  EXPECT_TRUE(fs::exists(vault_file_path(vault->root(), a.id)));
}

TEST_F(VaultFilesTest, FailedIndexSaveOnRemoveKeepsTheContentFile) {
  const Entry a = import("a.txt");
  // From here on no index change can be saved. The content file may go only after the index
  // without it is stored; in the other order a failed save would leave an entry that claims
  // content it no longer has.
  ASSERT_TRUE(testing::block_commits(*vault));
  auto r = vault_file_remove(*vault, a.id);
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::exists(vault_file_path(vault->root(), a.id)));
  EXPECT_FALSE(vault_file_drop_local(*vault, a.id));
}

}  // namespace
}  // namespace korvel
