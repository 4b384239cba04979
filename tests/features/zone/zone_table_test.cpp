/*
 * Checks how a zone's signed name records and node list are built, verified, accepted, merged,
 * looked up and turned into JSON. Keys come from fixed bytes and the time is an argument, so a
 * limit can be hit to the second without starting a node. A record is signed first, then checked
 * against the table's key, node list and current record for that name, and the table changes only
 * when the record is stored. The table needs its key before a check can pass, and a node's record
 * counts only once the signed list names that node. Refusals that carry a message are compared by
 * its text, so a refusal for the wrong reason fails too.
 */
#include "features/zone/zone_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

// Counted in seconds, like at and until. It is large enough that taking the 30-day grace period
// away from it below cannot wrap the unsigned value.
constexpr std::uint64_t kNow = 1'800'000'000;

// Fills all 32 key bytes with b, so the same number gives the same key and the same signer in
// every test, and different numbers stand for different signers.
SecretKey key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return SecretKey(KeyView(bytes));
}

// Device ids are 64 characters long; with a hex digit for c this has the form of an id without
// belonging to a real key.
std::string hex_id(char c) { return std::string(64, c); }

// A zone with key 1 whose node list holds the public keys of keys 2 and 3.
struct Zone {
  SecretKey zk = key_of(1), node_a = key_of(2), node_b = key_of(3);
  zone::Table t;
  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not allow. The list is signed again on each update, so both nodes are covered by the zone
  // key's signature.
  Zone() {
    t = zone_add_builtin(zk, hex_id('e'), kNow);
    EXPECT_OK(zone_nodes_update(zk, t, zone_key_hex(node_a), true));
    EXPECT_OK(zone_nodes_update(zk, t, zone_key_hex(node_b), true));
  }
  // Makes a validly signed record without applying any acceptance rule, so a test can also build
  // grants that must be refused, such as one from an unlisted key or one that lasts too long.
  zone::Rec grant(const SecretKey& k, std::string name, std::uint64_t n, std::uint64_t at, std::uint64_t until,
                  bool removed = false) const {
    zone::Rec r;
    r.name = std::move(name);
    r.host = hex_id('a');
    r.n = n;
    r.at = at;
    r.until = until;
    r.removed = removed;
    // Signing comes last because it covers the fields set above; it also writes the signer's
    // public key into by.
    return zone_record_sign(std::move(r), k);
  }
};

// Folds the three results into one string: true means the table changed, false means there was
// nothing newer to take, and an error gives its message.
std::string outcome(const Result<bool>& r) { return r ? (*r ? "stored" : "same") : r.error().message(); }

