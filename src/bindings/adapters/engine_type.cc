// The Engine and Ticket classes: argument conversion, the core Guard called
// with the interpreter lock released, and decisions turned into plain tuples
// that the Python package builds its typed values from.

#include "bindings/adapters/engine_type.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/binder.h"
#include "bindings/entry.h"
#include "bindings/holder.h"
#include "bindings/log_bridge.h"
#include "core/guard.h"
#include "observation/detection.h"
#include "support/json.h"
#include "support/overloaded.h"

namespace tarnwick_python::adapters {

namespace {

namespace obs = tarnwick_observation;
using tarnwick_core::Guard;
using tarnwick_core::GuardConfig;
using tarnwick_core::GuardDecision;
using tarnwick_core::GuardTicket;
using tarnwick_core::Intervention;
using tarnwick_core::InterventionOutcome;
using tarnwick_support::JsonValue;
using tarnwick_support::Overloaded;

using GuardPtr = std::unique_ptr<Guard>;

// Capability bits, as the Python package passes them.
constexpr uint64_t kRetry = 1, kReplaceTool = 2, kInjectPrompt = 4, kAbort = 8;

// Positional order of Engine.__new__ arguments: read_config reads `bound` by these indexes, and
// the six name lists at 13 to 18 take their error names from here, so they must stay in step with
// the `lists` array in read_config.
constexpr const char* kNewParams[] = {
    "policy",
    "capabilities",
    "scope",
    "window",
    "max_threads",
    "volatile_fields",
    "tool_volatile_fields",
    "exempt_tools",
    "inference",
    "sidecar_host",
    "sidecar_port",
    "sidecar_timeout_ms",
    "sidecar_retry_after_ms",
    "volatile_keys",
    "volatile_result_keys",
    "write_verbs",
    "write_tools",
    "poll_words",
    "poll_tools",
    "poll_threshold",
    "metrics_events",
};
constexpr Signature kNewSignature{"Engine.__new__()", kNewParams};
// Signatures for the other methods; the four methods that take only a thread id share
// kResetParams.
constexpr const char* kCheckParams[] = {"thread_id", "tool_name", "arguments", "step"};
constexpr Signature kCheckSignature{"Engine.check()", kCheckParams};
constexpr const char* kAfterParams[] = {"thread_id", "tool_name",  "arguments",
                                        "result",    "error_kind", "error_message"};
constexpr Signature kAfterSignature{"Engine.after_call()", kAfterParams};
constexpr const char* kAppliedParams[] = {"ticket", "outcome"};
constexpr Signature kAppliedSignature{"Engine.applied()", kAppliedParams};
constexpr const char* kResetParams[] = {"thread_id"};
constexpr Signature kResetSignature{"Engine.reset()", kResetParams};
constexpr Signature kNewTurnSignature{"Engine.new_turn()", kResetParams};
constexpr Signature kExportSignature{"Engine.export_thread()", kResetParams};
constexpr Signature kFootprintSignature{"Engine.thread_footprint()", kResetParams};
constexpr const char* kImportParams[] = {"thread_id", "state"};
constexpr Signature kImportSignature{"Engine.import_thread()", kImportParams};

// A str argument, or nullopt for None (no exception set then).
bool optional_text(PyObject* obj, const char* name, std::optional<std::string_view>* out) {
  // None leaves `*out` empty and still succeeds, so callers can tell "no text" from a conversion
  // failure, which returns false.
  if (obj == Py_None) {
    out->reset();
    return true;
  }
  auto text = text_argument(obj, name);
  if (!text) return false;
  *out = *text;
  return true;
}

// Converts arguments 1 to 20 into a GuardConfig; argument 0, the policy, is read by engine_new. It
// returns nullopt at the first argument that fails to convert and reads no further arguments.
std::optional<GuardConfig> read_config(std::span<PyRef> bound) {
  GuardConfig config;
  auto caps = u64_argument(bound[1].get(), "capabilities");
  if (!caps) return std::nullopt;
  // Each capability is one bit of the integer: 5 means retry and inject_prompt, 15 means all four.
  // Bits above 8 are ignored.
  config.capabilities = {.supports_retry = (*caps & kRetry) != 0,
                         .supports_replace_tool = (*caps & kReplaceTool) != 0,
                         .supports_inject_prompt = (*caps & kInjectPrompt) != 0,
                         .supports_abort = (*caps & kAbort) != 0};
  auto scope = u64_argument(bound[2].get(), "scope");
  if (!scope) return std::nullopt;
  // Only 1 selects the global window; 0, 2 or any other value gives per-thread windows.
  config.scope =
      *scope == 1 ? tarnwick_core::WindowScope::kGlobal : tarnwick_core::WindowScope::kPerThread;
  auto window = u64_argument(bound[3].get(), "window");
  // max_threads is only read when window converted, so the single check on max_threads stops on a
  // failure of either one.
  auto max_threads = window ? u64_argument(bound[4].get(), "max_threads") : std::nullopt;
  if (!max_threads) return std::nullopt;
  config.window = *window;
  config.max_threads = *max_threads;
  auto fields = str_items_argument(bound[5].get(), "volatile_fields");
  if (!fields) return std::nullopt;
  config.volatile_rules.paths = std::move(*fields);
  PyObject* per_tool = bound[6].get();
  // PyDict_Check also accepts dict subclasses.
  if (!PyDict_Check(per_tool)) {
    raise_conversion_error(per_tool, "dict", "tool_volatile_fields");
    return std::nullopt;
  }
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Each key must be a str and each value a sequence of str; entries are stored under a copy of
  // the key, so a later entry with the same text replaces an earlier one.
  while (PyDict_Next(per_tool, &pos, &key, &value)) {
    auto tool = text_argument(key, "tool_volatile_fields");
    if (!tool) return std::nullopt;
    auto paths = str_items_argument(value, "tool_volatile_fields");
    if (!paths) return std::nullopt;
    config.volatile_rules.tool_paths[std::string(*tool)] = std::move(*paths);
  }
  auto exempt = str_items_argument(bound[7].get(), "exempt_tools");
  if (!exempt) return std::nullopt;
  config.exempt_tools.insert(exempt->begin(), exempt->end());
  auto inference = u64_argument(bound[8].get(), "inference");
  if (!inference) return std::nullopt;
  // 0 selects top-level inference, 2 turns inference off, and every other value, such as 1 or 9,
  // selects shape inference.
  config.volatile_rules.inference = *inference == 0   ? tarnwick_core::Inference::kTopLevel
                                    : *inference == 2 ? tarnwick_core::Inference::kOff
                                                      : tarnwick_core::Inference::kShape;
  // Name lists, then the poll threshold.
  std::vector<std::string>* lists[] = {
      &config.volatile_rules.keys, &config.volatile_rules.result_keys, &config.tools.write_verbs,
      &config.tools.write_tools,   &config.tools.poll_words,           &config.tools.poll_tools,
  };
  // lists[k] is filled from bound[13 + k]: k = 0 reads volatile_keys, k = 5 reads poll_tools.
  for (size_t k = 0; k < std::size(lists); ++k) {
    auto items = str_items_argument(bound[13 + k].get(), kNewParams[13 + k]);
    if (!items) return std::nullopt;
    *lists[k] = std::move(*items);
  }
  auto poll_threshold = u64_argument(bound[19].get(), "poll_threshold");
  if (!poll_threshold) return std::nullopt;
  // Clamped rather than cut: 5000000000 becomes 4294967295.
  config.poll_threshold = static_cast<uint32_t>(std::min<uint64_t>(*poll_threshold, UINT32_MAX));
  auto metrics_events = u64_argument(bound[20].get(), "metrics_events");
  if (!metrics_events) return std::nullopt;
  config.metrics_events = *metrics_events;
  std::optional<std::string_view> host;
  // A None host means no sidecar. Port, timeout and retry delay are still converted and must be
  // valid even then.
  if (!optional_text(bound[9].get(), "sidecar_host", &host)) return std::nullopt;
  auto port = u64_argument(bound[10].get(), "sidecar_port");
  // Same chain as window and max_threads: the last check on retry_after covers all three.
  auto timeout = port ? u64_argument(bound[11].get(), "sidecar_timeout_ms") : std::nullopt;
  auto retry_after =
      timeout ? u64_argument(bound[12].get(), "sidecar_retry_after_ms") : std::nullopt;
  if (!retry_after) return std::nullopt;
  // config.sidecar is set only with a host. Without one it keeps the default from GuardConfig.
  if (host) {
    config.sidecar = obs::SidecarSettings{.host = std::string(*host),
                                          .port = static_cast<uint16_t>(*port),
                                          .timeout_ms = *timeout,
                                          .retry_after_ms = *retry_after};
  }
  return config;
}

// Binds the arguments, reads the policy text and the configuration, then builds the Guard. A
// Guard::create error becomes a ValueError carrying its text. If that text cannot be made into a
// str, null is returned without setting ValueError.
PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::array<PyRef, std::size(kNewParams)> bound;
    if (!bind_arguments(kNewSignature, args, kwargs, bound)) return nullptr;
    auto policy = text_argument(bound[0].get(), "policy");
    if (!policy) return nullptr;
    std::optional<GuardConfig> config = read_config(bound);
    if (!config) return nullptr;
    auto guard = Guard::create(std::move(*config), *policy);
    if (!guard) {
      PyRef text(to_py_str(guard.error()));
      if (text) PyErr_SetObject(PyExc_ValueError, text.get());
      return nullptr;
    }
    // The new instance of `type` owns the Guard through its holder, and dealloc_holder<GuardPtr>
    // releases it.
    return wrap(type, std::move(*guard));
  });
}

