/*
 * Builds the status tree in one pass of the constructor, where the order of the calls is the order
 * of the printed elements. Loaded and failed plugins both become Plugin elements under the Core
 * module, and a failed one also gets a Module of its own. The node pointers kept as members let
 * later calls append modules or take the product out.
 */
#include "config/module_status.h"

#include <dvrcore/plugin_api.h>

namespace dvr {
namespace {

constexpr char kCoreId[] = "-2147483648";
constexpr int64_t kNsPerMs = 1000000;

// The ID under which a loaded plugin appears: its plugin id bits in place.
int64_t idOfAddress(uint32_t address) {
  // The core address gets the fixed negative ID. Otherwise the mask keeps bits 16 to 23, so
  // 0xFF051234 becomes 0x00050000, which is 327680.
  if (address == lm::core::CoreAddress) return INT32_MIN;
  return static_cast<int64_t>(address & 0x00FF0000u);
}

}  // namespace

ModuleStatusDocument::ModuleStatusDocument(const ModuleStatusInputs& in) {
  doc_.addDeclaration();
  nvrx_ = doc_.addElement(nullptr, "Nvrx");
  XmlNode* memory = doc_.addElement(nvrx_, "Memory");
  doc_.addAttributeRef(memory, "ID", kCoreId);
  doc_.addAttributeRef(memory, "Throttling", in.throttlingEnabled ? "1" : "0");
  modules_ = doc_.addElement(nvrx_, "Modules");

  XmlNode* core = appendModule(INT32_MIN, "Core", in.productVersion);
  appendPlugin(core, INT32_MIN, in.executableName, 0, 0, 0, in.thresholds->raw(0));

  int64_t totalLoadMs = 0;
  int64_t totalOpenMs = 0;
  for (const LoadedModule& m : in.loaded) {
    // Times are cut to whole milliseconds before they are added, so the totals equal the sum of
    // the values listed: two loads of 1600000 ns count as 1 + 1 = 2, not 3.
    const int64_t loadMs = m.loadTimeNs / kNsPerMs;
    const int64_t openMs = m.openTimeNs / kNsPerMs;
    totalLoadMs += loadMs;
    totalOpenMs += openMs;
    appendPlugin(core, idOfAddress(m.moduleAddress), m.filename, loadMs, openMs, m.openCode,
                 in.thresholds->raw(lm::core::PluginIdOf(m.moduleAddress)));
  }
  doc_.addAttribute(modules_, "TotalLoadTimeMs", totalLoadMs);
  doc_.addAttribute(modules_, "TotalOpenTimeMs", totalOpenMs);

  // Placed between the two loops, so Library follows the loaded plugins and precedes the failed
  // ones.
  if (!in.supervisorVersion.empty()) {
    XmlNode* library = doc_.addElement(core, "Library");
    doc_.addAttributeRef(library, "Name", "lumetrad");
    doc_.addAttribute(library, "Filename", in.supervisorFilename);
    doc_.addAttribute(library, "Version", in.supervisorVersion);
  }

  // Failed plugins are numbered from 1, and the shared number ties a Module to its Plugin. The
  // reason appears as the Module's Version and the load code as the Plugin's OpenCode.
  int64_t k = 0;
  for (const FailedModule& m : in.failed) {
    ++k;
    appendModule(k, m.filename, m.errorText);
    appendPlugin(core, k, m.filename, 0, 0, m.loadCode, LogThresholds::kUnset);
  }

  product_ = doc_.addElement(nvrx_, "Product");
  doc_.addAttribute(product_, "Family", in.productFamily);
  doc_.addAttribute(product_, "Version", in.productVersion);
}

void ModuleStatusDocument::removeProduct() {
  if (product_ == nullptr) return;
  nvrx_->remove_node(product_);
  // Clearing the pointer makes a second call return early instead of removing a node that is no
  // longer a child.
  product_ = nullptr;
}

XmlNode* ModuleStatusDocument::appendModule(int64_t id, std::string_view nameSource,
                                            std::string_view version) {
  XmlNode* module = doc_.addElement(modules_, "Module");
  doc_.addAttribute(module, "ID", id);
  // Without a dot find() gives npos and the whole name is kept; "Bad.plugin.so" becomes "Bad".
  doc_.addAttribute(module, "Name", nameSource.substr(0, nameSource.find('.')));
  doc_.addAttributeRef(module, "Version", version);
  return module;
}

XmlNode* ModuleStatusDocument::appendPlugin(XmlNode* module, int64_t id,
                                            std::string_view filename, int64_t loadMs,
                                            int64_t openMs, int32_t openCode, int32_t logLevel) {
  XmlNode* plugin = doc_.addElement(module, "Plugin");
  doc_.addAttribute(plugin, "ID", id);
  doc_.addAttribute(plugin, "Filename", filename);
  doc_.addAttributeRef(plugin, "Opened", "1");
  doc_.addAttribute(plugin, "LoadTimeMs", loadMs);
  doc_.addAttribute(plugin, "OpenTimeMs", openMs);
  doc_.addAttribute(plugin, "OpenCode", openCode);
  doc_.addAttribute(plugin, "LogLevel", logLevel);
  doc_.addAttributeRef(plugin, "LogLevelDefault", "-1");
  return plugin;
}

}  // namespace dvr
