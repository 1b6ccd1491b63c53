#include "log/log_locale.h"

#include <mutex>
#include <stdexcept>

namespace dvr {

const std::locale& logLocale() {
  static std::locale locale;
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      locale = std::locale("en_US.UTF-8");
    } catch (const std::runtime_error&) {
      // No such locale here: digits stay ungrouped.
    }
  });
  return locale;
}

}  // namespace dvr
