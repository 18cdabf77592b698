#include "core/guard.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarnwick_core {
namespace {

using tarnwick_support::parse_json;

constexpr const char* kPolicy = R"(
policies:
  - {name: stop, priority: 2, when: {count: {exact_repeat: 4}}, do: {type: Abort}}
  - {name: slow, when: {count: {exact_repeat: 2}}, do: {type: Backoff, params: {base_ms: 1}}}
  - {name: failing, priority: 3, when: {count: {error_pattern: 3}}, do: {type: Abort}}
)";

std::unique_ptr<Guard> make_guard(GuardConfig config = {}) {
  auto guard = Guard::create(std::move(config), kPolicy);
  EXPECT_TRUE(guard) << guard.error();
  return std::move(*guard);
}

TEST(GuardConcurrencyTest, ThreadsSharingOneGuardEachSeeTheirOwnWindow) {
  auto guard = make_guard();
  constexpr int kThreads = 6;
  constexpr int kCalls = 300;
  std::vector<std::thread> threads;
  std::vector<int> aborts(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "run-" + std::to_string(t);
      for (int i = 0; i < kCalls; ++i) {
        auto args = *parse_json(R"({"q":"same"})");
        GuardDecision d = guard->check(id, "search", std::move(args), std::nullopt);
        if (std::holds_alternative<Abort>(d.intervention.v)) ++aborts[t];
        guard->applied(d.ticket, InterventionOutcome::kApplied);
        guard->after_call(id, "search", *parse_json(R"({"q":"same"})"), *parse_json("1"),
                          std::nullopt, "");
        if (i % 50 == 49) {
          EXPECT_FALSE(guard->metrics_json().empty());
          guard->reset(id);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each thread repeats alone: 50 calls per reset, the first three not aborts.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(aborts[t], (kCalls / 50) * 47) << t;
}

TEST(GuardTest, FailuresAreCountedPerKindAndAnswerErrorPolicies) {
  auto guard = make_guard();
  std::vector<std::string> actions;
  for (const char* kind : {"timeout", "http_503", "timeout", "timeout"}) {
    GuardDecision d = guard->after_call("t", "fetch", {}, std::nullopt, kind, "");
    actions.push_back(std::holds_alternative<Abort>(d.intervention.v) ? "abort" : "continue");
    ASSERT_EQ(d.error_kinds.size(), 1u);
    EXPECT_EQ(d.error_kinds[0], kind);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"continue", "continue", "continue", "abort"}));
}

TEST(GuardTest, OnlyTheMostRecentlyUsedThreadsAreRemembered) {
  GuardConfig config;
  config.max_threads = 2;
  auto guard = make_guard(std::move(config));
  auto count_of = [&](const char* thread) {
    GuardDecision d = guard->check(thread, "search", {}, std::nullopt);
    return std::get<tarnwick_observation::ExactRepeat>(d.detections.at(0)).count;
  };
  EXPECT_EQ(count_of("a"), 1u);
  EXPECT_EQ(count_of("b"), 1u);
  EXPECT_EQ(count_of("a"), 2u);
  EXPECT_EQ(count_of("c"), 1u);  // forgets b
  EXPECT_EQ(count_of("b"), 1u);  // forgets a
  EXPECT_EQ(count_of("c"), 2u);
}

}  // namespace
}  // namespace tarnwick_core
