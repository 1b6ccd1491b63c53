/*
 * Builds small directory trees on disk and compares what findPlugins returns with the full paths
 * expected. A table row lists entry specs that create() turns into files, directories or links
 * inside a fresh TempDir, and expected paths relative to that directory. The comparison includes
 * the order unless the row waives it. Two separate tests cover a base path that itself contains
 * the marker and a base that does not exist.
 */
#include "plugins/plugin_finder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

namespace dvr {
namespace {
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the XXXXXX in place, so it needs this writable string and not a temporary
    // path's constant buffer.
    std::string t = (fs::temp_directory_path() / "finder.XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One directory entry to create under the base directory: "dir/" makes a
// directory, "name->target" a symbolic link, anything else a regular file.
void create(const fs::path& base, const std::string& spec) {
  // "plugins/l.so->real.bin" splits into the link plugins/l.so and the target "real.bin". The
  // target is stored as written, so it resolves against the link's own directory and need not
  // exist, which is how the dangling link e.so is made.
  const size_t arrow = spec.find("->");
  if (arrow != std::string::npos) {
    const fs::path link = base / spec.substr(0, arrow);
    fs::create_directories(link.parent_path());
    fs::create_symlink(spec.substr(arrow + 2), link);
  } else if (spec.back() == '/') {
    fs::create_directories(base / spec);
  } else {
    fs::create_directories((base / spec).parent_path());
    std::ofstream(base / spec) << "x";
  }
}

TEST(FindPlugins, Table) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    std::vector<std::string> expected;  // relative to the base directory
    // Set where two names are equal to strcasecmp, such as a.so and A.so: their relative order is
    // then not part of what is tested, and both lists are sorted before comparing.
    bool anyOrder;
  } cases[] = {
      {"no plugin directories", {"other/a.so"}, {}, false},
      {"protected file shadows plugins file",
       {"protected-plugins/a.so", "plugins/a.so", "plugins/b.so"},
       {"protected-plugins/a.so", "plugins/b.so"},
       false},
      {"names differing in case are different files",
       {"protected-plugins/a.so", "plugins/A.so"},
       {"protected-plugins/a.so", "plugins/A.so"},
       true},
      {"LogPI.so is excluded in both directories, case-sensitively",
       {"plugins/LogPI.so", "protected-plugins/LogPI.so", "plugins/logpi.so"},
       {"plugins/logpi.so"},
       false},
      {"extension, file type and links",
       {"plugins/x.so.1", "plugins/x.SO", "plugins/.so", "plugins/d.so/", "plugins/real.bin",
        "plugins/l.so->real.bin", "plugins/e.so->missing.bin", "plugins/f.so",
        "plugins/g.so->d.so"},
       {"plugins/f.so", "plugins/l.so"},
       false},
      {"marker first, then strcasecmp on the file name",
       {"plugins/zeta.so", "protected-plugins/Alpha.so", "plugins/beta.so",
        "plugins/my_zUVAru.so"},
       {"plugins/my_zUVAru.so", "protected-plugins/Alpha.so", "plugins/beta.so",
        "plugins/zeta.so"},
       false},
      {"plugins directory that is a file; the other one still counts",
       {"plugins", "protected-plugins/p.so"},
       {"protected-plugins/p.so"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const std::string& e : c.entries) create(dir.path(), e);
    std::vector<std::string> expected;
    for (const std::string& e : c.expected) expected.push_back((dir.path() / e).string());
    std::vector<std::string> found = findPlugins(dir.path());
    if (c.anyOrder) {
      std::sort(found.begin(), found.end());
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(found, expected);
  }
}

// With the marker in the base path it occurs in every full path, so it favours none of them. What
// remains is the name order A, b, c, with the protected file landing between the two others.
TEST(FindPlugins, MarkerInBaseDirectoryLeavesOrderByName) {
  TempDir dir;
  const fs::path base = dir.path() / "opt_zUVAru";
  for (const char* e : {"plugins/c.so", "plugins/A.so", "protected-plugins/b.so"}) {
    create(base, e);
  }
  const std::vector<std::string> expected = {(base / "plugins/A.so").string(),
                                             (base / "protected-plugins/b.so").string(),
                                             (base / "plugins/c.so").string()};
  EXPECT_EQ(findPlugins(base), expected);
}

TEST(FindPlugins, MissingBaseDirectory) {
  EXPECT_TRUE(findPlugins("/nonexistent/dvr/base").empty());
}

}  // namespace
}  // namespace dvr
