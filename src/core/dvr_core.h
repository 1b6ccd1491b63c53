// DvrCore: the one object of the core process. It owns every piece of state
// and fixes the order in which the process comes up and goes down; the work
// of each step lives in the subsystem folders (events/, plugins/, ipc/,
// config/, log/, crypto/ and the monitor and privilege units here).
//
// Run sequence: constructor (no I/O), Init (identity, file mask, privileges,
// supervisor channel, logging plugin), Run (signals, settings, I/O thread,
// monitor, receive, plugin load and open, status publication, dispatch until
// the stop request, close and unload, I/O thread joined), destructor.
//
// Threads: Init, Run and the destructor on the main thread, which also
// dispatches events and makes every plugin phase call. The I/O thread runs
// signals, the monitor timer and the supervisor channel. Only when a plugin
// is stuck in Close or Unload past the limit does a watcher thread take the
// rest of the shut-down over (plugins/phase_call.h): it closes and unloads
// the other plugins, does the rest of Run and of the destructor, and ends the
// process with status 0; the main thread then never returns from Run or the
// destructor.
// postEvent(), postLog(), logThreshold() and requestStop() are safe from any
// thread.

#ifndef DVR_CORE_DVR_CORE_H_
#define DVR_CORE_DVR_CORE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "config/core_config.h"
#include "core/delivery_times.h"
#include "core/delivery_watchdog.h"
#include "core/heap_trim.h"
#include "core/system_monitor.h"
#include "dvrcore/plugin_api.h"
#include "events/event_queue.h"
#include "events/search_handler.h"
#include "ipc/ipc_channel.h"
#include "log/log.h"
#include "log/logger.h"
#include "log/status_report.h"
#include "plugins/plugin_host.h"

namespace dvr {

class DvrCore : public LogTarget {
 public:
  // `executablePath` is the canonical path of the running executable; its
  // folder holds plugins/ and protected-plugins/.
  // `throttleThreshold`: resident memory above it throttles live media
  // (lowered only by tests).
  explicit DvrCore(std::string executablePath, int64_t throttleThreshold = kThrottleThreshold);
  ~DvrCore() override;
  DvrCore(const DvrCore&) = delete;
  DvrCore& operator=(const DvrCore&) = delete;

  // `ipcDescriptor` -1: no supervisor channel. False on a fatal failure.
  bool Init(int ipcDescriptor);
  // Returns after shut-down, with every plugin closed and unloaded.
  void Run();
  // The shut-down request: any thread, any number of times.
  void requestStop();

  // Every event enters here. Results: 0 accepted, 1 refused, 5 throttled,
  // or the answer of a query or crypto request.
  int32_t postEvent(lm::core::EventParms& record);
  // Copies the payload into a block and queues the record: 0 queued, 1 dropped.
  int32_t queueEvent(lm::core::EventParms& record);

  // LogTarget.
  int32_t logThreshold(uint32_t pluginId) const override;
  int32_t postLog(int32_t level, size_t length, const char* text) override;

  Logger& logger() { return logger_; }
  bool stopping() const { return stop_.load(); }
  // True while the dispatcher runs: the plugins are open and events flow.
  bool dispatching() const { return dispatching_.load(); }
  // The period of the status report (a minute); tests shorten it. Before Run.
  void setStatusPeriod(std::chrono::nanoseconds period) { statusPeriodNs_ = period.count(); }
  // Whether the dispatcher keeps the delivery times (core/delivery_times.h);
  // off only for the benchmark's peer. Before Run.
  void setDeliveryTimesKept(bool kept) { deliveryTimesKept_ = kept; }
  // Search results admitted whose payload block has not gone yet.
  int pendingSearchResults() const { return search_.pendingResults(); }

