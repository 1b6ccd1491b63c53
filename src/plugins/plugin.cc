/*
 * Takes a plugin through dlopen, Load, Open, Close, Unload and dlclose. Entry points found with
 * dlsym are published in atomics that the delivery threads read, and a null one means there is
 * nothing to call. Close clears the ones that Open found; ReleaseLibrary clears the rest, lets
 * running calls drain through the guard and only then closes the handle. A failed step does not
 * throw but leaves a code and a text in the object. Plugin code is entered under a
 * RunningCall::Scope naming the plugin and the entry point.
 */
#include "plugins/plugin.h"

#include <dlfcn.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "plugins/running_call.h"

namespace dvr {
namespace {

using namespace lm::core;

// Gives null for a symbol the library does not export, which is how callers learn that an entry
// point is absent.
template <typename Fn>
Fn lookUp(void* handle, const char* name) {
  if (handle == nullptr) return nullptr;  // dlsym(nullptr) would search globally
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string lastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// shortName_ is computed from filename_, so filename_ must stay declared first in the class.
// "/x/tp_crash.v2.so" gives "tp_crash.v2.so" and "tp_crash"; without a dot, find returns npos and
// substr keeps the whole name.
Plugin::Plugin(const std::string& path)
    : filename_(lastComponent(path)), shortName_(filename_.substr(0, filename_.find('.'))), info_{} {
  info_.size = sizeof(PluginInfo);
  info_.version = PluginInfoVersion;
}

// Close has to come first: Unload ends in ReleaseLibrary, which forgets close_, and the plugin
// would then be unloaded without its Close call.
Plugin::~Plugin() {
  Close();
  Unload();
}

std::shared_ptr<Plugin> Plugin::Load(const std::string& path, PostEventFn callback,
                                     const std::string& machineIdentity) {
  std::shared_ptr<Plugin> p(new Plugin(path));
  void* handle = nullptr;
  {
    // dlopen runs the library's static initialisers, which are already plugin code, so it gets a
    // running-call record too.
    RunningCall::Scope running(p->shortName_.c_str(), entry::kDlopen);
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr) {
    const char* error = dlerror();
    p->loadCode_ = kCannotOpenLibrary;
    p->errorText_ = error != nullptr ? error : "unknown";
    return p;
  }
  // Stored before the lookups because ReleaseLibrary takes the handle from here; the failure paths
  // below rely on it to close the library.
  p->handle_.store(handle, std::memory_order_release);

  const LoadFn load = lookUp<LoadFn>(handle, "Load");
  const UnloadFn unload = lookUp<UnloadFn>(handle, "Unload");
  if (load == nullptr || unload == nullptr) {
    p->loadCode_ = kMissingLoadUnload;
    p->errorText_ = "missing Load()/Unload()";
    p->ReleaseLibrary();
    return p;
  }
  p->load_.store(load, std::memory_order_release);
  p->unload_.store(unload, std::memory_order_release);

  LoadParms parms{};
  parms.size = sizeof(LoadParms);
  parms.version = LoadParmsVersion;
  parms.callback = callback;
  parms.machineId = machineIdentity.c_str();
  parms.machineIdLength = static_cast<uint32_t>(machineIdentity.size());
  const int64_t start = steadyNs();
  {
    RunningCall::Scope running(p->shortName_.c_str(), entry::kLoad);
    p->loadCode_ = load(&parms, &p->info_);
  }
  p->loadTime_ = steadyNs() - start;
  // A plugin that refuses to load does not get its Unload called: ReleaseLibrary clears unload_,
  // so the destructor finds nothing to call either.
  if (p->loadCode_ != 0) {
    p->errorText_ = fmt::format("load code {}", p->loadCode_);
    p->ReleaseLibrary();
    return p;
  }

  // Looked up here and not in Open, so IPC results and the worker thread can reach the plugin
  // before Open and still after Close.
  p->onIpcResult_.store(lookUp<OnIpcResultFn>(handle, "OnIpcResult"), std::memory_order_release);
  p->ioctl_.store(lookUp<IoctlFn>(handle, "IOCTL"), std::memory_order_release);
  return p;
}

void Plugin::Open() {
  if (open_.load(std::memory_order_acquire) != nullptr) return;
  // Null after a failed load; both lookups then give null and the outcome is kMissingOpenClose.
  void* handle = handle_.load(std::memory_order_acquire);
  const OpenFn open = lookUp<OpenFn>(handle, "Open");
  const CloseFn close = lookUp<CloseFn>(handle, "Close");
  open_.store(open, std::memory_order_release);
  close_.store(close, std::memory_order_release);
  if (open == nullptr || close == nullptr) {
    openCode_ = kMissingOpenClose;
    errorText_ = "missing Open()/Close()";
    return;
  }
  // Published before Open is called, so another thread may deliver to the plugin while its Open is
  // still running.
  onEvent_.store(lookUp<OnEventFn>(handle, "OnEvent"), std::memory_order_release);
  onSearch_.store(lookUp<OnSearchFn>(handle, "OnSearch"), std::memory_order_release);
  read_.store(lookUp<ReadFn>(handle, "Read"), std::memory_order_release);
  write_.store(lookUp<WriteFn>(handle, "Write"), std::memory_order_release);

  OpenParms in{};
  in.size = sizeof(OpenParms);
  in.version = 1;
  OpenParms out = in;
  {
    CallGuard::Scope call(guard_);
    if (!call) return;
    const int64_t start = steadyNs();
    RunningCall::Scope running(shortName_.c_str(), entry::kOpen);
    open(&in, &out);
    openTime_ = steadyNs() - start;
  }
  // The reader starts only after the plugin's Open has returned, and not at all on the early
  // returns above.
  StartAsyncReaderIf();
}

// Does not wait for deliveries: a thread that loaded an entry point earlier may still be inside it
// afterwards. The guard stays open and the library mapped until Unload.
void Plugin::Close() {
  if (const CloseFn close = close_.load(std::memory_order_acquire)) {
    ResultParms in{};
    in.size = sizeof(ResultParms);
    in.version = 1;
    ResultParms out = in;
    CallGuard::Scope call(guard_);
    RunningCall::Scope running(shortName_.c_str(), entry::kClose);
    if (call) close(&in, &out);
  }
  forgetOpenEntries();
}

void Plugin::forgetOpenEntries() {
  open_.store(nullptr, std::memory_order_release);
  close_.store(nullptr, std::memory_order_release);
  onEvent_.store(nullptr, std::memory_order_release);
  onSearch_.store(nullptr, std::memory_order_release);
  read_.store(nullptr, std::memory_order_release);
  write_.store(nullptr, std::memory_order_release);
}

void Plugin::Unload() {
  // Both threads stay inside the plugin for as long as its Read or IOCTL call lasts, so these
  // joins return only when the plugin lets those calls end. Joining before the guard closes also
  // lets a thread that has just started still make its call.
  if (reader_.joinable()) reader_.join();
  if (worker_.joinable()) worker_.join();
  // No call may run while the plugin tears itself down in Unload, and none
  // may start afterwards.
  guard_.closeAndWait();
  // The exchange takes the pointer out, so a second Unload, such as the destructor's, does not
  // call the plugin again. No guard scope is entered, as the guard is already closed.
  if (const UnloadFn unload = unload_.exchange(nullptr, std::memory_order_acq_rel)) {
    ParmsHeader in{};
    in.size = sizeof(ParmsHeader);
    in.version = 1;
    ResultParms out{};
    out.size = sizeof(ResultParms);
    out.version = 1;
    RunningCall::Scope running(shortName_.c_str(), entry::kUnload);
    unload(&in, &out);
  }
  ReleaseLibrary();
}

// The order matters: clearing the pointers stops later callers from finding an entry, closeAndWait
// drains those that had already loaded one, and only then may dlclose unmap the code. After a
// failed load this is the only place that closes the guard; after Unload it is closed already.
void Plugin::ReleaseLibrary() {
  forgetOpenEntries();
  load_.store(nullptr, std::memory_order_release);
  unload_.store(nullptr, std::memory_order_release);
  onIpcResult_.store(nullptr, std::memory_order_release);
  ioctl_.store(nullptr, std::memory_order_release);
  guard_.closeAndWait();
  if (void* handle = handle_.exchange(nullptr, std::memory_order_acq_rel)) dlclose(handle);
}


// Follows the same fallback as DeliverSearch, plus the `provides` test, which DeliverSearch does
// not make itself. One matching word among the six is enough. Both entry points are known only
// between Open and Close, so outside that span the answer is false.
bool Plugin::answersSearches() const {
  if (onSearch_.load(std::memory_order_acquire) != nullptr) return true;
  if (read_.load(std::memory_order_acquire) == nullptr || info_.asyncReader == 0) return false;
  const uint32_t words[] = {info_.videoSubscription, info_.audioSubscription,
                            info_.alarmSubscription, info_.logSubscription,
                            info_.posSubscription,   info_.analyticSubscription};
  for (uint32_t w : words) {
    if ((w & provides) != 0) return true;
  }
  return false;
}

}  // namespace dvr
