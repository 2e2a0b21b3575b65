/*
 * Decides whether an event is wanted and hands it to the installed pipeline and to live captures.
 * Call sites first ask the enabled check, which compares against one cached maximum before it
 * consults individual filters; emit then applies each output's own filter again. That maximum must
 * be recomputed whenever the pipeline or the set of captures changes, or wanted events would be
 * dropped early. Spans sit on a per-thread stack and contribute text formatted once at their
 * construction.
 */
#include "log/log.h"

#include "log/filter.h"
#include "log/format.h"
#include "log/pipeline.h"
#include "log/state.h"
#include "util/utf8.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace logging {

// Shared between the Capture handle and any emit in progress. The filter is set before the state
// is registered and not changed afterwards, so it is read without this mutex, which guards the
// events.
struct Capture::State {
  Filter filter;
  mutable std::mutex mutex;
  std::vector<CapturedEvent> events;
};

namespace {

// The installed pipeline lives until the process ends: other threads may still log during exit.
std::atomic<const Pipeline*> g_pipeline{nullptr};
// Most verbose level anything wants; a cheap first check on every call site.
std::atomic<std::uint8_t> g_max_threshold{0};

std::mutex g_captures_mutex;
std::vector<std::shared_ptr<Capture::State>> g_captures; // guarded by g_captures_mutex
std::atomic<std::size_t> g_capture_count{0};

// Borrowed pointers, outermost span first. Each Span adds itself on construction and removes
// itself on destruction.
thread_local std::vector<const Span*> t_spans;

std::uint8_t threshold_of(const Filter& f) {
  const auto max = f.max_level();
  // 0 lies below Error, the lowest level at 1, so a filter that is entirely off lets nothing past
  // the cached check.
  return max ? static_cast<std::uint8_t>(*max) : 0;
}

void recompute_max_threshold() {
  std::uint8_t max = 0;
  if (const Pipeline* p = g_pipeline.load(std::memory_order_acquire)) {
    max = threshold_of(p->filter());
  }
  {
    std::lock_guard lock(g_captures_mutex);
    for (const auto& c : g_captures) {
      max = std::max(max, threshold_of(c->filter));
    }
  }
  g_max_threshold.store(max, std::memory_order_release);
}

bool any_capture_enabled(Level level, std::string_view target) {
  // Spares threads the global lock while no capture exists.
  if (g_capture_count.load(std::memory_order_acquire) == 0) {
    return false;
  }
  std::lock_guard lock(g_captures_mutex);
  return std::any_of(g_captures.begin(), g_captures.end(),
                     [&](const auto& c) { return c->filter.enabled(level, target); });
}

void join_spans(std::string& plain, std::string& colored) {
  for (const Span* s : t_spans) {
    plain += s->plain();
    plain += ':';
    colored += s->colored();
    colored += ':';
  }
}

} // namespace

bool enabled(Level level, std::string_view target) {
  // Only a quick rejection: the maximum covers all targets, so an event that gets past it still
  // needs the filters below.
  if (static_cast<std::uint8_t>(level) > g_max_threshold.load(std::memory_order_relaxed)) {
    return false;
  }
  if (const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
      p != nullptr && p->filter().enabled(level, target)) {
    return true;
  }
  return any_capture_enabled(level, target);
}

Span::Span(std::string_view name, Fields fields)
    : plain_(detail::format_span(name, fields, detail::Color::Off)),
      colored_(detail::format_span(name, fields, detail::Color::On)) {
  t_spans.push_back(this);
}

Span::~Span() {
  // Normally the innermost span; tolerate out-of-order destruction all the same.
  const auto it = std::find(t_spans.rbegin(), t_spans.rend(), this);
  if (it != t_spans.rend()) {
    // A reverse iterator's base is one element further on, so stepping once before base() yields
    // the forward iterator to this very span.
    t_spans.erase(std::next(it).base());
  }
}

