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

TEST(GuardTest, RunsOfFailuresOfOneKindAnswerErrorPolicies) {
  auto guard = make_guard();
  std::vector<std::string> actions;
  // Only consecutive failures of one kind make a run.
  for (const char* kind : {"timeout", "http_503", "timeout", "timeout", "timeout"}) {
    GuardDecision d = guard->after_call("t", "fetch", {}, std::nullopt, kind, "");
    actions.push_back(std::holds_alternative<Abort>(d.intervention.v) ? "abort" : "continue");
    ASSERT_EQ(d.error_kinds.size(), 1u);
    EXPECT_EQ(d.error_kinds[0], kind);
  }
  EXPECT_EQ(actions,
            (std::vector<std::string>{"continue", "continue", "continue", "continue", "abort"}));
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

uint32_t count_of(const GuardDecision& d) {
  return std::get<tarnwick_observation::ExactRepeat>(d.detections.at(0)).count;
}

TEST(GuardTest, PollsReachThePolicysLowestCountAtThePollThreshold) {
  // The lowest exact_repeat count of kPolicy is 2; a poll gets there at 5.
  auto guard = make_guard();
  std::vector<uint32_t> counts;
  for (int i = 0; i < 6; ++i) {
    GuardDecision d =
        guard->check("t", "get_job_status", *parse_json(R"({"job":"j1"})"), std::nullopt);
    counts.push_back(count_of(d));
    (void)guard->after_call("t", "get_job_status", *parse_json(R"({"job":"j1"})"),
                            *parse_json(R"({"state":"running"})"), std::nullopt, "");
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{1, 1, 1, 1, 2, 3}));
}

TEST(GuardTest, AFailureOfACallAlreadyStoppedAsksForNothingMore) {
  auto guard = make_guard();
  std::vector<std::string> after;
  for (int i = 0; i < 6; ++i) {
    GuardDecision d = guard->check("t", "run", *parse_json(R"({"cmd":"make"})"), std::nullopt);
    GuardDecision e =
        guard->after_call("t", "run", *parse_json(R"({"cmd":"make"})"), std::nullopt, "exit 2", "");
    after.push_back(std::holds_alternative<Abort>(d.intervention.v)   ? "stopped"
                    : std::holds_alternative<Abort>(e.intervention.v) ? "abort"
                                                                      : "continue");
  }
  // The 3rd failure asks for an abort; from the 4th identical call on the
  // check itself stops the call, and its failure asks for nothing more.
  EXPECT_EQ(after, (std::vector<std::string>{"continue", "continue", "abort", "stopped", "stopped",
                                             "stopped"}));
}

TEST(GuardTest, AStopMovesWithTheStateBytes) {
  auto first = make_guard();
  auto second = make_guard();
  const auto args = *parse_json(R"({"cmd":"make"})");
  for (int i = 0; i < 3; ++i) {
    (void)first->check("t", "run", args, std::nullopt);
    (void)first->after_call("t", "run", args, std::nullopt, "exit 2", "");
  }
  GuardDecision stop = first->check("t", "run", args, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Abort>(stop.intervention.v));
  auto bytes = first->export_thread("t");
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(second->import_thread("t", *bytes));
  // The failure of the stopped call, reported to the other guard, asks for
  // nothing more, as it would have of the first.
  GuardDecision after = second->after_call("t", "run", args, std::nullopt, "exit 2", "");
  EXPECT_TRUE(std::holds_alternative<Continue>(after.intervention.v));
}

TEST(GuardTest, AThreadsStateMovesBetweenGuardsAsBytes) {
  auto first = make_guard();
  auto second = make_guard();
  EXPECT_FALSE(first->export_thread("t"));
  for (int i = 0; i < 2; ++i) (void)first->check("t", "search", *parse_json(R"({"q":1})"), {});
  auto bytes = first->export_thread("t");
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(second->import_thread("t", *bytes));
  EXPECT_EQ(count_of(second->check("t", "search", *parse_json(R"({"q":1})"), {})), 3u);
  EXPECT_EQ(count_of(second->check("other", "search", *parse_json(R"({"q":1})"), {})), 1u);

  std::string newer = *bytes;
  newer[3] = 2;
  auto refused = second->import_thread("t", newer);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("format version 2"), std::string::npos);
  EXPECT_FALSE(second->import_thread("t", bytes->substr(0, bytes->size() / 2)));
  EXPECT_FALSE(second->import_thread("t", "not a state"));
}

TEST(GuardTest, NewTurnCountsAfresh) {
  auto guard = make_guard();
  for (int turn = 0; turn < 4; ++turn) {
    guard->new_turn("t");
    EXPECT_EQ(count_of(guard->check("t", "lookup", *parse_json(R"({"q":"x"})"), {})), 1u);
  }
}

}  // namespace
}  // namespace tarnwick_core