// Expects `self` to be an Engine built by engine_new: both dereferences are unchecked.
Guard& guard_of(PyObject* self) { return **as_holder<GuardPtr>(self)->value; }

// Runs `work` on the core with the log events held back until it has
// returned, and the interpreter lock released while it runs when
// `may_take_long`. Short work keeps the lock: giving it up and taking it back
// costs more than the work, and far more when another thread is waiting for
// it (a framework's tool thread and the thread that handed it the call).
template <typename F>
auto on_core(bool may_take_long, F&& work) {
  // Created before the work so log events raised by the core are held back. They are flushed only
  // after the work returns and the interpreter lock is held again.
  DeferredLogs logs;
  // An optional, because the lambda passed to without_interpreter_lock can only hand back its
  // value by assignment, and the result type need not be default-constructible.
  std::optional<decltype(work())> result;
  if (may_take_long) {
    without_interpreter_lock([&] { result.emplace(work()); });
  } else {
    result.emplace(work());
  }
  logs.flush();
  return std::move(*result);
}

// Always releases the lock, whatever the size of the inputs. metrics_json, reset, export, import
// and footprint use it.
template <typename F>
auto unlocked(F&& work) {
  return on_core(true, std::forward<F>(work));
}

// Texts larger than this are read with the interpreter lock released.
constexpr size_t kShortTextBytes = 16 * 1024;

