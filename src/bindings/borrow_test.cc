#include "bindings/borrow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick_python {
namespace {

enum class Kind { kShared, kExclusive };

// Single-threaded cases: every conflict is re-entrant, so nothing ever waits.
auto run_inline = [](auto&& work) { work(); };

std::optional<BorrowGuard> take(BorrowState& state, Kind kind) {
  return kind == Kind::kShared ? BorrowGuard::shared(state, run_inline)
                               : BorrowGuard::exclusive(state, run_inline);
}

struct ConflictCase {
  const char* name;
  std::vector<Kind> held;  // borrows taken first, all of which succeed
  Kind requested;
  bool granted;
};

TEST(BorrowStateTest, RefusesAReentrantBorrowThatConflictsWithOneThisThreadHolds) {
  const ConflictCase cases[] = {
      {"free, shared", {}, Kind::kShared, true},
      {"free, exclusive", {}, Kind::kExclusive, true},
      {"readers share", {Kind::kShared, Kind::kShared}, Kind::kShared, true},
      {"a reader blocks a writer", {Kind::kShared}, Kind::kExclusive, false},
      {"a writer blocks a reader", {Kind::kExclusive}, Kind::kShared, false},
      {"a writer blocks a writer", {Kind::kExclusive}, Kind::kExclusive, false},
  };
  for (const ConflictCase& c : cases) {
    BorrowState state;
    std::vector<BorrowGuard> held;
    for (Kind k : c.held) {
      auto guard = take(state, k);
      ASSERT_TRUE(guard.has_value()) << c.name;
      held.push_back(std::move(*guard));
    }
    EXPECT_EQ(take(state, c.requested).has_value(), c.granted) << c.name;
    EXPECT_EQ(state.exclusively_held(), !c.held.empty() && c.held[0] == Kind::kExclusive)
        << c.name << ": a refused request must leave the state as it was";
  }
}

TEST(BorrowStateTest, EveryGuardGivesBackExactlyWhatItTook) {
  BorrowState state;
  {
    auto first = BorrowGuard::shared(state, run_inline);
    auto second = BorrowGuard::shared(state, run_inline);
    ASSERT_TRUE(first && second);
    BorrowGuard moved = std::move(*first);  // the moved-from guard releases nothing
    first.reset();
    EXPECT_FALSE(BorrowGuard::exclusive(state, run_inline).has_value());
  }
  {
    auto writer = BorrowGuard::exclusive(state, run_inline);
    ASSERT_TRUE(writer.has_value());
    EXPECT_TRUE(state.exclusively_held());
  }
  EXPECT_FALSE(state.exclusively_held());
  EXPECT_TRUE(BorrowGuard::exclusive(state, run_inline).has_value());
}

// Threads stand in for Python threads and `lock` for the interpreter lock:
// the state is touched only with it held, and a waiting thread releases it.
TEST(BorrowStateTest, ThreadsWaitForEachOtherAndNeverFail) {
  std::mutex lock;
  auto run_unlocked = [&lock](auto&& work) {
    lock.unlock();
    work();
    lock.lock();
  };
  BorrowState state;
  int in_critical_section = 0;
  int max_in_critical_section = 0;
  int refused = 0;
  int exclusive_calls = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_lock held(lock);
        bool writer = (i + t) % 3 != 0;
        auto guard = writer ? BorrowGuard::exclusive(state, run_unlocked)
                            : BorrowGuard::shared(state, run_unlocked);
        if (!guard) {
          ++refused;
          continue;
        }
        if (writer) {
          ++exclusive_calls;
          max_in_critical_section = std::max(max_in_critical_section, ++in_critical_section);
          // The holder lets other threads run, as a log handler writing to a
          // file does; they must wait, not fail.
          held.unlock();
          std::this_thread::yield();
          held.lock();
          --in_critical_section;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(max_in_critical_section, 1);
  EXPECT_GT(exclusive_calls, 0);
  EXPECT_FALSE(state.exclusively_held());
}

}  // namespace
}  // namespace tarnwick_python
