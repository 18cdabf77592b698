// File: borrow.h
//
// The borrow state of one Python-visible object: free, shared by any number
// of readers, or held exclusively by one caller. A guard holds one borrow
// and gives it back when destroyed, so a call releases what it took whether
// it returns or raises.
//
// The state itself is only touched with the interpreter lock held. A request
// that conflicts with a borrow held by another thread waits for it to be
// given back, with the interpreter lock released while waiting (the caller
// supplies how to release it), and then tries again. A request that conflicts
// with a borrow the calling thread holds itself is re-entrant and fails at
// once: waiting for it could never end.
//
//   auto borrow = BorrowGuard::exclusive(state, run_without_interpreter_lock);
//   if (!borrow) return raise_runtime_error("Already borrowed");

#ifndef TARNWICK_PYTHON_BORROW_H_
#define TARNWICK_PYTHON_BORROW_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

namespace tarnwick_python {

class BorrowState {
 public:
  bool exclusively_held() const { return readers_ < 0; }

 private:
  friend class BorrowGuard;
  int64_t readers_ = 0;  // -1: held exclusively; 0: free; n > 0: n readers
  // Threads waiting for this state to change. Atomic only because a waiting
  // thread that the interpreter ends at exit unwinds without the lock.
  std::atomic<uint32_t> waiters_ = 0;
};

namespace internal {

// The borrows the calling thread holds, innermost last.
inline thread_local std::vector<const BorrowState*> held_by_this_thread;

// One wake-up channel for every state: a release that has waiters bumps the
// generation and wakes them all; each re-checks its own state.
struct WakeChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<uint64_t> generation{0};
};
inline WakeChannel& wake_channel() {
  static WakeChannel* const channel =
      new WakeChannel();  // never destroyed: threads may wait at exit
  return *channel;
}

inline bool held_here(const BorrowState* state) {
  const auto& held = held_by_this_thread;
  return std::find(held.begin(), held.end(), state) != held.end();
}

}  // namespace internal

class BorrowGuard {
 public:
  // Fails when the calling thread itself holds `state`, reader or writer;
  // waits while another thread does. `run_unlocked(work)` must call `work`
  // with the interpreter lock released.
  template <typename Runner>
  static std::optional<BorrowGuard> exclusive(BorrowState& state, Runner&& run_unlocked) {
    return acquire(state, /*exclusive=*/true, run_unlocked);
  }
  // Fails only when the calling thread holds `state` exclusively; waits while
  // another thread does.
  template <typename Runner>
  static std::optional<BorrowGuard> shared(BorrowState& state, Runner&& run_unlocked) {
    return acquire(state, /*exclusive=*/false, run_unlocked);
  }

  BorrowGuard(BorrowGuard&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  BorrowGuard& operator=(BorrowGuard&&) = delete;
  ~BorrowGuard() {
    if (state_ == nullptr) return;
    if (state_->readers_ < 0) {
      state_->readers_ = 0;
    } else {
      --state_->readers_;
    }
    auto& held = internal::held_by_this_thread;
    auto it = std::find(held.rbegin(), held.rend(), state_);
    if (it != held.rend()) held.erase(std::next(it).base());
    if (state_->waiters_ > 0) {
      auto& channel = internal::wake_channel();
      std::lock_guard lock(channel.mutex);
      channel.generation.fetch_add(1, std::memory_order_relaxed);
      channel.changed.notify_all();
    }
  }

 private:
  explicit BorrowGuard(BorrowState* state) : state_(state) {
    internal::held_by_this_thread.push_back(state);
  }

  template <typename Runner>
  static std::optional<BorrowGuard> acquire(BorrowState& state, bool exclusive,
                                            Runner& run_unlocked) {
    for (;;) {
      bool conflict = exclusive ? state.readers_ != 0 : state.readers_ < 0;
      if (!conflict) {
        state.readers_ = exclusive ? -1 : state.readers_ + 1;
        return BorrowGuard(&state);
      }
      if (internal::held_here(&state)) return std::nullopt;
      auto& channel = internal::wake_channel();
      uint64_t seen = channel.generation.load(std::memory_order_relaxed);
      ++state.waiters_;
      struct Leave {
        BorrowState& state;
        ~Leave() { --state.waiters_; }
      } leave{state};
      run_unlocked([&channel, seen] {
        std::unique_lock lock(channel.mutex);
        channel.changed.wait(
            lock, [&] { return channel.generation.load(std::memory_order_relaxed) != seen; });
      });
    }
  }

  BorrowState* state_;
};

}  // namespace tarnwick_python

#endif  // TARNWICK_PYTHON_BORROW_H_
