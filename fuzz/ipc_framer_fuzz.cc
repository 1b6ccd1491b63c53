// Supervisor packet framing: arbitrary bytes in arbitrary chunk sizes
// through IpcFramer, with start-up payload splitting on every type 7 packet.
//
// Input: byte 0 seeds the chunk sizes, the rest is the received stream.
// Checks: the receive room is never 0, every packet handed on lies within
// 16..65536 bytes and carries its own length, and when no bad length came up
// the packets do not depend on how the stream was cut.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ipc/ipc_framer.h"

namespace {

struct Run {
  std::vector<std::vector<uint8_t>> packets;
  bool badLength = false;
};

void checkStartup(const uint8_t* packet, uint32_t length) {
  const uint32_t payloadLen = length - dvr::IpcFramer::kHeaderSize;
  const dvr::StartupPieces p = dvr::splitStartupPayload(packet + dvr::IpcFramer::kHeaderSize, payloadLen);
  if (p.count > 3 || (payloadLen > 0) != (p.count > 0)) abort();
  size_t used = 0;
  for (uint32_t i = 0; i < p.count; ++i) {
    if (std::memchr(p.piece[i].data(), '\0', p.piece[i].size()) != nullptr) abort();
    used += p.piece[i].size() + 1;
  }
  if (used > payloadLen + 1) abort();
  const dvr::SupervisorInfo info = dvr::interpretStartup(p);
  if (info.setBackground && p.count < 3) abort();
}

Run feed(const uint8_t* data, size_t size, uint32_t seed) {
  Run run;
  auto framer = std::make_unique<dvr::IpcFramer>();
  size_t pos = 0;
  while (pos < size) {
    if (framer->room() == 0) abort();
    seed = seed * 1103515245u + 12345u;
    size_t chunk = seed == 0 ? size : 1 + (seed >> 16) % 97;
    if ((seed >> 8) % 5 == 0) chunk = 1 + (seed >> 12) % 70000;
    const size_t n = std::min({chunk, size - pos, size_t{framer->room()}});
    std::memcpy(framer->space(), data + pos, n);
    pos += n;
    framer->received(
        static_cast<uint32_t>(n),
        [&](const uint8_t* p, uint32_t len) {
          const dvr::IpcPacketHead h = dvr::readIpcHead(p);
          if (len < 16 || len > 65536 || h.length != len) abort();
          if (h.type == lm::core::IpcStartup) checkStartup(p, len);
          (void)dvr::ipcAddressee(h.route);
          run.packets.emplace_back(p, p + len);
        },
        [&](uint32_t len) {
          if (len >= 16 && len <= 65536) abort();
          run.badLength = true;
        });
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t seed = data[0];
  const Run a = feed(data + 1, size - 1, seed);
  const Run b = feed(data + 1, size - 1, seed ^ 0x5A5A5A5Au);
  if (!a.badLength && !b.badLength && a.packets != b.packets) abort();
  return 0;
}
