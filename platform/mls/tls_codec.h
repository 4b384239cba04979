// The binary encoding of the group key agreement: big-endian integers and vectors
// prefixed by a variable-length size (one, two or four bytes; the two top bits of the
// first byte give the width, 0b11 is invalid and the shortest width is required).
//
// Writer appends; Reader walks a borrowed byte span and remembers the first fault
// instead of failing each call, so a decoder reads straight through and checks
// `ok()` once. Every size is checked against the bytes left before anything is
// allocated, so hostile input costs no more memory than its own length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/error.h"

namespace korvel::mls {

using korvel::Bytes;
using ByteView = std::span<const uint8_t>;

// Largest size a vector prefix can carry (30 bits).
inline constexpr uint64_t kMaxVectorSize = (uint64_t{1} << 30) - 1;

class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // A size prefix followed by the bytes.
  void vec(ByteView b);
  void vec(std::string_view s) { vec(as_bytes(s)); }
  void size_prefix(uint64_t n);
  // Starts a vector whose contents the caller writes next; `close` puts the prefix in
  // front of them. Marks nest.
  size_t open() const { return out_.size(); }
  void close(size_t mark);

  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  // `n` bytes as a view into the input (empty after a fault).
  ByteView raw(size_t n);
  // A size prefix; faults on 0b11, a longer form than needed or more than is left.
  uint64_t size_prefix();
  // The bytes of one vector.
  ByteView vec();
  Bytes vec_bytes() {
    auto v = vec();
    return Bytes(v.begin(), v.end());
  }
  // A reader over the contents of one vector; the caller checks `sub.done()`.
  Reader sub() { return Reader(vec(), this); }

  void fail() { bad_ = true; if (parent_) parent_->fail(); }
  bool ok() const { return !bad_; }
  bool empty() const { return pos_ >= data_.size(); }
  size_t left() const { return data_.size() - pos_; }
  // True when the whole input was read without fault.
  bool done() const { return ok() && empty(); }
  // Faults unless the whole input was read; used at the end of a vector's contents.
  void finish() { if (!empty()) fail(); }

 private:
  Reader(ByteView data, Reader* parent) : data_(data), parent_(parent) { if (parent && !parent->ok()) bad_ = true; }
  ByteView data_;
  size_t pos_ = 0;
  bool bad_ = false;
  Reader* parent_ = nullptr;
};

// Decodes only the size prefix at the start of `b` (for checking size headers).
Result<uint64_t> decode_size_prefix(ByteView b);

// The decoder's error: "неверная кодировка: {what}".
Error decode_error(std::string_view what);

}  // namespace korvel::mls
