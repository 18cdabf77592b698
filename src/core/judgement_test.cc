#include "core/judgement.h"

#include <gtest/gtest.h>

#include <string>

#include "support/json.h"

namespace tarnwick_core {
namespace {

using tarnwick_support::parse_json;

// One thread's calls, with the digests the Guard would compute.
class Thread {
 public:
  explicit Thread(size_t capacity = 100) : j_(capacity) {}

  uint32_t call(const char* tool, const char* args) {
    return j_.on_call(digest(tool, args), classifier_.classify(tool));
  }
  void result(const char* tool, const char* args, const char* result) {
    const uint64_t r = digest_result(*parse_json(result), rules_, j_.seen());
    (void)j_.on_result(digest(tool, args), classifier_.classify(tool), r);
  }
  uint32_t error(const char* tool, const char* args, const char* kind) {
    return j_.on_error(digest(tool, args), classifier_.classify(tool), kind);
  }
  // A call and its result; returns the call's count.
  uint32_t run(const char* tool, const char* args, const char* res) {
    const uint32_t n = call(tool, args);
    result(tool, args, res);
    return n;
  }
  Judgement& judgement() { return j_; }

 private:
  CallDigest digest(const char* tool, const char* args) {
    return digest_call(tool, *parse_json(args), rules_, j_.seen());
  }

  VolatileRules rules_ = VolatileRules::defaults();
  ToolClassifier classifier_{ToolClassifier::Settings::defaults()};
  Judgement j_;
};

TEST(JudgementTest, AnEffectiveChangeStartsCountsAfresh) {
  Thread t;
  const char* test = R"({"command":"pytest -x"})";
  EXPECT_EQ(t.run("run_shell", test, R"({"exit":1,"out":"1 failed"})"), 1u);
  EXPECT_EQ(t.run("edit_file", R"({"path":"a.py","old":"a","new":"b"})", R"({"ok":true})"), 1u);
  EXPECT_EQ(t.run("run_shell", test, R"({"exit":1,"out":"1 failed"})"), 1u);
  EXPECT_EQ(t.run("edit_file", R"({"path":"a.py","old":"b","new":"c"})", R"({"ok":true})"), 1u);
  EXPECT_EQ(t.run("run_shell", test, R"({"exit":1,"out":"1 failed"})"), 1u);
}

TEST(JudgementTest, WhatChangesNothingKeepsCounting) {
  struct Case {
    const char* name;
    const char* between;  // an edit made before each test run, or ""
    uint32_t third_run;
  } cases[] = {
      {"the same edit again", R"({"path":"a.py","old":"a","new":"b"})", 3},
      {"no edit", "", 3},
  };
  for (const Case& c : cases) {
    Thread t;
    uint32_t n = 0;
    for (int i = 0; i < 3; ++i) {
      if (*c.between) t.run("edit_file", c.between, R"({"ok":true})");
      n = t.run("run_tests", "{}", R"({"failed":1})");
    }
    EXPECT_EQ(n, c.third_run) << c.name;
  }

  // Undo and redo: after the first edit and its undo, nothing is new.
  Thread t;
  const char* edit = R"({"path":"a.py","old":"x = 1","new":"x = 2"})";
  const char* undo = R"({"path":"a.py","old":"x = 2","new":"x = 1"})";
  std::vector<uint32_t> counts;
  for (int i = 0; i < 3; ++i) {
    counts.push_back(t.run("edit_file", edit, R"({"ok":true})"));
    counts.push_back(t.run("edit_file", undo, R"({"ok":true})"));
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{1, 1, 2, 2, 3, 3}));

