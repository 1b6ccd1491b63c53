/*
 * Runs Logger against an in-memory stream, a list in place of syslog and a fixed clock, and
 * compares the output byte for byte. The fixture builds a fresh logger per test; record() makes
 * events for accept(), while other tests call writeLogLine() directly and so bypass the
 * thresholds. One further test uses a real pipe whose reader is gone.
 */
#include "log/logger.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dvr {
namespace {

using lm::core::CoreAddress;

// A logger writing into memory at a fixed time (12:04:59.007 UTC).
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The line shows local time, so the zone is pinned before anything is formatted; otherwise the
    // expected 12:04:59 would depend on the machine.
    setenv("TZ", "UTC", 1);
    tzset();
    out_ = open_memstream(&buf_, &len_);
    Logger::Sinks sinks;
    sinks.out = out_;
    sinks.critical = [this](const char* t, size_t n) { syslogged_.emplace_back(t, n); };
    sinks.wallClockMs = [] { return int64_t{1700049899007}; };  // 2023-11-15 12:04:59.007
    logger_ = std::make_unique<Logger>(sinks);
  }
  void TearDown() override {
    fclose(out_);
    // The stream's buffer belongs to the caller and may be freed only after fclose, which can
    // still write to it.
    free(buf_);
  }
  std::string output() {
    // buf_ and len_ are up to date only after a flush.
    fflush(out_);
    return std::string(buf_, len_);
  }
  lm::core::EventParms record(uint32_t source, int32_t level, const std::string& text,
                              uint32_t flags = lm::core::LiveFlag | lm::core::TextFlag) {
    auto e = lm::core::MakeEvent(lm::core::LogType, flags, source);
    e.setLevel(level);
    // The event just points at its text, so the fixture keeps the copy alive; the next record()
    // call overwrites it.
    text_ = text;
    e.data = text_.data();
    e.dataLen = static_cast<uint32_t>(text_.size());
    return e;
  }

  FILE* out_ = nullptr;
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::string text_;
  std::vector<std::string> syslogged_;
  std::unique_ptr<Logger> logger_;
};

TEST_F(LoggerTest, LineBytesPerLevelBand) {
  struct Case {
    int32_t level;
    const char* colour;
    bool syslog;
  } cases[] = {
      {0, "\x1b[38;5;248m", false},  {24, "\x1b[38;5;248m", false},
      {25, "\x1b[32m", false},       {50, "\x1b[38;5;227m", false},
      {99, "\x1b[38;5;196m", false}, {100, "\x1b[38;5;37m\x1b[38;5;1m", true},
      {250, "\x1b[38;5;37m\x1b[38;5;1m", true},
  };
  for (const Case& c : cases) {
    // Output accumulates across the cases, so each compares only what its own call added.
    const size_t before = output().size();
    const size_t syslogBefore = syslogged_.size();
    logger_->writeLogLine(0, c.level, 9, "disk full");
    EXPECT_EQ(output().substr(before),
              std::string(c.colour) + "12:04:59.007\x1b[36m core\x1b[0m disk full\n")
        << c.level;
    EXPECT_EQ(syslogged_.size() - syslogBefore, c.syslog ? 1u : 0u) << c.level;
  }
  EXPECT_EQ(syslogged_.back(), "disk full");
}

TEST_F(LoggerTest, TrimsLineEndsAndNuls) {
  // The length 12 is 9 characters of text plus CR, LF and NUL; the second call trims to nothing
  // and must reach neither sink.
  logger_->writeLogLine(0, 100, 12, "disk full\r\n\0");
  logger_->writeLogLine(0, 100, 2, "\r\n");
  EXPECT_EQ(output(), "\x1b[38;5;37m\x1b[38;5;1m12:04:59.007\x1b[36m core\x1b[0m disk full\n");
  ASSERT_EQ(syslogged_.size(), 1u);
  EXPECT_EQ(syslogged_[0], "disk full");
}

TEST_F(LoggerTest, TagsFromRegistryOrPluginId) {
  logger_->setModuleName(0x12, "foo");
  logger_->writeLogLine(0x12, 50, 1, "a");
  logger_->writeLogLine(0x2a, 50, 1, "b");
  EXPECT_EQ(output(),
            "\x1b[38;5;227m12:04:59.007\x1b[36m foo\x1b[0m a\n"
            "\x1b[38;5;227m12:04:59.007\x1b[36m PI2a\x1b[0m b\n");
}

TEST_F(LoggerTest, BackgroundKeepsOnlySyslog) {
  logger_->setBackground();
  logger_->writeLogLine(0, 100, 4, "crit");
  logger_->writeLogLine(0, 75, 3, "err");
  EXPECT_EQ(output(), "");
  EXPECT_EQ(syslogged_, std::vector<std::string>{"crit"});
}

TEST_F(LoggerTest, FilterUsesSenderThreshold) {
  const uint32_t plugin5 = 5u << 16;
  EXPECT_FALSE(logger_->accept(record(plugin5, 24, "x")));    // default 25
  EXPECT_TRUE(logger_->accept(record(plugin5, 25, "x")));
  EXPECT_FALSE(logger_->accept(record(plugin5, -3, "x")));
  EXPECT_FALSE(logger_->accept(record(CoreAddress, 0, "x")));  // core default 25
  logger_->thresholds().set(0, 0);
  EXPECT_TRUE(logger_->accept(record(CoreAddress, 0, "x")));   // slot 0
  EXPECT_TRUE(logger_->accept(record(0, 0, "x")));             // plugin id 0 is slot 0 too
  // Level 30 would pass the default 25, so it is the empty text that drops this one.
  EXPECT_FALSE(logger_->accept(record(plugin5, 30, "")));      // empty
  auto modified = record(plugin5, 100, "x");
  modified.type |= lm::core::TypeModifier;                     // counts as level 0
  EXPECT_FALSE(logger_->accept(modified));
}

TEST_F(LoggerTest, FilterWritesOnlyTextRecords) {
  logger_->accept(record(CoreAddress, 50, "text"));
  logger_->accept(record(CoreAddress, 50, "notext", lm::core::LiveFlag));
  // Without the live flag, level -9 is not checked and nothing is written.
  EXPECT_TRUE(logger_->accept(record(CoreAddress, -9, "stored", lm::core::StoredFlag)));
  EXPECT_EQ(output(), "\x1b[38;5;227m12:04:59.007\x1b[36m core\x1b[0m text\n");
}

TEST(LoggerConsole, ClosedOutputIsAbsorbed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // Writing to a pipe without a reader raises SIGPIPE, which would end the process by default;
  // when ignored, the write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);
  FILE* out = fdopen(fds[1], "w");
  // Unbuffered, so the writes reach the broken pipe instead of waiting in memory.
  setvbuf(out, nullptr, _IONBF, 0);
  Logger::Sinks sinks;
  sinks.out = out;
  Logger logger(sinks);
  for (int i = 0; i < 3; ++i) logger.writeLogLine(0, 50, 5, "lost?");
  fclose(out);
  SUCCEED();
}

}  // namespace
}  // namespace dvr
