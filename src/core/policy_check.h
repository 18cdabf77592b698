// File: policy_check.h
//
// The strict reading of a policy document that the Guard uses. Beyond what
// read_policy_config refuses, `check_policy_strictly` refuses the mistakes
// that would otherwise leave a policy silently inert: a condition naming a
// detection kind that does not exist, a `count` entry for a kind that carries
// no count, an unknown action type, and an InjectPrompt position that is not
// one of the three. Each message names the policy, the offending text and the
// valid values. The fixed `tarnwick` module keeps its lenient reading.
//
//   std::optional<std::string> problem = tarnwick_core::check_policy_strictly(
//       "policies: [{name: p, when: {count: {exact_repeats: 3}}, do: {type: Abort}}]");
//   // "policies[0] (p): when.count names an unknown detection kind 'exact_repeats'; ..."

#ifndef TARNWICK_CORE_POLICY_CHECK_H_
#define TARNWICK_CORE_POLICY_CHECK_H_

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick_core {

// The first problem of the document, in document order, as the text users
// see; nothing when the document is sound. A document that read_policy_config
// refuses is reported with that reader's message. Never throws.
std::optional<std::string> check_policy_strictly(std::string_view yaml);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_POLICY_CHECK_H_
