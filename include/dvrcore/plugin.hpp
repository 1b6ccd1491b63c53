// C++ layer over the plugin interface of plugin_api.h.
//
// A plugin derives from dvrcore::Plugin, overrides the entry points it wants
// and names its class once with DVRCORE_PLUGIN (or DVRCORE_PROVIDER_PLUGIN for
// a plugin that answers searches):
//
//   class Counter : public dvrcore::Plugin {
//     int32_t onLoad(lm::core::PluginInfo& info) override {
//       info.moduleAddress = dvrcore::PluginAddress(0xa0);  // a third-party id
//       info.alarmSubscription = lm::core::receives;
//       return 0;
//     }
//     bool onEvent(const lm::core::EventParms& e) override {
//       if (dvrcore::isMemoryNotice(e)) return false;  // the core's, not a camera's
//       log(dvrcore::LogInfo, "alarm of " + std::to_string(e.dataLen) + " bytes");
//       return false;  // not kept
//     }
//   };
//   DVRCORE_PLUGIN(Counter)
//
// The macro exports the C entry points the core looks up: Load, Unload, Open,
// Close, OnEvent, OnIpcResult and IOCTL (worker thread), plus OnSearch for
// DVRCORE_PROVIDER_PLUGIN. The C header stays the contract: everything here
// is inline code over it, and a plugin may still export entry points of its
// own beside the macro's.
//
// Threads (the same contract as the C entry points):
//   onLoad, onOpen                      main thread, once each, in that order
//   onClose, onUnload                   main thread, once each, in that order
//                                       (on the core's watcher thread only when
//                                       another plugin's was stuck past the
//                                       shut-down limit)
//   onEvent                             dispatcher thread, per delivered event
//                                       (configuration documents included);
//                                       a logging plugin also gets log records
//                                       on the posting thread during shut-down
//   runWorker                           the plugin's worker thread, once, when
//                                       onLoad set info.provideWorker; must
//                                       return once closing() is true
//   onSearch                            a search thread of its own, per request
//   onIpcPacket                         the I/O thread, per supervisor packet
// They may run at the same time: state shared between them needs its own
// locking or atomics. The helpers (post, log, decref, ...) are safe from any
// thread from onLoad on until onUnload returns.
//
// Exceptions never cross into the core: an entry point that throws is logged
// at Error ("<entry> failed: <what>") and answers as a failure (Load and Open:
// -1; OnEvent: payload not kept; the others: 0). A constructor that throws
// fails Load the same way; the record then comes from the core's address.
//
// Log levels (LogDebug .. LogCritical) come from dvrcore/log_level.h.
//
// One instance per loaded library: Load creates it, Unload (or a failed Load)
// destroys it.

#ifndef DVRCORE_PLUGIN_HPP_
#define DVRCORE_PLUGIN_HPP_

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "dvrcore/log_level.h"
#include "dvrcore/plugin_api.h"

namespace dvrcore {

// Module address of a plugin id (1..255).
constexpr uint32_t PluginAddress(uint32_t pluginId) { return (pluginId & 0xFFu) << 16; }

// Plugin ids for plugins made outside the product (see plugin_api.h for the
// ids the product's own plugins hold). The core does not enforce the range.
constexpr uint32_t FirstThirdPartyPluginId = 0xa0;
constexpr uint32_t LastThirdPartyPluginId = 0xdf;

// True for the core's memory notice: a live alarm from CoreAddress whose
// payload is an XML document with a Memory element,
//   <?xml?><Nvrx><Memory ID="-2147483648" Throttling="1" Time=".." mseTime=".."/></Nvrx>
// Every plugin that receives live alarms gets one at start (when throttling
// is enabled) and one each time memory throttling starts or ends. It is not a
// camera alarm: a plugin that counts or stores alarms skips it.
inline bool isMemoryNotice(const lm::core::EventParms& e) {
  if ((e.type & ~lm::core::TypeModifier) != lm::core::AlarmType ||
      e.source != lm::core::CoreAddress || (e.flags & lm::core::StoredFlag) != 0 ||
      e.data == nullptr) {
    return false;
  }
  const std::string_view text(static_cast<const char*>(e.data), e.dataLen);
  const size_t at = text.find("<Memory");
  if (at == std::string_view::npos || at + 7 >= text.size()) return false;
  const char next = text[at + 7];
  return next == ' ' || next == '/' || next == '>' || next == '\t' || next == '\n';
}

class Plugin {
 public:
  Plugin() = default;
  virtual ~Plugin() = default;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // ---- Entry points (override what the plugin needs) ----------------------

