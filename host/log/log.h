// The process-wide structured logging pipeline: events with a level, a target (the emitting
// module's path), a message and named fields, inside optional spans, written as one line each.
//
//   LOG_INFO("acp::connection", "agent initialized", {{"agent_id", id}, {"elapsed_ms", ms}});
//   logging::Span span("prompt", {{"session_id", sid}});   // prefixes lines on this thread
//   LOG_CONSOLE_INFO("server", "pairing url", {{"url", logging::display(url)}});  // never in the
//   file
//
// Field values are evaluated only when the event passes the filter. Nothing is written until
// logging::install() (log/pipeline.h) ran, except into a capture made by capture_for_tests().
// Secrets (tokens, keys, the pairing URL outside console-only events) never go into an event.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace logging {

// Numeric values grow with verbosity, so "enabled" is `level <= threshold`.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A value written as it is, without quotes (paths, error texts shown as display text).
struct Display {
  std::string text;
};

template <class T> Display display(const T& value) {
  if constexpr (requires { std::string(value); }) {
    return Display{std::string(value)};
  } else if constexpr (requires { value.string(); }) {
    return Display{value.string()};
  } else {
    return Display{std::to_string(value)};
  }
}

// How much of a string from outside the server (an agent, a client, a file or archive it was
// handed) one field of a log event carries: outside text can be megabytes long and arrive as
// often as its sender likes.
inline constexpr std::size_t kOutsideTextBytes = 256;

class Value;

// Outside text as a quoted field value: at most `max_bytes` of it, cut on a character boundary,
// and when cut, "..." and the whole length ("abc... (1048576 bytes)"), so a cut reads as one.
//
//   LOG_INFO(kTarget, "paired device", {{"device_name", logging::outside(request.device_name())}});
[[nodiscard]] Value outside(std::string_view text, std::size_t max_bytes = kOutsideTextBytes);

class Value {
public:
  using Variant = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Display>;

  Value(const char* text) : v_(std::string(text)) {}
  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(Display d) : v_(std::move(d)) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n)
      : v_(static_cast<std::int64_t>(n)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T n) : v_(static_cast<std::uint64_t>(n)) {}
  template <std::floating_point T> Value(T n) : v_(static_cast<double>(n)) {}

  const Variant& get() const { return v_; }

private:
  Variant v_;
};

struct Field {
  std::string_view name;
  Value value;
};

using Fields = std::initializer_list<Field>;

// True when an event of this level and target passes the installed filter (or a capture's).
[[nodiscard]] bool enabled(Level level, std::string_view target);

// A named scope with fields; events logged on this thread while it lives carry it as a prefix.
// Spans are per thread: never keep one alive across a co_await.
class Span {
public:
  explicit Span(std::string_view name, Fields fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const std::string& plain() const { return plain_; }
  const std::string& colored() const { return colored_; }

private:
  std::string plain_;
  std::string colored_;
};

enum class Reach : std::uint8_t { Everywhere, ConsoleOnly };

namespace detail {
void emit(Level level, std::string_view target, std::string_view message, Reach reach,
          Fields fields = {});
} // namespace detail

// One event as a capture saw it; `line` is the plain (uncoloured) output line without the
// trailing newline.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields; // name and formatted value
  Reach reach;
  std::string line;

  // The formatted value of a field ("" when absent); text values keep their quotes.
  [[nodiscard]] std::string field(std::string_view name) const;
};

// Collects every event (at all levels unless `filter` says otherwise) while it lives, in
// addition to the installed outputs. Meant for tests.
class Capture {
public:
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  [[nodiscard]] std::vector<CapturedEvent> events() const;
  [[nodiscard]] std::vector<std::string> lines() const;
  // True when some captured line contains `text`.
  [[nodiscard]] bool contains(std::string_view text) const;
  // How many captured events have exactly this message.
  [[nodiscard]] std::size_t count(std::string_view message) const;

  struct State;

private:
  friend std::unique_ptr<Capture> capture_for_tests(std::string_view filter);
  explicit Capture(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

[[nodiscard]] std::unique_ptr<Capture> capture_for_tests(std::string_view filter = "trace");

} // namespace logging

#define VARO_LOG_EVENT_(level, reach, target, message, ...)                                        \
  do {                                                                                             \
    if (::logging::enabled(level, target)) {                                                       \
      ::logging::detail::emit(level, target, message, reach __VA_OPT__(, ) __VA_ARGS__);           \
    }                                                                                              \
  } while (false)

#define LOG_TRACE(target, message, ...)                                                            \
  VARO_LOG_EVENT_(::logging::Level::Trace, ::logging::Reach::Everywhere, target,                   \
                  message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DEBUG(target, message, ...)                                                            \
  VARO_LOG_EVENT_(::logging::Level::Debug, ::logging::Reach::Everywhere, target,                   \
                  message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO(target, message, ...)                                                             \
  VARO_LOG_EVENT_(::logging::Level::Info, ::logging::Reach::Everywhere, target,                    \
                  message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(target, message, ...)                                                             \
  VARO_LOG_EVENT_(::logging::Level::Warn, ::logging::Reach::Everywhere, target,                    \
                  message __VA_OPT__(, ) __VA_ARGS__)
#define LOG_ERROR(target, message, ...)                                                            \
  VARO_LOG_EVENT_(::logging::Level::Error, ::logging::Reach::Everywhere, target,                   \
                  message __VA_OPT__(, ) __VA_ARGS__)
// Events that show the pairing URL or its QR code: console only, never the log file.
#define LOG_CONSOLE_INFO(target, message, ...)                                                     \
  VARO_LOG_EVENT_(::logging::Level::Info, ::logging::Reach::ConsoleOnly, target,                   \
                  message __VA_OPT__(, ) __VA_ARGS__)
