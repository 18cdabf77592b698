/*
 * Exercises the semantic detector against a local TestSidecar whose scripted replies are queued
 * with push. The tests cover the exact request bytes, which 2xx bodies count as a loop, how each
 * kind of reply moves the shadow state, what is logged at each transition, and the separate header
 * and body timeouts. Each fixture test gets its own sidecar on a free port, a detector built from
 * that sidecar's settings, and a capturing log sink installed for the test's duration. Replies are
 * callables over the accepted socket and a stop token, and the helpers below compose them from
 * delays and writes.
 */
#include "observation/semantic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "observation/sidecar_http.h"
#include "observation/test_sidecar.h"
#include "support/json.h"
#include "support/log.h"

namespace tarnwick_observation {
namespace {

using namespace std::chrono_literals;
using tarnwick_support::JsonValue;
using tarnwick_support::LogLevel;
using tarnwick_support::parse_json;
using Ms = std::chrono::milliseconds;
using internal::kMaxSidecarBodyBytes;
using testing::answer;
using testing::nap;
using testing::raw;
using testing::Reply;
using testing::send_all;
using testing::TestSidecar;
using testing::until_client_leaves;

// Shared tails of the warning texts. The unreachable tail hard-codes 0 because every test here
// expects would_have_caught to stay 0.
constexpr char kWarnErrorTail[] = " \u2014 entering shadow mode (exact detection fallback)";
constexpr char kUnreachableTail[] =
    ") \u2014 entering shadow mode, using exact detection only. 0 loops would have been caught "
    "if sidecar were active.";
constexpr char kRecovered[] = "Semantic sidecar recovered \u2014 shadow mode deactivated";

// Sets payload from a copy of arguments before arguments is moved, so both fields hold the same
// value.
ToolCallEvent make_event(std::string thread_id, std::string tool_name, JsonValue arguments) {
  ToolCallEvent e;
  e.thread_id = std::move(thread_id);
  e.tool_name = std::move(tool_name);
  e.payload = ToolCallPayload{arguments};
  e.arguments = std::move(arguments);
  return e;
}

ToolCallEvent search_event() { return make_event("run-1", "search", *parse_json(R"({"q":"x"})")); }

// Sends `head` after `head_delay`, then `body` a byte every `interval`.
Reply trickle(Ms head_delay, std::string head, std::string body, Ms interval) {
  // Captures by copy because the reply runs on the sidecar's side after this returns. A false
  // result from nap or send_all ends the reply early.
  return [=](int fd, std::stop_token stop) {
    if (!nap(fd, stop, head_delay) || !send_all(fd, head)) return;
    for (char c : body) {
      if (!nap(fd, stop, interval) || !send_all(fd, std::string_view(&c, 1))) return;
    }
  };
}

// Sends `head` after `head_delay`, then all of `body` after `body_delay`.
Reply staged(Ms head_delay, std::string head, Ms body_delay, std::string body) {
  return [=](int fd, std::stop_token stop) {
    // The body is sent only if both delays and the head write succeeded.
    if (nap(fd, stop, head_delay) && send_all(fd, head) && nap(fd, stop, body_delay)) {
      send_all(fd, body);
    }
  };
}

// Sends `bytes`, then holds the connection open until the client leaves.
Reply then_hold(std::string bytes) {
  return [bytes = std::move(bytes)](int fd, std::stop_token stop) {
    // The 60 second hold outlasts every timeout used here, so a call returns before it only by
    // giving up on its own.
    if (send_all(fd, bytes)) until_client_leaves(fd, stop, std::chrono::seconds(60));
  };
}

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
};

class CapturingSink : public tarnwick_support::LogSink {
 public:
  // Log events may arrive from several detect calls at once, hence the lock.
  void log(LogLevel level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mu_);
    records_.push_back({level, std::string(target), std::string(message)});
  }
  std::vector<LogRecord> take() {
    std::lock_guard lock(mu_);
    // Returns everything logged so far and empties the store, so each check sees only the messages
    // logged since the previous take.
    return std::exchange(records_, {});
  }

