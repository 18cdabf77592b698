// One semantic detector called from several threads at once: every call
// gets its own answer, the shadow-mode counters add up exactly, and each
// transition is logged once however the calls interleave.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "observation/semantic.h"
#include "observation/test_sidecar.h"
#include "support/json.h"
#include "support/log.h"

namespace tarnwick_observation {
namespace {

using tarnwick_support::LogLevel;
using testing::TestSidecar;

constexpr int kThreads = 4;
constexpr int kCallsPerThread = 15;
constexpr int kCalls = kThreads * kCallsPerThread;

class CountingSink : public tarnwick_support::LogSink {
 public:
  void log(LogLevel level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::string(level == LogLevel::kWarn ? "WARN " : "INFO ") +
                        std::string(message));
  }
  int count_starting(std::string_view prefix) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const std::string& m : messages_) n += m.starts_with(prefix) ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    messages_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

// Runs kCalls detect calls on kThreads threads; returns how many reported.
int detect_concurrently(const SemanticDetector& detector) {
  std::atomic<int> detections{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        ToolCallEvent e;
        e.thread_id = "thread-" + std::to_string(t);
        e.tool_name = "search";
        e.arguments = tarnwick_support::JsonValue(static_cast<int64_t>(i));
        if (detector.detect(e, {})) detections.fetch_add(1);
      }
    });
  }
  threads.clear();  // joins
  return detections.load();
}

class SemanticConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override { tarnwick_support::install_log_sink(&sink_); }
  void TearDown() override { tarnwick_support::install_log_sink(nullptr); }
  CountingSink sink_;
};

TEST_F(SemanticConcurrencyTest, SharedShadowStateCountsEveryCallAndLogsTransitionsOnce) {
  // A port that was free a moment ago: nothing answers there until the
  // sidecars below take it.
  uint16_t port = 0;
  {
    TestSidecar probe;
    ASSERT_TRUE(probe.listening()) << probe.bind_failure();
    port = probe.port();
  }
  const SemanticDetector detector{SemanticSidecarClient{SidecarSettings{"127.0.0.1", port, 500}}};

  {  // Nothing listens: one unreachable warning, every call counted.
    EXPECT_EQ(detect_concurrently(detector), 0);
    const SidecarShadowMetrics m = detector.client().shadow_metrics();
    EXPECT_TRUE(m.active);
    EXPECT_EQ(m.failed_calls, uint64_t{kCalls});
    EXPECT_EQ(sink_.count_starting("WARN Semantic sidecar unreachable"), 1);
  }
  {  // Error answers: a warning each, every call counted on top.
    TestSidecar server({.port = port});
    ASSERT_TRUE(server.listening()) << server.bind_failure();
    server.always(testing::answer(503, "", "Service Unavailable"));
    sink_.clear();
    EXPECT_EQ(detect_concurrently(detector), 0);
    EXPECT_EQ(detector.client().shadow_metrics().failed_calls, uint64_t{2 * kCalls});
    EXPECT_EQ(sink_.count_starting("WARN Semantic sidecar returned status 503"), kCalls);
  }
  {  // Loops reported: every call detects, one recovery event.
    TestSidecar server({.port = port});
    ASSERT_TRUE(server.listening()) << server.bind_failure();
    server.always(testing::answer(200, R"({"loop_detected":true})", "OK"));
    sink_.clear();
    EXPECT_EQ(detect_concurrently(detector), kCalls);
    EXPECT_EQ(detector.client().shadow_metrics(), SidecarShadowMetrics{});
    EXPECT_EQ(sink_.count_starting("INFO Semantic sidecar recovered"), 1);
  }
}

}  // namespace
}  // namespace tarnwick_observation
