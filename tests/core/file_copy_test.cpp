/*
 * Pins down how a wanted file is matched to a copy already in a folder: numbered names are tried
 * in turn, and a candidate counts only when its size and BLAKE3 hash fit. The tests plant files in
 * a temporary folder that is new for each test, then search through lookup or call
 * file_copy_lookup directly. The last two tests run the search and the hashing of files as jobs on
 * a Runtime, where an item that fails is left out of the result and does not fail the others.
 */
#include "core/file_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/codec.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using korvel::testing::TempDir;
using korvel::testing::write_file;

class FileCopyTest : public ::testing::Test {
 protected:
  // Size and hash both come from `content`, so a hit means that a file with exactly these bytes
  // was found under the returned name.
  std::optional<std::string> lookup(std::string_view name, std::string_view content) {
    return file_copy_lookup(dir_.path(), name, content.size(), blake3_hash(content));
  }
  void put(const std::string& name, std::string_view content) { write_file(dir_ / name, content); }

  TempDir dir_;
};

TEST_F(FileCopyTest, WalksTheNumberedNames) {
  const std::string same = "the same bytes";
  const std::string other = "other  bytes!!";  // same size, other content
  // Equal sizes force the hash to decide; with different sizes the size check alone could reject
  // "photo.jpg".
  ASSERT_EQ(same.size(), other.size());

  put("photo.jpg", other);
  put("photo (1).jpg", same);
  EXPECT_EQ(lookup("photo.jpg", same), "photo (1).jpg");
  EXPECT_EQ(lookup("photo.jpg", other), "photo.jpg");
  EXPECT_EQ(lookup("photo.jpg", "no such content"), std::nullopt);

  // An absent plain name does not end the walk; an absent numbered one does.
  put("clip (1).mp4", same);
  EXPECT_EQ(lookup("clip.mp4", same), "clip (1).mp4");
  put("song (2).ogg", same);
  EXPECT_EQ(lookup("song.ogg", same), std::nullopt);
  put("song (1).ogg", "x");  // present, other size: the walk goes on
  EXPECT_EQ(lookup("song.ogg", same), "song (2).ogg");

  // The walk ends after 199.
  put("many.txt", "x");
  // Numbers 1 to 198 hold one byte, so the size rules them out and the walk has to reach 199.
  for (int n = 1; n <= 199; ++n) put("many (" + std::to_string(n) + ").txt", n == 199 ? same : "y");
  EXPECT_EQ(lookup("many.txt", same), "many (199).txt");
  // The match leaves the numbered names and 199 is filled again with "y". Without that refill the
  // walk would stop at the gap, and the miss would not prove that 200 is out of range.
  std::filesystem::rename(dir_ / "many (199).txt", dir_ / "many (198).txt.bak");
  put("many (199).txt", "y");
  put("many (200).txt", same);
  EXPECT_EQ(lookup("many.txt", same), std::nullopt);
}

