#include "core/guard.h"

#include <algorithm>
#include <utility>

#include "observation/event.h"
#include "support/clock.h"

namespace tarnwick_core {

namespace obs = tarnwick_observation;
using tarnwick_support::JsonValue;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Codes are assigned to error kinds in order of first appearance; from the
// 256th distinct kind on, all share the last code.
constexpr size_t kMaxErrorCodes = 256;

bool is_retry(const Intervention& i) {
  return std::holds_alternative<Retry>(i.v) || std::holds_alternative<Backoff>(i.v);
}

// Whether applying `i` means the reported call does not run.
bool prevents_call(const Intervention& i) {
  if (std::holds_alternative<Abort>(i.v) || std::holds_alternative<ReplaceTool>(i.v)) return true;
  const auto* inject = std::get_if<InjectPrompt>(&i.v);
  return inject != nullptr && inject->position != PromptPosition::kAfterTool;
}

std::string prevented_reason(const Intervention& i) {
  if (const auto* a = std::get_if<Abort>(&i.v)) return a->reason;
  if (const auto* r = std::get_if<ReplaceTool>(&i.v)) return "replaced by " + r->replacement;
  return "answered with a prompt instead";
}

}  // namespace

Guard::Guard(GuardConfig config, PolicyEngine engine)
    : config_(std::move(config)),
      engine_(std::move(engine)),
      exact_(config_.exact),
      execution_id_(tarnwick_support::Uuid::new_v4()),
      metrics_(execution_id_) {
  if (config_.sidecar) {
    semantic_ =
        std::make_unique<obs::SemanticDetector>(obs::SemanticSidecarClient(*config_.sidecar));
  }
  if (config_.scope == WindowScope::kGlobal) {
    shared_window_ = std::make_unique<obs::InMemoryHistoryStore>(config_.window);
  }
}

std::expected<std::unique_ptr<Guard>, std::string> Guard::create(GuardConfig config,
                                                                 std::string_view policy_yaml) {
  auto engine = PolicyEngine::create(policy_yaml);
  if (!engine) return std::unexpected(engine.error().to_string());
  config.max_threads = std::max<size_t>(config.max_threads, 1);
  return std::unique_ptr<Guard>(new Guard(std::move(config), std::move(*engine)));
}

Guard::ThreadState& Guard::thread_state(std::string_view thread_id) {
  auto it = threads_.find(std::string(thread_id));
  if (it != threads_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second;
  }
  if (threads_.size() >= config_.max_threads) {
    threads_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.emplace_front(thread_id);
  ThreadState& state = threads_[lru_.front()];
  state.lru = lru_.begin();
  return state;
}

obs::InMemoryHistoryStore& Guard::window_of(ThreadState& state) {
  if (shared_window_) return *shared_window_;
  if (!state.window) state.window = std::make_unique<obs::InMemoryHistoryStore>(config_.window);
  return *state.window;
}

uint8_t Guard::error_code(std::string_view error_kind) {
  auto it = std::find(error_kinds_.begin(), error_kinds_.end(), error_kind);
  if (it != error_kinds_.end()) return static_cast<uint8_t>(it - error_kinds_.begin());
  if (error_kinds_.size() < kMaxErrorCodes) error_kinds_.emplace_back(error_kind);
  return static_cast<uint8_t>(error_kinds_.size() - 1);
}

GuardDecision Guard::check(std::string_view thread_id, std::string_view tool_name,
                           JsonValue arguments, std::optional<uint64_t> step) {
  // The sidecar is asked first, without the lock; the local detectors then
  // see the window as it is when the call is remembered.
  obs::ToolCallEvent event =
      obs::ToolCallEvent::started(thread_id, 0, tool_name, std::move(arguments));
  std::optional<obs::Detection> semantic;
  if (semantic_) semantic = semantic_->detect(event, {});

  std::lock_guard lock(mutex_);
  ThreadState& state = thread_state(thread_id);
  event.step = step.value_or(state.next_step);
  state.next_step = std::max(state.next_step, event.step) + 1;
  obs::InMemoryHistoryStore& window = window_of(state);

  std::vector<obs::Detection> detections;
  if (auto d = exact_.detect(event, window.view())) detections.push_back(std::move(*d));
  if (semantic) detections.push_back(std::move(*semantic));
  obs::ToolCallEvent remembered = event;
  obs::DetectionReport report =
      obs::DetectionReport::create(execution_id_, std::move(event), std::move(detections),
                                   obs::DetectorFlags{true, true, semantic_ != nullptr});
  GuardDecision decision = decide(state, std::move(report), thread_id);
  window.push(std::move(remembered));

  if (std::holds_alternative<Continue>(decision.intervention.v) && state.episode_start) {
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        SteadyClock::now() - *state.episode_start);
    metrics_.record_event(RecoverySuccessful{execution_id_, tarnwick_support::UtcTimestamp::now(),
                                             static_cast<uint64_t>(duration.count())});
    state.episode_start.reset();
    state.applied_per_tool.clear();
  }
  return decision;
}