// Whether a call on `guard` reading `text_bytes` may take long: a guard that
// asks the sidecar (a check may wait for it, and other calls on the thread
// may wait for that check), or large texts to read and digest.
bool may_take_long(const Guard& guard, size_t text_bytes) {
  // A guard without a sidecar and a 100-byte text keeps the lock. The same guard with 20000 bytes
  // releases it, as does any guard that asks the sidecar.
  return guard.asks_sidecar() || text_bytes > kShortTextBytes;
}

// Gives None for an absent text, unlike an empty text, which becomes "".
PyObject* py_text_or_none(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return to_py_str(*text);
}

// Backoff is also reported as "retry"; the delay slot of the decision tuple tells it apart. Custom
// is reported as "continue".
const char* action_name(const Intervention& i) {
  return std::visit(Overloaded{
                        [](const tarnwick_core::Continue&) { return "continue"; },
                        [](const tarnwick_core::Retry&) { return "retry"; },
                        [](const tarnwick_core::Backoff&) { return "retry"; },
                        [](const tarnwick_core::ReplaceTool&) { return "replace_tool"; },
                        [](const tarnwick_core::InjectPrompt&) { return "inject_prompt"; },
                        [](const tarnwick_core::Abort&) { return "abort"; },
                        [](const tarnwick_core::Custom&) { return "continue"; },
                    },
                    i.v);
}

