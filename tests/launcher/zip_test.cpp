#include "host/branding/zip.h"

#include <zlib.h>

#include <random>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using testing::TempDir;

std::vector<ArchiveEntry> sample() {
  return {{"a.txt", "hello"}, {"dir/", ""}, {"dir/b.bin", std::string("\0\1\2\3", 4)}, {"имя.txt", "текст"}};
}

std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// A raw deflate stream of `data`.
std::string deflate_raw(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Our own stored archive with the method of entry `index` changed to deflate over
// `plain` (the sizes and offsets patched to match).
std::string with_deflated(const std::string& plain) {
  const std::string packed = deflate_raw(plain);
  auto zip = write_stored_zip({{"p.txt", packed}});
  std::string a = *zip;
  a[8] = 8;                              // local method
  const size_t central = a.find("PK\x01\x02");
  a[central + 10] = 8;                   // central method
  a.replace(central + 24, 4, le32(static_cast<uint32_t>(plain.size())));
  return a;
}

TEST(Zip, WrittenArchiveReadsBackAndPassesAnIndependentCheck) {
  auto zip = write_stored_zip(sample());
  ASSERT_OK(zip);
  auto back = read_zip_directory(*zip);
  ASSERT_OK(back);
  EXPECT_EQ(*back, sample());
  // Fixed fields: version 10 in the local header, UTF-8 flag, zero times.
  EXPECT_EQ((*zip)[4], 10);
  EXPECT_EQ(static_cast<uint8_t>((*zip)[7]), 0x08);
  TempDir tmp;
  testing::write_file(tmp / "t.zip", *zip);
  auto check = testing::run_program_status({"unzip", "-tq", (tmp / "t.zip").string()});
  ASSERT_TRUE(check);
  EXPECT_EQ(check->status, 0) << check->out;
  EXPECT_EQ(*write_stored_zip(sample()), *zip);
}

TEST(Zip, ExtensionVersionIsTwentyInBothRecords) {
  auto zip = write_stored_zip({{"m.json", "{}"}}, kZipVersionExtension);
  ASSERT_OK(zip);
  EXPECT_EQ((*zip)[4], 20);
  const size_t central = zip->find("PK\x01\x02");
  EXPECT_EQ((*zip)[central + 4], 20);
  EXPECT_EQ((*zip)[central + 6], 20);
}

TEST(Zip, DeflatedEntriesAreInflated) {
  const std::string plain(100000, 'x');
  auto back = read_zip_directory(with_deflated(plain));
  ASSERT_OK(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].data, plain);
}

TEST(Zip, DirectoryFoundWhereTheEndRecordDoesNotPoint) {
  std::string a = *write_stored_zip(sample());
  const size_t end = a.rfind("PK\x05\x06");
  for (uint32_t wrong : {0u, 3u}) {
    std::string b = a;
    b.replace(end + 16, 4, le32(wrong));
    auto back = read_zip_directory(b);
    ASSERT_OK(back);
    EXPECT_EQ(back->size(), 4u);
  }
}

TEST(Zip, EndRecordNearestTheEndWinsAlsoInAComment) {
  // A second, wrong end record inside the comment of the first: the last one decides.
  std::string a = *write_stored_zip(sample());
  std::string fake = a.substr(a.rfind("PK\x05\x06"));
  fake.replace(10, 2, std::string("\x01\x00", 2));  // claims one entry
  a.replace(a.size() - 2, 2, std::string("\x16\x00", 2));
  a += fake;
  auto back = read_zip_directory(a);
  ASSERT_OK(back);
  EXPECT_EQ(back->size(), 1u);
}

TEST(Zip, ReaderErrorsHaveTheirTexts) {
  const std::string good = *write_stored_zip({{"x", "data"}});
  const size_t central = good.find("PK\x01\x02");
  struct Case {
    std::string name, bytes, message;
  };
  std::string no_local = good;
  no_local[0] = 'Q';
  std::string past_end = good;
  past_end.replace(central + 20, 4, le32(1000));
  std::string method = good;
  method[central + 10] = 12;
  std::vector<Case> cases = {
      {"short", "PK", "нет конца zip-каталога"},
      {"no end", std::string(100, 'a'), "нет конца zip-каталога"},
      {"empty archive", std::string("PK\x05\x06", 4) + std::string(18, '\0'), "нет zip-каталога"},
      {"end too near the end", std::string("PK\x01\x02", 4) + "PK\x05\x06" + std::string(5, '\0'), "повреждён zip-каталог"},
      {"no local header", no_local, "нет локального заголовка для x"},
      {"data past the end", past_end, "файл за пределами архива"},
      {"unknown method", method, "x: неизвестный метод сжатия 12"},
  };
  for (const auto& c : cases) {
    auto r = read_zip_directory(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  auto bad_deflate = read_zip_directory(with_deflated("abc").replace(30 + 5, 3, "\xff\xff\xff"));
  EXPECT_FALSE(bad_deflate);
}

TEST(Zip, InvalidUtf8NamesComeBackWithReplacementCharacters) {
  auto back = read_zip_directory(*write_stored_zip({{"a\xff" "b", "1"}}));
  ASSERT_OK(back);
  EXPECT_EQ((*back)[0].name, "a\xEF\xBF\xBD" "b");
}

TEST(Zip, WriterRefusesInputBeyondTheFormat) {
  std::vector<ArchiveEntry> many(65536, ArchiveEntry{"n", ""});
  EXPECT_FALSE(write_stored_zip(many));
  many.pop_back();
  EXPECT_OK(write_stored_zip(many));
  EXPECT_FALSE(write_stored_zip({{std::string(70000, 'n'), ""}}));
}

// Every cut and many random changes of real archives: the reader answers or fails,
// never reads outside its input (run under the address sanitizer).
TEST(Zip, DamagedArchivesNeverReadOutsideTheirData) {
  std::vector<std::string> seeds = {*write_stored_zip(sample()), with_deflated(std::string(3000, 'q') + "tail")};
  std::mt19937 rng(12345);
  int read_ok = 0;
  for (const std::string& seed : seeds) {
    for (size_t cut = 0; cut <= seed.size(); ++cut) {
      // A copy of exactly `cut` bytes, so the sanitizer sees any read past it.
      const std::string part = seed.substr(0, cut);
      read_ok += read_zip_directory(part).has_value();
    }
    for (int round = 0; round < 20000; ++round) {
      std::string b = seed;
      const int changes = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < changes; ++i) b[rng() % b.size()] = static_cast<char>(rng());
      read_ok += read_zip_directory(b).has_value();
    }
  }
  EXPECT_GT(read_ok, 0);
}

}  // namespace
}  // namespace korvel
