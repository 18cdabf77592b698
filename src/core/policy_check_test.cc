#include "core/policy_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick_core {
namespace {

struct StrictCase {
  std::string label;
  std::string yaml;
  std::string message;  // empty: the document is sound
};

std::string policy(std::string_view when, std::string_view action) {
  return "policies:\n  - name: p\n    when: " + std::string(when) +
         "\n    do: " + std::string(action) + "\n";
}

constexpr std::string_view kKinds =
    "valid kinds: exact_repeat, semantic_repeat, rule_violation, error_pattern (any letter "
    "case, underscores optional)";

TEST(PolicyCheckTest, SilentlyInertPoliciesAreRefusedNamingTheValidValues) {
  const std::vector<StrictCase> cases = {
      {"sound", policy("{count: {exact_repeat: 3}}", "{type: Abort}"), ""},
      {"kind spellings the engine accepts",
       policy("{all: [ExactRepeat, SEMANTICREPEAT, error_pattern]}", "{type: Retry}"), ""},
      {"every position",
       "policies:\n"
       "  - {name: a, when: {any: [exact_repeat]}, do: {type: InjectPrompt, params: {position: "
       "BeforeNext}}}\n"
       "  - {name: b, when: {any: [exact_repeat]}, do: {type: InjectPrompt, params: {position: "
       "ReplaceLast}}}\n"
       "  - {name: c, when: {any: [exact_repeat]}, do: {type: InjectPrompt, params: {position: "
       "AfterTool}}}\n",
       ""},
      {"misspelled kind in count", policy("{count: {exact_repeats: 3}}", "{type: Abort}"),
       "policies[0] (p): when.count names an unknown detection kind 'exact_repeats'; " +
           std::string(kKinds)},
      {"misspelled kind in any", policy("{any: [semantic]}", "{type: Abort}"),
       "policies[0] (p): when.any names an unknown detection kind 'semantic'; " +
           std::string(kKinds)},
      {"misspelled kind in all", policy("{all: [exact_repeat, errors]}", "{type: Abort}"),
       "policies[0] (p): when.all names an unknown detection kind 'errors'; " +
           std::string(kKinds)},
      {"count of a kind without a count", policy("{count: {semantic_repeat: 2}}", "{type: Abort}"),
       "policies[0] (p): when.count names 'semantic_repeat', which carries no count; count only "
       "exact_repeat and error_pattern, or use when.any"},
      {"action type in the wrong case", policy("{any: [exact_repeat]}", "{type: retry}"),
       "policies[0] (p): unknown action type 'retry'; valid types: Retry, Backoff, ReplaceTool, "
       "InjectPrompt, Abort (case-sensitive)"},
      {"unknown position",
       policy("{any: [exact_repeat]}", "{type: InjectPrompt, params: {position: After}}"),
       "policies[0] (p): unknown InjectPrompt position 'After'; valid positions: BeforeNext, "
       "ReplaceLast, AfterTool"},
      {"position that is not a text",
       policy("{any: [exact_repeat]}", "{type: InjectPrompt, params: {position: 2}}"),
       "policies[0] (p): unknown InjectPrompt position (not a text); valid positions: "
       "BeforeNext, ReplaceLast, AfterTool"},
      {"the first problem in document order",
       "policies:\n"
       "  - {name: fine, when: {any: [exact_repeat]}, do: {type: Abort}}\n"
       "  - {name: second, when: {any: [loop]}, do: {type: Abort}}\n"
       "  - {name: third, when: {any: [exact_repeat]}, do: {type: Stop}}\n",
       "policies[1] (second): when.any names an unknown detection kind 'loop'; " +
           std::string(kKinds)},
      {"a refused document keeps the reader's message", "policies: {}\n",
       "YAML parse error: policies: invalid type: map, expected a sequence at line 1 column 11"},
  };
  for (const StrictCase& c : cases) {
    const std::optional<std::string> problem = check_policy_strictly(c.yaml);
    EXPECT_EQ(problem.value_or(""), c.message) << c.label;
  }
}

}  // namespace
}  // namespace tarnwick_core
