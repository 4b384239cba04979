#include "core/vault_content.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <system_error>
#include <utility>

#include "base/fs.h"
#include "base/utf8.h"
#include "core/file_seal_stream.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kStdioBuffer = 8192;
constexpr std::size_t kLengthField = 4;
constexpr std::size_t kNameMaxBytes = 255;

void put_be32(uint8_t* out, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}

std::string random_hex16() {
  std::array<uint8_t, 16> raw;
  random_bytes(raw);
  return hex_encode(raw);
}

// A stdio stream over a descriptor opened here, with an 8 KiB buffer; closed on every
// path out unless released.
class Stream {
 public:
  Stream() = default;
  explicit Stream(std::FILE* f) : f_(f) {
    if (f_) std::setvbuf(f_, nullptr, _IOFBF, kStdioBuffer);
  }
  ~Stream() {
    if (f_) std::fclose(f_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  std::FILE* get() const { return f_; }
  std::FILE* release() { return std::exchange(f_, nullptr); }

 private:
  std::FILE* f_ = nullptr;
};

// A stream over `fd`, or the descriptor closed and the error returned.
Result<std::FILE*> stream_of(int fd, const char* mode, const std::string& what) {
  std::FILE* f = ::fdopen(fd, mode);
  if (!f) {
    const int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err, what));
  }
  return f;
}

Error read_error(std::FILE* f, const fs::path& path) {
  if (std::ferror(f)) return Error::from_errno(errno, "не прочитать " + path_to_text(path));
  return Error(ErrorKind::kIo, "не прочитать " + path_to_text(path))
      .with_cause(Error(ErrorKind::kIo, "файл кончился раньше времени"));
}

Error write_error(const fs::path& path) { return Error::from_errno(errno, "не записать " + path_to_text(path)); }

// Flushes (and with `sync` forces to disk) and closes `f`: 0, or the first errno.
int close_stream(std::FILE* f, bool sync) {
  int err = 0;
  if (std::fflush(f) != 0 || (sync && ::fsync(::fileno(f)) != 0)) err = errno;
  if (std::fclose(f) != 0 && err == 0) err = errno;
  return err;
}

// The content file at `path`, opened for reading.
Result<std::FILE*> open_content(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return fail(Error(ErrorKind::kNotFound, std::string(kVaultNoContentText))
                    .with_cause(Error::from_errno(errno, "не открыть " + path_to_text(path))));
  }
  return stream_of(fd, "rb", std::string(kVaultNoContentText));
}

// Walks the chunks of the content file `f` (at `path`) and hands each plaintext to
// `sink`, checking the format as it goes.
Status read_chunks(std::FILE* f, const fs::path& path, std::string_view id, KeyView key,
                   const std::function<Status(ByteView)>& sink) {
  char magic[kVaultFileMagic.size()];
  if (std::fread(magic, 1, sizeof magic, f) != sizeof magic) return fail(read_error(f, path));
  if (std::string_view(magic, sizeof magic) != kVaultFileMagic) {
    return fail(ErrorKind::kInvalid, "{}", kVaultNotContentText);
  }
  auto sealed = std::make_unique_for_overwrite<uint8_t[]>(kVaultChunkSealedMax);
  for (uint64_t i = 0;; ++i) {
    uint8_t len_be[kLengthField];
    // Whatever stops this read, the end of the file or an error, the file counts as cut.
    if (std::fread(len_be, 1, sizeof len_be, f) != sizeof len_be) return fail(ErrorKind::kInvalid, "{}", kVaultCutText);
    const uint32_t len = (uint32_t{len_be[0]} << 24) | (uint32_t{len_be[1]} << 16) | (uint32_t{len_be[2]} << 8) | len_be[3];
    if (len > kVaultChunkSealedMax) return fail(ErrorKind::kInvalid, "{}", kVaultDamagedText);
    if (std::fread(sealed.get(), 1, len, f) != len) return fail(read_error(f, path));
    const ByteView blob(sealed.get(), len);
    // A writer's chunks that are not final are always full, so a shorter one is tried as
    // the final chunk first; the outcome is the same in either order.
    const bool final_first = len < kVaultChunkSealedMax;
    auto plain = vault_unseal(key, blob, vault_chunk_aad(id, i, final_first));
    bool final = final_first;
    if (!plain) {
      plain = vault_unseal(key, blob, vault_chunk_aad(id, i, !final_first));
      final = !final_first;
    }
    if (!plain) return fail(ErrorKind::kCrypto, "{}", kVaultForeignText);
    TRY(sink(*plain));
    if (!final) continue;
    if (std::fgetc(f) != EOF) return fail(ErrorKind::kInvalid, "{}", kVaultTrailingText);
    if (std::ferror(f)) return fail(read_error(f, path));
    return {};
  }
}