 private:
  // Event paths.
  enum class Queued { Yes, Dropped, Stopping };
  // queueEvent with the reason of a refusal: dropped by search admission, or
  // refused because the dispatcher has been told to stop.
  Queued enqueue(lm::core::EventParms& record);
  // Hands a live log record to the logging plugin on the calling thread
  // (shut-down), in a block of its own.
  void deliverToLoggingPlugin(const lm::core::EventParms& record);
  int32_t onCryptoEvent(lm::core::EventParms& record);
  int32_t sendIpc(const lm::core::EventParms& record);
  bool searchRequest(const lm::core::EventParms& record);
  void releaseReference(const lm::core::EventParms& record);

  // Dispatch.
  void dispatch();
  std::chrono::steady_clock::time_point deliver(const lm::core::EventParms& record,
                                                DispatchStats& stats,
                                                std::chrono::steady_clock::time_point t0);
  // Answers a request for the delivery times (core/delivery_times.h);
  // `leftInBatch`: records taken but not dispatched yet.
  void postDeliveryTimes(uint32_t leftInBatch);
  std::string sourceName(uint32_t source) const;
  std::string pluginNameOf(uint32_t pluginId) const;

  // Configuration and status documents.
  void loadConfig();
  void publishModuleStatus();
  void onConfigDelta(const lm::core::EventParms& record);
  void postXml(uint32_t type, const std::string& text);
  void storeStatusFile();

  // Plugin phases. Close and unload add their plugin calls to the
  // shut-down's steps.
  void loadPlugins();
  void openPlugins();
  void closePlugins(ShutdownSteps& steps);
  void unloadPlugins(ShutdownSteps& steps);
  // The destructor's work, as shut-down steps: searches ended, the
  // supervisor channel closed, references reported, the plugin lists and
  // last the logging plugin released. False when a plugin call was given up
  // on: the watcher made the rest and ended the process.
  bool tearDown();

  // Monitor.
  void startMonitor();
  void monitorTick(const boost::system::error_code& ec);

  // Supervisor packets to plugins (I/O thread).
  bool routeIpc(uint32_t pluginId, const uint8_t* packet, uint32_t length);

  void reportReferences();

  // Constant after construction.
  const std::string executablePath_;

  // Set in Init, then read-only.
  std::string machineIdentity_;
  // Set before Run, then read-only.
  int64_t statusPeriodNs_ = StatusReporter::kPeriodNs;
  bool deliveryTimesKept_ = true;

  Logger logger_;
  PluginHost plugins_;

  boost::asio::io_context io_;
  boost::asio::steady_timer monitorTimer_;
  bool monitorPending_ = false;  // I/O thread (and requestStop, made there)
  std::unique_ptr<boost::asio::signal_set> signals_;
  std::thread ioThread_;

  IpcChannel ipc_;
  EventQueue queue_;
  SearchHandler search_;

  ProductInfo product_;
  // Held while the newest module status document is handed over or stored
  // as core.xml (by storeStatusFile, on the I/O thread or at the end of Run).
  std::mutex statusFileMutex_;
  std::string statusFileText_;  // guarded by statusFileMutex_: not stored yet, or empty
  // Written once by the stop request, read with full barriers.
  std::atomic<bool> stop_{false};
  std::atomic<bool> dispatching_{false};
  // From core.xml; read by the gate and the monitor.
  std::atomic<bool> throttlingEnabled_{true};
  // Written by the monitor (I/O thread), read by the gate without a lock.
  std::atomic<bool> throttlingActive_{false};
  // Per module slot: a decref for a payload it does not hold was reported.
  std::atomic<bool> warnedOfDecref_[256] = {};
  SystemMonitor monitor_;
  // Fed by the dispatcher, ticked with the monitor on the I/O thread.
  DeliveryWatchdog watchdog_;
  // Checked with the monitor on the I/O thread.
  HeapTrim heapTrim_;
  // Dispatcher thread only.
  DeliveryTimes deliveryTimes_;
};

// The process-wide instance, set by main before Init; never reset.
extern DvrCore* g_core;

// The callback handed to every plugin.
int32_t PostEvent(lm::core::EventParms* record);

}  // namespace dvr

#endif  // DVR_CORE_DVR_CORE_H_
