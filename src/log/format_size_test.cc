/*
 * Checks formatSize against a table of byte counts, each with two expected texts because digit
 * grouping depends on whether the log locale could be loaded.
 */
#include "log/format_size.h"

#include <gtest/gtest.h>

#include "log/log_locale.h"

namespace dvr {
namespace {

bool Grouping() { return logLocale().name() == "en_US.UTF-8"; }

// 102399 stays in digits while 102400 becomes 100KiB; 1536000 / 1048576 = 1.4648 is expected as
// 1.47.
TEST(FormatSize, Table) {
  struct Case {
    int64_t value;
    const char* grouped;
    const char* plain;
  } cases[] = {
      {0, "0", "0"},
      {1023, "1,023", "1023"},
      {102399, "102,399", "102399"},
      {-102399, "-102,399", "-102399"},
      {102400, "100KiB", "100KiB"},
      {-204800, "-200KiB", "-200KiB"},
      {1536000, "1.47MiB", "1.47MiB"},
      {1048575, "1024KiB", "1024KiB"},
      {1048576, "1MiB", "1MiB"},
      {5000000000, "4.66GiB", "4.66GiB"},
      {199229440, "190MiB", "190MiB"},
      {INT64_MAX, "8EiB", "8EiB"},
      {INT64_MIN, "-8EiB", "-8EiB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatSize(c.value), Grouping() ? c.grouped : c.plain) << c.value;
  }
}

}  // namespace
}  // namespace dvr
