// GCC 12 warns that the thread sanitizer does not model the standalone fence
// in Asio's handler posting; Asio pairs it with its own mutex operations.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "ipc/ipc_channel.h"

#include <sys/socket.h>

#include <algorithm>
#include <new>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include "log/log.h"
#include "log/status_counters.h"

namespace dvr {

namespace {
constexpr uint32_t kMaxRecord = lm::core::IpcMaxPacket;  // bytes per socket send
}  // namespace

IpcChannel::IpcChannel(boost::asio::io_context& io, Callbacks callbacks)
    : io_(io), callbacks_(std::move(callbacks)), socket_(io) {}

IpcChannel::~IpcChannel() { close(); }

bool IpcChannel::adopt(int fd, boost::system::error_code* why) {
  boost::system::error_code ec;
  socket_.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), fd, ec);
  if (why != nullptr) *why = ec;
  if (ec) return false;
  // Sends on the I/O thread must never block it.
  socket_.non_blocking(true, ec);
  open_.store(true, std::memory_order_release);
  return true;
}

void IpcChannel::close() {
  open_.store(false, std::memory_order_release);
  boost::system::error_code ignored;
  socket_.close(ignored);
  sendQueue_.clear();
  headSent_ = 0;
  std::lock_guard<std::mutex> hold(incomingMutex_);
  incoming_.clear();
}

std::string IpcChannel::supervisorFilename() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  return supervisorFilename_;
}

std::string IpcChannel::supervisorVersion() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  return supervisorVersion_;
}

// ---------------------------------------------------------------------------
// Receive

void IpcChannel::receiveIpc() {
  socket_.async_receive(boost::asio::buffer(framer_.space(), framer_.room()), receiveFlags_,
                        [this](const boost::system::error_code& ec, std::size_t count) {
                          onIpcReceived(ec, count);
                        });
}

void IpcChannel::onIpcReceived(const boost::system::error_code& ec, std::size_t count) {
  if (ec || count == 0) {
    disconnect();
    return;
  }
  framer_.received(
      static_cast<uint32_t>(count),
      [this](const uint8_t* packet, uint32_t length) { handlePacket(packet, length); },
      [](uint32_t) { logMessage(Warning, "bad ipc packet length"); });
  // A record longer than the room was cut by the socket: its tail is gone,
  // so the incomplete packet it started can never be completed correctly.
  // Packets that arrived whole were handed on above; drop the rest so that
  // the next record is read from a packet start.
  if ((receiveFlags_ & MSG_TRUNC) != 0) {
    logMessage(Warning, "ipc record truncated, {} buffered bytes discarded", framer_.fill());
    framer_.discard();
  }
  receiveIpc();
}

void IpcChannel::handlePacket(const uint8_t* packet, uint32_t length) {
  const IpcPacketHead head = readIpcHead(packet);
  if (head.type == lm::core::IpcStartup) {
    applyStartup(packet + IpcFramer::kHeaderSize, length - IpcFramer::kHeaderSize);
    return;
  }
  if (head.type == lm::core::IpcStop) {
    callbacks_.requestStop();
    return;
  }
  const int32_t pluginId = ipcAddressee(head.route);
  if (pluginId < 0) return;
  if (callbacks_.route(static_cast<uint32_t>(pluginId), packet, length)) {
    StatusCounters::bump(statusCounters().ipcRouted);
    StatusCounters::bump(statusCounters().ipcRoutedBytes, length);
  }
}

void IpcChannel::applyStartup(const uint8_t* payload, uint32_t length) {
  const SupervisorInfo info = interpretStartup(splitStartupPayload(payload, length));
  if (info.setBackground && !background_.exchange(true, std::memory_order_acq_rel) &&
      callbacks_.backgroundSet) {
    callbacks_.backgroundSet();
  }
  std::lock_guard<std::mutex> lock(textMutex_);
  if (info.setVersion) supervisorVersion_.assign(info.version);
  if (info.setFilename) supervisorFilename_.assign(info.filename);
}

void IpcChannel::disconnect() {
  logMessage(Critical, "lumetrad ipc pipe disconnected");
  if (socket_.is_open()) {
    open_.store(false, std::memory_order_release);
    boost::system::error_code ec;
    socket_.close(ec);  // the descriptor is released even when this fails
    if (ec) logMessage(Warning, "closing the ipc pipe failed: {}", ec.message());
  }
  callbacks_.requestStop();
}

// ---------------------------------------------------------------------------
// Transmit

int32_t IpcChannel::send(const void* data, uint32_t len) {
  if (!open_.load(std::memory_order_acquire)) return 1;
  Entry entry;
  entry.length = data == nullptr ? 0 : len;
  entry.data.reset(new (std::nothrow) uint8_t[entry.length]);
  if (!entry.data) return 1;  // no memory for the copy: refused, never thrown at a plugin
  if (entry.length > 0) std::memcpy(entry.data.get(), data, entry.length);
  bool schedule;
  {
    // Handed over in posting order; one queueing step on the I/O thread takes
    // every entry that arrived before it runs, so a burst costs one wake-up.
    std::lock_guard<std::mutex> hold(incomingMutex_);
    incoming_.push_back(std::move(entry));
    schedule = !drainPosted_;
    drainPosted_ = true;
  }
  if (schedule) boost::asio::post(io_, [this] { takeIncoming(); });
  StatusCounters::bump(statusCounters().ipcSent);
  return 0;
}

void IpcChannel::takeIncoming() {
  std::vector<Entry> batch;
  {
    std::lock_guard<std::mutex> hold(incomingMutex_);
    batch.swap(incoming_);
    drainPosted_ = false;
  }
  for (Entry& e : batch) enqueue(std::move(e));
}

void IpcChannel::enqueue(Entry entry) {
  sendQueue_.push_back(std::move(entry));
  if (sendQueue_.size() == 1) writeIpcHead();
}

void IpcChannel::writeIpcHead() {
  // Empty payloads complete at once; a loop rather than recursion keeps a
  // long run of them off the stack.
  while (!sendQueue_.empty() && socket_.is_open()) {
    if (sendQueue_.front().length > 0) {
      headSent_ = 0;
      writeChunk();
      return;
    }
    sendQueue_.pop_front();
  }
}

// Sends what the socket takes now without waiting; when it would block, the
// rest goes once the socket is writable again. One write is outstanding at a
// time and entries leave in queue order.
void IpcChannel::writeChunk() {
  while (!sendQueue_.empty() && socket_.is_open()) {
    const Entry& head = sendQueue_.front();
    const uint32_t chunk = std::min(head.length - headSent_, kMaxRecord);
    boost::system::error_code ec;
    const std::size_t count =
        socket_.send(boost::asio::buffer(head.data.get() + headSent_, chunk), MSG_NOSIGNAL, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      socket_.async_wait(Socket::wait_write, [this](const boost::system::error_code& e) {
        if (sendQueue_.empty()) return;  // closed and freed meanwhile
        if (e) {
          sendQueue_.pop_front();
          writeIpcHead();
          return;
        }
        writeChunk();
      });
      return;
    }
    if (!ec && count > 0) {
      headSent_ += static_cast<uint32_t>(count);
      if (headSent_ < head.length) continue;
    }
    // Done, failed or cut short: the entry goes either way, errors unreported
    // (a lost channel is noticed by the receive side).
    sendQueue_.pop_front();
    while (!sendQueue_.empty() && sendQueue_.front().length == 0) sendQueue_.pop_front();
    headSent_ = 0;
  }
}

}  // namespace dvr