  // Fill `info` (moduleAddress at least). 0 = loaded; anything else is the
  // load code, and the instance is destroyed without onUnload.
  virtual int32_t onLoad(lm::core::PluginInfo& info) = 0;
  // 0 = opened; anything else is the open code shown in the status document.
  virtual int32_t onOpen() { return 0; }
  // The worker thread (info.provideWorker): return once closing() is true.
  virtual void runWorker() {}
  virtual void onClose() {}
  virtual void onUnload() {}
  // A delivered event. True keeps the payload: give it back later with
  // decref(event.data). The record itself is valid during the call only.
  // A plugin that receives live alarms also gets the core's memory notices
  // (isMemoryNotice).
  virtual bool onEvent(const lm::core::EventParms& event) {
    (void)event;
    return false;
  }
  // A search request (DVRCORE_PROVIDER_PLUGIN): post results addressed to
  // request.target with postResult() until it answers nonzero.
  virtual void onSearch(const lm::core::EventParms& request) { (void)request; }
  // A supervisor packet routed to this plugin; valid during the call only.
  virtual void onIpcPacket(const lm::core::IpcHeader& header, const uint8_t* payload,
                           uint32_t payloadLen) {
    (void)header;
    (void)payload;
    (void)payloadLen;
  }

  // ---- Helpers: any thread ------------------------------------------------

  uint32_t address() const { return address_.load(std::memory_order_acquire); }
  const std::string& machineId() const { return machineId_; }

  // Posts a record as it is. Results as PostEvent; 1 before Load and after
  // Unload.
  int32_t post(lm::core::EventParms& event) const {
    const lm::core::PostEventFn fn = post_.load(std::memory_order_acquire);
    return fn == nullptr ? 1 : fn(&event);
  }

  // Posts an event of `type` with a copy of `data` (the core copies it before
  // returning). 0 accepted, 1 refused, 5 throttled.
  int32_t postEvent(uint32_t type, uint32_t flags, const void* data, uint32_t length,
                    uint32_t target = 0) const {
    lm::core::EventParms e = lm::core::MakeEvent(type, flags, address());
    e.target = target;
    e.data = const_cast<void*>(data);
    e.dataLen = data == nullptr ? 0 : length;
    return post(e);
  }

  // A log record at `level`.
  void log(int32_t level, std::string_view text) const {
    lm::core::EventParms e =
        lm::core::MakeEvent(lm::core::LogType, lm::core::LiveFlag | lm::core::TextFlag, address());
    e.setLevel(level);
    e.data = const_cast<char*>(text.data());
    e.dataLen = static_cast<uint32_t>(text.size());
    post(e);
  }

  // This module's log threshold (levels below it are dropped).
  int32_t logThreshold() const {
    lm::core::EventParms e =
        lm::core::MakeEvent(lm::core::LogType, lm::core::QueryFlag, address());
    return post(e);
  }

  // Gives back a payload kept by returning true from onEvent.
  void decref(const void* payload) const {
    lm::core::EventParms e = lm::core::MakeEvent(lm::core::DecrefType, 0, address());
    e.data = const_cast<void*>(payload);
    post(e);
  }

  // A packet to the supervisor: the 16-byte header (length filled in) and the
  // payload. 0 queued, 1 refused.
  int32_t sendIpc(uint32_t type, uint32_t extra, const void* payload, uint32_t payloadLen,
                  uint32_t route = 0) const {
    if (payloadLen > lm::core::IpcMaxPacket - sizeof(lm::core::IpcHeader)) return 1;
    std::string packet(sizeof(lm::core::IpcHeader) + payloadLen, '\0');
    const lm::core::IpcHeader h{static_cast<uint32_t>(packet.size()), route, type, extra};
    memcpy(&packet[0], &h, sizeof h);
    if (payloadLen > 0) memcpy(&packet[sizeof h], payload, payloadLen);
    return postEvent(lm::core::IpcType, 0, packet.data(), static_cast<uint32_t>(packet.size()));
  }

