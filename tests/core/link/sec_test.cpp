/*
 * Checks how the Sec, Peer and StorageSetting records are read from JSON and written back. Tables
 * pair an input with the expected error text, where an empty text means the input is accepted. The
 * written forms are compared with literal JSON or with committed golden files, then mostly read
 * back and compared with the starting value. A change to a key, a default or the key order
 * therefore shows up here as a change to the stored format.
 */
#include "core/link/sec.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/core/link/link_test_util.h"

namespace korvel {
namespace {

using testing::error_of;
using testing::expect_golden;
using testing::run_text_cases;
using testing::run_value_cases;
using testing::value_of;
using testing::without_position;

// Optional fields accept null, but "gw" is a plain string and refuses it. An array is read by
// position: "[]" passes for Sec because every field has a default, while an empty "stealth" array
// fails for want of "since". The numbers sit just past their ranges: 256 is one over the u8
// maximum of 255, 4294967296 one over that of u32. Unknown keys are ignored, repeated ones
// refused.
TEST(SecTest, ReadsOrRefuses) {
  run_text_cases<Sec>({
      {"{}", ""},
      {"[]", ""},
      {R"({"gw":""})", ""},
      {R"({"gw":null})", "invalid type: null, expected a string"},
      {R"({"pin_kdf":null,"exit":null,"kind":null,"platform_kind":null,"storage_mode":null,"pin_len":null,"stealth":null})",
       ""},
      {R"({"retention_days":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"retention_days":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"pin_len":256})", "invalid value: integer `256`, expected u8"},
      {R"({"exit":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"stealth":{}})", "missing field `since`"},
      {R"({"stealth":{"since":1}})", ""},
      {R"({"stealth":[]})", "invalid length 0, expected struct Stealth with 5 elements"},
      {R"({"stealth":[1]})", ""},
      {R"({"stealth":{"since":1,"fails":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"pin_kdf":{"alg":"argon2id","m_kib":1,"t":1,"p":1}})", "missing field `salt`"},
      {R"({"pin_kdf":["argon2id",1,1,1,"c2FsdA=="]})", ""},
      {R"({"pin_kdf":{"alg":"argon2id","m_kib":-1,"t":1,"p":1,"salt":""}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"locked":true,"locked":false})", "duplicate field `locked`"},
      {R"({"future":{"x":null}})", ""},
      {"null", "invalid type: null, expected struct Sec"},
  });
  // Empty text and a second value after the first are refused; only the failure is checked here,
  // not its wording.
  EXPECT_FALSE(de_sec("").has_value());
  EXPECT_FALSE(de_sec("{} {}").has_value());
}

TEST(SecTest, DefaultsAndWrittenFormOfTheEmptyRecord) {
  auto s = de_sec("{}");
  ASSERT_OK(s);
  EXPECT_EQ(*s, Sec{});
  EXPECT_TRUE(s->pin_hash.empty());
  EXPECT_FALSE(s->pin_kdf);
  EXPECT_FALSE(s->exit);
  EXPECT_FALSE(s->stealth);
  // All 17 keys but "pin_len", "gw" and "stealth"; null for the five optional ones.
  EXPECT_EQ(json::dump_compact(to_json(*s)),
            R"({"pin_hash":"","pin_salt":"","pin_kdf":null,"pin_required":false,"retention_days":0,)"
            R"("auto_lock_min":0,"locked":false,"locked_by":"","exit":null,"via":"","kind":null,)"
            R"("platform_kind":null,"storage_mode":null,"storage_node":""})");
}

// An optional that holds false or 0 differs from an unset one, so "exit" and "pin_len" must be
// written.
TEST(SecTest, PresentValuesAreWrittenEvenWhenTheyLookEmpty) {
  Sec s;
  s.exit = false;
  s.pin_len = 0;
  s.gw = "";
  s.stealth = Stealth{7, false, "", 0, 0};
  const auto j = to_json(s);
  EXPECT_EQ(j["exit"], false);
  EXPECT_EQ(j["pin_len"], 0);
  // A plain string has no unset state, so an empty "gw" is left out and reads back as empty.
  // Inside "stealth" the empty text and the two zeros are dropped the same way, while a false
  // "share_loc" stays.
  EXPECT_FALSE(j.contains("gw"));
  EXPECT_EQ(json::dump_compact(j["stealth"]), R"({"since":7,"share_loc":false})");
  auto back = de_sec(sec_to_text(s));
  ASSERT_OK(back);
  EXPECT_EQ(*back, s);
}

// Gives a value to all 17 fields, with "pin_salt" and "via" deliberately empty. The golden file
// link_sec.json holds its written form, so changing a value here means changing that file too.
Sec full_sec() {
  Sec s;
  s.pin_hash = "9f86d081884c7d65";
  s.pin_salt = "";
  s.pin_kdf = Kdf{"argon2id", 19456, 2, 1, "AAECAwQFBgcICQoLDA0ODw=="};
  s.pin_len = 6;
  s.pin_required = true;
  s.retention_days = 3650;
  s.auto_lock_min = 1440;
  s.locked = true;
  s.locked_by = "Телефон";
  s.exit = true;
  s.via = "";
  s.gw = std::string(64, 'c');
  s.kind = "laptop";
  s.platform_kind = "server";
  s.storage_mode = "mirror";
  s.storage_node = std::string(64, 'd');
  s.stealth = Stealth{1700000000000, true, "c2VhbGVk", 3, 1700000060000};
  return s;
}

TEST(SecTest, WrittenFormsMatchTheCommittedFiles) {
  expect_golden("link_sec.json", sec_to_text(full_sec()));
  expect_golden("link_sec.default.json", sec_to_text(Sec{}));
  auto back = de_sec(sec_to_text(full_sec()));
  ASSERT_OK(back);
  EXPECT_EQ(*back, full_sec());
  // The copy must equal its source in every field that the comparison covers.
  EXPECT_EQ(sec_clone(full_sec()), full_sec());
}

// "id" and "name" are required, the other two fall back to empty strings, so an array needs at
// least two elements.
TEST(PeerTest, ReadsOrRefuses) {
  run_text_cases<Peer>({
      {R"({"id":"a","name":"n"})", ""},
      {R"({"id":"a"})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `id`"},
      {R"(["a"])", "invalid length 1, expected struct Peer with 4 elements"},
      {R"(["a","n"])", ""},
      {R"(["a","n","Linux","endpointabc",1])", "trailing characters"},
      {R"({"id":"a","name":"n","ticket":null})", "invalid type: null, expected a string"},
  });
  // The same five-element array as above gives a different error when read from a parsed value:
  // the text reader stops at the unexpected fifth element, while the value reader can count them
  // all.
  run_value_cases<Peer>({{R"(["a","n","Linux","endpointabc",1])", "invalid length 5, expected fewer elements in array"}});
  auto p = jrec::from_text<Peer>(R"({"id":"a","name":"n"})");
  ASSERT_OK(p);
  EXPECT_EQ(json::dump_compact(to_json(*p)), R"({"id":"a","name":"n","platform":"","ticket":""})");
}

TEST(PeerTest, PeerListReadsOnlyAsAWhole) {
  const std::vector<Peer> peers = {{std::string(64, 'a'), "Ноутбук", "Linux", "endpointaaaa"},
                                   {std::string(64, 'b'), "bbbbbbbbbb…", "", ""}};
  expect_golden("link_peers.json", peers_to_text(peers));
  EXPECT_EQ(peers_to_text({}), "[]");
  auto back = peers_from_text(peers_to_text(peers));
  ASSERT_OK(back);
  EXPECT_EQ(*back, peers);
  // The first peer is valid, yet the missing name in the second refuses the list, so no partial
  // list comes back.
  EXPECT_EQ(without_position(error_of(peers_from_text(R"([{"id":"a","name":"n"},{"id":"b"}])"))),
            "missing field `name`");
  EXPECT_EQ(without_position(error_of(peers_from_text(R"({"id":"a","name":"n"})"))),
            "invalid type: map, expected a sequence");
}

// Both fields may be missing, yet a null "mode" is refused, unlike "storage_mode" in Sec, which is
// optional. Defaults are written out as empty strings, not dropped.
TEST(StorageSettingTest, ReadsOrRefuses) {
  run_text_cases<StorageSetting>({
      {"{}", ""},
      {R"({"mode":"mirror"})", ""},
      {R"(["default","n"])", ""},
      {R"({"mode":null})", "invalid type: null, expected a string"},
      {"null", "invalid type: null, expected struct StorageSetting"},
  });
  run_value_cases<StorageSetting>({{R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"}});
  EXPECT_EQ(*jrec::from_text<StorageSetting>(R"({"mode":"mirror"})"), (StorageSetting{"mirror", ""}));
  EXPECT_EQ(json::dump_compact(to_json(StorageSetting{})), R"({"mode":"","node":""})");
}

}  // namespace
}  // namespace korvel
