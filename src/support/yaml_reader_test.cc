/*
 * Exercises the YAML reader end to end: document-level faults, the nesting and alias budgets,
 * hostile input, core-schema typing of scalars, declarative records with their error paths and
 * positions, enums, and conversion to JSON. Most tests are tables of text and the exact string the
 * reader must produce. `parse_error` and `read_outer_error` turn each outcome into one such
 * string, so a success and a failure compare the same way. The record tests share the `Inner` and
 * `Outer` descriptions defined midway through the file.
 */
#include "support/yaml_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/yaml_test_util.h"

namespace tarnwick_support {
namespace {

// Gives "<parsed>" on success and otherwise the formatted error, so expectations compare a single
// string either way.
std::string parse_error(std::string_view text) {
  auto doc = YamlDocument::parse(text);
  if (doc) return "<parsed>";
  return doc.error().to_string();
}

// Each '[' opens one sequence level, so depth 2 gives "[[]]", which is two levels.
std::string nested_sequences(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(YamlDocumentTest, DocumentCountAndSyntaxFaults) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Empty text and a comment-only text both hold no document, and a bare second "---" counts as a
  // second document.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value"},
      {"# only a comment\n\n", "EOF while parsing a value"},
      {"a: 1\n---\nb: 2\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"---\n---\n", "deserializing from YAML containing more than one document is not supported"},
      {"a: [1, 2\n",
       "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at "
       "line 1 column 4"},
      {"a: *nowhere\n", "unknown anchor at line 1 column 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.expected) << c.text;
  }
}

TEST(YamlDocumentTest, NestingIsLimitedTo128Levels) {
  EXPECT_EQ(parse_error(nested_sequences(128)), "<parsed>");
  // The 129th '[' is the first over the limit; it sits at 0-based column 128, which the message
  // prints 1-based as 129.
  EXPECT_EQ(parse_error(nested_sequences(129)), "recursion limit exceeded at line 1 column 129");
  // The root mapping is a level too, so 128 sequences make 129 levels; the 128th '[' is at offset
  // 3 + 127 = 130, printed as column 131.
  EXPECT_EQ(parse_error("a: " + nested_sequences(128)),
            "recursion limit exceeded at line 1 column 131");
  // Deep input is refused while reading, long before any stack could grow.
  EXPECT_EQ(parse_error(nested_sequences(10'000)), "recursion limit exceeded at line 1 column 129");
  // Unclosed brackets are refused at the same place, because the limit is checked as each level
  // opens.
  EXPECT_EQ(parse_error(std::string(10'000, '[')), "recursion limit exceeded at line 1 column 129");
  std::string block;
  // Each line is indented one space deeper, so each "k:" opens a new nested block mapping; only
  // the message start is checked.
  for (int i = 0; i < 10'000; ++i) block += std::string(i, ' ') + "k:\n";
  EXPECT_EQ(parse_error(block).rfind("recursion limit exceeded", 0), 0u);
}

// Under `b` the levels are the mapping (1), 30 sequences and the alias's 100, which makes 131 and
// is refused; with 27 sequences the total is 1 + 27 + 100 = 128, exactly the limit.
TEST(YamlDocumentTest, AliasesCountTheirDepth) {
  // The alias reads as its value, so it adds that value's levels.
  const std::string deep = "a: &x " + nested_sequences(100) + "\nb: " + std::string(30, '[') +
                           "*x" + std::string(30, ']') + "\n";
  EXPECT_EQ(parse_error(deep).rfind("recursion limit exceeded", 0), 0u);
  const std::string fits = "a: &x " + nested_sequences(100) + "\nb: " + std::string(27, '[') +
                           "*x" + std::string(27, ']') + "\n";
  EXPECT_EQ(parse_error(fits), "<parsed>");
}

TEST(YamlDocumentTest, AliasBombIsRefused) {
  // Level `a` holds 9 scalars and each of `b` through `i` holds 9 aliases of the previous level,
  // so `i` alone would replay 9^9 = 387,420,489 scalars, far past the 1,000,000-node budget.
  std::string bomb =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) bomb += std::string(i ? "," : "") + "*" + char(c - 1);
    bomb += "]\n";
  }
  EXPECT_EQ(parse_error(bomb).rfind("alias expansion limit exceeded at line", 0), 0u)
      << parse_error(bomb);

  // Replays within the budget are fine.
  std::string modest = "a: &a [1, 2, 3]\nb: [";
  for (int i = 0; i < 1000; ++i) modest += std::string(i ? "," : "") + "*a";
  modest += "]\n";
  EXPECT_EQ(parse_error(modest), "<parsed>");
}

// Aliases are bounded by the bytes they replay as well: a few aliases of a
// long scalar would otherwise read as gigabytes. The budget is 4 bytes per
// byte of text, and never less than 1 MiB.
TEST(YamlDocumentTest, AliasesReplayAtMostTheByteBudget) {
  using testing::long_scalar_anchor;
  using testing::scalar_aliases;
  const std::string refused = "alias expansion limit exceeded";
  struct Case {
    const char* name;
    std::string text;
    std::string outcome;  // "<parsed>" or the start of the error
  };
  const size_t kib = 1024;
  const Case cases[] = {
      {"1 MiB replayed in a small document: the floor",
       long_scalar_anchor(kib) + "a: " + scalar_aliases(kib) + "\n", "<parsed>"},
      {"one more alias", long_scalar_anchor(kib) + "a: " + scalar_aliases(kib + 1) + "\n", refused},
      {"four times a large document",
       long_scalar_anchor(2048 * kib) + "a: " + scalar_aliases(4) + "\n", "<parsed>"},
      {"five times", long_scalar_anchor(2048 * kib) + "a: " + scalar_aliases(5) + "\n", refused},
      {"aliases of a mapping count its keys and values",
       "m: &s {" + std::string(kib, 'k') + ": " + std::string(kib - 1, 'v') +
           "}\na: " + scalar_aliases(513) + "\n",
       refused},
      {"1 MB of aliases to a 500 KB scalar",
       long_scalar_anchor(500'000) + "a: " + scalar_aliases(125'000) + "\n", refused},
  };
  for (const Case& c : cases) {
    // Only the prefix as long as the expected outcome is compared, so "<parsed>" must match whole
    // while refusals match by the start of their message.
    EXPECT_EQ(parse_error(c.text).substr(0, c.outcome.size()), c.outcome) << c.name;
  }
}

TEST(YamlDocumentTest, HostileInputNeverCrashes) {
  // The fixed seed makes the 10 MiB of random bytes the same on every run.
  std::mt19937 rng(7);
  std::string garbage(10 << 20, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());
  // Besides random bytes: an embedded NUL, invalid UTF-8, tab indentation, a 1 MiB scalar, and 1
  // MiB of '{' or '-' that would each nest deeply. Each input must either parse or fail with a
  // non-empty message.
  const std::vector<std::string> inputs = {
      garbage,
      std::string("a: b\0c\n", 7),
      "a: \xff\xfe\n",
      "a:\n\tb: 1\n",
      "a: " + std::string(1 << 20, 'x'),
      std::string(1 << 20, '{'),
      std::string(1 << 20, '-'),
      "&a [*a]",
  };
  for (const auto& input : inputs) {
    auto doc = YamlDocument::parse(input);
    if (!doc) {
      EXPECT_FALSE(doc.error().message.empty());
    }
  }
  // An alias inside its own anchor's value is not yet known, so a self-reference is "unknown
  // anchor" at the `*`.
  EXPECT_EQ(parse_error("&a [*a]"), "unknown anchor at line 1 column 5");
}

struct ScalarCase {
  std::string text;
  YamlScalar::Kind kind;
  std::string description;
};

// Only the four listed spellings of null resolve to null, so "nULL" stays text. "yes" is text and
// "0b11" is not a number. Quoting or `!!str` forces text, while `!!int` turns even a quoted scalar
// into an integer. Float descriptions keep a fraction, so 1e3 describes as `1000.0`.
TEST(YamlScalarTest, CoreSchemaResolution) {
  using K = YamlScalar::Kind;
  const std::vector<ScalarCase> cases = {
      {"~", K::kNull, "unit value"},
      {"null", K::kNull, "unit value"},
      {"Null", K::kNull, "unit value"},
      {"NULL", K::kNull, "unit value"},
      {"", K::kNull, "unit value"},
      {"nULL", K::kString, "string \"nULL\""},
      {"!!null whatever", K::kNull, "unit value"},
      {"true", K::kBool, "boolean `true`"},
      {"True", K::kBool, "boolean `true`"},
      {"FALSE", K::kBool, "boolean `false`"},
      {"yes", K::kString, "string \"yes\""},
      {"5", K::kUInt, "integer `5`"},
      {"+5", K::kUInt, "integer `5`"},
      {"-1", K::kInt, "integer `-1`"},
      {"0x1F", K::kUInt, "integer `31`"},
      {"0o17", K::kUInt, "integer `15`"},
      {"0b11", K::kString, "string \"0b11\""},
      {"18446744073709551615", K::kUInt, "integer `18446744073709551615`"},
      {"-9223372036854775808", K::kInt, "integer `-9223372036854775808`"},
      {"1.5", K::kFloat, "floating point `1.5`"},
      {"1e3", K::kFloat, "floating point `1000.0`"},
      {".5", K::kFloat, "floating point `0.5`"},
      {"-.inf", K::kFloat, "floating point `-inf`"},
      {".NaN", K::kFloat, "floating point `NaN`"},
      {"1.2.3", K::kString, "string \"1.2.3\""},
      {"'5'", K::kString, "string \"5\""},
      {"\"true\"", K::kString, "string \"true\""},
      {"!!str 5", K::kString, "string \"5\""},
      {"!!int \"7\"", K::kUInt, "integer `7`"},
      {"\"a\\\"b\"", K::kString, "string \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    auto doc = YamlDocument::parse("v: " + c.text + "\n");
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().to_string();
    // The test text puts each scalar under key `v`, so the scalar is the value of the root's first
    // pair; no path is needed.
    const YamlValue v = doc->root().value(0, nullptr);
    EXPECT_EQ(v.scalar().kind, c.kind) << c.text;
    EXPECT_EQ(v.describe(), c.description) << c.text;
  }
}

TEST(YamlScalarTest, ContainersDescribeThemselves) {
  auto doc = YamlDocument::parse("[[1], {a: 1}]");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().describe(), "sequence");
  EXPECT_EQ(doc->root().item(0, nullptr).describe(), "sequence");
  EXPECT_EQ(doc->root().item(1, nullptr).describe(), "map");
}

// A small record family to exercise the declarative reader on its own.
struct Inner {
  std::string label;
  std::optional<std::vector<std::string>> tags;
  friend bool operator==(const Inner&, const Inner&) = default;
};
struct Outer {
  // The default of 7 shows whether an absent defaulted key left the record untouched.
  uint32_t size = 7;
  std::vector<Inner> items;
  friend bool operator==(const Outer&, const Outer&) = default;
};

const YamlRecord<Inner> kInner{
    "struct Inner",
    {yaml_field("label", &Inner::label, yaml_text(), YamlPresence::kRequired),
     yaml_field("tags", &Inner::tags, yaml_optional(yaml_sequence(yaml_text())),
                YamlPresence::kDefaulted)}};
const YamlRecord<Outer> kOuter{
    "struct Outer",
    {yaml_field("size", &Outer::size, yaml_u32(), YamlPresence::kDefaulted),
     yaml_field("items", &Outer::items, yaml_sequence(yaml_record(kInner)),
                YamlPresence::kRequired)}};

std::string read_outer_error(std::string_view text) {
  auto outer = yaml_read(text, yaml_record(kOuter));
  return outer ? "<ok>" : outer.error().to_string();
}

TEST(YamlRecordTest, ErrorsCarryPathAndPosition) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `items`"},
      {"size: 1", "missing field `items`"},
      {"x: 1\nsize: 1", "missing field `items`"},
      {"items: [{}]", "items[0]: missing field `label` at line 1 column 9"},
      {"items:\n- label: a\n- label: b\n  label: c\n",
       "items[1]: duplicate field `label` at line 4 column 3"},
      {"items: [{label: a, tags: {x: 1}}]",
       "items[0].tags: invalid type: map, expected a sequence at line 1 column 26"},
      {"items: [{label: a, tags: [x, [y]]}]",
       "items[0].tags[1]: invalid type: sequence, expected a string at line 1 column 30"},
      {"items: []\nsize: 4294967296",
       "size: invalid value: integer `4294967296`, expected u32 at line 2 column 7"},
      {"items: []\nsize: '4'", "size: invalid type: string \"4\", expected u32 at line 2 column 7"},
      {"items: []\nsize: \"a\\0\\x01\\u0085\\u0301\"",
       "size: invalid type: string \"a\\0\\u{1}\\u{85}\\u{301}\", expected u32 at line 2 column 7"},
      {"items: []\nsize: 1.0",
       "size: invalid type: floating point `1.0`, expected u32 at line 2 column 7"},
      {"items: []\nsize: ~", "size: invalid type: unit value, expected u32 at line 2 column 7"},
      {"items: []\n[k]: 1", "<ok>"},
      {"? {a: 1}\n: [x]\nitems: [{label: a, ? [b]\n: {c: 1}}]", "<ok>"},
      {"- 1", "invalid type: sequence, expected struct Outer"},
      {"items: [5]",
       "items[0]: invalid type: integer `5`, expected struct Inner at line 1 column 9"},
      {"items: [{label: a, unknown: [[[{deep: 1}]]], tags: ~}]", "<ok>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outer_error(c.text), c.expected) << c.text;
  }
}

TEST(YamlRecordTest, DefaultsEmptyValuesAndAliases) {
  // `*b` replays the anchored mapping. `yaml_text` keeps each scalar as written, so 5, true and ~
  // become "5", "true" and "~". The empty `tags:` is null, so it reads as nullopt, and the absent
  // `size` keeps 7.
  auto outer = yaml_read("base: &b {label: 5, tags: [true, ~, x]}\nitems: [*b, {label: z, tags: }]",
                         yaml_record(kOuter));
  ASSERT_TRUE(outer) << outer.error().to_string();
  const Outer expected{
      7, {Inner{"5", std::vector<std::string>{"true", "~", "x"}}, Inner{"z", std::nullopt}}};
  EXPECT_EQ(*outer, expected);

  // An empty value reads as an empty sequence or mapping.
  auto empty = yaml_read("items:", yaml_record(kOuter));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  // A quoted "" is text, not an empty value, so it cannot stand for an empty record.
  EXPECT_EQ(read_outer_error("items: [\"\"]"),
            "items[0]: invalid type: string \"\", expected struct Inner at line 1 column 9");
  // A bare "-" is an empty item; it reads as an empty mapping and so lacks the required `label`.
  EXPECT_EQ(read_outer_error("items:\n-\n"), "items[0]: missing field `label` at line 2 column 2");
}

TEST(YamlRecordTest, EnumsNameTheirVariants) {
  enum class Color { kRed, kGreen };
  // Matching is case-sensitive. A number is still a scalar, so its text is looked up and reported
  // as an unknown variant; only a non-scalar is a type error.
  const auto read = yaml_enum<Color>({{"red", Color::kRed}, {"green", Color::kGreen}});
  auto doc = YamlDocument::parse("[red, Red, 5, [x]]");
  ASSERT_TRUE(doc);
  const YamlValue root = doc->root();
  EXPECT_EQ(read(root.item(0, nullptr)), Color::kRed);
  EXPECT_EQ(read(root.item(1, nullptr)).error().message,
            "unknown variant `Red`, expected `red` or `green`");
  EXPECT_EQ(read(root.item(2, nullptr)).error().message,
            "unknown variant `5`, expected `red` or `green`");
  EXPECT_EQ(read(root.item(3, nullptr)).error().message,
            "invalid type: sequence, expected a string");
}

TEST(YamlJsonTest, ValuesConvertToTheJsonModel) {
  // The repeated key `k` keeps its later value 2, `.inf` and `.nan` become null, and the empty `e`
  // is null. The key 3 becomes the text "3", 1 stays unsigned and -2 signed.
  auto value = yaml_read(
      "{b: [1, -2, 1.5, true, ~, 'x', .inf, .nan], a: {k: 1, k: 2}, 3: \"4\", e: }", yaml_json());
  ASSERT_TRUE(value) << value.error().to_string();
  EXPECT_EQ(to_json(*value),
            R"({"3":"4","a":{"k":2},"b":[1,-2,1.5,true,null,"x",null,null],"e":null})");
  EXPECT_TRUE(value->as_object().find("b")->as_array()[0].is_uint());
  EXPECT_TRUE(value->as_object().find("b")->as_array()[1].is_int());

  // A sequence cannot be an object key; the error names the enclosing key's path `a` and the
  // sequence key's own position.
  auto bad = yaml_read("{a: {[1]: 2}}", yaml_json());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "a: invalid type: sequence, expected a string at line 1 column 6");
}

}  // namespace
}  // namespace tarnwick_support
