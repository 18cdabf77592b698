// File: peak_memory_test_util.h
//
// The process's peak resident memory, for tests that bound what one call may
// add to it: the peak only grows, so its growth across a call is at least
// what the call itself needed above the earlier peak, never a false alarm.

#ifndef TARNWICK_SUPPORT_PEAK_MEMORY_TEST_UTIL_H_
#define TARNWICK_SUPPORT_PEAK_MEMORY_TEST_UTIL_H_

#include <sys/resource.h>

namespace tarnwick_support::testing {

// Peak resident set size of this process so far, in KiB.
inline long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace tarnwick_support::testing

#endif  // TARNWICK_SUPPORT_PEAK_MEMORY_TEST_UTIL_H_
