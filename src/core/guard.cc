#include "core/guard.h"

#include <algorithm>
#include <utility>

#include "observation/event.h"
#include "support/bytes.h"
#include "support/clock.h"

namespace tarnwick_core {

namespace obs = tarnwick_observation;
using tarnwick_support::JsonValue;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kStateMagic = "TWG";
constexpr uint8_t kStateVersion = 1;
constexpr uint32_t kDefaultRepeatThreshold = 3;
constexpr size_t kStoppedCalls = 16;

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

uint32_t lowest_repeat_count(const PolicyEngine& engine) {
  uint32_t lowest = 0;
  for (const PolicyEntry& p : engine.policies()) {
    if (!p.when.count) continue;
    for (const auto& [name, least] : *p.when.count) {
      if (normalize_kind(name) == "exact_repeat" && least >= 2 && (lowest == 0 || least < lowest)) {
        lowest = least;
      }
    }
  }
  return lowest == 0 ? kDefaultRepeatThreshold : lowest;
}

}  // namespace

Guard::Guard(GuardConfig config, PolicyEngine engine)
    : config_(std::move(config)),
      engine_(std::move(engine)),
      tools_(config_.tools),
      repeat_threshold_(lowest_repeat_count(engine_)),
      execution_id_(tarnwick_support::Uuid::new_v4()),
      metrics_(execution_id_) {
  if (config_.sidecar) {
    semantic_ =
        std::make_unique<obs::SemanticDetector>(obs::SemanticSidecarClient(*config_.sidecar));
  }
  if (config_.scope == WindowScope::kGlobal) {
    shared_state_ = std::make_shared<ThreadState>(config_.window);
  }
  metrics_.set_event_limit(config_.metrics_events);
}

std::expected<std::unique_ptr<Guard>, std::string> Guard::create(GuardConfig config,
                                                                 std::string_view policy_yaml) {
  auto engine = PolicyEngine::create(policy_yaml);
  if (!engine) return std::unexpected(engine.error().to_string());
  config.max_threads = std::max<size_t>(config.max_threads, 1);
  config.window = std::max<size_t>(config.window, 1);
  config.volatile_rules.fold();
  return std::unique_ptr<Guard>(new Guard(std::move(config), std::move(*engine)));
}

std::shared_ptr<Guard::ThreadState> Guard::find_thread(std::string_view thread_id) {
  if (shared_state_) return shared_state_;
  std::lock_guard lock(threads_mutex_);
  auto it = threads_.find(std::string(thread_id));
  return it == threads_.end() ? nullptr : it->second.state;
}

std::shared_ptr<Guard::ThreadState> Guard::thread_state(std::string_view thread_id) {
  if (shared_state_) return shared_state_;
  std::lock_guard lock(threads_mutex_);
  auto it = threads_.find(std::string(thread_id));
  if (it != threads_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second.state;
  }
  if (threads_.size() >= config_.max_threads) {
    threads_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.emplace_front(thread_id);
  Entry& entry = threads_[lru_.front()];
  entry.state = std::make_shared<ThreadState>(config_.window);
  entry.lru = lru_.begin();
  return entry.state;
}

uint32_t Guard::reported_count(uint32_t occurrences, const ToolTraits& traits,
                               std::string_view tool) const {
  if (config_.exempt_tools.contains(std::string(tool))) return 1;
  if (!traits.polls || config_.poll_threshold <= repeat_threshold_) return occurrences;
  const uint32_t shift = config_.poll_threshold - repeat_threshold_;
  return occurrences > shift ? occurrences - shift : 1;
}

void Guard::end_episode(ThreadState& state) {
  if (!state.episode_start) return;
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() -
                                                                              *state.episode_start);
  {
    std::lock_guard lock(metrics_mutex_);
    metrics_.record_event(RecoverySuccessful{execution_id_, tarnwick_support::UtcTimestamp::now(),
                                             static_cast<uint64_t>(duration.count())});
  }
  state.episode_start.reset();
  state.applied_per_tool.clear();
}

GuardDecision Guard::check(std::string_view thread_id, std::string_view tool_name,
                           JsonValue arguments, std::optional<uint64_t> step) {
  // The sidecar is asked first, without a lock.
  obs::ToolCallEvent event =
      obs::ToolCallEvent::started(thread_id, 0, tool_name, std::move(arguments));
  std::optional<obs::Detection> semantic;
  if (semantic_) semantic = semantic_->detect(event, {});

  const ToolTraits traits = tools_.classify(tool_name);
  std::shared_ptr<ThreadState> state = thread_state(thread_id);
  std::lock_guard lock(state->mutex);
  event.step = step.value_or(state->next_step);
  state->next_step = std::max(state->next_step, event.step) + 1;

  const CallDigest digest = digest_call(tool_name, event.arguments.get(), config_.volatile_rules,
                                        state->judgement.seen());
  const uint32_t occurrences = state->judgement.on_call(digest, traits);
  std::vector<obs::Detection> detections;
  detections.push_back(
      obs::ExactRepeat{std::string(tool_name), reported_count(occurrences, traits, tool_name)});
  if (semantic) detections.push_back(std::move(*semantic));
  obs::DetectionReport report =
      obs::DetectionReport::create(execution_id_, std::move(event), std::move(detections),
                                   obs::DetectorFlags{true, true, semantic_ != nullptr});
  GuardDecision decision = decide(*state, std::move(report), thread_id, std::string());
  if (std::holds_alternative<Continue>(decision.intervention.v)) end_episode(*state);
  if (std::holds_alternative<Abort>(decision.intervention.v)) {
    state->stopped_calls.push_back(digest.raw);
    if (state->stopped_calls.size() > kStoppedCalls) state->stopped_calls.pop_front();
  }
  return decision;
}

