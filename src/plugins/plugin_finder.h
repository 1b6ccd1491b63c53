// Discovery of the plugin files beside the core's executable: the ".so"
// files of base/"protected-plugins" and then base/"plugins", a file of the
// first shadowing one of the same name in the second, never "LogPI.so" (the
// logging plugin is loaded on its own), in load order.
//
// Load order: paths containing the marker "zUVAru" first, then by file name
// compared as strcasecmp does. Missing or unreadable directories and
// unreadable entries are skipped silently.
//
// Thread safety: any thread.

#ifndef DVR_PLUGINS_PLUGIN_FINDER_H_
#define DVR_PLUGINS_PLUGIN_FINDER_H_

#include <filesystem>
#include <string>
#include <vector>

namespace dvr {

// Full paths (base / directory / file name), at most one per file name.
std::vector<std::string> findPlugins(const std::filesystem::path& base);

}  // namespace dvr

#endif  // DVR_PLUGINS_PLUGIN_FINDER_H_
