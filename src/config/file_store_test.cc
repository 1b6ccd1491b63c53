/*
 * Tests the file functions against a real temporary directory that the fixture makes current, so
 * the short relative names below land there. Table cases cover what a reader finds after an
 * interrupted replacement, and further tests provoke system errors with directories and /dev/full
 * and compare the exact messages. The last test kills a writing child process again and again and
 * checks that the parent still reads a consistent document.
 */
#include "config/file_store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "config/test_work_dir.h"
#include "config/xml.h"

namespace dvr {
namespace {

const std::string kName = "core.xml";
const std::string kPending = "core.xml.pending";
const std::string kOld = "<?xml?><Nvrx Old=\"1\"/>";
const std::string kNew = "<?xml?><Nvrx New=\"1\"/>";

// Gives a fixed text when nothing is thrown, so a missing error shows up as a failed comparison.
// An exception of another type passes through to the test framework.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

class FileStoreTest : public ::testing::Test {
 protected:
  TestWorkDir dir_;
};

TEST_F(FileStoreTest, ReadXmlFileFinishesOrDiscardsPendingReplacement) {
  struct Case {
    const char* what;
    std::optional<std::string> name, pending;  // nullopt = no such file
    std::string result;                        // returned text or error text
    std::string nameAfter;
    bool pendingAfter;
  };
  const Case cases[] = {
      {"neither file", std::nullopt, std::nullopt,
       "Failed to open core.xml - No such file or directory", "<missing>", false},
      {"valid pending alone", std::nullopt, kNew, kNew, kNew, false},
      {"valid pending over older file", kOld, kNew, kNew, kNew, false},
      {"pending cut off mid-element", kOld, "<?xml?><Nvrx><Modu", kOld, kOld, false},
      {"pending not xml", kOld, "<Nvrx/>", kOld, kOld, false},
      {"empty pending", kOld, "", kOld, kOld, false},
      {"empty file", "", std::nullopt, "Failed - not xml content", "", false},
      {"file without declaration", "<Nvrx/>", std::nullopt, "Failed - not xml content", "<Nvrx/>",
       false},
      {"file not well-formed", "<?xml?><Nvrx>", std::nullopt, "unexpected end of data",
       "<?xml?><Nvrx>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files go first, because one directory serves all cases and a leftover would change the
    // next one.
    std::filesystem::remove(kName);
    std::filesystem::remove(kPending);
    if (c.name) TestWorkDir::put(kName, *c.name);
    if (c.pending) TestWorkDir::put(kPending, *c.pending);

    std::string result;
    try {
      result = readXmlFile(kName);
    } catch (const std::runtime_error& e) {
      result = e.what();
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(TestWorkDir::get(kName), c.nameAfter);
    EXPECT_EQ(TestWorkDir::exists(kPending), c.pendingAfter);
  }
}

TEST_F(FileStoreTest, ReadWholeFile) {
  TestWorkDir::put("empty", "");
  EXPECT_EQ(readWholeFile("empty"), "");
  // The explicit length keeps the bytes after the embedded NUL; without it the string would end
  // after "a".
  const std::string binary("a\0b\xff", 4);
  TestWorkDir::put("binary", binary);
  EXPECT_EQ(readWholeFile("binary"), binary);
  EXPECT_EQ(errorOf([] { readWholeFile("missing"); }),
            "Failed to open missing - No such file or directory");
  // A directory can be opened read-only, so the error comes from read() and not from open().
  std::filesystem::create_directory("folder");
  EXPECT_EQ(errorOf([] { readWholeFile("folder"); }), "Failed to read folder - Is a directory");
}

TEST_F(FileStoreTest, WriteXmlFileReplacesThroughPending) {
  // The mask is pinned because it decides the final mode: 0644 without the bits of 022 stays 0644,
  // whereas a mask of 077 would give 0600.
  const mode_t previousMask = umask(022);
  writeXmlFile(kName, kOld);
  writeXmlFile(kName, kNew);
  umask(previousMask);
  EXPECT_EQ(TestWorkDir::get(kName), kNew);
  EXPECT_FALSE(TestWorkDir::exists(kPending));
  struct stat st;
  ASSERT_EQ(stat(kName.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // "<?xm" is one character short of the five compared, and the empty string checks that a short
  // text is refused without an out-of-range access.
  for (const std::string& refused : {std::string("<Nvrx/>"), std::string("<?xm"), std::string()}) {
    EXPECT_EQ(errorOf([&] { writeXmlFile(kName, refused); }), "Failed - not xml content");
    EXPECT_FALSE(TestWorkDir::exists(kPending));
    EXPECT_EQ(TestWorkDir::get(kName), kNew);
  }
}

TEST_F(FileStoreTest, FullDiskKeepsOldFile) {
  TestWorkDir::put(kName, kOld);
  // The writer opens its pending file through this link, which succeeds; each write to /dev/full
  // then fails with ENOSPC, so the rename is never reached.
  std::filesystem::create_symlink("/dev/full", kPending);
  EXPECT_EQ(errorOf([] { writeXmlFile(kName, kNew); }),
            "Failed to write core.xml.pending - No space left on device");
  EXPECT_EQ(TestWorkDir::get(kName), kOld);
}

TEST_F(FileStoreTest, FailedRenameIsReported) {
  // A regular file cannot be renamed over a directory, so the write succeeds and the last step
  // fails.
  std::filesystem::create_directories(kName + "/inside");
  EXPECT_EQ(errorOf([] { writeXmlFile(kName, kNew); }),
            "Failed to rename core.xml.pending - Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(kName));
}

TEST_F(FileStoreTest, UnwritablePendingIsReported) {
  // Here the directory stands in the way of the pending file, so opening it for writing fails
  // first.
  std::filesystem::create_directories(kPending + "/inside");
  EXPECT_EQ(errorOf([] { writeXmlFile(kName, kNew); }),
            "Failed to open core.xml.pending - Is a directory");
}

// A document whose Count attribute must match its number of Item children,
// so a mix of two versions or a cut-off text is detected.
std::string documentWith(int items) {
  std::string text = "<?xml?>\n<Nvrx Count=\"" + std::to_string(items) + "\">\n";
  for (int i = 0; i < items; ++i) text += "\t<Item Filler=\"0123456789abcdef0123456789\"/>\n";
  return text + "</Nvrx>\n";
}

// Returns the number of items, or -1 when the root or Count is missing or the numbers disagree. A
// text that is not well-formed throws from parse().
int itemsCounted(const std::string& text) {
  XmlDocument doc;
  doc.parse(text);
  const XmlNode* root = findElement(doc, "Nvrx");
  if (root == nullptr) return -1;
  int n = 0;
  for (const XmlNode* item = firstChildElement(*root, "Item"); item != nullptr;
       item = nextSiblingElement(*item, "Item")) {
    ++n;
  }
  const XmlAttribute* count = findAttribute(*root, "Count");
  return count != nullptr && parseIdAttribute(valueOf(*count)) == n ? n : -1;
}

TEST_F(FileStoreTest, WriterKilledAtRandomMomentsLeavesValidDocument) {
  writeXmlFile(kName, documentWith(0));
  // The fixed seed repeats the sequence of start values and delays, though not the exact moment at
  // which a kill strikes.
  std::mt19937 random(20240611);
  for (int round = 0; round < 25; ++round) {
    const unsigned seed = random();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Writes without end until killed. Sizes run from 0 to 2999 items, so successive versions
      // differ in length and a mix would not add up.
      for (unsigned i = seed;; ++i) {
        try {
          writeXmlFile(kName, documentWith(static_cast<int>(i % 3000)));
        } catch (...) {
          // Leaves without unwinding, so the child does not run the fixture's destructor and
          // delete the parent's directory. The normal exit makes WIFSIGNALED false in the parent.
          _exit(3);
        }
      }
    }
    usleep(200 + random() % 4000);
    kill(child, SIGKILL);
    int status = 0;
    // Waiting first ensures that the writer is gone before the parent reads and renames the same
    // files.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed in round " << round;

    std::string text;
    ASSERT_NO_THROW(text = readXmlFile(kName)) << "round " << round;
    EXPECT_GE(itemsCounted(text), 0) << "round " << round;
    EXPECT_EQ(TestWorkDir::get(kName), text);
    EXPECT_FALSE(TestWorkDir::exists(kPending));
  }
}

}  // namespace
}  // namespace dvr
