/*
 * Seals files into chunked encrypted streams and opens them again, and does the same for a file's
 * short JSON description as a single base64 record. A stream is the magic followed by records of a
 * 4-byte big-endian length, a nonce, and the ciphertext with its tag; the length counts all but
 * itself. Each chunk is bound to the file id, its number and whether it is the last, so moved,
 * missing or foreign chunks do not open. Both directions therefore look one step ahead to learn
 * whether the current chunk ends the file. Plaintext is written chunk by chunk, so an output is
 * complete only once success is returned.
 */
#include "core/file_seal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/json.h"
#include "base/utf8.h"
#include "core/crypto_labels.h"
#include "core/file_seal_stream.h"

namespace korvel {

namespace {

constexpr std::size_t kWriteBuffer = 8192;

// Stores the low `bytes` bytes of `v`, highest first: 300 in four bytes becomes 00 00 01 2C.
void put_be(std::uint8_t* out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}

// Owns one descriptor and closes it on every way out, including the early returns of TRY; -1 means
// nothing to close. Do not copy it, or the same number is closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes through an 8 KiB buffer; pieces at least that large go straight to the file
// once the buffer ahead of them is out.
class BufferedWriter {
 public:
  // Destruction does not flush: whoever writes must call flush() after the last piece, or the
  // buffered end is lost. `shown` is the file's name for error texts.
  BufferedWriter(int fd, std::string shown) : fd_(fd), shown_(std::move(shown)) {}

  Status write(ByteView data) {
    // With 5000 bytes waiting, 3192 more still fit. 4000 more flush the 5000 and wait in their
    // turn; 10000 more flush them and are then written directly.
    if (used_ + data.size() <= kWriteBuffer) {
      std::copy(data.begin(), data.end(), buf_ + used_);
      used_ += data.size();
      return {};
    }
    // What is waiting came first, so it has to reach the file before the new piece.
    TRY(flush());
    if (data.size() >= kWriteBuffer) return write_all(data);
    std::copy(data.begin(), data.end(), buf_);
    used_ = data.size();
    return {};
  }

  Status flush() {
    const ByteView pending(buf_, used_);
    // Reset before the write, so a failed write is not repeated by a later flush; the view still
    // points at the bytes.
    used_ = 0;
    return write_all(pending);
  }

 private:
  Status write_all(ByteView data) { return write_full(fd_, data, shown_); }

