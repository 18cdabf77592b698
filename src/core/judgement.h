// File: judgement.h
//
// How the Guard tells progress from a loop in one thread (a run,
// conversation or session). A Judgement remembers the thread's recent calls
// as digests (call_digest.h) and answers two questions:
//
//   - How many times has this call been made since something changed? An
//     identical call counts again unless, since its last occurrence:
//       * the thread changed the world: a successful call to a tool that
//         writes (tool_traits.h), with arguments not seen before in the
//         thread. Repeating an identical write, or a write that only swaps
//         the values of an earlier one (an undo, a redo, a return to a page
//         already seen), is no change;
//       * the call itself made progress: it returned a result not seen
//         before for it, after an earlier outcome (a poll whose status
//         moved). Results that alternate A, B, A, B are not new;
//       * a new user turn began (new_turn).
//   - How long is the current run of failures of one kind? Failures of one
//     kind in a row, whatever the tool; any successful call ends the run.
//
// Writes whose outcome is never reported are taken to have succeeded when
// the thread's next call arrives, as long as the thread reports no outcomes
// at all.
//
// Everything is bounded: at most `capacity` distinct calls (the least
// recently made forgotten first), a few result digests per call, a short
// queue of calls awaiting their outcome, and SeenValues::kCapacity values.
// encode() and decode() give the state a compact, versioned form.

#ifndef TARNWICK_CORE_JUDGEMENT_H_
#define TARNWICK_CORE_JUDGEMENT_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/call_digest.h"
#include "core/tool_traits.h"

namespace tarnwick_core {

class Judgement {
 public:
  // Result digests kept per call, and calls awaiting an outcome.
  static constexpr size_t kResultsPerCall = 4;
  static constexpr size_t kMaxPending = 64;

  explicit Judgement(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // A call about to run; returns how many times it has now been made since
  // the last change (1 for a first time).
  uint32_t on_call(const CallDigest& digest, ToolTraits traits);

  // How a call ended. The call is looked up among those awaiting their
  // outcome by its raw digest, else its digest, else as the latest call of
  // its tool; an outcome of a call never reported to on_call is remembered
  // but not counted as an occurrence. Returns the length of the failure
  // run, 0 after a success.
  uint32_t on_result(const CallDigest& digest, ToolTraits traits, uint64_t result_digest);
  uint32_t on_error(const CallDigest& digest, ToolTraits traits, std::string_view error_kind);

  // A new user turn: every call counts afresh and the failure run ends.
  // What was seen (values, results, arguments) is kept.
  void new_turn();

  const std::string& error_run_kind() const { return error_run_kind_; }
  SeenValues& seen() { return seen_; }
  const SeenValues& seen() const { return seen_; }

  // Bytes of memory held, roughly.
  size_t footprint() const;

  // The state as bytes, and back. decode() refuses bytes of another format
  // version or bytes that are not well formed, with a reason.
  void encode(std::string& out) const;
  [[nodiscard]] static std::expected<Judgement, std::string> decode(std::string_view bytes,
                                                                    size_t capacity);

 private:
  struct CallRecord {
    uint64_t exact = 0;
    uint64_t values = 0;
    uint64_t last_use = 0;
    uint32_t count = 0;  // occurrences since the last change, turn or progress
    bool has_outcome = false;
    std::vector<uint64_t> results;  // distinct result digests, oldest first
  };
  struct Pending {
    uint64_t raw = 0;
    uint64_t exact = 0;
    uint64_t tool = 0;
    bool change = false;  // a write with arguments new to the thread
  };
  // The call an outcome belongs to, and whether it was a change.
  struct Outcome {
    uint64_t exact = 0;
    bool change = false;
  };

  CallRecord* find(uint64_t exact);
  CallRecord& find_or_add(const CallDigest& digest, bool* added);
  // Whether a call other than `except` has the same values (an undo).
  bool undoes_earlier(const CallDigest& digest, uint64_t except) const;
  // Takes the call an outcome belongs to off the pending queue.
  Outcome take_pending(const CallDigest& digest, ToolTraits traits);
  void commit_change(uint64_t exact);
  void commit_unreported_changes();

  size_t capacity_;
  uint64_t clock_ = 0;
  bool outcomes_reported_ = false;
  std::vector<CallRecord> calls_;
  std::deque<Pending> pending_;
  std::string error_run_kind_;
  uint32_t error_run_ = 0;
  SeenValues seen_;
};

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_JUDGEMENT_H_
