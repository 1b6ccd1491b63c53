/*
 * Turns name=value text into a map in which each value keeps its line number, and answers typed
 * lookups from it. Lines that do not parse are noted as problems while reading; values that do not
 * fit are noted later, when Number() or Choice() is asked for them. Problems() therefore reports a
 * bad value only after the lookup that rejects it, so callers read their settings first and
 * collect problems last. The lookups are const yet append to the shared problem list. Two free
 * functions build texts for users: a notice about an old file, and a copy of a text with URL
 * passwords masked.
 */
#include "plugin_settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace dvr::plugins {
namespace {

// Dropping '\r' as well lets files with CRLF line ends parse like others. The result is a view
// into the caller's text, not a copy.
std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") + 1 - b);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

Settings Settings::Load(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  // With a file that could not be opened this inserts nothing, so the text stays empty and parsing
  // yields no settings and no problems.
  text << in.rdbuf();
  return FromText(text.str(), path);
}

Settings Settings::FromText(std::string_view text, std::string origin) {
  Settings s;
  s.origin_ = std::move(origin);
  int number = 0;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = Trim(text.substr(0, end));
    // The last line may lack a newline; then end equals the size, and the min keeps end + 1 from
    // passing the end of the text.
    text.remove_prefix(std::min(end + 1, text.size()));
    // Counted before blank and comment lines are skipped, so the numbers match those in an editor.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    const std::string_view name = eq == std::string_view::npos ? line : Trim(line.substr(0, eq));
    if (eq == std::string_view::npos || name.empty()) {
      s.problems_.push_back({number, std::string(line), "is not name=value; ignored"});
      continue;
    }
    // A repeated name overwrites the earlier entry, so the last line wins with both its value and
    // its line number. The value may be empty, and later '=' signs stay in it.
    s.values_[std::string(name)] = Entry{std::string(Trim(line.substr(eq + 1))), number};
  }
  return s;
}

bool Settings::Has(const std::string& name) const { return values_.count(name) != 0; }

std::string Settings::Text(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second.value;
}

int64_t Settings::Number(const std::string& name, int64_t fallback, int64_t low,
                         int64_t high) const {
  auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  const std::string& v = it->second.value;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  // strtoll() stops at the first character it cannot use, so for "12abc" end sits after 2 of 5
  // characters and the value is refused. errno catches numbers too large for long long, and must
  // be cleared before the call because success does not reset it.
  if (v.empty() || errno != 0 || end != v.c_str() + v.size() || n < low || n > high) {
    Reject(name, "is not a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + "; using " + std::to_string(fallback));
    return fallback;
  }
  return n;
}

std::string Settings::Choice(const std::string& name, const std::string& fallback,
                             std::initializer_list<std::string_view> choices) const {
  auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  if (std::find(choices.begin(), choices.end(), it->second.value) != choices.end()) {
    return it->second.value;
  }
  std::string list;
  for (std::string_view c : choices) list += (list.empty() ? "" : ", ") + std::string(c);
  Reject(name, "is not one of " + list + "; using " + fallback);
  return fallback;
}

void Settings::Reject(const std::string& name, const std::string& why) const {
  auto it = values_.find(name);
  const int line = it == values_.end() ? 0 : it->second.line;
  problems_.push_back({line, name, "=" + Text(name, "") + " " + why});
}

std::vector<std::string> Settings::Names(std::string_view prefix) const {
  std::vector<std::string> names;
  // Names sharing a prefix are neighbours in the sorted map, so the walk starts at the first
  // candidate and stops at the first mismatch. An empty prefix gives all names.
  for (auto it = values_.lower_bound(prefix); it != values_.end() && StartsWith(it->first, prefix);
       ++it) {
    names.push_back(it->first);
  }
  return names;
}

std::string Settings::Where(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return origin_;
  return origin_ + " line " + std::to_string(it->second.line);
}

std::vector<std::string> Settings::Problems(std::string_view prefix) const {
  std::vector<const Problem*> mine;
  for (const Problem& p : problems_) {
    if (StartsWith(p.name, prefix)) mine.push_back(&p);
  }
  // Values are recorded in the order of the lookups, not of the file, hence the sort; being
  // stable, it keeps several problems of one line in recorded order.
  std::stable_sort(mine.begin(), mine.end(),
                   [](const Problem* a, const Problem* b) { return a->line < b->line; });
  std::vector<std::string> texts;
  for (const Problem* p : mine) {
    // Without a leading '=' the name holds the whole line and is quoted; otherwise name and text
    // join up, as in "recorder.max_mb" and "=12abc is not...".
    const bool notPair = p->text.front() != '=';
    texts.push_back(origin_ + (p->line > 0 ? " line " + std::to_string(p->line) : "") + ": " +
                    (notPair ? "'" + p->name + "' " : p->name) + p->text);
  }
  return texts;
}

std::string RetiredFileWarning(const std::string& path, std::string_view prefix) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  return path + " is no longer read: put its settings in " + kSettingsFile + " as " +
         std::string(prefix) + "<name>=<value> lines";
}

std::string MaskPasswords(std::string text) {
  size_t from = 0;
  for (;;) {
    const size_t scheme = text.find("://", from);
    if (scheme == std::string::npos) return text;
    const size_t start = scheme + 3;
    const size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
    // The guard skips an empty URL, where end - 1 would lie before its start. rfind() can also run
    // back past the start to an '@' of earlier text, so the position is checked again below.
    const size_t at = end > start ? text.rfind('@', end - 1) : std::string::npos;
    if (at != std::string::npos && at >= start) {
      const size_t colon = text.find(':', start);
      // npos is larger than any position, so a URL without a colon fails this test, as does one
      // whose first colon follows the '@', such as a port.
      if (colon < at) {
        text.replace(colon + 1, at - colon - 1, "***");
        from = colon + 4 + (end - at);  // past the URL
        continue;
      }
    }
    from = end;
  }
}

}  // namespace dvr::plugins
