// Hostile sidecars: servers that never answer, trickle, flood (bodies,
// headers, interim replies, trailers, chunk framing), reset, speak garbage,
// answer HTTP/1.0 without a length, or answer before reading the request.
// Every call must end within the client's time bounds (500 ms for the
// headers, 500 ms again for the body) and a few MiB of memory, report
// nothing, move the shadow state exactly as the failure class says
// (unreachable: enter shadow mode; unreadable 2xx body: no change;
// well-formed answer: leave it) and leave no socket behind.

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "observation/semantic.h"
#include "observation/test_sidecar.h"
#include "support/json.h"
#include "support/log.h"
#include "support/peak_memory_test_util.h"

namespace tarnwick_observation {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarnwick_support::testing::peak_rss_kib;
using testing::Reply;
using testing::reset;
using testing::send_all;
using testing::TestSidecar;
using testing::until_client_leaves;

// What one call may cost at most: the header wait plus the body wait, and
// a margin for scheduling on a loaded machine or a sanitized build.
constexpr auto kCallBound = 500ms + 500ms + 1000ms;
// How much one call may raise the process's peak memory: the largest body
// (1 MiB) and the read buffer, with room for sanitizer bookkeeping.
constexpr long kPeakGrowthBoundKiB = 24 * 1024;

int open_descriptors() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n;
}

// How a fault moves the shadow state.
enum class Effect {
  kUnreachable,  // enters shadow mode; failed_calls + 1
  kUnreadable,   // no change
  kAnswer,       // a well-formed answer: leaves shadow mode, counters 0
};

struct FaultCase {
  const char* name;
  Reply reply;
  Effect effect;
};

// Readable form for failure messages.
std::string describe(const SidecarShadowMetrics& m) {
  return std::string(m.active ? "shadow" : "normal") + ", failed_calls " +
         std::to_string(m.failed_calls) + ", would_have_caught " +
         std::to_string(m.would_have_caught);
}

SidecarShadowMetrics expected_after(SidecarShadowMetrics before, Effect effect) {
  switch (effect) {
    case Effect::kUnreachable:
      before.failed_calls += 1;
      before.active = true;
      return before;
    case Effect::kUnreadable: return before;
    case Effect::kAnswer: return SidecarShadowMetrics{};
  }
  return before;
}

Reply head_then(std::string head, Reply rest) {
  return [head = std::move(head), rest = std::move(rest)](int fd, std::stop_token stop) {
    if (send_all(fd, head)) rest(fd, stop);
  };
}

// Sends `prefix`, then `unit` over and over in writes of about 64 KiB, up
// to 100 MiB in all or until the client stops reading.
Reply flood(std::string prefix, std::string_view unit) {
  std::string block;
  while (block.size() < 64 * 1024) block += unit;
  return [prefix = std::move(prefix), block = std::move(block)](int fd, std::stop_token stop) {
    if (!send_all(fd, prefix)) return;
    for (size_t sent = prefix.size(); sent < (size_t{100} << 20); sent += block.size()) {
      if (stop.stop_requested() || !send_all(fd, block)) return;
    }
  };
}

// Sends `body` a byte every `interval`.
Reply trickle(std::string body, std::chrono::milliseconds interval) {
  return [body = std::move(body), interval](int fd, std::stop_token stop) {
    for (char c : body) {
      if (stop.stop_requested() || !send_all(fd, std::string_view(&c, 1))) return;
      std::this_thread::sleep_for(interval);
    }
  };
}

void hold(int fd, std::stop_token stop) { until_client_leaves(fd, stop); }

// Valid JSON only if it were ever complete, which it is not.
constexpr std::string_view kLoopPrefix = R"({"loop_detected":true,"pad":")";
constexpr std::string_view kLoopBody = R"({"loop_detected":true})";
constexpr std::string_view kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

