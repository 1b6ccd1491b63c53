// The product plugins' settings: the file plugins.conf in the core's working
// folder, one "name=value" a line, '#' starting a comment line, blank lines
// ignored. Every name carries its plugin's prefix (console.port=8480,
// recorder.max_mb=512, camera.front.url=rtsp://...); a missing file or name
// means the default.
//
// A value a plugin cannot use never stops it: Number() and Choice() fall
// back to the default and record a problem that names the key and the line
// ("plugins.conf line 4: recorder.max_mb=lots is not a whole number from 0
// to 1073741824; using 1024"). A line that is not name=value is a problem of
// the plugin whose prefix it starts with. Each plugin reports the problems
// under its own prefix, so one plugin's bad line is never another's.
//
// Thread safety: a Settings is meant to be read by one thread while a plugin
// loads; distinct objects are safe, a shared one is not.

#ifndef DVR_PLUGINS_SETTINGS_PLUGIN_SETTINGS_H_
#define DVR_PLUGINS_SETTINGS_PLUGIN_SETTINGS_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::plugins {

inline constexpr char kSettingsFile[] = "plugins.conf";

class Settings {
 public:
  // Reads `path`; a missing file gives empty settings.
  static Settings Load(const std::string& path = kSettingsFile);
  // `origin` names the file in problem texts.
  static Settings FromText(std::string_view text, std::string origin = kSettingsFile);

  bool Has(const std::string& name) const;
  std::string Text(const std::string& name, const std::string& fallback) const;
  // The whole number under `name`, or `fallback` (a problem) when it is not
  // one within [low, high].
  int64_t Number(const std::string& name, int64_t fallback, int64_t low, int64_t high) const;
  // The value under `name` when it is one of `choices`, else `fallback` (a
  // problem).
  std::string Choice(const std::string& name, const std::string& fallback,
                     std::initializer_list<std::string_view> choices) const;
  // Records a problem with a value the plugin checked itself: "<where>:
  // <name>=<value> <why>".
  void Reject(const std::string& name, const std::string& why) const;

  // Names that start with `prefix`, in order.
  std::vector<std::string> Names(std::string_view prefix) const;
  // "plugins.conf line N", or the file's name when `name` is not set.
  std::string Where(const std::string& name) const;

  // Problems of lines and values under `prefix`, in line order: lines that
  // are not name=value, and values rejected so far.
  std::vector<std::string> Problems(std::string_view prefix) const;

 private:
  struct Entry {
    std::string value;
    int line = 0;
  };
  struct Problem {
    int line;
    std::string name;  // or the line's text when it is not name=value
    std::string text;
  };

  std::string origin_;
  std::map<std::string, Entry, std::less<>> values_;
  mutable std::vector<Problem> problems_;
};

// The message for a settings file of an earlier version, when `path` is
// there: it is no longer read, and its settings belong in plugins.conf under
// `prefix`. Empty when there is no such file.
std::string RetiredFileWarning(const std::string& path, std::string_view prefix);

// `text` with the password of every `scheme://user:password@` in it replaced
// by `***`, for a line, a state or an answer that shows a URL of the
// settings. A URL ends at white space; its password at the URL's last '@',
// since users type passwords with '"', '/', '?' or '#' in them.
std::string MaskPasswords(std::string text);

}  // namespace dvr::plugins

#endif  // DVR_PLUGINS_SETTINGS_PLUGIN_SETTINGS_H_