// Fixes the exact bytes under a signature, since a change in field order or escaping would make
// signatures already given out stop matching. The order is name, host, title, until, at, n,
// removed, paid, by.
TEST(ZoneRecordTest, SignedBytesArePinned) {
  zone::Rec r;
  r.name = "shop.dht";
  r.host = hex_id('a');
  // A quote, a newline and a control character must come out escaped, while Cyrillic letters stay
  // as plain UTF-8.
  r.title = "Мой \"сайт\"\n\x01";
  // Until, at and n get different values (5, 7, 2) so that swapping two of them in the signed
  // bytes would show.
  r.until = 5;
  r.at = 7;
  r.n = 2;
  r.by = "kk";
  // The 19 bytes include the newline that ends the label and separates it from the JSON array.
  EXPECT_EQ(kZoneNameLabel.size(), 19u);
  EXPECT_EQ(zone_name_signed_bytes(r), "korvel-zone-name-1\n[\"shop.dht\",\"" + hex_id('a') +
                                           "\",\"Мой \\\"сайт\\\"\\n\\u0001\",5,7,2,false,\"\",\"kk\"]");
  auto signed_rec = zone_record_sign(r, key_of(9));
  EXPECT_EQ(signed_rec.by, zone_key_hex(key_of(9)));
  EXPECT_EQ(signed_rec.sig.size(), 128u);
  EXPECT_TRUE(zone_record_sig_ok(signed_rec));
  // Each change breaks one thing: a signed text field, a signed field that was empty, a signature
  // that is not hex, another signer's key, and a signature of 127 digits. The unary plus turns the
  // lambdas into plain function pointers, so the list has a single element type.
  for (auto change : {+[](zone::Rec& x) { x.title += " "; }, +[](zone::Rec& x) { x.paid = "p"; },
                      +[](zone::Rec& x) { x.sig = "zz"; }, +[](zone::Rec& x) { x.by = zone_key_hex(key_of(8)); },
                      +[](zone::Rec& x) { x.sig.pop_back(); }}) {
    zone::Rec bad = signed_rec;
    change(bad);
    EXPECT_FALSE(zone_record_sig_ok(bad));
  }
  // The signature is not part of the signed bytes: an upper-case copy still checks.
  zone::Rec upper = signed_rec;
  for (char& c : upper.sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(zone_record_sig_ok(upper));
}

TEST(ZoneRecordTest, NameRulesAndHostNames) {
  // An empty second string means the name is accepted. The suffix is tested first and is case
  // sensitive, so shop.DHT fails as outside the zone, not for its letters. The label may have 63
  // characters but not 64, and it may not contain a further dot.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"shop.dht", ""},
      {std::string(63, 'a') + ".dht", ""},
      {"a-b1.dht", ""},
      {"shop.com", "домен должен быть в зоне .dht"},
      {"shop.DHT", "домен должен быть в зоне .dht"},
      {".dht", "длина имени — от 1 до 63 символов"},
      {std::string(64, 'a') + ".dht", "длина имени — от 1 до 63 символов"},
      {"Shop.dht", "в имени — только латинские буквы, цифры и дефис"},
      {"a.b.dht", "в имени — только латинские буквы, цифры и дефис"},
      {"-shop.dht", "имя не может начинаться или кончаться дефисом"},
      {"shop-.dht", "имя не может начинаться или кончаться дефисом"},
      {"registrar.dht", "имя registrar.dht занято службой Korvel"},
      {"tarni.dht", "имя tarni.dht занято службой Korvel"},
  };
  for (const auto& [name, want] : names) {
    auto st = zone_check_name(name);
    EXPECT_EQ(st ? "" : st.error().message(), want) << name;
  }
  // Unlike the name check, this one tidies its input: spaces, case and trailing dots go, and
  // subdomains fall back to the registered name, so a.b.shop.dht gives shop.dht. Reserved names
  // give nothing, even below a subdomain.
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {" Shop.dht. ", "shop.dht"}, {"a.b.shop.dht", "shop.dht"}, {"blog.SHOP.dht..", "shop.dht"},
      {".dht", ""},                {"dht", ""},                  {"registrar.dht", ""},
      {"x.tarni.dht", ""},         {"shop.dht.com", ""},
  };
  for (const auto& [host, want] : hosts) EXPECT_EQ(zone_host_name(host).value_or(""), want) << host;
}

TEST(ZoneRecordTest, NodeListChecks) {
  SecretKey zk = key_of(1);
  const std::string key = zone_key_hex(zk);
  zone::Nodes ok;
  ok.n = 3;
  // The upper-case id is deliberate: a list holding one still verifies.
  ok.nodes = {hex_id('a'), hex_id('B')};
  EXPECT_TRUE(zone_nodes_verify(zone_nodes_sign(ok, zk), key));
  EXPECT_FALSE(zone_nodes_verify(zone_nodes_sign(ok, key_of(2)), key));
  zone::Nodes many = ok;
  // Signed with the right key, so the 65 entries are the only reason to refuse; the limit is 64.
  // The short id below is tested the same way.
  many.nodes.assign(65, hex_id('c'));
  EXPECT_FALSE(zone_nodes_verify(zone_nodes_sign(many, zk), key));
  zone::Nodes short_id = ok;
  short_id.nodes = {std::string(63, 'a')};
  EXPECT_FALSE(zone_nodes_verify(zone_nodes_sign(short_id, zk), key));

  zone::Table empty;
  EXPECT_EQ(outcome(zone_check_nodes_sig(empty, zone_nodes_sign(ok, zk))), "ключ зоны неизвестен");
  zone::Table t;
  t.key = key;
  EXPECT_EQ(outcome(zone_check_nodes_sig(t, zone_nodes_sign(ok, key_of(2)))), "список узлов: подпись не от ключа зоны");
  EXPECT_EQ(outcome(zone_check_nodes_sig(t, zone_nodes_sign(ok, zk))), "stored");
  // A list with the version already held, 3 here, is reported as the same and is not an error, so
  // receiving it twice is harmless.
  EXPECT_EQ(outcome(zone_check_nodes_sig(t, zone_nodes_sign(ok, zk))), "same");
  EXPECT_EQ(t.nodes.n, 3u);
}

