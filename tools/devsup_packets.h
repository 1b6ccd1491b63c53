// Packet helpers of the development supervisor: building the packets it
// sends, reading its command line and standard-input commands, and the one
// line it prints for each packet the core sends. The production supervisor
// (supervisor/) builds its packets with them too.
//
// Thread safety: plain functions without shared state; any thread.

#ifndef DVR_TOOLS_DEVSUP_PACKETS_H_
#define DVR_TOOLS_DEVSUP_PACKETS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devsup {

// Largest payload of one packet (65536 minus the 16-byte header).
constexpr uint32_t kMaxPayload = 65536 - 16;

// A packet: IpcHeader {16 + payload size, route, type, extra} + payload.
// REQUIRES: payload.size() <= kMaxPayload.
std::vector<uint8_t> makePacket(uint32_t type, uint32_t route, uint32_t extra,
                                std::string_view payload);

// The start-up packet: "name" NUL "version", plus NUL "Background:true".
std::vector<uint8_t> makeStartupPacket(std::string_view name, std::string_view version,
                                       bool background);

// The stop packet (no payload).
std::vector<uint8_t> makeStopPacket();

// A packet for one plugin, as given by --send ID:TEXT or a line "ID TEXT".
struct Outgoing {
  uint32_t pluginId = 0;
  std::string text;
};

// A plugin id: decimal or 0x-prefixed hex, 0..255.
std::optional<uint32_t> parsePluginId(std::string_view text);

// "ID:TEXT" (TEXT may be empty or hold further colons).
std::optional<Outgoing> parseSendOption(std::string_view arg);

// One line of standard input: "stop", "ID TEXT" (or "ID" alone), or blank.
struct Command {
  enum Kind { Blank, Stop, Send, Invalid } kind = Blank;
  Outgoing packet;
};
Command parseCommand(std::string_view line);

// One line for a packet: length, plugin id, route, type, extra and a short
// preview of the payload (text when printable, else hex).
std::string describePacket(const uint8_t* packet, uint32_t length);

}  // namespace devsup

#endif  // DVR_TOOLS_DEVSUP_PACKETS_H_
