#include "log/format_size.h"

#include <cmath>

#include <fmt/format.h>

#include "log/log_locale.h"

namespace dvr {

std::string formatSize(int64_t value) {
  // The magnitude as unsigned, so that the most negative value has one.
  const uint64_t a = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  if (a < 102400) return fmt::format(logLocale(), "{:L}", value);
  double d = static_cast<double>(a);
  int unit = 0;
  do {
    d *= 1.0 / 1024;
    ++unit;
  } while (d >= 1024 && unit < 6);
  d = std::ceil(d * 100) / 100;
  return fmt::format("{}{}{}{}", value < 0 ? "-" : "", d, "_KMGTPE"[unit], "iB");
}

}  // namespace dvr