 private:
  std::mutex mu_;
  std::vector<LogRecord> records_;
};

// Each test has a sidecar of its own on a free port, and a detector asking it.
class SemanticDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the test at once if the sidecar could not bind.
    ASSERT_TRUE(server_.listening()) << server_.bind_failure();
    tarnwick_support::install_log_sink(&sink_);
  }
  void TearDown() override { tarnwick_support::install_log_sink(nullptr); }

  // A detector of its own, asking this test's sidecar.
  SemanticDetector fresh_detector(uint64_t timeout_ms = 500) const {
    // Each call builds a new client, so its shadow state starts at zero whatever detector_ has
    // been through.
    return SemanticDetector{SemanticSidecarClient{server_.settings(timeout_ms)}};
  }
  SidecarShadowMetrics metrics() const { return detector_.client().shadow_metrics(); }
  std::optional<Detection> call() { return detector_.detect(search_event(), {}); }

  TestSidecar server_;
  CapturingSink sink_;
  // Initialized after server_ because of declaration order, so server_.settings() is already
  // usable here.
  SemanticDetector detector_ = fresh_detector();
};

std::string error_warning(std::string_view status) {
  return "Semantic sidecar returned status " + std::string(status) + kWarnErrorTail;
}

// Checks the level, the target, and the fixed head and tail of the unreachable warning. The
// failure description between them is only required to be non-empty.
void expect_unreachable_warning(const LogRecord& r, std::string_view endpoint) {
  const std::string head = "Semantic sidecar unreachable (" + std::string(endpoint) + ": ";
  EXPECT_EQ(r.level, LogLevel::kWarn);
  EXPECT_EQ(r.target, "tarnwick_observation::detection");
  EXPECT_TRUE(r.message.starts_with(head)) << r.message;
  EXPECT_TRUE(r.message.ends_with(kUnreachableTail)) << r.message;
  // The client's own description of the failure sits between the two.
  EXPECT_GT(r.message.size(), head.size() + std::strlen(kUnreachableTail));
}

// An upper bound on calls that end by a timeout, loose enough for a loaded
// machine and sanitized builds; a client that ignored its timeout would take
// far longer.
constexpr double kGenerousSeconds = 10.0;

// Elapsed time in seconds as a double, for comparing against fractional bounds such as 1.6.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(SemanticSidecarClientTest, DefaultsAreFixed) {
  SemanticSidecarClient client;
  EXPECT_EQ(client.endpoint(), "http://127.0.0.1:8081");
  EXPECT_EQ(client.timeout_ms(), 500u);
  EXPECT_EQ(client.confidence(), 0.85f);
  EXPECT_EQ(client.shadow_metrics(), SidecarShadowMetrics{});
  EXPECT_EQ(SemanticDetector(client).name(), "semantic");
  EXPECT_EQ(client.settings().host, "127.0.0.1");
  EXPECT_EQ(client.settings().port, 8081);

  // Other settings, as tests use them; the endpoint text follows them.
  const SemanticSidecarClient v6{SidecarSettings{"::1", 9000, 20}};
  // An IPv6 literal is bracketed in the endpoint, and the copy made two lines below keeps it.
  EXPECT_EQ(v6.endpoint(), "http://[::1]:9000");
  EXPECT_EQ(v6.timeout_ms(), 20u);
  EXPECT_EQ(SemanticSidecarClient(v6).endpoint(), "http://[::1]:9000");
}

