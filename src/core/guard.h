// File: guard.h
//
// A Guard is the engine behind an adapter that guards a whole agent: many
// runs (thread ids), many threads, calls reported before they run and their
// results or errors after. It takes each call through the same detectors,
// policy engine and capability downgrade as the Orchestrator, and adds what
// an adapter needs: one window per thread id (or one shared window), tool
// results and errors in the window, the policy that chose each intervention,
// back-offs that grow within an episode of interventions, and the metric
// events of what the adapter applied. All operations are safe to call from
// any number of threads at once; the sidecar request is made without holding
// the guard's lock.
//
//   GuardConfig config;
//   config.capabilities.supports_inject_prompt = true;
//   auto guard = tarnwick_core::Guard::create(std::move(config), policy_yaml);
//   GuardDecision d = guard->check("run-1", "search", args, std::nullopt);
//   if (std::holds_alternative<Abort>(d.intervention.v)) {
//     guard->applied(d.ticket, InterventionOutcome::kApplied);  // and do not run the call
//   }

#ifndef TARNWICK_CORE_GUARD_H_
#define TARNWICK_CORE_GUARD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/intervention.h"
#include "core/metrics.h"
#include "core/policy_engine.h"
#include "observation/detection.h"
#include "observation/history.h"
#include "observation/report.h"
#include "observation/semantic.h"
#include "support/json.h"

namespace tarnwick_core {

enum class WindowScope : uint8_t {
  kPerThread,  // one window per thread id
  kGlobal,     // one window shared by every thread id
};

struct GuardConfig {
  AdapterCapabilities capabilities{.supports_retry = true,
                                   .supports_replace_tool = false,
                                   .supports_inject_prompt = false,
                                   .supports_abort = true};
  WindowScope scope = WindowScope::kPerThread;
  size_t window = 100;        // events per window: calls, results and errors
  size_t max_threads = 1024;  // thread ids remembered; the least recently used is forgotten
  tarnwick_observation::ExactSettings exact{
      .volatile_fields = {},
      .tool_volatile_fields = {},
      .exempt_tools = {},
      .ignore_args = false,
      .inference = tarnwick_observation::VolatileInference::kShape,
      .outcome_aware = true,
  };
  // No semantic detection when absent. Its retry_after_ms is how long calls
  // skip the sidecar after a failed request.
  std::optional<tarnwick_observation::SidecarSettings> sidecar;
};

// What the adapter needs to report how it applied a decision.
struct GuardTicket {
  std::string thread_id;
  std::string tool_name;
  Intervention intervention = Continue{};       // as handed to the adapter
  std::optional<Intervention> downgraded_from;  // the policy's choice, when it was changed
  std::vector<std::string> detection_kinds;     // in report order
  tarnwick_support::UtcTimestamp timestamp;
};

struct GuardDecision {
  // The downgraded choice of the policy; Continue when none matched.
  Intervention intervention = Continue{};
  std::optional<std::string> policy;                        // the chosen policy's name
  std::vector<tarnwick_observation::Detection> detections;  // in detector order
  // The kind text of each detection that is an ErrorPattern, else empty.
  std::vector<std::string> error_kinds;
  std::optional<tarnwick_observation::Severity> severity;  // absent without detections
  GuardTicket ticket;
};

class Guard {
 public:
  // Builds the policy engine (an invalid document fails with the
  // PolicyError's display text) and the detectors: exact, history, and the
  // semantic one when a sidecar is configured.
  [[nodiscard]] static std::expected<std::unique_ptr<Guard>, std::string> create(
      GuardConfig config, std::string_view policy_yaml);

  // Judges a call about to run and remembers it; records no outcome. The
  // step defaults to the thread's call count. A clean call (no intervention)
  // ends the thread's episode, recording RecoverySuccessful.
  GuardDecision check(std::string_view thread_id, std::string_view tool_name,
                      tarnwick_support::JsonValue arguments, std::optional<uint64_t> step);

  // Remembers how a call ended: a result, or a failure of kind `error_kind`
  // (a short text). A failure is judged by the history detector, so
  // error-pattern policies can answer it; a result never is. Never asks
  // the sidecar.
  GuardDecision after_call(std::string_view thread_id, std::string_view tool_name,
                           tarnwick_support::JsonValue arguments,
                           std::optional<tarnwick_support::JsonValue> result,
                           std::optional<std::string_view> error_kind,
                           std::string_view error_message);

  // Records that the adapter applied (or could not apply) a decision:
  // InterventionApplied (Unsupported with downgraded_from when the policy's
  // choice had to be changed), ToolPrevented when the call does not run,
  // RetryPerformed for a pause. An applied intervention opens the thread's
  // episode or continues it. Nothing is recorded for Continue.
  void applied(const GuardTicket& ticket, InterventionOutcome outcome);

  // The metrics document (RecoveryMetrics::to_json).
  std::string metrics_json() const;
  // Forgets a thread's window (per-thread scope), episode and step count.
  void reset(std::string_view thread_id);

 private:
  struct ThreadState {
    std::unique_ptr<tarnwick_observation::InMemoryHistoryStore> window;  // per-thread scope
    uint64_t next_step = 0;
    // The open episode: when its first intervention was applied, and how
    // many were applied per tool since.
    std::optional<std::chrono::steady_clock::time_point> episode_start;
    std::unordered_map<std::string, uint32_t> applied_per_tool;
    std::list<std::string>::iterator lru;
  };

  Guard(GuardConfig config, PolicyEngine engine);

  ThreadState& thread_state(std::string_view thread_id);  // needs mutex_
  tarnwick_observation::InMemoryHistoryStore& window_of(ThreadState& state);
  uint8_t error_code(std::string_view error_kind);  // needs mutex_
  GuardDecision decide(ThreadState& state, tarnwick_observation::DetectionReport report,
                       std::string_view thread_id);  // needs mutex_

  const GuardConfig config_;
  const PolicyEngine engine_;
  const tarnwick_observation::ExactDetector exact_;
  const tarnwick_observation::HistoryDetector history_;
  std::unique_ptr<tarnwick_observation::SemanticDetector> semantic_;
  const tarnwick_support::Uuid execution_id_;

  mutable std::mutex mutex_;
  RecoveryMetrics metrics_;
  std::unordered_map<std::string, ThreadState> threads_;
  std::list<std::string> lru_;  // most recently used first
  std::unique_ptr<tarnwick_observation::InMemoryHistoryStore> shared_window_;
  std::vector<std::string> error_kinds_;  // code -> kind text
};

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_GUARD_H_
