// echo: a sample plugin that answers the supervisor. Every packet routed to
// its plugin id (0x20) comes back to the supervisor as an "ipc" event: the
// same header (route, type and extra kept, length adjusted) with "echo: "
// before the payload, cut to the 65536-byte packet limit. Each packet also
// yields an Info log record "echo: got N bytes".
//
// onIpcPacket runs on the core's I/O thread; the plugin keeps no state of its
// own, so nothing needs locking.

#include <string>

#include "dvrcore/plugin.hpp"

namespace {

using lm::core::IpcHeader;
using lm::core::IpcMaxPacket;

constexpr char kPrefix[] = "echo: ";
constexpr uint32_t kPrefixLen = sizeof kPrefix - 1;

class Echo : public dvrcore::Plugin {
  int32_t onLoad(lm::core::PluginInfo& info) override {
    info.moduleAddress = dvrcore::PluginAddress(0x20);
    return 0;
  }

  void onIpcPacket(const IpcHeader& header, const uint8_t* payload, uint32_t payloadLen) override {
    constexpr uint32_t kRoom = IpcMaxPacket - sizeof(IpcHeader) - kPrefixLen;
    std::string reply(kPrefix, kPrefixLen);
    reply.append(reinterpret_cast<const char*>(payload), payloadLen < kRoom ? payloadLen : kRoom);
    sendIpc(header.type, header.extra, reply.data(), static_cast<uint32_t>(reply.size()),
            header.route);
    log(dvrcore::LogInfo,
        "echo: got " + std::to_string(payloadLen + sizeof(IpcHeader)) + " bytes");
  }
};

}  // namespace

DVRCORE_PLUGIN(Echo)
