// Framing of the supervisor channel: the receive buffer with its fill count,
// the cutting of received bytes into packets, and the splitting of a start-up
// payload into its texts. No sockets and no logging here, so unit tests, the
// fuzzer and the development supervisor drive it directly.
//
// Received bytes are a byte stream: a receive may bring several packets or
// part of one. Each complete packet is handed on in place, always starting at
// the beginning of the (aligned) buffer, and only for the duration of the call;
// the rest of the buffer is then moved down.
//
// Thread safety: distinct objects safe, shared objects unsafe (the channel
// uses its framer on the I/O thread only).

#ifndef DVR_IPC_IPC_FRAMER_H_
#define DVR_IPC_IPC_FRAMER_H_

#include <cstdint>
#include <cstring>
#include <string_view>

#include "dvrcore/plugin_api.h"

namespace dvr {

// The first three header words of a packet (read without alignment needs).
struct IpcPacketHead {
  uint32_t length;
  uint32_t route;
  uint32_t type;
};

inline IpcPacketHead readIpcHead(const uint8_t* packet) {
  IpcPacketHead h;
  std::memcpy(&h.length, packet + 0, 4);
  std::memcpy(&h.route, packet + 4, 4);
  std::memcpy(&h.type, packet + 8, 4);
  return h;
}

// The addressee of a routed packet: bits 20..27 of `route`, or -1 when any of
// bits 28..31 is set (no plugin matches such a packet).
inline int32_t ipcAddressee(uint32_t route) {
  if ((route >> 28) != 0) return -1;
  return static_cast<int32_t>((route >> 20) & 0xFFu);
}

class IpcFramer {
 public:
  static constexpr uint32_t kHeaderSize = sizeof(lm::core::IpcHeader);
  static constexpr uint32_t kCapacity = lm::core::IpcMaxPacket;

  IpcFramer() = default;
  IpcFramer(const IpcFramer&) = delete;
  IpcFramer& operator=(const IpcFramer&) = delete;

  // Where the next receive writes, and how many bytes it may write. The room
  // is never 0: an incomplete packet is at most kCapacity bytes long and
  // starts at the beginning of the buffer.
  uint8_t* space() { return buffer_ + fill_; }
  uint32_t room() const { return kCapacity - fill_; }
  // Received bytes not yet consumed.
  uint32_t fill() const { return fill_; }
  // Drops every buffered byte; the next byte is taken as a packet start.
  void discard() { fill_ = 0; }

  // Accounts `count` bytes just written at space() and hands on every
  // complete packet, in order: onPacket(const uint8_t* packet, uint32_t length).
  // A header whose length lies outside 16..kCapacity is reported as soon as
  // its 16 bytes are present, onBadLength(uint32_t length), and every
  // buffered byte is discarded. REQUIRES: count <= room().
  template <typename OnPacket, typename OnBadLength>
  void received(uint32_t count, OnPacket&& onPacket, OnBadLength&& onBadLength) {
    fill_ += count;
    while (fill_ >= kHeaderSize) {
      const uint32_t length = readIpcHead(buffer_).length;
      if (length < kHeaderSize || length > kCapacity) {
        fill_ = 0;
        onBadLength(length);
        return;
      }
      if (length > fill_) return;
      onPacket(static_cast<const uint8_t*>(buffer_), length);
      fill_ -= length;
      if (fill_ > 0) std::memmove(buffer_, buffer_ + length, fill_);
    }
  }

 private:
  uint32_t fill_ = 0;
  alignas(8) uint8_t buffer_[kCapacity] = {};
};

// The texts of a start-up payload: a piece runs up to the next NUL byte or
// the end; one NUL after a piece is skipped; the split ends when no bytes
// remain. So "a\0\0b" is "a", "", "b"; "a\0" is the one piece "a"; an empty
// payload has no pieces. Only the first three pieces are kept.
struct StartupPieces {
  uint32_t count = 0;  // 0..3
  std::string_view piece[3];
};

StartupPieces splitStartupPayload(const uint8_t* payload, uint32_t length);

// What a start-up message sets: piece 1 is the supervisor file name, piece 2
// its version, a third piece of exactly "Background:true" the background flag.
struct SupervisorInfo {
  bool setFilename = false;
  bool setVersion = false;
  bool setBackground = false;
  std::string_view filename;
  std::string_view version;
};

SupervisorInfo interpretStartup(const StartupPieces& pieces);

}  // namespace dvr

#endif  // DVR_IPC_IPC_FRAMER_H_
