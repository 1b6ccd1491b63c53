// One plugin file: its library, entry points, info record, load and open
// outcome, and the worker and reader threads the core lends it. Also the call
// paths through which the rest of the core reaches the plugin whatever entry
// points it exports.
//
// Lifecycle: Load -> (ProvideWorkerThreadIf) -> Open -> deliveries -> Close ->
// Unload. A Plugin is always held through a shared reference; when the last
// one goes it closes and unloads itself (both do nothing when already done).
//
// Every call into the library passes through an in-flight guard: Unload and
// ReleaseLibrary refuse new calls and wait for the running ones (deliveries
// on the I/O thread, search threads, the logger's direct delivery) before the
// library is closed, so a library is never closed under a running call.
//
// Thread safety:
//  - Load, Open, Close, Unload, ReleaseLibrary, ProvideWorkerThreadIf,
//    StartAsyncReaderIf: main thread (or the thread dropping the last
//    reference). Unload and ReleaseLibrary must not be called from inside a
//    call into the same plugin.
//  - DeliverEvent, DeliverSearch, DeliverIpcResult, info(), moduleAddress(),
//    pluginId(), answersSearches(), hasHandle(), released(): any thread.
//  - OpenCode, OpenTime, ErrorText: main thread (they change in Open).
//    Filename, LoadCode, LoadTime: constant after Load.

#ifndef DVR_PLUGINS_PLUGIN_H_
#define DVR_PLUGINS_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "dvrcore/plugin_api.h"
#include "plugins/call_guard.h"

namespace dvr {

class Plugin {
 public:
  // Load and open failure codes.
  static constexpr int32_t kCannotOpenLibrary = 79;
  static constexpr int32_t kMissingLoadUnload = -101;
  static constexpr int32_t kMissingOpenClose = -102;

  // Opens the library at `path` (RTLD_NOW, local scope), finds Load and
  // Unload and calls Load. Never null; success shows as hasHandle(). The
  // identity text is passed to the plugin by pointer: the caller keeps the
  // string alive and unchanged for as long as the plugin is loaded.
  static std::shared_ptr<Plugin> Load(const std::string& path, lm::core::PostEventFn callback,
                                      const std::string& machineIdentity);

  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  ~Plugin();  // Close, then Unload.

  // Finds Open and Close (OpenCode -102 when one is missing), then the
  // optional OnEvent, OnSearch, Read and Write; calls Open; starts the reader
  // thread. Does nothing when Open is already known.
  void Open();
  // Calls Close when known, then forgets Open, Close, OnEvent, OnSearch, Read
  // and Write.
  void Close();
  // Joins the reader, then the worker thread; refuses new calls and waits for
  // the running ones; calls Unload when known; releases the library.
  void Unload();
  // Forgets every entry point, waits for running calls, closes the library.
  void ReleaseLibrary();

  // Starts the worker thread (IOCTL code 1) when IOCTL is exported and
  // provideWorker is set; at most once.
  void ProvideWorkerThreadIf();
  // Starts the reader thread (Read) when Read is exported and asyncReader is
  // set; at most once.
  void StartAsyncReaderIf();

  // OnEvent; else IOCTL code 2 for type exactly 256; else Write when
  // acceptsWrite. True when the plugin keeps a reference to the payload.
  bool DeliverEvent(const lm::core::EventParms& event);
  // The same, without entering the in-flight guard: only for the thread that
  // unloads the plugins (the dispatcher), whose own calls can never overlap
  // an Unload.
  bool DeliverEventOnUnloadingThread(const lm::core::EventParms& event);
  // OnSearch; else Read in search mode when asyncReader is set.
  void DeliverSearch(const lm::core::EventParms& request);
  // OnIpcResult; else IOCTL code 4; else dropped. `packet` is valid during
  // the call only.
  void DeliverIpcResult(const void* packet, uint32_t length);

  const std::string& Filename() const { return filename_; }
  int32_t LoadCode() const { return loadCode_; }
  int32_t OpenCode() const { return openCode_; }
  int64_t LoadTime() const { return loadTime_; }
  int64_t OpenTime() const { return openTime_; }
  const std::string& ErrorText() const { return errorText_; }

  // Filled by the plugin's Load; fields are read afresh at each use.
  const lm::core::PluginInfo& info() const { return info_; }
  uint32_t moduleAddress() const { return info_.moduleAddress; }
  uint32_t pluginId() const { return lm::core::PluginIdOf(info_.moduleAddress); }
  // Filename up to its first '.', or all of it.
  const std::string& shortName() const { return shortName_; }
  // The entry point DeliverEvent would call for an event of `type` (an
  // entry:: name of plugins/running_call.h), or null when it would call none.
  const char* eventEntry(uint32_t type) const;
  // The same for DeliverIpcResult.
  const char* ipcEntry() const;
  // Whether a search request is handed to this plugin: OnSearch, or Read
  // with asyncReader and a `provides` bit in a word that carries one.
  bool answersSearches() const;
  bool hasHandle() const { return handle_.load(std::memory_order_acquire) != nullptr; }
  // True once no new call into the library can start (unloading or gone).
  bool released() const { return guard_.closed(); }

 private:
  explicit Plugin(const std::string& path);

  // Thread bodies; the entry point is the one known when the thread started.
  void runWorker(lm::core::IoctlFn ioctl);
  void runReader(lm::core::ReadFn read);
  void forgetOpenEntries();
  bool deliverEvent(const lm::core::EventParms& event);

  // Constant after Load.
  const std::string filename_;
  const std::string shortName_;  // its text is named by running-call records
  int32_t loadCode_ = 0;
  int64_t loadTime_ = 0;

  // Main thread only.
  int32_t openCode_ = 0;
  int64_t openTime_ = 0;
  std::string errorText_;
  std::thread worker_;
  std::thread reader_;
  bool workerStarted_ = false;
  bool readerStarted_ = false;

  // Written by the plugin's Load; read without a lock afterwards.
  lm::core::PluginInfo info_;

  // The library handle and entry points are read by every calling thread
  // and cleared by Close (some) and ReleaseLibrary (all) on the main thread.
  // Stores are release, loads acquire; the guard, not these atomics, keeps
  // the library mapped during a call.
  std::atomic<void*> handle_{nullptr};
  std::atomic<lm::core::LoadFn> load_{nullptr};
  std::atomic<lm::core::UnloadFn> unload_{nullptr};
  std::atomic<lm::core::OpenFn> open_{nullptr};
  std::atomic<lm::core::CloseFn> close_{nullptr};
  std::atomic<lm::core::OnIpcResultFn> onIpcResult_{nullptr};
  std::atomic<lm::core::OnEventFn> onEvent_{nullptr};
  std::atomic<lm::core::OnSearchFn> onSearch_{nullptr};
  std::atomic<lm::core::ReadFn> read_{nullptr};
  std::atomic<lm::core::WriteFn> write_{nullptr};
  std::atomic<lm::core::IoctlFn> ioctl_{nullptr};

  CallGuard guard_;
};

}  // namespace dvr

#endif  // DVR_PLUGINS_PLUGIN_H_