GuardDecision Guard::after_call(std::string_view thread_id, std::string_view tool_name,
                                JsonValue arguments, std::optional<JsonValue> result,
                                std::optional<std::string_view> error_kind,
                                std::string_view error_message) {
  const ToolTraits traits = tools_.classify(tool_name);
  std::shared_ptr<ThreadState> state = thread_state(thread_id);
  std::lock_guard lock(state->mutex);
  Judgement& judgement = state->judgement;
  const CallDigest digest =
      digest_call(tool_name, arguments, config_.volatile_rules, judgement.seen());
  const uint64_t step = state->next_step == 0 ? 0 : state->next_step - 1;

  if (!error_kind) {
    const uint64_t result_digest =
        digest_result(result ? *result : JsonValue(), config_.volatile_rules, judgement.seen());
    (void)judgement.on_result(digest, traits, result_digest);
    GuardDecision decision;
    decision.ticket.thread_id = thread_id;
    decision.ticket.tool_name = tool_name;
    decision.ticket.timestamp = tarnwick_support::UtcTimestamp::now();
    return decision;
  }

  const uint32_t run = judgement.on_error(digest, traits, *error_kind);
  // A call the adapter was already told to stop: its failure is counted,
  // and the stop is not asked for twice.
  auto stopped = std::find(state->stopped_calls.begin(), state->stopped_calls.end(), digest.raw);
  const bool already_stopped = stopped != state->stopped_calls.end();
  if (already_stopped) state->stopped_calls.erase(stopped);
  obs::ToolCallEvent event =
      obs::ToolCallEvent::started(thread_id, step, tool_name, std::move(arguments));
  event.payload = obs::ToolErrorPayload{0, step, std::string(error_message)};
  std::vector<obs::Detection> detections;
  detections.push_back(obs::ErrorPattern{run, 0});
  obs::DetectionReport report =
      obs::DetectionReport::create(execution_id_, std::move(event), std::move(detections),
                                   obs::DetectorFlags{true, true, semantic_ != nullptr});
  if (already_stopped) {
    GuardDecision decision;
    decision.ticket.thread_id = thread_id;
    decision.ticket.tool_name = tool_name;
    decision.ticket.timestamp = report.timestamp;
    decision.ticket.detection_kinds.emplace_back(obs::kind(report.detections.front()));
    decision.severity = report.severity;
    decision.error_kinds.emplace_back(*error_kind);
    decision.detections = std::move(report.detections);
    return decision;
  }
  return decide(*state, std::move(report), thread_id, std::string(*error_kind));
}

GuardDecision Guard::decide(ThreadState& state, obs::DetectionReport report,
                            std::string_view thread_id, std::string error_kind) {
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
    decision.error_kinds.push_back(std::holds_alternative<obs::ErrorPattern>(d) ? error_kind
                                                                                : std::string());
  }
  decision.ticket.intervention = decision.intervention;
  decision.detections = std::move(report.detections);
  return decision;
}

void Guard::applied(const GuardTicket& ticket, InterventionOutcome outcome) {
  const Intervention& i = ticket.intervention;
  if (std::holds_alternative<Continue>(i.v) && !ticket.downgraded_from) return;
  const auto now = tarnwick_support::UtcTimestamp::now();
  if (outcome == InterventionOutcome::kApplied && ticket.downgraded_from) {
    outcome = InterventionOutcome::kUnsupported;
  }
  const bool took_effect =
      outcome == InterventionOutcome::kApplied || outcome == InterventionOutcome::kUnsupported;
  {
    std::lock_guard lock(metrics_mutex_);
    metrics_.record_event(InterventionApplied{
        execution_id_, ticket.timestamp, ticket.detection_kinds, outcome, ticket.downgraded_from});
    if (!took_effect) return;
    if (prevents_call(i)) {
      metrics_.record_event(ToolPrevented{execution_id_, now, prevented_reason(i)});
    }
    if (is_retry(i)) {
      const auto* backoff = std::get_if<Backoff>(&i.v);
      metrics_.record_event(RetryPerformed{execution_id_, now, i.delay_ms().value_or(0),
                                           backoff != nullptr ? backoff->attempt : 0});
    }
  }
  std::shared_ptr<ThreadState> state = thread_state(ticket.thread_id);
  std::lock_guard lock(state->mutex);
  if (!state->episode_start) state->episode_start = SteadyClock::now();
  ++state->applied_per_tool[ticket.tool_name];
}