// The only test that listens on the fixed endpoint: a default client asks
// 127.0.0.1:8081. Tests named *FixedEndpoint* never run at the same time as
// each other; when another process holds the port, this one is skipped.
TEST(SemanticFixedEndpointTest, DefaultClientAsksTheFixedEndpoint) {
  TestSidecar server({.port = 8081});
  // Skipping rather than failing keeps a busy port 8081 from breaking the suite.
  if (!server.listening()) GTEST_SKIP() << server.bind_failure() << ": held by another process?";
  server.push(answer(200, R"({"loop_detected":true})"));
  const SemanticDetector detector{SemanticSidecarClient{}};
  // The detection is made of the default confidence 0.85 and the event's tool name.
  EXPECT_EQ(detector.detect(search_event(), {}), Detection(SemanticRepeat{"search", 0.85f}));
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Only the start is checked here; SendsExactlyThisRequest compares the rest.
  EXPECT_TRUE(requests[0].starts_with("POST /analyze HTTP/1.1\r\nHost: 127.0.0.1:8081\r\n"))
      << requests[0];
}

TEST(SidecarRequestBodyTest, MembersAreEscapedCompactStringsInKeyOrder) {
  struct Case {
    const char* what;
    ToolCallEvent event;
    std::string body;
  };
  // The first case shows the argument keys reordered in the compact text: b before a becomes a
  // before b.
  const Case cases[] = {
      {"arguments sent as their canonical compact text",
       make_event("t1", "search", *parse_json(R"({"b":2,"a":[1,"x"]})")),
       R"({"llm_error_response":"{\"a\":[1,\"x\"],\"b\":2}","session_id":"t1","tool_call":"search"})"},
      {"null arguments", make_event("t", "f", JsonValue()),
       R"({"llm_error_response":"null","session_id":"t","tool_call":"f"})"},
      {"non-object arguments with escapes inside",
       make_event("t", "f", JsonValue(std::string("a\"b\\c\n"))),
       R"({"llm_error_response":"\"a\\\"b\\\\c\\n\"","session_id":"t","tool_call":"f"})"},
      {"quotes, backslashes and control characters in the ids",
       make_event("say \"hi\"\\now\t\x01", "to\rol\x1f\b\f", *parse_json(R"({"k":"caf\u00e9"})")),
       "{\"llm_error_response\":\"{\\\"k\\\":\\\"caf\xc3\xa9\\\"}\","
       R"("session_id":"say \"hi\"\\now\t\u0001","tool_call":"to\rol\u001f\b\f"})"},
      {"empty texts", make_event("", "", JsonValue(true)),
       R"({"llm_error_response":"true","session_id":"","tool_call":""})"},
  };
  for (const Case& c : cases) {
    std::string body = sidecar_request_body(c.event);
    EXPECT_EQ(body, c.body) << c.what;
    // The body is itself JSON with exactly the three string members.
    auto parsed = parse_json(body);
    // Parsing the body back checks that the escaping round-trips: session_id and tool_call must
    // equal the original ids, control characters included.
    ASSERT_TRUE(parsed.has_value()) << c.what;
    ASSERT_TRUE(parsed->is_object()) << c.what;
    EXPECT_EQ(parsed->as_object().size(), 3u) << c.what;
    EXPECT_EQ(*parsed->as_object().find("session_id"), JsonValue(c.event.thread_id)) << c.what;
    EXPECT_EQ(*parsed->as_object().find("tool_call"), JsonValue(c.event.tool_name)) << c.what;
  }
}

TEST_F(SemanticDetectorTest, SendsExactlyThisRequest) {
  server_.push(answer(200, R"({"loop_detected":false})"));
  ToolCallEvent event =
      make_event("a\"b\\c\x02", "web.search", *parse_json(R"({"b":2,"a":[1,"x"]})"));
  detector_.detect(event, {});

  const std::string body =
      R"({"llm_error_response":"{\"a\":[1,\"x\"],\"b\":2}","session_id":"a\"b\\c\u0002","tool_call":"web.search"})";
  const std::string expected =
      "POST /analyze HTTP/1.1\r\n"
      "Host: 127.0.0.1:" +
      std::to_string(server_.port()) +
      "\r\n"
      "content-type: application/json\r\n"
      "accept: */*\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Header names, their case and order, and the Host line with the test port are all compared byte
  // for byte.
  EXPECT_EQ(requests[0], expected);
}

