/*
 * Takes plugins from discovery to release around one working list, which publish() copies into an
 * immutable snapshot for readers on other threads. Loading sorts each path from findPlugins into
 * listed, failed or dropped as a duplicate. The shut-down methods mostly queue steps in a
 * ShutdownSteps, to be run later, though addClosePhase reorders the list at once. leaveBehind is
 * the give-up handler of those steps: it notes the plugin in stuck_, which later steps consult
 * because they captured their plugin before it was given up on.
 */
#include "plugins/plugin_host.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "log/log.h"
#include "plugins/phase_call.h"
#include "plugins/plugin_finder.h"
#include "plugins/running_call.h"

namespace dvr {
namespace {

using namespace lm::core;

constexpr uint32_t kFirstPluginId = 6;  // offered every event first
constexpr uint32_t kLastPluginId = 8;   // closed last, with the core

// A plugin at CoreAddress never matches, so it is neither moved to the front on loading nor taken
// out early at close.
bool hasId(const Plugin& p, uint32_t id) {
  return p.moduleAddress() != CoreAddress && p.pluginId() == id;
}

// File name without its last extension, lower-cased.
std::string registryName(const std::string& path) {
  // Only the last extension goes: "Mixed.Name.so" becomes "mixed.name". The cast to unsigned char
  // below is needed because tolower is undefined for negative values other than EOF.
  std::string stem = std::filesystem::path(path).stem().string();
  for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return stem;
}

// Higher closeOrder goes first, ties by file name ignoring case: c with 9, then A and b with 5
// each.
bool closesBefore(const std::shared_ptr<Plugin>& a, const std::shared_ptr<Plugin>& b) {
  const uint32_t ca = a->info().closeOrder;
  const uint32_t cb = b->info().closeOrder;
  if (ca != cb) return ca > cb;
  return strcasecmp(a->Filename().c_str(), b->Filename().c_str()) < 0;
}

std::string phaseCall(const Plugin& p, const char* entry) {
  return fmt::format("{:02x}:{} in {}", p.pluginId(), p.shortName(), entry);
}

// Plugins a thread may still be inside: never released, so never closed or
// unloaded (their destructor would do both).
void keepForever(std::shared_ptr<Plugin> p) {
  // Allocated and never deleted, so that static destruction at process exit does not run the
  // plugins' destructors either.
  static auto* const kept = new PluginHost::PluginList;
  kept->push_back(std::move(p));
}

}  // namespace

// Starts with an empty list instead of null, so snapshot() can be dereferenced before anything is
// loaded.
PluginHost::PluginHost() : snapshot_(std::make_shared<const PluginList>()) {}

PluginHost::~PluginHost() { clear(); }

void PluginHost::publish() {
  // Copied before locking to keep the lock short. Declared ahead of the lock so that it is
  // destroyed after it: if the old snapshot was a plugin's last holder, the plugin's destructor
  // would otherwise run with mutex_ held.
  Snapshot next = std::make_shared<const PluginList>(plugins_);
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_.swap(next);
  // `next` now holds the previous snapshot; it goes after the lock is released.
}

PluginHost::Snapshot PluginHost::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_;
}

std::shared_ptr<Plugin> PluginHost::loggingPlugin() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loggingPlugin_;
}

void PluginHost::loadLoggingPlugin(const std::string& path, PostEventFn callback,
                                   const std::string& machineIdentity) {
  std::shared_ptr<Plugin> p = Plugin::Load(path, callback, machineIdentity);
  p->Open();
  // Stored only after Open has returned, so other threads never get a logging plugin that is still
  // being opened.
  std::lock_guard<std::mutex> lock(mutex_);
  loggingPlugin_ = std::move(p);
}

void PluginHost::loadPlugins(const std::filesystem::path& base, PostEventFn callback,
                             const std::string& machineIdentity,
                             const SetModuleNameFn& setModuleName) {
  for (const std::string& path : findPlugins(base)) {
    std::shared_ptr<Plugin> p = Plugin::Load(path, callback, machineIdentity);
    if (!p->hasHandle()) {
      logMessage(Error, "Failed to load plugin {}: {}", p->Filename(), p->ErrorText());
      failed_.push_back(std::move(p));
      continue;
    }
    // Compares with listed plugins only, so the first in load order wins and a failed plugin does
    // not block its address. With d.so at 0x00110000 and e.so at 0x00110005, e.so is dropped.
    const auto listed = std::find_if(plugins_.begin(), plugins_.end(), [&](const auto& q) {
      return SameModule(q->moduleAddress(), p->moduleAddress());
    });
    if (listed != plugins_.end()) {
      logMessage(Warning, "pluginId {:02x} already loaded from {} trying to load {}",
                 p->pluginId(), (*listed)->Filename(), p->Filename());
      // No Close is needed, since this plugin was never opened.
      p->Unload();
      continue;
    }
    logMessage(Info, "Loaded plugin {:02x}:{}", p->pluginId(), p->shortName());
    if (setModuleName) setModuleName(p->pluginId(), registryName(path));
    if (hasId(*p, kFirstPluginId)) {
      plugins_.insert(plugins_.begin(), std::move(p));
    } else {
      plugins_.push_back(std::move(p));
    }
    publish();
  }
  // Kept out of the loop above so that no worker starts before the last plugin is loaded.
  for (const auto& p : plugins_) p->ProvideWorkerThreadIf();
}