TEST(ZoneRecordTest, AcceptanceRules) {
  Zone z;
  const std::string a = zone_key_hex(z.node_a), b = zone_key_hex(z.node_b);
  // The longest term a node may grant: 400 days, despite the variable's name. A zone key record
  // may have until 0, which means no end.
  const std::uint64_t year = kZoneNodeTermSecs;
  // Setup puts the table into its starting state, rec is then offered at kNow, and want is the
  // text from outcome.
  struct Case {
    std::string what;
    std::function<void(zone::Table&)> setup;  // may be empty
    zone::Rec rec;
    std::string want;
  };
  zone::Rec stranger = z.grant(key_of(7), "shop.dht", 1, kNow, kNow + 10);
  zone::Rec no_host = z.grant(z.zk, "shop.dht", 1, kNow, 0);
  no_host.host = std::string(63, 'a');
  // Signed again after the host was changed, so the 63-character host is the only thing wrong with
  // the record.
  no_host = zone_record_sign(no_host, z.zk);
  zone::Rec long_title = z.grant(z.zk, "shop.dht", 1, kNow, 0);
  long_title.title.clear();
  // The title limit counts characters, not bytes: 80 of these two-byte letters take 160 bytes and
  // pass, and 81 are refused.
  for (int i = 0; i < 80; ++i) long_title.title += "ж";
  zone::Rec title_81 = long_title;
  title_81.title += "ж";
  zone::Rec paid_82 = long_title;
  paid_82.title.clear();
  // 41 two-byte letters make 82 bytes, which is too long for paid although a title may hold 80
  // such letters.
  for (int i = 0; i < 41; ++i) paid_82.paid += "ж";
  zone::Rec forged = z.grant(z.zk, "shop.dht", 1, kNow, 0);
  // Not signed again on purpose: the signature still belongs to the old title.
  forged.title = "другое";
  // Writes straight into the table, past the acceptance rules, so a case can start from a state
  // that could not be offered now, such as a grant that ended long ago.
  auto put = [](zone::Rec r) { return [r](zone::Table& t) { t.names[r.name] = r; }; };
  const std::vector<Case> cases = {
      {"zone key, new", nullptr, z.grant(z.zk, "shop.dht", 1, kNow, 0), "stored"},
      {"bad name", nullptr, z.grant(z.zk, "Shop.dht", 1, kNow, 0), "в имени — только латинские буквы, цифры и дефис"},
      {"no host", nullptr, no_host, "shop.dht: нет устройства, которое раздаёт сайт"},
      {"80 Cyrillic characters", nullptr, zone_record_sign(long_title, z.zk), "stored"},
      {"81 characters", nullptr, zone_record_sign(title_81, z.zk), "shop.dht: слишком длинное поле"},
      {"paid of 82 bytes", nullptr, zone_record_sign(paid_82, z.zk), "shop.dht: слишком длинное поле"},
      {"forged", nullptr, forged, "shop.dht: подпись неверна"},
      {"identical", put(z.grant(z.zk, "shop.dht", 1, kNow, 0)), z.grant(z.zk, "shop.dht", 1, kNow, 0), "same"},
      {"zone key, same n", put(z.grant(z.zk, "shop.dht", 2, kNow, 0)), z.grant(z.zk, "shop.dht", 2, kNow + 1, 0), "same"},
      {"zone key over node, lower n", put(z.grant(z.node_a, "shop.dht", 3, kNow, kNow + 10)),
       z.grant(z.zk, "shop.dht", 2, kNow, 0), "shop.dht: номер версии меньше, чем у действующей записи"},
      {"zone key over node, same n", put(z.grant(z.node_a, "shop.dht", 3, kNow, kNow + 10)),
       z.grant(z.zk, "shop.dht", 3, kNow, 0), "stored"},
      {"stranger", nullptr, stranger, "shop.dht: подписавший — не ключ зоны и не узел зоны"},
      {"node withdraws", nullptr, z.grant(z.node_a, "shop.dht", 1, kNow, kNow + 10, true),
       "shop.dht: снять домен может только ключ зоны"},
      {"node, no end", nullptr, z.grant(z.node_a, "shop.dht", 1, kNow, 0), "shop.dht: узел выдаёт домен не больше чем на год"},
      {"node, 400 days", nullptr, z.grant(z.node_a, "shop.dht", 1, kNow, kNow + year), "stored"},
      {"node, 400 days and a second", nullptr, z.grant(z.node_a, "shop.dht", 1, kNow, kNow + year + 1),
       "shop.dht: узел выдаёт домен не больше чем на год"},
      {"node, 600 s ahead", nullptr, z.grant(z.node_a, "shop.dht", 1, kNow + 600, kNow + 700), "stored"},
      {"node, 601 s ahead", nullptr, z.grant(z.node_a, "shop.dht", 1, kNow + 601, kNow + 700),
       "shop.dht: узел выдаёт домен не больше чем на год"},
      {"node over withdrawn, same n", put(z.grant(z.zk, "shop.dht", 2, kNow, 0, true)),
       z.grant(z.node_a, "shop.dht", 2, kNow, kNow + 10), "shop.dht: номер версии должен быть больше прежнего"},
      {"node over withdrawn, higher n", put(z.grant(z.zk, "shop.dht", 2, kNow, 0, true)),
       z.grant(z.node_a, "shop.dht", 3, kNow, kNow + 10), "stored"},
      {"ended exactly 30 days ago", put(z.grant(z.node_b, "shop.dht", 1, 1, kNow - kZoneNameGraceSecs)),
       z.grant(z.node_a, "shop.dht", 2, kNow, kNow + 10), "shop.dht: домен занят — изменить его может только ключ зоны"},
      {"ended 30 days and a second ago", put(z.grant(z.node_b, "shop.dht", 1, 1, kNow - kZoneNameGraceSecs - 1)),
       z.grant(z.node_a, "shop.dht", 2, kNow, kNow + 10), "stored"},
      {"live node grant, granter's new version", put(z.grant(z.node_a, "shop.dht", 1, kNow, kNow + 10)),
       z.grant(z.node_a, "shop.dht", 2, kNow, kNow + 20), "shop.dht: домен занят — изменить его может только ключ зоны"},
      {"earlier grant wins", put(z.grant(z.node_a, "shop.dht", 1, kNow, kNow + 10)),
       z.grant(z.node_b, "shop.dht", 1, kNow - 1, kNow + 10), "stored"},
      {"later grant refused", put(z.grant(z.node_a, "shop.dht", 1, kNow, kNow + 10)),
       z.grant(z.node_b, "shop.dht", 1, kNow + 1, kNow + 10), "shop.dht: домен занят — изменить его может только ключ зоны"},
      {"zone key's live record", put(z.grant(z.zk, "shop.dht", 1, kNow, kNow + 10)),
       z.grant(z.node_a, "shop.dht", 1, kNow - 1, kNow + 10), "shop.dht: домен занят — изменить его может только ключ зоны"},
  };
  for (const auto& c : cases) {
    // Each case gets its own copy of the zone, so a stored record cannot affect the next case.
    zone::Table t = z.t;
    if (c.setup) c.setup(t);
    // Taken after the setup, so the comparison below shows that a refused or repeated record left
    // the table untouched.
    zone::Table before = t;
    auto r = zone_check_record(t, c.rec, kNow);
    EXPECT_EQ(outcome(r), c.want) << c.what;
    if (c.want == "stored") {
      EXPECT_EQ(t.names.at(c.rec.name), c.rec) << c.what;
    } else {
      EXPECT_EQ(t, before) << c.what;
    }
  }
  // Two equal grants settle on the smaller signer whichever comes first.
  zone::Rec ga = z.grant(z.node_a, "tie.dht", 1, kNow, kNow + 10), gb = z.grant(z.node_b, "tie.dht", 1, kNow, kNow + 10);
  const std::string smaller = std::min(a, b);
  // Devices may receive the two grants in either order and must still end on the same record. The
  // results are dropped because one of the two may be refused, depending on the order.
  for (bool a_first : {true, false}) {
    zone::Table t = z.t;
    (void)zone_check_record(t, a_first ? ga : gb, kNow);
    (void)zone_check_record(t, a_first ? gb : ga, kNow);
    EXPECT_EQ(t.names.at("tie.dht").by, smaller);
  }
  zone::Table keyless;
  EXPECT_EQ(outcome(zone_check_record(keyless, z.grant(z.zk, "shop.dht", 1, kNow, 0), kNow)), "ключ зоны неизвестен");
}

