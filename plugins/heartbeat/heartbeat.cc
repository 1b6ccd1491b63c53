// heartbeat: proves to the supervisor that the core's I/O thread, its queue
// and dispatcher, and a plugin all still run. The supervisor sends a ping
// packet (type kPingType, routed to plugin id 0x35, an 8-byte counter); the
// I/O thread hands it to onIpcPacket, which posts the counter to this plugin
// as a "watchdog" event (that type reaches only the module that posts it);
// when the dispatcher delivers it, onEvent posts the answer, an "ipc" event
// with the same header type, route and counter, which the I/O thread sends
// back. A core whose dispatcher or I/O thread is stuck answers nothing.
//
// O(1) per ping and no thread of its own. A packet that is not a ping (other
// type or size) is not answered, and the first one is logged; that flag is
// the only state, an atomic since the I/O thread sets it.

#include <atomic>
#include <cstring>

#include "dvrcore/plugin.hpp"

namespace {

using lm::core::EventParms;
using lm::core::IpcHeader;

constexpr uint32_t kPluginId = 0x35;
constexpr uint32_t kPingType = 0x100;
constexpr uint32_t kCounterSize = 8;

class Heartbeat : public dvrcore::Plugin {
  int32_t onLoad(lm::core::PluginInfo& info) override {
    info.moduleAddress = dvrcore::PluginAddress(kPluginId);
    return 0;
  }

  // I/O thread.
  void onIpcPacket(const IpcHeader& header, const uint8_t* payload, uint32_t payloadLen) override {
    if (header.type != kPingType || payloadLen != kCounterSize) {
      if (!warned_.exchange(true)) {
        log(dvrcore::LogWarning, "heartbeat: ignoring a packet of type " +
                                     std::to_string(header.type) + " with " +
                                     std::to_string(payloadLen) + " bytes (a ping is type " +
                                     std::to_string(kPingType) + " with 8)");
      }
      return;
    }
    // Refused (the core is stopping) or throttled: no answer, the next ping
    // tries again.
    postEvent(lm::core::WatchdogType, lm::core::LiveFlag, payload, kCounterSize);
  }

  // Dispatcher thread.
  bool onEvent(const EventParms& e) override {
    if ((e.type & ~lm::core::TypeModifier) != lm::core::WatchdogType ||
        !lm::core::SameModule(e.source, address()) || e.data == nullptr ||
        e.dataLen != kCounterSize) {
      return false;
    }
    sendIpc(kPingType, 0, e.data, kCounterSize, lm::core::IpcRouteTo(kPluginId));
    return false;
  }

  std::atomic<bool> warned_{false};
};

}  // namespace

DVRCORE_PLUGIN(Heartbeat)
