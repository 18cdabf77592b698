/*
 * Asks an HTTP sidecar, once per tool call, whether the agent is looping, and keeps shadow-mode
 * state recording whether the sidecar is failing. SemanticDetector::detect builds the request
 * body, posts it with post_json and maps each exchange outcome to a client transition: unreachable
 * or an error status enters shadow mode, a parsable 2xx answer leaves it, and an unreadable body
 * changes nothing. Transitions run under the client's mutex. The unreachable warning and the
 * recovery notice are logged only on the transition, while error statuses are logged on every
 * call.
 */
#include "observation/semantic.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "observation/http_status.h"
#include "observation/sidecar_http.h"
#include "support/json.h"
#include "support/log.h"
#include "support/overloaded.h"

namespace tarnwick_observation {

namespace {

using internal::Answer;
using internal::ErrorStatus;
using internal::Exchange;
using internal::post_json;
using internal::Unreachable;
using internal::Unreadable;
using tarnwick_support::LogLevel;

// Target of every log event emitted here; tests compare it exactly.
constexpr std::string_view kLogTarget = "tarnwick_observation::detection";

using tarnwick_support::Overloaded;

// True only for an object whose loop_detected member is the boolean true. A string "true", the
// number 1, null, a missing member, or an array holding such an object all give false.
bool reports_loop(const tarnwick_support::JsonValue& answer) {
  const tarnwick_support::JsonObject* object = answer.if_object();
  if (object == nullptr) return false;
  const tarnwick_support::JsonValue* member = object->find("loop_detected");
  return member != nullptr && member->is_bool() && member->as_bool();
}

}  // namespace

SemanticSidecarClient::SemanticSidecarClient() : SemanticSidecarClient(SidecarSettings{}) {}

// endpoint_ reads settings_ after the move, which relies on settings_ being declared, and so
// initialized, before endpoint_.
SemanticSidecarClient::SemanticSidecarClient(SidecarSettings settings)
    : settings_(std::move(settings)),
      endpoint_(internal::endpoint_text(settings_.host, settings_.port)),
      confidence_(0.85f) {}

// The immutable members are copied without the lock. Only the shadow state and the skip window are
// read under other's mutex, and the copy gets a fresh mutex of its own.
SemanticSidecarClient::SemanticSidecarClient(const SemanticSidecarClient& other)
    : settings_(other.settings_), endpoint_(other.endpoint_), confidence_(other.confidence_) {
  std::lock_guard lock(other.mutex_);
  shadow_ = other.shadow_;
  skip_until_ = other.skip_until_;
}

SidecarShadowMetrics SemanticSidecarClient::shadow_metrics() const {
  std::lock_guard lock(mutex_);
  return shadow_;
}

bool SemanticSidecarClient::skipping() const {
  // With no retry window skip_until_ is never set, so the lock is not taken.
  if (settings_.retry_after_ms == 0) return false;
  std::lock_guard lock(mutex_);
  return skip_until_ && std::chrono::steady_clock::now() < *skip_until_;
}

void SemanticSidecarClient::on_unreachable(std::string_view description) const {
  std::lock_guard lock(mutex_);
  // Warns only on entering shadow mode; later unreachable calls are counted without logging.
  if (!shadow_.active && tarnwick_support::log_enabled()) {
    std::string message = "Semantic sidecar unreachable (";
    message += endpoint_;
    message += ": ";
    message += description;
    message += ") \u2014 entering shadow mode, using exact detection only. ";
    message += std::to_string(shadow_.would_have_caught);
    message += " loops would have been caught if sidecar were active.";
    tarnwick_support::log_event(LogLevel::kWarn, kLogTarget, message);
  }
  record_failure();
}

void SemanticSidecarClient::on_error_status() const {
  std::lock_guard lock(mutex_);
  record_failure();
}

// The caller holds mutex_. Each failure restarts the window from now: with retry_after_ms 2000,
// calls skip for two seconds after the latest failure, not the first.
void SemanticSidecarClient::record_failure() const {
  shadow_.failed_calls += 1;
  shadow_.active = true;
  if (settings_.retry_after_ms != 0) {
    skip_until_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.retry_after_ms);
  }
}

void SemanticSidecarClient::on_answer() const {
  std::lock_guard lock(mutex_);
  // Outside shadow mode an answer changes nothing and logs nothing, so recovery is announced once
  // per outage.
  if (!shadow_.active) return;
  if (tarnwick_support::log_enabled()) {
    tarnwick_support::log_event(LogLevel::kInfo, kLogTarget,
                                "Semantic sidecar recovered \u2014 shadow mode deactivated");
  }
  shadow_.failed_calls = 0;
  shadow_.would_have_caught = 0;
  shadow_.active = false;
  skip_until_.reset();
}

std::string sidecar_request_body(const ToolCallEvent& event) {
  const std::string arguments = tarnwick_support::to_json(event.arguments);
  std::string body;
  body.reserve(arguments.size() + event.thread_id.size() + event.tool_name.size() + 64);
  body += "{\"llm_error_response\":";
  // The arguments go in as a JSON string holding their JSON text, so they are encoded twice:
  // {"q":"x"} becomes "{\"q\":\"x\"}".
  tarnwick_support::append_json_string(arguments, &body);
  body += ",\"session_id\":";
  tarnwick_support::append_json_string(event.thread_id, &body);
  body += ",\"tool_call\":";
  tarnwick_support::append_json_string(event.tool_name, &body);
  body += '}';
  return body;
}

std::optional<Detection> SemanticDetector::detect(const ToolCallEvent& event,
                                                  std::span<const ToolCallEvent>) const {
  // In a skip window no request is made and the shadow state is left as it is.
  if (client_.skipping()) return std::nullopt;
  try {
    const std::string body = sidecar_request_body(event);
    const SidecarSettings& settings = client_.settings();
    Exchange exchange = post_json(settings.host, settings.port, body, settings.timeout_ms);
    return std::visit(Overloaded{
                          [&](Unreachable& u) -> std::optional<Detection> {
                            client_.on_unreachable(u.description);
                            return std::nullopt;
                          },
                          [&](ErrorStatus& e) -> std::optional<Detection> {
                            // Logged on every error answer, before the state is locked.
                            if (tarnwick_support::log_enabled()) {
                              std::string message = "Semantic sidecar returned status ";
                              message += std::to_string(e.code);
                              message += ' ';
                              // Codes without a known phrase, such as 600, still produce a
                              // warning.
                              message += http_reason_phrase(e.code);
                              message += " \u2014 entering shadow mode (exact detection fallback)";
                              tarnwick_support::log_event(LogLevel::kWarn, kLogTarget, message);
                            }
                            client_.on_error_status();
                            return std::nullopt;
                          },
                          [](Unreadable&) -> std::optional<Detection> { return std::nullopt; },
                          [&](Answer& a) -> std::optional<Detection> {
                            // Invalid JSON returns before on_answer, so it also leaves the shadow
                            // state untouched.
                            auto parsed = tarnwick_support::parse_json(a.body);
                            if (!parsed) return std::nullopt;
                            const bool loop = reports_loop(*parsed);
                            // Runs before the loop check so that an answer reporting no loop still
                            // ends shadow mode.
                            client_.on_answer();
                            if (!loop) return std::nullopt;
                            return SemanticRepeat{event.tool_name, client_.confidence()};
                          },
                      },
                      exchange);
  } catch (...) {
    // Sidecar trouble, of whatever kind, never reaches the caller.
    return std::nullopt;
  }
}

}  // namespace tarnwick_observation