// The return after the switch covers values outside the three enumerators.
const char* position_name(tarnwick_core::PromptPosition p) {
  switch (p) {
    case tarnwick_core::PromptPosition::kBeforeNext: return "before_next";
    case tarnwick_core::PromptPosition::kReplaceLast: return "replace_last";
    case tarnwick_core::PromptPosition::kAfterTool: return "after_tool";
  }
  return "before_next";
}

const char* severity_name(obs::Severity s) {
  switch (s) {
    case obs::Severity::kLow: return "low";
    case obs::Severity::kMedium: return "medium";
    case obs::Severity::kHigh: return "high";
  }
  return "low";
}

// (kind, tool, count or None, confidence, error kind or None)
PyObject* detection_tuple(const obs::Detection& d, const std::string& error_kind,
                          const std::string& call_tool) {
  // The tool defaults to the checked call's tool; exact and semantic repeats report their own
  // tool. A count exists only for exact repeats and error patterns, and confidence stays 1.0
  // except for semantic repeats.
  std::string_view tool = call_tool;
  std::optional<uint32_t> count;
  double confidence = 1.0;
  std::visit(Overloaded{
                 [&](const obs::ExactRepeat& e) {
                   tool = e.tool_name;
                   count = e.count;
                 },
                 [&](const obs::SemanticRepeat& s) {
                   tool = s.tool_name;
                   confidence = s.confidence;
                 },
                 [&](const obs::RuleViolation&) {},
                 [&](const obs::ErrorPattern& p) { count = p.count; },
             },
             d);
  PyRef kind(to_py_str(obs::kind(d)));
  PyRef tool_text(to_py_str(tool));
  // Borrowing None and releasing it gives a new reference, so every PyRef here owns what it holds.
  PyRef count_obj(count ? PyLong_FromUnsignedLong(*count) : PyRef::borrow(Py_None).release());
  PyRef confidence_obj(PyFloat_FromDouble(confidence));
  PyRef error(error_kind.empty() ? PyRef::borrow(Py_None).release() : to_py_str(error_kind));
  // All five are built before one check, so a failure in any of them returns null and the PyRefs
  // drop the rest.
  if (!kind || !tool_text || !count_obj || !confidence_obj || !error) return nullptr;
  // PyTuple_Pack takes its own references, so the PyRefs can release theirs when they go out of
  // scope.
  return PyTuple_Pack(5, kind.get(), tool_text.get(), count_obj.get(), confidence_obj.get(),
                      error.get());
}

// (action, delay_ms or None, reason, prompt, prompt_position, replacement,
//  policy, detections, severity, ticket)
PyObject* decision_tuple(GuardDecision decision) {
  // Takes the decision by value so the ticket can be moved into the Ticket object below.
  const Intervention& i = decision.intervention;
  PyRef action(PyUnicode_FromString(action_name(i)));
  std::optional<uint64_t> delay = i.delay_ms();
  PyRef delay_obj(delay ? PyLong_FromUnsignedLongLong(*delay) : PyRef::borrow(Py_None).release());
  // reason and prompt start empty and are filled only for Abort and InjectPrompt, so every other
  // action gives None for both.
  std::optional<std::string> reason, prompt, policy = decision.policy;
  PyRef position = PyRef::borrow(Py_None);
  PyRef replacement = PyRef::borrow(Py_None);
  if (const auto* a = std::get_if<tarnwick_core::Abort>(&i.v)) reason = a->reason;
  if (const auto* p = std::get_if<tarnwick_core::InjectPrompt>(&i.v)) {
    prompt = p->content;
    position = PyRef(PyUnicode_FromString(position_name(p->position)));
  }
  if (const auto* r = std::get_if<tarnwick_core::ReplaceTool>(&i.v)) {
    PyRef original(to_py_str(r->original));
    PyRef with(to_py_str(r->replacement));
    if (!original || !with) return nullptr;
    // Replacement is (original tool, new tool), and None for every other action.
    replacement = PyRef(PyTuple_Pack(2, original.get(), with.get()));
  }
  PyRef detections(PyTuple_New(static_cast<Py_ssize_t>(decision.detections.size())));
  if (!detections) return nullptr;
  // error_kinds is read at the same index as detections, so it needs at least as many entries.
  for (size_t k = 0; k < decision.detections.size(); ++k) {
    PyObject* item =
        detection_tuple(decision.detections[k], decision.error_kinds[k], decision.ticket.tool_name);
    if (item == nullptr) return nullptr;
    // PyTuple_SetItem takes ownership of item, so no PyRef holds it. If a later item fails, the
    // tuple's PyRef frees the ones already placed.
    PyTuple_SetItem(detections.get(), static_cast<Py_ssize_t>(k), item);  // steals item
  }
  PyRef severity(decision.severity ? PyUnicode_FromString(severity_name(*decision.severity))
                                   : PyRef::borrow(Py_None).release());
  PyRef reason_obj(py_text_or_none(reason));
  PyRef prompt_obj(py_text_or_none(prompt));
  PyRef policy_obj(py_text_or_none(policy));
  // The only place a Ticket object is made: its tp_new refuses construction from Python.
  PyRef ticket(wrap(native_types().ticket, std::move(decision.ticket)));
  // As in detection_tuple, one check after all parts are built. Any null returns null and releases
  // the others.
  if (!action || !delay_obj || !position || !replacement || !severity || !reason_obj ||
      !prompt_obj || !policy_obj || !ticket) {
    return nullptr;
  }
  return PyTuple_Pack(10, action.get(), delay_obj.get(), reason_obj.get(), prompt_obj.get(),
                      position.get(), replacement.get(), policy_obj.get(), detections.get(),
                      severity.get(), ticket.get());
}

