// File: guard.h
//
// A Guard is the engine behind an adapter that guards a whole agent: many
// runs (thread ids), many threads, calls reported before they run and their
// results or errors after. Each call is judged by the thread's Judgement
// (judgement.h: repeats since the last change, runs of failures of one
// kind), optionally by the semantic sidecar, and the policy engine and the
// capability downgrade turn the findings into an intervention, as in the
// Orchestrator. It adds what an adapter needs: one judgement per thread id
// (or one shared by all), turns, the policy that chose each intervention,
// back-offs that grow within an episode of interventions, the metric events
// of what the adapter applied, and each thread's state as bytes for a store
// shared between processes.
//
// All operations are safe to call from any number of threads at once. A
// thread's work is done under that thread's own lock: the guard-wide lock is
// held only to find the thread, and the metrics have a lock of their own, so
// one run's large calls never hold up another run. The sidecar request is
// made without any lock.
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
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/call_digest.h"
#include "core/intervention.h"
#include "core/judgement.h"
#include "core/metrics.h"
#include "core/policy_engine.h"
#include "core/tool_traits.h"
#include "observation/detection.h"
#include "observation/report.h"
#include "observation/semantic.h"
#include "support/json.h"

namespace tarnwick_core {

enum class WindowScope : uint8_t {
  kPerThread,  // one judgement, episode and step count per thread id
  kGlobal,     // one of each, shared by every thread id
};

struct GuardConfig {
  AdapterCapabilities capabilities{.supports_retry = true,
                                   .supports_replace_tool = false,
                                   .supports_inject_prompt = false,
                                   .supports_abort = true};
  WindowScope scope = WindowScope::kPerThread;
  size_t window = 100;        // distinct calls remembered per thread
  size_t max_threads = 1024;  // thread ids remembered; the least recently used is forgotten
  VolatileRules volatile_rules = VolatileRules::defaults();
  ToolClassifier::Settings tools = ToolClassifier::Settings::defaults();
  // Occurrences at which a poll reaches the policy's lowest exact_repeat
  // count (it is reported that much lower).
  uint32_t poll_threshold = 5;
  std::unordered_set<std::string> exempt_tools;  // their calls always count 1
  // Metric events kept (the latest; 0 keeps all). Counters stay exact.
  size_t metrics_events = 1000;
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
  // (a short text). A failure extends or starts the thread's run of
  // failures, whose length error-pattern policies compare, so they can
  // answer it; a result ends the run and is never answered. Never asks the
  // sidecar.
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

  // A new user turn in a thread: its episode ends and every call counts
  // afresh; what the thread has seen is kept.
  void new_turn(std::string_view thread_id);

  // The metrics document (RecoveryMetrics::to_json), written from a copy
  // taken under the metrics lock, so that writing it never holds up calls.
  std::string metrics_json() const;
  // Forgets a thread's judgement (per-thread scope), episode and step count.
  void reset(std::string_view thread_id);

  // A thread's state as bytes (nullopt for a thread never seen), and back:
  // import replaces the thread's state, or fails with the reason when the
  // bytes are of another format version or corrupt.
  std::optional<std::string> export_thread(std::string_view thread_id);
  [[nodiscard]] std::expected<void, std::string> import_thread(std::string_view thread_id,
                                                               std::string_view bytes);
  // Roughly how many bytes of memory a thread's state holds (0 if unknown).
  size_t thread_footprint(std::string_view thread_id);

  // Whether checks ask the sidecar (and so may wait up to its timeout).
  bool asks_sidecar() const { return config_.sidecar.has_value(); }

 private:
  struct ThreadState {
    explicit ThreadState(size_t window) : judgement(window) {}
    std::mutex mutex;  // guards everything below
    Judgement judgement;
    uint64_t next_step = 0;
    // The open episode: when its first intervention was applied, and how
    // many were applied per tool since.
    std::optional<std::chrono::steady_clock::time_point> episode_start;
    std::unordered_map<std::string, uint32_t> applied_per_tool;
    // Raw digests of the latest calls whose check decided Abort: their
    // failures add to the failure run but ask for nothing more.
    std::deque<uint64_t> stopped_calls;
  };
  struct Entry {
    std::shared_ptr<ThreadState> state;
    std::list<std::string>::iterator lru;
  };

  Guard(GuardConfig config, PolicyEngine engine);

  // The state of a thread id (created when missing), the shared one in
  // global scope. Takes the guard-wide lock only while looking it up.
  std::shared_ptr<ThreadState> thread_state(std::string_view thread_id);
  std::shared_ptr<ThreadState> find_thread(std::string_view thread_id);
  uint32_t reported_count(uint32_t occurrences, const ToolTraits& traits,
                          std::string_view tool) const;
  GuardDecision decide(ThreadState& state, tarnwick_observation::DetectionReport report,
                       std::string_view thread_id, std::string error_kind);  // needs state.mutex
  void end_episode(ThreadState& state);                                      // needs state.mutex

  const GuardConfig config_;
  const PolicyEngine engine_;
  const ToolClassifier tools_;
  // The lowest exact_repeat count of the policy's conditions (3 if none).
  const uint32_t repeat_threshold_;
  std::unique_ptr<tarnwick_observation::SemanticDetector> semantic_;
  const tarnwick_support::Uuid execution_id_;

  mutable std::mutex metrics_mutex_;
  RecoveryMetrics metrics_;

  std::mutex threads_mutex_;
  std::unordered_map<std::string, Entry> threads_;
  std::list<std::string> lru_;                 // most recently used first
  std::shared_ptr<ThreadState> shared_state_;  // global scope
};

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_GUARD_H_
