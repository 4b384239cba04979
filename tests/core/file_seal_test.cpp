/*
 * Tests the sealed file form from both sides: output of famcloud_seal_file is read back by the
 * library's openers and by open_sealed, a separate reader that follows the form step by step. The
 * form is a 4-byte magic and then records of length, nonce, ciphertext and tag; the damage tests
 * cut, swap or drop records at the offsets chunks_of finds. The fixture gives each test a random
 * key and a temporary folder, and its helpers reuse fixed file names there, so a later call
 * overwrites the input of an earlier one. The closing tests cover the sealed description and the
 * layout of the associated data.
 */
#include "core/file_seal.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "core/crypto_labels.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using korvel::testing::TempDir;

std::string random_text(std::size_t n) {
  std::string s(n, '\0');
  random_bytes(std::span(reinterpret_cast<std::uint8_t*>(s.data()), n));
  return s;
}

// Reads `bytes` bytes, highest first; up to 8 fit the result. For example 00 04 00 28 gives
// 262'184, the length field of a full chunk.
std::uint64_t be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// A record takes 4 + len bytes from `at`, as the length does not count its own field. After a full
// first chunk at offset 4 the next one starts at 4 + 262'188 = 262'192.
struct Chunk {
  std::size_t at;   // offset of its length field in the file
  std::size_t len;  // L
};

// The chunk records of a sealed file, by their length fields only.
std::vector<Chunk> chunks_of(const std::string& file) {
  std::vector<Chunk> out;
  // Starts behind the magic. Lengths are not checked here, so a record whose length runs past the
  // end is still listed and ends the loop.
  std::size_t at = 4;
  while (at + 4 <= file.size()) {
    const auto len = static_cast<std::size_t>(be(reinterpret_cast<const std::uint8_t*>(file.data()) + at, 4));
    out.push_back({at, len});
    at += 4 + len;
  }
  return out;
}

