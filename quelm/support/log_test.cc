/*
 * Tests that events and spans reach a logger only when one is registered under their target at a
 * passing level, with span context and fields rendered into the line. Each test registers a logger
 * that writes into a string stream, and the logger is dropped afterwards.
 */
#include "quelm/support/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

namespace quelm {
namespace {

struct SampleShard {
  std::uint32_t id;
  std::vector<std::uint32_t> extents;
};
QUELM_RECORD(SampleShard, (id, extents))

class LogTest : public ::testing::Test {
 protected:
  // Dropping the logger keeps one test's registration from enabling the next test's events.
  void TearDown() override { spdlog::drop(std::string(log::kMid)); }

  std::ostringstream& attach(spdlog::level::level_enum level) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(stream_);
    auto logger = std::make_shared<spdlog::logger>(std::string(log::kMid), sink);
    // The pattern makes each line read "[target] [level] text", which the expectations match.
    logger->set_pattern("[%n] [%l] %v");
    logger->set_level(level);
    spdlog::register_logger(logger);
    return stream_;
  }

  std::ostringstream stream_;
};

TEST_F(LogTest, NothingIsLoggedWithoutARegisteredLogger) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // With no logger registered, enabled returns null for any level, and nothing reaches stdout or
  // stderr.
  EXPECT_EQ(log::enabled(log::kMid, log::Level::Error), nullptr);
  log::event(log::kMid, log::Level::Error, "selected operator plans", log::field("operations", 3));
  { log::Span span(log::kMid, log::Level::Info, "quelm.mid.lower", log::field("tile_count", 1472)); }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LogTest, EventsArriveWithTargetFieldsAndSpans) {
  auto& out = attach(spdlog::level::debug);
  {
    log::Span span(log::kMid, log::Level::Info, "quelm.mid.lower", log::field("tile_count", 1472),
                   log::field("operations", 2));
    // The string field prints unquoted and the record field prints in its debug form.
    log::event(log::kMid, log::Level::Debug, "selected mid operation", log::field("kind", "Gemm"),
               log::field("shard", SampleShard{7, {2, 3}}));
    log::event(log::kMid, log::Level::Trace, "costed operator plan", log::field("cycles", 1));
  }
  const std::string text = out.str();
  EXPECT_NE(text.find("[quelm::mid] [info] quelm.mid.lower{tile_count=1472 operations=2} enter"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[quelm::mid] [debug] quelm.mid.lower{tile_count=1472 operations=2}: selected mid operation "
                      "kind=Gemm shard=SampleShard { id: 7, extents: [2, 3] }"),
            std::string::npos)
      << text;
  // The logger's level is debug, so the trace event is dropped while the info span and the debug
  // event pass.
  EXPECT_EQ(text.find("costed operator plan"), std::string::npos) << "trace is below the logger's level";
  EXPECT_NE(text.find("quelm.mid.lower{tile_count=1472 operations=2} close elapsed_us="), std::string::npos) << text;
}

TEST_F(LogTest, OtherTargetsStaySilent) {
  auto& out = attach(spdlog::level::trace);
  log::event(log::kLow, log::Level::Error, "tile allocation does not fit");
  log::event(log::kMid, log::Level::Info, "selected operator plans");
  // Only the kMid line arrives. With no fields and no open span, the text has neither a trailing
  // space nor a prefix.
  EXPECT_EQ(out.str(), "[quelm::mid] [info] selected operator plans\n");
}

}  // namespace
}  // namespace quelm
