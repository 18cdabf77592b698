#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick_support {
namespace {

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii text, long enough for the fast path"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xFF\xFE"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("abc\xE2\x82"));       // truncated
}

// Decoding agrees with validation: every byte that starts no valid sequence
// is one U+FFFD, and what follows it is read afresh.
TEST(Utf8, DecodingReplacesEachBadByteAndReencodesTheRest) {
  struct Case {
    std::string bytes;
    std::vector<uint32_t> code_points;
  };
  const std::vector<Case> cases = {
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {'a', 0xE9, 0x20AC, 0x1F600}},
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},                          // overlong: two bad bytes
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},              // surrogate
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
      {"\xE2\x82x", {0xFFFD, 0xFFFD, 'x'}},                    // cut short
      {"\xF5\x80", {0xFFFD, 0xFFFD}},
      {std::string("\0\x7F\xF4\x8F\xBF\xBF", 6), {0, 0x7F, 0x10FFFF}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> decoded;
    std::string reencoded;
    size_t i = 0;
    while (i < c.bytes.size()) {
      decoded.push_back(decode_utf8(c.bytes, &i));
      append_utf8(decoded.back(), &reencoded);
    }
    EXPECT_EQ(decoded, c.code_points) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), reencoded == c.bytes) << c.bytes;
  }
}

}  // namespace
}  // namespace tarnwick_support