// Invalid JSON reads as null, as in the orchestrator.
JsonValue read_arguments(std::string_view text) {
  // Parse failures are not reported: text such as "{" or "" becomes a JSON null.
  return tarnwick_support::parse_json(text).value_or(JsonValue());
}

// The first three parameters of check and after_call: which call.
struct CallTexts {
  std::string_view thread_id;
  std::string_view tool_name;
  std::string_view arguments;
};
// The views point into the str objects that `bound` keeps referenced, so they are valid for as
// long as the caller's `bound` array lives.
std::optional<CallTexts> call_argument(std::span<const PyRef> bound) {
  auto thread_id = text_argument(bound[0].get(), "thread_id");
  if (!thread_id) return std::nullopt;
  auto tool_name = text_argument(bound[1].get(), "tool_name");
  if (!tool_name) return std::nullopt;
  auto arguments = text_argument(bound[2].get(), "arguments");
  if (!arguments) return std::nullopt;
  return CallTexts{*thread_id, *tool_name, *arguments};
}

PyObject* check(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::array<PyRef, 4> bound;
    if (!bind_arguments(kCheckSignature, args, kwargs, bound)) return nullptr;
    auto call = call_argument(bound);
    if (!call) return nullptr;
    std::optional<uint64_t> step;
    // step is optional: None passes nullopt to the guard, and any other value must convert to an
    // unsigned 64-bit integer.
    if (bound[3].get() != Py_None) {
      step = u64_argument(bound[3].get(), "step");
      if (!step) return nullptr;
    }
    Guard& guard = guard_of(self);
    GuardDecision decision = on_core(may_take_long(guard, call->arguments.size()), [&] {
      // The arguments are parsed inside the work, so a large text is parsed with the interpreter
      // lock released.
      return guard.check(call->thread_id, call->tool_name, read_arguments(call->arguments), step);
    });
    return decision_tuple(std::move(decision));
  });
}

PyObject* after_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::array<PyRef, 6> bound;
    if (!bind_arguments(kAfterSignature, args, kwargs, bound)) return nullptr;
    auto call = call_argument(bound);
    if (!call) return nullptr;
    std::optional<std::string_view> result, error_kind;
    if (!optional_text(bound[3].get(), "result", &result)) return nullptr;
    if (!optional_text(bound[4].get(), "error_kind", &error_kind)) return nullptr;
    auto message = text_argument(bound[5].get(), "error_message");
    if (!message) return nullptr;
    Guard& guard = guard_of(self);
    // All three texts count toward the threshold: 10000 bytes of arguments and 8000 of result give
    // 18000, above 16384, so the lock is released.
    const size_t text_bytes =
        call->arguments.size() + (result ? result->size() : 0) + message->size();
    GuardDecision decision = on_core(may_take_long(guard, text_bytes), [&] {
      std::optional<JsonValue> result_value;
      // A None result stays nullopt. A result text that is not JSON becomes a JSON null, so the
      // two stay distinct.
      if (result) result_value = read_arguments(*result);
      return guard.after_call(call->thread_id, call->tool_name, read_arguments(call->arguments),
                              std::move(result_value), error_kind, *message);
    });
    return decision_tuple(std::move(decision));
  });
}