TEST(ZoneTableTest, NewZonePutWithdraw) {
  SecretKey zk = key_of(1);
  zone::Table t = zone_add_builtin(zk, hex_id('e'), kNow);
  ASSERT_EQ(t.names.size(), 2u);
  for (const char* name : {"mirta.dht", "tolvane.dht"}) {
    const zone::Rec& r = t.names.at(name);
    EXPECT_EQ(r.n, 1u);
    EXPECT_EQ(r.until, 0u);
    EXPECT_EQ(r.host, hex_id('e'));
  }
  // A new zone already has a signed list, empty and at version 0, so the first update counts up
  // from there.
  EXPECT_EQ(t.nodes.n, 0u);
  EXPECT_TRUE(t.nodes.nodes.empty());
  EXPECT_TRUE(zone_nodes_verify(t.nodes, t.key));
  // Without a default server the built-in domains have no host and are left out.
  EXPECT_TRUE(zone_add_builtin(zk, "", kNow).names.empty());

  EXPECT_EQ(zone_name_put(key_of(2), t, "shop.dht", hex_id('a'), "", 0, kNow).error().message(),
            "этот ключ — не ключ этой зоны");
  // Put cleans up what a person typed: the name loses spaces, case and the final dot, the host is
  // lowered and the title trimmed.
  ASSERT_OK(zone_name_put(zk, t, "  Shop.dht. ", hex_id('A'), " Магазин ", 0, kNow));
  ASSERT_TRUE(t.names.contains("shop.dht"));
  EXPECT_EQ(t.names.at("shop.dht").host, hex_id('a'));
  EXPECT_EQ(t.names.at("shop.dht").title, "Магазин");
  t.names.at("shop.dht").paid = "оплачено";
  // Put takes no paid argument, so the field is set by hand and the record signed again at version
  // 1. The next put must carry it over.
  t.names.at("shop.dht") = zone_record_sign(t.names.at("shop.dht"), zk);
  ASSERT_OK(zone_name_put(zk, t, "shop.dht", hex_id('a'), "", 0, kNow + 1));
  EXPECT_EQ(t.names.at("shop.dht").n, 2u);
  EXPECT_EQ(t.names.at("shop.dht").paid, "оплачено");
  zone::Table before = t;
  EXPECT_EQ(zone_name_put(zk, t, "shop.dht", std::string(63, 'a'), "", 0, kNow).error().message(),
            "shop.dht: нет устройства, которое раздаёт сайт");
  EXPECT_EQ(t, before);
  // Remove looks the name up exactly as given, so Shop.dht is not found although put would have
  // accepted it.
  EXPECT_EQ(zone_name_remove(zk, t, "Shop.dht", kNow).error().message(), "домена Shop.dht нет в таблице");
  ASSERT_OK(zone_name_remove(zk, t, "shop.dht", kNow));
  ASSERT_OK(zone_name_remove(zk, t, "shop.dht", kNow));
  // Two puts and two removals make 4: the failed put used no number, but withdrawing a name a
  // second time did.
  EXPECT_EQ(t.names.at("shop.dht").n, 4u);
  EXPECT_TRUE(t.names.at("shop.dht").removed);
  EXPECT_EQ(t.names.at("shop.dht").paid, "оплачено");
  // A withdrawn record stays in the table, so putting the name back continues from version 4 to 5
  // and does not restart at 1.
  ASSERT_OK(zone_name_put(zk, t, "shop.dht", hex_id('a'), "", 0, kNow));
  EXPECT_EQ(t.names.at("shop.dht").n, 5u);
  EXPECT_FALSE(t.names.at("shop.dht").removed);
}

