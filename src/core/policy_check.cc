#include "core/policy_check.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "core/policy.h"
#include "core/policy_engine.h"
#include "observation/detection.h"

namespace tarnwick_core {
namespace {

using tarnwick_observation::DetectionKind;

constexpr std::string_view kActionTypes = "Retry, Backoff, ReplaceTool, InjectPrompt, Abort";
constexpr std::array<std::string_view, 3> kPositions = {"BeforeNext", "ReplaceLast", "AfterTool"};

std::string valid_kinds() {
  std::string out;
  for (size_t i = 0; i < tarnwick_observation::kDetectionKindCount; ++i) {
    if (i != 0) out += ", ";
    out += tarnwick_observation::kind_name(static_cast<DetectionKind>(i));
  }
  return out;
}

bool carries_count(DetectionKind kind) {
  return kind == DetectionKind::kExactRepeat || kind == DetectionKind::kErrorPattern;
}

std::string where(size_t index, const PolicyEntry& entry) {
  return "policies[" + std::to_string(index) + "] (" + entry.name + "): ";
}

std::optional<std::string> check_kinds(const std::string& prefix, std::string_view part,
                                       const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!resolve_kind(name)) {
      return prefix + "when." + std::string(part) + " names an unknown detection kind '" + name +
             "'; valid kinds: " + valid_kinds() + " (any letter case, underscores optional)";
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_entry(size_t index, const PolicyEntry& entry) {
  const std::string prefix = where(index, entry);
  const ConditionConfig& when = entry.when;
  if (when.any) {
    if (auto problem = check_kinds(prefix, "any", *when.any)) return problem;
  }
  if (when.all) {
    if (auto problem = check_kinds(prefix, "all", *when.all)) return problem;
  }
  if (when.count) {
    std::vector<std::string> names;
    for (const auto& [name, least] : *when.count) names.push_back(name);
    std::ranges::sort(names);  // the map has no order; report the same name every time
    if (auto problem = check_kinds(prefix, "count", names)) return problem;
    for (const std::string& name : names) {
      if (!carries_count(*resolve_kind(name))) {
        return prefix + "when.count names '" + name +
               "', which carries no count; count only exact_repeat and error_pattern, or use "
               "when.any";
      }
    }
  }
  const ActionConfig& action = entry.action;
  const std::optional<ActionType> type = action_type_named(action.type);
  if (!type) {
    return prefix + "unknown action type '" + action.type +
           "'; valid types: " + std::string(kActionTypes) + " (case-sensitive)";
  }
  if (*type == ActionType::kInjectPrompt && action.params) {
    const auto found = action.params->find("position");
    if (found != action.params->end()) {
      const std::string* text = found->second.if_string();
      bool known = false;
      for (std::string_view position : kPositions) known = known || (text && *text == position);
      if (!known) {
        return prefix + "unknown InjectPrompt position " +
               (text ? "'" + *text + "'" : std::string("(not a text)")) +
               "; valid positions: BeforeNext, ReplaceLast, AfterTool";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_policy_strictly(std::string_view yaml) {
  auto config = read_policy_records(yaml);
  if (!config) return config.error().to_string();
  for (size_t i = 0; i < config->policies.size(); ++i) {
    if (auto problem = check_entry(i, config->policies[i])) return problem;
  }
  return std::nullopt;
}

}  // namespace tarnwick_core
