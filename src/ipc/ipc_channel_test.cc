#include "ipc/ipc_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "log/status_counters.h"

namespace dvr {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes packet(uint32_t type, uint32_t route, const std::string& payload) {
  lm::core::IpcHeader h{static_cast<uint32_t>(16 + payload.size()), route, type, 0};
  Bytes p(sizeof h);
  std::memcpy(p.data(), &h, sizeof h);
  p.resize(sizeof h + payload.size());
  if (!payload.empty()) std::memcpy(p.data() + sizeof h, payload.data(), payload.size());
  return p;
}

Bytes routed(uint32_t pluginId, const std::string& payload) {
  return packet(1, lm::core::IpcRouteTo(pluginId), payload);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Everything the channel reports, with waits for the test thread.
class Recorder : public LogTarget {
 public:
  int32_t logThreshold(uint32_t) const override { return 0; }
  int32_t postLog(int32_t level, size_t length, const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    logs_.emplace_back(level, std::string(text, length));
    return 0;
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stops_;
    cv_.notify_all();
  }
  bool route(uint32_t id, const uint8_t* p, uint32_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_.emplace_back(id, Bytes(p, p + len));
    cv_.notify_all();
    return plugins_.count(id) != 0;
  }
  void waitRoutes(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return routes_.size() >= n; });
  }
  void waitStops(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return stops_ >= n; });
  }
  std::vector<std::pair<uint32_t, Bytes>> routes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return routes_;
  }
  int stops() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stops_;
  }
  std::vector<std::string> logsAt(int32_t level) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : logs_)
      if (l.first == level) out.push_back(l.second);
    return out;
  }

  const std::set<uint32_t> plugins_ = {5, 0x20};  // ids that find a plugin

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<int32_t, std::string>> logs_;
  std::vector<std::pair<uint32_t, Bytes>> routes_;
  int stops_ = 0;
};