// ".<stem>.<random>.part" beside `destination`, within the file system's name length.
fs::path temp_beside(const fs::path& destination) {
  const std::string stem = utf8_sanitize(destination.stem().string());
  const std::string tail = "." + random_hex16() + ".part";
  return destination.parent_path() / ("." + fit_name_bytes(stem, tail, kNameMaxBytes - 1));
}

// The names of the entries that hold content here.
std::set<std::string, std::less<>> content_names(const std::vector<json::OrderedJson>& files) {
  std::set<std::string, std::less<>> names;
  for (const auto& f : files) {
    if (!f.is_object()) continue;
    const auto c = f.find("content");
    const auto n = f.find("name");
    if (c != f.end() && c->is_boolean() && c->get<bool>() && n != f.end() && n->is_string()) {
      names.insert(n->get<std::string>());
    }
  }
  return names;
}

// `name`, or the first "stem (N)suffix" that no entry with content has.
std::string unique_name(const std::string& name, const std::vector<json::OrderedJson>& files) {
  const auto taken = content_names(files);
  if (!taken.contains(name)) return name;
  const std::size_t dot = name.rfind('.');
  const bool split = dot != std::string::npos && dot > 0;
  const std::string stem = split ? name.substr(0, dot) : name;
  const std::string suffix = split ? name.substr(dot) : std::string();
  for (uint64_t n = 1;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + suffix;
    if (!taken.contains(candidate)) return candidate;
  }
}

void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove(p, ignored);
}

}  // namespace

Bytes vault_chunk_aad(std::string_view id, uint64_t chunk, bool final) {
  Bytes aad(id.size() + 9);
  if (!id.empty()) std::memcpy(aad.data(), id.data(), id.size());
  for (int i = 7; i >= 0; --i, chunk >>= 8) aad[id.size() + static_cast<std::size_t>(i)] = static_cast<uint8_t>(chunk);
  aad[id.size() + 8] = final ? 1 : 0;
  return aad;
}

VaultFileWriter::VaultFileWriter(VaultFileWriter&& o) noexcept
    : file_(std::exchange(o.file_, nullptr)),
      temp_(std::move(o.temp_)),
      id_(std::move(o.id_)),
      meta_(std::move(o.meta_)),
      buffer_(std::move(o.buffer_)),
      used_(std::exchange(o.used_, 0)),
      record_(std::move(o.record_)),
      vault_(std::move(o.vault_)),
      key_(o.key_),
      chunk_(o.chunk_),
      size_(o.size_) {
  o.key_.wipe();
}

VaultFileWriter::~VaultFileWriter() {
  if (file_) {
    std::fclose(file_);
    remove_quietly(temp_);
  }
}

Status VaultFileWriter::write(ByteView data) {
  if (!file_) return fail(ErrorKind::kClosed, "{}", kVaultWriterClosedText);
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kVaultChunkPlain - used_);
    std::memcpy(buffer_.get() + used_, data.data(), n);
    used_ += n;
    size_ += n;
    data = data.subspan(n);
    if (used_ == kVaultChunkPlain) TRY(vault_file_write_chunk(*this, false));
  }
  return {};
}

