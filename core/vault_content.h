// Content files of the vault: each file the vault keeps is sealed under the master key in
// chunks of at most 256 KiB, so that memory stays bounded for any size, and every chunk
// is bound to its file, its place and whether it ends the file. A content file that was
// cut, reordered, extended, swapped with another file's or sealed under another key is
// refused.
//
// Content file <vault root>/files/<id> (all numbers big-endian):
//   offset 0    5 bytes   magic "VLTF1"
//   offset 5    4 bytes   L0, length of sealed chunk 0 (40 … 262,184)
//   offset 9    L0 bytes  sealed chunk 0: 24-byte nonce ‖ ciphertext ‖ 16-byte tag
//   …           further (length, sealed chunk) pairs up to the final chunk; nothing after
// Every chunk but the last carries exactly 262,144 plaintext bytes; the final one the
// rest, 0 to 262,144 bytes (an empty file is the magic and one empty final chunk, 49
// bytes; a file of exactly 256 KiB ends with an empty final chunk). There is no header,
// count or trailer: the end is known only from the final flag bound into the last chunk.
// Associated data of chunk i (vault_chunk_aad): the id's bytes ‖ i as 8 bytes ‖ 1 for the
// final chunk, else 0 (41 bytes for the writer's ids). The id is not stored in the file.
//
// While it is written a content file is named <id>.part; it gets its bare id only when it
// is complete and flushed to disk, and is never changed after that.
//
// Writing and reading work on a copy of the master key taken at their start, outside the
// vault lock; only finishing takes the lock, from the closed check through the name
// de-duplication, the append and the Index save, so that two imports finishing at once
// never record one name twice. Everything here is blocking file I/O: run it on the
// blocking pool. A writer belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "base/error.h"
#include "core/crypto.h"
#include "core/vault.h"
#include "core/vault_files.h"

namespace korvel {

inline constexpr std::string_view kVaultFileMagic = "VLTF1";
inline constexpr std::size_t kVaultChunkPlain = 256 * 1024;
inline constexpr std::size_t kVaultChunkSealedMax = kVaultChunkPlain + kSealOverhead;  // 262,184
inline constexpr std::size_t kVaultUrlMaxChars = 2000;

// Texts of the content checks.
inline constexpr std::string_view kVaultNotContentText = "не файл локального Облака";
inline constexpr std::string_view kVaultCutText = "файл обрезан";
inline constexpr std::string_view kVaultDamagedText = "файл повреждён";
inline constexpr std::string_view kVaultForeignText = "файл повреждён или чужой ключ";
inline constexpr std::string_view kVaultTrailingText = "лишние данные после конца файла";
inline constexpr std::string_view kVaultNoContentText = "содержимого файла нет";
inline constexpr std::string_view kVaultWriterClosedText = "запись закрыта";

// What a caller knows of a file it puts into the vault; the new Entry is made from it.
struct FileMeta {
  std::string name;       // made safe (safe_file_name) and unique when recorded
  bool download = false;  // saved as a browser download
  std::string url;        // cut to 2,000 characters when recorded
  std::string mime;
  std::string sub;
  std::string album;

  bool operator==(const FileMeta&) const = default;
};

// The associated data of chunk `chunk` of the file `id`.
Bytes vault_chunk_aad(std::string_view id, uint64_t chunk, bool final);

// One content file being written. Dropping a writer whose file is still open closes it
// and deletes the temporary file; its key copy wipes itself.
class VaultFileWriter {
 public:
  VaultFileWriter(VaultFileWriter&& other) noexcept;
  VaultFileWriter& operator=(VaultFileWriter&&) = delete;
  ~VaultFileWriter();

  const std::string& id() const { return id_; }
  uint64_t size() const { return size_; }      // plaintext bytes taken so far
  uint64_t chunk() const { return chunk_; }    // number of the next chunk
  bool is_open() const { return file_ != nullptr; }

  // Takes plaintext into the buffer; each time it holds 256 KiB it is written at once as
  // a chunk that is not final. «запись закрыта» once the final chunk is out.
  Status write(ByteView data);

 private:
  VaultFileWriter() = default;
  friend Result<VaultFileWriter> vault_file_writer_open(const std::shared_ptr<Vault>& vault, FileMeta meta);
  friend Status vault_file_write_chunk(VaultFileWriter& w, bool final);
  friend Result<Entry> vault_file_writer_finish(VaultFileWriter w);
  friend Result<Entry> vault_file_import(const std::shared_ptr<Vault>& vault, const std::filesystem::path& source,
                                         FileMeta meta);
  // After the final chunk: closes the file to disk, renames it and records the entry.
  static Result<Entry> close_and_record(VaultFileWriter w);

  std::FILE* file_ = nullptr;  // the temporary file, null once closed
  std::filesystem::path temp_;
  std::string id_;
  FileMeta meta_;
  std::unique_ptr<uint8_t[]> buffer_;  // kVaultChunkPlain bytes
  std::size_t used_ = 0;
  std::unique_ptr<uint8_t[]> record_;  // one length field and sealed chunk
  std::shared_ptr<Vault> vault_;
  SecretKey key_;
  uint64_t chunk_ = 0;
  uint64_t size_ = 0;
};

// A writer for a new content file with a fresh random id: takes a copy of the master key
// (vault_closed_error() while closed), creates <root>/files and <id>.part (0600) and
// writes the magic.
Result<VaultFileWriter> vault_file_writer_open(const std::shared_ptr<Vault>& vault, FileMeta meta);
// Seals the buffer (possibly empty) as the next chunk with the final flag. A failed write
// changes neither the chunk number nor the buffer.
Status vault_file_write_chunk(VaultFileWriter& w, bool final);
// Writes the final chunk, flushes and closes the file, renames it to its id and records
// the new Entry (name made safe and unique among the entries with content). A vault
// closed by now, or a failed Index save, deletes the content file and returns the error;
// after a failed save the entry is taken out of the Index in memory again, so no entry
// without content is ever saved later.
Result<Entry> vault_file_writer_finish(VaultFileWriter w);

// Seals the file at `source` into the vault (through seal_stream, core/file_seal_stream.h:
// the chunks write() would make) and records it.
// «не открыть {}» over the system error when the source cannot be opened; a failure
// before finishing deletes the temporary file.
Result<Entry> vault_file_import(const std::shared_ptr<Vault>& vault, const std::filesystem::path& source,
                                FileMeta meta);

// Decrypts the content of `id` to `destination`, through a temporary file created
// exclusively (0600, a unique hidden name ending in ".part") beside it and renamed over
// the destination when every check passed; the destination's missing folders are
// created. Any failure deletes the temporary file. Errors: vault_file_id_error() (before
// any file access), vault_closed_error(), «содержимого файла нет» over the system error,
// the content texts above, read and write errors.
Status vault_file_read(Vault& v, std::string_view id, const std::filesystem::path& destination);
// The whole plaintext of `id` in memory, with the checks of vault_file_read.
Result<Bytes> vault_file_load(Vault& v, std::string_view id);

}  // namespace korvel
