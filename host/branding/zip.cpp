/*
 * Reads a zip archive held in memory into named entries and writes entries back as an uncompressed
 * archive. Reading starts from the end record, walks the central directory and follows each record
 * to its local header and data, inflating where needed. Offsets and lengths taken from the archive
 * go through fits before the bytes behind them are used. Writing is one pass: local headers and
 * data go to `out` while the directory grows in `dir`, to be appended with the end record.
 */
#include "host/branding/zip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "base/utf8.h"

namespace korvel {
namespace {

// Stored little-endian, each signature begins with the bytes "PK"; 0x02014b50 is the "PK\x01\x02"
// searched for below.
constexpr uint32_t kSigLocal = 0x04034b50;
constexpr uint32_t kSigCentral = 0x02014b50;
constexpr uint32_t kSigEnd = 0x06054b50;
// Sizes of the fixed parts; names, extra fields and comments follow them.
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;

// Readers of little-endian fields; the callers check the range first.
uint16_t le16(std::string_view s, std::size_t at) {
  // The casts to uint8_t matter where char is signed: a byte above 0x7f would otherwise spread its
  // sign into the high bits.
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}
uint32_t le32(std::string_view s, std::size_t at) {
  return static_cast<uint32_t>(le16(s, at)) | static_cast<uint32_t>(le16(s, at + 2)) << 16;
}

// True when [at, at + len) lies inside data of length `size`, without overflow.
bool fits(std::size_t size, std::size_t at, std::size_t len) { return at <= size && len <= size - at; }

// fits has to come first, as le32 does not check the range.
bool sig_at(std::string_view s, std::size_t at, uint32_t sig) { return fits(s.size(), at, 4) && le32(s, at) == sig; }

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}

Error damaged() { return Error(ErrorKind::kParse, "повреждён zip-каталог"); }

Result<std::string> inflate_raw(std::string_view in, uint32_t size_hint) {
  z_stream z{};
  // Negative window bits select raw deflate without a zlib header, the form zip uses. After this
  // call, each way out has to pass inflateEnd.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail(ErrorKind::kOther, "inflate: нет памяти");
  std::string out;
  // The size is only a hint from the archive: never more than deflate can give back.
  out.reserve(std::min<std::size_t>({size_hint, kZipEntryMaxBytes, in.size() * 1032 + 64}));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  std::size_t in_left = in.size();
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // avail_in is narrower than size_t on 64-bit systems, so long input is handed over in chunks;
    // next_in is moved on by inflate itself.
    if (z.avail_in == 0) {
      const auto chunk = static_cast<uInt>(std::min<std::size_t>(in_left, std::numeric_limits<uInt>::max()));
      z.avail_in = chunk;
      in_left -= chunk;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = z.msg ? z.msg : (rc == Z_BUF_ERROR ? "unexpected end of stream" : "inflate error");
      inflateEnd(&z);
      return fail(ErrorKind::kParse, "inflate: {}", why);
    }
    out.append(buf, sizeof buf - z.avail_out);
    // Checked after each buffer, so the output passes the limit by at most 64 KiB before the call
    // fails, whatever size the archive claims.
    if (out.size() > kZipEntryMaxBytes) {
      inflateEnd(&z);
      return fail(ErrorKind::kLimit, "inflate: файл больше {} байт", kZipEntryMaxBytes);
    }
    // Input has run out before the stream's end. A full output buffer is excluded, because inflate
    // may then still hold bytes to give out in the next round.
    if (rc == Z_OK && z.avail_in == 0 && in_left == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return fail(ErrorKind::kParse, "inflate: unexpected end of stream");
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace

uint32_t zip_crc32(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!data.empty()) {
    // zlib takes the length as uInt, so large data is fed in pieces of at most 1 GiB; the running
    // value links them. Empty data gives 0.
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(data.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), chunk);
    data.remove_prefix(chunk);
  }
  return static_cast<uint32_t>(crc);
}

Result<std::vector<ArchiveEntry>> read_zip_directory(std::string_view a) {
  // The end record nearest the end wins, also inside a comment.
  std::size_t end = std::string_view::npos;
  // Guards the subtraction, which would wrap for shorter data; the break at p == 0 does the same
  // for --p.
  if (a.size() >= 4) {
    for (std::size_t p = a.size() - 4;; --p) {
      if (le32(a, p) == kSigEnd) {
        end = p;
        break;
      }
      if (p == 0) break;
    }
  }
  if (end == std::string_view::npos) return fail(ErrorKind::kParse, "нет конца zip-каталога");
  if (!fits(a.size(), end, kEndSize)) return fail(damaged());
  const uint16_t count = le16(a, end + 10);
  std::size_t pos = le32(a, end + 16);
  // If the recorded offset does not lead to a directory record, the first such signature in the
  // archive is taken instead. An end record with no directory record anywhere is an error, even
  // when its count is 0.
  if (!sig_at(a, pos, kSigCentral)) {
    const std::size_t found = a.find("PK\x01\x02");
    if (found == std::string_view::npos) return fail(ErrorKind::kParse, "нет zip-каталога");
    pos = found;
  }
  std::vector<ArchiveEntry> entries;
  // The count is only a claim; the archive cannot hold more records than its size divided by 46.
  entries.reserve(std::min<std::size_t>(count, a.size() / kCentralSize));
  for (uint16_t i = 0; i < count; ++i) {
    if (!sig_at(a, pos, kSigCentral) || !fits(a.size(), pos, kCentralSize)) return fail(damaged());
    const uint16_t method = le16(a, pos + 10);
    const uint32_t csize = le32(a, pos + 20);
    const uint32_t usize = le32(a, pos + 24);
    const std::size_t n = le16(a, pos + 28);
    const std::size_t x = le16(a, pos + 30);
    const std::size_t c = le16(a, pos + 32);
    const std::size_t local = le32(a, pos + 42);
    if (!fits(a.size(), pos + kCentralSize, n)) return fail(damaged());
    ArchiveEntry e;
    e.name = utf8_sanitize(a.substr(pos + kCentralSize, n));
    if (!sig_at(a, local, kSigLocal) || !fits(a.size(), local, kLocalSize)) {
      return fail(ErrorKind::kParse, "нет локального заголовка для {}", e.name);
    }
    // The name and extra lengths are read from the local header, as its extra field may differ
    // from the directory's. The data size comes from the directory.
    const std::size_t start = local + kLocalSize + le16(a, local + 26) + le16(a, local + 28);
    if (!fits(a.size(), start, csize)) return fail(ErrorKind::kParse, "файл за пределами архива");
    const std::string_view stored = a.substr(start, csize);
    if (method == 0) {
      e.data.assign(stored);
    } else if (method == 8) {
      e.data = TRY(inflate_raw(stored, usize));
    } else {
      return fail(ErrorKind::kParse, "{}: неизвестный метод сжатия {}", e.name, method);
    }
    entries.push_back(std::move(e));
    // Extra field and comment are skipped unchecked; the test at the top of the loop catches a
    // position outside the archive.
    pos += kCentralSize + n + x + c;
  }
  return entries;
}

Result<std::string> write_stored_zip(const std::vector<ArchiveEntry>& entries, uint16_t version_needed) {
  constexpr std::size_t kMax32 = std::numeric_limits<uint32_t>::max();
  // The classic end record holds the count in 16 bits, and no zip64 records are written.
  if (entries.size() > std::numeric_limits<uint16_t>::max()) {
    return fail(ErrorKind::kLimit, "zip: больше 65535 файлов ({})", entries.size());
  }
  std::size_t total = 64;
  for (const auto& e : entries) {
    if (e.name.size() > std::numeric_limits<uint16_t>::max()) {
      return fail(ErrorKind::kLimit, "zip: слишком длинное имя {}", echo_cut(e.name));
    }
    // 0xFFFFFFFF itself is refused too, since zip reserves it as the zip64 mark.
    if (e.data.size() >= kMax32) return fail(ErrorKind::kLimit, "zip: файл {} не меньше 4 ГиБ", e.name);
    // The two headers take 30 + 46 = 76 bytes and the name appears twice, so 100 per entry is
    // enough to avoid regrowth.
    total += 2 * e.name.size() + e.data.size() + 100;
  }
  std::string out;
  out.reserve(total);
  std::string dir;
  for (const auto& e : entries) {
    const uint32_t crc = zip_crc32(e.data);
    const std::size_t offset = out.size();
    if (offset >= kMax32) return fail(ErrorKind::kLimit, "zip: архив не меньше 4 ГиБ");
    const auto size = static_cast<uint32_t>(e.data.size());
    const auto nlen = static_cast<uint16_t>(e.name.size());
    put32(out, kSigLocal);
    put16(out, version_needed);
    // Flag 0x0800 marks the name as UTF-8. The zeros after it are method 0 (stored), time and
    // date; with no clock involved, the same entries and version give the same bytes.
    put16(out, 0x0800);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, crc);
    // Stored data has equal compressed and plain sizes.
    put32(out, size);
    put32(out, size);
    put16(out, nlen);
    put16(out, 0);
    out += e.name;
    out += e.data;

    put32(dir, kSigCentral);
    put16(dir, 20);
    put16(dir, version_needed);
    put16(dir, 0x0800);
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, crc);
    put32(dir, size);
    put32(dir, size);
    put16(dir, nlen);
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, 0);
    // Points back to the entry's local header, which is where read_zip_directory looks for it.
    put32(dir, static_cast<uint32_t>(offset));
    dir += e.name;
  }
  // One entry "a" with 3 bytes of data takes 30 + 1 + 3 = 34 bytes, so the directory starts at 34,
  // is 47 long, and the archive ends at 34 + 47 + 22 = 103.
  const std::size_t dir_offset = out.size();
  if (dir_offset >= kMax32 || dir.size() >= kMax32 || dir_offset + dir.size() >= kMax32) {
    return fail(ErrorKind::kLimit, "zip: архив не меньше 4 ГиБ");
  }
  out += dir;
  put32(out, kSigEnd);
  put16(out, 0);
  put16(out, 0);
  // The count is written twice, for this disk and for the whole archive, which are the same here.
  put16(out, static_cast<uint16_t>(entries.size()));
  put16(out, static_cast<uint16_t>(entries.size()));
  put32(out, static_cast<uint32_t>(dir.size()));
  put32(out, static_cast<uint32_t>(dir_offset));
  // No comment follows, so the end record is exactly the last 22 bytes and the backward search
  // meets it quickly.
  put16(out, 0);
  return out;
}

}  // namespace korvel
