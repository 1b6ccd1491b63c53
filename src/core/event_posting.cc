// The post path: every event enters through DvrCore::postEvent, on the
// poster's thread. Core services consume some types at once; the rest are
// copied into a payload block and queued for the dispatcher.

#include <thread>

#include "core/dvr_core.h"
#include "crypto/crypto_request.h"
#include "events/payload_block.h"
#include "log/status_counters.h"

namespace dvr {

using namespace lm::core;

int32_t PostEvent(EventParms* record) {
  if (record->data == nullptr) record->dataLen = 0;
  return g_core->postEvent(*record);
}

int32_t DvrCore::postEvent(EventParms& record) {
  switch (record.type & ~TypeModifier) {
    case LogType:
      if ((record.flags & QueryFlag) != 0) return logThreshold(PluginIdOf(record.source));
      if (!logger_.accept(record)) return stopping() ? 1 : 0;
      break;
    case DecrefType:
      releaseReference(record);
      return 0;
    case CancelType:
      if ((record.flags & QueryFlag) != 0) return search_.isCancelled(record.target) ? 1 : 0;
      search_.cancel(record.target);
      return 0;
    case IpcType:
      return sendIpc(record);
    case CryptoType:
      return onCryptoEvent(record);
    default:
      break;
  }
  if (!stopping()) {
    if (searchRequest(record)) return 0;
    if ((record.flags & LiveFlag) != 0 && (record.type == VideoType || record.type == AudioType) &&
        throttlingActive_.load(std::memory_order_relaxed)) {
      StatusCounters& c = statusCounters();
      StatusCounters::bump(record.type == VideoType ? c.throttledVideo : c.throttledAudio);
      return 5;
    }
    const Queued queued = enqueue(record);
    if (queued != Queued::Stopping) return queued == Queued::Yes ? 0 : 1;
  }
  // Shut-down: the queue takes nothing more, so live log records go to the
  // logging plugin at once.
  if ((record.type & ~TypeModifier) == LogType && (record.flags & LiveFlag) != 0) {
    deliverToLoggingPlugin(record);
  }
  return 1;
}

int32_t DvrCore::queueEvent(EventParms& record) { return enqueue(record) == Queued::Yes ? 0 : 1; }

DvrCore::Queued DvrCore::enqueue(EventParms& record) {
  void* payload = nullptr;
  if (record.dataLen != 0) payload = allocateBlock(record.data, record.dataLen);
  EventParms copy = record;
  copy.data = payload;
  if (payload == nullptr) copy.dataLen = 0;
  const bool fromModule = record.source == CoreAddress || PluginIdOf(record.source) != 0;
  if (fromModule && record.target != 0 && !search_.admitResult(copy, payload)) {
    discardBlock(payload);
    return Queued::Dropped;
  }
  addQueueRef(payload);
  bool behind = false;
  if (!queue_.push(copy, stop_, &behind)) {
    releaseQueueRef(payload);
    return Queued::Stopping;
  }
  // Posters that outrun the dispatcher (several of them on few cores) give
  // it the processor for a moment: a queue that keeps growing holds ever more
  // memory, and every new block is memory not yet touched.
  if (behind) std::this_thread::yield();
  return Queued::Yes;
}

void DvrCore::deliverToLoggingPlugin(const EventParms& record) {
  const std::shared_ptr<Plugin> logging = plugins_.loggingPlugin();
  if (!logging) return;
  // The same reference protocol as a delivery by the dispatcher: the plugin
  // gets a block of its own that it may keep.
  EventParms copy = record;
  copy.data = record.dataLen != 0 ? allocateBlock(record.data, record.dataLen) : nullptr;
  if (copy.data == nullptr) copy.dataLen = 0;
  const uint32_t slot = logging->pluginId();
  addRef(copy.data, 0);
  addHolderRef(copy.data, slot);
  if (!logging->DeliverEvent(copy)) releaseHolderRef(copy.data, slot);
  release(copy.data, 0);
}

void DvrCore::releaseReference(const EventParms& record) {
  const uint32_t slot = PluginIdOf(record.source);
  // Only a reference the module holds on that very block is given back: a
  // second decref, or one for a block the module never kept, would free a
  // block that others still use.
  if (releaseHolderRef(record.data, slot)) return;
  if (warnedOfDecref_[slot].exchange(true, std::memory_order_relaxed)) return;
  logMessage(Warning, "Plugin {:02x}:{} gave back a payload it does not hold; ignored", slot,
             logger_.moduleName(slot, "unknown"));
}

int32_t DvrCore::sendIpc(const EventParms& record) { return ipc_.send(record.data, record.dataLen); }

int32_t DvrCore::onCryptoEvent(EventParms& record) {
  return serveCryptoRequest(record, machineIdentity_);
}

bool DvrCore::searchRequest(const EventParms& record) {
  if (record.source == CoreAddress || PluginIdOf(record.source) != 0 || record.target == 0) {
    return false;
  }
  const auto list = plugins_.snapshot();
  return search_.searchRequest(record, *list);
}

int32_t DvrCore::logThreshold(uint32_t pluginId) const { return logger_.logThreshold(pluginId); }

int32_t DvrCore::postLog(int32_t level, size_t length, const char* text) {
  if (length == 0) return 0;
  EventParms record = MakeEvent(LogType, LiveFlag | TextFlag, CoreAddress);
  record.setLevel(level);
  record.data = const_cast<char*>(text);
  record.dataLen = static_cast<uint32_t>(length);
  return postEvent(record);
}

}  // namespace dvr
