// File: call_digest.h
//
// Digests of tool calls and of their results with the volatile parts set
// aside, so that the Guard compares two calls (or two results) by comparing
// two 64-bit numbers, computed once when the call is remembered.
//
// What is volatile, for arguments:
//   - a member whose key is a volatile name (request, trace, span and
//     correlation ids, nonces, idempotency keys, timestamps, seeds, cache
//     busters: VolatileRules::keys), at any depth, header maps included
//     ("X-Request-ID"); a small seed (42, or 0 to 9 in a sweep) is kept;
//   - with shape inference, a value that looks like an id, token, nonce or
//     timestamp (observation/volatility.h) under a key that does not name
//     data (`id`, `*_id`, `key`, `path`, `name`, `url`, `cursor`, `page`,
//     `offset`, `since`, `after`, `before`, ...), unless the value appeared
//     in an earlier result of the thread or an earlier call of another tool:
//     then it is data the agent was given, not a nonce;
//   - the paths the user names.
// For results, also the keys of VolatileRules::result_keys (a `date`
// header, durations such as `elapsed_ms`), every value that looks volatile
// whatever its key, and the volatile parts inside texts: date-times,
// HTTP-dates, clock times, durations ("took 3.1 s"), UUIDs and tokens.
//
//   VolatileRules rules = VolatileRules::defaults();
//   SeenValues seen;
//   CallDigest a = digest_call("fetch", parse(R"({"url":"u","request_id":"7f.."})"), rules, seen);
//   CallDigest b = digest_call("fetch", parse(R"({"url":"u","request_id":"9a.."})"), rules, seen);
//   // a.exact == b.exact

#ifndef TARNWICK_CORE_CALL_DIGEST_H_
#define TARNWICK_CORE_CALL_DIGEST_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/json.h"

namespace tarnwick_core {

// A 64-bit hash of bytes, fed piece by piece. Not cryptographic; equal
// inputs give equal digests in every process and release.
class Hasher {
 public:
  void add(std::string_view bytes);
  void add_u64(uint64_t v);
  void add_tag(uint8_t tag);  // a separator or marker that no text produces
  uint64_t finish() const;

 private:
  uint64_t h_ = 0x9e3779b97f4a7c15ULL;
  uint64_t length_ = 0;
};

uint64_t hash_text(std::string_view text);

// A key name folded for comparison: lower case, without '_', '-' and '.'.
std::string fold_key(std::string_view key);

enum class Inference : uint8_t {
  kShape,     // volatile-looking values at any depth
  kTopLevel,  // volatile-looking values of top-level members only
  kOff,       // names and configured paths only
};

struct VolatileRules {
  // Folded key names; a name of five letters or more also matches keys that
  // end with it ("xrequestid" by "requestid"). A trailing unit ("_ms",
  // "_s", "_seconds") is set aside before matching.
  std::vector<std::string> keys;
  std::vector<std::string> result_keys;  // only for results
  // Dotted paths ("meta.trace_id") set aside for every tool, and per tool.
  std::vector<std::string> paths;
  std::unordered_map<std::string, std::vector<std::string>> tool_paths;
  Inference inference = Inference::kShape;

  // The default key names, as a user would write them.
  static std::vector<std::string> default_keys();
  static std::vector<std::string> default_result_keys();
  static VolatileRules defaults();
  // Folds `keys` and `result_keys` in place (call once after filling them).
  void fold();

  bool volatile_key(std::string_view folded) const;
  bool volatile_result_key(std::string_view folded) const;
};

// Whether a key (as written) names data that is never inferred volatile
// from the shape of its value alone: its last word (tool_name_words) is
// `id`, `key`, `path`, `name`, `url`, `cursor`, `page`, `token`, `offset`,
// `since`, `after`, `before`, `sha`, `ref`, ... ("message_id", "pageToken",
// "starting_after"), while "rid" or "trace" are not.
bool data_key(std::string_view key);

// Volatile-looking values that a thread has been given: by results, or by
// calls of a tool (a value is data for other tools, not for the one that
// sent it). Bounded: the oldest are forgotten first, at most kCapacity.
class SeenValues {
 public:
  static constexpr size_t kCapacity = 1024;

  // Whether `value_hash` was given by a result or by a tool other than
  // `tool_hash`.
  bool seen_by(uint64_t value_hash, uint64_t tool_hash) const;
  void add_from_result(uint64_t value_hash) { add(value_hash, 0); }
  void add_from_call(uint64_t value_hash, uint64_t tool_hash) { add(value_hash, tool_hash); }
  size_t size() const { return current_.size() + previous_.size(); }

  // (value hash, source tool hash or 0 for a result), sorted by value.
  using Entry = std::pair<uint64_t, uint64_t>;
  const std::vector<Entry>& current() const { return current_; }
  const std::vector<Entry>& previous() const { return previous_; }
  void restore(std::vector<Entry> current, std::vector<Entry> previous);

 private:
  void add(uint64_t value_hash, uint64_t tool_hash);
  // Two generations, each sorted by value hash; when the current one is
  // full it becomes the previous one and the oldest generation is dropped.
  std::vector<Entry> current_;
  std::vector<Entry> previous_;
};

struct CallDigest {
  uint64_t exact = 0;   // tool and arguments, volatile parts set aside
  uint64_t values = 0;  // tool and the multiset of kept values, whatever their keys
  uint64_t raw = 0;     // tool and arguments as given
  uint64_t tool = 0;    // the tool's name, never 0
};

// Digests a call. Records the volatile-looking values of its arguments in
// `seen` (as given by `tool`) after reading it.
CallDigest digest_call(std::string_view tool, const tarnwick_support::JsonValue& arguments,
                       const VolatileRules& rules, SeenValues& seen);

// Digests a result with its volatile parts set aside, and records the
// volatile-looking values it holds (and those inside its texts) in `seen`.
uint64_t digest_result(const tarnwick_support::JsonValue& result, const VolatileRules& rules,
                       SeenValues& seen);

// Digests a text with its volatile parts (date-times, HTTP-dates, clock
// times, durations, UUIDs, tokens, long numbers) set aside.
uint64_t digest_text(std::string_view text);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_CALL_DIGEST_H_