// A channel on one end of a real socketpair, its io_context on its own
// thread; the test plays the supervisor on the other end. The io_context has
// no work guard: run() returns once no receive or write is outstanding.
class IpcChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogTarget(&rec_);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    coreFd_ = fds[0];
    supFd_ = fds[1];
    channel_ = std::make_unique<IpcChannel>(io_, callbacks());
  }
  void TearDown() override {
    closeSupervisor();
    if (io_thread_.joinable()) io_thread_.join();
    channel_.reset();
    setLogTarget(nullptr);
  }
  IpcChannel::Callbacks callbacks() {
    IpcChannel::Callbacks cb;
    cb.requestStop = [this] { rec_.stop(); };
    cb.route = [this](uint32_t id, const uint8_t* p, uint32_t n) { return rec_.route(id, p, n); };
    cb.backgroundSet = [this] { ++backgroundCalls_; };
    return cb;
  }
  void start(bool adopt = true) {
    if (adopt) {
      ASSERT_TRUE(channel_->adopt(coreFd_));
    }
    channel_->receiveIpc();
    io_thread_ = std::thread([this] { io_.run(); });
  }
  void supervisorSends(const Bytes& record) {
    ASSERT_EQ(::send(supFd_, record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
  }
  Bytes supervisorReceives() {
    Bytes buf(70000);
    const ssize_t n = ::recv(supFd_, buf.data(), buf.size(), 0);
    EXPECT_GE(n, 0);
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buf;
  }
  void closeSupervisor() {
    if (supFd_ >= 0) ::close(supFd_);
    supFd_ = -1;
  }
  // Every packet sent before the marker has been dealt with once it routes.
  void sendMarkerAndWait() {
    const size_t before = rec_.routes().size();
    supervisorSends(routed(5, "marker"));
    rec_.waitRoutes(before + 1);
  }

  Recorder rec_;
  boost::asio::io_context io_;
  std::unique_ptr<IpcChannel> channel_;
  std::thread io_thread_;
  int coreFd_ = -1;
  int supFd_ = -1;
  std::atomic<int> backgroundCalls_{0};
};

TEST_F(IpcChannelTest, PacketsSplitAndJoinedAcrossRecords) {
  start();
  const Bytes p1 = routed(5, "one"), p2 = routed(0x20, "two"), p3 = routed(5, std::string(70, 'x'));
  const Bytes big = routed(5, std::string(65536 - 16, 'b'));
  supervisorSends(Bytes(p1.begin(), p1.begin() + 10));
  const Bytes middle = concat({Bytes(p1.begin() + 10, p1.end()), p2, Bytes(p3.begin(), p3.begin() + 20)});
  supervisorSends(middle);
  supervisorSends(Bytes(p3.begin() + 20, p3.end()));
  supervisorSends(big);
  rec_.waitRoutes(4);
  const auto r = rec_.routes();
  EXPECT_EQ(r[0], std::make_pair(5u, p1));
  EXPECT_EQ(r[1], std::make_pair(0x20u, p2));
  EXPECT_EQ(r[2], std::make_pair(5u, p3));
  EXPECT_EQ(r[3], std::make_pair(5u, big));
}

TEST_F(IpcChannelTest, BadLengthLogsAndDiscardsTheBuffer) {
  start();
  for (uint32_t bad : {8u, 65537u}) {
    Bytes header(16, 0);
    std::memcpy(header.data(), &bad, 4);
    // The header alone: an over-long packet is judged without waiting for
    // its body. The packet after it in the same record is discarded too.
    supervisorSends(concat({header, routed(5, "discarded")}));
    sendMarkerAndWait();
  }
  EXPECT_EQ(rec_.logsAt(Warning), std::vector<std::string>(2, "bad ipc packet length"));
  for (const auto& r : rec_.routes()) EXPECT_EQ(r.second, routed(5, "marker"));
}

TEST_F(IpcChannelTest, RoutingRuleAndCounters) {
  start();
  auto& c = statusCounters();
  const uint32_t packets = c.ipcRouted.load(), bytes = c.ipcRoutedBytes.load();
  supervisorSends(routed(5, "to five"));                                     // delivered
  supervisorSends(routed(7, "no such plugin"));                              // nobody took it
  supervisorSends(packet(1, lm::core::IpcRouteTo(5) | 0x10000000u, "high"));  // bit 28 set
  supervisorSends(packet(lm::core::IpcStartup, lm::core::IpcRouteTo(5), "sup"));
  rec_.waitRoutes(2);
  sendMarkerAndWait();
  closeSupervisor();
  io_thread_.join();  // the counting after the last route call is done
  const auto r = rec_.routes();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].first, 5u);
  EXPECT_EQ(r[1].first, 7u);
  EXPECT_EQ(r[2].second, routed(5, "marker"));
  EXPECT_EQ(c.ipcRouted.load() - packets, 2u);
  EXPECT_EQ(c.ipcRoutedBytes.load() - bytes, routed(5, "to five").size() + routed(5, "marker").size());
  EXPECT_EQ(rec_.stops(), 1);  // the disconnection only
}

TEST_F(IpcChannelTest, StartupSetsSupervisorTextsAndBackground) {
  start();
  supervisorSends(packet(lm::core::IpcStartup, 0, std::string("sup\0" "2.1", 7)));
  supervisorSends(packet(lm::core::IpcStartup, 0, ""));  // changes nothing
  sendMarkerAndWait();
  EXPECT_EQ(channel_->supervisorFilename(), "sup");
  EXPECT_EQ(channel_->supervisorVersion(), "2.1");
  EXPECT_FALSE(channel_->background());

  supervisorSends(packet(lm::core::IpcStartup, 0, std::string("lumi\0\0Background:true", 21)));
  supervisorSends(packet(lm::core::IpcStartup, 0, std::string("again\0" "3\0Background:true", 23)));
  sendMarkerAndWait();
  EXPECT_EQ(channel_->supervisorFilename(), "again");
  EXPECT_EQ(channel_->supervisorVersion(), "3");
  EXPECT_TRUE(channel_->background());
  EXPECT_EQ(backgroundCalls_.load(), 1);
}

TEST_F(IpcChannelTest, StopIsRequestedAndLaterPacketsStillRoute) {
  start();
  supervisorSends(concat({packet(lm::core::IpcStop, 0, "ignored"), routed(5, "after stop")}));
  rec_.waitRoutes(1);
  EXPECT_EQ(rec_.stops(), 1);
  EXPECT_EQ(rec_.routes()[0].second, routed(5, "after stop"));
  EXPECT_TRUE(channel_->isOpen());
}

