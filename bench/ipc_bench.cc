// Supervisor channel throughput over a real socketpair, next to a raw
// socketpair baseline measured in the same run:
//   BM_RawSocketpair      one thread sends packets, another receives them;
//   BM_ChannelRoute       the supervisor end sends, IpcChannel receives,
//                         frames and hands each packet to a route callback;
//   BM_ChannelSend        IpcChannel::send() from the benchmark thread, the
//                         supervisor end receives.
// At most kWindow packets are in flight in every case (the channel's send
// queue is unbounded). Sizes: 1 KiB and 64 KiB packets.
//
// Run: build/plain/bench/ipc_bench   (items/s = packets/s, bytes/s = MiB/s;
// x_raw, printed for the channel cases, is their packets/s over the raw
// socketpair's packets/s at the same size in the same run; the raw case runs
// first).

// GCC 12 warns that the thread sanitizer does not model the standalone fence
// in Asio's handler posting; Asio pairs it with its own mutex operations.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ipc/ipc_channel.h"

namespace {

using dvr::IpcChannel;

constexpr int64_t kWindow = 64;

std::vector<uint8_t> makePacket(uint32_t length) {
  std::vector<uint8_t> p(length, 'x');
  const lm::core::IpcHeader h{length, lm::core::IpcRouteTo(5), 1, 0};
  std::memcpy(p.data(), &h, sizeof h);
  return p;
}

struct Pair {
  Pair() {
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fd);
    const int big = 1 << 20;
    for (int f : fd) {
      setsockopt(f, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
      setsockopt(f, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
  }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void closeEnd(int i) {
    close(fd[i]);
    fd[i] = -1;
  }
  int fd[2] = {-1, -1};
};

void waitBelow(const std::atomic<int64_t>& done, int64_t sent, int64_t window) {
  while (sent - done.load(std::memory_order_acquire) > window) std::this_thread::yield();
}

// Wall-clock packets/s of the raw socketpair, by packet size (this run).
std::map<uint32_t, double>& rawRates() {
  static std::map<uint32_t, double> rates;
  return rates;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// `elapsed`: wall seconds of the timed loop. The raw case records its rate;
// the others get x_raw against it.
void report(benchmark::State& state, uint32_t size, double elapsed, bool raw = false) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * size);
  const double rate = elapsed > 0 ? static_cast<double>(state.iterations()) / elapsed : 0;
  if (raw) {
    rawRates()[size] = rate;
  } else if (auto it = rawRates().find(size); it != rawRates().end() && it->second > 0) {
    state.counters["x_raw"] = rate / it->second;
  }
}

void BM_RawSocketpair(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  Pair pair;
  std::atomic<int64_t> received{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(65536);
    while (recv(pair.fd[1], buf.data(), buf.size(), 0) > 0) received.fetch_add(1, std::memory_order_release);
  });
  const auto packet = makePacket(size);
  int64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    send(pair.fd[0], packet.data(), packet.size(), MSG_NOSIGNAL);
    waitBelow(received, ++sent, kWindow);
  }
  waitBelow(received, sent, 0);
  const double elapsed = seconds(start);
  pair.closeEnd(0);
  reader.join();
  report(state, size, elapsed, true);
}

void BM_ChannelRoute(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  Pair pair;
  boost::asio::io_context io;
  std::atomic<int64_t> routed{0};
  IpcChannel::Callbacks cb;
  cb.requestStop = [] {};
  cb.route = [&](uint32_t, const uint8_t*, uint32_t) {
    routed.fetch_add(1, std::memory_order_release);
    return true;
  };
  dvr::IpcChannel channel(io, cb);
  channel.adopt(pair.fd[1]);
  pair.fd[1] = -1;  // the channel's now
  channel.receiveIpc();
  std::thread ioThread([&] { io.run(); });
  const auto packet = makePacket(size);
  int64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    send(pair.fd[0], packet.data(), packet.size(), MSG_NOSIGNAL);
    waitBelow(routed, ++sent, kWindow);
  }
  waitBelow(routed, sent, 0);
  const double elapsed = seconds(start);
  pair.closeEnd(0);  // disconnection ends the receive loop
  ioThread.join();
  report(state, size, elapsed);
}

void BM_ChannelSend(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  Pair pair;
  boost::asio::io_context io;
  IpcChannel::Callbacks cb;
  cb.requestStop = [] {};
  cb.route = [](uint32_t, const uint8_t*, uint32_t) { return false; };
  dvr::IpcChannel channel(io, cb);
  channel.adopt(pair.fd[1]);
  pair.fd[1] = -1;
  channel.receiveIpc();
  std::thread ioThread([&] { io.run(); });
  std::atomic<int64_t> received{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(65536);
    while (recv(pair.fd[0], buf.data(), buf.size(), 0) > 0) received.fetch_add(1, std::memory_order_release);
  });
  const auto packet = makePacket(size);
  int64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    channel.send(packet.data(), size);
    waitBelow(received, ++sent, kWindow);
  }
  waitBelow(received, sent, 0);
  const double elapsed = seconds(start);
  shutdown(pair.fd[0], SHUT_RDWR);  // ends the reader and the channel's receive
  reader.join();
  ioThread.join();
  report(state, size, elapsed);
}

}  // namespace

BENCHMARK(BM_RawSocketpair)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_ChannelRoute)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_ChannelSend)->Arg(1024)->Arg(65536)->UseRealTime();

BENCHMARK_MAIN();
