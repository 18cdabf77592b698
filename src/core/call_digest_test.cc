#include "core/call_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json.h"

namespace tarnwick_core {
namespace {

using tarnwick_support::JsonValue;
using tarnwick_support::parse_json;

JsonValue json(const std::string& text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : JsonValue();
}

struct CallCase {
  const char* name;
  const char* tool;
  std::vector<const char*> calls;  // arguments, in order
  bool same;                       // whether all digest alike
};

// Real tool shapes: shell, HTTP, files, mail, browser, SQL, MCP tools with
// nested arguments.
const CallCase kCallCases[] = {
    // Volatile by key name, at any depth.
    {"shell, request id",
     "run_command",
     {R"({"cmd":"make test","request_id":"3f2b8c1e-9d4a-4e7b-a1c2-5d6e7f8a9b0c"})",
      R"({"cmd":"make test","request_id":"a41c7e02-55b3-4f1d-8e9a-0b1c2d3e4f5a"})"},
     true},
    {"HTTP header map",
     "http_call",
     {R"({"method":"GET","url":"https://api.example.com/v2/items","headers":{"X-Request-ID":"abc-1","Accept":"application/json"}})",
      R"({"method":"GET","url":"https://api.example.com/v2/items","headers":{"X-Request-ID":"abc-2","Accept":"application/json"}})"},
     true},
    {"MCP meta timestamp and epoch",
     "mcp__notes__search",
     {R"({"query":"roadmap","meta":{"timestamp":"2026-01-02T03:04:05Z","epoch_ms":1767323045000}})",
      R"({"query":"roadmap","meta":{"timestamp":"2026-01-02T03:04:09Z","epoch_ms":1767323049000}})"},
     true},
    {"options seed",
     "generate_text",
     {R"({"prompt":"haiku","options":{"temperature":0.7,"seed":918273645}})",
      R"({"prompt":"haiku","options":{"temperature":0.7,"seed":102938475}})"},
     true},
    {"idempotency key and traceparent",
     "payments_create",
     {R"({"amount":1200,"idempotency_key":"k1","traceparent":"00-aa-bb-01"})",
      R"({"amount":1200,"idempotency_key":"k2","traceparent":"00-cc-dd-01"})"},
     true},
    // Volatile by shape under a key that names nothing in particular.
    {"SQL with a client token",
     "sql_query",
     {R"({"sql":"select * from orders where id = 7","client":"c_8fK2mQ9xL1pZ7vR3"})",
      R"({"sql":"select * from orders where id = 7","client":"c_Q2nW8eR5tY1uI9oP"})"},
     true},
    // Data: what the call asks for.
    {"mail, entity ids",
     "archive_email",
     {R"({"message_id":"3f2b8c1e-9d4a-4e7b-a1c2-5d6e7f8a9b0c"})",
      R"({"message_id":"a41c7e02-55b3-4f1d-8e9a-0b1c2d3e4f5a"})"},
     false},
    {"browser selectors",
     "browser_click",
     {R"({"selector":"#submit"})", R"({"selector":"#cancel"})"},
     false},
    {"files, paths", "read_file", {R"({"path":"src/a.py"})", R"({"path":"src/b.py"})"}, false},
    {"cursor pagination",
     "list_objects",
     {R"({"bucket":"logs","continuation_token":"1ZXlKcGRpSTZJbUZpWTJRaWZR"})",
      R"({"bucket":"logs","continuation_token":"2ZXlKcGRpSTZJbVJsWm1naWZR"})"},
     false},
    {"since a time",
     "tail_logs",
     {R"({"service":"api","since":"2026-01-02T03:04:05Z"})",
      R"({"service":"api","since":"2026-01-02T04:04:05Z"})"},
     false},
    {"seed sweep", "run_experiment", {R"({"seed":0})", R"({"seed":1})"}, false},
    {"commit shas",
     "git_show",
     {R"({"sha":"4b825dc642cb6eb9a060e54bf8d69288fbee4904"})",
      R"({"sha":"9c1185a5c5e9fc54612808977ee8f548b2258d31"})"},
     false},
    {"nested MCP filter",
     "mcp__db__find",
     {R"({"collection":"users","filter":{"age":{"$gt":30}}})",
      R"({"collection":"users","filter":{"age":{"$gt":40}}})"},
     false},
};

TEST(CallDigestTest, VolatilePartsAreSetAsideAndDataIsKept) {
  const VolatileRules rules = VolatileRules::defaults();
  for (const CallCase& c : kCallCases) {
    SeenValues seen;
    std::vector<uint64_t> digests;
    for (const char* args : c.calls) {
      digests.push_back(digest_call(c.tool, json(args), rules, seen).exact);
    }
    const bool all_same = std::all_of(digests.begin(), digests.end(),
                                      [&](uint64_t d) { return d == digests.front(); });
    EXPECT_EQ(all_same, c.same) << c.name;
  }
}

TEST(CallDigestTest, ValuesGivenByResultsOrOtherToolsAreData) {
  const VolatileRules rules = VolatileRules::defaults();
  const char* a = R"({"handle":"a8Fk2Qm9Lx7Zp3Rt"})";
  const char* b = R"({"handle":"Q2nW8eR5tY1uI9oP"})";
  {
    SeenValues seen;  // nothing given: both look like nonces
    EXPECT_EQ(digest_call("open", json(a), rules, seen).exact,
              digest_call("open", json(b), rules, seen).exact);
  }
  {
    SeenValues seen;
    (void)digest_result(
        json(R"({"items":[{"handle":"a8Fk2Qm9Lx7Zp3Rt"},{"handle":"Q2nW8eR5tY1uI9oP"}]})"), rules,
        seen);
    EXPECT_NE(digest_call("open", json(a), rules, seen).exact,
              digest_call("open", json(b), rules, seen).exact);
  }
  {
    SeenValues seen;  // ids inside a text result count too
    (void)digest_result(json(R"("created a8Fk2Qm9Lx7Zp3Rt and Q2nW8eR5tY1uI9oP")"), rules, seen);
    EXPECT_NE(digest_call("open", json(a), rules, seen).exact,
              digest_call("open", json(b), rules, seen).exact);
  }
  {
    // A value the same tool sent before is not evidence: the identical call
    // keeps its digest.
    SeenValues seen;
    const uint64_t first = digest_call("open", json(a), rules, seen).exact;
    EXPECT_EQ(first, digest_call("open", json(a), rules, seen).exact);
  }
}

TEST(CallDigestTest, ResultsAndMessagesCompareWithoutTheirVolatileParts) {
  const VolatileRules rules = VolatileRules::defaults();
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"HTTP date header",
       R"({"status":200,"headers":{"Date":"Sun, 06 Nov 2026 08:49:37 GMT"},"body":"ok"})",
       R"({"status":200,"headers":{"Date":"Sun, 06 Nov 2026 08:49:41 GMT"},"body":"ok"})", true},
      {"elapsed and echoed request id", R"({"rows":3,"elapsed_ms":12.5,"request_id":"r-1"})",
       R"({"rows":3,"elapsed_ms":40.1,"request_id":"r-2"})", true},
      {"duration in shell output", R"({"stdout":"Ran 12 tests in 0.031s\nOK"})",
       R"({"stdout":"Ran 12 tests in 0.047s\nOK"})", true},
      {"timestamps in log text", R"("2026-01-02T03:04:05.123Z worker started")",
       R"("2026-01-02T03:05:11.042Z worker started")", true},
      {"new id in a created record", R"({"ok":true,"id":"3f2b8c1e-9d4a-4e7b-a1c2-5d6e7f8a9b0c"})",
       R"({"ok":true,"id":"a41c7e02-55b3-4f1d-8e9a-0b1c2d3e4f5a"})", true},
      {"a job that moved", R"({"status":"running","progress":0.5})",
       R"({"status":"succeeded","progress":1.0})", false},
      {"different test failures", R"({"stdout":"FAILED test_a - assert 1 == 2"})",
       R"({"stdout":"FAILED test_b - assert 1 == 2"})", false},
      {"small numbers are data", R"({"count":41})", R"({"count":42})", false},
  };
  for (const Case& c : cases) {
    SeenValues seen;
    EXPECT_EQ(digest_result(json(c.a), rules, seen) == digest_result(json(c.b), rules, seen),
              c.same)
        << c.name;
  }
  EXPECT_EQ(digest_text("timeout after 30.2 s at 10:04:05"),
            digest_text("timeout after 31.9 s at 10:07:15"));
  EXPECT_NE(digest_text("No such file: a.py"), digest_text("No such file: b.py"));
}

TEST(CallDigestTest, UndoHasTheValuesOfTheEditItUndoes) {
  const VolatileRules rules = VolatileRules::defaults();
  SeenValues seen;
  const CallDigest edit =
      digest_call("edit_file", json(R"({"path":"a.py","old":"x = 1","new":"x = 2"})"), rules, seen);
  const CallDigest undo =
      digest_call("edit_file", json(R"({"path":"a.py","old":"x = 2","new":"x = 1"})"), rules, seen);
  const CallDigest other =
      digest_call("edit_file", json(R"({"path":"a.py","old":"x = 2","new":"x = 3"})"), rules, seen);
  EXPECT_NE(edit.exact, undo.exact);
  EXPECT_EQ(edit.values, undo.values);
  EXPECT_NE(edit.values, other.values);
}

TEST(CallDigestTest, NamedPathsAndInferenceModes) {
  VolatileRules rules = VolatileRules::defaults();
  rules.paths = {"meta.attempt"};
  SeenValues seen;
  EXPECT_EQ(digest_call("t", json(R"({"q":1,"meta":{"attempt":1}})"), rules, seen).exact,
            digest_call("t", json(R"({"q":1,"meta":{"attempt":2}})"), rules, seen).exact);

  const char* a =
      R"({"q":"x","inner":{"trace":"0f9c2a7e4b1d83061a5c"},"tok":"0f9c2a7e4b1d83061a5c"})";
  const char* b =
      R"({"q":"x","inner":{"trace":"9a9c2a7e4b1d830600ff"},"tok":"9a9c2a7e4b1d830600ff"})";
  for (auto [mode, same] :
       {std::pair{Inference::kShape, true}, std::pair{Inference::kTopLevel, false},
        std::pair{Inference::kOff, false}}) {
    VolatileRules r = VolatileRules::defaults();
    r.inference = mode;
    SeenValues s;
    EXPECT_EQ(digest_call("t", json(a), r, s).exact == digest_call("t", json(b), r, s).exact, same)
        << static_cast<int>(mode);
  }
}

TEST(CallDigestTest, SeenValuesAreBounded) {
  SeenValues seen;
  for (uint64_t v = 1; v <= 10 * SeenValues::kCapacity; ++v) seen.add_from_result(v);
  EXPECT_LE(seen.size(), SeenValues::kCapacity);
  EXPECT_TRUE(seen.seen_by(10 * SeenValues::kCapacity, 7));  // the newest is kept
  EXPECT_FALSE(seen.seen_by(1, 7));                          // the oldest is gone
}

}  // namespace
}  // namespace tarnwick_core