void PluginHost::openPlugins() {
  for (const auto& p : plugins_) {
    logMessage(Info, "Opening {:02x}:{}", p->pluginId(), p->shortName());
    runWatchedCall(phaseCall(*p, entry::kOpen), thresholdNs_, [&] { p->Open(); });
  }
  // Appended after the loop because it was already opened by loadLoggingPlugin; inside the loop it
  // would be opened twice.
  if (std::shared_ptr<Plugin> logging = loggingPlugin()) {
    plugins_.push_back(std::move(logging));
    publish();
  }
}

ShutdownSteps PluginHost::shutdownSteps() const { return ShutdownSteps(thresholdNs_, limitNs_); }

void PluginHost::addClosePhase(ShutdownSteps& steps) {
  PluginList removed;
  // The logging plugin can match too. It then only leaves the list, as loggingPlugin_ still holds
  // it.
  auto keep = std::stable_partition(plugins_.begin(), plugins_.end(),
                                    [](const auto& p) { return !hasId(*p, kLastPluginId); });
  std::move(keep, plugins_.end(), std::back_inserter(removed));
  plugins_.erase(keep, plugins_.end());
  std::sort(plugins_.begin(), plugins_.end(), closesBefore);
  // Must precede the clear() below: the previous snapshot also holds the removed plugins and would
  // keep them alive.
  publish();
  // A removed plugin without another holder is closed and unloaded here.
  removed.clear();

  for (const auto& p : plugins_) {
    // The lambdas capture p by value, so they stay valid when leaveBehind erases the plugin from
    // the list.
    steps.addCall(
        phaseCall(*p, entry::kClose),
        [p] {
          logMessage(Info, "Closing {:02x}:{}", p->pluginId(), p->shortName());
          p->Close();
        },
        [this, p] { leaveBehind(p, entry::kClose); });
  }
}

void PluginHost::addUnloadPhase(ShutdownSteps& steps) {
  for (const auto& p : plugins_) {
    steps.addCall(
        phaseCall(*p, entry::kUnload),
        [this, p] {
          // Tested when the step runs, not when it is queued: with both phases in one list, Close
          // has not run yet at queueing time.
          if (isStuck(p.get())) return;  // given up on in Close
          logMessage(Info, "Unloading {:02x}:{}", p->pluginId(), p->shortName());
          p->Unload();
        },
        [this, p] { leaveBehind(p, entry::kUnload); });
  }
}

void PluginHost::addRelease(ShutdownSteps& steps) {
  // The steps hold the logging plugin until they are done.
  const std::shared_ptr<Plugin> logging = loggingPlugin();
  steps.add([this] {
    failed_.clear();
    plugins_.clear();
    publish();
    // Out of the member before it closes: what the core logs from now on
    // no longer goes to it.
    std::lock_guard<std::mutex> lock(mutex_);
    // Not the last reference, because the steps below hold copies. The plugin's destructor
    // therefore does not run under mutex_.
    loggingPlugin_.reset();
  });
  if (!logging) return;
  steps.addCall(
      phaseCall(*logging, entry::kClose),
      [this, logging] {
        if (!isStuck(logging.get())) logging->Close();
      },
      [this, logging] { leaveBehind(logging, entry::kClose); });
  steps.addCall(
      phaseCall(*logging, entry::kUnload),
      [this, logging] {
        if (!isStuck(logging.get())) logging->Unload();
      },
      [this, logging] { leaveBehind(logging, entry::kUnload); });
}

bool PluginHost::closePlugins() {
  ShutdownSteps steps = shutdownSteps();
  addClosePhase(steps);
  return steps.run(nullptr);
}

bool PluginHost::unloadPlugins() {
  ShutdownSteps steps = shutdownSteps();
  addUnloadPhase(steps);
  return steps.run(nullptr);
}

bool PluginHost::clear() {
  ShutdownSteps steps = shutdownSteps();
  addRelease(steps);
  return steps.run(nullptr);
}

void PluginHost::setPhaseWatch(int64_t thresholdNs, int64_t limitNs) {
  thresholdNs_ = thresholdNs;
  // A limit below the threshold is raised to it: 5 s and 2 s give 5 s for both.
  limitNs_ = std::max(limitNs, thresholdNs);
}

void PluginHost::leaveBehind(const std::shared_ptr<Plugin>& p, const char* entry) {
  logMessage(Error, "Plugin {} has not returned for {:.1f} s: going on without it; it is not "
             "unloaded and its library stays loaded",
             phaseCall(*p, entry), static_cast<double>(limitNs_) / 1e9);
  // The raw pointer stays unique because keepForever holds the object, so its address cannot be
  // reused by another plugin.
  stuck_.push_back(p.get());
  keepForever(p);
  // The logging plugin is not found here when given up on during addRelease's steps, as the list
  // was cleared first.
  const auto listed = std::find(plugins_.begin(), plugins_.end(), p);
  if (listed != plugins_.end()) {
    plugins_.erase(listed);
    publish();
  }
}

bool PluginHost::isStuck(const Plugin* p) const {
  return std::find(stuck_.begin(), stuck_.end(), p) != stuck_.end();
}

}  // namespace dvr
