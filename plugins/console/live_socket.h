// A live viewer's WebSocket (GET /api/live/{n} with an upgrade): the
// connection of a session that asked for it, taken over after the console
// checked who asks, the Origin, the stream and the viewers' limit. It
// sends the stream's messages as LiveHub queues them for the viewer: JSON
// texts (init, state, skip, error) and binary MP4 segments.
//
// Bounds: a write that makes no progress for kStuckWrite ends the
// connection; a binary message from the client, or more than a few
// messages a second, closes it with 1008, a text over 1 KiB with 1009.
//
// All of Beast's WebSocket code is in live_socket.cc, over the console's
// type-erased stream (console_stream.h): compiled once.
//
// Thread safety: the server's thread.

#ifndef DVR_SAMPLES_ADMIN_LIVE_SOCKET_H_
#define DVR_SAMPLES_ADMIN_LIVE_SOCKET_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "request_route.h"

namespace admin {

class ConsoleStream;
class LiveHub;

// Whether `req` asks for a WebSocket upgrade.
bool isWebSocketUpgrade(const Request& req);

// Upgrades the connection and serves hub stream `streamNumber` of `hub` on
// it (LiveHub::key(): a camera's main stream or its live sub-stream).
// `owner` keeps `stream` alive and is let go when the socket ends; `ended`
// is called then too.
void startLiveSocket(std::shared_ptr<void> owner, ConsoleStream& stream, const Request& req, LiveHub& hub,
                     uint32_t streamNumber, std::function<void()> ended);

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_LIVE_SOCKET_H_
