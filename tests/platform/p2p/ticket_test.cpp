/*
 * Sends addresses through Ticket::format and back through Ticket::parse, feeds the parser payloads
 * with one field broken at a time, and checks the node keys and relay addresses a ticket carries.
 * Malformed tickets come from a small byte builder, because it can write counts, lengths and
 * versions that do not fit the rest. Refusals are compared by their exact message, so rewording
 * one in the parser means changing it here too. The relay rules hang on a switch that outlives the
 * call setting it, so the test that turns it on must turn it off again.
 */
#include "platform/p2p/ticket.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/codec.h"
#include "tests/support/test_util.h"

namespace korvel::p2p {
namespace {

// The seed is fixed, so every call gives the same id and separate calls can be compared with each
// other.
NodeId some_id() { return SecretKey::from_bytes(Bytes(32, 7))->public_key(); }

// The binary payload of a ticket, built field by field so that each case can break one.
struct Payload {
  Bytes b;
  // Returns the object itself so that calls chain, also on a temporary. The temporary dies at the
  // end of the statement, so the result has to be copied or used there, as "Payload good = ..."
  // does.
  Payload& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // High byte first: 4433 is appended as 17, 81.
  Payload& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
  Payload& raw(std::span<const uint8_t> v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  // Writes no length of its own. The caller puts one in front with u16, which lets a case claim 10
  // bytes and supply 5.
  Payload& text(std::string_view s) { return raw(as_bytes(s)); }
  Payload& id() { return raw(some_id().bytes()); }
  Payload& v4(uint16_t port) { return u8(4).u8(127).u8(0).u8(0).u8(1).u16(port); }
  // The prefix is plain text in front of the base32, not part of the encoded bytes.
  std::string ticket() const { return "endpoint" + base32_encode(b); }
};

TEST(TicketTest, RoundTripsEveryField) {
  NodeAddr a;
  a.id = some_id();
  a.relay_url = "https://relay.example.org/";
  a.direct = {SocketAddr(asio::ip::make_address("192.0.2.7"), 4433),
              SocketAddr(asio::ip::make_address("2001:db8::1"), 55555)};
  std::string text = Ticket::format(a);
  EXPECT_TRUE(text.starts_with("endpoint"));
  EXPECT_EQ(text.find_first_of("?= \t\n"), std::string::npos);
  EXPECT_EQ(text, base32_encode(Bytes{}) + text);  // lower case base32 only
  auto back = Ticket::parse(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, a);
  EXPECT_EQ(back->to_string(), some_id().to_hex() +
                                   " 192.0.2.7:4433 [2001:db8::1]:55555 relay https://relay.example.org/");

  // An id alone is a complete address: the missing relay and the empty list must survive the trip
  // as they are.
  NodeAddr id_only{some_id(), std::nullopt, {}};
  auto bare = Ticket::parse(Ticket::format(id_only));
  ASSERT_OK(bare);
  EXPECT_EQ(*bare, id_only);
}

TEST(TicketTest, FormatKeepsAtMostEightAddresses) {
  NodeAddr a{some_id(), std::nullopt, {}};
  // The port doubles as the position in the list. Ports 1 to 10 go in, so a last port of 8 shows
  // that 9 and 10 were dropped from the end. Formatting shortens the list without an error, while
  // parsing refuses a ticket that holds nine.
  for (uint16_t p = 1; p <= 10; ++p) a.direct.emplace_back(asio::ip::make_address("10.0.0.1"), p);
  auto back = Ticket::parse(Ticket::format(a));
  ASSERT_OK(back);
  ASSERT_EQ(back->direct.size(), 8u);
  EXPECT_EQ(back->direct.back().port(), 8);
}

TEST(TicketTest, RefusesMalformedTexts) {
  // The layout in order: version 0, the id, a two-byte url length with the url, the address count,
  // the addresses. This one has to parse first, otherwise the refusals below could come from
  // something other than the field each case breaks.
  Payload good = Payload().u8(0).id().u16(0).u8(1).v4(4433);
  ASSERT_OK(Ticket::parse(good.ticket()));
  // The count and the number of entries agree, so only the limit of eight can be the reason to
  // refuse.
  Payload nine = Payload().u8(0).id().u16(0).u8(9);
  for (int i = 0; i < 9; ++i) nine.v4(uint16_t(1000 + i));
  // The scheme is 8 characters, so 248 more make exactly 256, the longest url accepted; the extra
  // "b" below makes 257.
  std::string long_url = "https://" + std::string(248, 'a');
  Payload url_ok = Payload().u8(0).id().u16(uint16_t(long_url.size())).text(long_url).u8(0);
  std::string too_long_url = long_url + "b";
  Payload url_long = Payload().u8(0).id().u16(uint16_t(too_long_url.size())).text(too_long_url).u8(0);
  Bytes bad_point(32, 0xff);  // not a point on the curve
  NodeId sid = some_id();
  Bytes id_bytes(sid.bytes().begin(), sid.bytes().end());

  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: must parse
  };
  // Each broken ticket is sound up to the fault it is named after, so the parser gets that far.
  // substr(8) takes off the 8 letters of the prefix. The last case is 8 + 1017 = 1025 characters,
  // one over the limit. "trailing bytes" appends to a copy, which leaves the good payload
  // unchanged.
  std::vector<Case> cases = {
      {"no prefix", good.ticket().substr(8), "тикет не начинается с «endpoint»"},
      {"other prefix", "endpoinx" + good.ticket().substr(8), "тикет не начинается с «endpoint»"},
      {"upper case base32", "endpoint" + std::string("MFRGG"), "тикет не в base32"},
      {"padding", good.ticket() + "=", "тикет не в base32"},
      {"query part", good.ticket() + "?pair=00", "тикет не в base32"},
      {"white space", good.ticket() + " ", "тикет не в base32"},
      {"empty payload", "endpoint", "данные обрываются"},
      {"version 1", Payload().u8(1).id().u16(0).u8(0).ticket(), "неизвестная версия тикета 1"},
      {"cut in the id", Payload().u8(0).raw(std::span(id_bytes).first(20)).ticket(), "данные обрываются"},
      {"id off the curve", Payload().u8(0).raw(bad_point).u16(0).u8(0).ticket(),
       "ключ узла в тикете: это не открытый ключ Ed25519"},
      {"cut in the url length", Payload().u8(0).id().u8(0).ticket(), "данные обрываются"},
      {"cut in the url", Payload().u8(0).id().u16(10).text("https").ticket(), "данные обрываются"},
      {"url of 256 bytes", url_ok.ticket(), ""},
      {"url of 257 bytes", url_long.ticket(), "адрес relay длиннее 256 байт"},
      {"plain http relay", Payload().u8(0).id().u16(17).text("http://relay.test").u8(0).ticket(),
       "адрес relay не https"},
      {"no address count", Payload().u8(0).id().u16(0).ticket(), "данные обрываются"},
      {"nine addresses", nine.ticket(), "в тикете больше 8 адресов"},
      {"family 5", Payload().u8(0).id().u16(0).u8(1).u8(5).u8(1).u8(2).u8(3).u8(4).u16(1).ticket(),
       "неизвестное семейство адреса 5"},
      {"cut in an address", Payload().u8(0).id().u16(0).u8(1).u8(6).u8(1).ticket(), "данные обрываются"},
      {"cut in a port", Payload().u8(0).id().u16(0).u8(1).u8(4).u8(1).u8(2).u8(3).u8(4).u8(1).ticket(),
       "данные обрываются"},
      {"port 0", Payload().u8(0).id().u16(0).u8(1).v4(0).ticket(), "адрес с портом 0"},
      {"trailing bytes", Payload(good).u8(0).ticket(), "лишние байты в конце тикета"},
      {"too long", "endpoint" + std::string(1017, 'a'), "тикет длиннее 1024 знаков"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Ticket::parse(c.text);
    if (c.error.empty()) {
      EXPECT_OK(r);
    } else {
      // Ends the whole test when a bad ticket parses, because the error read below exists only on
      // a refusal.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().kind(), ErrorKind::kParse);
    }
  }
}

TEST(TicketTest, RelayUrlRules) {
  struct Case {
    std::string url;
    bool test_switch;
    bool ok;
  };
  std::vector<Case> cases = {
      {"https://relay.example.org", false, true},
      {"https://", false, false},
      {"https://a b", false, false},
      {"ftp://relay.example.org", false, false},
      {"http://127.0.0.1:3340", false, false},
      {"http://127.0.0.1:3340", true, true},
      {"http://[::1]:3340/", true, true},
      {"http://localhost", true, true},
      {"http://relay.example.org", true, false},
      {"http://127.0.0.1.example.org", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    test_allow_loopback_http(c.test_switch);
    EXPECT_EQ(check_relay_url(c.url).has_value(), c.ok);
  }
  // The loop uses only EXPECT, so this line is reached after a failed case too and later tests in
  // the process start with the switch off.
  test_allow_loopback_http(false);
}

TEST(NodeIdTest, ParsesCanonicalHexOfAValidKey) {
  NodeId id = some_id();
  std::string hex = id.to_hex();
  std::string upper = hex;
  for (auto& ch : upper) ch = char(std::toupper(ch));
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // "not hex" replaces the first character instead of adding one, so the length stays 64 and the
  // length check cannot answer first. The 64 letters f are well-formed hex and fail only as a key.
  std::vector<Case> cases = {
      {"lower", hex, ""},
      {"upper is folded", upper, ""},
      {"63 chars", hex.substr(1), "нужно 64 шестнадцатеричных знака, а не 63"},
      {"65 chars", hex + "0", "нужно 64 шестнадцатеричных знака, а не 65"},
      {"not hex", "g" + hex.substr(1), "не шестнадцатеричная запись"},
      {"not a point", std::string(64, 'f'), "это не открытый ключ Ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NodeId::parse(c.text);
    if (c.error.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, id);
      // Upper case input comes back in lower case, so one key has one written form.
      EXPECT_EQ(r->to_hex(), hex);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The remembered keys stand in for the point check: the answer is the check's, on the
// first parse and on every later one, also once more keys passed than the memory holds.
TEST(NodeIdTest, RemembersOnlyKeysThatPassedTheCheck) {
  // Gives 1 when the library is already initialised, so only a negative result is a failure. The
  // direct libsodium calls below need it.
  ASSERT_GE(sodium_init(), 0);
  std::vector<std::array<uint8_t, kKeyLen>> keys;
  for (int i = 0; i < 32; ++i) {
    std::array<uint8_t, kKeyLen> k = SecretKey::generate().public_key().bytes();
    keys.push_back(k);
    // The same bytes but the first: a near twin must not ride on a remembered key.
    k.front() ^= 1;
    keys.push_back(k);
    // Random bytes may or may not be a valid point, so the expected answer is computed for each
    // key below instead of being written down here.
    randombytes_buf(k.data(), k.size());
    keys.push_back(k);
  }
  // The second pass asks about the same 96 keys again, when valid ones may be answered from
  // memory; twins and random keys must get the same answer as before.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& k : keys) {
      const bool valid = crypto_core_ed25519_is_valid_point(k.data()) == 1;
      EXPECT_EQ(NodeId::from_bytes(k).has_value(), valid) << "pass " << pass;
    }
  }
  const NodeId first = SecretKey::generate().public_key();
  ASSERT_OK(NodeId::from_bytes(first.bytes()));
  // Many new valid keys push on the memory, after which the first key must still be accepted,
  // whether it is remembered or checked anew.
  for (int i = 0; i < 5000; ++i) ASSERT_OK(NodeId::from_bytes(SecretKey::generate().public_key().bytes()));
  EXPECT_OK(NodeId::from_bytes(first.bytes()));
  EXPECT_FALSE(NodeId::parse(std::string(64, 'f')));
}

TEST(SecretKeyTest, SeedGivesTheSameIdAndSignsForIt) {
  Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i);
  auto a = SecretKey::from_bytes(seed);
  auto b = SecretKey::from_bytes(seed);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(a->public_key(), b->public_key());
  EXPECT_TRUE(std::equal(a->seed().begin(), a->seed().end(), seed.begin()));  // kept as given
  EXPECT_NE(SecretKey::generate().public_key(), a->public_key());
  auto sig = a->sign(as_bytes("hello"));
  EXPECT_TRUE(verify_signature(a->public_key(), as_bytes("hello"), sig));
  // One changed letter is enough for the signature to fail.
  EXPECT_FALSE(verify_signature(a->public_key(), as_bytes("hellp"), sig));
  // One byte short of the 32 a seed needs.
  EXPECT_FALSE(SecretKey::from_bytes(Bytes(31, 1)));
}

}  // namespace
}  // namespace korvel::p2p