PyObject* applied(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::array<PyRef, 2> bound;
    if (!bind_arguments(kAppliedSignature, args, kwargs, bound)) return nullptr;
    PyObject* ticket = bound[0].get();
    // The ticket must be a Ticket object made by decision_tuple. Any other object raises a
    // conversion error before the outcome is read.
    if (!has_type(ticket, native_types().ticket)) {
      raise_conversion_error(ticket, "Ticket", "ticket");
      return nullptr;
    }
    auto outcome = u64_argument(bound[1].get(), "outcome");
    if (!outcome) return nullptr;
    // A reference into the Ticket object, which `bound` keeps alive for the whole call.
    const GuardTicket& t = *as_holder<GuardTicket>(ticket)->value;
    // 0 applied, 1 rejected, 2 unsupported; 3 and every larger value count as failed.
    const InterventionOutcome o = *outcome == 0   ? InterventionOutcome::kApplied
                                  : *outcome == 1 ? InterventionOutcome::kRejected
                                  : *outcome == 2 ? InterventionOutcome::kUnsupported
                                                  : InterventionOutcome::kFailed;
    Guard& guard = guard_of(self);
    // With a text size of 0, the lock is released only for a guard that asks the sidecar.
    on_core(may_take_long(guard, 0), [&] {
      guard.applied(t, o);
      return true;
    });
    Py_RETURN_NONE;
  });
}

PyObject* metrics_json(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Guard& guard = guard_of(self);
    std::string text = unlocked([&] { return guard.metrics_json(); });
    return to_py_str(text);
  });
}

PyObject* reset(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::array<PyRef, 1> bound;
    if (!bind_arguments(kResetSignature, args, kwargs, bound)) return nullptr;
    auto thread_id = text_argument(bound[0].get(), "thread_id");
    if (!thread_id) return nullptr;
    Guard& guard = guard_of(self);
    unlocked([&] {
      guard.reset(*thread_id);
      return true;
    });
    Py_RETURN_NONE;
  });
}

// The methods that take only a thread id.
template <const Signature& kSignature, typename F>
PyObject* with_thread_id(PyObject* self, PyObject* args, PyObject* kwargs, F&& work) {
  // Binds the single thread_id argument and hands the guard and the text to `work`, which builds
  // the return value.
  return guarded([&]() -> PyObject* {
    std::array<PyRef, 1> bound;
    if (!bind_arguments(kSignature, args, kwargs, bound)) return nullptr;
    auto thread_id = text_argument(bound[0].get(), "thread_id");
    if (!thread_id) return nullptr;
    return work(guard_of(self), *thread_id);
  });
}

PyObject* new_turn(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_thread_id<kNewTurnSignature>(
      self, args, kwargs, [](Guard& guard, std::string_view thread_id) -> PyObject* {
        // Like applied, it keeps the lock unless the guard asks the sidecar.
        on_core(may_take_long(guard, 0), [&] {
          guard.new_turn(thread_id);
          return true;
        });
        Py_RETURN_NONE;
      });
}

PyObject* export_thread(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_thread_id<kExportSignature>(
      self, args, kwargs, [](Guard& guard, std::string_view thread_id) -> PyObject* {
        std::optional<std::string> bytes = unlocked([&] { return guard.export_thread(thread_id); });
        // A thread the guard cannot export gives None; otherwise the state comes back as bytes
        // that import_thread accepts.
        if (!bytes) Py_RETURN_NONE;
        return PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size()));
      });
}

PyObject* thread_footprint(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_thread_id<kFootprintSignature>(
      self, args, kwargs, [](Guard& guard, std::string_view thread_id) -> PyObject* {
        const size_t bytes = unlocked([&] { return guard.thread_footprint(thread_id); });
        return PyLong_FromSize_t(bytes);
      });
}

