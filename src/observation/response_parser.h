// File: response_parser.h
//
// An incremental parser of the sidecar's HTTP/1.x answer: bytes in, state
// out, no I/O. It reads the interim 1xx replies and the final one, and for a
// 2xx answer the body framed by a length, by chunks or by the end of the
// connection; a final status outside 200-299 (and 204) ends the answer at its
// head, as its body is never read.
//
//   ResponseParser parser;
//   parser.feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");  // kNeedMore, head done
//   parser.feed("{}");                                            // kDone, body "{}"
//
// Every limit is checked on every byte, so the same bytes give the same
// outcome however they are split between calls: the head of every reply
// and the trailers together, each chunk-framing line, the body, and one
// budget for all bytes of the exchange. Never throws except std::bad_alloc.

#ifndef TARNWICK_OBSERVATION_RESPONSE_PARSER_H_
#define TARNWICK_OBSERVATION_RESPONSE_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick_observation::internal {

struct ResponseLimits {
  // The header blocks of all replies, interim ones included, and the
  // trailers of a chunked body, line endings included.
  size_t max_head_bytes = 100 * 1024;
  // One chunk-size, chunk-end or trailer line, without its line feed.
  size_t max_line_bytes = 4096;
  // The body without its chunk framing.
  size_t max_body_bytes = size_t{1} << 20;
  // Every byte of the exchange up to the end of the answer.
  size_t max_total_bytes = 100 * 1024 + (size_t{2} << 20);
};

enum class ResponseError : uint8_t {
  kNone,
  kNotHttp,       // a head that is not an HTTP/1.x status line and header lines
  kEmpty,         // the connection ended before the first byte of a reply
  kHeadTooLarge,  // over max_head_bytes
  kBodyTooLarge,  // over max_body_bytes, announced or received
  kLineTooLong,   // a chunk-framing or trailer line over max_line_bytes
  kBadChunk,      // chunk framing that cannot be read
  kTruncated,     // the connection ended inside the body or its framing
  kOverBudget,    // over max_total_bytes
};

// A short English description, e.g. "Weird server reply".
std::string_view describe(ResponseError error);

class ResponseParser {
 public:
  enum class State : uint8_t { kNeedMore, kDone, kFailed };

  explicit ResponseParser(ResponseLimits limits = {});

  // Takes the next bytes received. Bytes after the end of the answer, or
  // after a failure, are ignored.
  State feed(std::string_view bytes);
  // The connection ended: completes a body that runs to the end of the
  // connection; anywhere else before the end of the answer it fails.
  State finish();

  State state() const { return state_; }
  // The final head has been read: its status is known.
  bool head_complete() const { return status_ != 0; }
  // The final (non-1xx) status once the head is complete, else 0.
  long status() const { return status_; }
  ResponseError error() const { return error_; }
  // The body of a 2xx answer, whole once the state is kDone.
  const std::string& body() const { return body_; }
  std::string take_body() { return std::move(body_); }

 private:
  enum class Phase : uint8_t {
    kStatusLine,  // first line of a reply
    kHeaderLine,  // up to the blank line ending the head
    kLengthBody,  // body_left_ more bytes
    kCloseBody,   // up to the end of the connection
    kChunkSize,   // a chunk-size line
    kChunkData,   // body_left_ bytes of a chunk
    kChunkEnd,    // the line ending a chunk's data, blank
    kTrailer,     // trailer lines up to a blank one
    kEnd,
  };

  bool in_head() const { return phase_ == Phase::kStatusLine || phase_ == Phase::kHeaderLine; }
  bool in_line() const {
    return phase_ != Phase::kLengthBody && phase_ != Phase::kCloseBody &&
           phase_ != Phase::kChunkData;
  }
  size_t take_line_bytes(std::string_view bytes);
  size_t take_body_bytes(std::string_view bytes);
  void end_line();
  void status_line(std::string_view line);
  void header_line(std::string_view line);
  void end_head();
  void chunk_size_line(std::string_view line);
  void fail(ResponseError error);
  void done();

  ResponseLimits limits_;
  State state_ = State::kNeedMore;
  Phase phase_ = Phase::kStatusLine;
  ResponseError error_ = ResponseError::kNone;
  size_t total_ = 0;       // bytes taken so far
  size_t head_bytes_ = 0;  // bytes of heads and trailers so far
  std::string line_;       // the line being read, without its line feed
  // The reply being read.
  long reply_status_ = 0;
  bool chunked_ = false;
  bool has_length_ = false;
  uint64_t length_ = 0;
  // The final reply.
  long status_ = 0;
  uint64_t body_left_ = 0;
  std::string body_;
};

}  // namespace tarnwick_observation::internal

#endif  // TARNWICK_OBSERVATION_RESPONSE_PARSER_H_
