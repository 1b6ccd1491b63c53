/*
 * Lists the plugin files in two directories under a base and returns their paths in load order.
 * The directories are scanned in turn into one list, where a name found earlier shadows a later
 * one; the list is then sorted. A directory that cannot be read adds nothing and raises no error.
 */
#include "plugins/plugin_finder.h"

#include <strings.h>

#include <algorithm>
#include <system_error>

namespace dvr {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDirectories[] = {"protected-plugins", "plugins"};
constexpr const char* kLoggingPlugin = "LogPI.so";
constexpr const char* kFirstMarker = "zUVAru";

struct Candidate {
  std::string path;
  std::string name;
  bool marked;
};

// Marked files come first, then names regardless of case: "alpha.so" goes before "Beta.so", which
// a byte comparison would reverse.
bool loadsBefore(const Candidate& a, const Candidate& b) {
  if (a.marked != b.marked) return a.marked;
  return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
}

void scan(const fs::path& dir, std::vector<Candidate>& found) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A read error part-way through keeps what was found so far.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    // Only the last suffix counts, so "x.so.1" is skipped.
    if (path.extension() != ".so") continue;
    std::error_code statusError;
    // Follows symbolic links: a link to a regular file is accepted, a dangling one skipped.
    const fs::file_status status = fs::status(path, statusError);
    if (statusError || !fs::is_regular_file(status)) continue;
    std::string name = path.filename().string();
    if (name == kLoggingPlugin) continue;
    const bool shadowed = std::any_of(found.begin(), found.end(),
                                      [&](const Candidate& c) { return c.name == name; });
    if (shadowed) continue;
    std::string full = path.string();
    // Searches the whole path, so a marker in a directory name marks the files below it.
    const bool marked = full.find(kFirstMarker) != std::string::npos;
    found.push_back({std::move(full), std::move(name), marked});
  }
}

}  // namespace

std::vector<std::string> findPlugins(const fs::path& base) {
  std::vector<Candidate> found;
  for (const char* dir : kDirectories) scan(base / dir, found);
  std::sort(found.begin(), found.end(), loadsBefore);
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (Candidate& c : found) paths.push_back(std::move(c.path));
  return paths;
}

}  // namespace dvr