void Guard::new_turn(std::string_view thread_id) {
  std::shared_ptr<ThreadState> state = find_thread(thread_id);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->judgement.new_turn();
  state->episode_start.reset();
  state->applied_per_tool.clear();
}

std::string Guard::metrics_json() const {
  std::optional<RecoveryMetrics> copy;
  {
    std::lock_guard lock(metrics_mutex_);
    copy.emplace(metrics_);
  }
  return copy->to_json();
}

void Guard::reset(std::string_view thread_id) {
  if (shared_state_) {
    std::lock_guard lock(shared_state_->mutex);
    shared_state_->judgement = Judgement(config_.window);
    shared_state_->next_step = 0;
    shared_state_->episode_start.reset();
    shared_state_->applied_per_tool.clear();
    return;
  }
  std::lock_guard lock(threads_mutex_);
  auto it = threads_.find(std::string(thread_id));
  if (it == threads_.end()) return;
  lru_.erase(it->second.lru);
  threads_.erase(it);
}

std::optional<std::string> Guard::export_thread(std::string_view thread_id) {
  std::shared_ptr<ThreadState> state = find_thread(thread_id);
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mutex);
  std::string out;
  tarnwick_support::ByteWriter w(out);
  w.raw(kStateMagic);
  w.byte(kStateVersion);
  w.varint(state->next_step);
  // An open episode's age, as steady clocks are not shared between
  // processes; 0 when none is open.
  uint64_t age_ms = 0;
  if (state->episode_start) {
    age_ms = 1 + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           SteadyClock::now() - *state->episode_start)
                                           .count());
  }
  w.varint(age_ms);
  w.varint(state->applied_per_tool.size());
  for (const auto& [tool, n] : state->applied_per_tool) {
    w.text(tool);
    w.varint(n);
  }
  std::string judgement;
  state->judgement.encode(judgement);
  w.text(judgement);
  // The calls already told to stop, whose failures ask for nothing more.
  w.varint(state->stopped_calls.size());
  for (uint64_t raw : state->stopped_calls) w.fixed64(raw);
  return out;
}

std::expected<void, std::string> Guard::import_thread(std::string_view thread_id,
                                                      std::string_view bytes) {
  if (!bytes.starts_with(kStateMagic)) {
    return std::unexpected("guard state is corrupt (not a guard state)");
  }
  tarnwick_support::ByteReader r(bytes.substr(kStateMagic.size()));
  uint8_t version = 0;
  if (!r.byte(&version)) return std::unexpected("guard state is corrupt (no format version)");
  if (version != kStateVersion) {
    return std::unexpected("guard state has format version " + std::to_string(version) +
                           ", this release reads version " + std::to_string(kStateVersion));
  }
  uint64_t next_step = 0, age_ms = 0, tools = 0;
  if (!r.varint(&next_step) || !r.varint(&age_ms) || !r.count(&tools, 2)) {
    return std::unexpected("guard state is corrupt (header)");
  }
  std::unordered_map<std::string, uint32_t> applied;
  for (uint64_t i = 0; i < tools; ++i) {
    std::string_view tool;
    uint64_t n = 0;
    if (!r.text(&tool) || !r.varint(&n)) return std::unexpected("guard state is corrupt (tools)");
    applied[std::string(tool)] = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
  }
  std::string_view judgement_bytes;
  if (!r.text(&judgement_bytes)) return std::unexpected("guard state is corrupt (judgement)");
  uint64_t stopped_count = 0;
  if (!r.count(&stopped_count, 8) || stopped_count > kStoppedCalls) {
    return std::unexpected("guard state is corrupt (stopped calls)");
  }
  std::deque<uint64_t> stopped;
  for (uint64_t i = 0; i < stopped_count; ++i) {
    uint64_t raw = 0;
    if (!r.fixed64(&raw)) return std::unexpected("guard state is corrupt (stopped calls)");
    stopped.push_back(raw);
  }
  if (!r.done()) return std::unexpected("guard state is corrupt (trailing bytes)");
  auto judgement = Judgement::decode(judgement_bytes, config_.window);
  if (!judgement) return std::unexpected(judgement.error());

  std::shared_ptr<ThreadState> state = thread_state(thread_id);
  std::lock_guard lock(state->mutex);
  state->judgement = std::move(*judgement);
  state->next_step = next_step;
  state->episode_start.reset();
  if (age_ms > 0) {
    state->episode_start = SteadyClock::now() - std::chrono::milliseconds(age_ms - 1);
  }
  state->applied_per_tool = std::move(applied);
  state->stopped_calls = std::move(stopped);
  return {};
}

size_t Guard::thread_footprint(std::string_view thread_id) {
  std::shared_ptr<ThreadState> state = find_thread(thread_id);
  if (!state) return 0;
  std::lock_guard lock(state->mutex);
  size_t bytes = sizeof(ThreadState) + state->judgement.footprint();
  for (const auto& [tool, n] : state->applied_per_tool) bytes += tool.capacity() + 32;
  return bytes;
}

}  // namespace tarnwick_core
