// The post path: every event enters through DvrCore::postEvent, on the
// poster's thread. Core services consume some types at once; the rest are
// copied into a payload block and queued for the dispatcher.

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
      if (!onLogEvent(record)) return stopping() ? 1 : 0;
      if (stopping()) return 1;  // handed to the logging plugin already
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
  if (stopping()) return 1;
  if (searchRequest(record)) return 0;
  if ((record.flags & LiveFlag) != 0 && (record.type == VideoType || record.type == AudioType) &&
      throttlingActive_.load(std::memory_order_relaxed)) {
    StatusCounters& c = statusCounters();
    StatusCounters::bump(record.type == VideoType ? c.throttledVideo : c.throttledAudio);
    return 5;
  }
  return queueEvent(record);
}

int32_t DvrCore::queueEvent(EventParms& record) {
  void* payload = nullptr;
  if (record.dataLen != 0) payload = allocateBlock(record.data, record.dataLen);
  EventParms copy = record;
  copy.data = payload;
  if (payload == nullptr) copy.dataLen = 0;
  const bool fromModule = record.source == CoreAddress || PluginIdOf(record.source) != 0;
  if (fromModule && record.target != 0 && !search_.admitResult(copy, payload)) {
    discardBlock(payload);
    return 1;
  }
  addRef(payload, 0);
  queue_.push(copy);
  return 0;
}

void DvrCore::releaseReference(const EventParms& record) {
  const uint32_t slot = PluginIdOf(record.source);
  // A module that holds no reference at all cannot give one back: such a
  // decref (a second one for the same payload, or a stray pointer) would
  // free a block that others still use, so it is ignored.
  if (record.data == nullptr || blockCounters().moduleRefs[slot].load() <= 0) return;
  release(record.data, slot);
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

bool DvrCore::onLogEvent(const EventParms& record) {
  if (!logger_.accept(record)) return false;
  if ((record.flags & LiveFlag) != 0 && stopping()) {
    if (const auto& logging = plugins_.loggingPlugin()) logging->DeliverEvent(record);
  }
  return true;
}

}  // namespace dvr
