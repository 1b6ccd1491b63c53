// The supervisor channel as a whole: a real IpcChannel on one end of a
// SOCK_SEQPACKET socket pair, the fuzzer playing the supervisor on the other,
// routed packets handed to a small plugin list by the core's routing rule
// (the first plugin with the packet's plugin id that is not the core), and
// plugins with an odd id sending each packet straight back, as an echo
// plugin does.
//
// Input: byte 0 = number of plugins (low 3 bits); then one byte per plugin
// (0xFF = the core's own address, else the plugin id); then one byte seeding
// how the stream is cut into socket records; the rest is the stream.
//
// Checks, against a model that frames the same records with IpcFramer (one
// record per receive, cut to the receive room, the rest of a cut record and
// the buffered bytes dropped):
//  - the routed packets, their plugin ids and their order are the model's;
//  - stop requests: one per stop packet, plus one for the end of the stream;
//  - the background flag and the supervisor texts are the model's;
//  - one warning per bad length or cut record, one critical on disconnect;
//  - the routed-packet counter grows by the packets a plugin took;
//  - what comes back to the supervisor is a prefix of the echoed packets,
//    each whole and in order.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ipc/ipc_channel.h"
#include "ipc/ipc_framer.h"
#include "log/log.h"
#include "log/status_counters.h"

namespace {

using Bytes = std::vector<uint8_t>;

void check(bool ok) {
  if (!ok) abort();
}

struct Logs : dvr::LogTarget {
  int32_t logThreshold(uint32_t) const override { return 0; }
  int32_t postLog(int32_t level, size_t, const char*) override {
    if (level == dvr::Warning) ++warnings;
    if (level == dvr::Critical) ++criticals;
    return 0;
  }
  int warnings = 0;
  int criticals = 0;
};

struct Expected {
  std::vector<std::pair<uint32_t, Bytes>> routed;  // plugin id, packet
  int stops = 0;
  int warnings = 0;
  bool background = false;
  std::string filename, version;
};

// What the channel must do with these records.
Expected model(const std::vector<Bytes>& records) {
  Expected e;
  auto framer = std::make_unique<dvr::IpcFramer>();
  for (const Bytes& r : records) {
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(r.size()), framer->room());
    std::memcpy(framer->space(), r.data(), n);
    framer->received(
        n,
        [&](const uint8_t* p, uint32_t len) {
          const dvr::IpcPacketHead h = dvr::readIpcHead(p);
          if (h.type == lm::core::IpcStartup) {
            const dvr::SupervisorInfo info =
                dvr::interpretStartup(dvr::splitStartupPayload(p + 16, len - 16));
            if (info.setBackground) e.background = true;
            if (info.setFilename) e.filename.assign(info.filename);
            if (info.setVersion) e.version.assign(info.version);
          } else if (h.type == lm::core::IpcStop) {
            ++e.stops;
          } else if (dvr::ipcAddressee(h.route) >= 0) {
            e.routed.emplace_back(static_cast<uint32_t>(dvr::ipcAddressee(h.route)), Bytes(p, p + len));
          }
        },
        [&](uint32_t) { ++e.warnings; });
    if (r.size() > n) {
      ++e.warnings;
      framer->discard();
    }
  }
  return e;
}

// Cuts the stream into records of 1..70000 bytes; some cuts fall on packet
// ends so that whole packets travel as one record too.
std::vector<Bytes> cut(const uint8_t* data, size_t size, uint32_t seed) {
  std::vector<Bytes> records;
  size_t pos = 0;
  while (pos < size) {
    seed = seed * 1103515245u + 12345u;
    size_t n;
    const uint32_t mode = (seed >> 16) % 4;
    if (mode == 0 && size - pos >= 4) {
      uint32_t len;
      std::memcpy(&len, data + pos, 4);
      n = len == 0 ? 1 : len;
    } else if (mode == 1) {
      n = 1 + (seed >> 8) % 70000;
    } else {
      n = 1 + (seed >> 8) % 64;
    }
    n = std::min(n, size - pos);
    records.emplace_back(data + pos, data + pos + n);
    pos += n;
  }
  return records;
}

// Reads what the channel sent back, without waiting.
void drain(int fd, std::vector<Bytes>& got) {
  Bytes buf(70000);
  for (;;) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) return;
    got.emplace_back(buf.begin(), buf.begin() + n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t plugins = data[0] & 7u;
  if (size < 2 + plugins) return 0;
  std::vector<uint32_t> addresses;
  for (size_t i = 0; i < plugins; ++i) {
    const uint8_t v = data[1 + i];
    addresses.push_back(v == 0xFF ? lm::core::CoreAddress : uint32_t{v} << 16);
  }
  const uint32_t seed = data[1 + plugins];
  const std::vector<Bytes> records = cut(data + 2 + plugins, size - 2 - plugins, seed);
  const Expected want = model(records);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int sup = fds[1];
  // Room for the largest record the fuzzer sends plus the echoes.
  const int big = 1 << 20;
  setsockopt(sup, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);

  Logs logs;
  dvr::setLogTarget(&logs);
  const uint32_t routedBefore = dvr::statusCounters().ipcRouted.load();
  boost::asio::io_context io;
  std::vector<std::pair<uint32_t, Bytes>> routed;
  std::vector<Bytes> echoed, returned;
  int stops = 0;
  uint32_t taken = 0;
  std::unique_ptr<dvr::IpcChannel> channel;
  channel = std::make_unique<dvr::IpcChannel>(
      io, dvr::IpcChannel::Callbacks{
              [&] { ++stops; },
              [&](uint32_t id, const uint8_t* p, uint32_t len) {
                const dvr::IpcPacketHead h = dvr::readIpcHead(p);
                check(len >= 16 && len <= 65536 && h.length == len);
                check(h.type != lm::core::IpcStartup && h.type != lm::core::IpcStop);
                check(dvr::ipcAddressee(h.route) == static_cast<int32_t>(id));
                routed.emplace_back(id, Bytes(p, p + len));
                // The core's rule: the first plugin with this id that is not the core.
                for (const uint32_t a : addresses) {
                  if (a == lm::core::CoreAddress || lm::core::PluginIdOf(a) != id) continue;
                  if ((id & 1u) != 0 && channel->send(p, len) == 0) echoed.emplace_back(p, p + len);
                  ++taken;
                  return true;
                }
                return false;
              },
              nullptr});
  check(channel->adopt(fds[0]));
  channel->receiveIpc();

  for (const Bytes& r : records) {
    while (send(sup, r.data(), r.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      check(errno == EAGAIN || errno == EWOULDBLOCK);
      io.poll();
      io.restart();
      drain(sup, returned);
    }
    io.poll();
    io.restart();
    drain(sup, returned);
  }
  shutdown(sup, SHUT_WR);
  // Until the channel has seen the end of the stream and no handler is left.
  while (stops == want.stops && !io.stopped()) {
    io.run_one();
    drain(sup, returned);
  }
  io.restart();
  io.poll();
  drain(sup, returned);

  check(routed == want.routed);
  check(stops == want.stops + 1);
  check(channel->background() == want.background);
  check(channel->supervisorFilename() == want.filename);
  check(channel->supervisorVersion() == want.version);
  check(logs.warnings == want.warnings && logs.criticals == 1);
  check(dvr::statusCounters().ipcRouted.load() - routedBefore == taken);
  check(returned.size() <= echoed.size());
  for (size_t i = 0; i < returned.size(); ++i) check(returned[i] == echoed[i]);

  channel.reset();
  dvr::setLogTarget(nullptr);
  close(sup);
  return 0;
}