namespace detail {

void emit(Level level, std::string_view target, std::string_view message, Reach reach,
          Fields fields) {
  thread_local std::string spans_plain;
  thread_local std::string spans_colored;
  // The buffers outlive the call to reuse their memory, so text from the previous event must go
  // first.
  spans_plain.clear();
  spans_colored.clear();
  join_spans(spans_plain, spans_colored);
  const auto now = std::chrono::system_clock::now();

  // Passing the enabled check means some output wants the event, not this one: with the pipeline
  // at info and a capture at trace, a debug event must skip the pipeline.
  if (const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
      p != nullptr && p->filter().enabled(level, target)) {
    p->write(now, level, spans_plain, spans_colored, target, message, reach, fields);
  }

  if (g_capture_count.load(std::memory_order_acquire) == 0) {
    return;
  }
  std::vector<std::shared_ptr<Capture::State>> captures;
  {
    std::lock_guard lock(g_captures_mutex);
    // Copying the shared pointers keeps formatting outside the global lock, and keeps a state
    // alive if its Capture is destroyed meanwhile.
    captures = g_captures;
  }
  for (const auto& c : captures) {
    if (!c->filter.enabled(level, target)) {
      continue;
    }
    CapturedEvent ev{level, std::string(target), std::string(message), {}, reach, {}};
    for (const auto& f : fields) {
      std::string v;
      append_value(v, f.value);
      ev.fields.emplace_back(std::string(f.name), std::move(v));
    }
    format_line(ev.line, now, level, spans_plain, target, message, fields, Color::Off);
    ev.line.pop_back(); // newline
    std::lock_guard lock(c->mutex);
    c->events.push_back(std::move(ev));
  }
}

bool set_pipeline_once(const Pipeline* pipeline) {
  const Pipeline* expected = nullptr;
  // Only the first caller swaps out the null pointer. On failure the pipeline is not stored and
  // stays the caller's to delete.
  if (!g_pipeline.compare_exchange_strong(expected, pipeline, std::memory_order_acq_rel)) {
    return false;
  }
  // Must follow the swap, since the new filter is read through g_pipeline; until then the cached
  // maximum does not count it.
  recompute_max_threshold();
  return true;
}

} // namespace detail

Value outside(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return Value(text);
  }
  // The limit covers the kept text only, and the suffix comes on top: 1000 ASCII bytes with a
  // limit of 256 give 256 bytes plus "... (1000 bytes)".
  std::string cut(text.substr(0, util::utf8_floor(text, max_bytes)));
  cut += "... (";
  cut += std::to_string(text.size());
  cut += " bytes)";
  return Value(std::move(cut));
}

std::string CapturedEvent::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    // With repeated names the first field wins.
    if (n == name) {
      return v;
    }
  }
  return {};
}

Capture::Capture(std::shared_ptr<State> state) : state_(std::move(state)) {}

Capture::~Capture() {
  {
    std::lock_guard lock(g_captures_mutex);
    std::erase(g_captures, state_);
    g_capture_count.store(g_captures.size(), std::memory_order_release);
  }
  // Runs after the block has released g_captures_mutex, because it locks that same non-recursive
  // mutex.
  recompute_max_threshold();
}

std::vector<CapturedEvent> Capture::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& e : state_->events) {
    out.push_back(e.line);
  }
  return out;
}

bool Capture::contains(std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  // Searches the formatted line, so text field values must be given with their quotes and escapes.
  return std::any_of(state_->events.begin(), state_->events.end(),
                     [&](const auto& e) { return e.line.find(text) != std::string::npos; });
}

std::size_t Capture::count(std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(
      std::count_if(state_->events.begin(), state_->events.end(),
                    [&](const auto& e) { return e.message == message; }));
}

std::unique_ptr<Capture> capture_for_tests(std::string_view filter) {
  auto state = std::make_shared<Capture::State>();
  // A specification that does not parse falls back to Info and above, not to trace.
  state->filter = Filter::parse(filter).value_or(Filter());
  {
    std::lock_guard lock(g_captures_mutex);
    g_captures.push_back(state);
    g_capture_count.store(g_captures.size(), std::memory_order_release);
  }
  recompute_max_threshold();
  // The constructor is private and open to this friend only, so std::make_unique could not call
  // it.
  return std::unique_ptr<Capture>(new Capture(std::move(state)));
}

} // namespace logging
