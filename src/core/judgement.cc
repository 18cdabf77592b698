#include "core/judgement.h"

#include <algorithm>
#include <limits>

#include "support/bytes.h"

namespace tarnwick_core {
namespace {

using tarnwick_support::ByteReader;
using tarnwick_support::ByteWriter;

constexpr std::string_view kMagic = "TWJ";
constexpr uint8_t kFormatVersion = 1;

}  // namespace

Judgement::CallRecord* Judgement::find(uint64_t exact) {
  for (CallRecord& r : calls_) {
    if (r.exact == exact) return &r;
  }
  return nullptr;
}

Judgement::CallRecord& Judgement::find_or_add(const CallDigest& digest, bool* added) {
  *added = false;
  if (CallRecord* r = find(digest.exact)) return *r;
  *added = true;
  CallRecord fresh{.exact = digest.exact,
                   .values = digest.values,
                   .last_use = 0,
                   .count = 0,
                   .has_outcome = false,
                   .results = {}};
  if (calls_.size() < capacity_) {
    calls_.push_back(std::move(fresh));
    return calls_.back();
  }
  auto oldest = std::min_element(calls_.begin(), calls_.end(), [](const auto& a, const auto& b) {
    return a.last_use < b.last_use;
  });
  *oldest = std::move(fresh);
  return *oldest;
}

bool Judgement::undoes_earlier(const CallDigest& digest, uint64_t except) const {
  return std::any_of(calls_.begin(), calls_.end(), [&](const CallRecord& r) {
    return r.values == digest.values && r.exact != except;
  });
}

void Judgement::commit_change(uint64_t exact) {
  for (CallRecord& r : calls_) r.count = 0;
  if (CallRecord* r = find(exact)) r->count = 1;
}

void Judgement::commit_unreported_changes() {
  if (outcomes_reported_) return;
  for (const Pending& p : pending_) {
    if (p.change) commit_change(p.exact);
  }
  pending_.clear();
}

uint32_t Judgement::on_call(const CallDigest& digest, ToolTraits traits) {
  commit_unreported_changes();
  const bool change =
      traits.writes && find(digest.exact) == nullptr && !undoes_earlier(digest, digest.exact);
  bool added = false;
  CallRecord& r = find_or_add(digest, &added);
  if (r.count < std::numeric_limits<uint32_t>::max()) ++r.count;
  r.last_use = ++clock_;
  pending_.push_back(
      {.raw = digest.raw, .exact = digest.exact, .tool = digest.tool, .change = change});
  if (pending_.size() > kMaxPending) pending_.pop_front();
  return r.count;
}

Judgement::Outcome Judgement::take_pending(const CallDigest& digest, ToolTraits traits) {
  // The call as reported before it ran: by its arguments as given, else by
  // its digest, else the latest call of the same tool (an adapter may report
  // the arguments a little differently afterwards).
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending& p) { return p.raw == digest.raw; });
  if (it == pending_.end()) {
    it = std::find_if(pending_.begin(), pending_.end(),
                      [&](const Pending& p) { return p.exact == digest.exact; });
  }
  if (it == pending_.end()) {
    auto r = std::find_if(pending_.rbegin(), pending_.rend(),
                          [&](const Pending& p) { return p.tool == digest.tool; });
    if (r != pending_.rend()) it = std::prev(r.base());
  }
  if (it != pending_.end()) {
    const Outcome found{.exact = it->exact, .change = it->change};
    pending_.erase(it);
    return found;
  }
  // An outcome of a call never reported before it ran: remembered, not
  // counted as an occurrence.
  bool added = false;
  CallRecord& r = find_or_add(digest, &added);
  r.last_use = ++clock_;
  return {.exact = digest.exact,
          .change = traits.writes && added && !undoes_earlier(digest, digest.exact)};
}

uint32_t Judgement::on_result(const CallDigest& digest, ToolTraits traits, uint64_t result_digest) {
  outcomes_reported_ = true;
  const Outcome call = take_pending(digest, traits);
  error_run_ = 0;
  error_run_kind_.clear();
  if (CallRecord* r = find(call.exact)) {
    const bool fresh =
        std::find(r->results.begin(), r->results.end(), result_digest) == r->results.end();
    if (fresh) {
      if (r->has_outcome) r->count = 0;  // progress: this call and those before no longer count
      r->results.push_back(result_digest);
      if (r->results.size() > kResultsPerCall) r->results.erase(r->results.begin());
    }
    r->has_outcome = true;
  }
  if (call.change) commit_change(call.exact);
  return 0;
}

uint32_t Judgement::on_error(const CallDigest& digest, ToolTraits traits,
                             std::string_view error_kind) {
  outcomes_reported_ = true;
  const Outcome call = take_pending(digest, traits);  // a failed write changes nothing
  if (CallRecord* r = find(call.exact)) r->has_outcome = true;
  if (error_run_ > 0 && error_run_kind_ == error_kind) {
    if (error_run_ < std::numeric_limits<uint32_t>::max()) ++error_run_;
  } else {
    error_run_kind_ = error_kind;
    error_run_ = 1;
  }
  return error_run_;
}

