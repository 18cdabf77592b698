#include "observation/detection.h"

#include <algorithm>

#include "observation/canonical.h"
#include "observation/volatility.h"

namespace tarnwick_observation {
namespace {

// The exact detector's inference threshold: a key must differ in at least two
// earlier calls of the tool.
constexpr size_t kMinInferenceSamples = 2;

struct KindName {
  std::string_view operator()(const ExactRepeat&) const { return "exact_repeat"; }
  std::string_view operator()(const SemanticRepeat&) const { return "semantic_repeat"; }
  std::string_view operator()(const RuleViolation&) const { return "rule_violation"; }
  std::string_view operator()(const ErrorPattern&) const { return "error_pattern"; }
};

uint32_t as_count(size_t matches) {
  return static_cast<uint32_t>(std::min<size_t>(matches, UINT32_MAX - 1) + 1);
}

}  // namespace

std::string_view kind(const Detection& d) { return std::visit(KindName{}, d); }

bool ExactDetector::plain() const {
  return !settings_.outcome_aware && settings_.tool_volatile_fields.empty() &&
         settings_.exempt_tools.empty() && settings_.inference != VolatileInference::kShape;
}

std::optional<Detection> ExactDetector::detect(const ToolCallEvent& event,
                                               std::span<const ToolCallEvent> history) const {
  if (plain()) return detect_plain(event, history);
  const std::string& tool = event.tool_name;
  if (settings_.exempt_tools.contains(tool)) return ExactRepeat{tool, 1};

  const bool calls_only = settings_.outcome_aware;
  auto is_call = [](const ToolCallEvent& e) {
    return std::holds_alternative<ToolCallPayload>(e.payload);
  };
  std::vector<const JsonValue*> samples;
  samples.reserve(history.size());
  for (const ToolCallEvent& e : history) {
    if (e.tool_name == tool && (!calls_only || is_call(e))) samples.push_back(&e.arguments.get());
  }

  // Configured paths for every tool, then this tool's; inferred fields after.
  std::vector<std::string> paths = settings_.volatile_fields;
  if (auto it = settings_.tool_volatile_fields.find(tool);
      it != settings_.tool_volatile_fields.end()) {
    paths.insert(paths.end(), it->second.begin(), it->second.end());
  }
  std::vector<FieldPath> inferred;
  if (!settings_.ignore_args) {
    if (settings_.inference == VolatileInference::kShape) {
      inferred = infer_volatile_paths(event.arguments.get(), samples);
    } else if (settings_.inference == VolatileInference::kSoleDifference) {
      if (const JsonObject* current = event.arguments->if_object()) {
        internal::KeyDifferences differences;
        differences.compute(*current, samples, kMinInferenceSamples);
        for (std::string_view key : differences.inferred()) inferred.push_back({std::string(key)});
      }
    }
  }
  auto stripped = [&](const JsonValue& value) {
    JsonValue copy = value;
    strip_volatile_fields(copy, paths);
    strip_paths(copy, inferred);
    return copy;
  };
  const JsonValue current = stripped(event.arguments.get());
  auto same_call = [&](const ToolCallEvent& e) {
    return settings_.ignore_args || stripped(e.arguments.get()) == current;
  };

  // The earlier identical calls, oldest first, each with its outcome event
  // when one was seen.
  struct Match {
    const ToolCallEvent* outcome = nullptr;
  };
  std::vector<Match> matches;
  size_t unresolved = 0;  // the oldest match that may still get an outcome
  for (const ToolCallEvent& e : history) {
    if (e.tool_name != tool) continue;
    if (!calls_only || is_call(e)) {
      if (same_call(e)) matches.push_back({});
      continue;
    }
    if (unresolved < matches.size() && same_call(e)) matches[unresolved++].outcome = &e;
  }

  const bool fold_volatile = settings_.inference != VolatileInference::kOff;
  auto same_outcome = [&](const ToolCallEvent& a, const ToolCallEvent& b) {
    const auto* ra = std::get_if<ToolResultPayload>(&a.payload);
    const auto* rb = std::get_if<ToolResultPayload>(&b.payload);
    if (ra != nullptr && rb != nullptr) {
      return fold_volatile ? same_apart_from_volatile(ra->result, rb->result)
                           : ra->result == rb->result;
    }
    const auto* ea = std::get_if<ToolErrorPayload>(&a.payload);
    const auto* eb = std::get_if<ToolErrorPayload>(&b.payload);
    return ea != nullptr && eb != nullptr && ea->error_kind == eb->error_kind &&
           ea->message == eb->message;
  };
  size_t counted = 0;
  for (size_t i = matches.size(); i-- > 0;) {
    if (i > 0 && matches[i].outcome != nullptr && matches[i - 1].outcome != nullptr &&
        !same_outcome(*matches[i].outcome, *matches[i - 1].outcome)) {
      break;  // matches[i] made progress
    }
    ++counted;
  }
  return ExactRepeat{tool, as_count(counted)};
}

std::optional<Detection> ExactDetector::detect_plain(const ToolCallEvent& event,
                                                     std::span<const ToolCallEvent> history) const {
  const std::string& tool = event.tool_name;
  const std::vector<std::string>& volatile_fields = settings_.volatile_fields;
  size_t matches = 0;
  if (settings_.ignore_args) {
    matches = static_cast<size_t>(
        std::count_if(history.begin(), history.end(),
                      [&](const ToolCallEvent& e) { return e.tool_name == tool; }));
    return ExactRepeat{tool, as_count(matches)};
  }

  std::vector<const JsonValue*> samples;
  samples.reserve(history.size());
  for (const ToolCallEvent& e : history) {
    if (e.tool_name == tool) samples.push_back(&e.arguments.get());
  }

  // Inferred keys are removed from the top level by the key itself, so a key
  // holding a "." is removed whole rather than read as a nested path.
  internal::KeyDifferences differences;
  const JsonObject* current = event.arguments->if_object();
  const bool infer =
      settings_.inference == VolatileInference::kSoleDifference && current != nullptr;
  if (infer) differences.compute(*current, samples, kMinInferenceSamples);

  if (volatile_fields.empty()) {
    for (size_t i = 0; i < samples.size(); ++i) {
      // The difference lists already say whether a sample equals the
      // current arguments once the inferred keys are left out.
      if (infer ? differences.matches_without_inferred(i) : *samples[i] == event.arguments.get()) {
        ++matches;
      }
    }
  } else {
    // Configured paths may reach into nested values, so both sides are
    // stripped on private copies before comparing.
    JsonValue stripped = event.arguments.get();
    strip_volatile_fields(stripped, volatile_fields);
    for (const JsonValue* sample : samples) {
      JsonValue other = *sample;
      strip_volatile_fields(other, volatile_fields);
      if (internal::equal_without_keys(stripped, other, differences.inferred())) ++matches;
    }
  }
  return ExactRepeat{tool, as_count(matches)};
}

std::optional<Detection> HistoryDetector::detect(const ToolCallEvent& event,
                                                 std::span<const ToolCallEvent> history) const {
  const auto* error = std::get_if<ToolErrorPayload>(&event.payload);
  if (error == nullptr) return std::nullopt;
  size_t matches = 0;
  for (const ToolCallEvent& e : history) {
    const auto* earlier = std::get_if<ToolErrorPayload>(&e.payload);
    if (earlier != nullptr && earlier->error_kind == error->error_kind) ++matches;
  }
  return ErrorPattern{as_count(matches), error->error_kind};
}

}  // namespace tarnwick_observation
