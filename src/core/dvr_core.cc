#include "core/dvr_core.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/privileges.h"
#include "crypto/machine_identity.h"
#include "events/payload_block.h"
#include "plugins/running_call.h"

namespace dvr {

DvrCore* g_core = nullptr;

namespace {

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "30:tp_crash in OnEvent (video event)", for the watchdog (I/O thread).
std::string describeDelivery(const PluginHost& host, uint32_t pluginId, uint32_t type) {
  std::shared_ptr<Plugin> found;
  for (const auto& p : *host.snapshot()) {
    if (p->moduleAddress() != lm::core::CoreAddress && p->pluginId() == pluginId) found = p;
  }
  const char* entry = found ? found->eventEntry(type) : nullptr;
  return fmt::format("{:02x}:{} in {} ({} event)", pluginId, found ? found->shortName() : "unknown",
                     entry != nullptr ? entry : "a delivery", lm::core::TypeName(type));
}

// The end of a shut-down that went on without a plugin stuck in a call.
// Returning from main would run the process's exit-time destructors under
// that thread, which is still inside the plugin.
[[noreturn]] void endProcess() {
  std::fflush(nullptr);
  _exit(0);
}

// Where the main thread stays when a stuck call returns after the watcher
// took the shut-down over: the watcher ends the process.
[[noreturn]] void waitForProcessEnd() {
  for (;;) pause();
}

}  // namespace

DvrCore::DvrCore(std::string executablePath, int64_t throttleThreshold)
    : executablePath_(std::move(executablePath)),
      monitorTimer_(io_),
      ipc_(io_, IpcChannel::Callbacks{
                    [this] { requestStop(); },
                    [this](uint32_t id, const uint8_t* packet, uint32_t length) {
                      return routeIpc(id, packet, length);
                    },
                    [this] { logger_.setBackground(); }}),
      monitor_(throttlingEnabled_, throttlingActive_,
               [this](const std::string& text) { postXml(lm::core::AlarmType, text); },
               SystemMonitor::systemSources(), throttleThreshold),
      watchdog_([this](uint32_t id, uint32_t type) { return describeDelivery(plugins_, id, type); },
                [](const std::string& line) { logMessage(Warning, "{}", line); }) {
}

DvrCore::~DvrCore() {
  if (!tearDown()) waitForProcessEnd();
}

bool DvrCore::tearDown() {
  ShutdownSteps steps = plugins_.shutdownSteps();
  steps.add([this] {
    // Search threads use the core until they return; after the stop request
    // every result post is refused, so they end.
    search_.stop();
    search_.waitForThreads();
    ipc_.close();
    reportReferences();
  });
  // The failed list, the plugin list and, last, the logging plugin, while
  // every service a closing plugin may post to still exists.
  plugins_.addRelease(steps);
  steps.add([this] { logger_.clearModuleNames(); });
  return steps.run(endProcess);
}

bool DvrCore::Init(int ipcDescriptor) {
  // Payload blocks are allocated on the posting thread and freed on the
  // dispatcher's; keep blocks up to 1 MiB in the heap instead of mapping and
  // unmapping each one, and do not hand memory back after every free.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  machineIdentity_ = getMachineIdentity();
  umask(077);
  if (!dropPrivileges()) return false;
  if (ipcDescriptor != -1 && !ipc_.adopt(ipcDescriptor)) {
    logMessage(Critical, "failed to open ipc pipe");
    return false;
  }
  const std::filesystem::path base = std::filesystem::path(executablePath_).parent_path();
  plugins_.loadLoggingPlugin((base / "plugins/LogPI.so").string(), &PostEvent, machineIdentity_);
  return true;
}

void DvrCore::Run() {
  signals_ = std::make_unique<boost::asio::signal_set>(io_);
  signals_->add(SIGINT);
  signals_->add(SIGTERM);
  signals_->add(SIGQUIT);
  signals_->async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) requestStop();
  });

  loadConfig();
  if (isFallbackIdentity(machineIdentity_)) logMessage(Warning, "Startup status: code D");
  const char* stuckMs = std::getenv(DeliveryWatchdog::kThresholdVariable);
  if (const auto ns = DeliveryWatchdog::thresholdFromEnvironment(stuckMs)) {
    watchdog_.setThreshold(*ns);
  } else {
    logMessage(Warning, "{}={} ignored: not 100 to 3600000 (ms)", DeliveryWatchdog::kThresholdVariable,
               stuckMs);
  }
  // A plugin stuck in Close or Unload for five times the threshold is left
  // behind so that the others still close and the core exits.
  plugins_.setPhaseWatch(watchdog_.threshold(), 5 * watchdog_.threshold());
  if (throttlingEnabled_.load()) monitor_.postMemoryNotice();

  auto work = boost::asio::make_work_guard(io_);
  ioThread_ = std::thread([this] {
    const SignalStack signalStack;  // for the fatal-signal report
    io_.run();
  });
  boost::asio::post(io_, [this] { startMonitor(); });
  boost::asio::post(io_, [this] { ipc_.receiveIpc(); });

  loadPlugins();
  openPlugins();
  publishModuleStatus();
  dispatch();

  search_.stop();
  // Made here, on the main thread, unless a plugin is stuck in Close or
  // Unload: the watcher that gives up on it makes the rest, the destructor's
  // work too, and ends the process. This thread then never leaves Run, so
  // the steps may use its locals.
  ShutdownSteps steps = plugins_.shutdownSteps();
  closePlugins(steps);
  unloadPlugins(steps);
  steps.add([this, &work] {
    storeStatusFile();  // a document still waiting for the I/O thread
    io_.stop();
    work.reset();
    ioThread_.join();
  });
  if (!steps.run([this] {
        if (tearDown()) endProcess();
      })) {
    waitForProcessEnd();
  }
}