TEST(ZoneTableTest, NodeUpdates) {
  SecretKey zk = key_of(1);
  zone::Table t = zone_add_builtin(zk, hex_id('e'), kNow);
  EXPECT_EQ(zone_nodes_update(zk, t, std::string(63, 'a'), true).error().message(), "id устройства — 64 символа");
  ASSERT_OK(zone_nodes_update(zk, t, " " + hex_id('F') + " ", true));
  EXPECT_EQ(t.nodes.nodes, std::vector<std::string>{hex_id('f')});
  // Ids 0 to 62 as 64 hex digits, plus the one added above, fill the list to exactly 64; buf has
  // one more byte for the closing zero.
  for (int i = 0; i < 63; ++i) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", i);
    ASSERT_OK(zone_nodes_update(zk, t, buf, true));
  }
  ASSERT_EQ(t.nodes.nodes.size(), 64u);
  EXPECT_TRUE(std::is_sorted(t.nodes.nodes.begin(), t.nodes.nodes.end()));
  const std::uint64_t n = t.nodes.n;
  EXPECT_EQ(zone_nodes_update(zk, t, hex_id('b'), true).error().message(), "узлов зоны не больше 64");
  // Adding an id already listed succeeds even when the list is full, and the version stays put
  // because nothing changed. Removing an unlisted id below acts the same way.
  ASSERT_OK(zone_nodes_update(zk, t, hex_id('f'), true));
  EXPECT_EQ(t.nodes.n, n);
  ASSERT_OK(zone_nodes_update(zk, t, hex_id('b'), false));
  EXPECT_EQ(t.nodes.n, n);
  ASSERT_OK(zone_nodes_update(zk, t, hex_id('f'), false));
  EXPECT_EQ(t.nodes.nodes.size(), 63u);
  // Only a real change raises the version, here by one for the removal.
  EXPECT_EQ(t.nodes.n, n + 1);
  EXPECT_TRUE(zone_nodes_verify(t.nodes, t.key));
}