  // Starts a search: stored events of `type` come back to onEvent with
  // `target` == replyTo (this module's address with a search number in the
  // low 16 bits), flagged StoredFlag. `query` is what the providers read.
  int32_t search(uint32_t type, uint32_t replyTo, std::string_view query,
                 uint32_t flags = lm::core::LiveFlag) const {
    // Requests come from plugin id 0: the source is not this module.
    lm::core::EventParms e = lm::core::MakeEvent(type, flags, 0);
    e.target = replyTo;
    e.data = const_cast<char*>(query.data());
    e.dataLen = static_cast<uint32_t>(query.size());
    return post(e);
  }
  // Cancels the search answering to `replyTo`; cancelled() asks.
  void cancel(uint32_t replyTo) const {
    lm::core::EventParms e = lm::core::MakeEvent(lm::core::CancelType, 0, address());
    e.target = replyTo;
    post(e);
  }
  bool cancelled(uint32_t replyTo) const {
    lm::core::EventParms e =
        lm::core::MakeEvent(lm::core::CancelType, lm::core::QueryFlag, address());
    e.target = replyTo;
    return post(e) == 1;
  }

  // From onSearch: one stored result for `request`. Blocks until the previous
  // result of this search was released by everyone; nonzero = stop (the
  // search was cancelled or the core is stopping).
  int32_t postResult(const lm::core::EventParms& request, uint32_t type, uint32_t flags,
                     const void* data, uint32_t length) const {
    return postEvent(type, flags | lm::core::StoredFlag, data, length, request.target);
  }

  // Protects `contentLen` bytes of text in `buffer` (capacity `capacity`) in
  // place under the machine key, or restores a protected buffer. Results of
  // the core: 0 done (contentLen updated), n > 0 the buffer needs n bytes,
  // negative on a bad request.
  int32_t protect(void* buffer, uint32_t capacity, uint32_t& contentLen) const {
    return crypto(buffer, capacity, contentLen, lm::core::CryptoPlain);
  }
  int32_t unprotect(void* buffer, uint32_t capacity, uint32_t& contentLen) const {
    return crypto(buffer, capacity, contentLen, lm::core::CryptoProtected);
  }

  // ---- Lifecycle state for worker threads ---------------------------------

  // True once onOpen returned 0.
  bool opened() const { return opened_.load(std::memory_order_acquire); }
  // True once the close phase started (onClose is about to run).
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  // Waits until the plugin is open or closing, at most `limit`. True if open.
  bool waitForOpen(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> hold(stateMu_);
    stateCv_.wait_for(hold, limit, [this] { return opened() || closing(); });
    return opened() && !closing();
  }
  // Sleeps until closing or `limit` passes. True when closing.
  bool waitForClose(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> hold(stateMu_);
    stateCv_.wait_for(hold, limit, [this] { return closing(); });
    return closing();
  }

  // ---- Used by the exported entry points (not for plugin code) ------------

  void attach_(const lm::core::LoadParms& in) {
    if (in.machineId != nullptr) machineId_.assign(in.machineId, in.machineIdLength);
    post_.store(in.callback, std::memory_order_release);
  }
  void setAddress_(uint32_t address) { address_.store(address, std::memory_order_release); }
  void setState_(bool open, bool closing) {
    std::lock_guard<std::mutex> hold(stateMu_);
    opened_.store(open, std::memory_order_release);
    closing_.store(closing, std::memory_order_release);
    stateCv_.notify_all();
  }
  void detach_() { post_.store(nullptr, std::memory_order_release); }

  // Logs an exception that reached an entry point.
  void reportFailure_(const char* entry, const char* what) const {
    std::string text(entry);
    text += " failed: ";
    text += what;
    log(LogError, text);
  }
  // As reportFailure_, before there is an instance (its constructor threw).
  static void reportFailure_(lm::core::PostEventFn post, const char* entry, const char* what) {
    if (post == nullptr) return;
    std::string text(entry);
    text += " failed: ";
    text += what;
    lm::core::EventParms e = lm::core::MakeEvent(
        lm::core::LogType, lm::core::LiveFlag | lm::core::TextFlag, lm::core::CoreAddress);
    e.setLevel(LogError);
    e.data = &text[0];
    e.dataLen = static_cast<uint32_t>(text.size());
    post(&e);
  }

 private:
  int32_t crypto(void* buffer, uint32_t capacity, uint32_t& contentLen, uint32_t state) const {
    lm::core::EventParms e = lm::core::MakeEvent(lm::core::CryptoType, state, address());
    e.data = buffer;
    e.dataLen = buffer == nullptr ? 0 : capacity;
    e.setContentLen(contentLen);
    const int32_t r = post(e);
    if (r == 0) contentLen = e.contentLen();
    return r;
  }

