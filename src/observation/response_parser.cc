/*
 * Parses one HTTP/1.x response incrementally, keeping all progress in members between calls. feed
 * hands each piece either to take_line_bytes, which collects status, header, chunk-size, chunk-end
 * and trailer lines in line_, or to take_body_bytes, which copies length-framed, chunk or
 * close-delimited body bytes into body_; in_line picks the taker from phase_. Each complete line
 * goes to end_line, which dispatches by phase_ to status_line, header_line, end_head or
 * chunk_size_line. Every limit is checked against running counts before bytes are kept, so a limit
 * trips at the same byte whatever the split. Every path ends in fail or done, which stop further
 * consumption.
 */
#include "observation/response_parser.h"

#include <algorithm>
#include <optional>

namespace tarnwick_observation::internal {

namespace {

// ASCII-only and locale-independent, so header names and hex digits compare the same under any C
// locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// The trailing '\r' is stripped so CRLF and bare LF lines read alike; a leading '\r' is kept, so a
// line of just "\r" still trims to empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The 19-digit cap keeps every value below 10^19, under the uint64_t maximum of about 1.8×10^19,
// so the accumulation cannot wrap; a 20-digit Content-Length is rejected as not HTTP.
std::optional<uint64_t> parse_decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// At most 15 hexadecimal digits, so that the value fits easily.
std::optional<uint64_t> parse_hex(std::string_view s) {
  // Fifteen digits hold at most 60 bits; "0000000000000001" has 16 digits and is rejected even
  // though its value is 1.
  if (s.empty() || s.size() > 15) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    const char l = lower(c);
    if (l >= '0' && l <= '9') {
      value = value * 16 + static_cast<uint64_t>(l - '0');
    } else if (l >= 'a' && l <= 'f') {
      value = value * 16 + static_cast<uint64_t>(l - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

std::string_view describe(ResponseError error) {
  switch (error) {
    case ResponseError::kNone: return "No error";
    case ResponseError::kNotHttp: return "Weird server reply";
    case ResponseError::kEmpty: return "Empty reply from server";
    case ResponseError::kHeadTooLarge: return "Response headers too large";
    case ResponseError::kBodyTooLarge: return "Response body too large";
    case ResponseError::kLineTooLong: return "Chunk framing line too long";
    case ResponseError::kBadChunk: return "Malformed chunked body";
    case ResponseError::kTruncated: return "Response cut short";
    case ResponseError::kOverBudget: return "Response too large";
  }
  // Reached only for a value matching no enumerator, such as one cast from an integer.
  return "Unknown error";
}

ResponseParser::ResponseParser(ResponseLimits limits) : limits_(limits) {}

ResponseParser::State ResponseParser::feed(std::string_view bytes) {
  // Each taker returns how many bytes it consumed; after a failure it reports the whole piece it
  // was offered, and the loop ends because the state has left kNeedMore.
  while (!bytes.empty() && state_ == State::kNeedMore) {
    bytes.remove_prefix(in_line() ? take_line_bytes(bytes) : take_body_bytes(bytes));
  }
  return state_;
}

ResponseParser::State ResponseParser::finish() {
  if (state_ != State::kNeedMore) return state_;
  // A close-delimited body has no other end, so the connection ending completes it.
  if (phase_ == Phase::kCloseBody) {
    done();
  } else if (phase_ == Phase::kStatusLine && line_.empty()) {
    fail(ResponseError::kEmpty);
  } else {
    fail(in_head() ? ResponseError::kNotHttp : ResponseError::kTruncated);
  }
  return state_;
}

// Takes bytes up to and including the next line feed. The limits are those
// of a byte-by-byte reader: the first byte that would cross one fails the
// parse, checked in the order budget, head, line.
size_t ResponseParser::take_line_bytes(std::string_view bytes) {
  const size_t newline = bytes.find('\n');
  const size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
  const size_t text = newline == std::string_view::npos ? take : newline;
  const bool counts_as_head = in_head() || phase_ == Phase::kTrailer;

  // The index of the first byte crossing each limit, `take` when none does.
  const size_t over_budget = std::min(take, limits_.max_total_bytes - total_);
  const size_t over_head =
      counts_as_head ? std::min(take, limits_.max_head_bytes - head_bytes_) : take;
  size_t over_line = take;
  // Header lines are bounded only by the head limit; the line limit counts the text before the
  // line feed, '\r' included. With max_line_bytes 8, "1;abcde\r\n" fits and "1;abcdef\r\n" fails.
  if (!in_head() && limits_.max_line_bytes - line_.size() < text) {
    over_line = limits_.max_line_bytes - line_.size();
  }
  const size_t first = std::min({over_budget, over_head, over_line});
  if (first < take) {
    // Ties go to the budget, then the head limit, the order a byte-by-byte reader would check them
    // in.
    if (first == over_budget) {
      fail(ResponseError::kOverBudget);
    } else if (first == over_head) {
      fail(ResponseError::kHeadTooLarge);
    } else {
      fail(ResponseError::kLineTooLong);
    }
    // The whole piece counts as consumed; nothing after a failure is examined.
    return take;
  }
  line_.append(bytes.data(), text);
  total_ += take;
  if (counts_as_head) head_bytes_ += take;
  if (newline != std::string_view::npos) end_line();
  return take;
}

size_t ResponseParser::take_body_bytes(std::string_view bytes) {
  const bool to_close = phase_ == Phase::kCloseBody;
  // Length and chunk bodies take at most body_left_, leaving the rest of the piece for the framing
  // that follows.
  const size_t want =
      to_close ? bytes.size() : static_cast<size_t>(std::min<uint64_t>(bytes.size(), body_left_));
  const size_t budget = limits_.max_total_bytes - total_;
  // Announced sizes were checked against max_body_bytes in end_head and chunk_size_line, so only a
  // close-delimited body needs a room check here.
  const size_t room = to_close ? limits_.max_body_bytes - body_.size() : want;
  const size_t take = std::min({want, budget, room});
  if (take < want) {
    // The budget wins a tie: with 16 bytes of budget and 16 of room, a 17-byte piece fails as
    // kOverBudget.
    fail(take == budget ? ResponseError::kOverBudget : ResponseError::kBodyTooLarge);
    return want;
  }
  body_.append(bytes.data(), take);
  total_ += take;
  if (!to_close) {
    body_left_ -= take;
    if (body_left_ == 0) {
      if (phase_ == Phase::kLengthBody) {
        done();
      } else {
        // The chunk's data is complete; its closing line ending is read next as a line.
        phase_ = Phase::kChunkEnd;
      }
    }
  }
  return take;
}

void ResponseParser::end_line() {
  const std::string_view line = line_;
  switch (phase_) {
    case Phase::kStatusLine: status_line(line); break;
    case Phase::kHeaderLine:
      // A bare LF gives an empty line and a CRLF gives "\r"; both end the head.
      if (line.empty() || line == "\r") {
        end_head();
      } else {
        header_line(line);
      }
      break;
    case Phase::kChunkSize: chunk_size_line(line); break;
    case Phase::kChunkEnd:
      if (!trim(line).empty()) {
        fail(ResponseError::kBadChunk);
      } else {
        phase_ = Phase::kChunkSize;
      }
      break;
    case Phase::kTrailer:
      // Non-blank trailer lines are discarded; they count only against the head and line limits.
      if (trim(line).empty()) done();
      break;
    default: break;
  }
  line_.clear();
}

// "HTTP/1.1 200 OK", "HTTP/1.0 503": a three-digit code of at least 100,
// then the end of the line or a space.
void ResponseParser::status_line(std::string_view line) {
  // "HTTP/1.1 200" is the shortest accepted form at 12 bytes, with the code at offsets 9 to 11. No
  // upper bound applies: 600 passes and is then treated as an error status.
  line = trim(line);
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[7] < '0' || line[7] > '9' ||
      line[8] != ' ') {
    return fail(ResponseError::kNotHttp);
  }
  const std::optional<uint64_t> code = parse_decimal(line.substr(9, 3));
  if (!code || *code < 100 || (line.size() > 12 && line[12] != ' ')) {
    return fail(ResponseError::kNotHttp);
  }
  reply_status_ = static_cast<long>(*code);
  // Framing headers of an interim reply must not carry over into the reply that follows.
  chunked_ = false;
  has_length_ = false;
  phase_ = Phase::kHeaderLine;
}

// Lines without a colon are skipped; a later framing header replaces an
// earlier one.
void ResponseParser::header_line(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  if (equal_ci(name, "content-length")) {
    const std::optional<uint64_t> length = parse_decimal(value);
    // A bad Content-Length fails even in an interim reply, whose body is never read.
    if (!length) return fail(ResponseError::kNotHttp);
    has_length_ = true;
    length_ = *length;
  } else if (equal_ci(name, "transfer-encoding")) {
    // Only the last coding counts: "gzip, chunked" is chunked, while "chunked, gzip" is not and
    // the body then runs to the end of the connection.
    const size_t comma = value.rfind(',');
    chunked_ = equal_ci(trim(comma == std::string_view::npos ? value : value.substr(comma + 1)),
                        "chunked");
  }
}

void ResponseParser::end_head() {
  // status_line admits only codes of 100 or more, so this branch covers 100-199.
  if (reply_status_ < 200) {
    phase_ = Phase::kStatusLine;  // an interim reply; the final one follows
    return;
  }
  status_ = reply_status_;
  if (status_ > 299 || status_ == 204) return done();
  // Chunked framing takes precedence over a Content-Length in the same head.
  if (chunked_) {
    phase_ = Phase::kChunkSize;
  } else if (has_length_) {
    // Rejected before any body byte arrives, which also bounds the reserve below by
    // max_body_bytes.
    if (length_ > limits_.max_body_bytes) return fail(ResponseError::kBodyTooLarge);
    if (length_ == 0) return done();
    body_.reserve(static_cast<size_t>(length_));
    body_left_ = length_;
    phase_ = Phase::kLengthBody;
  } else {
    phase_ = Phase::kCloseBody;
  }
}

// "1a", "1a;name=value": the size in hexadecimal, extensions ignored.
void ResponseParser::chunk_size_line(std::string_view line) {
  line = trim(line);
  const std::optional<uint64_t> size = parse_hex(line.substr(0, line.find_first_of("; \t")));
  if (!size) return fail(ResponseError::kBadChunk);
  if (*size == 0) {
    phase_ = Phase::kTrailer;
    return;
  }
  // body_.size() never exceeds max_body_bytes, so this cannot wrap; chunks of 8 and 9 bytes under
  // a 16-byte limit fail at the second size line, before its data.
  if (*size > limits_.max_body_bytes - body_.size()) return fail(ResponseError::kBodyTooLarge);
  body_left_ = *size;
  phase_ = Phase::kChunkData;
}

// Leaving kNeedMore ends feed's loop and makes finish return at once; done does the same.
void ResponseParser::fail(ResponseError error) {
  state_ = State::kFailed;
  error_ = error;
  phase_ = Phase::kEnd;
}

void ResponseParser::done() {
  state_ = State::kDone;
  phase_ = Phase::kEnd;
}

}  // namespace tarnwick_observation::internal
