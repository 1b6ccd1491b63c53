// The delivery operations of Plugin and the bodies of its worker and reader
// threads.

#include <cstddef>
#include <cstring>

#include "plugins/plugin.h"
#include "plugins/running_call.h"

namespace dvr {
namespace {

using namespace lm::core;

// Zeroing first matters for the out records: `result` starts at 0, so a plugin that leaves the
// record untouched counts as not keeping the payload. `data` is only borrowed for the call.
IoctlParms makeIoctl(uint32_t code, uint32_t dataLen, const void* data) {
  IoctlParms p{};
  p.size = sizeof(IoctlParms);
  p.version = 1;
  p.code = code;
  p.dataLen = dataLen;
  p.data = data;
  return p;
}

// The reader thread and the searches both use mode 1; a search differs by carrying the request's
// data and target, where the reader passes null and zeros.
ReadParms makeRead(uint32_t dataLen, const void* data, uint32_t target) {
  ReadParms p{};
  p.size = sizeof(ReadParms);
  p.version = 1;
  p.mode = 1;
  p.dataLen = dataLen;
  p.data = data;
  p.target = target;
  return p;
}

}  // namespace

// The scope lives until deliverEvent returns, so an Unload on another thread waits for this
// delivery.
bool Plugin::DeliverEvent(const EventParms& event) {
  CallGuard::Scope call(guard_);
  if (!call) return false;
  return deliverEvent(event);
}

bool Plugin::DeliverEventOnUnloadingThread(const EventParms& event) {
  // This only tests the guard and does not hold it, so the answer stays true during the call only
  // because the calling thread is the one that would close it.
  if (guard_.closed()) return false;
  return deliverEvent(event);
}

bool Plugin::deliverEvent(const EventParms& event) {
  // Loaded once into a local: Close may clear the member at any moment, and a second load after
  // the test could give null.
  if (const OnEventFn onEvent = onEvent_.load(std::memory_order_acquire)) {
    RunningCall::Scope running(shortName_.c_str(), entry::kOnEvent, RunningCall::kEvent, event.type);
    return onEvent(&event) != 0;
  }
  // Config events end in this branch. Without IOCTL they are dropped and not offered to Write,
  // even when acceptsWrite is set.
  if (event.type == ConfigType) {
    const IoctlFn ioctl = ioctl_.load(std::memory_order_acquire);
    if (ioctl == nullptr) return false;
    const IoctlParms in = makeIoctl(IoctlConfigEvent, event.dataLen, event.data);
    IoctlParms out = makeIoctl(IoctlConfigEvent, 0, nullptr);
    RunningCall::Scope running(shortName_.c_str(), entry::kIoctlConfig, RunningCall::kEvent,
                               event.type);
    ioctl(&in, &out);
    return out.result != 0;
  }
  const WriteFn write = write_.load(std::memory_order_acquire);
  if (write == nullptr || info_.acceptsWrite == 0) return false;
  const WriteParms in = MakeWriteParms(event);
  WriteResult out{};
  out.size = sizeof(WriteResult);
  out.version = 1;
  RunningCall::Scope running(shortName_.c_str(), entry::kWrite, RunningCall::kEvent, event.type);
  write(&in, &out);
  return out.result != 0;
}

// Must keep the order of the choices in deliverEvent, or reports would name the wrong entry point.
// With IOCTL and Write exported, acceptsWrite 1 and no OnEvent, type 256 gives kIoctlConfig and
// type 257 gives kWrite.
const char* Plugin::eventEntry(uint32_t type) const {
  if (onEvent_.load(std::memory_order_acquire) != nullptr) return entry::kOnEvent;
  if (type == ConfigType) {
    return ioctl_.load(std::memory_order_acquire) != nullptr ? entry::kIoctlConfig : nullptr;
  }
  const bool writes = write_.load(std::memory_order_acquire) != nullptr && info_.acceptsWrite != 0;
  return writes ? entry::kWrite : nullptr;
}

// Mirrors the choice in DeliverIpcResult; change the two together.
const char* Plugin::ipcEntry() const {
  if (onIpcResult_.load(std::memory_order_acquire) != nullptr) return entry::kOnIpcResult;
  return ioctl_.load(std::memory_order_acquire) != nullptr ? entry::kIoctlIpc : nullptr;
}

void Plugin::DeliverSearch(const EventParms& request) {
  // Search threads are the core's, like the worker and reader: the crash
  // report of a stack overflow needs a stack of its own.
  const SignalStack signalStack;
  CallGuard::Scope call(guard_);
  if (!call) return;
  if (const OnSearchFn onSearch = onSearch_.load(std::memory_order_acquire)) {
    RunningCall::Scope running(shortName_.c_str(), entry::kOnSearch, RunningCall::kSearch,
                               request.type);
    onSearch(&request);
    return;
  }
  // Read gets the request's data and target but not its type, which goes only into the
  // running-call record. There is no out record, so nothing is returned through this call.
  const ReadFn read = read_.load(std::memory_order_acquire);
  if (read == nullptr || info_.asyncReader == 0) return;
  const ReadParms in = makeRead(request.dataLen, request.data, request.target);
  RunningCall::Scope running(shortName_.c_str(), entry::kRead, RunningCall::kSearch, request.type);
  read(&in, nullptr);
}

void Plugin::DeliverIpcResult(const void* packet, uint32_t length) {
  CallGuard::Scope call(guard_);
  if (!call) return;
  // The type serves only the running-call record. A packet shorter than IpcHeader is recorded as
  // type 0 and still delivered. memcpy is used because the packet need not be aligned for a direct
  // read.
  uint32_t packetType = 0;
  if (length >= sizeof(IpcHeader)) {
    std::memcpy(&packetType, static_cast<const uint8_t*>(packet) + offsetof(IpcHeader, type),
                sizeof packetType);
  }
  if (const OnIpcResultFn onIpcResult = onIpcResult_.load(std::memory_order_acquire)) {
    RunningCall::Scope running(shortName_.c_str(), entry::kOnIpcResult, RunningCall::kPacket,
                               packetType);
    onIpcResult(packet, length);
    return;
  }
  if (const IoctlFn ioctl = ioctl_.load(std::memory_order_acquire)) {
    const IoctlParms in = makeIoctl(IoctlIpcResult, length, packet);
    IoctlParms out = makeIoctl(IoctlIpcResult, 0, nullptr);
    RunningCall::Scope running(shortName_.c_str(), entry::kIoctlIpc, RunningCall::kPacket,
                               packetType);
    ioctl(&in, &out);
  }
}

// Can start the thread as soon as Load has succeeded, since ioctl_ is set there. The flag is never
// reset, which also keeps worker_ from being assigned while still joinable; that would terminate
// the process. The thread uses `this`, so Unload joins it before the object goes.
void Plugin::ProvideWorkerThreadIf() {
  const IoctlFn ioctl = ioctl_.load(std::memory_order_acquire);
  if (workerStarted_ || ioctl == nullptr || info_.provideWorker == 0) return;
  workerStarted_ = true;
  worker_ = std::thread([this, ioctl] { runWorker(ioctl); });
}

// Before Open, read_ is null and the call returns with readerStarted_ still false, so a later call
// can start the reader.
void Plugin::StartAsyncReaderIf() {
  const ReadFn read = read_.load(std::memory_order_acquire);
  if (readerStarted_ || read == nullptr || info_.asyncReader == 0) return;
  readerStarted_ = true;
  reader_ = std::thread([this, read] { runReader(read); });
}

void Plugin::runWorker(IoctlFn ioctl) {
  const SignalStack signalStack;
  // Entered on the new thread and held for the whole IOCTL call, which may last as long as the
  // plugin is loaded. If the guard is already closed, the plugin is not called.
  CallGuard::Scope call(guard_);
  if (!call) return;
  const IoctlParms in = makeIoctl(IoctlRunWorker, 0, nullptr);
  IoctlParms out = makeIoctl(IoctlRunWorker, 0, nullptr);
  RunningCall::Scope running(shortName_.c_str(), entry::kIoctlWorker);
  ioctl(&in, &out);
}

// Uses the pointer captured at the start, so Close clearing read_ does not disturb it; the library
// stays mapped because Unload joins this thread before releasing it.
void Plugin::runReader(ReadFn read) {
  const SignalStack signalStack;
  CallGuard::Scope call(guard_);
  if (!call) return;
  const ReadParms in = makeRead(0, nullptr, 0);
  RunningCall::Scope running(shortName_.c_str(), entry::kRead);
  read(&in, nullptr);
}

}  // namespace dvr
