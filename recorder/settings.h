// Settings of the recorder plugins: the file recorder.conf in the core's
// working folder, one "name=value" a line, '#' starting a comment line.
// Names carry the plugin's prefix (testcam.streams=4, recorder.max_mb=512,
// playback.stream=1); a missing file or name means the default.
//
// Thread safety: a Settings is read-only after Load; any thread.

#ifndef DVR_RECORDER_SETTINGS_H_
#define DVR_RECORDER_SETTINGS_H_

#include <cstdint>
#include <map>
#include <string>

namespace dvr::rec {

class Settings {
 public:
  // Reads `path`; a missing file gives empty settings.
  static Settings Load(const std::string& path = "recorder.conf");
  static Settings FromText(const std::string& text);

  std::string Text(const std::string& name, const std::string& fallback) const;
  // The number under `name`, or `fallback` when it is missing or not a whole
  // number within [low, high] (`bad` then names it).
  int64_t Number(const std::string& name, int64_t fallback, int64_t low, int64_t high,
                 std::string* bad = nullptr) const;

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace dvr::rec

#endif  // DVR_RECORDER_SETTINGS_H_