TEST_F(SemanticDetectorTest, WellFormedAnswersReportOnlyLoopDetectedTrue) {
  struct Case {
    int status;
    const char* body;
    bool loop;
  };
  // Any 2xx status counts, and whitespace around the JSON is allowed. Only a boolean true inside a
  // top-level object reports a loop.
  const Case cases[] = {
      {200, R"({"loop_detected": true, "score": 0.2})", true},
      {201, R"({"loop_detected":true})", true},
      {299, R"( {"loop_detected":true} )", true},
      {200, R"({"loop_detected": false})", false},
      {200, R"({"loop_detected": "true"})", false},
      {200, R"({"loop_detected": 1})", false},
      {200, R"({"loop_detected": null})", false},
      {200, R"({"other": true})", false},
      {200, "{}", false},
      {200, "[]", false},
      {200, "true", false},
      {200, R"([{"loop_detected": true}])", false},
  };
  for (const Case& c : cases) {
    server_.push(answer(c.status, c.body));
    std::optional<Detection> d = call();
    if (c.loop) {
      ASSERT_TRUE(d.has_value()) << c.status << " " << c.body;
      EXPECT_EQ(*d, Detection(SemanticRepeat{"search", 0.85f})) << c.body;
    } else {
      EXPECT_FALSE(d.has_value()) << c.status << " " << c.body;
    }
    // Well-formed answers outside shadow mode leave the metrics at zero whatever the verdict.
    EXPECT_EQ(metrics(), SidecarShadowMetrics{}) << c.body;
  }
  EXPECT_TRUE(sink_.take().empty());
}

// A 2xx answer whose body cannot be used neither enters nor leaves shadow
// mode, and logs nothing.
TEST_F(SemanticDetectorTest, UnusableSuccessBodiesChangeNothing) {
  const std::string loop = R"({"loop_detected":true,"pad":")";
  // Builds a loop-reporting body of exactly size bytes: the prefix, the padding and the two
  // closing characters. For example, padded(1 MiB) is 29 + (1048576 - 31) + 2 = 1048576 bytes.
  auto padded = [&](size_t size) {
    return loop + std::string(size - loop.size() - 2, 'x') + "\"}";
  };
  const size_t mib = size_t{1} << 20;
  struct Case {
    const char* what;
    Reply reply;
  };
  const Case cases[] = {
      {"not JSON", answer(200, "loop_detected: true")},
      {"empty body", answer(200, "")},
      {"JSON followed by garbage", answer(200, R"({"loop_detected":true} x)")},
      {"body cut short", raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"loop_det")},
      {"announced body over 1 MiB", answer(200, padded(mib + 1))},
      {"close-delimited body over 1 MiB",
       raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + padded(4 * mib))},
      {"chunked body over 1 MiB",
       raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + padded(mib + 1) +
           "\r\n0\r\n\r\n")},
  };
  for (bool shadow : {false, true}) {
    for (const Case& c : cases) {
      SemanticDetector detector = fresh_detector();
      if (shadow) {
        // One 503 puts the fresh detector into shadow mode, and the take below discards the
        // warning it logs.
        server_.push(answer(503, ""));
        detector.detect(search_event(), {});
        sink_.take();
      }
      const SidecarShadowMetrics before = detector.client().shadow_metrics();
      server_.push(c.reply);
      EXPECT_FALSE(detector.detect(search_event(), {}).has_value()) << c.what;
      // The comparison includes active, so an unusable body must neither clear shadow mode nor
      // count as a failure.
      EXPECT_EQ(detector.client().shadow_metrics(), before) << c.what;
      EXPECT_TRUE(sink_.take().empty()) << c.what;
    }
  }
  // A body of exactly 1 MiB is still read.
  server_.push(answer(200, padded(mib)));
  // A body of exactly 1 MiB is read and reports its loop, while one byte more was dropped above.
  EXPECT_TRUE(call().has_value());
}

