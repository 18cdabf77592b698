// File: bytes.h
//
// A compact binary form for state that is stored or sent between processes:
// unsigned integers as LEB128 varints, fixed 64-bit words little-endian, and
// texts as a length and their bytes. ByteReader never reads past its input:
// every read reports whether it succeeded, so a truncated or corrupt input
// is refused rather than misread.
//
//   std::string out;
//   ByteWriter w(out);
//   w.varint(42); w.text("kind");
//   ByteReader r(out);
//   uint64_t n; std::string_view t;
//   bool ok = r.varint(&n) && r.text(&t) && r.done();

#ifndef TARNWICK_SUPPORT_BYTES_H_
#define TARNWICK_SUPPORT_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick_support {

class ByteWriter {
 public:
  explicit ByteWriter(std::string& out) : out_(out) {}

  void varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void fixed64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void text(std::string_view t) {
    varint(t.size());
    out_.append(t);
  }
  void raw(std::string_view bytes) { out_.append(bytes); }

 private:
  std::string& out_;
};

class ByteReader {
 public:
  explicit ByteReader(std::string_view in) : in_(in) {}

  [[nodiscard]] bool varint(uint64_t* v) {
    uint64_t result = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= in_.size()) return false;
      const auto b = static_cast<uint8_t>(in_[pos_++]);
      result |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        *v = result;
        return true;
      }
    }
    return false;
  }
  [[nodiscard]] bool fixed64(uint64_t* v) {
    if (in_.size() - pos_ < 8) return false;
    uint64_t result = 0;
    for (int i = 0; i < 8; ++i) {
      result |= static_cast<uint64_t>(static_cast<uint8_t>(in_[pos_ + i])) << (8 * i);
    }
    pos_ += 8;
    *v = result;
    return true;
  }
  [[nodiscard]] bool byte(uint8_t* b) {
    if (pos_ >= in_.size()) return false;
    *b = static_cast<uint8_t>(in_[pos_++]);
    return true;
  }
  [[nodiscard]] bool text(std::string_view* t) {
    uint64_t n = 0;
    if (!varint(&n) || n > in_.size() - pos_) return false;
    *t = in_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  // Reads a count of items that each take at least `min_item_bytes`,
  // refusing counts the rest of the input cannot hold.
  [[nodiscard]] bool count(uint64_t* n, size_t min_item_bytes) {
    if (!varint(n)) return false;
    return min_item_bytes == 0 || *n <= (in_.size() - pos_) / min_item_bytes;
  }
  bool done() const { return pos_ == in_.size(); }
  std::string_view rest() const { return in_.substr(pos_); }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace tarnwick_support

#endif  // TARNWICK_SUPPORT_BYTES_H_
