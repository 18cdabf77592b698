// File: utf8.h
//
// The one UTF-8 codec of the library: validation, decoding and encoding.
// Valid UTF-8 is what the Unicode standard calls well-formed: no overlong
// forms, no surrogates, nothing above U+10FFFF. Decoding never fails: a
// byte that starts no valid sequence reads as U+FFFD and is skipped alone.
//
//   size_t i = 0;
//   uint32_t cp = tarnwick_support::decode_utf8("\xC3\xA9!", &i);  // 0xE9, i == 2
//   std::string out;
//   tarnwick_support::append_utf8(0x20AC, &out);                   // "\xE2\x82\xAC"

#ifndef TARNWICK_SUPPORT_UTF8_H_
#define TARNWICK_SUPPORT_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick_support {

inline constexpr uint32_t kReplacementCharacter = 0xFFFD;

// The length of the valid UTF-8 sequence starting at s[i] (i < n), or 0 if
// none starts there.
inline size_t utf8_sequence_length(const unsigned char* s, size_t n, size_t i) {
  const unsigned char c = s[i];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;  // a continuation byte, or an overlong two-byte form
  if (c < 0xE0) {
    if (i + 1 >= n || (s[i + 1] & 0xC0) != 0x80) return 0;
    return 2;
  }
  if (c < 0xF0) {
    if (i + 2 >= n) return 0;
    const unsigned char c1 = s[i + 1];
    if ((c1 & 0xC0) != 0x80 || (s[i + 2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c < 0xF5) {
    if (i + 3 >= n) return 0;
    const unsigned char c1 = s[i + 1];
    if ((c1 & 0xC0) != 0x80 || (s[i + 2] & 0xC0) != 0x80 || (s[i + 3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Decodes the code point at s[*i] (*i < s.size()) and advances *i past it;
// U+FFFD, advancing by one byte, where no valid sequence starts.
inline uint32_t decode_utf8(std::string_view s, size_t* i) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const size_t len = utf8_sequence_length(bytes, s.size(), *i);
  const unsigned char b0 = bytes[*i];
  uint32_t cp = 0;
  switch (len) {
    case 0: ++*i; return kReplacementCharacter;
    case 1: cp = b0; break;
    case 2: cp = b0 & 0x1Fu; break;
    case 3: cp = b0 & 0x0Fu; break;
    default: cp = b0 & 0x07u; break;
  }
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (bytes[*i + k] & 0x3Fu);
  *i += len;
  return cp;
}

// Writes the UTF-8 form of `cp` (at most U+10FFFF) to out[0..] and returns
// its length, 1 to 4.
inline size_t encode_utf8(uint32_t cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Appends the UTF-8 form of `cp` to anything with push_back(char) and
// append(const char*, size_t).
template <class Text>
void append_utf8(uint32_t cp, Text* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
    return;
  }
  char buf[4];
  out->append(buf, encode_utf8(cp, buf));
}

// Whether `s` is valid UTF-8.
bool is_valid_utf8(std::string_view s);

}  // namespace tarnwick_support

#endif  // TARNWICK_SUPPORT_UTF8_H_