// The server sends its part, then holds the connection open, and the client
// waits up to a minute: it returns long before only if it stopped reading
// by itself.
TEST_F(SemanticDetectorTest, ReadingStopsOnceTheBodyPassesTheLimitOrTheStatusIsAnError) {
  // The body runs 1024 bytes past the limit, so reading must stop before the body ends.
  const std::string over_limit(kMaxSidecarBodyBytes + 1024, ' ');
  struct Case {
    const char* what;
    std::string sent;
    SidecarShadowMetrics after;
  };
  const Case cases[] = {
      {"body to the end of the connection passes 1 MiB",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over_limit,
       {}},
      {"error status with a body announced",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 1000\r\n\r\nxx",
       {1, 0, true}},
  };
  for (const Case& c : cases) {
    // With a 60 s timeout, only a client that stops reading by itself can return within the 30 s
    // bound below.
    const SemanticDetector detector = fresh_detector(60'000);
    server_.push(then_hold(c.sent));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(detector.detect(search_event(), {}).has_value()) << c.what;
    EXPECT_LT(seconds_since(start), 30.0) << c.what;
    // The over-limit body is unreadable and changes nothing. The 503 counts as one failure even
    // though its announced 1000-byte body never arrives.
    EXPECT_EQ(detector.client().shadow_metrics(), c.after) << c.what;
  }
}

TEST_F(SemanticDetectorTest, ErrorStatusesWarnEveryTimeWithTheReasonPhrase) {
  struct Case {
    int status;
    const char* logged;
  };
  // 302 and 304 count as errors just like 5xx, because only 2xx is treated as an answer. 599 and
  // 600 have no known phrase.
  const Case cases[] = {
      {503, "503 Service Unavailable"},
      {500, "500 Internal Server Error"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {600, "600 <unknown status code>"},
      {302, "302 Found"},
      {599, "599 <unknown status code>"},
      {304, "304 Not Modified"},
  };
  for (const Case& c : cases) {
    // A fresh detector for each status, so each one starts with zero failures.
    SemanticDetector detector = fresh_detector();
    // Even a reason text and a body that claims a loop are ignored.
    server_.push(raw("HTTP/1.1 " + std::to_string(c.status) +
                     " Whatever\r\nLocation: http://127.0.0.1:8081/elsewhere\r\n"
                     "Content-Length: 22\r\n\r\n{\"loop_detected\":true}"),
                 3);
    // The reply was queued three times. Each call adds one failed call and one identical warning,
    // so the third call leaves {3, 0, true}.
    for (uint64_t i = 1; i <= 3; ++i) {
      EXPECT_FALSE(detector.detect(search_event(), {}).has_value()) << c.status;
      EXPECT_EQ(detector.client().shadow_metrics(), (SidecarShadowMetrics{i, 0, true})) << c.status;
    }
    std::vector<LogRecord> logs = sink_.take();
    ASSERT_EQ(logs.size(), 3u) << c.status;
    for (const LogRecord& r : logs) {
      EXPECT_EQ(r.level, LogLevel::kWarn);
      EXPECT_EQ(r.target, "tarnwick_observation::detection");
      EXPECT_EQ(r.message, error_warning(c.logged));
    }
  }
  // Redirects are never followed: one request per call.
  EXPECT_EQ(server_.requests().size(), std::size(cases) * 3);
}

TEST_F(SemanticDetectorTest, ShadowModeLifecycle) {
  // A port that was free a moment ago: nothing answers there until the
  // sidecar below takes it.
  uint16_t port = 0;
  {
    TestSidecar probe;
    ASSERT_TRUE(probe.listening()) << probe.bind_failure();
    port = probe.port();
  }
  const SemanticDetector detector{SemanticSidecarClient{SidecarSettings{"127.0.0.1", port, 500}}};
  auto call = [&] { return detector.detect(search_event(), {}); };
  auto metrics = [&] { return detector.client().shadow_metrics(); };
  // The first failure logs the unreachable warning and enters shadow mode with one failed call.
  EXPECT_FALSE(call().has_value());
  std::vector<LogRecord> logs = sink_.take();
  ASSERT_EQ(logs.size(), 1u);
  expect_unreachable_warning(logs[0], detector.client().endpoint());
  EXPECT_EQ(metrics(), (SidecarShadowMetrics{1, 0, true}));

  // Still unreachable: counted, not logged.
  EXPECT_FALSE(call().has_value());
  EXPECT_FALSE(call().has_value());
  EXPECT_TRUE(sink_.take().empty());
  // Three failures are counted, but the single warning came from the first one only.
  EXPECT_EQ(metrics(), (SidecarShadowMetrics{3, 0, true}));

  {
    TestSidecar server({.port = port});
    ASSERT_TRUE(server.listening()) << server.bind_failure();
    // An error status in shadow mode is still logged.
    server.push(answer(503, ""));
    EXPECT_FALSE(call().has_value());
    logs = sink_.take();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, error_warning("503 Service Unavailable"));
    // The 503 adds to the three unreachable failures, giving four.
    EXPECT_EQ(metrics(), (SidecarShadowMetrics{4, 0, true}));

    // A well-formed answer without a loop ends shadow mode.
    server.push(answer(200, R"({"loop_detected": false})"));
    EXPECT_FALSE(call().has_value());
    logs = sink_.take();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, LogLevel::kInfo);
    EXPECT_EQ(logs[0].target, "tarnwick_observation::detection");
    EXPECT_EQ(logs[0].message, kRecovered);
    // Recovery resets every counter, not just active.
    EXPECT_EQ(metrics(), SidecarShadowMetrics{});

    // Back in normal mode nothing more is logged.
    server.push(answer(200, R"({"loop_detected": true})"));
    // Outside shadow mode a loop is reported with no log record.
    EXPECT_TRUE(call().has_value());
    EXPECT_TRUE(sink_.take().empty());
    // Every call sent a request, in shadow mode too.
    EXPECT_EQ(server.requests().size(), 3u);
  }

  // Unreachable again after the recovery: warned again.
  EXPECT_FALSE(call().has_value());
  logs = sink_.take();
  ASSERT_EQ(logs.size(), 1u);
  expect_unreachable_warning(logs[0], detector.client().endpoint());
  // failed_calls restarts at 1 because recovery zeroed it.
  EXPECT_EQ(metrics(), (SidecarShadowMetrics{1, 0, true}));
}

