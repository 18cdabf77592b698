#include "support/quote.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "support/utf8.h"

namespace tarnwick_support {

namespace {

#include "support/quote_escapes.inc"

// The characters written as a backslash and a letter, and their letters.
constexpr std::string_view kShortEscaped("\"\\\n\r\t\0", 6);
// Both views are built with an explicit length of six, so the NUL character takes part. A
// character's position in the first view gives its letter in the second.
constexpr std::string_view kShortEscapeLetters("\"\\nrt0", 6);
constexpr size_t npos = std::string_view::npos;

// Reads kEscapedRanges as consecutive inclusive start/end pairs with ascending starts. After the
// search, lo counts the ranges whose start is at or before cp, so only range lo − 1 can contain
// it.
bool needs_unicode_escape(uint32_t cp) {
  constexpr size_t kPairs = sizeof(kEscapedRanges) / sizeof(kEscapedRanges[0]) / 2;
  // Binary search for the last range starting at or before cp.
  size_t lo = 0, hi = kPairs;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (kEscapedRanges[2 * mid] <= cp) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo > 0 && cp <= kEscapedRanges[2 * (lo - 1) + 1];
}

}  // namespace

void append_quoted(std::string_view s, std::string* out) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const uint32_t cp = decode_utf8(s, &i);
    if (const size_t k = cp < 0x80 ? kShortEscaped.find(static_cast<char>(cp)) : npos; k != npos) {
      out->push_back('\\');
      out->push_back(kShortEscapeLetters[k]);
      continue;
    }
    if (needs_unicode_escape(cp)) {
      char buf[16];
      // Hexadecimal without padding. Even U+10FFFF needs only nine characters plus the terminator,
      // well inside buf.
      const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      out->append(buf, static_cast<size_t>(n));
    } else {
      append_utf8(cp, out);
    }
  }
  out->push_back('"');
}

}  // namespace tarnwick_support
