#include "core/call_digest.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/tool_traits.h"
#include "observation/canonical.h"
#include "observation/volatility.h"

namespace tarnwick_core {
namespace {

using tarnwick_support::JsonObject;
using tarnwick_support::JsonValue;

constexpr uint64_t kMul1 = 0x9fb21c651e98df25ULL;
constexpr uint64_t kMul2 = 0xc2b2ae3d27d4eb4fULL;

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Tags that separate the parts of a digest.
enum Tag : uint8_t {
  kNull = 1,
  kFalse,
  kTrue,
  kNumber,
  kString,
  kArray,
  kObject,
  kKey,
  kEnd,
  kMasked,
  kTool,
};

// At most this many volatile-looking values of one result are remembered.
constexpr size_t kMaxSeenPerResult = 256;
// A value under a volatile name that is a small integer (a seed of 42, a
// count) is what the caller chose, not a nonce.
constexpr int64_t kSmallInteger = 10000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word(char c) { return is_digit(c) || is_alpha(c) || c == '_' || c == '-'; }

bool digits(std::string_view s, size_t from, size_t n) {
  if (s.size() < from + n) return false;
  for (size_t i = from; i < from + n; ++i) {
    if (!is_digit(s[i])) return false;
  }
  return true;
}

// "2024-12-11T09:30..." with what follows it: seconds, fraction, zone.
size_t match_date_time(std::string_view s) {
  if (!(digits(s, 0, 4) && s.size() >= 16 && s[4] == '-' && digits(s, 5, 2) && s[7] == '-' &&
        digits(s, 8, 2) && (s[10] == 'T' || s[10] == 't' || s[10] == ' ') && digits(s, 11, 2) &&
        s[13] == ':' && digits(s, 14, 2))) {
    return 0;
  }
  size_t n = 16;
  while (n < s.size() && (is_digit(s[n]) || s[n] == ':' || s[n] == '.' || s[n] == 'Z' ||
                          s[n] == 'z' || s[n] == '+' || (s[n] == '-' && n > 16))) {
    ++n;
  }
  return n;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
size_t match_http_date(std::string_view s) {
  if (s.size() < 29 || !is_alpha(s[0]) || !is_alpha(s[1]) || !is_alpha(s[2]) || s[3] != ',' ||
      s[4] != ' ' || !digits(s, 5, 2) || s[7] != ' ' || !is_alpha(s[8]) || s[11] != ' ' ||
      !digits(s, 12, 4) || s[16] != ' ' || !digits(s, 17, 2) || s[19] != ':' || !digits(s, 20, 2) ||
      s[22] != ':' || !digits(s, 23, 2) || s.substr(25, 4) != " GMT") {
    return 0;
  }
  return 29;
}

// "08:49:37" with an optional fraction.
size_t match_clock(std::string_view s) {
  if (!(digits(s, 0, 2) && s.size() >= 8 && s[2] == ':' && digits(s, 3, 2) && s[5] == ':' &&
        digits(s, 6, 2))) {
    return 0;
  }
  size_t n = 8;
  if (n + 1 < s.size() && s[n] == '.' && is_digit(s[n + 1])) {
    ++n;
    while (n < s.size() && is_digit(s[n])) ++n;
  }
  return n;
}

// A number with a unit of time: "3.1 s", "0.031s", "120ms", "2 seconds".
size_t match_duration(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  if (n == 0) return 0;
  if (n + 1 < s.size() && s[n] == '.' && is_digit(s[n + 1])) {
    ++n;
    while (n < s.size() && is_digit(s[n])) ++n;
  }
  if (n < s.size() && s[n] == ' ') ++n;
  static constexpr std::string_view kUnits[] = {"seconds", "second",    "secs", "sec", "ms",
                                                "us",      "\xc2\xb5s", "ns",   "s"};
  for (std::string_view unit : kUnits) {
    if (s.substr(n).starts_with(unit)) {
      const size_t end = n + unit.size();
      if (end == s.size() || !(is_digit(s[end]) || is_alpha(s[end]))) return end;
    }
  }
  return 0;
}

// Calls plain(text) and masked(text) for the parts of `s` in order.
template <typename Plain, typename Masked>
void scan_text(std::string_view s, Plain&& plain, Masked&& masked) {
  size_t i = 0;
  size_t plain_start = 0;
  while (i < s.size()) {
    if (i > 0 && is_word(s[i - 1])) {
      ++i;
      continue;
    }
    const std::string_view rest = s.substr(i);
    size_t m = 0;
    if (is_digit(s[i])) {
      m = match_date_time(rest);
      if (m == 0) m = match_clock(rest);
      if (m == 0) m = match_duration(rest);
    } else if (is_alpha(s[i])) {
      m = match_http_date(rest);
    }
    if (m == 0) {
      size_t end = i;
      while (end < s.size() && is_word(s[end])) ++end;
      if (end == i) {
        ++i;
        continue;
      }
      if (!tarnwick_observation::looks_volatile_text(s.substr(i, end - i))) {
        i = end;
        continue;
      }
      m = end - i;
    }
    if (i > plain_start) plain(s.substr(plain_start, i - plain_start));
    masked(s.substr(i, m));
    i += m;
    plain_start = i;
  }
  if (plain_start < s.size()) plain(s.substr(plain_start));
}

// The unit at the end of a folded key ("epochms" -> "epoch"), when what is
// left is a name of four letters or more.
std::string_view without_unit(std::string_view folded) {
  static constexpr std::string_view kUnits[] = {"seconds", "millis", "secs", "sec",
                                                "ms",      "us",     "ns",   "s"};
  for (std::string_view unit : kUnits) {
    if (folded.size() >= unit.size() + 4 && folded.ends_with(unit)) {
      return folded.substr(0, folded.size() - unit.size());
    }
  }
  return folded;
}

bool name_matches(std::string_view folded, const std::vector<std::string>& names) {
  for (std::string_view key : {folded, without_unit(folded)}) {
    for (const std::string& name : names) {
      if (key == name || (name.size() >= 5 && key.ends_with(name))) return true;
    }
  }
  return false;
}

// A seed under this name is random when it is large; a small one (42, or
// 0 to 9 in a sweep) is what the caller chose.
bool random_seed_name(std::string_view folded) { return folded.ends_with("seed"); }

bool small_integer(const JsonValue& v) {
  if (v.is_int()) return v.as_int() > -kSmallInteger && v.as_int() < kSmallInteger;
  if (v.is_uint()) return v.as_uint() < static_cast<uint64_t>(kSmallInteger);
  return false;
}

// The hash of a scalar, the same for a number and its decimal text, so that
// an id given as 17 in a result is the id "17" in a call.
uint64_t leaf_hash(const JsonValue& v) {
  char buf[32];
  switch (v.kind()) {
    case JsonValue::Kind::kNull: return mix(kNull);
    case JsonValue::Kind::kBool: return mix(v.as_bool() ? kTrue : kFalse);
    case JsonValue::Kind::kInt: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      return hash_text(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    }
    case JsonValue::Kind::kUInt: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_uint());
      return hash_text(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    }
    case JsonValue::Kind::kFloat: {
      const double d = v.as_float();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) {
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
        return hash_text(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
      }
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      return hash_text(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    }
    case JsonValue::Kind::kString: return hash_text(v.as_string());
    default: return 0;
  }
}

void add_leaf(Hasher& h, const JsonValue& v) {
  if (v.is_string()) {
    h.add_tag(kString);
    h.add(v.as_string());
  } else {
    h.add_tag(kNumber);
    h.add_u64(leaf_hash(v));
  }
}

// Every value as given.
void walk_raw(const JsonValue& v, Hasher& h) {
  if (const JsonObject* o = v.if_object()) {
    h.add_tag(kObject);
    for (const auto& [key, member] : *o) {
      h.add_tag(kKey);
      h.add(key);
      walk_raw(member, h);
    }
    h.add_tag(kEnd);
  } else if (const auto* a = v.if_array()) {
    h.add_tag(kArray);
    for (const JsonValue& item : *a) walk_raw(item, h);
    h.add_tag(kEnd);
  } else {
    add_leaf(h, v);
  }
}

struct ArgumentWalk {
  const VolatileRules& rules;
  const SeenValues& seen;
  uint64_t tool_hash;
  uint64_t values = 0;
  std::vector<uint64_t> given;  // volatile-looking values of the call

  // `key` is the member's key as written ("" at the top and for the
  // elements of a top-level array).
  void walk(const JsonValue& v, Hasher& h, std::string_view key, int depth) {
    if (const JsonObject* o = v.if_object()) {
      h.add_tag(kObject);
      for (const auto& [key, member] : *o) {
        h.add_tag(kKey);
        h.add(key);
        const std::string f = fold_key(key);
        if (rules.volatile_key(f) && !(random_seed_name(f) && small_integer(member))) {
          h.add_tag(kMasked);
          continue;
        }
        walk(member, h, key, depth + 1);
      }
      h.add_tag(kEnd);
      return;
    }
    if (const auto* a = v.if_array()) {
      h.add_tag(kArray);
      for (const JsonValue& item : *a) walk(item, h, key, depth + 1);
      h.add_tag(kEnd);
      return;
    }
    if (tarnwick_observation::looks_volatile(v)) {
      const uint64_t lh = leaf_hash(v);
      given.push_back(lh);
      const bool may_infer = rules.inference == Inference::kShape ||
                             (rules.inference == Inference::kTopLevel && depth == 1);
      if (may_infer && depth > 0 && !data_key(key) && !seen.seen_by(lh, tool_hash)) {
        h.add_tag(kMasked);
        return;
      }
      values += mix(lh);
    } else {
      values += mix(leaf_hash(v));
    }
    add_leaf(h, v);
  }
};

struct ResultWalk {
  const VolatileRules& rules;
  std::vector<uint64_t> given;

  void remember(uint64_t lh) {
    if (given.size() < kMaxSeenPerResult) given.push_back(lh);
  }

  void walk(const JsonValue& v, Hasher& h) {
    if (const JsonObject* o = v.if_object()) {
      h.add_tag(kObject);
      for (const auto& [key, member] : *o) {
        h.add_tag(kKey);
        h.add(key);
        const std::string f = fold_key(key);
        if ((rules.volatile_key(f) && !(random_seed_name(f) && small_integer(member))) ||
            rules.volatile_result_key(f)) {
          h.add_tag(kMasked);
          continue;
        }
        walk(member, h);
      }
      h.add_tag(kEnd);
      return;
    }
    if (const auto* a = v.if_array()) {
      h.add_tag(kArray);
      for (const JsonValue& item : *a) walk(item, h);
      h.add_tag(kEnd);
      return;
    }
    if (tarnwick_observation::looks_volatile(v)) {
      remember(leaf_hash(v));
      h.add_tag(kMasked);
      return;
    }
    if (const std::string* s = v.if_string()) {
      h.add_tag(kString);
      scan_text(
          *s, [&](std::string_view part) { h.add(part); },
          [&](std::string_view part) {
            h.add_tag(kMasked);
            remember(hash_text(part));
          });
      return;
    }
    add_leaf(h, v);
  }
};

}  // namespace

void Hasher::add(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  uint64_t h = h_;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = std::rotl(h ^ (w * kMul1), 31) * kMul2;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = std::rotl(h ^ (w * kMul1), 31) * kMul2;
  }
  length_ += bytes.size();
  h_ = mix(h ^ bytes.size());
}

void Hasher::add_u64(uint64_t v) { h_ = mix(std::rotl(h_ ^ (v * kMul1), 31) * kMul2); }

void Hasher::add_tag(uint8_t tag) { h_ = std::rotl(h_ ^ (0xff00ULL | tag), 17) * kMul2; }

uint64_t Hasher::finish() const { return mix(h_ ^ length_); }

uint64_t hash_text(std::string_view text) {
  Hasher h;
  h.add(text);
  return h.finish();
}

std::string fold_key(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  for (char c : key) {
    if (c == '_' || c == '-' || c == '.' || c == ' ') continue;
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return folded;
}

std::vector<std::string> VolatileRules::default_keys() {
  return {"request_id",     "req_id",      "trace_id",     "span_id", "parent_span_id",
          "correlation_id", "traceparent", "tracestate",   "nonce",   "idempotency_key",
          "timestamp",      "ts",          "epoch",        "seed",    "random_seed",
          "cache_buster",   "cachebust",   "request_time", "sent_at", "client_time"};
}

std::vector<std::string> VolatileRules::default_result_keys() {
  return {"date",       "time",         "elapsed",       "duration",    "took",
          "latency",    "wall_time",    "response_time", "runtime",     "uptime",
          "expires",    "expires_at",   "expires_in",    "server_time", "generated_at",
          "fetched_at", "retrieved_at", "checked_at",    "age"};
}

VolatileRules VolatileRules::defaults() {
  VolatileRules rules;
  rules.keys = default_keys();
  rules.result_keys = default_result_keys();
  rules.fold();
  return rules;
}

void VolatileRules::fold() {
  for (auto* list : {&keys, &result_keys}) {
    for (std::string& k : *list) k = fold_key(k);
    std::erase(*list, std::string());
  }
}

bool VolatileRules::volatile_key(std::string_view folded) const {
  return name_matches(folded, keys);
}

bool VolatileRules::volatile_result_key(std::string_view folded) const {
  return name_matches(folded, result_keys);
}

bool data_key(std::string_view key) {
  static constexpr std::string_view kWords[] = {
      "id",     "ids",      "uuid",   "guid",   "key",    "keys",  "path",     "paths",   "file",
      "files",  "filename", "name",   "names",  "url",    "urls",  "uri",      "href",    "link",
      "cursor", "page",     "token",  "offset", "since",  "after", "before",   "until",   "marker",
      "sha",    "sha1",     "sha256", "hash",   "commit", "ref",   "revision", "version", "number",
      "digest", "etag",     "q",      "query",  "email",  "from",  "to",       "start"};
  const std::vector<std::string> words = tool_name_words(key);
  return !words.empty() &&
         std::find(std::begin(kWords), std::end(kWords), words.back()) != std::end(kWords);
}

bool SeenValues::seen_by(uint64_t value_hash, uint64_t tool_hash) const {
  for (const auto* generation : {&current_, &previous_}) {
    auto it = std::lower_bound(generation->begin(), generation->end(), Entry{value_hash, 0});
    for (; it != generation->end() && it->first == value_hash; ++it) {
      if (it->second != tool_hash) return true;
    }
  }
  return false;
}

void SeenValues::add(uint64_t value_hash, uint64_t tool_hash) {
  const Entry entry{value_hash, tool_hash};
  auto it = std::lower_bound(current_.begin(), current_.end(), entry);
  if (it != current_.end() && *it == entry) return;
  if (current_.size() >= kCapacity / 2) {
    previous_ = std::move(current_);
    current_.clear();
    it = current_.begin();
  }
  current_.insert(it, entry);
}

void SeenValues::restore(std::vector<Entry> current, std::vector<Entry> previous) {
  std::sort(current.begin(), current.end());
  std::sort(previous.begin(), previous.end());
  if (current.size() > kCapacity / 2) current.resize(kCapacity / 2);
  if (previous.size() > kCapacity / 2) previous.resize(kCapacity / 2);
  current_ = std::move(current);
  previous_ = std::move(previous);
}

CallDigest digest_call(std::string_view tool, const JsonValue& arguments,
                       const VolatileRules& rules, SeenValues& seen) {
  const uint64_t tool_hash = hash_text(tool) | 1;  // never 0, which marks results
  const JsonValue* args = &arguments;
  JsonValue stripped;
  auto per_tool = rules.tool_paths.find(std::string(tool));
  if (!rules.paths.empty() || per_tool != rules.tool_paths.end()) {
    stripped = arguments;
    tarnwick_observation::strip_volatile_fields(stripped, rules.paths);
    if (per_tool != rules.tool_paths.end()) {
      tarnwick_observation::strip_volatile_fields(stripped, per_tool->second);
    }
    args = &stripped;
  }

  CallDigest d;
  d.tool = tool_hash;
  Hasher raw;
  raw.add_tag(kTool);
  raw.add(tool);
  walk_raw(arguments, raw);
  d.raw = raw.finish();

  Hasher exact;
  exact.add_tag(kTool);
  exact.add(tool);
  ArgumentWalk walk{.rules = rules, .seen = seen, .tool_hash = tool_hash, .values = 0, .given = {}};
  walk.walk(*args, exact, std::string_view(), 0);
  d.exact = exact.finish();
  d.values = mix(walk.values ^ tool_hash);
  for (uint64_t v : walk.given) seen.add_from_call(v, tool_hash);
  return d;
}

uint64_t digest_result(const JsonValue& result, const VolatileRules& rules, SeenValues& seen) {
  Hasher h;
  ResultWalk walk{.rules = rules, .given = {}};
  walk.walk(result, h);
  for (uint64_t v : walk.given) seen.add_from_result(v);
  return h.finish();
}

uint64_t digest_text(std::string_view text) {
  Hasher h;
  scan_text(
      text, [&](std::string_view part) { h.add(part); },
      [&](std::string_view) { h.add_tag(kMasked); });
  return h.finish();
}

}  // namespace tarnwick_core