TEST_F(FileCopyTest, ExtensionRule) {
  const std::string c = "content";
  // The number goes before the last dot, or at the end when there is no dot or the only dot comes
  // first. So "archive.tar.gz" gives "archive.tar (1).gz", while ".bashrc" counts as having no
  // extension.
  const struct {
    std::string name;
    std::string copy;
  } cases[] = {
      {".bashrc", ".bashrc (1)"},
      {"README", "README (1)"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {"trailing.", "trailing (1)."},
      {"фото.jpg", "фото (1).jpg"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    put(k.copy, c);
    EXPECT_EQ(lookup(k.name, c), k.copy);
  }
}

TEST_F(FileCopyTest, UnreadableAndOddCandidates) {
  const std::string c = "12345";
  // A same-size candidate that cannot be opened ends the walk.
  put("locked.txt", c);
  // This copy would match, so an empty result shows that the walk stopped at the locked file
  // before it.
  put("locked (1).txt", c);
  ::chmod((dir_ / "locked.txt").c_str(), 0);
  // Root opens the file whatever its mode bits say, so the check means nothing there.
  if (::geteuid() != 0) {
    EXPECT_EQ(lookup("locked.txt", c), std::nullopt);
  }

  // A link is followed; a FIFO of the right size is not a copy and does not block.
  put("target", c);
  std::filesystem::create_symlink(dir_ / "target", dir_ / "link.txt");
  EXPECT_EQ(lookup("link.txt", c), "link.txt");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  // A FIFO reports size 0, so only empty content makes "pipe" a same-size candidate. The walk must
  // pass it and reach this empty regular file.
  put("pipe (1)", "");
  EXPECT_EQ(lookup("pipe", ""), "pipe (1)");
}

TEST_F(FileCopyTest, NamesThatAreNotOnePlainComponentAreRefused) {
  // Files that such names would reach if they were joined to the folder.
  std::filesystem::create_directories(dir_ / "in");
  write_file(dir_ / "secret", "s");
  write_file(dir_ / "in" / "a", "s");
  // The explicit length 3 keeps the NUL inside the last name; built from the bare literal, the
  // view would end after "a".
  const std::string_view refused[] = {"", ".", "..", "../secret", "in/a", "/etc/hostname", std::string_view("a\0b", 3)};
  for (std::string_view name : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_plain_file_name(name));
    // Size 1 and the hash of "s" fit both planted files, so only the name check can cause the
    // miss.
    EXPECT_EQ(file_copy_lookup(dir_ / "in", name, 1, blake3_hash("s")), std::nullopt);
  }
  for (std::string_view name : {"a", "...", ".hidden", "a b (1).txt", "файл"}) EXPECT_TRUE(is_plain_file_name(name));
}

TEST_F(FileCopyTest, PresentJobChecksDigestText) {
  const std::string c = "offered bytes";
  put("doc.pdf", c);
  const std::string hex = blake3_hex(c);
  std::string upper = hex;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string beyond_f = hex;
  beyond_f[10] = 'g';
  // Offers 1 and 4 differ only in the case of the digest, and both count as present. The others
  // each break one thing: digest length (63 or 65 digits), a non-hex digit, the size, or the name.
  const std::vector<FileOffer> offers = {
      {"1", "doc.pdf", c.size(), hex},
      {"2", "doc.pdf", c.size(), hex.substr(0, 63)},
      {"3", "doc.pdf", c.size(), beyond_f},
      {"4", "doc.pdf", c.size(), upper},
      {"5", "doc.pdf", c.size() + 1, hex},
      {"6", "missing.pdf", c.size(), hex},
      {"7", "../doc.pdf", c.size(), hex},
      {"8", "doc.pdf", c.size(), hex + "0"},
  };
  auto rt = Runtime::create();
  ASSERT_OK(rt);
  const auto ids = (*rt)->block_on(files_present_job(dir_.path(), offers));
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "4"}));

  // The pushed-file check as a job.
  EXPECT_EQ((*rt)->block_on(received_copy_job(dir_.path(), "doc.pdf", c.size(), blake3_hash(c))), "doc.pdf");
  EXPECT_EQ((*rt)->block_on(received_copy_job(dir_.path(), "..", c.size(), blake3_hash(c))), std::nullopt);
}

TEST_F(FileCopyTest, HashJobSkipsWhatCannotBeRead) {
  put("a", "alpha");
  put("c", "");
  const std::vector<HashItem> items = {
      {"ka", dir_ / "a"},
      {"kb", dir_ / "deleted"},
      {"kdir", dir_.path()},
      {"kc", dir_ / "c"},
  };
  auto rt = Runtime::create();
  ASSERT_OK(rt);
  const auto got = (*rt)->block_on(files_hash_job(items));
  // An empty file still has a hash and is reported, unlike the deleted file and the folder.
  // Results keep the order of the items.
  const std::vector<HashResult> want = {{"ka", blake3_hex("alpha")}, {"kc", blake3_hex("")}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace korvel
