#include "observation/volatility.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <string_view>

namespace tarnwick_observation {
namespace {

using tarnwick_support::JsonArray;
using tarnwick_support::JsonObject;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_of(std::string_view s, bool (*pred)(char)) {
  return std::all_of(s.begin(), s.end(), pred);
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// "2024-12-11T09:30", with any seconds, fraction and zone after it. A date
// alone is what a caller asks for, not when it asked.
bool is_date_time(std::string_view s) {
  if (s.size() < 16) return false;
  auto digits = [&](size_t from, size_t n) { return all_of(s.substr(from, n), is_digit); };
  return digits(0, 4) && s[4] == '-' && digits(5, 2) && s[7] == '-' && digits(8, 2) &&
         (s[10] == 'T' || s[10] == 't' || s[10] == ' ') && digits(11, 2) && s[13] == ':' &&
         digits(14, 2);
}

bool token_char(char c) {
  return is_digit(c) || is_lower(c) || is_upper(c) || c == '_' || c == '-' || c == '+' ||
         c == '/' || c == '=';
}

// Random tokens mix letter case and digits with no regard for words: many
// changes between lower case, upper case and digits. An optional short
// lower-case prefix such as "req_" or "tok-" is set aside first.
bool is_token(std::string_view s) {
  const size_t sep = s.find_first_of("_-");
  if (sep != std::string_view::npos && sep >= 1 && sep <= 12 &&
      all_of(s.substr(0, sep), is_lower)) {
    s.remove_prefix(sep + 1);
  }
  if (s.size() < 10 || !all_of(s, token_char)) return false;
  size_t digits = 0, upper = 0, lower = 0, changes = 0;
  int last = -1;
  for (char c : s) {
    int cls = is_digit(c) ? 0 : is_lower(c) ? 1 : is_upper(c) ? 2 : -1;
    if (cls < 0) continue;  // separators neither start nor end a run
    digits += cls == 0;
    lower += cls == 1;
    upper += cls == 2;
    if (last >= 0 && cls != last) ++changes;
    last = cls;
  }
  const size_t n = s.size();
  if (digits >= 2 && changes * 4 >= n) return true;
  const size_t letters = upper + lower;
  return n >= 16 && upper * 4 >= letters && lower * 4 >= letters && changes * 3 >= n;
}

// One difference between two values: where, and the value on each side
// (null when that side has no such field).
struct Difference {
  const FieldPath& path;
  const JsonValue* left;
  const JsonValue* right;
};

// Calls `found` for every leaf at which `a` and `b` differ. Objects are
// compared member by member, arrays of equal length element by element;
// anything else that differs is one leaf.
template <typename F>
void for_each_difference(const JsonValue* a, const JsonValue* b, FieldPath& path, F& found) {
  if (a != nullptr && b != nullptr) {
    const JsonObject* oa = a->if_object();
    const JsonObject* ob = b->if_object();
    if (oa != nullptr && ob != nullptr) {
      auto ia = oa->begin();
      auto ib = ob->begin();
      while (ia != oa->end() || ib != ob->end()) {
        int order = ia == oa->end() ? 1 : ib == ob->end() ? -1 : ia->first.compare(ib->first);
        const std::string& key = order <= 0 ? ia->first : ib->first;
        path.push_back(key);
        for_each_difference(order <= 0 ? &ia->second : nullptr, order >= 0 ? &ib->second : nullptr,
                            path, found);
        path.pop_back();
        if (order <= 0) ++ia;
        if (order >= 0) ++ib;
      }
      return;
    }
    const JsonArray* xa = a->if_array();
    const JsonArray* xb = b->if_array();
    if (xa != nullptr && xb != nullptr && xa->size() == xb->size()) {
      for (size_t i = 0; i < xa->size(); ++i) {
        path.push_back(std::to_string(i));
        for_each_difference(&(*xa)[i], &(*xb)[i], path, found);
        path.pop_back();
      }
      return;
    }
    if (*a == *b) return;
  }
  found(Difference{path, a, b});
}

bool volatile_difference(const Difference& d) {
  if (d.path.empty()) return false;  // the whole value: never set aside
  if (volatile_name(d.path.back())) return true;
  return (d.left == nullptr || looks_volatile(*d.left)) &&
         (d.right == nullptr || looks_volatile(*d.right));
}

bool parse_index(std::string_view text, size_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool looks_volatile_text(std::string_view s) {
  if (is_uuid(s) || is_date_time(s)) return true;
  if (s.size() >= 10 && all_of(s, is_digit)) return true;  // epoch or numeric id as text
  if (s.size() >= 16 && all_of(s, is_hex)) return true;
  return is_token(s);
}

bool looks_volatile(const JsonValue& value) {
  constexpr double kTenDigits = 1e9;
  switch (value.kind()) {
    case JsonValue::Kind::kInt:
      return value.as_int() >= static_cast<int64_t>(kTenDigits) ||
             value.as_int() <= -static_cast<int64_t>(kTenDigits);
    case JsonValue::Kind::kUInt: return value.as_uint() >= static_cast<uint64_t>(kTenDigits);
    case JsonValue::Kind::kFloat: return std::fabs(value.as_float()) >= kTenDigits;
    case JsonValue::Kind::kString: return looks_volatile_text(value.as_string());
    default: return false;
  }
}

bool volatile_name(std::string_view key) {
  std::string folded;
  for (char c : key) {
    if (c == '_' || c == '-' || c == '.') continue;
    folded.push_back(is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
  }
  static constexpr std::string_view kNames[] = {
      "requestid",     "reqid",          "traceid",     "spanid",    "parentspanid",
      "correlationid", "idempotencykey", "nonce",       "timestamp", "ts",
      "requesttime",   "sentat",         "cachebuster",
  };
  if (std::find(std::begin(kNames), std::end(kNames), folded) != std::end(kNames)) return true;
  for (std::string_view suffix : {"requestid", "traceid", "nonce"}) {
    if (folded.size() > suffix.size() && folded.ends_with(suffix)) return true;
  }
  return false;
}

std::vector<FieldPath> infer_volatile_paths(const JsonValue& current,
                                            std::span<const JsonValue* const> samples) {
  // Path -> whether every difference seen at it was volatile.
  std::map<FieldPath, bool> seen;
  FieldPath path;
  auto found = [&](const Difference& d) {
    const bool is_volatile = volatile_difference(d);
    auto [it, inserted] = seen.try_emplace(d.path, is_volatile);
    if (!inserted) it->second = it->second && is_volatile;
  };
  for (const JsonValue* sample : samples) for_each_difference(&current, sample, path, found);
  std::vector<FieldPath> paths;
  for (auto& [p, is_volatile] : seen) {
    if (is_volatile) paths.push_back(p);
  }
  return paths;
}

void strip_paths(JsonValue& value, std::span<const FieldPath> paths) {
  for (const FieldPath& path : paths) {
    if (path.empty()) continue;
    JsonValue* parent = &value;
    for (size_t i = 0; i + 1 < path.size() && parent != nullptr; ++i) {
      if (JsonObject* o = parent->if_object()) {
        parent = o->find(path[i]);
      } else if (parent->is_array()) {
        size_t index = 0;
        JsonArray& items = parent->as_array();
        parent = parse_index(path[i], &index) && index < items.size() ? &items[index] : nullptr;
      } else {
        parent = nullptr;
      }
    }
    if (parent == nullptr) continue;
    if (JsonObject* o = parent->if_object()) {
      o->erase(path.back());
    } else if (parent->is_array()) {
      size_t index = 0;
      JsonArray& items = parent->as_array();
      if (parse_index(path.back(), &index) && index < items.size()) items[index] = JsonValue();
    }
  }
}

bool same_apart_from_volatile(const JsonValue& a, const JsonValue& b) {
  bool same = true;
  FieldPath path;
  auto found = [&](const Difference& d) { same = same && volatile_difference(d); };
  for_each_difference(&a, &b, path, found);
  return same;
}

}  // namespace tarnwick_observation
