// Any bytes as plugins.conf: read every name as text, number and choice,
// and every problem; values come out trimmed, names in order, and every
// problem names the file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugin_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using dvr::plugins::Settings;
  const Settings s = Settings::FromText(
      std::string_view(reinterpret_cast<const char*>(data), size), "plugins.conf");
  std::string previous;
  for (const std::string& name : s.Names("")) {
    if (!previous.empty() && !(previous < name)) std::abort();
    previous = name;
    const std::string value = s.Text(name, "");
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) std::abort();
    const int64_t n = s.Number(name, 7, -5, 1000);
    if (n != 7 && (n < -5 || n > 1000)) std::abort();
    const std::string c = s.Choice(name, "tcp", {"tcp", "udp"});
    if (c != "tcp" && c != "udp") std::abort();
    if (s.Where(name).rfind("plugins.conf line ", 0) != 0) std::abort();
  }
  for (const std::string& p : s.Problems("")) {
    if (p.rfind("plugins.conf", 0) != 0) std::abort();
  }
  return 0;
}