  std::atomic<lm::core::PostEventFn> post_{nullptr};
  std::atomic<uint32_t> address_{lm::core::CoreAddress};
  std::string machineId_;  // set in Load, then read-only
  std::atomic<bool> opened_{false};
  std::atomic<bool> closing_{false};
  mutable std::mutex stateMu_;  // only for the waits on the state flags
  mutable std::condition_variable stateCv_;
};

namespace detail {

// 1 when T declares onSearch itself, 0 when it inherits Plugin's, -1 when
// that cannot be told (T declares it private).
template <typename T, typename = void>
struct OnSearchDeclared : std::integral_constant<int, -1> {};
template <typename T>
struct OnSearchDeclared<T, std::void_t<decltype(&T::onSearch)>>
    : std::integral_constant<int, std::is_same_v<decltype(&T::onSearch),
                                                 void (Plugin::*)(const lm::core::EventParms&)>
                                      ? 0
                                      : 1> {};

// Logs a failure; a failure to log (no memory) is dropped, never thrown.
inline void reportSafely(const Plugin* self, lm::core::PostEventFn post, const char* entry,
                         const char* what) noexcept {
  try {
    if (self != nullptr) {
      self->reportFailure_(entry, what);
    } else {
      Plugin::reportFailure_(post, entry, what);
    }
  } catch (...) {
  }
}

// Runs `body` and turns an exception into a logged failure and `failed`.
template <typename Body>
int32_t guarded(Plugin* self, const char* entry, int32_t failed, Body body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    reportSafely(self, nullptr, entry, e.what());
  } catch (...) {
    reportSafely(self, nullptr, entry, "unknown exception");
  }
  return failed;
}

// Creates the instance for Load; a constructor that throws is logged and
// gives null.
template <typename T>
Plugin* create(lm::core::PostEventFn post) noexcept {
  try {
    return new T();
  } catch (const std::exception& e) {
    reportSafely(nullptr, post, "Load", e.what());
  } catch (...) {
    reportSafely(nullptr, post, "Load", "unknown exception");
  }
  return nullptr;
}

// Sets the instance's address from PluginInfo when onLoad returns or throws,
// so that a failure record of onLoad carries the plugin's own address.
struct AddressOnExit {
  Plugin* self;
  const lm::core::PluginInfo* info;
  ~AddressOnExit() { self->setAddress_(info->moduleAddress); }
};

}  // namespace detail
}  // namespace dvrcore

#define DVRCORE_EXPORT_ extern "C" __attribute__((visibility("default")))

