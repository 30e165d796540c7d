// Records the events of one logging target while it lives, for tests of what a stage logs.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "quelm/support/log.h"

namespace quelm::low::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view target = log::kLow) : target_(target) {
    auto logger = std::make_shared<spdlog::logger>(target_, std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_));
    logger->set_pattern("[%l] %v");
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(std::move(logger));
  }
  ~LogCapture() { spdlog::drop(target_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every event so far, one per line: "[level] spans: message fields".
  std::string text() const { return stream_.str(); }

 private:
  std::string target_;
  std::ostringstream stream_;
};

}  // namespace quelm::low::testing
