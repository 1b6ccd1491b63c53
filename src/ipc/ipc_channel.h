// The supervisor channel: the local sequenced-packet socket to the
// supervising daemon, in both directions.
//
// Receive: packets from the supervisor are framed (ipc/ipc_framer.h); a
// start-up packet (IpcStartup) sets the supervisor texts and the background
// flag, a stop packet (IpcStop) requests the core's stop, every other packet
// is handed to the route callback with the addressee's plugin id. Losing the
// channel (receive error, end of stream, no descriptor at all) logs
// "lumetrad ipc pipe disconnected", closes the socket and requests the stop;
// no further receive is started.
//
// Transmit: payloads leave in posting order, in records of at most 65536
// bytes each. When nothing is waiting to be sent, send() writes a payload of
// one record itself, without blocking, under the lock that orders sends;
// anything else (a full socket, a longer payload, earlier payloads still
// waiting) is copied and written by the I/O thread, one write at a time.
//
// Threads: adopt() on the main thread before the I/O thread starts;
// receiveIpc() on the I/O thread, or before it runs; send(), isOpen(),
// background() and the supervisor text accessors on any thread; the rest of
// the state is the I/O thread's. Callbacks run on the I/O thread. The socket
// is closed only under the send lock, so a poster never writes to a
// descriptor number that has been closed (and maybe reused).
// The io_context must outlive the channel, and the channel is destroyed only
// when the I/O thread no longer runs the io_context.

#ifndef DVR_IPC_IPC_CHANNEL_H_
#define DVR_IPC_IPC_CHANNEL_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "ipc/ipc_framer.h"

namespace dvr {

// Marks `fd` close-on-exec when it is a socket, so that no process the core
// starts (the identity script, anything a plugin runs) inherits the
// supervisor channel: such a child could read or inject packets, and one that
// outlives the core would keep the supervisor from seeing the end of the
// stream. Other descriptors (a bad number, a console) are left alone. True
// when `fd` is a socket that is now close-on-exec.
bool closeSocketOnExec(int fd);

class IpcChannel {
 public:
  struct Callbacks {
    // The stop request (disconnection, IpcStop). Required.
    std::function<void()> requestStop;
    // Hands a routed packet (header included, valid during the call only) to
    // the first plugin with this plugin id that is not the core; true when
    // one took it. Required.
    std::function<bool(uint32_t pluginId, const uint8_t* packet, uint32_t length)> route;
    // Called once, when a start-up packet first sets the background flag.
    // Optional.
    std::function<void()> backgroundSet;
  };

  IpcChannel(boost::asio::io_context& io, Callbacks callbacks);
  ~IpcChannel();
  IpcChannel(const IpcChannel&) = delete;
  IpcChannel& operator=(const IpcChannel&) = delete;

  // Wraps `fd` (a connected local sequenced-packet socket), marks it
  // close-on-exec and registers it with the io_context. False, with the reason in `*why`, when that fails;
  // the descriptor then stays the caller's.
  bool adopt(int fd, boost::system::error_code* why = nullptr);

  // Starts the one receive; call once. Without a descriptor it completes at
  // once with an error and takes the disconnection path.
  void receiveIpc();

  // Sends `len` bytes to the supervisor: at once when nothing is waiting and
  // the socket takes them without blocking, else as a queued copy. 1 when
  // the channel has no descriptor (nothing copied or counted) or the copy
  // cannot be allocated, else 0 (ipc r counted). A null `data` sends an
  // empty payload (nothing is written). Write errors go unreported, as for
  // queued payloads: a lost channel is noticed by the receive side.
  int32_t send(const void* data, uint32_t len);

  // Closes the socket and frees every queued payload. I/O thread, or after
  // the I/O thread has stopped.
  void close();

  bool isOpen() const { return open_.load(std::memory_order_acquire); }
  bool background() const { return background_.load(std::memory_order_acquire); }
  std::string supervisorFilename() const;
  std::string supervisorVersion() const;

 private:
  using Socket = boost::asio::generic::seq_packet_protocol::socket;
  struct Entry {
    std::unique_ptr<uint8_t[]> data;
    uint32_t length = 0;
  };

  // Records read straight from the socket after an asynchronous receive
  // completes, before the next one is started.
  static constexpr int kReadsPerRound = 32;

  void onIpcReceived(const boost::system::error_code& ec, std::size_t count);
  void takeRecord(uint32_t count, bool truncated);
  void handlePacket(const uint8_t* packet, uint32_t length);
  void applyStartup(const uint8_t* payload, uint32_t length);
  void disconnect();
  void writeIpcHead();
  void writeChunk();
  void takeIncoming();
  void noteQueueEmpty();
  void closeSocket();

  // Constant after construction.
  boost::asio::io_context& io_;
  const Callbacks callbacks_;

  // Set by adopt(), cleared on the I/O thread just before the socket closes
  // (release); send() reads it (acquire) instead of touching the socket.
  std::atomic<bool> open_{false};
  // Set once by a start-up packet, never cleared; read by every logging thread.
  std::atomic<bool> background_{false};

  mutable std::mutex textMutex_;
  std::string supervisorFilename_;  // guarded by textMutex_
  std::string supervisorVersion_;   // guarded by textMutex_

  // I/O thread only.
  Socket socket_;
  boost::asio::socket_base::message_flags receiveFlags_ = 0;
  std::deque<Entry> sendQueue_;
  // The send lock: orders sends, and guards the entries on their way from
  // send() to the I/O thread.
  std::mutex incomingMutex_;
  std::vector<Entry> incoming_;  // guarded by incomingMutex_
  bool drainPosted_ = false;     // guarded by incomingMutex_: a queueing step is posted
  // Guarded by incomingMutex_: nothing is waiting to be sent (incoming_ and
  // sendQueue_ are empty, no write is outstanding), so a poster may write.
  bool idle_ = true;
  // Guarded by incomingMutex_: the socket's descriptor while it is open.
  int directFd_ = -1;
  uint32_t headSent_ = 0;  // bytes of the head entry written so far
  IpcFramer framer_;
};

}  // namespace dvr

#endif  // DVR_IPC_IPC_CHANNEL_H_