TEST_F(SemanticDetectorTest, RecoveryWithALoopReportsIt) {
  server_.push(answer(500, ""));
  server_.push(answer(200, R"({"loop_detected": true})"));
  EXPECT_FALSE(call().has_value());
  EXPECT_EQ(call(), Detection(SemanticRepeat{"search", 0.85f}));
  std::vector<LogRecord> logs = sink_.take();
  // Two records: the warning for the 500, then the recovery notice. The loop itself is not logged.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].message, kRecovered);
  EXPECT_EQ(metrics(), SidecarShadowMetrics{});
}

TEST_F(SemanticDetectorTest, MalformedResponsesCountAsUnreachable) {
  // Garbage, a non-numeric status and an empty reply all count as unreachable rather than
  // unreadable, each with its own warning.
  const char* cases[] = {"garbage\r\n\r\n", "HTTP/1.1 abc\r\n\r\n", ""};
  for (const char* reply : cases) {
    SemanticDetector detector = fresh_detector();
    server_.push(raw(reply));
    EXPECT_FALSE(detector.detect(search_event(), {}).has_value()) << reply;
    EXPECT_EQ(detector.client().shadow_metrics(), (SidecarShadowMetrics{1, 0, true})) << reply;
    std::vector<LogRecord> logs = sink_.take();
    ASSERT_EQ(logs.size(), 1u) << reply;
    expect_unreachable_warning(logs[0], detector.client().endpoint());
  }
}

