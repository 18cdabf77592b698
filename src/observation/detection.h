// File: detection.h
//
// A Detection is one finding about a tool call; a Detector looks at one event
// with the history before it (oldest first) and may report one. This file
// holds the shared types and the two local detectors: ExactDetector counts
// earlier calls of the same tool with equal arguments (volatile fields
// removed), HistoryDetector counts earlier tool errors of the same kind.
// The semantic detector, which asks an HTTP sidecar, is in semantic.h.

#ifndef TARNWICK_OBSERVATION_DETECTION_H_
#define TARNWICK_OBSERVATION_DETECTION_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "observation/event.h"

namespace tarnwick_observation {

struct ExactRepeat {
  std::string tool_name;
  uint32_t count = 0;  // includes the current call
  friend bool operator==(const ExactRepeat&, const ExactRepeat&) = default;
};
struct SemanticRepeat {
  std::string tool_name;
  float confidence = 0.0f;
  friend bool operator==(const SemanticRepeat&, const SemanticRepeat&) = default;
};
struct RuleViolation {
  std::string rule;
  std::string detail;
  friend bool operator==(const RuleViolation&, const RuleViolation&) = default;
};
struct ErrorPattern {
  uint32_t count = 0;  // includes the current call
  uint8_t error_kind = 0;
  friend bool operator==(const ErrorPattern&, const ErrorPattern&) = default;
};

// Variants in order: ExactRepeat, SemanticRepeat, RuleViolation, ErrorPattern.
using Detection = std::variant<ExactRepeat, SemanticRepeat, RuleViolation, ErrorPattern>;

// "exact_repeat", "semantic_repeat", "rule_violation" or "error_pattern".
std::string_view kind(const Detection& d);

class Detector {
 public:
  virtual ~Detector() = default;
  // A fixed name: "exact", "history", "semantic", ...
  virtual std::string_view name() const = 0;
  // Examines `event` against `history` (oldest first). Never fails; may be
  // called from several threads at once.
  virtual std::optional<Detection> detect(const ToolCallEvent& event,
                                          std::span<const ToolCallEvent> history) const = 0;
};

// How the exact detector finds volatile fields it was not told about.
enum class VolatileInference : uint8_t {
  // A top-level key that was the only difference against an earlier call of
  // the tool and differed in at least two of them.
  kSoleDifference,
  // Fields, at any depth, whose values differ and look volatile
  // (volatility.h): ids, tokens, timestamps, nonces; never words, paths or
  // small numbers. Several may change together.
  kShape,
  kOff,
};

// The exact detector's settings. The defaults are those of the orchestrator.
struct ExactSettings {
  std::vector<std::string> volatile_fields;  // paths removed for every tool
  // Paths removed for one tool, after those for every tool.
  std::unordered_map<std::string, std::vector<std::string>> tool_volatile_fields;
  std::unordered_set<std::string> exempt_tools;  // their calls always count 1
  bool ignore_args = false;                      // every earlier call of the tool matches
  VolatileInference inference = VolatileInference::kSoleDifference;
  // When set, only ToolCall events are earlier calls, and ToolResult and
  // ToolError events are the outcomes of the identical calls before them (the
  // oldest without one). An earlier identical call whose outcome differs from
  // that of the identical call before it made progress: it and every call
  // before it no longer count. Results that differ only in volatile fields
  // are the same outcome; failures are the same when kind and message are.
  bool outcome_aware = false;
};

class ExactDetector final : public Detector {
 public:
  explicit ExactDetector(ExactSettings settings) : settings_(std::move(settings)) {}
  ExactDetector(std::vector<std::string> volatile_fields, bool ignore_args, bool auto_infer)
      : ExactDetector(ExactSettings{
            .volatile_fields = std::move(volatile_fields),
            .tool_volatile_fields = {},
            .exempt_tools = {},
            .ignore_args = ignore_args,
            .inference = auto_infer ? VolatileInference::kSoleDifference : VolatileInference::kOff,
            .outcome_aware = false,
        }) {}

  std::string_view name() const override { return "exact"; }
  // Always reports an ExactRepeat (count 1 when nothing matched).
  std::optional<Detection> detect(const ToolCallEvent& event,
                                  std::span<const ToolCallEvent> history) const override;

  const ExactSettings& settings() const { return settings_; }

 private:
  // The detector as the orchestrator configures it: top-level inference by
  // sole difference, every event of the tool an earlier call.
  bool plain() const;
  std::optional<Detection> detect_plain(const ToolCallEvent& event,
                                        std::span<const ToolCallEvent> history) const;

  ExactSettings settings_;
};

class HistoryDetector final : public Detector {
 public:
  std::string_view name() const override { return "history"; }
  // Reports an ErrorPattern only for ToolError events.
  std::optional<Detection> detect(const ToolCallEvent& event,
                                  std::span<const ToolCallEvent> history) const override;
};

}  // namespace tarnwick_observation

#endif  // TARNWICK_OBSERVATION_DETECTION_H_
