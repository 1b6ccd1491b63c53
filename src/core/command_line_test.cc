/*
 * Runs scanCommandLine over a table of argument lists and checks both result fields.
 */
#include "core/command_line.h"

#include <vector>

#include <gtest/gtest.h>

namespace dvr {
namespace {

TEST(ScanCommandLine, Table) {
  // "abc" gives 0 because atoi finds no digits, while "-5" counts as a dash argument and leaves
  // -1.
  struct Case {
    std::vector<const char*> args;
    int descriptor;
    bool help;
  } cases[] = {
      {{}, -1, false},
      {{"-x", "7"}, 7, false},
      {{"7", "-h"}, 7, false},
      {{"abc"}, 0, false},
      {{"  12x"}, 12, false},
      {{"-help"}, -1, true},
      {{"-hz", "5"}, -1, true},
      {{"-", "-"}, -1, false},
      {{"-5"}, -1, false},
  };
  for (const Case& c : cases) {
    // The scan starts at index 1, so a program name goes before the row's arguments.
    std::vector<const char*> argv{"dvrcore"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandLine cl = scanCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(cl.ipcDescriptor, c.descriptor) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(cl.help, c.help) << (c.args.empty() ? "" : c.args[0]);
  }
}

}  // namespace
}  // namespace dvr
