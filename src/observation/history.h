// File: history.h
//
// The bounded window of earlier tool-call events that the detectors judge a
// new call against. The window is one sequence for its owner, shared by all
// thread ids, oldest event first. Stores do no locking: push needs exclusive
// access, the other operations only read.

#ifndef TARNWICK_OBSERVATION_HISTORY_H_
#define TARNWICK_OBSERVATION_HISTORY_H_

#include <cstddef>
#include <span>
#include <vector>

#include "observation/event.h"

namespace tarnwick_observation {

class HistoryStore {
 public:
  virtual ~HistoryStore() = default;
  // Takes over `event` as the newest one; may evict the oldest.
  virtual void push(ToolCallEvent event) = 0;
  // The events held, oldest first, read in place: valid until the next push.
  virtual std::span<const ToolCallEvent> view() const = 0;
  // Deep copies of all events held, oldest first; the store is unchanged.
  std::vector<ToolCallEvent> get_recent() const {
    const std::span<const ToolCallEvent> held = view();
    return std::vector<ToolCallEvent>(held.begin(), held.end());
  }
  // The number of events held.
  size_t len() const { return view().size(); }
  bool is_empty() const { return view().empty(); }
};

// A window of at most `capacity` events: each push beyond the capacity
// evicts (destroys) the oldest event. The events are kept in one contiguous
// run, which view() returns as it is. Pushing and evicting take amortised
// constant time.
class InMemoryHistoryStore final : public HistoryStore {
 public:
  explicit InMemoryHistoryStore(size_t capacity);

  void push(ToolCallEvent event) override;
  std::span<const ToolCallEvent> view() const override {
    return std::span(events_).subspan(first_);
  }

  size_t capacity() const { return capacity_; }

 private:
  // Events before first_ have been evicted: their slots hold emptied shells
  // until a whole window's worth has piled up, when the live events move to
  // the front (one move per push on average).
  std::vector<ToolCallEvent> events_;
  size_t first_ = 0;
  size_t capacity_;
};

}  // namespace tarnwick_observation

#endif  // TARNWICK_OBSERVATION_HISTORY_H_
