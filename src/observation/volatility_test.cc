#include "observation/volatility.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick_observation {
namespace {

using tarnwick_support::parse_json;

JsonValue json(const std::string& text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(JsonValue());
}

TEST(VolatilityTest, TellsRequestScopedValuesFromWhatIsAsked) {
  const struct {
    const char* value;
    bool volatile_looking;
  } cases[] = {
      {R"("3f2b8c1e-9d4a-4e7b-a1c2-5d6e7f8a9b0c")", true},  // uuid
      {R"("2026-12-12T10:00:01.123Z")", true},              // date-time
      {R"("2026-12-12 10:00")", true},
      {R"("0f9c2a7e4b1d83060a5c")", true},  // hex token
      {R"("dGhpcyBpcyBhIG5vbmNl")", true},  // base64
      {R"("req_8f3k2j1l0aQ0")", true},      // prefixed token
      {R"("1765533600")", true},            // epoch as text
      {"1765533600", true},
      {"1765533600123", true},
      {"-1765533600", true},
      {"1765533600.5", true},
      {R"("python tutorial")", false},
      {R"("src/utils/helpers.py")", false},
      {R"("data/2024/01/report_03.csv")", false},
      {R"("2026-12-12")", false},  // a date is what is asked
      {R"("getUserProfileData")", false},
      {R"("read_file_v2_final3")", false},
      {R"("https://example.com/a")", false},
      {"42", false},
      {"999999999", false},
      {"3.5", false},
      {"true", false},
      {"null", false},
      {R"({"id": "3f2b8c1e-9d4a-4e7b-a1c2-5d6e7f8a9b0c"})", false},  // containers are walked into
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_volatile(json(c.value)), c.volatile_looking) << c.value;
  }
  for (const char* name : {"request_id", "requestId", "X-Request-ID", "trace_id", "nonce", "ts",
                           "idempotency_key", "client_nonce"}) {
    EXPECT_TRUE(volatile_name(name)) << name;
  }
  for (const char* name : {"q", "path", "page", "id", "cursor", "time_range", "tsx"}) {
    EXPECT_FALSE(volatile_name(name)) << name;
  }
}

TEST(VolatilityTest, InfersChangingVolatileFieldsAtAnyDepthAndStripsThem) {
  JsonValue current = json(
      R"({"q":"x","meta":{"trace":"0f9c2a7e4b1d83060a5c"},"ts":1765533600,"list":[{"request_id":"a"}]})");
  const JsonValue earlier = json(
      R"({"q":"x","meta":{"trace":"9a1b2c3d4e5f60718293"},"ts":1765533660,"list":[{"request_id":"b"}]})");
  const JsonValue other = json(R"({"q":"y","ts":1765533700})");
  const JsonValue* samples[] = {&earlier, &other};
  std::vector<FieldPath> paths = infer_volatile_paths(current, samples);
  // "q" differs from `other` but is asked for; "meta" and "list", missing
  // from `other`, are not request-scoped as a whole.
  const std::vector<FieldPath> expected = {{"list", "0", "request_id"}, {"meta", "trace"}, {"ts"}};
  EXPECT_EQ(paths, expected);

  JsonValue a = current;
  JsonValue b = earlier;
  strip_paths(a, paths);
  strip_paths(b, paths);
  EXPECT_EQ(a, json(R"({"q":"x","meta":{},"list":[{}]})"));
  EXPECT_EQ(a, b);
}

TEST(VolatilityTest, ResultsDifferingOnlyInVolatileFieldsAreTheSame) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {R"({"state":"running","at":"2026-12-12T10:00:00Z"})",
       R"({"state":"running","at":"2026-12-12T10:00:09Z"})", true},
      {R"({"state":"running"})", R"({"state":"done"})", false},
      {R"({"items":[1,2],"next":"eyJvZmZzZXQiOjUwfQ=="})",
       R"({"items":[3,4],"next":"eyJvZmZzZXQiOjEwMH0="})", false},
      {R"({"rows":[1,2]})", R"({"rows":[1,2,3]})", false},
      {R"("3 passed")", R"("3 passed")", true},
      {"1", "1.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_apart_from_volatile(json(c.a), json(c.b)), c.same) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace tarnwick_observation
