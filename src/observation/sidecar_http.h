// File: sidecar_http.h
//
// The semantic detector's HTTP client: one POST of a JSON body to
// /analyze at a numeric IPv4 or IPv6 address, over a fresh connection closed
// when the exchange ends. Names are never resolved. One time bound covers
// connecting, sending and the response headers, a separate one the body;
// both are checked before every read, whether or not data is waiting. The
// answer is read by a ResponseParser, whose byte limits bound the memory an
// exchange can take. When the sidecar answers before it has read the whole
// request, that answer is read and classified like any other. Never throws;
// safe to use from several threads at once, as nothing is shared between
// calls.

#ifndef TARNWICK_OBSERVATION_SIDECAR_HTTP_H_
#define TARNWICK_OBSERVATION_SIDECAR_HTTP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick_observation::internal {

// A larger 2xx body is unreadable; reading stops as soon as the body is
// known to exceed it.
inline constexpr size_t kMaxSidecarBodyBytes = size_t{1} << 20;

// The path every request is sent to.
inline constexpr std::string_view kSidecarTarget = "/analyze";

// No response: an address that is not numeric, no connection, failure or
// timeout before the response headers ended, or a reply that is not HTTP.
struct Unreachable {
  std::string description;
};
// A final status outside 200-299; the body is not read.
struct ErrorStatus {
  long code = 0;
};
// A 2xx answer whose body was cut short, too large or too slow.
struct Unreadable {};
// A 2xx answer and its whole body.
struct Answer {
  std::string body;
};
using Exchange = std::variant<Unreachable, ErrorStatus, Unreadable, Answer>;

// "http://127.0.0.1:8081", "http://[::1]:8081": the base URL of `host` and
// `port`, as log messages show it.
std::string endpoint_text(std::string_view host, uint16_t port);

// Sends `body` as "content-type: application/json" with "accept: */*" to
// kSidecarTarget at `host` (a numeric address) and `port`, and reads the
// answer, waiting at most `timeout_ms` for the response headers and at most
// `timeout_ms` again for the body.
Exchange post_json(std::string_view host, uint16_t port, std::string_view body,
                   uint64_t timeout_ms);

}  // namespace tarnwick_observation::internal

#endif  // TARNWICK_OBSERVATION_SIDECAR_HTTP_H_