void DvrCore::requestStop() {
  // Sequentially consistent: a full barrier on both sides of the store.
  stop_.store(true, std::memory_order_seq_cst);
  // The monitor timer belongs to the I/O thread.
  boost::asio::post(io_, [this] {
    if (monitorPending_) {
      monitorPending_ = false;
      monitorTimer_.cancel();
    }
  });
  queue_.wake();
}

void DvrCore::startMonitor() {
  monitorPending_ = true;
  monitorTimer_.expires_at(boost::asio::steady_timer::time_point{});
  monitorTimer_.async_wait([this](const boost::system::error_code& ec) { monitorTick(ec); });
}

void DvrCore::monitorTick(const boost::system::error_code& ec) {
  if (ec || !monitorPending_) return;
  monitor_.tick();
  watchdog_.tick(steadyNs());
  heapTrim_.check(steadyNs());
  monitorTimer_.expires_after(std::chrono::milliseconds(250));
  monitorTimer_.async_wait([this](const boost::system::error_code& e) { monitorTick(e); });
}

bool DvrCore::routeIpc(uint32_t pluginId, const uint8_t* packet, uint32_t length) {
  const auto list = plugins_.snapshot();
  for (const auto& p : *list) {
    if (p->moduleAddress() == lm::core::CoreAddress || p->pluginId() != pluginId) continue;
    const int64_t start = steadyNs();
    p->DeliverIpcResult(packet, length);
    watchdog_.checkReturned(start, steadyNs(), [&] {
      const char* entry = p->ipcEntry();
      return fmt::format("{:02x}:{} in {} (supervisor packet)", pluginId, p->shortName(),
                         entry != nullptr ? entry : "a delivery");
    });
    return true;
  }
  return false;
}

void DvrCore::reportReferences() {
  BlockCounters& c = blockCounters();
  const uint32_t blocks = c.liveBlocks();
  if (blocks == 0) return;
  logMessage(Debug, "refblks: {:L}({:L})", blocks, c.liveBytes());
  for (uint32_t slot = 0; slot < 256; ++slot) {
    const int32_t refs = c.moduleRefs(slot);
    if (refs == 0) continue;
    logMessage(Debug, "Plugin {:02x}:{} unloaded holding {:L} event reference(s).", slot,
               logger_.moduleName(slot, "unknown"), static_cast<uint32_t>(refs));
  }
}

}  // namespace dvr
