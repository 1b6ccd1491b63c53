// The plugin list, the failed plugin list and the logging plugin, and the
// four phases that drive them: load, open, close, unload. The core's run
// sequence calls the phases in that order; the logging plugin is loaded and
// opened on its own during initialisation.
//
// The plugin list is kept twice: the main thread's working list, and an
// immutable snapshot published after every change, for threads that walk the
// list while the phases run (the I/O thread routing supervisor packets). A
// snapshot holds shared references, so a plugin stays alive while a snapshot
// that lists it is in use.
//
// Thread safety: the phases, plugins() and failedPlugins() on the main
// thread only (the dispatcher runs there between the open and close phases).
// snapshot() and loggingPlugin() on any thread.

#ifndef DVR_PLUGINS_PLUGIN_HOST_H_
#define DVR_PLUGINS_PLUGIN_HOST_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dvrcore/plugin_api.h"
#include "plugins/plugin.h"

namespace dvr {

class PluginHost {
 public:
  using PluginList = std::vector<std::shared_ptr<Plugin>>;
  using Snapshot = std::shared_ptr<const PluginList>;
  // Sets the module name registry entry of a plugin id. Called on the main
  // thread during the load phase; the callee takes the log lock.
  using SetModuleNameFn = std::function<void(uint32_t pluginId, const std::string& name)>;

  PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;
  ~PluginHost();  // clear()

  // Loads the logging plugin and opens it whatever the outcome. Logs nothing.
  void loadLoggingPlugin(const std::string& path, lm::core::PostEventFn callback,
                         const std::string& machineIdentity);

  // Loads every plugin that findPlugins(base) lists, drops duplicate plugin
  // ids, puts plugin id 6 first, then starts the worker threads. The identity
  // string must outlive the plugins.
  void loadPlugins(const std::filesystem::path& base, lm::core::PostEventFn callback,
                   const std::string& machineIdentity, const SetModuleNameFn& setModuleName);
  // Opens the listed plugins in order, then appends the logging plugin.
  void openPlugins();
  // Takes plugin id 8 out of the list, sorts it into close order and closes
  // every plugin.
  void closePlugins();
  // Unloads every listed plugin in list order.
  void unloadPlugins();

  // Releases the failed plugin list, then the plugin list, then closes and
  // unloads the logging plugin (here, on the calling thread, even when another
  // thread still holds a reference) and releases it.
  void clear();

  const PluginList& plugins() const { return plugins_; }
  const PluginList& failedPlugins() const { return failed_; }
  // The plugin list as last published; never null.
  Snapshot snapshot() const;
  // May be null before loadLoggingPlugin and after clear().
  std::shared_ptr<Plugin> loggingPlugin() const;

 private:
  void publish();

  // Main thread only.
  PluginList plugins_;
  PluginList failed_;

  mutable std::mutex mutex_;
  Snapshot snapshot_;                      // guarded by mutex_
  std::shared_ptr<Plugin> loggingPlugin_;  // guarded by mutex_
};

}  // namespace dvr

#endif  // DVR_PLUGINS_PLUGIN_HOST_H_