// A reader written from the form alone: it rebuilds each chunk's associated data from
// the file id, the chunk number and whether the chunk ends the file (or, when
// `final_at` is given, whether its number is that one).
std::optional<std::string> open_sealed(const std::string& file, KeyView key, std::string_view file_id,
                                       std::optional<std::size_t> final_at = std::nullopt) {
  if (file.size() < 4 || file.compare(0, 4, "FMC1") != 0) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
  std::string plain;
  std::size_t at = 4;
  for (std::uint64_t n = 0;; ++n) {
    // Reached with n = 0 when only the magic is there: a valid file has at least one record, even
    // for empty content.
    if (at + 4 > file.size()) return std::nullopt;
    const std::size_t len = be(bytes + at, 4);
    // The smallest length is 24 bytes of nonce plus 16 of tag around no content, and the largest
    // adds 262'144 bytes of content to these 40. The lower bound also keeps `len - 24` below from
    // wrapping around.
    if (len < 40 || len > 262'184 || at + 4 + len > file.size()) return std::nullopt;
    const bool ends = at + 4 + len == file.size();
    // `final_at` changes only the flag that is authenticated; the loop still stops at the real end
    // of the file.
    const bool final = final_at ? n == *final_at : ends;
    Bytes aad(labels::kFileChunkPrefix.begin(), labels::kFileChunkPrefix.end());
    aad.insert(aad.end(), file_id.begin(), file_id.end());
    aad.push_back('/');
    for (int i = 7; i >= 0; --i) aad.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    aad.push_back(final ? 1 : 0);
    // The nonce follows the 4-byte length field, and the ciphertext with its tag starts at 4 + 24
    // = 28.
    auto opened = aead_open_aad(key, NonceView(bytes + at + 4, 24), ByteView(bytes + at + 28, len - 24), aad);
    if (!opened) return std::nullopt;
    plain += as_text(*opened);
    at += 4 + len;
    if (ends) return plain;
  }
}

// The length fields of `n` full chunks and a final one of `last`.
std::vector<std::size_t> full_chunks_then(std::size_t n, std::size_t last) {
  std::vector<std::size_t> lens(n, 262'184);
  lens.push_back(last);
  return lens;
}

class FileSealTest : public ::testing::Test {
 protected:
  // The file's own opener on `sealed`: the plain text, or the failure's text.
  std::string open_file(const std::string& sealed, std::string_view id = "0123abcd",
                        std::optional<SecretKey> key = std::nullopt) {
    korvel::testing::write_file(dir_ / "to_open", sealed);
    auto n = famcloud_open_file({dir_ / "opened", std::string(id), dir_ / "to_open", key ? *key : key_});
    if (!n) return "error: " + n.error().long_text();
    std::string plain = korvel::testing::read_file(dir_ / "opened");
    // The count the opener returns must agree with the bytes on disk, otherwise the caller gets an
    // error text that matches no expected content.
    return plain.size() == *n ? plain : "error: wrong length";
  }

  Result<std::uint64_t> seal(const std::string& content, const std::filesystem::path& dest,
                             std::string id = "0123abcd") {
    korvel::testing::write_file(dir_ / "plain", content);
    return famcloud_seal_file({dest, std::move(id), dir_ / "plain", key_});
  }

  TempDir dir_;
  SecretKey key_ = SecretKey::random();
};

TEST_F(FileSealTest, SizesAndChunkLayout) {
  // The sealed size is 4 for the magic, 44 for each chunk (4 length, 24 nonce, 16 tag) and the
  // content itself. For 262'145 bytes that is 4 + 2 * 44 + 262'145 = 262'237. A size that is a
  // whole number of chunks gets no empty chunk at its end, but empty content still gets one.
  const struct {
    std::size_t size;
    std::uint64_t sealed;
    std::vector<std::size_t> lens;
  } cases[] = {
      {0, 48, {40}},
      {1, 49, {41}},
      {262'144, 262'192, {262'184}},
      {262'145, 262'237, {262'184, 41}},
      {2 * 262'144, 524'380, {262'184, 262'184}},
      // Many chunks, each the read-ahead of the one before: full to the end, then one
      // byte past a chunk's end.
      {40 * 262'144, 4 + 40 * 262'188, std::vector<std::size_t>(40, 262'184)},
      {40 * 262'144 + 1, 4 + 40 * 262'188 + 45, full_chunks_then(40, 41)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string content = random_text(c.size);
    const auto dest = dir_ / "sealed";
    auto written = seal(content, dest);
    ASSERT_OK(written);
    EXPECT_EQ(*written, c.sealed);
    const std::string file = korvel::testing::read_file(dest);
    EXPECT_EQ(file.size(), c.sealed);
    EXPECT_EQ(file.substr(0, 4), "FMC1");
    std::vector<std::size_t> lens;
    for (const auto& ch : chunks_of(file)) lens.push_back(ch.len);
    EXPECT_EQ(lens, c.lens);
    // Reading with both openers matters: the library's own one alone would also accept a change of
    // form made on both of its sides.
    EXPECT_EQ(open_sealed(file, key_, "0123abcd"), content);
    EXPECT_EQ(open_file(file), content);
  }
}

TEST_F(FileSealTest, SameSourceTwiceGivesDifferentFilesOfOneSize) {
  const std::string content = random_text(300'000);
  ASSERT_OK(seal(content, dir_ / "a"));
  ASSERT_OK(seal(content, dir_ / "b"));
  const std::string a = korvel::testing::read_file(dir_ / "a");
  const std::string b = korvel::testing::read_file(dir_ / "b");
  EXPECT_EQ(a.size(), b.size());
  // Content, key and file id are the same, so the difference has to come from the nonces, which
  // must be new for each sealing.
  EXPECT_NE(a, b);
  EXPECT_EQ(open_sealed(a, key_, "0123abcd"), content);
  EXPECT_EQ(open_sealed(b, key_, "0123abcd"), content);
}

TEST_F(FileSealTest, ChunksAreBoundToFileOrderAndEnd) {
  // Gives three full chunks and one of 10 bytes. The full ones have equal length, so they can
  // trade places without moving any offset.
  const std::string content = random_text(3 * 262'144 + 10);
  const auto dest = dir_ / "sealed";
  ASSERT_OK(seal(content, dest, "file-1"));
  const std::string file = korvel::testing::read_file(dest);
  const auto chunks = chunks_of(file);
  ASSERT_EQ(chunks.size(), 4u);
  ASSERT_EQ(open_sealed(file, key_, "file-1"), content);

  EXPECT_FALSE(open_sealed(file, key_, "file-2"));
  // "file-" is a proper prefix of the real id, so this checks that the whole id is bound and not
  // just its beginning.
  EXPECT_FALSE(open_sealed(file, key_, "file-"));
  EXPECT_FALSE(open_sealed(file, SecretKey::random(), "file-1"));
  // Each run claims the final flag for a chunk that was sealed without it, and fails at that
  // chunk. This shows that the flag is authenticated.
  for (std::size_t final_at : {0u, 1u, 2u}) EXPECT_FALSE(open_sealed(file, key_, "file-1", final_at));

  // Chunks 0 and 1 swapped (same size).
  const std::size_t rec = 4 + chunks[0].len;
  std::string swapped = file;
  // Both replacements copy from the untouched `file`; reading from `swapped` in the second would
  // put chunk 1 back over itself.
  swapped.replace(chunks[0].at, rec, file, chunks[1].at, rec);
  swapped.replace(chunks[1].at, rec, file, chunks[0].at, rec);
  EXPECT_FALSE(open_sealed(swapped, key_, "file-1"));

  // Cut after a whole chunk: the new last chunk was sealed as not final.
  EXPECT_FALSE(open_sealed(file.substr(0, chunks[3].at), key_, "file-1"));
  // One chunk dropped from the middle.
  std::string dropped = file;
  // The chunk after the gap is now read as number 1 but was sealed as number 2, so its associated
  // data no longer fits.
  dropped.erase(chunks[1].at, rec);
  EXPECT_FALSE(open_sealed(dropped, key_, "file-1"));

  // The file's own opener refuses each of them, and what is not this form at all.
  EXPECT_EQ(open_file(file, "file-1"), content);
  // This opener tells three kinds of failure apart after the magic: data that does not
  // authenticate, a file that ends too early, and bytes beyond the final chunk. A cut exactly
  // between two chunks is reported as truncated too, and so is a length far out of range.
  const struct {
    const char* what;
    std::string sealed;
    std::string id;
    std::optional<SecretKey> key;
    std::string text;
  } refused[] = {
      {"another file id", file, "file-2", std::nullopt, "error: не расшифровать"},
      {"another key", file, "file-1", SecretKey::random(), "error: не расшифровать"},
      {"chunks swapped", swapped, "file-1", std::nullopt, "error: не расшифровать"},
      {"a chunk dropped", dropped, "file-1", std::nullopt, "error: не расшифровать"},
      {"cut after a whole chunk", file.substr(0, chunks[3].at), "file-1", std::nullopt, "error: файл обрезан"},
      {"cut inside a chunk", file.substr(0, file.size() - 1), "file-1", std::nullopt, "error: файл обрезан"},
      {"cut in a length field", file.substr(0, chunks[1].at + 2), "file-1", std::nullopt, "error: файл обрезан"},
      {"bytes after the end", file + "x", "file-1", std::nullopt, "error: лишние данные после конца файла"},
      {"a chunk after the end", file + file.substr(chunks[3].at), "file-1", std::nullopt,
       "error: лишние данные после конца файла"},
      {"no chunk", "FMC1", "file-1", std::nullopt, "error: файл обрезан"},
      {"a length out of range", std::string("FMC1\xff\xff\xff\xff", 8), "file-1", std::nullopt, "error: файл обрезан"},
      {"another magic", "VLTF1" + file.substr(4), "file-1", std::nullopt, "error: не зашифрованный файл"},
      {"empty", "", "file-1", std::nullopt, "error: не зашифрованный файл"},
  };
  for (const auto& c : refused) EXPECT_EQ(open_file(c.sealed, c.id, c.key), c.text) << c.what;
}

TEST_F(FileSealTest, CreatesMissingFoldersAndRunsOnTheBlockingPool) {
  const std::string content = random_text(1000);
  korvel::testing::write_file(dir_ / "plain", content);
  // None of the three folders exists yet, so the job must create the whole chain before it can
  // open the destination.
  const auto dest = dir_ / "a" / "b" / "c" / "sealed";
  auto rt = Runtime::create();
  ASSERT_OK(rt);
  FileSealJob job{dest, "id", dir_ / "plain", key_};
  auto written = (*rt)->block_on(famcloud_seal_file_job(std::move(job)));
  ASSERT_OK(written);
  // One chunk: 4 for the magic, 28 for length field and nonce, 1000 of content and 16 for the tag,
  // 1048 in all.
  EXPECT_EQ(*written, 4u + 28 + 1000 + 16);
  EXPECT_EQ(open_sealed(korvel::testing::read_file(dest), key_, "id"), content);
}

TEST_F(FileSealTest, FailuresCarryTheSystemError) {
  // A missing source: the destination has been created and stays empty.
  const auto dest = dir_ / "sealed";
  // The old content makes the order visible: the destination is emptied before the missing source
  // is noticed, so a failed sealing does not keep what was there.
  korvel::testing::write_file(dest, "old content");
  auto r = famcloud_seal_file({dest, "id", dir_ / "missing", key_});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys_errno(), ENOENT);
  EXPECT_TRUE(std::filesystem::exists(dest));
  EXPECT_EQ(std::filesystem::file_size(dest), 0u);

  // A destination under a file cannot get its folder.
  korvel::testing::write_file(dir_ / "plain", "x");
  korvel::testing::write_file(dir_ / "blocker", "");
  r = famcloud_seal_file({dir_ / "blocker" / "sub" / "sealed", "id", dir_ / "plain", key_});
  ASSERT_FALSE(r);
  // Only some system error is required here, not a particular code, since the failure arises while
  // folders are being created under a regular file.
  EXPECT_NE(r.error().sys_errno(), 0);

  // A source that cannot be read (a folder) fails with the read error.
  std::filesystem::create_directory(dir_ / "folder");
  // On Linux a folder can be opened for reading and only the read fails, so EISDIR shows that read
  // errors are passed on as well as open errors.
  r = famcloud_seal_file({dest, "id", dir_ / "folder", key_});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys_errno(), EISDIR);

  // A full disk: writes to /dev/full fail with the system's error.
  if (std::filesystem::exists("/dev/full")) {
    korvel::testing::write_file(dir_ / "plain", random_text(100'000));
    r = famcloud_seal_file({"/dev/full", "id", dir_ / "plain", key_});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sys_errno(), ENOSPC);
  }
}

// The family Cloud's openers: famcloud_open_to_file and famcloud_open_direct.
class FamcloudOpenTest : public FileSealTest {
 protected:
  // Opens `sealed` through famcloud_open_to_file into dir_/a/b/clip.mp4: the plain text,
  // or the failure's top text.
  std::string open_to(const std::string& sealed, std::string_view id = "0123abcd",
                      std::optional<SecretKey> key = std::nullopt) {
    korvel::testing::write_file(dir_ / "object.bin", sealed);
    auto n = famcloud_open_to_file(dir_ / "object.bin", clip(), id, key ? *key : key_);
    // message() is only the top text, unlike the long_text() that open_file compares, so the
    // expected strings of the two helpers are not interchangeable.
    if (!n) return "error: " + n.error().message();
    std::string plain = korvel::testing::read_file(clip());
    return plain.size() == *n ? plain : "error: wrong length";
  }
  std::filesystem::path clip() const { return dir_ / "a" / "b" / "clip.mp4"; }
  std::string sealed_of(const std::string& content, std::string id = "0123abcd") {
    // EXPECT_OK is used because the fatal ASSERT macros need a function that returns void. After a
    // failed sealing the helper goes on and returns whatever the file holds.
    EXPECT_OK(seal(content, dir_ / "sealed", std::move(id)));
    return korvel::testing::read_file(dir_ / "sealed");
  }
};

TEST_F(FamcloudOpenTest, OpensSizesAcrossChunkBoundariesIntoNewFolders) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{262'144}, std::size_t{262'145}}) {
    SCOPED_TRACE(size);
    // Removing the tree makes each size start without folders, so the opener has to create them
    // every time.
    std::filesystem::remove_all(dir_ / "a");
    const std::string content = random_text(size);
    const std::string sealed = sealed_of(content);
    // The division rounds up to whole chunks, and max keeps one chunk for size 0. For 262'145 it
    // gives 524'288 / 262'144 = 2 chunks, so 4 + 88 + 262'145 bytes.
    EXPECT_EQ(sealed.size(), 4 + 44 * std::max<std::size_t>(1, (size + 262'143) / 262'144) + size);
    EXPECT_EQ(open_to(sealed), content);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a" / "b" / "clip.part"));
  }
}

TEST_F(FamcloudOpenTest, RefusesDamagedFilesWithItsTextsAndLeavesNoPartFile) {
  const std::string content = random_text(3 * 262'144 + 10);
  const std::string file = sealed_of(content, "obj");
  const auto chunks = chunks_of(file);
  ASSERT_EQ(chunks.size(), 4u);
  const std::size_t rec = 4 + chunks[0].len;
  std::string swapped = file;
  swapped.replace(chunks[0].at, rec, file, chunks[1].at, rec);
  swapped.replace(chunks[1].at, rec, file, chunks[0].at, rec);
  // The 300'000 filler bytes exceed both tested lengths, so the file is long enough for the record
  // and the refusal must come from the range check, not from truncation. 39 and 262'185 lie just
  // outside the range of 40 to 262'184.
  auto with_len = [&](std::uint32_t len) {
    std::string s = file.substr(0, 4);
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(len >> (8 * i)));
    return s + std::string(300'000, 'x');
  };
  constexpr std::string_view kForeign = "файл не расшифровать — повреждён или чужой ключ";
  // A cut between chunks and bytes added at the end both get the text for a foreign key, because
  // the final flag then no longer fits the chunk it was sealed with. The opener behind open_file
  // names the same damage differently, so callers cannot share the texts. Anything shorter than
  // the magic counts as empty.
  const struct {
    const char* what;
    std::string sealed;
    std::string id;
    std::optional<SecretKey> key;
    std::string_view text;
  } refused[] = {
      {"another object id", file, "obj2", std::nullopt, kForeign},
      {"a foreign key", file, "obj", SecretKey::random(), kForeign},
      {"chunks reordered", swapped, "obj", std::nullopt, kForeign},
      {"cut after a whole chunk", file.substr(0, chunks[3].at), "obj", std::nullopt, kForeign},
      {"trailing bytes", file + "x", "obj", std::nullopt, kForeign},
      {"trailing four bytes", file + "xxxx", "obj", std::nullopt, kForeign},
      {"cut inside a chunk", file.substr(0, file.size() - 1), "obj", std::nullopt, "файл обрезан"},
      {"only the magic", "FMC1", "obj", std::nullopt, "файл обрезан"},
      {"a length of 39", with_len(39), "obj", std::nullopt, "файл повреждён"},
      {"a length of 262,185", with_len(262'185), "obj", std::nullopt, "файл повреждён"},
      {"another magic", "VLTF" + file.substr(4), "obj", std::nullopt, "это не файл Облака для Семьи"},
      {"three bytes", "FMC", "obj", std::nullopt, "файл пустой"},
      {"empty", "", "obj", std::nullopt, "файл пустой"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(open_to(c.sealed, c.id, c.key), "error: " + std::string(c.text)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a" / "b" / "clip.part")) << c.what;
    // Holds only while no opening has succeeded yet, so this loop has to stay ahead of the part
    // that creates the destination.
    EXPECT_FALSE(std::filesystem::exists(clip())) << c.what;
  }
  // An existing destination is kept when the opening fails and replaced when it works.
  korvel::testing::write_file(clip(), "old");
  EXPECT_EQ(open_to(file, "obj2"), "error: " + std::string(kForeign));
  EXPECT_EQ(korvel::testing::read_file(clip()), "old");
  EXPECT_EQ(open_to(file, "obj"), content);
  // A missing object file creates nothing.
  std::filesystem::remove_all(dir_ / "a");
  // The folders are missing as well, so their absence afterwards shows that the source is opened
  // before anything is created.
  auto missing = famcloud_open_to_file(dir_ / "none.bin", clip(), "obj", key_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
}

TEST_F(FamcloudOpenTest, DirectOpenKeepsTheChunksBeforeAFailure) {
  const std::string content = random_text(2 * 262'144 + 5);
  const std::string file = sealed_of(content, "obj");
  const auto chunks = chunks_of(file);
  // Cutting at the third record leaves two full chunks. The second is now last and is tried as
  // final, though it was sealed as not final.
  korvel::testing::write_file(dir_ / "cut.bin", file.substr(0, chunks[2].at));
  auto cut = famcloud_open_direct(dir_ / "out", dir_ / "cut.bin", "obj", key_);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "файл не расшифровать — повреждён или чужой ключ");
  // The first chunk had opened and was written before the second failed as a last chunk.
  EXPECT_EQ(korvel::testing::read_file(dir_ / "out"), content.substr(0, 262'144));

  korvel::testing::write_file(dir_ / "whole.bin", file);
  // Uses the same destination as the failed run, so the partial output there must be replaced and
  // not appended to.
  auto whole = famcloud_open_direct(dir_ / "out", dir_ / "whole.bin", "obj", key_);
  ASSERT_OK(whole);
  EXPECT_EQ(*whole, content.size());
  EXPECT_EQ(korvel::testing::read_file(dir_ / "out"), content);
}

TEST(FamcloudMetaTest, SealsFreshEachTimeAndOpensOnlyForItsObject) {
  const SecretKey key = SecretKey::random();
  const nlohmann::json meta = {{"name", "Отпуск.jpg"}, {"cat", "photo"}, {"size", 1234}, {"thumb", ""}};
  const std::string a = famcloud_seal_meta(key, "obj1", meta).value();
  const std::string b = famcloud_seal_meta(key, "obj1", meta).value();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find("Отпуск"), std::string::npos);
  auto opened_a = famcloud_open_meta(key, "obj1", a);
  ASSERT_OK(opened_a);
  EXPECT_EQ(*opened_a, meta);
  auto opened_b = famcloud_open_meta(key, "obj1", b);
  ASSERT_OK(opened_b);
  EXPECT_EQ(*opened_b, meta);

  // The description key is derived from the content key, not the key itself.
  Bytes raw = *base64_decode(a);
  EXPECT_FALSE(aead_open_aad(key, NonceView(raw.data(), 24), ByteView(raw.data() + 24, raw.size() - 24),
                             as_bytes(std::string_view("obj1"))));
  // The same bytes open once the key is derived with the label, which shows that the failure above
  // was due to the key and not to the layout.
  EXPECT_TRUE(aead_open_aad(hkdf32(key, labels::kFamcloudMeta), NonceView(raw.data(), 24),
                            ByteView(raw.data() + 24, raw.size() - 24), as_bytes(std::string_view("obj1"))));

  const std::string not_json = [&] {
    // Room for the nonce, the three bytes of "{x}" and the tag; the sealed part is therefore 3 +
    // 16 = 19 bytes. The result authenticates properly, so its refusal below can only come from
    // parsing the JSON.
    Bytes out(24 + 3 + 16);
    random_bytes(std::span(out.data(), 24));
    EXPECT_OK(aead_seal_aad_into(std::span(out.data() + 24, 19), hkdf32(key, labels::kFamcloudMeta),
                                 NonceView(out.data(), 24), as_bytes(std::string_view("{x}")),
                                 as_bytes(std::string_view("obj1"))));
    return base64_encode(out);
  }();
  const SecretKey other = SecretKey::random();
  // 39 bytes is one less than a nonce and tag need, so that case and the empty text are refused
  // for their length. The errors for bad Base64 and bad JSON are only required to have some text.
  const struct {
    const char* what;
    std::string text;
    std::string id;
    KeyView key;
    std::string want;  // the error's text; empty: any non-empty text
  } refused[] = {
      {"another object", a, "obj2", key, "описание не расшифровать"},
      {"another key", a, "obj1", other, "описание не расшифровать"},
      {"39 bytes", base64_encode(std::string(39, 'x')), "obj1", key, "описание повреждено"},
      {"empty", "", "obj1", key, "описание повреждено"},
      {"not Base64", "@@@@", "obj1", key, ""},
      {"cut short", a.substr(0, a.size() - 1), "obj1", key, ""},
      {"not JSON inside", not_json, "obj1", key, ""},
  };
  for (const auto& c : refused) {
    auto r = famcloud_open_meta(c.key, c.id, c.text);
    // Has to be fatal, as the lines below read the error, which exists only after a failure.
    ASSERT_FALSE(r) << c.what;
    if (c.want.empty()) {
      EXPECT_FALSE(r.error().message().empty()) << c.what;
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.what;
    }
  }
}

TEST(FileChunkAadTest, Layout) {
  const Bytes aad = famcloud_chunk_aad("ab", 258, true);
  // 258 is 0x0102, so the number ends in 01 02 and the last 01 is the final flag. The explicit
  // length 9 is needed because the literal begins with NUL bytes.
  const std::string want = std::string(labels::kFileChunkPrefix) + "ab/" + std::string("\0\0\0\0\0\0\x01\x02\x01", 9);
  EXPECT_EQ(as_text(aad), want);
  EXPECT_EQ(famcloud_chunk_aad("ab", 0, false).back(), 0);
}

}  // namespace
}  // namespace korvel