Result<VaultFileWriter> vault_file_writer_open(const std::shared_ptr<Vault>& vault, FileMeta meta) {
  VaultFileWriter w;
  w.key_ = TRY(vault_master_key(*vault));
  w.id_ = random_hex16();
  const fs::path dir = vault->root() / "files";
  TRY(ensure_private_dir(vault->root()));
  TRY(ensure_private_dir(dir));
  w.temp_ = dir / (w.id_ + ".part");
  const std::string what = "не создать " + path_to_text(w.temp_);
  const int fd = ::open(w.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::from_errno(errno, what));
  w.file_ = TRY(stream_of(fd, "wb", what));
  std::setvbuf(w.file_, nullptr, _IOFBF, kStdioBuffer);
  w.meta_ = std::move(meta);
  w.vault_ = vault;
  w.buffer_ = std::make_unique_for_overwrite<uint8_t[]>(kVaultChunkPlain);
  w.record_ = std::make_unique_for_overwrite<uint8_t[]>(kLengthField + kVaultChunkSealedMax);
  if (std::fwrite(kVaultFileMagic.data(), 1, kVaultFileMagic.size(), w.file_) != kVaultFileMagic.size()) {
    return fail(write_error(w.temp_));
  }
  return w;
}

Status vault_file_write_chunk(VaultFileWriter& w, bool final) {
  if (!w.file_) return fail(ErrorKind::kClosed, "{}", kVaultWriterClosedText);
  uint8_t* record = w.record_.get();
  const std::size_t sealed_len = kSealOverhead + w.used_;
  put_be32(record, static_cast<uint32_t>(sealed_len));
  uint8_t* nonce = record + kLengthField;
  random_bytes(std::span(nonce, kNonceLen));
  const Bytes aad = vault_chunk_aad(w.id_, w.chunk_, final);
  // Sealed in place of a fresh blob: the same bytes as vault_seal, without a copy per chunk.
  if (!aead_seal_aad_into(std::span(nonce + kNonceLen, w.used_ + kTagLen), w.key_, NonceView(nonce, kNonceLen),
                          ByteView(w.buffer_.get(), w.used_), aad)) {
    return fail(ErrorKind::kCrypto, "шифрование");
  }
  const std::size_t total = kLengthField + sealed_len;
  if (std::fwrite(record, 1, total, w.file_) != total) return fail(write_error(w.temp_));
  ++w.chunk_;
  w.used_ = 0;
  return {};
}

Result<Entry> vault_file_writer_finish(VaultFileWriter w) {
  TRY(vault_file_write_chunk(w, true));
  return VaultFileWriter::close_and_record(std::move(w));
}

Result<Entry> VaultFileWriter::close_and_record(VaultFileWriter w) {
  // A failed flush or rename leaves the temporary file where it is, closed; only the
  // error is told.
  if (const int err = close_stream(std::exchange(w.file_, nullptr), true); err != 0) {
    return fail(Error::from_errno(err, "не записать " + path_to_text(w.temp_)));
  }
  const fs::path final_path = vault_file_path(w.vault_->root(), w.id_);
  if (::rename(w.temp_.c_str(), final_path.c_str()) != 0) {
    return fail(Error::from_errno(errno, "не переименовать " + path_to_text(w.temp_)));
  }

  Entry e;
  e.id = w.id_;
  e.name = safe_file_name(w.meta_.name);
  e.size = w.size_;
  e.at = static_cast<uint64_t>(std::max<int64_t>(w.vault_->clock().unix_ms(), 0));
  e.download = w.meta_.download;
  e.url = utf8_cut(w.meta_.url, kVaultUrlMaxChars);
  e.mime = w.meta_.mime;
  e.sub = w.meta_.sub;
  e.album = w.meta_.album;
  e.content = true;

  Vault& v = *w.vault_;
  auto recorded = v.with_open([&](OpenVault& st) -> Result<Entry> {
    e.name = unique_name(e.name, st.index.files);
    st.index.files.push_back(entry_to_json(e));
    if (Status s = vault_save_index(v, st); !s) {
      // The file on disk keeps the previous Index; so must the one in memory, or the next
      // save would record an entry whose content is gone.
      st.index.files.pop_back();
      return fail(std::move(s).error());
    }
    return e;
  });
  if (!recorded) remove_quietly(final_path);
  return recorded;
}