TEST(ZoneTableTest, MergeAndLookup) {
  Zone z;
  // Same zone key, but with the empty node list at version 0, so node A is still unknown to this
  // table.
  zone::Table local = zone_add_builtin(z.zk, hex_id('e'), kNow);
  // The received table lists node A and a grant signed by it: both come over in one merge.
  zone::Table received = z.t;
  received.names["blog.dht"] = z.grant(z.node_a, "blog.dht", 1, kNow, kNow + 100);
  received.names["evil.dht"] = z.grant(key_of(7), "evil.dht", 1, kNow, kNow + 100);
  // Counts 2: the node list and blog.dht. The list has to be taken before the names, or A's grant
  // would come from an unknown signer. The built-in names are already held, and evil.dht is
  // skipped without stopping the merge.
  EXPECT_EQ(zone_table_merge(local, received, kNow), 2u);
  EXPECT_EQ(local.nodes, z.t.nodes);
  EXPECT_TRUE(local.names.contains("blog.dht"));
  EXPECT_FALSE(local.names.contains("evil.dht"));
  EXPECT_EQ(zone_table_merge(local, received, kNow), 0u);
  zone::Table other = zone_add_builtin(key_of(5), hex_id('e'), kNow);
  zone::Table before = local;
  // A table of another zone key is ignored whole, including its node list.
  EXPECT_EQ(zone_table_merge(local, other, kNow), 0u);
  EXPECT_EQ(local, before);

  // The end is inclusive: a grant until kNow + 100 is still found in that second and is gone one
  // second later. The host is reduced to its registered name first.
  EXPECT_EQ(zone_table_lookup(local, "www.Blog.dht.", kNow + 100).value_or(zone::Rec{}).name, "blog.dht");
  EXPECT_FALSE(zone_table_lookup(local, "blog.dht", kNow + 101));
  EXPECT_FALSE(zone_table_lookup(local, "nothing.dht", kNow));
}

TEST(ZoneTableTest, TableJsonRoundTrip) {
  Zone z;
  std::string text = json::dump_pretty(to_json(z.t));
  auto back = jrec::from_text<zone::Table>(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, z.t);
  // Every field may be absent, so an empty object reads as a default table.
  auto empty = jrec::from_text<zone::Table>("{}");
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, zone::Table{});
  // A repeated key is an error, not a silent choice of the last value.
  EXPECT_FALSE(jrec::from_text<zone::Table>(R"({"key":"a","key":"b"})"));
  EXPECT_EQ(zone_preset_key(), "");
  EXPECT_TRUE(zone_preset_nodes().empty());
}

}  // namespace
}  // namespace korvel
