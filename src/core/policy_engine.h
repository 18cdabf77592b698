// File: policy_engine.h
//
// The policy engine turns the detections of one observed tool call into at
// most one intervention: of the policies whose condition matches, the one of
// highest priority wins (the earlier one in the document on a tie), and its
// action is built into an Intervention with defaults for missing parameters.
// The engine is read-only after construction; evaluate keeps no state.
//
//   auto engine = tarnwick_core::PolicyEngine::create(
//       "policies: [{name: slow, when: {count: {exact_repeat: 3}}, do: {type: Backoff}}]");
//   std::optional<Intervention> i = engine->evaluate(report);  // Backoff 500 ms, attempt 0

#ifndef TARNWICK_CORE_POLICY_ENGINE_H_
#define TARNWICK_CORE_POLICY_ENGINE_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/intervention.h"
#include "core/policy.h"
#include "observation/detection.h"
#include "observation/report.h"

namespace tarnwick_core {

// The detection kind a name written in a policy stands for: its kind name
// ("exact_repeat"), or a text that lower-cases (full Unicode lower-casing) to
// that name without its underscore ("ExactRepeat", "EXACTREPEAT"). Absent
// for any other text; such a name never matches a detection.
std::optional<tarnwick_observation::DetectionKind> resolve_kind(std::string_view written);

// The kind name that `written` stands for, or `written` unchanged (not
// lower-cased) when it stands for none.
std::string normalize_kind(std::string_view written);

// A condition with its kind names resolved, as the engine keeps it. Only the
// first part present is consulted: `any` (some listed kind was detected; an
// empty list never matches), else `all` (every listed kind was detected; an
// empty list always matches), else `count` (for every kind, an exact repeat
// or error pattern of that kind with at least that count; an empty map always
// matches). A condition with no part never matches.
class ResolvedCondition {
 public:
  explicit ResolvedCondition(const ConditionConfig& when);

  bool matches(std::span<const tarnwick_observation::Detection> detections) const;

 private:
  enum class Part : uint8_t { kNone, kAny, kAll, kCount };
  struct Wanted {
    std::optional<tarnwick_observation::DetectionKind> kind;
    uint32_t least = 0;  // `count` only
  };

  Part part_ = Part::kNone;
  std::vector<Wanted> wanted_;
};

// Whether `when` matches `detections` (see ResolvedCondition).
bool condition_matches(const ConditionConfig& when,
                       std::span<const tarnwick_observation::Detection> detections);

class PolicyEngine {
 public:
  // Reads and checks a policy document; fails with its PolicyError.
  [[nodiscard]] static std::expected<PolicyEngine, PolicyError> create(
      std::string_view policy_yaml);

  // The intervention of the matching policy of highest priority, or nothing
  // when no policy matches. Only the report's detections are read.
  std::optional<Intervention> evaluate(const tarnwick_observation::DetectionReport& report) const;

  // The matching policy of highest priority (the earlier one on a tie), or
  // null when no policy matches.
  const PolicyEntry* choose(const tarnwick_observation::DetectionReport& report) const;

  // The intervention of `entry`'s action, which is one of policies().
  Intervention intervention_of(const PolicyEntry& entry) const;

  // The policies in document order.
  const std::vector<PolicyEntry>& policies() const { return policies_; }

 private:
  // What the engine decides by, resolved once from each policy.
  struct Resolved {
    ResolvedCondition when;
    ActionType action;
  };

  PolicyEngine(std::vector<PolicyEntry> policies, std::vector<Resolved> resolved)
      : policies_(std::move(policies)), resolved_(std::move(resolved)) {}

  std::vector<PolicyEntry> policies_;
  std::vector<Resolved> resolved_;  // one per policy, in the same order
};

// The intervention an action stands for. Parameters that are missing or of
// the wrong kind take their defaults: Retry delay_ms 0; Backoff base_ms 500
// (attempt always 0); ReplaceTool empty texts; InjectPrompt empty content,
// position BeforeNext (unless "AfterTool" or "ReplaceLast"), no prompt id;
// Abort reason "Aborted by policy".
Intervention build_intervention(
    ActionType type,
    const std::optional<std::unordered_map<std::string, tarnwick_support::JsonValue>>& params);
// The same for an action as written; absent for a type that is not one of
// the five action types.
std::optional<Intervention> build_intervention(const ActionConfig& action);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_POLICY_ENGINE_H_
