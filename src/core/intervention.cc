#include "core/intervention.h"

#include <limits>

#include "support/overloaded.h"
#include "support/quote.h"

namespace tarnwick_core {

namespace {

using tarnwick_support::append_quoted;
using tarnwick_support::JsonWriter;
using tarnwick_support::Overloaded;

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

}  // namespace

std::optional<uint64_t> Intervention::delay_ms() const {
  if (const auto* r = std::get_if<Retry>(&v)) return r->delay_ms;
  if (const auto* b = std::get_if<Backoff>(&v)) {
    const uint64_t factor = b->attempt >= 64 ? kMaxU64 : uint64_t{1} << b->attempt;
    uint64_t delay = 0;
    if (__builtin_mul_overflow(b->base_ms, factor, &delay)) return kMaxU64;
    return delay;
  }
  return std::nullopt;
}

std::string Intervention::to_text() const {
  std::string out;
  std::visit(
      Overloaded{
          [&](const Continue&) { out = "Continue"; },
          [&](const Retry& r) { out = "Retry { delay_ms: " + std::to_string(r.delay_ms) + " }"; },
          [&](const Backoff& b) {
            out = "Backoff { base_ms: " + std::to_string(b.base_ms) +
                  ", attempt: " + std::to_string(b.attempt) + " }";
          },
          [&](const ReplaceTool& r) {
            out = "ReplaceTool { original: ";
            append_quoted(r.original, &out);
            out += ", replacement: ";
            append_quoted(r.replacement, &out);
            out += " }";
          },
          [&](const InjectPrompt& p) {
            out = "InjectPrompt { content: ";
            append_quoted(p.content, &out);
            out += ", position: ";
            out += prompt_position_name(p.position);
            out += ", prompt_id: ";
            if (p.prompt_id) {
              out += "Some(";
              append_quoted(*p.prompt_id, &out);
              out += ")";
            } else {
              out += "None";
            }
            out += " }";
          },
          [&](const Abort& a) {
            out = "Abort { reason: ";
            append_quoted(a.reason, &out);
            out += " }";
          },
          [&](const Custom& c) {
            // The payload is shown as its compact JSON text.
            out = "Custom { name: ";
            append_quoted(c.name, &out);
            out += ", payload: ";
            out += tarnwick_support::to_json(c.payload);
            out += " }";
          },
      },
      v);
  return out;
}

std::string_view prompt_position_name(PromptPosition position) {
  switch (position) {
    case PromptPosition::kBeforeNext: return "BeforeNext";
    case PromptPosition::kReplaceLast: return "ReplaceLast";
    case PromptPosition::kAfterTool: return "AfterTool";
  }
  return "BeforeNext";
}

std::string_view outcome_name(InterventionOutcome outcome) {
  switch (outcome) {
    case InterventionOutcome::kApplied: return "applied";
    case InterventionOutcome::kRejected: return "rejected";
    case InterventionOutcome::kUnsupported: return "unsupported";
    case InterventionOutcome::kFailed: return "failed";
  }
  return "failed";
}

std::expected<void, std::string> write_intervention_json(const Intervention& intervention,
                                                         JsonWriter& w) {
  // Checked before anything is written so that a failure leaves no partial
  // value behind in the writer.
  if (std::holds_alternative<Custom>(intervention.v)) {
    return std::unexpected("the enum variant Intervention::Custom cannot be serialized");
  }
  if (std::holds_alternative<Continue>(intervention.v)) {
    w.string("Continue");
    return {};
  }
  w.begin_object();
  std::visit(Overloaded{
                 [&](const Continue&) {},
                 [&](const Retry& r) {
                   w.key("Retry");
                   w.begin_object();
                   w.key("delay_ms");
                   w.uint64(r.delay_ms);
                   w.end_object();
                 },
                 [&](const Backoff& b) {
                   w.key("Backoff");
                   w.begin_object();
                   w.key("base_ms");
                   w.uint64(b.base_ms);
                   w.key("attempt");
                   w.uint64(b.attempt);
                   w.end_object();
                 },
                 [&](const ReplaceTool& r) {
                   w.key("ReplaceTool");
                   w.begin_object();
                   w.key("original");
                   w.string(r.original);
                   w.key("replacement");
                   w.string(r.replacement);
                   w.end_object();
                 },
                 [&](const InjectPrompt& p) {
                   w.key("InjectPrompt");
                   w.begin_object();
                   w.key("content");
                   w.string(p.content);
                   w.key("position");
                   w.string(prompt_position_name(p.position));
                   if (p.prompt_id) {
                     w.key("prompt_id");
                     w.string(*p.prompt_id);
                   }
                   w.end_object();
                 },
                 [&](const Abort& a) {
                   w.key("Abort");
                   w.begin_object();
                   w.key("reason");
                   w.string(a.reason);
                   w.end_object();
                 },
                 [&](const Custom&) {},
             },
             intervention.v);
  w.end_object();
  return {};
}

std::pair<Intervention, std::optional<InterventionOutcome>> AdapterCapabilities::downgrade(
    const Intervention& intervention) const {
  using Result = std::pair<Intervention, std::optional<InterventionOutcome>>;
  const auto unchanged = [&] { return Result{intervention, std::nullopt}; };
  const auto fallback = [](Intervention replacement) {
    return Result{std::move(replacement), InterventionOutcome::kUnsupported};
  };
  const auto retry = [&] {
    if (supports_retry) return unchanged();
    if (supports_abort) return fallback(Abort{"retry unsupported"});
    return fallback(Continue{});
  };
  return std::visit(
      Overloaded{
          [&](const Continue&) { return unchanged(); },
          [&](const Retry&) { return retry(); },
          [&](const Backoff&) { return retry(); },
          [&](const ReplaceTool& r) {
            if (supports_replace_tool) return unchanged();
            if (supports_inject_prompt) {
              return fallback(InjectPrompt{"Replace " + r.original + " with " + r.replacement +
                                               " (tool replacement unsupported, using prompt "
                                               "injection)",
                                           PromptPosition::kBeforeNext, std::nullopt});
            }
            if (supports_retry) return fallback(Retry{0});
            if (supports_abort) return fallback(Abort{"replace_tool unsupported, no fallback"});
            return fallback(Continue{});
          },
          [&](const InjectPrompt& p) {
            if (supports_inject_prompt) return unchanged();
            if (supports_retry) return fallback(Retry{0});
            if (supports_abort) {
              return fallback(
                  Abort{"inject_prompt unsupported, downgrading to abort: " + p.content});
            }
            return fallback(Continue{});
          },
          [&](const Abort&) {
            if (supports_abort) return unchanged();
            return fallback(Continue{});
          },
          [&](const Custom&) { return fallback(Continue{}); },
      },
      intervention.v);
}

}  // namespace tarnwick_core
