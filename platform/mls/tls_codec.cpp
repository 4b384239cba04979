/*
 * Writes and reads big-endian integers and vectors with a size prefix. Writer appends to one
 * buffer, and close inserts a prefix once the size of the contents is known. Reader moves forward
 * only in raw, which checks the bounds and records a fault, so values read after a fault are zero
 * or empty and only ok tells them from real ones.
 */
#include "platform/mls/tls_codec.h"

namespace korvel::mls {

void Writer::u16(uint16_t v) {
  out_.push_back(uint8_t(v >> 8));
  out_.push_back(uint8_t(v));
}

void Writer::u32(uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out_.push_back(uint8_t(v >> s));
}

void Writer::u64(uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out_.push_back(uint8_t(v >> s));
}

// 300 is written as 41 2c. n must not exceed kMaxVectorSize, or it would run into the width bits.
void Writer::size_prefix(uint64_t n) {
  if (n < 0x40) {
    u8(uint8_t(n));
  } else if (n < 0x4000) {
    u16(uint16_t(0x4000 | n));
  } else {
    u32(uint32_t(0x80000000u | n));
  }
}

void Writer::vec(ByteView b) {
  size_prefix(b.size());
  raw(b);
}

// Nested vectors are closed from the inside out, because the inner prefix counts towards the outer
// size.
void Writer::close(size_t mark) {
  size_t n = out_.size() - mark;
  uint8_t head[4];
  size_t w;
  if (n < 0x40) {
    head[0] = uint8_t(n);
    w = 1;
  } else if (n < 0x4000) {
    head[0] = uint8_t(0x40 | (n >> 8));
    head[1] = uint8_t(n);
    w = 2;
  } else {
    uint32_t v = uint32_t(0x80000000u | n);
    for (int i = 0; i < 4; ++i) head[i] = uint8_t(v >> (24 - 8 * i));
    w = 4;
  }
  out_.insert(out_.begin() + ptrdiff_t(mark), head, head + w);
}

ByteView Reader::raw(size_t n) {
  if (bad_ || n > left()) {
    fail();
    return {};
  }
  auto v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

uint8_t Reader::u8() {
  auto b = raw(1);
  return b.empty() ? 0 : b[0];
}

uint16_t Reader::u16() {
  auto b = raw(2);
  return b.empty() ? 0 : uint16_t(b[0] << 8 | b[1]);
}

uint32_t Reader::u32() {
  auto b = raw(4);
  if (b.empty()) return 0;
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

uint64_t Reader::u64() {
  auto b = raw(8);
  uint64_t v = 0;
  for (auto c : b) v = v << 8 | c;
  return v;
}

uint64_t Reader::size_prefix() {
  if (bad_ || empty()) {
    fail();
    return 0;
  }
  uint8_t first = data_[pos_];
  uint64_t n = 0;
  switch (first >> 6) {
    case 0:
      n = u8();
      break;
    case 1:
      n = u16() & 0x3fff;
      // 40 05 is refused, since 5 fits in one byte; each size has a single valid form.
      if (n < 0x40) fail();
      break;
    case 2:
      n = u32() & 0x3fffffff;
      if (n < 0x4000) fail();
      break;
    default:
      fail();
  }
  return bad_ ? 0 : n;
}

ByteView Reader::vec() {
  uint64_t n = size_prefix();
  if (bad_) return {};
  // The size is compared with the bytes left here, in raw; size_prefix itself does not do it.
  return raw(size_t(n));
}

Result<uint64_t> decode_size_prefix(ByteView b) {
  Reader r(b);
  uint64_t n = r.size_prefix();
  if (!r.ok()) return fail(decode_error("длина вектора"));
  return n;
}

Error decode_error(std::string_view what) {
  return Error::make(ErrorKind::kParse, "неверная кодировка: {}", what);
}

}  // namespace korvel::mls
