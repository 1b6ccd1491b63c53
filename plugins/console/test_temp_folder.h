// Test helper: a fresh folder under /tmp for one test, removed with
// everything in it when the object goes.
//
// Thread safety: distinct objects safe, shared objects unsafe.

#ifndef DVR_SAMPLES_ADMIN_TEST_TEMP_FOLDER_H_
#define DVR_SAMPLES_ADMIN_TEST_TEMP_FOLDER_H_

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace admin::test {

class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/admin-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("cannot create a folder under /tmp");
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace admin::test

#endif  // DVR_SAMPLES_ADMIN_TEST_TEMP_FOLDER_H_
