/*
 * Checks whether a target's registered spdlog logger takes a level, and writes event lines
 * prefixed by the thread's span context. That context is kept in thread-local state as spans open
 * and close. Spans nest: each records its parent and restores it on destruction, so they must
 * close in reverse order of opening on the thread that opened them.
 */
#include "quelm/support/log.h"

#include <spdlog/spdlog.h>

namespace quelm::log {
namespace {

// Innermost open span of this thread that is being logged.
thread_local const Span* current_span = nullptr;
// The full context string of current_span, kept so that each event copies one string instead of
// walking the span chain.
thread_local std::string current_context;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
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
  // A value outside the enumerators logs as an error.
  return spdlog::level::err;
}

}  // namespace

std::shared_ptr<spdlog::logger> enabled(std::string_view target, Level level) {
  auto logger = spdlog::get(std::string(target));
  if (!logger || !logger->should_log(to_spdlog(level))) return nullptr;
  return logger;
}

namespace detail {

void write(spdlog::logger& logger, Level level, std::string_view message, std::string_view fields) {
  std::string line;
  if (!current_context.empty()) {
    line += current_context;
    line += ": ";
  }
  line += message;
  if (!fields.empty()) {
    line += ' ';
    line += fields;
  }
  logger.log(to_spdlog(level), std::string_view(line));
}

}  // namespace detail

void Span::open(std::shared_ptr<spdlog::logger> logger, Level level, std::string_view name, std::string fields) {
  logger_ = std::move(logger);
  level_ = level;
  context_ = current_context;
  if (!context_.empty()) context_ += ':';
  // Example: under an open span "a{x=1}", opening "b" with fields "y=2" gives "a{x=1}:b{y=2}".
  context_ += name;
  context_ += '{';
  context_ += fields;
  context_ += '}';
  parent_ = current_span;
  start_ = std::chrono::steady_clock::now();
  logger_->log(to_spdlog(level_), "{} enter", context_);
  current_span = this;
  current_context = context_;
}

Span::~Span() {
  // A span whose level was disabled never opened and left the thread's state alone, so it logs
  // nothing and restores nothing.
  if (!logger_) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
  logger_->log(to_spdlog(level_), "{} close elapsed_us={}", context_, elapsed.count());
  current_span = parent_;
  current_context = parent_ ? parent_->context_ : std::string();
}

}  // namespace quelm::log
