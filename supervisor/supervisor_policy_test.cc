// The restart waits of the production supervisor, and how it passes the
// core's console lines on to the journal.

#include "supervisor_policy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "log/logger.h"

namespace dvr::supervisor {
namespace {

TEST(RestartBackoff, DoublesWhileFailingQuicklyCappedAndResetByAHealthyRun) {
  RestartBackoff b;
  std::vector<double> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(b.next(0.1));
  EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(b.next(59.9), 30);  // not long enough to count as healthy
  EXPECT_EQ(b.next(60), 1);     // ran a minute: the series starts again
  EXPECT_EQ(b.next(3), 2);

  RestartBackoff scaled(0.01);  // tests shrink every time, the healthy run too
  EXPECT_DOUBLE_EQ(scaled.next(0), 0.01);
  EXPECT_DOUBLE_EQ(scaled.next(0), 0.02);
  EXPECT_DOUBLE_EQ(scaled.next(0.6), 0.01);
}

// The colours are those of the core's logger (src/log/logger.cc), one per
// level band.
TEST(ConsoleRelay, PrefixesEachLineWithThePriorityOfItsColourAndStripsColours) {
  struct Case {
    std::string line;
    std::string out;
  } cases[] = {
      {"\x1b[38;5;248m12:00:00.000\x1b[36m core\x1b[0m debug\n", "<7>12:00:00.000 core debug\n"},
      {"\x1b[32m12:00:00.000\x1b[36m core\x1b[0m info\n", "<6>12:00:00.000 core info\n"},
      {"\x1b[38;5;227m12:00:00.000\x1b[36m rec\x1b[0m warn\n", "<4>12:00:00.000 rec warn\n"},
      {"\x1b[38;5;196m12:00:00.000\x1b[36m rec\x1b[0m error\n", "<3>12:00:00.000 rec error\n"},
      {"\x1b[38;5;37m\x1b[38;5;1m12:00:00.000\x1b[36m core\x1b[0m crit\n",
       "<2>12:00:00.000 core crit\n"},
      {"no colour at all\n", "<6>no colour at all\n"},
  };
  for (const Case& c : cases) {
    ConsoleRelay relay(true);
    EXPECT_EQ(relay.feed(c.line.data(), c.line.size()), c.out) << c.out;
  }
}

// The same through the core's own logger, a line per level band, so that a
// change of its colours cannot pass unnoticed.
TEST(ConsoleRelay, TheCoresLoggerLinesGetTheirLevelsPriority) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  {
    dvr::Logger::Sinks sinks;
    sinks.out = out;
    sinks.critical = [](const char*, size_t) {};
    sinks.wallClockMs = [] { return int64_t{0}; };
    dvr::Logger logger(sinks);
    for (int level : {0, 24, 25, 49, 50, 74, 75, 99, 100, 200}) {
      const std::string line = "level " + std::to_string(level);
      logger.writeLogLine(0, level, line.size(), line.c_str());
    }
  }
  std::fclose(out);
  const std::string lines(text, size);
  std::free(text);
  ConsoleRelay relay(true);
  std::vector<std::string> priorities;
  const std::string relayed = relay.feed(lines.data(), lines.size());
  for (size_t at = 0; at < relayed.size(); at = relayed.find('\n', at) + 1) {
    priorities.push_back(relayed.substr(at, 3));
  }
  EXPECT_EQ(priorities, (std::vector<std::string>{"<7>", "<7>", "<6>", "<6>", "<4>", "<4>", "<3>",
                                                  "<3>", "<2>", "<2>"}))
      << relayed;
}

TEST(ConsoleRelay, LinesSplitAcrossReadsContinuationsLongLinesAndTheCoresEnd) {
  ConsoleRelay relay(true);
  const std::string text =
      "\x1b[38;5;196m12:00:00.000\x1b[36m rec\x1b[0m first\nsecond line of it\n"
      "\x1b[32m12:00:01.000\x1b[36m core\x1b[0m cut";
  std::string out;
  for (char ch : text) out += relay.feed(&ch, 1);  // a byte at a time
  EXPECT_EQ(out, "<3>12:00:00.000 rec first\n<3>second line of it\n");
  EXPECT_EQ(relay.flush(), "<6>12:00:01.000 core cut\n");
  EXPECT_EQ(relay.flush(), "");

  const std::string longLine(ConsoleRelay::kMaxLine + 10, 'x');
  std::string pieces = relay.feed(longLine.data(), longLine.size());
  pieces += relay.feed("\n", 1);
  EXPECT_EQ(pieces, "<6>" + std::string(ConsoleRelay::kMaxLine, 'x') + "\n<6>xxxxxxxxxx\n");

  // A core killed in the middle of a colour code: the next core's first
  // line is whole.
  const std::string killed = "\x1b[38;5;2";
  relay.feed(killed.data(), killed.size());
  relay.flush();
  const std::string next = "\x1b[32mnext core\n";
  EXPECT_EQ(relay.feed(next.data(), next.size()), "<6>next core\n");
}

TEST(ConsoleRelay, ATerminalGetsTheLinesUnchanged) {
  ConsoleRelay relay(false);
  const std::string line = "\x1b[32m12:00:00.000\x1b[36m core\x1b[0m info\n";
  EXPECT_EQ(relay.feed(line.data(), line.size()), line);
}

}  // namespace
}  // namespace dvr::supervisor
