// The plugin phases of the run sequence; the plugin host does the work.

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/dvr_core.h"
#include "core/privileges.h"

namespace dvr {

void DvrCore::loadPlugins() {
  // For /opt/dvr/core the base is /opt/dvr, whatever the working directory.
  const std::filesystem::path base = std::filesystem::path(executablePath_).parent_path();
  plugins_.loadPlugins(base, &PostEvent, machineIdentity_,
                       [this](uint32_t pluginId, std::string stem) {
                         // Taking unsigned char matters: std::tolower is undefined for negative
                         // values, which a plain char above 127 can give.
                         std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) {
                           return static_cast<char>(std::tolower(c));
                         });
                         logger_.setModuleName(pluginId, std::move(stem));
                       });
}

void DvrCore::openPlugins() {
  plugins_.openPlugins();
  // Must follow the open phase, so that plugins open while the main thread still holds the startup
  // capabilities.
  reduceCapabilities();
}

void DvrCore::closePlugins(ShutdownSteps& steps) { plugins_.addClosePhase(steps); }

void DvrCore::unloadPlugins(ShutdownSteps& steps) { plugins_.addUnloadPhase(steps); }

}  // namespace dvr
