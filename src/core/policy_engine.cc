#include "core/policy_engine.h"

#include <cstdint>
#include <utility>

namespace tarnwick_core {

namespace {

using tarnwick_observation::Detection;
using tarnwick_observation::DetectionKind;
using tarnwick_support::JsonValue;

// Lower-cases `written` into `folded` (room for `capacity` characters);
// false when it does not fit or holds a character
// whose lower-case form is not ASCII. Among non-ASCII characters only U+212A
// KELVIN SIGN lower-cases to ASCII alone ('k'); every other one lower-cases
// to something that keeps a non-ASCII character (U+0130 becomes "i" +
// U+0307, for example). So lower-casing ASCII letters and the Kelvin sign,
// and giving up on any other non-ASCII character, decides exactly as full
// Unicode lower-casing would.
bool fold(std::string_view written, char* folded, size_t capacity, size_t* length) {
  size_t n = 0;
  for (size_t i = 0; i < written.size(); ++i) {
    if (n == capacity) return false;
    const unsigned char c = static_cast<unsigned char>(written[i]);
    if (c < 0x80) {
      folded[n++] =
          (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    } else if (written.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      folded[n++] = 'k';
      i += 2;
    } else {
      return false;
    }
  }
  *length = n;
  return true;
}

// Whether `folded` is `name` without its underscores.
bool equals_without_underscores(std::string_view folded, std::string_view name) {
  size_t i = 0;
  for (char c : name) {
    if (c == '_') continue;
    if (i == folded.size() || folded[i] != c) return false;
    ++i;
  }
  return i == folded.size();
}

// Whether some detection is of kind `wanted`.
bool detected(DetectionKind wanted, std::span<const Detection> detections) {
  for (const Detection& d : detections) {
    if (tarnwick_observation::kind_of(d) == wanted) return true;
  }
  return false;
}

// Whether some exact repeat or error pattern of kind `wanted` has a count of
// at least `least`.
bool counted(DetectionKind wanted, uint32_t least, std::span<const Detection> detections) {
  for (const Detection& d : detections) {
    if (tarnwick_observation::kind_of(d) != wanted) continue;
    if (const auto* e = std::get_if<tarnwick_observation::ExactRepeat>(&d)) {
      if (e->count >= least) return true;
    } else if (const auto* p = std::get_if<tarnwick_observation::ErrorPattern>(&d)) {
      if (p->count >= least) return true;
    }
  }
  return false;
}

using Params = std::unordered_map<std::string, JsonValue>;

const JsonValue* param(const std::optional<Params>& params, std::string_view key) {
  if (!params) return nullptr;
  const auto it = params->find(std::string(key));
  return it == params->end() ? nullptr : &it->second;
}

uint64_t non_negative_param(const std::optional<Params>& params, std::string_view key,
                            uint64_t fallback) {
  uint64_t value = 0;
  const JsonValue* v = param(params, key);
  return v != nullptr && v->get_non_negative(&value) ? value : fallback;
}

const std::string* text_param(const std::optional<Params>& params, std::string_view key) {
  const JsonValue* v = param(params, key);
  return v == nullptr ? nullptr : v->if_string();
}

std::string text_param_or(const std::optional<Params>& params, std::string_view key,
                          std::string_view fallback) {
  const std::string* text = text_param(params, key);
  return text != nullptr ? *text : std::string(fallback);
}

}  // namespace

std::optional<DetectionKind> resolve_kind(std::string_view written) {
  constexpr size_t kLongest = 14;  // "semanticrepeat", the longest name without underscores
  char buffer[kLongest];
  size_t length = 0;
  const bool folded = fold(written, buffer, kLongest, &length);
  for (size_t i = 0; i < tarnwick_observation::kDetectionKindCount; ++i) {
    const auto kind = static_cast<DetectionKind>(i);
    const std::string_view name = tarnwick_observation::kind_name(kind);
    if (written == name) return kind;
    if (folded && equals_without_underscores(std::string_view(buffer, length), name)) return kind;
  }
  return std::nullopt;
}

std::string normalize_kind(std::string_view written) {
  const std::optional<DetectionKind> kind = resolve_kind(written);
  return std::string(kind ? tarnwick_observation::kind_name(*kind) : written);
}

ResolvedCondition::ResolvedCondition(const ConditionConfig& when) {
  auto want_each = [&](const std::vector<std::string>& names) {
    wanted_.reserve(names.size());
    for (const std::string& name : names) wanted_.push_back({resolve_kind(name), 0});
  };
  if (when.any) {
    part_ = Part::kAny;
    want_each(*when.any);
  } else if (when.all) {
    part_ = Part::kAll;
    want_each(*when.all);
  } else if (when.count) {
    part_ = Part::kCount;
    wanted_.reserve(when.count->size());
    for (const auto& [name, least] : *when.count) wanted_.push_back({resolve_kind(name), least});
  }
}

bool ResolvedCondition::matches(std::span<const Detection> detections) const {
  switch (part_) {
    case Part::kNone: return false;
    case Part::kAny:
      for (const Wanted& w : wanted_) {
        if (w.kind && detected(*w.kind, detections)) return true;
      }
      return false;
    case Part::kAll:
      for (const Wanted& w : wanted_) {
        if (!w.kind || !detected(*w.kind, detections)) return false;
      }
      return true;
    case Part::kCount:
      for (const Wanted& w : wanted_) {
        if (!w.kind || !counted(*w.kind, w.least, detections)) return false;
      }
      return true;
  }
  return false;
}

bool condition_matches(const ConditionConfig& when, std::span<const Detection> detections) {
  return ResolvedCondition(when).matches(detections);
}

Intervention build_intervention(ActionType type, const std::optional<Params>& p) {
  switch (type) {
    case ActionType::kRetry: return Retry{non_negative_param(p, "delay_ms", 0)};
    case ActionType::kBackoff: return Backoff{non_negative_param(p, "base_ms", 500), 0};
    case ActionType::kReplaceTool:
      return ReplaceTool{text_param_or(p, "original", ""), text_param_or(p, "replacement", "")};
    case ActionType::kInjectPrompt: {
      PromptPosition position = PromptPosition::kBeforeNext;
      if (const std::string* text = text_param(p, "position")) {
        if (*text == "AfterTool") position = PromptPosition::kAfterTool;
        if (*text == "ReplaceLast") position = PromptPosition::kReplaceLast;
      }
      std::optional<std::string> prompt_id;
      if (const std::string* text = text_param(p, "prompt_id")) prompt_id = *text;
      return InjectPrompt{text_param_or(p, "content", ""), position, std::move(prompt_id)};
    }
    case ActionType::kAbort: return Abort{text_param_or(p, "reason", "Aborted by policy")};
  }
  return Continue{};
}

std::optional<Intervention> build_intervention(const ActionConfig& action) {
  const std::optional<ActionType> type = action_type_named(action.type);
  if (!type) return std::nullopt;
  return build_intervention(*type, action.params);
}

std::expected<PolicyEngine, PolicyError> PolicyEngine::create(std::string_view policy_yaml) {
  auto config = read_policy_config(policy_yaml);
  if (!config) return std::unexpected(std::move(config.error()));
  std::vector<Resolved> resolved;
  resolved.reserve(config->policies.size());
  for (const PolicyEntry& entry : config->policies) {
    // read_policy_config has refused every unknown action type.
    resolved.push_back({ResolvedCondition(entry.when), *action_type_named(entry.action.type)});
  }
  return PolicyEngine(std::move(config->policies), std::move(resolved));
}

const PolicyEntry* PolicyEngine::choose(const tarnwick_observation::DetectionReport& report) const {
  // The first matching policy of strictly highest priority: the same choice
  // as a stable sort of the matches by descending priority.
  const PolicyEntry* chosen = nullptr;
  for (size_t i = 0; i < policies_.size(); ++i) {
    const PolicyEntry& entry = policies_[i];
    if (chosen != nullptr && entry.priority <= chosen->priority) continue;
    if (resolved_[i].when.matches(report.detections)) chosen = &entry;
  }
  return chosen;
}

Intervention PolicyEngine::intervention_of(const PolicyEntry& entry) const {
  const auto index = static_cast<size_t>(&entry - policies_.data());
  return build_intervention(resolved_[index].action, entry.action.params);
}

std::optional<Intervention> PolicyEngine::evaluate(
    const tarnwick_observation::DetectionReport& report) const {
  const PolicyEntry* chosen = choose(report);
  if (chosen == nullptr) return std::nullopt;
  return intervention_of(*chosen);
}

}  // namespace tarnwick_core
