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

bool hasId(const Plugin& p, uint32_t id) {
  return p.moduleAddress() != CoreAddress && p.pluginId() == id;
}

// File name without its last extension, lower-cased.
std::string registryName(const std::string& path) {
  std::string stem = std::filesystem::path(path).stem().string();
  for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return stem;
}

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
  static auto* const kept = new PluginHost::PluginList;
  kept->push_back(std::move(p));
}

}  // namespace

PluginHost::PluginHost() : snapshot_(std::make_shared<const PluginList>()) {}

PluginHost::~PluginHost() { clear(); }

void PluginHost::publish() {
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
    const auto listed = std::find_if(plugins_.begin(), plugins_.end(), [&](const auto& q) {
      return SameModule(q->moduleAddress(), p->moduleAddress());
    });
    if (listed != plugins_.end()) {
      logMessage(Warning, "pluginId {:02x} already loaded from {} trying to load {}",
                 p->pluginId(), (*listed)->Filename(), p->Filename());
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
  for (const auto& p : plugins_) p->ProvideWorkerThreadIf();
}

void PluginHost::openPlugins() {
  for (const auto& p : plugins_) {
    logMessage(Info, "Opening {:02x}:{}", p->pluginId(), p->shortName());
    runWatchedCall(phaseCall(*p, entry::kOpen), thresholdNs_, [&] { p->Open(); });
  }
  if (std::shared_ptr<Plugin> logging = loggingPlugin()) {
    plugins_.push_back(std::move(logging));
    publish();
  }
}

void PluginHost::closePlugins() {
  PluginList removed;
  auto keep = std::stable_partition(plugins_.begin(), plugins_.end(),
                                    [](const auto& p) { return !hasId(*p, kLastPluginId); });
  std::move(keep, plugins_.end(), std::back_inserter(removed));
  plugins_.erase(keep, plugins_.end());
  std::sort(plugins_.begin(), plugins_.end(), closesBefore);
  publish();
  // A removed plugin without another holder is closed and unloaded here.
  removed.clear();

  callEachBounded("Closing", entry::kClose, &Plugin::Close);
}

void PluginHost::unloadPlugins() { callEachBounded("Unloading", entry::kUnload, &Plugin::Unload); }

void PluginHost::callEachBounded(const char* verb, const char* entry, void (Plugin::*call)()) {
  const size_t listed = plugins_.size();
  PluginList done;
  for (const auto& p : plugins_) {
    logMessage(Info, "{} {:02x}:{}", verb, p->pluginId(), p->shortName());
    if (callBounded(p, entry, call)) done.push_back(p);
  }
  plugins_.swap(done);
  if (plugins_.size() != listed) publish();
}

void PluginHost::setPhaseWatch(int64_t thresholdNs, int64_t limitNs) {
  thresholdNs_ = thresholdNs;
  limitNs_ = std::max(limitNs, thresholdNs);
}

bool PluginHost::callBounded(const std::shared_ptr<Plugin>& p, const char* entry,
                             void (Plugin::*call)()) {
  const std::string what = phaseCall(*p, entry);
  if (runBoundedCall(what, thresholdNs_, limitNs_, [p, call] { ((*p).*call)(); })) return true;
  logMessage(Error, "Plugin {} has not returned for {:.1f} s: going on without it; it is not "
             "unloaded and its library stays loaded",
             what, static_cast<double>(limitNs_) / 1e9);
  stuck_.push_back(p.get());
  keepForever(p);
  return false;
}

bool PluginHost::isStuck(const Plugin* p) const {
  return std::find(stuck_.begin(), stuck_.end(), p) != stuck_.end();
}

void PluginHost::clear() {
  failed_.clear();
  plugins_.clear();
  publish();
  std::shared_ptr<Plugin> logging;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    logging.swap(loggingPlugin_);
  }
  if (logging && !isStuck(logging.get())) {
    logging->Close();
    logging->Unload();
  }
}

}  // namespace dvr
