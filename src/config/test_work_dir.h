// For tests: a fresh temporary directory made the working directory for the
// lifetime of the object; the previous one is restored and the temporary
// one removed afterwards.
//
// Thread safety: changes the process's working directory; single-threaded
// tests only.

#ifndef DVR_CONFIG_TEST_WORK_DIR_H_
#define DVR_CONFIG_TEST_WORK_DIR_H_

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace dvr {

class TestWorkDir {
 public:
  TestWorkDir() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "dvr-config-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    std::filesystem::current_path(path_);
  }
  ~TestWorkDir() {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestWorkDir(const TestWorkDir&) = delete;
  TestWorkDir& operator=(const TestWorkDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes a file in the directory, replacing any content.
  static void put(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary | std::ios::trunc) << content;
  }
  // The content of a file, or "<missing>".
  static std::string get(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static bool exists(const std::string& name) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(name, ignored));
  }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

}  // namespace dvr

#endif  // DVR_CONFIG_TEST_WORK_DIR_H_
