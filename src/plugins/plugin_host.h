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
// Phase calls are watched (plugins/phase_call.h) and made on the calling
// thread: Open, Close and Unload are reported while they run past the
// threshold. Close and Unload are shut-down steps, bounded: a plugin whose
// call is still running after the limit is reported, taken out of the list
// (so no later phase touches it) and kept (never unloaded, its library never
// closed) for the rest of the process, and the watcher that gave up on it
// makes the remaining steps, on the main thread's behalf. Open is only
// reported: start-up waits for it.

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
#include "plugins/phase_call.h"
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

  // The shut-down's plugin calls, as steps of a list that the caller makes
  // (the core puts steps of its own between them). After the close phase's
  // steps have run, a plugin given up on is out of the list; later steps
  // skip it.
  //
  // A list with the phase watch of this host.
  ShutdownSteps shutdownSteps() const;
  // Takes plugin id 8 out of the list and sorts it into close order, now;
  // adds a Close step for every plugin.
  void addClosePhase(ShutdownSteps& steps);
  // Adds an Unload step for every listed plugin, in list order.
  void addUnloadPhase(ShutdownSteps& steps);
  // Adds the release of the failed plugin list, then of the plugin list,
  // then the Close and Unload of the logging plugin (even when another
  // thread still holds a reference to it), which is released last.
  void addRelease(ShutdownSteps& steps);

  // The same, each as a list of its own made on the calling thread: true
  // when it made them all, false when a call was given up on (the watcher
  // made the rest of that list; the caller touches the host no more).
  bool closePlugins();
  bool unloadPlugins();
  bool clear();

  // The watch of the phase calls: report after `thresholdNs`, give up on a
  // Close or Unload after `limitNs` (at least the threshold). Before the
  // phases run. Defaults: 2 s and 10 s.
  void setPhaseWatch(int64_t thresholdNs, int64_t limitNs);

  const PluginList& plugins() const { return plugins_; }
  const PluginList& failedPlugins() const { return failed_; }
  // The plugin list as last published; never null.
  Snapshot snapshot() const;
  // May be null before loadLoggingPlugin and after clear().
  std::shared_ptr<Plugin> loggingPlugin() const;

 private:
  void publish();
  // A plugin given up on in `entry` (Close or Unload): reported, out of the
  // list, kept for the rest of the process.
  void leaveBehind(const std::shared_ptr<Plugin>& p, const char* entry);
  bool isStuck(const Plugin* p) const;

  // The thread that runs the phases only (the main thread, or the watcher
  // that took the shut-down over).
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