  // A failed write is no change.
  Thread f;
  for (int i = 0; i < 2; ++i) {
    f.call("edit_file", R"({"path":"a.py","old":"zz","new":"b"})");
    f.error("edit_file", R"({"path":"a.py","old":"zz","new":"b"})", "ValueError");
    f.run("run_tests", "{}", R"({"failed":1})");
  }
  EXPECT_EQ(f.run("run_tests", "{}", R"({"failed":1})"), 3u);
}

TEST(JudgementTest, ProgressIsAResultNotSeenBeforeForTheCall) {
  struct Case {
    const char* name;
    std::vector<const char*> results;
    std::vector<uint32_t> counts;
  } cases[] = {
      {"moving job",
       {R"({"s":"queued"})", R"({"s":"running"})", R"({"s":"done"})", R"({"s":"done"})"},
       {1, 2, 1, 1}},
      {"stuck job", {R"({"s":"running"})", R"({"s":"running"})", R"({"s":"running"})"}, {1, 2, 3}},
      {"alternating", {R"("A")", R"("B")", R"("A")", R"("B")", R"("A")"}, {1, 2, 1, 2, 3}},
      {"new timestamp only",
       {R"({"s":"x","at":"2026-01-02T03:04:05Z"})", R"({"s":"x","at":"2026-01-02T03:04:09Z"})",
        R"({"s":"x","at":"2026-01-02T03:04:15Z"})"},
       {1, 2, 3}},
  };
  for (const Case& c : cases) {
    Thread t;
    std::vector<uint32_t> counts;
    for (const char* r : c.results) counts.push_back(t.run("fetch_report", R"({"id":7})", r));
    EXPECT_EQ(counts, c.counts) << c.name;
  }
}

TEST(JudgementTest, FailureRunsAreConsecutiveFailuresOfOneKind) {
  Thread t;
  EXPECT_EQ(t.error("fetch", R"({"url":"a"})", "HTTP 404"), 1u);
  EXPECT_EQ(t.error("read_file", R"({"path":"b"})", "HTTP 404"), 2u);  // any tool
  t.run("fetch", R"({"url":"c"})", R"("ok")");                         // a success ends it
  EXPECT_EQ(t.error("fetch", R"({"url":"d"})", "HTTP 404"), 1u);
  EXPECT_EQ(t.error("fetch", R"({"url":"e"})", "Timeout"), 1u);  // another kind starts anew
  EXPECT_EQ(t.error("fetch", R"({"url":"f"})", "Timeout"), 2u);
  t.judgement().new_turn();
  EXPECT_EQ(t.error("fetch", R"({"url":"g"})", "Timeout"), 1u);
}

TEST(JudgementTest, NewTurnCountsAfreshAndKeepsWhatWasSeen) {
  Thread t;
  for (int turn = 0; turn < 4; ++turn) {
    t.judgement().new_turn();
    EXPECT_EQ(t.run("lookup", R"({"q":"weather"})", R"({"t":12})"), 1u);
  }
  EXPECT_EQ(t.run("lookup", R"({"q":"weather"})", R"({"t":12})"), 2u);
}

TEST(JudgementTest, UnreportedWritesCountAsDoneWhenNoOutcomesAreReported) {
  Thread t;
  t.call("run_tests", "{}");
  t.call("write_file", R"({"path":"a","content":"1"})");
  EXPECT_EQ(t.call("run_tests", "{}"), 1u);
  t.call("write_file", R"({"path":"a","content":"1"})");
  EXPECT_EQ(t.call("run_tests", "{}"), 2u);
}

TEST(JudgementTest, CallsAreBoundedByCapacity) {
  Thread t(8);
  for (int i = 0; i < 1000; ++i) {
    const std::string args = R"({"path":"f)" + std::to_string(i) + R"("})";
    t.run("read_file", args.c_str(), R"({"text":"x"})");
  }
  Thread small(8);
  small.run("read_file", R"({"path":"f0"})", R"({"text":"x"})");
  EXPECT_LT(t.judgement().footprint(), small.judgement().footprint() + 4096);
}

TEST(JudgementTest, EncodeDecodeRoundTripsAndRefusesOtherBytes) {
  Thread t;
  t.run("edit_file", R"({"path":"a.py","old":"a","new":"b"})", R"({"ok":true})");
  t.run("search", R"({"q":"x"})", R"({"hits":["3f2b8c1e-9d4a-4e7b-a1c2-5d6e7f8a9b0c"]})");
  t.error("fetch", R"({"url":"u"})", "HTTP 500");
  std::string bytes;
  t.judgement().encode(bytes);

  auto copy = Judgement::decode(bytes, 100);
  ASSERT_TRUE(copy) << copy.error();
  std::string again;
  copy->encode(again);
  EXPECT_EQ(again, bytes);
  EXPECT_EQ(copy->error_run_kind(), "HTTP 500");

  std::string newer = bytes;
  newer[3] = 9;  // the version byte
  auto refused = Judgement::decode(newer, 100);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("format version 9"), std::string::npos) << refused.error();
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(Judgement::decode(bytes.substr(0, cut), 100)) << cut;
  }
  EXPECT_FALSE(Judgement::decode("TWJ\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 100));
}

}  // namespace
}  // namespace tarnwick_core
