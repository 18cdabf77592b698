/* File: check.h
 *
 * The check macro of the C test programs. CHECK(cond) reports a false
 * condition on standard error with its file and line, counts it and lets the
 * program go on; `return check_result("name");` ends main with a summary and
 * exit status 0 only when every check held. */

#ifndef VANTORELL_C_TEST_CHECK_H_
#define VANTORELL_C_TEST_CHECK_H_

#include <stdio.h>

static int check_failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++check_failures;                                                        \
    }                                                                          \
  } while (0)

static int check_result(const char* program) {
  if (check_failures != 0) {
    fprintf(stderr, "%s: %d check(s) failed\n", program, check_failures);
    return 1;
  }
  printf("%s: all checks passed\n", program);
  return 0;
}

#endif /* VANTORELL_C_TEST_CHECK_H_ */
