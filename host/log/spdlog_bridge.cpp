// Libraries that log through spdlog's default logger end up in our pipeline, with the logger's
// name as the target ("spdlog" for the unnamed default logger).
#include "log/log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <optional>

namespace logging {
namespace {

// Critical is folded into Error because Level has nothing above it. Values that are not a message
// severity, such as off, give nullopt, and the sink then drops the message.
std::optional<Level> from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
  case spdlog::level::trace:
    return Level::Trace;
  case spdlog::level::debug:
    return Level::Debug;
  case spdlog::level::info:
    return Level::Info;
  case spdlog::level::warn:
    return Level::Warn;
  case spdlog::level::err:
  case spdlog::level::critical:
    return Level::Error;
  default:
    return std::nullopt;
  }
}

// An empty level stands for a filter that lets nothing through, so it becomes off.
spdlog::level::level_enum to_spdlog(std::optional<Level> l) {
  if (!l) {
    return spdlog::level::off;
  }
  switch (*l) {
  case Level::Trace:
    return spdlog::level::trace;
  case Level::Debug:
    return spdlog::level::debug;
  case Level::Info:
    return spdlog::level::info;
  case Level::Warn:
    return spdlog::level::warn;
  case Level::Error:
    return spdlog::level::err;
  }
  return spdlog::level::off;
}

// The null_mutex makes the base class's locking a no-op, so sink_it_ can run on several threads at
// once. Keep this class free of mutable state, or give it a real mutex.
class ForwardingSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = from_spdlog(msg.level);
    if (!level) {
      return;
    }
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    const std::string_view target = name.empty() ? std::string_view("spdlog") : name;
    const std::string_view text(msg.payload.data(), msg.payload.size());
    // The logger's own level is one ceiling for all targets, so the filter is asked again per
    // target. With "info,deep=trace" the ceiling is trace, and a debug message for "spdlog" is
    // stopped only here.
    if (enabled(*level, target)) {
      detail::emit(*level, target, text, Reach::Everywhere);
    }
  }
  void flush_() override {}
};

} // namespace

void install_spdlog_forwarding(std::optional<Level> max_level) {
  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<ForwardingSink>());
  logger->set_level(to_spdlog(max_level));
  spdlog::set_default_logger(std::move(logger));
}

} // namespace logging
