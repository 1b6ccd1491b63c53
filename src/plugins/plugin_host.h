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
//
// Phase calls are watched (plugins/phase_call.h): Open, Close and Unload are
// reported while they run past the threshold. Close and Unload are bounded:
// a plugin whose call is still running after the limit is reported, taken out
// of the list (so no later phase touches it) and kept (never unloaded, its library never closed) for the
// rest of the process, and the phase goes on with the next plugin. Open is
// only reported: start-up waits for it.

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

  // The watch of the phase calls: report after `thresholdNs`, give up on a
  // Close or Unload after `limitNs` (at least the threshold). Before the
  // phases run. Defaults: 2 s and 10 s.
  void setPhaseWatch(int64_t thresholdNs, int64_t limitNs);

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
  // Runs Close or Unload (`entry`) of `p` bounded; false when it gave up, and
  // `p` is then kept for the rest of the process.
  // Logs "<verb> 41:name" and calls `call` bounded for each listed plugin;
  // the plugins given up on leave the list.
  void callEachBounded(const char* verb, const char* entry, void (Plugin::*call)());
  bool callBounded(const std::shared_ptr<Plugin>& p, const char* entry, void (Plugin::*call)());
  bool isStuck(const Plugin* p) const;

  // Main thread only.
  PluginList plugins_;
  PluginList failed_;
  // Plugins given up on, also kept in a list that is never released.
  std::vector<const Plugin*> stuck_;
  int64_t thresholdNs_ = 2'000'000'000;
  int64_t limitNs_ = 10'000'000'000;

  mutable std::mutex mutex_;
  Snapshot snapshot_;                      // guarded by mutex_
  std::shared_ptr<Plugin> loggingPlugin_;  // guarded by mutex_
};

}  // namespace dvr

#endif  // DVR_PLUGINS_PLUGIN_HOST_H_
