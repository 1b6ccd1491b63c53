/*
 * Checks the settings parser, its problem reports and the password masking through their public
 * functions. The first test parses one fixed text and makes its lookups before asking for
 * problems, because the lookups are what record bad values. The second works with real paths in
 * the test's temporary folder, and the third runs a table of texts with their expected masked
 * forms.
 */
#include "plugin_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace dvr::plugins {
namespace {

// The numbers at the right are the line numbers the expectations quote, so a line inserted here
// shifts those below it.
constexpr char kText[] =
    "# comment\n"                     // 1
    " console.port = 8481 \n"         // 2
    "recorder.root=/tmp/x\n"          // 3
    "recorder.max_mb=12abc\n"         // 4
    "\n"                              // 5
    "recorder.segment_s=500000\n"     // 6
    "console.nothing\n"               // 7
    "camera.front.url=rtsp://a/b=c\n"  // 8
    "camera.front.transport=sctp\n"   // 9
    "camera.back.url=rtsp://x\n";     // 10

TEST(PluginSettings, ReadsValuesAndNamesEachProblemByKeyAndLine) {
  const Settings s = Settings::FromText(kText);
  EXPECT_EQ(s.Number("console.port", 8480, 0, 65535), 8481);
  EXPECT_EQ(s.Text("recorder.root", ""), "/tmp/x");
  EXPECT_EQ(s.Text("camera.front.url", ""), "rtsp://a/b=c");  // only the first '=' splits
  EXPECT_EQ(s.Number("recorder.max_mb", 1024, 0, 1 << 30), 1024);
  // A well-formed number outside the range gets the fallback too: 500000 is above 86400.
  EXPECT_EQ(s.Number("recorder.segment_s", 60, 1, 86400), 60);
  // A name that is not set gives the fallback without recording a problem, which the exact list
  // for "recorder." below confirms.
  EXPECT_EQ(s.Number("recorder.missing", 9, 0, 64), 9);
  EXPECT_EQ(s.Choice("camera.front.transport", "tcp", {"tcp", "udp"}), "tcp");
  EXPECT_EQ(s.Where("camera.back.url"), "plugins.conf line 10");
  // The names come back sorted, so camera.back.url leads although it is the last line of the text.
  EXPECT_EQ(s.Names("camera."),
            (std::vector<std::string>{"camera.back.url", "camera.front.transport",
                                      "camera.front.url"}));

  // Each plugin sees the problems under its own prefix only, in line order.
  EXPECT_EQ(s.Problems("recorder."),
            (std::vector<std::string>{
                "plugins.conf line 4: recorder.max_mb=12abc is not a whole number from 0 to "
                "1073741824; using 1024",
                "plugins.conf line 6: recorder.segment_s=500000 is not a whole number from 1 to "
                "86400; using 60"}));
  // No lookup is needed for this one: the line without '=' was recorded during parsing.
  EXPECT_EQ(s.Problems("console."), (std::vector<std::string>{
                                        "plugins.conf line 7: 'console.nothing' is not "
                                        "name=value; ignored"}));
  EXPECT_EQ(s.Problems("camera."),
            (std::vector<std::string>{"plugins.conf line 9: camera.front.transport=sctp is not "
                                      "one of tcp, udp; using tcp"}));
  EXPECT_TRUE(s.Problems("testcam.").empty());
}

TEST(PluginSettings, MissingFileIsEmptyAndRetiredFileIsNamed) {
  const std::string dir = ::testing::TempDir();
  const Settings none = Settings::Load(dir + "/no-such-plugins.conf");
  EXPECT_FALSE(none.Has("console.port"));
  // The empty prefix matches all problems, so this shows that a missing file records none at all.
  EXPECT_TRUE(none.Problems("").empty());

  const std::string old = dir + "/retired-settings.conf";
  // Clears a file left by an earlier run, which would make the next expectation fail.
  std::remove(old.c_str());
  EXPECT_EQ(RetiredFileWarning(old, "recorder."), "");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // warning is asked for.
  std::ofstream(old) << "recorder.root=x\n";
  const std::string warning = RetiredFileWarning(old, "recorder.");
  EXPECT_NE(warning.find("plugins.conf"), std::string::npos) << warning;
  EXPECT_NE(warning.find("recorder.<name>=<value>"), std::string::npos) << warning;
}

TEST(PluginSettings, MaskPasswordsHidesEveryUrlsPassword) {
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"rtsp://u:pw@h/x", "rtsp://u:***@h/x"},
      {"a rtsp://u:p@ss/w#rd@h/x b mqtt://v:q@m:1883 c", "a rtsp://u:***@h/x b mqtt://v:***@m:1883 c"},
      {"rtsp://u@h/x", "rtsp://u@h/x"},  // no password
      {"://", "://"},
      {"x://\n", "x://\n"},
      {"no url here", "no url here"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPasswords(c.text), c.masked) << c.text;
}

}  // namespace
}  // namespace dvr::plugins