PyObject* import_thread(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::array<PyRef, 2> bound;
    if (!bind_arguments(kImportSignature, args, kwargs, bound)) return nullptr;
    auto thread_id = text_argument(bound[0].get(), "thread_id");
    if (!thread_id) return nullptr;
    PyObject* state = bound[1].get();
    // Only bytes and bytes subclasses are accepted; bytearray and memoryview are refused.
    if (!PyBytes_Check(state)) {
      raise_conversion_error(state, "bytes", "state");
      return nullptr;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(state, &data, &size) != 0) return nullptr;
    // Read with the lock released below. The view stays valid because `bound` keeps the bytes
    // object referenced, and bytes objects are immutable.
    const std::string_view bytes(data, static_cast<size_t>(size));
    Guard& guard = guard_of(self);
    auto imported = unlocked([&] { return guard.import_thread(*thread_id, bytes); });
    // A rejected state raises ValueError with the guard's message; the thread is reported as
    // imported only when the guard accepts it.
    if (!imported) {
      PyRef text(to_py_str(imported.error()));
      if (text) PyErr_SetObject(PyExc_ValueError, text.get());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

// Each docstring opens with "name($self, ...)\n--\n\n", the form CPython reads as the method's
// text signature. The all-null entry ends the table.
PyMethodDef kEngineMethods[] = {
    {"check", keywords_method(check), METH_VARARGS | METH_KEYWORDS,
     "check($self, thread_id, tool_name, arguments, step)\n--\n\n"},
    {"after_call", keywords_method(after_call), METH_VARARGS | METH_KEYWORDS,
     "after_call($self, thread_id, tool_name, arguments, result, error_kind, error_message)\n--"
     "\n\n"},
    {"applied", keywords_method(applied), METH_VARARGS | METH_KEYWORDS,
     "applied($self, ticket, outcome)\n--\n\n"},
    {"metrics_json", metrics_json, METH_NOARGS, "metrics_json($self)\n--\n\n"},
    {"reset", keywords_method(reset), METH_VARARGS | METH_KEYWORDS,
     "reset($self, thread_id)\n--\n\n"},
    {"new_turn", keywords_method(new_turn), METH_VARARGS | METH_KEYWORDS,
     "new_turn($self, thread_id)\n--\n\n"},
    {"export_thread", keywords_method(export_thread), METH_VARARGS | METH_KEYWORDS,
     "export_thread($self, thread_id)\n--\n\n"},
    {"import_thread", keywords_method(import_thread), METH_VARARGS | METH_KEYWORDS,
     "import_thread($self, thread_id, state)\n--\n\n"},
    {"thread_footprint", keywords_method(thread_footprint), METH_VARARGS | METH_KEYWORDS,
     "thread_footprint($self, thread_id)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// tp_new builds the Guard, and dealloc releases it together with the holder.
PyType_Slot kEngineSlots[] = {
    {Py_tp_new, slot(engine_new)},
    {Py_tp_dealloc, slot(dealloc_holder<GuardPtr>)},
    {Py_tp_methods, kEngineMethods},
    {0, nullptr},
};

// The instance size is that of the holder. Without Py_TPFLAGS_BASETYPE, Python code cannot
// subclass Engine.
PyType_Spec kEngineSpec = {
    "tarnwick_adapters._native.Engine",
    sizeof(Holder<GuardPtr>),
    0,
    Py_TPFLAGS_DEFAULT,
    kEngineSlots,
};

// Tickets have no usable constructor; they are only made by decision_tuple and freed through their
// holder.
PyType_Slot kTicketSlots[] = {
    {Py_tp_new, slot(no_constructor)},
    {Py_tp_dealloc, slot(dealloc_holder<GuardTicket>)},
    {0, nullptr},
};

PyType_Spec kTicketSpec = {
    "tarnwick_adapters._native.Ticket",
    sizeof(Holder<GuardTicket>),
    0,
    Py_TPFLAGS_DEFAULT,
    kTicketSlots,
};

}  // namespace

// PyType_FromSpec returns a new heap type, or null with an exception set.
PyTypeObject* create_engine_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kEngineSpec));
}

PyTypeObject* create_ticket_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kTicketSpec));
}

}  // namespace tarnwick_python::adapters