// Exports the C entry points for `Class`, a dvrcore::Plugin with a default
// constructor. Use once per plugin library.
#define DVRCORE_PLUGIN(Class)                                                                \
  static_assert(std::is_base_of_v<dvrcore::Plugin, Class>, #Class " derives from Plugin");  \
  static_assert(dvrcore::detail::OnSearchDeclared<Class>::value != 1,                                   \
                #Class " answers searches: name it with DVRCORE_PROVIDER_PLUGIN");            \
  DVRCORE_ENTRY_POINTS_(Class)

// As DVRCORE_PLUGIN, for a plugin that answers searches (overrides onSearch).
#define DVRCORE_PROVIDER_PLUGIN(Class)                                                       \
  static_assert(std::is_base_of_v<dvrcore::Plugin, Class>, #Class " derives from Plugin");  \
  static_assert(dvrcore::detail::OnSearchDeclared<Class>::value != 0, #Class " overrides onSearch");     \
  DVRCORE_ENTRY_POINTS_(Class)                                                               \
  DVRCORE_EXPORT_ int32_t OnSearch(const lm::core::EventParms* request) {                   \
    dvrcore::Plugin* self = dvrcore_instance_.load(std::memory_order_acquire);                                               \
    if (self == nullptr || request == nullptr) return 0;                                     \
    return dvrcore::detail::guarded(self, "OnSearch", 0, [&] {                               \
      self->onSearch(*request);                                                              \
      return 0;                                                                              \
    });                                                                                      \
  }

#define DVRCORE_ENTRY_POINTS_(Class)                                                         \
  static std::atomic<dvrcore::Plugin*> dvrcore_instance_{nullptr};                                       \
  DVRCORE_EXPORT_ int32_t Load(const lm::core::LoadParms* in, lm::core::PluginInfo* info) { \
    if (in == nullptr || info == nullptr) return -1;                                         \
    dvrcore::Plugin* self = dvrcore::detail::create<Class>(in->callback);                   \
    if (self == nullptr) return -1;                                                          \
    self->attach_(*in);                                                                      \
    const int32_t r = dvrcore::detail::guarded(self, "Load", -1, [&] {                       \
      const dvrcore::detail::AddressOnExit setAddress{self, info};                           \
      return self->onLoad(*info);                                                            \
    });                                                                                      \
    if (r != 0) {                                                                            \
      self->detach_();                                                                       \
      delete self;                                                                           \
      return r;                                                                              \
    }                                                                                        \
    dvrcore_instance_.store(self, std::memory_order_release);                                                                \
    return 0;                                                                                \
  }                                                                                          \
  DVRCORE_EXPORT_ int32_t Unload(const lm::core::ParmsHeader*, lm::core::ResultParms*) {    \
    dvrcore::Plugin* self = dvrcore_instance_.load(std::memory_order_acquire);                                               \
    if (self == nullptr) return 0;                                                           \
    dvrcore::detail::guarded(self, "Unload", 0, [&] {                                        \
      self->onUnload();                                                                      \
      return 0;                                                                              \
    });                                                                                      \
    self->detach_();                                                                         \
    dvrcore_instance_.store(nullptr, std::memory_order_release);                                                             \
    delete self;                                                                             \
    return 0;                                                                                \
  }                                                                                          \
  DVRCORE_EXPORT_ int32_t Open(const lm::core::OpenParms*, lm::core::OpenParms*) {          \
    dvrcore::Plugin* self = dvrcore_instance_.load(std::memory_order_acquire);                                               \
    if (self == nullptr) return -1;                                                          \
    const int32_t r = dvrcore::detail::guarded(self, "Open", -1, [&] { return self->onOpen(); }); \
    self->setState_(r == 0, false);                                                          \
    return r;                                                                                \
  }                                                                                          \
  DVRCORE_EXPORT_ int32_t Close(const lm::core::ResultParms*, lm::core::ResultParms*) {     \
    dvrcore::Plugin* self = dvrcore_instance_.load(std::memory_order_acquire);                                               \
    if (self == nullptr) return 0;                                                           \
    self->setState_(self->opened(), true);                                                   \
    return dvrcore::detail::guarded(self, "Close", 0, [&] {                                  \
      self->onClose();                                                                       \
      return 0;                                                                              \
    });                                                                                      \
  }                                                                                          \
  DVRCORE_EXPORT_ int32_t OnEvent(const lm::core::EventParms* event) {                      \
    dvrcore::Plugin* self = dvrcore_instance_.load(std::memory_order_acquire);                                               \
    if (self == nullptr || event == nullptr) return 0;                                       \
    return dvrcore::detail::guarded(self, "OnEvent", 0,                                      \
                                    [&] { return self->onEvent(*event) ? 1 : 0; });          \
  }                                                                                          \
  DVRCORE_EXPORT_ int32_t OnIpcResult(const void* packet, uint32_t length) {                \
    dvrcore::Plugin* self = dvrcore_instance_.load(std::memory_order_acquire);                                               \
    if (self == nullptr || packet == nullptr || length < sizeof(lm::core::IpcHeader)) return 0; \
    return dvrcore::detail::guarded(self, "OnIpcResult", 0, [&] {                            \
      lm::core::IpcHeader h;                                                                 \
      memcpy(&h, packet, sizeof h);                                                          \
      self->onIpcPacket(h, static_cast<const uint8_t*>(packet) + sizeof h,                   \
                        length - static_cast<uint32_t>(sizeof h));                           \
      return 0;                                                                              \
    });                                                                                      \
  }                                                                                          \
  DVRCORE_EXPORT_ int32_t IOCTL(const lm::core::IoctlParms* in, lm::core::IoctlParms*) {    \
    dvrcore::Plugin* self = dvrcore_instance_.load(std::memory_order_acquire);                                               \
    if (self == nullptr || in == nullptr || in->code != lm::core::IoctlRunWorker) return 0;  \
    return dvrcore::detail::guarded(self, "worker", 0, [&] {                                 \
      self->runWorker();                                                                     \
      return 0;                                                                              \
    });                                                                                      \
  }

#endif  // DVRCORE_PLUGIN_HPP_
