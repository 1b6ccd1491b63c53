// The console's users file (plugins/console/users_file.h), a file people
// edit by hand: any text is either refused with a reason or read into
// users that write back to the same users.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "users_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto users = admin::users::parseUsers(text, error);
  if (!users) {
    if (error.empty()) std::abort();
    return 0;
  }
  for (const admin::users::User& u : *users) {
    if (!admin::users::validName(u.name) || u.hash.key.size() != 32 ||
        u.hash.iterations < admin::users::kMinIterations || u.hash.iterations > admin::users::kMaxIterations) {
      std::abort();
    }
  }
  std::string again;
  const auto reread = admin::users::parseUsers(admin::users::formatUsers(*users), again);
  if (!reread || reread->size() != users->size()) std::abort();
  for (size_t i = 0; i < users->size(); ++i) {
    const admin::users::User& a = (*users)[i];
    const admin::users::User& b = (*reread)[i];
    if (a.name != b.name || a.role != b.role || a.hash.salt != b.hash.salt || a.hash.key != b.hash.key ||
        a.hash.iterations != b.hash.iterations) {
      std::abort();
    }
  }
  return 0;
}