// A record longer than the room left after a partial packet is cut by the
// socket. The packet it completes still goes through; the cut one is dropped
// instead of swallowing the next record.
TEST_F(IpcChannelTest, TruncatedRecordDropsOnlyTheCutPacket) {
  start();
  const Bytes p1 = routed(5, std::string(84, 'a'));
  const Bytes cut = routed(5, std::string(65536 - 16, 'c'));
  supervisorSends(Bytes(p1.begin(), p1.begin() + 10));
  supervisorSends(concat({Bytes(p1.begin() + 10, p1.end()), cut}));
  const Bytes p3 = routed(5, std::string(84, 'z'));  // would complete the cut packet
  supervisorSends(p3);
  rec_.waitRoutes(2);
  const auto r = rec_.routes();
  EXPECT_EQ(r[0].second, p1);
  EXPECT_EQ(r[1].second, p3);
  EXPECT_EQ(rec_.logsAt(Warning).size(), 1u);
}

// Records that are already waiting when a receive completes are read
// straight away: order, a cut record and the end of the channel are handled
// there exactly as on the first receive, and more records than one round
// reads go on through the next receive.
TEST_F(IpcChannelTest, RecordsAlreadyWaitingAreReadInOrderToTheEnd) {
  const Bytes p1 = routed(5, std::string(84, 'a'));
  const Bytes cut = routed(5, std::string(65536 - 16, 'c'));
  const Bytes p3 = routed(5, std::string(84, 'z'));
  supervisorSends(Bytes(p1.begin(), p1.begin() + 10));
  supervisorSends(concat({Bytes(p1.begin() + 10, p1.end()), cut}));
  supervisorSends(p3);
  std::vector<Bytes> expected{p1, p3};
  for (int i = 0; i < 80; ++i) {
    expected.push_back(routed(5, "n" + std::to_string(i)));
    supervisorSends(expected.back());
  }
  closeSupervisor();
  start();
  io_thread_.join();  // returns after the disconnection
  std::vector<Bytes> got;
  for (const auto& r : rec_.routes()) got.push_back(r.second);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(rec_.logsAt(Warning).size(), 1u);
  EXPECT_EQ(rec_.logsAt(Critical), std::vector<std::string>{"lumetrad ipc pipe disconnected"});
  EXPECT_EQ(rec_.stops(), 1);
}

TEST_F(IpcChannelTest, SupervisorClosingMidPacketStopsTheCore) {
  start();
  const uint32_t sent = statusCounters().ipcSent.load();
  const Bytes p = routed(5, "never completed");
  supervisorSends(Bytes(p.begin(), p.begin() + 10));
  closeSupervisor();
  io_thread_.join();  // returns only because no further receive was started
  EXPECT_EQ(rec_.logsAt(Critical), std::vector<std::string>{"lumetrad ipc pipe disconnected"});
  EXPECT_EQ(rec_.stops(), 1);
  EXPECT_TRUE(rec_.routes().empty());
  EXPECT_FALSE(channel_->isOpen());
  EXPECT_EQ(channel_->send("x", 1), 1);
  EXPECT_EQ(statusCounters().ipcSent.load(), sent);
}

TEST_F(IpcChannelTest, WithoutDescriptorFirstReceiveDisconnects) {
  ::close(coreFd_);
  start(/*adopt=*/false);
  io_thread_.join();
  EXPECT_EQ(rec_.logsAt(Critical).size(), 1u);
  EXPECT_EQ(rec_.stops(), 1);
  EXPECT_EQ(channel_->send("x", 1), 1);
}

TEST_F(IpcChannelTest, AdoptRejectsANonSocket) {
  boost::system::error_code why;
  EXPECT_FALSE(channel_->adopt(-1, &why));
  EXPECT_TRUE(why);
  EXPECT_FALSE(channel_->isOpen());
  ::close(coreFd_);
}