std::vector<FaultCase> fault_cases() {
  return {
      {"accepts and never answers", hold, Effect::kUnreachable},
      {"headers, then the body trickles past the timeout",
       head_then("HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\n",
                 trickle(std::string(kLoopBody), 50ms)),
       Effect::kUnreadable},
      {"sends 100 MB with its length announced",
       flood("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_t{100} << 20) +
                 "\r\n\r\n" + std::string(kLoopPrefix),
             "x"),
       Effect::kUnreadable},
      {"sends 100 MB until it closes",
       flood("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(kLoopPrefix), "x"),
       Effect::kUnreadable},
      {"sends 100 MB of headers", flood("HTTP/1.1 200 OK\r\nX-Pad: ", "x"), Effect::kUnreachable},
      {"floods interim 100 Continue replies", flood("", "HTTP/1.1 100 Continue\r\n\r\n"),
       Effect::kUnreachable},
      {"sends an interim reply every 10 ms",
       [](int fd, std::stop_token stop) {
         while (!stop.stop_requested() && send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
           std::this_thread::sleep_for(10ms);
         }
       },
       Effect::kUnreachable},
      {"floods trailer lines after the last chunk",
       flood(std::string(kChunked) + "16\r\n" + std::string(kLoopBody) + "\r\n0\r\n", "X-T: y\r\n"),
       Effect::kUnreadable},
      {"floods chunk extensions around one-byte chunks",
       flood(std::string(kChunked), "1;" + std::string(4000, 'e') + "\r\n \r\n"),
       Effect::kUnreadable},
      {"resets the connection before answering", [](int fd, std::stop_token) { reset(fd); },
       Effect::kUnreachable},
      {"resets the connection inside the body",
       head_then("HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\n{\"loop_detected\"",
                 [](int fd, std::stop_token) {
                   std::this_thread::sleep_for(20ms);
                   reset(fd);
                 }),
       Effect::kUnreadable},
      {"speaks garbage",
       head_then(std::string("\x16\x03\x01\x00\xff garbage \xfe\r\n\r\n", 20), hold),
       Effect::kUnreachable},
      {"answers HTTP/1.0 without a length and closes",
       testing::raw("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
                    R"({"loop_detected":false})"),
       Effect::kAnswer},
      {"answers HTTP/1.0 without a length and never closes",
       head_then("HTTP/1.0 200 OK\r\n\r\n" + std::string(kLoopBody), hold), Effect::kUnreadable},
  };
}

ToolCallEvent event_with(tarnwick_support::JsonValue arguments) {
  ToolCallEvent e;
  e.thread_id = "run-1";
  e.tool_name = "search";
  e.arguments = std::move(arguments);
  return e;
}

ToolCallEvent search_event() { return event_with(*tarnwick_support::parse_json(R"({"q":"x"})")); }

// Puts the detector into shadow mode with one error answer.
void enter_shadow_mode(const SemanticDetector& detector, TestSidecar& server) {
  server.push(testing::answer(503, ""));
  EXPECT_FALSE(detector.detect(search_event(), {}).has_value());
  ASSERT_TRUE(detector.client().shadow_metrics().active);
  ASSERT_TRUE(server.wait_served(1));  // its socket is closed too
}

// Every fault, met once in the normal state and once in shadow mode.
TEST(SemanticFaultTest, HostileSidecarsAreBoundedChangeStateByClassAndLeakNothing) {
  for (bool in_shadow : {false, true}) {
    for (const FaultCase& c : fault_cases()) {
      SCOPED_TRACE(std::string(c.name) + (in_shadow ? ", in shadow mode" : ", normal state"));
      TestSidecar server;
      ASSERT_TRUE(server.listening()) << server.bind_failure();
      const SemanticDetector detector{SemanticSidecarClient{server.settings()}};
      if (in_shadow) enter_shadow_mode(detector, server);
      if (::testing::Test::HasFatalFailure()) return;
      const SidecarShadowMetrics before = detector.client().shadow_metrics();

      server.push(c.reply);
      const int descriptors = open_descriptors();
      const long peak_before = peak_rss_kib();
      const auto start = Clock::now();
      const std::optional<Detection> detection = detector.detect(search_event(), {});
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      const long peak_growth = peak_rss_kib() - peak_before;

      EXPECT_FALSE(detection.has_value());
      EXPECT_LT(took, kCallBound);
      EXPECT_LT(peak_growth, kPeakGrowthBoundKiB);
      EXPECT_EQ(describe(detector.client().shadow_metrics()),
                describe(expected_after(before, c.effect)));
      ASSERT_TRUE(server.wait_served(in_shadow ? 2 : 1)) << "the server never saw the client leave";
      EXPECT_EQ(open_descriptors(), descriptors) << "a socket outlived the call";
      if (!in_shadow) {
        std::cout << "[  bound   ] " << c.name << ": " << took.count() << " ms, peak +"
                  << peak_growth << " KiB\n";
      }
    }
  }
}

// Faults one after another on one detector: shadow mode is entered once,
// unreadable answers leave it alone, and the first well-formed answer ends it.
TEST(SemanticFaultTest, FaultSequenceOnOneDetector) {
  TestSidecar server;
  ASSERT_TRUE(server.listening()) << server.bind_failure();
  const SemanticDetector detector{SemanticSidecarClient{server.settings()}};
  SidecarShadowMetrics expected;
  for (const FaultCase& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    server.push(c.reply);
    EXPECT_FALSE(detector.detect(search_event(), {}).has_value());
    expected = expected_after(expected, c.effect);
    EXPECT_EQ(describe(detector.client().shadow_metrics()), describe(expected));
  }
}

class CapturingSink : public tarnwick_support::LogSink {
 public:
  void log(tarnwick_support::LogLevel, std::string_view, std::string_view message) override {
    std::lock_guard lock(mu_);
    messages_.emplace_back(message);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(messages_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

// A sidecar that answers at once and closes without reading the request:
// with arguments too large for the socket buffers the request cannot be
// sent whole, and the answer waiting to be read still counts.
TEST(SemanticFaultTest, AnswersSentBeforeTheRequestWasReadAreRead) {
  const std::string large(16 << 20, 'a');
  const ToolCallEvent event = event_with(tarnwick_support::JsonValue(large));
  struct Case {
    const char* name;
    std::string answer;
    bool detected;
    SidecarShadowMetrics after;
    const char* logged;  // the one log message, or nullptr for none
  };
  const Case cases[] = {
      {"413",
       testing::http_answer(413, "", "Payload Too Large"),
       false,
       {1, 0, true},
       "Semantic sidecar returned status 413 Payload Too Large \u2014 entering shadow mode "
       "(exact detection fallback)"},
      {"200 reporting a loop",
       testing::http_answer(200, R"({"loop_detected":true})"),
       true,
       {},
       nullptr},
  };
  CapturingSink sink;
  tarnwick_support::install_log_sink(&sink);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSidecar server({.read_request = false});
    ASSERT_TRUE(server.listening()) << server.bind_failure();
    server.push([answer = c.answer](int fd, std::stop_token) {
      send_all(fd, answer);
      reset(fd);
    });
    const SemanticDetector detector{SemanticSidecarClient{server.settings()}};
    const auto start = Clock::now();
    const std::optional<Detection> detection = detector.detect(event, {});
    EXPECT_LT(Clock::now() - start, kCallBound);
    EXPECT_EQ(detection.has_value(), c.detected);
    EXPECT_EQ(describe(detector.client().shadow_metrics()), describe(c.after));
    const std::vector<std::string> logs = sink.take();
    if (c.logged != nullptr) {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0], c.logged);
    } else {
      EXPECT_TRUE(logs.empty()) << logs.front();
    }
  }
  tarnwick_support::install_log_sink(nullptr);
}

}  // namespace
}  // namespace tarnwick_observation