  int fd_;
  std::string shown_;
  std::uint8_t buf_[kWriteBuffer];
  std::size_t used_ = 0;
};

}  // namespace

// The layout is prefix, id, '/', chunk number in 8 big-endian bytes, final mark. For id "ab",
// chunk 1, final, the bytes after the prefix are 61 62 2F, seven 00, 01, 01. Sealing and opening
// must build exactly the same bytes, so any change here makes existing files unopenable.
Bytes famcloud_chunk_aad(std::string_view file_id, std::uint64_t n, bool final) {
  const std::size_t head = labels::kFileChunkPrefix.size() + file_id.size();
  Bytes aad(head + 1 + 8 + 1);
  std::memcpy(aad.data(), labels::kFileChunkPrefix.data(), labels::kFileChunkPrefix.size());
  // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!file_id.empty()) std::memcpy(aad.data() + labels::kFileChunkPrefix.size(), file_id.data(), file_id.size());
  aad[head] = '/';
  put_be(aad.data() + head + 1, n, 8);
  aad[head + 9] = final ? 1 : 0;
  return aad;
}

Result<std::uint64_t> famcloud_seal_file(FileSealJob job) {
  const std::string dest_shown = path_to_text(job.destination);
  const std::filesystem::path parent = job.destination.parent_path();
  // A bare file name has an empty parent, and there is no folder to create.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(Error::from_errno(ec.value(), "не создать папку " + path_to_text(parent)));
  }
  Fd dest{::open(job.destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (dest.fd < 0) return fail(Error::from_errno(errno, "не создать " + dest_shown));
  const std::string src_shown = path_to_text(job.source);
  Fd src{::open(job.source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (src.fd < 0) return fail(Error::from_errno(errno, "не открыть " + src_shown));

  // The working copy; the job's own copy goes at once. Both wipe themselves.
  const SecretKey key = job.key;
  job.key.wipe();

  // One thread, two chunk records (the current one and the one read ahead, which tells
  // whether the current one is final) and the write buffer, whatever the file's size.
  // Each record is read behind its head, sealed in place and written whole.
  constexpr std::size_t kHead = 4 + kNonceLen;
  constexpr std::size_t kRecord = kHead + kFileChunkPlain + kTagLen;
  auto writer = std::make_unique<BufferedWriter>(dest.fd, dest_shown);
  auto current = std::make_unique_for_overwrite<std::uint8_t[]>(kRecord);
  auto ahead = std::make_unique_for_overwrite<std::uint8_t[]>(kRecord);
  TRY(writer->write(as_bytes(kFileSealMagic)));
  std::uint64_t total = kFileSealMagic.size();
  // The text is read to its final place behind the length and nonce. An empty source gives 0 here
  // and still produces one record, a final chunk with no text, which the openers rely on.
  std::size_t len = TRY(read_full(src.fd, current.get() + kHead, kFileChunkPlain, src_shown));
  for (std::uint64_t n = 0;; ++n) {
    std::size_t ahead_len = 0;
    // A short chunk already means the source has ended. A source of exactly kFileChunkPlain bytes
    // reads 0 ahead, so its full chunk is the final one; with one byte more, chunk 0 is a middle
    // chunk and chunk 1 holds that byte.
    if (len == kFileChunkPlain) ahead_len = TRY(read_full(src.fd, ahead.get() + kHead, kFileChunkPlain, src_shown));
    const bool final = ahead_len == 0;
    std::uint8_t* rec = current.get();
    // A fresh nonce for each chunk, since all chunks share one key and a repeated nonce would
    // break the encryption.
    random_bytes(std::span(rec + 4, kNonceLen));
    const std::size_t sealed_len = len + kTagLen;
    if (!aead_seal_aad_into(std::span(rec + kHead, sealed_len), key, NonceView(rec + 4, kNonceLen),
                            ByteView(rec + kHead, len), famcloud_chunk_aad(job.file_id, n, final))) {
      return fail(ErrorKind::kCrypto, "шифрование");
    }
    // The length leaves out its own four bytes, while `total` below includes them.
    put_be(rec, kNonceLen + sealed_len, 4);
    TRY(writer->write(ByteView(rec, kHead + sealed_len)));
    total += kHead + sealed_len;
    if (final) {
      TRY(writer->flush());
      return total;
    }
    // Swaps the pointers only: the chunk read ahead becomes current without copying, and the used
    // buffer takes the next read.
    std::swap(current, ahead);
    len = ahead_len;
  }
}

Result<std::uint64_t> famcloud_open_file(FileOpenJob job) {
  const std::string src_shown = path_to_text(job.sealed);
  Fd src{::open(job.sealed.c_str(), O_RDONLY | O_CLOEXEC)};
  if (src.fd < 0) return fail(Error::from_errno(errno, "не открыть " + src_shown));
  const std::string dest_shown = path_to_text(job.destination);
  // This output is plaintext, so a newly created file is for its owner alone, unlike the sealed
  // file's 0644.
  Fd dest{::open(job.destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (dest.fd < 0) return fail(Error::from_errno(errno, "не создать " + dest_shown));

  const SecretKey key = job.key;
  job.key.wipe();

  std::uint8_t head[4];
  // The length test comes first so that a shorter file never has unfilled bytes compared.
  if (TRY(read_full(src.fd, head, 4, src_shown)) != 4 || std::memcmp(head, kFileSealMagic.data(), 4) != 0) {
    return fail(ErrorKind::kParse, "не зашифрованный файл");
  }
  auto writer = std::make_unique<BufferedWriter>(dest.fd, dest_shown);
  auto record = std::make_unique_for_overwrite<std::uint8_t[]>(kFileChunkMaxLen);
  // The length field of the chunk ahead; reading it tells whether the current one ends the file.
  std::size_t ahead = TRY(read_full(src.fd, head, 4, src_shown));
  std::uint64_t plain = 0;
  for (std::uint64_t n = 0;; ++n) {
    // Catches a file that ends right after the magic, as even an empty file has one chunk, and a
    // length field cut off after 1 to 3 bytes.
    if (ahead != 4) return fail(ErrorKind::kParse, "файл обрезан");
    std::uint64_t len = 0;
    for (std::uint8_t b : head) len = len << 8 | b;
    // Has to come before the read: the length is whatever the file says, up to 4 GiB, and the
    // buffer holds kFileChunkMaxLen. The lower bound keeps the subtraction of the nonce length
    // from wrapping.
    if (len < kFileChunkMinLen || len > kFileChunkMaxLen) return fail(ErrorKind::kParse, "файл обрезан");
    if (TRY(read_full(src.fd, record.get(), len, src_shown)) != len) return fail(ErrorKind::kParse, "файл обрезан");
    // Reuses `head` for the next record's length; the current one is already decoded into `len`.
    ahead = TRY(read_full(src.fd, head, 4, src_shown));
    const bool final = ahead == 0;
    const NonceView nonce(record.get(), kNonceLen);
    const ByteView sealed(record.get() + kNonceLen, len - kNonceLen);
    auto opened = aead_open_aad(key, nonce, sealed, famcloud_chunk_aad(job.file_id, n, final));
    if (!opened) {
      // Told apart only to name the fault: a final chunk with more after it, or a file
      // that stops after a chunk sealed as not final.
      if (aead_open_aad(key, nonce, sealed, famcloud_chunk_aad(job.file_id, n, !final))) {
        return fail(ErrorKind::kParse, "{}", final ? "файл обрезан" : "лишние данные после конца файла");
      }
      return fail(ErrorKind::kCrypto, "не расшифровать");
    }
    TRY(writer->write(*opened));
    plain += opened->size();
    if (final) {
      TRY(writer->flush());
      return plain;
    }
  }
}

// Reads the same format as famcloud_open_file, but on descriptors that stay the caller's to close,
// and with one message for damage and a wrong key alike. Both descriptors are used from their
// current position, so the sealed one must stand at the magic.
Result<std::uint64_t> famcloud_file_open(SecretKey key, std::string_view object_id, int sealed_fd,
                                         std::string_view sealed_shown, int plain_fd,
                                         std::string_view plain_shown) {
  const SecretKey k = key;
  key.wipe();
  const std::string src_shown(sealed_shown);
  constexpr std::string_view kBroken = "файл не расшифровать — повреждён или чужой ключ";
  std::uint8_t head[4];
  if (TRY(read_full(sealed_fd, head, 4, src_shown)) != 4) return fail(ErrorKind::kParse, "файл пустой");
  if (std::memcmp(head, kFileSealMagic.data(), 4) != 0) return fail(ErrorKind::kParse, "это не файл Облака для Семьи");
  if (TRY(read_full(sealed_fd, head, 4, src_shown)) != 4) return fail(ErrorKind::kParse, "файл обрезан");
  auto writer = std::make_unique<BufferedWriter>(plain_fd, std::string(plain_shown));
  auto record = std::make_unique_for_overwrite<std::uint8_t[]>(kFileChunkMaxLen);
  std::uint64_t plain = 0;
  for (std::uint64_t n = 0;; ++n) {
    std::uint64_t len = 0;
    for (std::uint8_t b : head) len = len << 8 | b;
    if (len < kFileChunkMinLen || len > kFileChunkMaxLen) return fail(ErrorKind::kParse, "файл повреждён");
    if (TRY(read_full(sealed_fd, record.get(), len, src_shown)) != len) return fail(ErrorKind::kParse, "файл обрезан");
    // The chunk is final only when the file ends right after it; a partial length field
    // after it makes it a middle chunk, which then fails to open if it was sealed last.
    const std::size_t ahead = TRY(read_full(sealed_fd, head, 4, src_shown));
    const bool final = ahead == 0;
    auto opened = aead_open_aad(k, NonceView(record.get(), kNonceLen),
                                ByteView(record.get() + kNonceLen, len - kNonceLen),
                                famcloud_chunk_aad(object_id, n, final));
    if (!opened) return fail(ErrorKind::kCrypto, "{}", kBroken);
    TRY(writer->write(*opened));
    plain += opened->size();
    if (final) {
      TRY(writer->flush());
      return plain;
    }
    // Reached only when the chunk opened as a middle one, so another record must follow; 1 to 3
    // bytes of its length mean the file was cut there.
    if (ahead != 4) return fail(ErrorKind::kParse, "файл обрезан");
  }
}

// Writes straight into `output`, so after a failure it may hold the chunks opened so far.
// famcloud_open_to_file is the form that leaves the destination alone until the whole file has
// opened.
Result<std::uint64_t> famcloud_open_direct(const std::filesystem::path& output, const std::filesystem::path& sealed,
                                           std::string_view object_id, SecretKey key) {
  const std::string out_shown = path_to_text(output);
  Fd out{::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (out.fd < 0) {
    key.wipe();
    return fail(Error::from_errno(errno, "не создать " + out_shown));
  }
  const std::string src_shown = path_to_text(sealed);
  Fd src{::open(sealed.c_str(), O_RDONLY | O_CLOEXEC)};
  if (src.fd < 0) {
    key.wipe();
    return fail(Error::from_errno(errno, "не открыть " + src_shown));
  }
  return famcloud_file_open(std::move(key), object_id, src.fd, src_shown, out.fd, out_shown);
}

Result<std::uint64_t> famcloud_open_to_file(const std::filesystem::path& sealed,
                                            const std::filesystem::path& destination, std::string_view object_id,
                                            SecretKey key) {
  const std::string src_shown = path_to_text(sealed);
  // Opened before any folder or part file is made, so a missing source leaves nothing behind.
  Fd src{::open(sealed.c_str(), O_RDONLY | O_CLOEXEC)};
  if (src.fd < 0) {
    key.wipe();
    return fail(Error::from_errno(errno, "не открыть " + src_shown));
  }
  const std::filesystem::path parent = destination.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      key.wipe();
      return fail(Error::from_errno(ec.value(), "не создать папку " + path_to_text(parent)));
    }
  }
  std::filesystem::path part = destination;
  // photo.jpg is written as photo.part in the same folder, which keeps the later rename within one
  // file system.
  part.replace_extension("part");
  const std::string part_shown = path_to_text(part);
  Fd out{::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (out.fd < 0) {
    key.wipe();
    return fail(Error::from_errno(errno, "не создать " + part_shown));
  }
  auto n = famcloud_file_open(std::move(key), object_id, src.fd, src_shown, out.fd, part_shown);
  ::close(out.fd);
  // Stops the destructor from closing the number again, which another thread may have been given
  // by then.
  out.fd = -1;
  std::error_code ec;
  if (!n) {
    // `ec` is ignored here so that the caller gets the reason the opening failed.
    std::filesystem::remove(part, ec);
    return n;
  }
  // Runs only after the final chunk has opened and been flushed, so the destination name appears
  // with the full content, replacing any earlier file.
  std::filesystem::rename(part, destination, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "не переименовать " + part_shown));
  return n;
}

Result<std::string> famcloud_seal_meta(KeyView content_key, std::string_view object_id,
                                       const nlohmann::json& description) {
  // A key derived for descriptions alone, so the content key itself encrypts nothing here. The
  // object id goes in as associated data, and a description moved to another object does not open.
  SecretKey key = hkdf32(content_key, labels::kFamcloudMeta);
  const std::string text = json::dump_compact(description);
  Bytes out(kNonceLen + text.size() + kTagLen);
  random_bytes(std::span(out.data(), kNonceLen));
  Status sealed = aead_seal_aad_into(std::span(out.data() + kNonceLen, text.size() + kTagLen), key,
                                     NonceView(out.data(), kNonceLen), as_bytes(text), as_bytes(object_id));
  // Wiped before the result is checked, so success and failure both pass through it.
  key.wipe();
  if (!sealed) return fail(sealed.error().wrap("описание файла не зашифровать"));
  return base64_encode(out);
}

Result<nlohmann::json> famcloud_open_meta(KeyView content_key, std::string_view object_id, std::string_view text) {
  Bytes raw = TRY(base64_decode(text));
  // Too short for a nonce and a tag; without this test the subtraction below could wrap.
  if (raw.size() < kFileChunkMinLen) return fail(ErrorKind::kParse, "описание повреждено");
  SecretKey key = hkdf32(content_key, labels::kFamcloudMeta);
  auto opened = aead_open_aad(key, NonceView(raw.data(), kNonceLen),
                              ByteView(raw.data() + kNonceLen, raw.size() - kNonceLen), as_bytes(object_id));
  key.wipe();
  if (!opened) return fail(ErrorKind::kCrypto, "описание не расшифровать");
  return json::parse(as_text(*opened));
}

asio::awaitable<Result<std::uint64_t>> famcloud_seal_file_job(FileSealJob job) {
  // Sealing blocks on the disk for as long as the file takes, so it runs on the pool; the job, key
  // included, is moved there.
  co_return co_await run_blocking(famcloud_seal_file, std::move(job));
}

}  // namespace korvel