// The supervisor channel must not leak into processes the core starts: the
// socket is close-on-exec once adopted; descriptors that are not sockets are
// left as they are.
TEST_F(IpcChannelTest, AdoptedSocketIsCloseOnExec) {
  ASSERT_EQ(fcntl(coreFd_, F_GETFD) & FD_CLOEXEC, 0);
  start();
  EXPECT_NE(fcntl(coreFd_, F_GETFD) & FD_CLOEXEC, 0);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(closeSocketOnExec(p[0]));
  EXPECT_EQ(fcntl(p[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(closeSocketOnExec(-1));
  ::close(p[0]);
  ::close(p[1]);
}

TEST_F(IpcChannelTest, SendsInPostingOrderInRecordsOfAtMost64KiB) {
  start();
  const uint32_t sent = statusCounters().ipcSent.load();
  const std::string big(65537, 'B');
  EXPECT_EQ(channel_->send("first", 5), 0);
  EXPECT_EQ(channel_->send(big.data(), 65537), 0);
  EXPECT_EQ(channel_->send(nullptr, 0), 0);  // accepted, nothing written
  EXPECT_EQ(channel_->send("last", 4), 0);
  EXPECT_EQ(statusCounters().ipcSent.load() - sent, 4u);
  EXPECT_EQ(supervisorReceives(), Bytes({'f', 'i', 'r', 's', 't'}));
  EXPECT_EQ(supervisorReceives(), Bytes(65536, 'B'));
  EXPECT_EQ(supervisorReceives(), Bytes(1, 'B'));
  EXPECT_EQ(supervisorReceives(), Bytes({'l', 'a', 's', 't'}));
}

TEST_F(IpcChannelTest, FailedEntryDoesNotStopTheNext) {
  // A record larger than the send buffer fails at once (EMSGSIZE); its
  // remaining bytes must not follow as a record of their own.
  const int small = 4096;
  ASSERT_EQ(setsockopt(coreFd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  start();
  const std::string huge(70000, 'H');
  EXPECT_EQ(channel_->send(huge.data(), static_cast<uint32_t>(huge.size())), 0);
  EXPECT_EQ(channel_->send("ok", 2), 0);
  EXPECT_EQ(channel_->send("end", 3), 0);
  EXPECT_EQ(supervisorReceives(), Bytes({'o', 'k'}));
  EXPECT_EQ(supervisorReceives(), Bytes({'e', 'n', 'd'}));
}

// Payloads written by the poster itself and payloads queued for the I/O
// thread (the supervisor reads more slowly than two threads post, so the
// small socket buffer fills and drains again and again) leave in posting
// order, none lost or doubled.
TEST_F(IpcChannelTest, DirectAndQueuedSendsKeepPostingOrder) {
  const int small = 8192;
  ASSERT_EQ(setsockopt(coreFd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  start();
  constexpr uint32_t kPerThread = 3000;
  std::mutex order;  // makes "posting order" well defined across the two posters
  std::vector<uint32_t> posted;
  auto poster = [&](uint32_t tag) {
    std::string payload(1000, 'p');
    for (uint32_t i = 0; i < kPerThread; ++i) {
      const uint32_t id = tag | i;
      std::memcpy(payload.data(), &id, sizeof id);
      std::lock_guard<std::mutex> hold(order);
      ASSERT_EQ(channel_->send(payload.data(), static_cast<uint32_t>(payload.size())), 0);
      posted.push_back(id);
    }
  };
  timeval patience{10, 0};  // a lost payload fails the test instead of hanging it
  ASSERT_EQ(setsockopt(supFd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  std::thread a(poster, 0u), b(poster, 1u << 24);
  std::vector<uint32_t> received;
  while (received.size() < 2 * kPerThread) {
    const Bytes r = supervisorReceives();
    if (r.size() != 1000u) break;  // timed out: reported below
    uint32_t id;
    std::memcpy(&id, r.data(), sizeof id);
    received.push_back(id);
  }
  a.join();
  b.join();
  EXPECT_EQ(received, posted);
}

// Posting threads race the I/O thread closing the channel; the thread
// sanitizer build checks that only the open flag is shared.
TEST_F(IpcChannelTest, SendRacesDisconnect) {
  start();
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t) {
    posters.emplace_back([this] {
      while (channel_->send("p", 1) == 0) std::this_thread::yield();
    });
  }
  supervisorReceives();  // at least one write went through
  closeSupervisor();
  for (auto& t : posters) t.join();
  rec_.waitStops(1);
  EXPECT_FALSE(channel_->isOpen());
}

}  // namespace
}  // namespace dvr
