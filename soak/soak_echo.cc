// Soak echo: sends every supervisor packet routed to it back to the
// supervisor unchanged, as an "ipc" event; counts pings apart.
//
// Threads: onIpcPacket on the core's I/O thread; counters are atomics
// (relaxed: read in onUnload, once the core lets no call in any more).

#include <atomic>
#include <vector>

#include "dvrcore/plugin.hpp"
#include "soak_common.h"

namespace {

using namespace lm::core;

class Echo : public dvrcore::Plugin {
  int32_t onLoad(PluginInfo& info) override {
    info.moduleAddress = dvrcore::PluginAddress(SOAK_ID);
    return 0;
  }

  void onIpcPacket(const IpcHeader& header, const uint8_t* payload, uint32_t payloadLen) override {
    ++(header.type == soak::kPingType ? pings_ : packets_);
    bytes_ += header.length;
    if (header.length != sizeof header + payloadLen) ++badLength_;
    if (sendIpc(header.type, header.extra, payload, payloadLen, header.route) != 0) ++refused_;
  }

  void onUnload() override {
    soak::writeSummary(SOAK_NAME, {{"packets", packets_.load()},
                                   {"pings", pings_.load()},
                                   {"bytes", bytes_.load()},
                                   {"bad_length", badLength_.load()},
                                   {"refused", refused_.load()}});
  }

  std::atomic<uint64_t> packets_{0}, pings_{0}, bytes_{0}, badLength_{0}, refused_{0};
};

}  // namespace

DVRCORE_PLUGIN(Echo)
