// The roster changes as pure edits, the invitation token, the invitation card check and
// the group picture check.
#include <gtest/gtest.h>

#include "features/groups/groups_internal.h"
#include "tests/support/test_util.h"

namespace korvel::testing {
namespace {

using Json = nlohmann::json;

// Ids run from "u0" up, so they never collide with "new", "kim" or "bob" and a test can tell
// exactly how many entries it starts with.
Json members_of(size_t n) {
  Json m = Json::object();
  for (size_t i = 0; i < n; ++i) m["u" + std::to_string(i)] = Json{{"nick", "n"}, {"devs", Json::array()}};
  return m;
}

// The irregular entries are deliberate inputs: 7 among the mods is no string, bob's two devices
// share the id "d2", and the invitation to zed has no "h". Edits have to pass over these without
// failing, and several expected counts below depend on them.
Json roster_base() {
  // In nlohmann::json, a braced list whose items are all pairs starting with a string becomes an
  // object, and another list becomes an array. So {{"id", "h"}} is an object, while {{{"id",
  // "d1"}}} is an array holding one object; dropping a brace level changes the shape.
  return Json{{"name", "Дача"},
              {"admin", "ann"},
              {"home", {{"id", "h"}}},
              {"mods", {"bob", 7, "eve"}},
              {"members",
               {{"ann", {{"nick", "Аня"}, {"devs", {{{"id", "d1"}}}}}},
                {"bob", {{"nick", "Боб"}, {"devs", {{{"id", "d2"}, {"wake", 1}}, {{"id", "d2"}}}}}}}},
              {"invites",
               {{{"h", "t1"}, {"to", "bob"}, {"ts", 100}}, {{"to", "zed"}, {"ts", 100}}, {{"h", "t2"}, {"to", "kim"}, {"ts", 5}}}},
              {"banned", {"kim"}}};
}

// A change is a function from the old roster to a RosterChange, so it runs here on plain JSON with
// no node or MLS group. The input is const: the edited roster comes back in the result, which lets
// a test reuse one `before` for several changes.
Result<RosterChange> run(const RosterChangeFn& f, const Json& before) { return f(before); }

TEST(GroupRosterTest, DropMemberRemovesEverywhereAndBansOnRemovalOnly) {
  const Json before = roster_base();
  auto left = run(group_change_leave("bob"), before);
  ASSERT_OK(left);
  EXPECT_FALSE(left->roster["members"].contains("bob"));
  EXPECT_EQ(left->roster["mods"], (Json{7, "eve"}));
  // The invitation addressed to bob goes with him, matched by "to"; those to zed and kim stay, 3 -
  // 1 = 2.
  EXPECT_EQ(left->roster["invites"].size(), 2u);
  EXPECT_EQ(left->roster["banned"], Json{"kim"});
  // Removal is asked for by user id, once, although bob has two device entries.
  EXPECT_EQ(left->remove, std::vector<std::string>{"bob"});
  EXPECT_TRUE(left->add.empty() && left->welcome_to.empty());

  auto removed = run(group_change_remove("bob"), before);
  ASSERT_OK(removed);
  EXPECT_EQ(removed->roster["banned"], (Json{"kim", "bob"}));
  // Banning twice keeps one entry; a roster without the lists gains them as arrays.
  EXPECT_EQ(group_roster_drop_member(removed->roster, "bob", true)["banned"], (Json{"kim", "bob"}));
  // The edit also has to work on an empty roster and for a user who was never in it.
  const Json bare = group_roster_drop_member(Json::object(), "x", false);
  EXPECT_EQ(bare["mods"], Json::array());
  EXPECT_EQ(bare["invites"], Json::array());
  // "admin" and "home" ride along unchanged.
  EXPECT_EQ(removed->roster["admin"], "ann");
  EXPECT_EQ(removed->roster["home"], before["home"]);
}

TEST(GroupRosterTest, AdmissionRules) {
  const Json dev{{"id", "d9"}, {"ticket", ""}};
  // Three arbitrary bytes are enough, because the edit hands the key package on in `add` without
  // needing it to parse.
  const mls::Bytes kp{1, 2, 3};
  // A new user: entry made with the nick, the used invitation (and only it) spent.
  auto admitted = run(group_change_admit("new", "Новый", "t1", kp, dev), roster_base());
  ASSERT_OK(admitted);
  EXPECT_EQ(admitted->roster["members"]["new"], (Json{{"nick", "Новый"}, {"devs", {dev}}}));
  EXPECT_EQ(admitted->roster["invites"].size(), 2u);
  // "t1" was addressed to bob, yet admitting "new" spends it: here the match is by token, not by
  // "to". value() is used because zed's invitation has no "h".
  for (const Json& inv : admitted->roster["invites"]) EXPECT_NE(inv.value("h", ""), "t1");
  EXPECT_EQ(admitted->add, std::vector<mls::Bytes>{kp});
  EXPECT_EQ(admitted->welcome_to, std::vector<Json>{dev});
  // A member's further device: nick unchanged, device appended, no size check.
  Json full = roster_base();
  // With bob put back the roster holds 51 users, a size at which a new user would be refused.
  full["members"] = members_of(50);
  full["members"]["bob"] = Json{{"nick", "Боб"}, {"devs", {{{"id", "d2"}}}}};
  auto second = run(group_change_admit("bob", "другой", "t1", kp, dev), full);
  ASSERT_OK(second);
  // The nick passed with the request, "другой", is ignored for someone already in the roster.
  EXPECT_EQ(second->roster["members"]["bob"]["nick"], "Боб");
  EXPECT_EQ(second->roster["members"]["bob"]["devs"].size(), 2u);

  // A roster whose "members" is no object (or absent) gains the member in a fresh object.
  for (const Json& members : {Json("x"), Json::array({"u"}), Json(7), Json()}) {
    Json r = roster_base();
    // Null stands for the key being absent, not for a stored null.
    if (members.is_null()) {
      r.erase("members");
    } else {
      r["members"] = members;
    }
    auto got = run(group_change_admit("new", "Новый", "t1", kp, dev), r);
    ASSERT_OK(got);
    EXPECT_EQ(got->roster["members"], (Json{{"new", {{"nick", "Новый"}, {"devs", {dev}}}}})) << members.dump();
  }

  // An empty `error` means the admission must succeed and grow the roster by one.
  struct Case {
    size_t members;
    std::string who;
    std::string error;
  };
  // The limit is tested on both sides: 49 becomes 50, while 50 and also 51 are refused, so an
  // oversized roster does not slip past. kim is tried with only 3 members, so the ban alone can
  // explain that refusal.
  for (const Case& c : std::vector<Case>{{49, "new", ""},
                                         {50, "new", "в группе уже 50 участников"},
                                         {51, "new", "в группе уже 50 участников"},
                                         {3, "kim", "участник исключён из группы"}}) {
    Json r = roster_base();
    r["members"] = members_of(c.members);
    auto got = run(group_change_admit(c.who, "n", "t", kp, dev), r);
    if (c.error.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(got->roster["members"].size(), c.members + 1);
    } else {
      ASSERT_FALSE(got) << c.members;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(GroupRosterTest, DeviceChanges) {
  const Json before = roster_base();
  // "d1" is already ann's, so adding it is an error rather than a second entry or a silent
  // replacement; replacing is the job of group_change_update_device.
  auto dup = run(group_change_add_device("ann", {9}, Json{{"id", "d1"}}), before);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "устройство уже в группе");
  auto added = run(group_change_add_device("ann", {9}, Json{{"id", "d5"}}), before);
  ASSERT_OK(added);
  EXPECT_EQ(added->roster["members"]["ann"]["devs"].size(), 2u);
  EXPECT_EQ(added->welcome_to.size(), 1u);
  // Every entry of the id is replaced; an unknown id changes nothing but still commits.
  const Json fresh{{"id", "d2"}, {"wake", {{"id", "w"}, {"key", "k"}}}};
  auto updated = run(group_change_update_device("bob", fresh), before);
  ASSERT_OK(updated);
  EXPECT_EQ(updated->roster["members"]["bob"]["devs"], (Json{fresh, fresh}));
  auto unknown = run(group_change_update_device("bob", Json{{"id", "zz"}}), before);
  ASSERT_OK(unknown);
  EXPECT_EQ(unknown->roster, before);
}

TEST(GroupRosterTest, InviteModPhotoCloseRename) {
  // Kept above 2'592'000'000 so that the unsigned subtractions below do not wrap.
  const uint64_t now = 10'000'000'000;
  Json before = roster_base();
  before["invites"] = Json{{{"h", "a"}, {"to", "bob"}, {"ts", now - 1}},
                           {{"h", "b"}, {"to", "old"}, {"ts", now - 2'592'000'000}},
                           {{"h", "c"}, {"to", "young"}, {"ts", now - 2'591'999'999}},
                           {{"h", "d"}, {"to", "nots"}},
                           {{"h", "e"}, {"to", "future"}, {"ts", now + 5}}};
  const Json fresh{{"by", "ann"}, {"h", "z"}, {"to", "bob"}, {"ts", now}};
  // Adding an invitation also prunes the list. "a" goes because it is to bob, like the new one;
  // "b" because its age is exactly 2'592'000'000, while "c", younger by 1, stays; "d" because it
  // has no "ts". "e", dated ahead of `now`, is kept. The new entry comes last.
  auto invited = run(group_change_invite(fresh), before);
  ASSERT_OK(invited);
  Json hs = Json::array();
  for (const Json& inv : invited->roster["invites"]) hs.push_back(inv["h"]);
  EXPECT_EQ(hs, (Json{"c", "e", "z"}));
  // Inviting a banned person takes them off "banned".
  auto unban = run(group_change_invite(Json{{"by", "ann"}, {"h", "y"}, {"to", "kim"}, {"ts", now}}), before);
  ASSERT_OK(unban);
  EXPECT_EQ(unban->roster["banned"], Json::array());

  // bob is a moderator already: he ends up once, moved to the end of the list, and the non-string
  // 7 is left in place.
  auto mod = run(group_change_set_mod("bob", true), before);
  ASSERT_OK(mod);
  EXPECT_EQ(mod->roster["mods"], (Json{7, "eve", "bob"}));
  auto unmod = run(group_change_set_mod("nobody", false), Json::object());
  ASSERT_OK(unmod);
  EXPECT_EQ(unmod->roster["mods"], Json::array());

  Json pictured = before;
  pictured["photo"] = "data:image/png;base64,AAAA";
  // An empty photo erases the key instead of storing an empty string.
  auto photo = run(group_change_set_photo(""), pictured);
  ASSERT_OK(photo);
  EXPECT_FALSE(photo->roster.contains("photo"));

  // Closing sets a flag and voids the open invitations, but keeps members and photo.
  auto closed = run(group_change_close(), pictured);
  ASSERT_OK(closed);
  EXPECT_TRUE(closed->roster["closed"].get<bool>());
  EXPECT_EQ(closed->roster["invites"], Json::array());
  EXPECT_EQ(closed->roster["members"], before["members"]);
  EXPECT_EQ(closed->roster["photo"], pictured["photo"]);

  // Even a null roster becomes an object, and the edit itself accepts an empty name.
  auto renamed = run(group_change_rename(""), Json());
  ASSERT_OK(renamed);
  EXPECT_EQ(renamed->roster, (Json{{"name", ""}}));
}

// Equal arguments give an equal token, so it can be recomputed from the group id and the code
// instead of being stored. Both arguments have 32 characters, so the swapped call differs in order
// alone.
TEST(GroupRosterTest, InviteTokenIsSharedAndOrderMatters) {
  const std::string gid(32, 'a'), code = "0123456789abcdef0123456789abcdef";
  const std::string token = group_invite_token(gid, code);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token, group_invite_token(gid, code));
  EXPECT_NE(token, group_invite_token(code, gid));
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(GroupRosterTest, PictureCheck) {
  const std::string png = "data:image/png;base64,";
  struct Case {
    std::string photo;
    bool ok;
  };
  // The bound of 24000 covers the whole text, prefix included: the png prefix takes 22, leaving
  // 23978 characters of data. The check looks at the text and does not decode a picture, so "QQ"
  // without padding passes. The type is case-sensitive, and a prefix with no data is refused
  // although an empty photo is allowed.
  const std::vector<Case> cases = {
      {"", true},
      {png + std::string(24000 - png.size(), 'A'), true},
      {png + std::string(24001 - png.size(), 'A'), false},
      {"data:image/jpeg;base64,/+==", true},
      {"data:image/webp;base64,QQ", true},
      {png, false},
      {"data:image/gif;base64,R0lG", false},
      {"data:image/PNG;base64,AAAA", false},
      {png + "AA AA", false},
      {png + "AA\nAA", false},
      {png + "AA-A", false},
  };
  for (const Case& c : cases) {
    auto got = group_photo_check(c.photo);
    // Only the first 40 characters are printed, as a failing case may be 24000 long.
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.photo.substr(0, 40) << " " << c.photo.size();
    if (got) {
      EXPECT_EQ(*got, c.photo);
    } else {
      EXPECT_EQ(got.error().message(), "миниатюра группы: нужна картинка, ужатая до 128×128");
    }
  }
}

TEST(GroupRosterTest, InvitationCardRules) {
  const std::string gid = "0123456789ABCDEF0123456789abcdef";
  const Json card{{"kind", "group_invite"}, {"gid", gid}, {"invite", std::string(32, 'f')}, {"name", "Дача"},
                  {"count", 4},         {"home", {{"id", "h1"}, {"ticket", "nonsense"}}},   {"extra", 1}};
  // The result is rebuilt from known fields: "extra" disappears, and id and ts come from the
  // arguments. The mixed-case gid is accepted and keeps its case.
  auto clean = group_invite_clean("m1", 77, card);
  ASSERT_OK(clean);
  EXPECT_EQ(*clean, (Json{{"id", "m1"}, {"ts", 77}, {"kind", "group_invite"}, {"gid", gid}, {"name", "Дача"},
                          {"count", 4}, {"invite", std::string(32, 'f')},
                          // Any ticket text within the bound is kept as sent.
                          {"home", {{"id", "h1"}, {"ticket", "nonsense"}}}}));
  // Checks the valid card with one field altered, so a refusal can only come from that field. A
  // discarded value means "erase the key"; unlike null, it cannot be mistaken for JSON content.
  auto with = [&](const std::string& key, Json v) {
    Json c = card;
    if (v.is_discarded()) {
      c.erase(key);
    } else {
      c[key] = std::move(v);
    }
    return group_invite_clean("m1", 77, c);
  };
  const Json gone = Json(Json::value_t::discarded);
  // Damage to gid, invite, name or home rejects the whole card, with one message for every case.
  // The lengths sit just past the bounds: 31 and 33 for gid, 129 for the home id, 4097 for the
  // ticket.
  for (auto [key, value] : std::vector<std::pair<std::string, Json>>{
           {"gid", gid.substr(0, 31)},
           {"gid", gid + "0"},
           {"gid", gid.substr(0, 31) + "g"},
           {"invite", std::string(31, 'f')},
           {"invite", 5},
           {"name", ""},
           {"name", 12},
           {"name", gone},
           {"home", "h1"},
           {"home", Json{{"id", ""}}},
           {"home", Json{{"id", std::string(129, 'a')}}},
           {"home", Json{{"id", "h"}, {"ticket", std::string(4097, 'a')}}},
       }) {
    auto got = with(key, value);
    ASSERT_FALSE(got) << key << " " << value.dump();
    EXPECT_EQ(got.error().message(), "приглашение в группу повреждено");
  }
  // From here on the card survives and the field is repaired: a name of 70 is cut to 64 instead of
  // being refused.
  EXPECT_EQ((*with("name", std::string(70, 'x')))["name"], std::string(64, 'x'));
  EXPECT_EQ((*with("home", Json{{"id", std::string(128, 'a')}}))["home"]["ticket"], "");
  // A missing or non-string ticket turns into an empty one, whereas an overlong ticket string is
  // refused above.
  EXPECT_EQ((*with("home", Json{{"id", "h"}, {"ticket", 7}}))["home"]["ticket"], "");
  EXPECT_EQ((*with("home", Json{{"id", "h"}, {"ticket", std::string(4096, 'a')}}))["home"]["ticket"], std::string(4096, 'a'));
  // Negative, fractional and text counts fall back to 0.
  for (Json count : {Json(-3), Json(2.5), Json("4")}) EXPECT_EQ((*with("count", count))["count"], 0);
  // A bad picture costs the card only its photo. An empty one is left out too, even though
  // group_photo_check accepts it.
  EXPECT_FALSE(with("photo", "data:image/gif;base64,R0lG")->contains("photo"));
  EXPECT_FALSE(with("photo", "")->contains("photo"));
  EXPECT_EQ((*with("photo", "data:image/png;base64,AA"))["photo"], "data:image/png;base64,AA");
}

}  // namespace
}  // namespace korvel::testing
