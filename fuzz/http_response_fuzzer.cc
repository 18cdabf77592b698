// Fuzzes the parser of the sidecar's HTTP answer, the one parser that reads
// bytes from another process on every call. Beyond not crashing, the
// outcome (state, status, error, body) must not depend on how the bytes
// arrive: whole, in random pieces, or one byte at a time.
//
// Input: a mode byte (bit 0: tiny limits, so that every limit is reached;
// bit 1: the connection ends after the bytes), a seed byte for the random
// split, then the bytes received.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "observation/response_parser.h"

namespace {

using tarnwick_observation::internal::ResponseError;
using tarnwick_observation::internal::ResponseLimits;
using tarnwick_observation::internal::ResponseParser;

constexpr ResponseLimits kTiny{
    .max_head_bytes = 96, .max_line_bytes = 12, .max_body_bytes = 32, .max_total_bytes = 256};

struct Outcome {
  ResponseParser::State state;
  long status;
  ResponseError error;
  std::string body;
  bool operator==(const Outcome&) const = default;
};

// Feeds `bytes` in pieces of 1 to `max_piece` bytes drawn from `random`, or
// whole when `max_piece` is 0.
Outcome parse(std::string_view bytes, const ResponseLimits& limits, bool closes,
              std::minstd_rand* random, size_t max_piece) {
  ResponseParser parser(limits);
  while (!bytes.empty()) {
    const size_t n = max_piece == 0 ? bytes.size() : 1 + (*random)() % max_piece;
    parser.feed(bytes.substr(0, n));
    bytes.remove_prefix(std::min(n, bytes.size()));
  }
  if (closes) parser.finish();
  const bool done = parser.state() == ResponseParser::State::kDone;
  // A body is only promised once the answer is done.
  return {parser.state(), parser.status(), parser.error(), done ? parser.body() : ""};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 16)) return 0;
  const uint8_t mode = data[0];
  std::minstd_rand random(data[1] + 1u);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const ResponseLimits limits = (mode & 1) != 0 ? kTiny : ResponseLimits{};
  const bool closes = (mode & 2) != 0;

  const Outcome whole = parse(bytes, limits, closes, &random, 0);
  if (whole.body.size() > limits.max_body_bytes) std::abort();
  if (!(parse(bytes, limits, closes, &random, 1 + data[1] % 64) == whole)) std::abort();
  if (!(parse(bytes, limits, closes, &random, 1) == whole)) std::abort();
  return 0;
}
