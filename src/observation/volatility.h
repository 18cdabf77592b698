// File: volatility.h
//
// Telling volatile fields from progress by the shape of their values. A
// request id, trace id, nonce or timestamp changes on every call without the
// call asking for anything new; a search query, a file path or a page number
// changes because the agent asks for something else. Here a field counts as
// volatile only when its values differ between calls and every value it took
// looks volatile: a UUID, a long hexadecimal or base64-like token, an
// ISO 8601 date-time, an integer or float of ten digits or more (epoch
// seconds, milliseconds, random nonces), or any value of a field whose name
// says it is an identifier of the request rather than of what is asked
// ("request_id", "trace_id", "nonce", "timestamp", ...). Words, paths,
// dates without a time, small counters and page numbers never are.
//
// Fields are found at any depth: object members by key, array elements by
// index when both arrays have the same length.
//
//   JsonValue a = parse(R"({"q":"x","meta":{"trace":"0f8c…e1"},"ts":1733990400})");
//   JsonValue b = parse(R"({"q":"x","meta":{"trace":"9a1b…77"},"ts":1733990460})");
//   auto paths = infer_volatile_paths(a, {&b});   // meta.trace and ts
//   strip_paths(a, paths); strip_paths(b, paths); // now a == b

#ifndef TARNWICK_OBSERVATION_VOLATILITY_H_
#define TARNWICK_OBSERVATION_VOLATILITY_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace tarnwick_observation {

using tarnwick_support::JsonValue;

// A location inside a value: object keys and array indices (as decimal
// text), outermost first. Unlike the dotted path syntax, keys may hold any
// character.
using FieldPath = std::vector<std::string>;

// Whether one value, on its own, looks like an identifier, token, nonce or
// timestamp.
bool looks_volatile(const JsonValue& value);

// The text rule of looks_volatile: a UUID, an ISO 8601 date-time, ten
// digits or more, sixteen hexadecimal digits or more, or a random token.
bool looks_volatile_text(std::string_view text);

// Whether a member named `key` holds request-scoped data whatever its values.
bool volatile_name(std::string_view key);

// The fields that differ between `current` and at least one of `samples`
// and are volatile by the rules above, each once, in no particular order.
std::vector<FieldPath> infer_volatile_paths(const JsonValue& current,
                                            std::span<const JsonValue* const> samples);

// Removes each path from `value`: an object member is erased, an array
// element becomes null (so the other indices keep their meaning). Paths that
// do not resolve are skipped.
void strip_paths(JsonValue& value, std::span<const FieldPath> paths);

// Whether `a` and `b` are equal once the volatile fields in which they
// differ are set aside: two tool results that differ only in a timestamp or
// a request id are the same result.
bool same_apart_from_volatile(const JsonValue& a, const JsonValue& b);

}  // namespace tarnwick_observation

#endif  // TARNWICK_OBSERVATION_VOLATILITY_H_