void Judgement::new_turn() {
  for (CallRecord& r : calls_) r.count = 0;
  error_run_ = 0;
  error_run_kind_.clear();
}

size_t Judgement::footprint() const {
  size_t bytes =
      sizeof(*this) + calls_.capacity() * sizeof(CallRecord) + pending_.size() * sizeof(Pending) +
      error_run_kind_.capacity() +
      (seen_.current().capacity() + seen_.previous().capacity()) * sizeof(SeenValues::Entry);
  for (const CallRecord& r : calls_) bytes += r.results.capacity() * sizeof(uint64_t);
  return bytes;
}

void Judgement::encode(std::string& out) const {
  ByteWriter w(out);
  w.raw(kMagic);
  w.byte(kFormatVersion);
  w.varint(clock_);
  w.byte(outcomes_reported_ ? 1 : 0);
  w.varint(error_run_);
  w.text(error_run_kind_);
  w.varint(calls_.size());
  for (const CallRecord& r : calls_) {
    w.fixed64(r.exact);
    w.fixed64(r.values);
    w.varint(r.last_use);
    w.varint(r.count);
    w.byte(r.has_outcome ? 1 : 0);
    w.varint(r.results.size());
    for (uint64_t d : r.results) w.fixed64(d);
  }
  w.varint(pending_.size());
  for (const Pending& p : pending_) {
    w.fixed64(p.raw);
    w.fixed64(p.exact);
    w.fixed64(p.tool);
    w.byte(p.change ? 1 : 0);
  }
  for (const auto* generation : {&seen_.current(), &seen_.previous()}) {
    w.varint(generation->size());
    for (const auto& [value, tool] : *generation) {
      w.fixed64(value);
      w.fixed64(tool);
    }
  }
}

std::expected<Judgement, std::string> Judgement::decode(std::string_view bytes, size_t capacity) {
  auto corrupt = [](std::string_view what) {
    return std::unexpected("guard state is corrupt (" + std::string(what) + ")");
  };
  if (!bytes.starts_with(kMagic)) return corrupt("not a guard state");
  ByteReader r(bytes.substr(kMagic.size()));
  uint8_t version = 0;
  if (!r.byte(&version)) return corrupt("no format version");
  if (version != kFormatVersion) {
    return std::unexpected("guard state has format version " + std::to_string(version) +
                           ", this release reads version " + std::to_string(kFormatVersion));
  }
  Judgement j(capacity);
  uint64_t run = 0;
  uint8_t flag = 0;
  std::string_view kind;
  uint64_t n = 0;
  if (!r.varint(&j.clock_) || !r.byte(&flag) || !r.varint(&run) || !r.text(&kind) ||
      !r.count(&n, 20)) {
    return corrupt("header");
  }
  j.outcomes_reported_ = flag != 0;
  j.error_run_ = static_cast<uint32_t>(std::min<uint64_t>(run, UINT32_MAX));
  j.error_run_kind_ = kind;
  j.calls_.reserve(std::min<uint64_t>(n, j.capacity_));
  for (uint64_t i = 0; i < n; ++i) {
    CallRecord c;
    uint64_t count = 0, results = 0;
    if (!r.fixed64(&c.exact) || !r.fixed64(&c.values) || !r.varint(&c.last_use) ||
        !r.varint(&count) || !r.byte(&flag) || !r.count(&results, 8) || results > kResultsPerCall) {
      return corrupt("calls");
    }
    c.count = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
    c.has_outcome = flag != 0;
    c.results.resize(results);
    for (uint64_t& d : c.results) {
      if (!r.fixed64(&d)) return corrupt("results");
    }
    if (j.calls_.size() < j.capacity_) j.calls_.push_back(std::move(c));
  }
  if (!r.count(&n, 25) || n > kMaxPending) return corrupt("pending calls");
  for (uint64_t i = 0; i < n; ++i) {
    Pending p;
    if (!r.fixed64(&p.raw) || !r.fixed64(&p.exact) || !r.fixed64(&p.tool) || !r.byte(&flag)) {
      return corrupt("pending");
    }
    p.change = flag != 0;
    j.pending_.push_back(p);
  }
  std::vector<SeenValues::Entry> generations[2];
  for (auto& generation : generations) {
    if (!r.count(&n, 16) || n > SeenValues::kCapacity) return corrupt("seen values");
    generation.resize(n);
    for (auto& [value, tool] : generation) {
      if (!r.fixed64(&value) || !r.fixed64(&tool)) return corrupt("seen values");
    }
  }
  if (!r.done()) return corrupt("trailing bytes");
  j.seen_.restore(std::move(generations[0]), std::move(generations[1]));
  return j;
}

}  // namespace tarnwick_core