// Only numeric addresses are used: a name is never looked up, as the
// resolver would block past the deadline; the call counts as unreachable.
TEST_F(SemanticDetectorTest, NamesAreNeverResolved) {
  const SemanticDetector detector{
      SemanticSidecarClient{SidecarSettings{"localhost", server_.port(), 500}}};
  EXPECT_FALSE(detector.detect(search_event(), {}).has_value());
  // The unusable host counts as unreachable and enters shadow mode on the first call.
  EXPECT_EQ(detector.client().shadow_metrics(), (SidecarShadowMetrics{1, 0, true}));
  const std::vector<LogRecord> logs = sink_.take();
  ASSERT_EQ(logs.size(), 1u);
  // The endpoint text keeps the name as given, and the warning's description names it.
  expect_unreachable_warning(logs[0], "http://localhost:" + std::to_string(server_.port()));
  EXPECT_NE(logs[0].message.find("Not a numeric IP address: localhost"), std::string::npos);
  // No connection reached the sidecar, so its request list stays empty.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SemanticDetectorTest, SilentServerCostsOneTimeout) {
  server_.push(then_hold(""));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(call().has_value());
  const double took = seconds_since(start);
  // At least the full 500 ms header timeout passes before the call gives up.
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, kGenerousSeconds);
  std::vector<LogRecord> logs = sink_.take();
  ASSERT_EQ(logs.size(), 1u);
  expect_unreachable_warning(logs[0], detector_.client().endpoint());
  EXPECT_EQ(metrics(), (SidecarShadowMetrics{1, 0, true}));
}

TEST_F(SemanticDetectorTest, HeadersAndBodyHaveSeparateTimeouts) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 23\r\n\r\n";
  const std::string body = R"({"loop_detected": true})";

  // A 1000 ms timeout leaves room to place each phase on either side of its bound.
  const SemanticDetector detector = fresh_detector(1000);

  // Headers after 600 ms, then a body that never completes: the body gets
  // 1000 ms of its own and is then dropped as unreadable.
  server_.push(trickle(600ms, head, body.substr(0, 10), 200ms));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(detector.detect(search_event(), {}).has_value());
  const double took = seconds_since(start);
  EXPECT_GE(took, 1.6);
  EXPECT_LT(took, kGenerousSeconds);
  // A body that times out is unreadable, so the state stays at its initial value and nothing is
  // logged.
  EXPECT_EQ(detector.client().shadow_metrics(), SidecarShadowMetrics{});
  EXPECT_TRUE(sink_.take().empty());

  // Headers after 600 ms and the body 600 ms later: each within its own
  // bound though the whole exchange takes longer than one.
  server_.push(staged(600ms, head, 600ms, body));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(detector.detect(search_event(), {}), Detection(SemanticRepeat{"search", 0.85f}));
  // 0.6 s + 0.6 s = 1.2 s in all, more than the 1 s timeout, yet each phase stays under it.
  EXPECT_GE(seconds_since(start), 1.2);
}

TEST_F(SemanticDetectorTest, ConcurrentCallsEachGetTheirAnswer) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 5;
  // One reply is queued per call, 4 × 5 = 20, so every call can be answered.
  server_.push(answer(200, R"({"loop_detected": true})"), kThreads * kCalls);
  std::atomic<int> detected{0};
  {
    // The jthreads are joined when this vector leaves the inner scope, before the counts are
    // checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
          if (call().has_value()) detected.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(detected.load(), kThreads * kCalls);
  EXPECT_EQ(server_.requests().size(), static_cast<size_t>(kThreads * kCalls));
  // With no failure and no recovery, nothing is logged.
  EXPECT_TRUE(sink_.take().empty());
}

}  // namespace
}  // namespace tarnwick_observation
