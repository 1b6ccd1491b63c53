// GCC 12 warns that the thread sanitizer does not model the standalone fence
// in Asio's handler posting; Asio pairs it with its own mutex operations.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "ipc/ipc_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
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

bool closeSocketOnExec(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  const int flags = fcntl(fd, F_GETFD);
  return flags != -1 && ((flags & FD_CLOEXEC) != 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0);
}

IpcChannel::IpcChannel(boost::asio::io_context& io, Callbacks callbacks)
    : io_(io), callbacks_(std::move(callbacks)), socket_(io) {}

IpcChannel::~IpcChannel() { close(); }

bool IpcChannel::adopt(int fd, boost::system::error_code* why) {
  boost::system::error_code ec;
  socket_.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), fd, ec);
  if (why != nullptr) *why = ec;
  if (ec) return false;
  closeSocketOnExec(fd);
  // Sends on the I/O thread must never block it.
  socket_.non_blocking(true, ec);
  {
    std::lock_guard<std::mutex> hold(incomingMutex_);
    directFd_ = fd;
    idle_ = true;
  }
  open_.store(true, std::memory_order_release);
  return true;
}

void IpcChannel::close() {
  closeSocket();
  sendQueue_.clear();
  headSent_ = 0;
  std::lock_guard<std::mutex> hold(incomingMutex_);
  incoming_.clear();
}

// Under the send lock: once it is released no poster can still be writing
// to the descriptor, and none will start.
void IpcChannel::closeSocket() {
  std::lock_guard<std::mutex> hold(incomingMutex_);
  open_.store(false, std::memory_order_release);
  directFd_ = -1;
  idle_ = false;
  boost::system::error_code ec;
  socket_.close(ec);  // the descriptor is released even when this fails
  if (ec) logMessage(Warning, "closing the ipc pipe failed: {}", ec.message());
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
  takeRecord(static_cast<uint32_t>(count), (receiveFlags_ & MSG_TRUNC) != 0);
  // Records already waiting are read at once, without a trip through the
  // I/O loop each; a bounded number per round, so that the loop's other work
  // (sends, the monitor timer) is not held up by a busy supervisor.
  for (int i = 0; i < kReadsPerRound && socket_.is_open(); ++i) {
    iovec iov{framer_.space(), framer_.room()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      disconnect();
      return;
    }
    takeRecord(static_cast<uint32_t>(n), (msg.msg_flags & MSG_TRUNC) != 0);
  }
  receiveIpc();
}

void IpcChannel::takeRecord(uint32_t count, bool truncated) {
  framer_.received(
      count, [this](const uint8_t* packet, uint32_t length) { handlePacket(packet, length); },
      [](uint32_t) { logMessage(Warning, "bad ipc packet length"); });
  // A record longer than the room was cut by the socket: its tail is gone,
  // so the incomplete packet it started can never be completed correctly.
  // Packets that arrived whole were handed on above; drop the rest so that
  // the next record is read from a packet start.
  if (truncated) {
    logMessage(Warning, "ipc record truncated, {} buffered bytes discarded", framer_.fill());
    framer_.discard();
  }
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
  if (socket_.is_open()) closeSocket();
  callbacks_.requestStop();
}

// ---------------------------------------------------------------------------
// Transmit

int32_t IpcChannel::send(const void* data, uint32_t len) {
  if (!open_.load(std::memory_order_acquire)) return 1;
  const uint32_t length = data == nullptr ? 0 : len;
  if (length == 0) {  // nothing to write, nothing to order
    StatusCounters::bump(statusCounters().ipcSent);
    return 0;
  }
  bool schedule = false;
  {
    std::unique_lock<std::mutex> hold(incomingMutex_);
    if (directFd_ < 0) return 1;  // closed since the check above
    if (idle_ && length <= kMaxRecord) {
      ssize_t n;
      do {
        n = ::send(directFd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      // Written, or failed for good (the entry would go the same way on the
      // I/O thread); only a full socket hands the payload on.
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS)) {
        hold.unlock();
        StatusCounters::bump(statusCounters().ipcSent);
        return 0;
      }
    }
    Entry entry;
    entry.length = length;
    entry.data.reset(new (std::nothrow) uint8_t[length]);
    if (!entry.data) return 1;  // no memory for the copy: refused, never thrown at a plugin
    std::memcpy(entry.data.get(), data, length);
    // Handed over in posting order; one queueing step on the I/O thread takes
    // every entry that arrived before it runs, so a burst costs one wake-up.
    incoming_.push_back(std::move(entry));
    idle_ = false;
    schedule = !drainPosted_;
    drainPosted_ = true;
  }
  if (schedule) boost::asio::post(io_, [this] { takeIncoming(); });
  StatusCounters::bump(statusCounters().ipcSent);
  return 0;
}

// I/O thread, when the send queue has run empty: posters may write again
// unless more entries are already on their way.
void IpcChannel::noteQueueEmpty() {
  std::lock_guard<std::mutex> hold(incomingMutex_);
  if (incoming_.empty() && !drainPosted_ && directFd_ >= 0) idle_ = true;
}

void IpcChannel::takeIncoming() {
  std::vector<Entry> batch;
  {
    std::lock_guard<std::mutex> hold(incomingMutex_);
    batch.swap(incoming_);
    drainPosted_ = false;
  }
  // The whole batch is queued before anything is written: a write that
  // empties the queue lets posters write themselves, so no entry of the
  // batch may still be outside the queue then.
  const bool wasEmpty = sendQueue_.empty();
  for (Entry& e : batch) sendQueue_.push_back(std::move(e));
  if (wasEmpty) writeIpcHead();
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
  if (sendQueue_.empty()) noteQueueEmpty();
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
  if (sendQueue_.empty()) noteQueueEmpty();
}

}  // namespace dvr
