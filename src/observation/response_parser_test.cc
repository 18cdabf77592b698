/*
 * Checks that ResponseParser's outcome does not depend on how the bytes are split between feed
 * calls. Each Case holds bytes, whether the connection closes, limits and the expected Outcome;
 * parse replays the bytes in the given pieces and gathers state, status, error and body. The table
 * tests compare that outcome for the whole input, for a split at every byte and for one byte at a
 * time, while the default-limit cases use random splits instead of every two-way split. Limit
 * cases sit one byte either side of each edge.
 */
#include "observation/response_parser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_observation::internal {
namespace {

using State = ResponseParser::State;

// What a parse ends in; equal outcomes are what "however the bytes are
// split" must preserve.
struct Outcome {
  State state = State::kNeedMore;
  long status = 0;
  ResponseError error = ResponseError::kNone;
  std::string body;
  // Defaulted equality compares all four fields, so a body difference fails a comparison just as a
  // state difference does.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  // Indexed by the State value, so this order must match the enum: kNeedMore, kDone, kFailed.
  const char* states[] = {"need more", "done", "failed"};
  out << states[static_cast<int>(o.state)] << ", status " << o.status << ", " << describe(o.error)
      << ", body of " << o.body.size() << " bytes";
  // Longer bodies are summarised by size alone, keeping messages for the megabyte cases readable.
  if (o.body.size() <= 40) out << " \"" << o.body << "\"";
  return out;
}

Outcome done(long status, std::string body = "") {
  return {State::kDone, status, ResponseError::kNone, std::move(body)};
}
// A failure carries no body; its status stays 0 unless the final head was read first, as with 200
// for a broken chunked body.
Outcome failed(ResponseError error, long status = 0) { return {State::kFailed, status, error, ""}; }
Outcome needs_more(long status = 0) { return {State::kNeedMore, status, ResponseError::kNone, ""}; }

struct Case {
  const char* name;
  std::string bytes;
  bool closes;  // the connection ends after the bytes
  Outcome expected;
  // Default-constructed limits are the parser's own defaults.
  ResponseLimits limits = {};
};

// Feeds `bytes` in the pieces that start at `cuts` (sorted offsets).
Outcome parse(const Case& c, const std::vector<size_t>& cuts) {
  ResponseParser parser(c.limits);
  size_t at = 0;
  for (size_t cut : cuts) {
    // Each piece runs from the previous cut to this one: cuts {3, 7} give [0,3), [3,7) and then
    // [7,end) below.
    parser.feed(std::string_view(c.bytes).substr(at, cut - at));
    at = cut;
  }
  parser.feed(std::string_view(c.bytes).substr(at));
  // Called only after every byte has been fed, so close-delimited bodies complete and early ends
  // fail.
  if (c.closes) parser.finish();
  // A failed parse keeps no body; a 2xx body is whole only when done.
  const bool has_body = parser.state() == State::kDone;
  return {parser.state(), parser.status(), parser.error(), has_body ? parser.body() : ""};
}

// Whole, split in two at every byte, and one byte at a time.
void expect_same_outcome_however_split(const Case& c) {
  SCOPED_TRACE(c.name);
  // EXPECT rather than ASSERT, so the split checks still run when the whole-input parse differs.
  EXPECT_EQ(parse(c, {}), c.expected) << "whole";
  for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
    // ASSERT stops at the first mismatching cut, as one faulty path would otherwise fail again for
    // nearly every offset.
    ASSERT_EQ(parse(c, {cut}), c.expected) << "split at byte " << cut;
  }
  std::vector<size_t> every;
  // Cuts at every offset from 1 to size-1 give one-byte pieces.
  for (size_t i = 1; i < c.bytes.size(); ++i) every.push_back(i);
  EXPECT_EQ(parse(c, every), c.expected) << "byte by byte";
}

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// kOk is 17 bytes, kContinue 25 and kChunked 47; the limit cases below count on these sizes.
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(ResponseParserTest, AnswersReadTheSameHoweverTheBytesArrive) {
  // "content-LENGTH: 9" is replaced by the later 3, so the body is "abc"; the 503 case stops at
  // its head with body bytes unread; when chunked is not the last coding, the chunk framing itself
  // becomes the close-delimited body "1\r\nx".
  const Case cases[] = {
      {"length-framed body", std::string(kOk) + "Content-Length: 2\r\n\r\n{}", false,
       done(200, "{}")},
      {"bytes after the answer are ignored",
       std::string(kOk) + "Content-Length: 2\r\n\r\n{}HTTP/1.1 500 X\r\n\r\n", false,
       done(200, "{}")},
      {"empty body", std::string(kOk) + "Content-Length: 0\r\n\r\n", false, done(200)},
      {"header names in any case, later length wins",
       std::string(kOk) + "content-LENGTH: 9\r\nContent-Length:  3 \r\n\r\nabc", false,
       done(200, "abc")},
      {"interim replies before the final one",
       std::string(kContinue) + "HTTP/1.1 102 Processing\r\nX: 1\r\n\r\n" + std::string(kOk) +
           "Content-Length: 1\r\n\r\nx",
       false, done(200, "x")},
      {"line feeds without carriage returns", "HTTP/1.0 201 Created\nContent-Length: 1\n\nx", false,
       done(201, "x")},
      {"status line without a reason, leading blanks",
       "  HTTP/1.1 299\r\nContent-Length: 1\r\n\r\nx", false, done(299, "x")},
      {"lines without a colon are skipped", std::string(kOk) + "junk\r\nContent-Length: 1\r\n\r\nx",
       false, done(200, "x")},
      {"204 ends at its head", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false,
       done(204)},
      {"error status ends at its head, body unread",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\n{\"loop", false, done(503)},
      {"status 600 is an error status too", "HTTP/1.1 600 X\r\n\r\n", false, done(600)},
      {"chunks with extensions and trailers",
       std::string(kChunked) + "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n", false,
       done(200, "abc0123456789")},
      {"chunked is the last coding; hex in either case",
       std::string(kOk) + "Transfer-Encoding: gzip, Chunked\r\n\r\nb\r\nhello world\r\n0\r\n\r\n",
       false, done(200, "hello world")},
      {"chunked not last: the body runs to the end",
       std::string(kOk) + "Transfer-Encoding: chunked, gzip\r\n\r\n1\r\nx", true,
       done(200, "1\r\nx")},
      {"body to the end of the connection", std::string(kOk) + "\r\n{\"a\":1}", true,
       done(200, "{\"a\":1}")},
      {"body to the end of the connection, still open", std::string(kOk) + "\r\n{\"a\":1}", false,
       needs_more(200)},
      {"chunk-end line may hold blanks", std::string(kChunked) + "1\r\nx \t\r\n0\r\n\r\n", false,
       done(200, "x")},
      {"head not yet complete", std::string(kOk) + "Content-Length: 2\r\n", false, needs_more()},
  };
  for (const Case& c : cases) expect_same_outcome_however_split(c);
}

TEST(ResponseParserTest, BrokenAnswersFailTheSameHoweverTheBytesArrive) {
  // The TLS bytes are given with an explicit length of 7 because the literal holds a zero byte.
  // Failures after a final 2xx head keep its status 200, and a connection that closes after a
  // complete interim reply reports kEmpty, not kNotHttp.
  const Case cases[] = {
      {"not HTTP", "garbage\r\n\r\n", false, failed(ResponseError::kNotHttp)},
      {"TLS handshake", std::string("\x16\x03\x01\x00\xff\r\n", 7), false,
       failed(ResponseError::kNotHttp)},
      {"HTTP/2 status line", "HTTP/2 200 OK\r\n\r\n", false, failed(ResponseError::kNotHttp)},
      {"non-numeric status", "HTTP/1.1 abc\r\n\r\n", false, failed(ResponseError::kNotHttp)},
      {"status below 100", "HTTP/1.1 099 X\r\n\r\n", false, failed(ResponseError::kNotHttp)},
      {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", false, failed(ResponseError::kNotHttp)},
      {"blank line before the status", "\r\nHTTP/1.1 200 OK\r\n\r\n", false,
       failed(ResponseError::kNotHttp)},
      {"bad length", std::string(kOk) + "Content-Length: 1x\r\n\r\n", false,
       failed(ResponseError::kNotHttp)},
      {"bad length in an interim reply", "HTTP/1.1 100 Continue\r\nContent-Length: -1\r\n\r\n",
       false, failed(ResponseError::kNotHttp)},
      {"nothing before the end", "", true, failed(ResponseError::kEmpty)},
      {"nothing after an interim reply", std::string(kContinue), true,
       failed(ResponseError::kEmpty)},
      {"end inside the status line", "HTTP/1.1 20", true, failed(ResponseError::kNotHttp)},
      {"end inside the head", std::string(kOk) + "Content-Length: 2\r\n", true,
       failed(ResponseError::kNotHttp)},
      {"end inside a length-framed body", std::string(kOk) + "Content-Length: 5\r\n\r\nab", true,
       failed(ResponseError::kTruncated, 200)},
      {"end before the trailers end", std::string(kChunked) + "1\r\nx\r\n0\r\n", true,
       failed(ResponseError::kTruncated, 200)},
      {"chunk size not hexadecimal", std::string(kChunked) + "zz\r\n", false,
       failed(ResponseError::kBadChunk, 200)},
      {"chunk size of 16 digits", std::string(kChunked) + "0000000000000001\r\nx\r\n0\r\n\r\n",
       false, failed(ResponseError::kBadChunk, 200)},
      {"empty chunk size", std::string(kChunked) + ";x\r\n", false,
       failed(ResponseError::kBadChunk, 200)},
      {"chunk data longer than announced", std::string(kChunked) + "1\r\nxy\r\n0\r\n\r\n", false,
       failed(ResponseError::kBadChunk, 200)},
  };
  for (const Case& c : cases) expect_same_outcome_however_split(c);
}

// Small limits, so that every edge can be fed split at every byte.
constexpr ResponseLimits kTight{
    .max_head_bytes = 64, .max_line_bytes = 8, .max_body_bytes = 16, .max_total_bytes = 160};

// A final head of exactly `size` bytes (at least 43) announcing an empty body.
std::string head_of_size(size_t size) {
  // The fixed parts are 17 + 19 + 3 + 4 = 43 bytes, so head_of_size(64) pads with 21 'a's and
  // head_of_size(65) with 22.
  return std::string(kOk) + "Content-Length: 0\r\nX: " + std::string(size - 43, 'a') + "\r\n\r\n";
}

TEST(ResponseParserTest, EveryLimitHoldsAtItsByteHoweverTheBytesArrive) {
  // Worked sizes: two 25-byte interim heads plus a 19-byte final head make 69 > 64; after the
  // 47-byte head, 6-byte trailers cross 64 at the third; "budget exact" is 17 + 19 + 2 + 4 = 42
  // bytes; twelve 11-byte chunk units after the 47-byte head make 179 > 160 while the body is only
  // 12 bytes; in the last case a 19-byte head leaves 16 of 35 budget bytes, equal to the body
  // room, and the tie goes to the budget.
  const Case cases[] = {
      {"head at the limit", head_of_size(64), false, done(200), kTight},
      {"head one byte over", head_of_size(65), false, failed(ResponseError::kHeadTooLarge), kTight},
      {"head over the limit before its line ends", std::string(kOk) + "X: " + std::string(60, 'a'),
       false, failed(ResponseError::kHeadTooLarge), kTight},
      {"interim replies count toward the head limit",
       std::string(kContinue) + std::string(kContinue) + "HTTP/1.1 200 OK\r\n\r\n", true,
       failed(ResponseError::kHeadTooLarge), kTight},
      {"trailers count toward the head limit",
       std::string(kChunked) + "1\r\nx\r\n0\r\n" + repeat("T: 1\r\n", 4) + "\r\n",
       false,
       failed(ResponseError::kHeadTooLarge, 200),
       {.max_head_bytes = 64, .max_line_bytes = 8, .max_body_bytes = 16, .max_total_bytes = 160}},
      {"chunk line at the limit",
       std::string(kChunked) + "1;abcde\r\nx\r\n0\r\n\r\n",
       false,
       done(200, "x"),
       {.max_head_bytes = 200, .max_line_bytes = 8}},
      {"chunk line one byte over",
       std::string(kChunked) + "1;abcdef\r\nx\r\n0\r\n\r\n",
       false,
       failed(ResponseError::kLineTooLong, 200),
       {.max_head_bytes = 200, .max_line_bytes = 8}},
      {"chunk line over the limit before it ends",
       std::string(kChunked) + "1;abcdefghij",
       false,
       failed(ResponseError::kLineTooLong, 200),
       {.max_head_bytes = 200, .max_line_bytes = 8}},
      {"chunk-end line over the limit",
       std::string(kChunked) + "1\r\nx         ",
       false,
       failed(ResponseError::kLineTooLong, 200),
       {.max_head_bytes = 200, .max_line_bytes = 8}},
      {"announced body at the limit",
       std::string(kOk) + "Content-Length: 16\r\n\r\n" + std::string(16, 'b'),
       false,
       done(200, std::string(16, 'b')),
       {.max_body_bytes = 16}},
      {"announced body one byte over",
       std::string(kOk) + "Content-Length: 17\r\n\r\n",
       false,
       failed(ResponseError::kBodyTooLarge, 200),
       {.max_body_bytes = 16}},
      {"chunks adding up to one byte over",
       std::string(kChunked) + "8\r\n12345678\r\n9\r\n123456789\r\n0\r\n\r\n",
       false,
       failed(ResponseError::kBodyTooLarge, 200),
       {.max_body_bytes = 16}},
      {"body to the end at the limit",
       std::string(kOk) + "\r\n" + std::string(16, 'c'),
       true,
       done(200, std::string(16, 'c')),
       {.max_body_bytes = 16}},
      {"body to the end one byte over",
       std::string(kOk) + "\r\n" + std::string(17, 'c'),
       true,
       failed(ResponseError::kBodyTooLarge, 200),
       {.max_body_bytes = 16}},
      {"budget exact",
       std::string(kOk) + "Content-Length: 4\r\n\r\nabcd",
       false,
       done(200, "abcd"),
       {.max_total_bytes = 42}},
      {"budget one byte short",
       std::string(kOk) + "Content-Length: 4\r\n\r\nabcd",
       false,
       failed(ResponseError::kOverBudget, 200),
       {.max_total_bytes = 41}},
      {"chunk framing floods the budget",
       std::string(kChunked) + repeat("1;abcd\r\nx\r\n", 12) + "0\r\n\r\n",
       false,
       failed(ResponseError::kOverBudget, 200),
       {.max_head_bytes = 64, .max_line_bytes = 8, .max_body_bytes = 16, .max_total_bytes = 160}},
      {"budget and body limit crossed by one byte: budget first",
       std::string(kOk) + "\r\n" + std::string(17, 'c'),
       true,
       failed(ResponseError::kOverBudget, 200),
       {.max_body_bytes = 16, .max_total_bytes = 35}},
  };
  for (const Case& c : cases) expect_same_outcome_however_split(c);
}

// The sizes that used to depend on how the bytes arrived, with the real
// limits: whole, byte by byte, and in 300 random splits.
TEST(ResponseParserTest, DefaultLimitsHoldWhateverTheSplit) {
  const size_t kib = 1024;
  // head_of_size(100 * kib) is exactly the 102400-byte head limit; 4200 interim replies of 25
  // bytes make 105000, and 8000 trailer lines of 14 make 112000; "1;" plus 4093 'e' plus '\r' is a
  // 4096-byte line; 1024 chunks of 0x400 give exactly the 1 MiB body limit; 600 units of 4007
  // bytes overrun the 2199552-byte budget though the body is only 600 bytes.
  const Case cases[] = {
      {"header block of exactly 100 KiB", head_of_size(100 * kib), false, done(200)},
      {"header block of 101 KiB", head_of_size(101 * kib), false,
       failed(ResponseError::kHeadTooLarge)},
      {"interim flood past 100 KiB", repeat(kContinue, 4200), false,
       failed(ResponseError::kHeadTooLarge)},
      {"trailer flood past 100 KiB",
       std::string(kChunked) + "1\r\nx\r\n0\r\n" + repeat("X-Trailer: 1\r\n", 8000), false,
       failed(ResponseError::kHeadTooLarge, 200)},
      {"chunk-size line of 4096 bytes",
       std::string(kChunked) + "1;" + std::string(4093, 'e') + "\r\nx\r\n0\r\n\r\n", false,
       done(200, "x")},
      {"chunk-size line of 5000 bytes",
       std::string(kChunked) + "1;" + std::string(4998, 'e') + "\r\nx\r\n0\r\n\r\n", false,
       failed(ResponseError::kLineTooLong, 200)},
      {"1 MiB in 1 KiB chunks",
       std::string(kChunked) + repeat("400\r\n" + std::string(kib, 'z') + "\r\n", kib) +
           "0\r\n\r\n",
       false, done(200, std::string(kib * kib, 'z'))},
      {"chunk extensions flood the budget",
       std::string(kChunked) + repeat("1;" + std::string(4000, 'e') + "\r\nx\r\n", 600), false,
       failed(ResponseError::kOverBudget, 200)},
  };
  // A fixed seed gives the same splits on every run, so a failing round can be reproduced.
  std::mt19937_64 random(17);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c, {}), c.expected) << "whole";
    std::vector<size_t> every;
    for (size_t i = 1; i < c.bytes.size(); ++i) every.push_back(i);
    EXPECT_EQ(parse(c, every), c.expected) << "byte by byte";
    for (int round = 0; round < 300; ++round) {
      std::vector<size_t> cuts;
      for (size_t at = 0;;) {
        // Pieces are 1 to 9000 bytes long; the bytes after the last cut form the final piece.
        at += 1 + random() % 9000;
        if (at >= c.bytes.size()) break;
        cuts.push_back(at);
      }
      ASSERT_EQ(parse(c, cuts), c.expected) << "random split, round " << round;
    }
  }
}

TEST(ResponseParserTest, HeadIsReportedBeforeTheBodyArrives) {
  ResponseParser parser;
  // The first feed ends inside a header name after a complete interim reply, so the final head is
  // not yet complete.
  EXPECT_EQ(parser.feed("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Len"),
            State::kNeedMore);
  EXPECT_FALSE(parser.head_complete());
  // The end of the head arrives together with "ab", the first half of the 4-byte body.
  EXPECT_EQ(parser.feed("gth: 4\r\n\r\nab"), State::kNeedMore);
  EXPECT_TRUE(parser.head_complete());
  EXPECT_EQ(parser.status(), 200);
  // Only "cd" is needed to finish the body; "ef" is ignored.
  EXPECT_EQ(parser.feed("cdef"), State::kDone);
  EXPECT_EQ(parser.take_body(), "abcd");
  // Done stays done, whatever follows.
  EXPECT_EQ(parser.finish(), State::kDone);
}

}  // namespace
}  // namespace tarnwick_observation::internal