Result<Entry> vault_file_import(const std::shared_ptr<Vault>& vault, const fs::path& source, FileMeta meta) {
  // The source is opened first and without waiting: a FIFO or a device given as a file
  // would hold a blocking thread until someone wrote to it.
  const int fd = TRY(open_for_reading(source));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  VaultFileWriter w = TRY(vault_file_writer_open(vault, std::move(meta)));
  // Straight from the source into the records, sealed on helper threads for a large file:
  // the same chunks as through write(), without the copy into the writer's buffer.
  if (std::fflush(w.file_) != 0) return fail(write_error(w.temp_));
  const std::string& id = w.id_;
  const SealStreamDone done = TRY(seal_stream({
      .source_fd = fd,
      .source_shown = path_to_text(source),
      .dest_fd = ::fileno(w.file_),
      .dest_shown = path_to_text(w.temp_),
      .key = w.key_,
      .aad = [&id](uint64_t n, bool final) { return vault_chunk_aad(id, n, final); },
      .end = SealStreamEnd::kShortChunk,
  }));
  w.size_ = done.plain;
  w.chunk_ = done.chunks;
  return VaultFileWriter::close_and_record(std::move(w));
}

Status vault_file_read(Vault& v, std::string_view id, const fs::path& destination) {
  if (!vault_file_id_valid(id)) return fail(vault_file_id_error());
  const SecretKey key = TRY(vault_master_key(v));
  const fs::path source = vault_file_path(v.root(), id);
  // Opened before anything is created, so that a missing content file leaves no trace.
  Stream in(TRY(open_content(source)));
  const fs::path parent = destination.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(Error::from_errno(ec.value(), "не создать папку " + path_to_text(parent)));
  }
  const fs::path temp = temp_beside(destination);
  const std::string what = "не создать " + path_to_text(temp);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::from_errno(errno, what));
  Stream out(TRY(stream_of(fd, "wb", what)));
  auto written = read_chunks(in.get(), source, id, key, [&](ByteView plain) -> Status {
    if (!plain.empty() && std::fwrite(plain.data(), 1, plain.size(), out.get()) != plain.size()) {
      return fail(write_error(temp));
    }
    return {};
  });
  if (written) {
    if (const int err = close_stream(out.release(), false); err != 0) {
      written = fail(Error::from_errno(err, "не записать " + path_to_text(temp)));
    }
  }
  if (written && ::rename(temp.c_str(), destination.c_str()) != 0) {
    written = fail(Error::from_errno(errno, "не переименовать " + path_to_text(temp)));
  }
  if (!written) {
    if (out.get()) std::fclose(out.release());
    remove_quietly(temp);
  }
  return written;
}

Result<Bytes> vault_file_load(Vault& v, std::string_view id) {
  if (!vault_file_id_valid(id)) return fail(vault_file_id_error());
  const SecretKey key = TRY(vault_master_key(v));
  const fs::path source = vault_file_path(v.root(), id);
  Stream in(TRY(open_content(source)));
  Bytes out;
  TRY(read_chunks(in.get(), source, id, key, [&](ByteView plain) -> Status {
    out.insert(out.end(), plain.begin(), plain.end());
    return {};
  }));
  return out;
}

}  // namespace korvel
