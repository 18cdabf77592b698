/*
 * Validates UTF-8 by skipping pure-ASCII stretches sixteen bytes at a time and checking everything
 * else one sequence at a time with utf8_sequence_length.
 */
#include "support/utf8.h"

#include <cstring>

namespace tarnwick_support {

bool is_valid_utf8(std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const size_t n = sv.size();
  size_t i = 0;
  while (i < n) {
    // ASCII fast path, sixteen bytes at a time.
    while (i + 16 <= n) {
      uint64_t w0, w1;
      std::memcpy(&w0, s + i, 8);
      std::memcpy(&w1, s + i + 8, 8);
      // Any byte with its top bit set ends the fast path. memcpy reads the words without alignment
      // demands.
      if ((w0 | w1) & 0x8080808080808080ULL) break;
      i += 16;
    }
    if (i >= n) break;
    const size_t len = utf8_sequence_length(s, n, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace tarnwick_support
