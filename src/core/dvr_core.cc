#include "core/dvr_core.h"

#include <malloc.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "core/privileges.h"
#include "crypto/machine_identity.h"
#include "events/payload_block.h"

namespace dvr {

DvrCore* g_core = nullptr;

namespace {

void onBlockFreed(void* context, const void* payload) {
  static_cast<SearchHandler*>(context)->onBlockFreed(payload);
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
               SystemMonitor::systemSources(), throttleThreshold) {
  setBlockFreedHook(&onBlockFreed, &search_);
}

DvrCore::~DvrCore() {
  // Search threads use the core until they return; after the stop request
  // every result post is refused, so they end.
  search_.stop();
  search_.waitForThreads();
  ipc_.close();
  reportReferences();
  // The failed list, the plugin list and, last, the logging plugin, while
  // every service a closing plugin may post to still exists.
  plugins_.clear();
  logger_.clearModuleNames();
  setBlockFreedHook(nullptr, nullptr);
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
  if (throttlingEnabled_.load()) monitor_.postMemoryNotice();

  auto work = boost::asio::make_work_guard(io_);
  ioThread_ = std::thread([this] { io_.run(); });
  boost::asio::post(io_, [this] { startMonitor(); });
  boost::asio::post(io_, [this] { ipc_.receiveIpc(); });

  loadPlugins();
  openPlugins();
  publishModuleStatus();
  dispatch();

  search_.stop();
  closePlugins();
  unloadPlugins();

  io_.stop();
  work.reset();
  ioThread_.join();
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
  monitorTimer_.expires_after(std::chrono::milliseconds(250));
  monitorTimer_.async_wait([this](const boost::system::error_code& e) { monitorTick(e); });
}

bool DvrCore::routeIpc(uint32_t pluginId, const uint8_t* packet, uint32_t length) {
  const auto list = plugins_.snapshot();
  for (const auto& p : *list) {
    if (p->moduleAddress() == lm::core::CoreAddress || p->pluginId() != pluginId) continue;
    p->DeliverIpcResult(packet, length);
    return true;
  }
  return false;
}

void DvrCore::reportReferences() {
  BlockCounters& c = blockCounters();
  const uint32_t blocks = c.liveBlocks.load();
  if (blocks == 0) return;
  logMessage(Debug, "refblks: {:L}({:L})", blocks, c.liveBytes.load());
  for (uint32_t slot = 0; slot < 256; ++slot) {
    const int32_t refs = c.moduleRefs[slot].load();
    if (refs == 0) continue;
    logMessage(Debug, "Plugin {:02x}:{} unloaded holding {:L} event reference(s).", slot,
               logger_.moduleName(slot, "unknown"), static_cast<uint32_t>(refs));
  }
}

}  // namespace dvr
