// The semantic detector's sidecar attempt, next to a raw-socket baseline
// doing the same exchange in the same program: build the request body,
// connect to the sidecar, send the same POST, read the answer, close.
//
//   ClosedPort   nothing listens: the attempt ends with a refused connect
//   LiveSidecar  the test sidecar on a thread of this program answers
//                {"loop_detected":false} and closes after the client does
//
// Both use a free port of 127.0.0.1, so they run whatever holds the
// sidecar's fixed port.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "bench_data.h"
#include "observation/event.h"
#include "observation/semantic.h"
#include "observation/test_sidecar.h"
#include "support/json.h"

namespace {

using tarnwick_observation::SemanticDetector;
using tarnwick_observation::SemanticSidecarClient;
using tarnwick_observation::SidecarSettings;
using tarnwick_observation::ToolCallEvent;
using tarnwick_observation::testing::TestSidecar;

constexpr std::string_view kAnswer = "{\"loop_detected\":false}";

sockaddr_in address_of(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

ToolCallEvent sample_event() {
  auto args = tarnwick_support::parse_json(tarnwick_bench::argument_text(160));
  return ToolCallEvent::started("run-1", 7, "search",
                                args ? std::move(*args) : tarnwick_support::JsonValue());
}

// A port of 127.0.0.1 where nothing listens: one that was free a moment ago.
uint16_t closed_port() {
  TestSidecar probe;
  return probe.port();
}

// A sidecar answering every request with kAnswer.
void answer_always(TestSidecar& sidecar) {
  sidecar.always(tarnwick_observation::testing::answer(200, std::string(kAnswer), "OK"));
}

// Reads from `fd` until the header block and `Content-Length` bytes of body
// have arrived (or the peer closes); returns what was read, or nothing on an
// error.
std::optional<std::string> read_message(int fd) {
  std::string in;
  char buffer[4096];
  size_t needed = std::string::npos;
  for (;;) {
    if (needed == std::string::npos) {
      const size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        constexpr std::string_view kLength = "content-length:";
        for (size_t at = 0; at < end;) {
          const size_t eol = in.find("\r\n", at);
          std::string line = in.substr(at, eol - at);
          for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (line.starts_with(kLength)) length = std::stoul(line.substr(kLength.size()));
          at = eol + 2;
        }
        needed = end + 4 + length;
      }
    }
    if (needed != std::string::npos && in.size() >= needed) return in;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return in;
    in.append(buffer, static_cast<size_t>(n));
  }
}

// The request the detector sends.
std::string raw_request(const std::string& body, uint16_t port) {
  std::string request =
      "POST /analyze HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  request += "content-type: application/json\r\naccept: */*\r\ncontent-length: ";
  request += std::to_string(body.size());
  request += "\r\n\r\n";
  request += body;
  return request;
}

// The baseline: the same exchange on a plain socket. Returns whether the
// answer reported a loop; nothing when there was no answer.
std::optional<bool> raw_exchange(const ToolCallEvent& event, uint16_t port) {
  const std::string request = raw_request(tarnwick_observation::sidecar_request_body(event), port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr = address_of(port);
  std::optional<bool> loop;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    if (auto answer = read_message(fd)) {
      const size_t body = answer->find("\r\n\r\n");
      if (answer->starts_with("HTTP/1.1 2") && body != std::string::npos) {
        auto json = tarnwick_support::parse_json(std::string_view(*answer).substr(body + 4));
        if (json) {
          const auto* object = json->if_object();
          const auto* member = object ? object->find("loop_detected") : nullptr;
          loop = member != nullptr && member->is_bool() && member->as_bool();
        }
      }
    }
  }
  ::close(fd);
  return loop;
}

void BM_SemanticDetect_ClosedPort(benchmark::State& state) {
  SemanticDetector detector{SemanticSidecarClient{SidecarSettings{"127.0.0.1", closed_port()}}};
  const ToolCallEvent event = sample_event();
  for (auto _ : state) benchmark::DoNotOptimize(detector.detect(event, {}));
  if (!detector.client().shadow_metrics().active) state.SkipWithError("shadow mode not entered");
}
BENCHMARK(BM_SemanticDetect_ClosedPort)->MinTime(0.5)->UseRealTime();

void BM_RawSocket_ClosedPort(benchmark::State& state) {
  const uint16_t port = closed_port();
  const ToolCallEvent event = sample_event();
  for (auto _ : state) benchmark::DoNotOptimize(raw_exchange(event, port));
}
BENCHMARK(BM_RawSocket_ClosedPort)->MinTime(0.5)->UseRealTime();

void BM_SemanticDetect_LiveSidecar(benchmark::State& state) {
  TestSidecar sidecar;
  if (!sidecar.listening()) {
    state.SkipWithError(sidecar.bind_failure().c_str());
    return;
  }
  answer_always(sidecar);
  SemanticDetector detector{SemanticSidecarClient{sidecar.settings()}};
  const ToolCallEvent event = sample_event();
  for (auto _ : state) benchmark::DoNotOptimize(detector.detect(event, {}));
  if (detector.client().shadow_metrics().failed_calls != 0) {
    state.SkipWithError("the sidecar did not answer every call");
  }
}
BENCHMARK(BM_SemanticDetect_LiveSidecar)->MinTime(0.5)->UseRealTime();

void BM_RawSocket_LiveSidecar(benchmark::State& state) {
  TestSidecar sidecar;
  if (!sidecar.listening()) {
    state.SkipWithError(sidecar.bind_failure().c_str());
    return;
  }
  answer_always(sidecar);
  const ToolCallEvent event = sample_event();
  benchmark::IterationCount answered = 0;
  for (auto _ : state) answered += raw_exchange(event, sidecar.port()).has_value();
  if (answered != state.iterations()) state.SkipWithError("the sidecar did not answer every call");
}
BENCHMARK(BM_RawSocket_LiveSidecar)->MinTime(0.5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