GuardDecision Guard::after_call(std::string_view thread_id, std::string_view tool_name,
                                JsonValue arguments, std::optional<JsonValue> result,
                                std::optional<std::string_view> error_kind,
                                std::string_view error_message) {
  std::lock_guard lock(mutex_);
  ThreadState& state = thread_state(thread_id);
  obs::ToolCallEvent event =
      obs::ToolCallEvent::started(thread_id, 0, tool_name, std::move(arguments));
  event.step = state.next_step == 0 ? 0 : state.next_step - 1;
  if (error_kind) {
    event.payload =
        obs::ToolErrorPayload{error_code(*error_kind), event.step, std::string(error_message)};
  } else {
    event.payload = obs::ToolResultPayload{event.step, result ? std::move(*result) : JsonValue()};
  }
  obs::InMemoryHistoryStore& window = window_of(state);

  GuardDecision decision;
  if (error_kind) {
    std::vector<obs::Detection> detections;
    if (auto d = history_.detect(event, window.view())) detections.push_back(std::move(*d));
    obs::ToolCallEvent remembered = event;
    obs::DetectionReport report =
        obs::DetectionReport::create(execution_id_, std::move(event), std::move(detections),
                                     obs::DetectorFlags{true, true, semantic_ != nullptr});
    decision = decide(state, std::move(report), thread_id);
    window.push(std::move(remembered));
  } else {
    decision.ticket.thread_id = thread_id;
    decision.ticket.tool_name = tool_name;
    decision.ticket.timestamp = tarnwick_support::UtcTimestamp::now();
    window.push(std::move(event));
  }
  return decision;
}

GuardDecision Guard::decide(ThreadState& state, obs::DetectionReport report,
                            std::string_view thread_id) {
  GuardDecision decision;
  decision.ticket.thread_id = thread_id;
  decision.ticket.tool_name = report.event.tool_name;
  decision.ticket.timestamp = report.timestamp;
  if (!report.detections.empty()) {
    decision.severity = report.severity;
    if (const PolicyEntry* chosen = engine_.choose(report)) {
      std::optional<Intervention> built = engine_.intervention_of(*chosen);
      if (built) {
        if (auto* backoff = std::get_if<Backoff>(&built->v)) {
          auto it = state.applied_per_tool.find(report.event.tool_name);
          backoff->attempt = it == state.applied_per_tool.end() ? 0 : it->second;
        }
        auto [fitted, outcome] = config_.capabilities.downgrade(*built);
        decision.intervention = std::move(fitted);
        if (outcome) decision.ticket.downgraded_from = std::move(*built);
        decision.policy = chosen->name;
      }
    }
  }
  for (const obs::Detection& d : report.detections) {
    decision.ticket.detection_kinds.emplace_back(obs::kind(d));
    const auto* pattern = std::get_if<obs::ErrorPattern>(&d);
    decision.error_kinds.push_back(pattern != nullptr && pattern->error_kind < error_kinds_.size()
                                       ? error_kinds_[pattern->error_kind]
                                       : std::string());
  }
  decision.ticket.intervention = decision.intervention;
  decision.detections = std::move(report.detections);
  return decision;
}

void Guard::applied(const GuardTicket& ticket, InterventionOutcome outcome) {
  const Intervention& i = ticket.intervention;
  if (std::holds_alternative<Continue>(i.v) && !ticket.downgraded_from) return;
  std::lock_guard lock(mutex_);
  const auto now = tarnwick_support::UtcTimestamp::now();
  if (outcome == InterventionOutcome::kApplied && ticket.downgraded_from) {
    outcome = InterventionOutcome::kUnsupported;
  }
  metrics_.record_event(InterventionApplied{execution_id_, ticket.timestamp, ticket.detection_kinds,
                                            outcome, ticket.downgraded_from});
  const bool took_effect =
      outcome == InterventionOutcome::kApplied || outcome == InterventionOutcome::kUnsupported;
  if (!took_effect) return;
  if (prevents_call(i)) {
    metrics_.record_event(ToolPrevented{execution_id_, now, prevented_reason(i)});
  }
  ThreadState& state = thread_state(ticket.thread_id);
  if (is_retry(i)) {
    const auto* backoff = std::get_if<Backoff>(&i.v);
    metrics_.record_event(RetryPerformed{execution_id_, now, i.delay_ms().value_or(0),
                                         backoff != nullptr ? backoff->attempt : 0});
  }
  if (!state.episode_start) state.episode_start = SteadyClock::now();
  ++state.applied_per_tool[ticket.tool_name];
}

std::string Guard::metrics_json() const {
  std::lock_guard lock(mutex_);
  return metrics_.to_json();
}

void Guard::reset(std::string_view thread_id) {
  std::lock_guard lock(mutex_);
  auto it = threads_.find(std::string(thread_id));
  if (it == threads_.end()) return;
  lru_.erase(it->second.lru);
  threads_.erase(it);
}

}  // namespace tarnwick_core
