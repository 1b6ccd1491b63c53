// The services behind PostEvent in the running core: crypto requests, the
// supervisor channel to and from plugins, log-threshold deltas, and the
// memory gate.

#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/system_monitor.h"
#include "crypto/machine_identity.h"
#include "core_fixture.h"

namespace dvr::test {
namespace {

using namespace lm::core;

std::string packet(uint32_t route, uint32_t type, const std::string& payload) {
  std::string p(16, '\0');
  const uint32_t h[4] = {static_cast<uint32_t>(16 + payload.size()), route, type, 0};
  std::memcpy(p.data(), h, 16);
  return p + payload;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServicesTest : public CoreFixture {
 protected:
  // A crypto request through the plugins' callback.
  int32_t crypto(std::vector<char>& buffer, uint32_t contentLen, uint32_t flags, uint32_t* flagsOut = nullptr,
                 uint32_t* contentOut = nullptr) {
    EventParms e = MakeEvent(CryptoType, flags, 0x30u << 16);
    e.data = buffer.data();
    e.dataLen = static_cast<uint32_t>(buffer.size());
    e.setContentLen(contentLen);
    const int32_t r = PostEvent(&e);
    if (flagsOut != nullptr) *flagsOut = e.flags;
    if (contentOut != nullptr) *contentOut = e.contentLen();
    return r;
  }
};

TEST_F(ServicesTest, CryptoRequestResults) {
  startCore();
  std::vector<char> buf(100, 0);
  std::memcpy(buf.data(), "ten bytes!", 10);
  uint32_t flags = 0, content = 0;
  ASSERT_EQ(crypto(buf, 10, LiveFlag | CryptoPlain, &flags, &content), 0);
  EXPECT_EQ(flags, CryptoProtected);
  EXPECT_EQ(content, 32u);
  EXPECT_NE(std::memcmp(buf.data() + 16, "ten bytes!", 10), 0);
  ASSERT_EQ(crypto(buf, 32, CryptoProtected, &flags, &content), 0);
  EXPECT_EQ(flags, CryptoPlain);
  EXPECT_EQ(content, 10u);
  EXPECT_EQ(std::string(buf.data(), 10), "ten bytes!");
  EXPECT_EQ(std::count(buf.begin() + 10, buf.end(), 0), 90);

  std::vector<char> small(20, 'x');
  EXPECT_EQ(crypto(small, 10, CryptoPlain), 32);  // the size it needs
  EXPECT_EQ(std::string(small.data(), 20), std::string(20, 'x'));
  EXPECT_EQ(crypto(small, 10, 3), -1);
  EXPECT_EQ(crypto(small, 21, CryptoPlain), -2);  // more content than buffer
  EXPECT_EQ(crypto(small, 0, CryptoProtected), -2);
  EXPECT_EQ(crypto(small, 0, CryptoPlain), -13);
  std::vector<char> none;
  EXPECT_EQ(crypto(none, 0, CryptoPlain), -2);
}

TEST_F(ServicesTest, PluginsGetTheMachineIdentityAtLoad) {
  // No identity script in this folder: the built-in identity is used.
  addPlugin("a", "tp_full", "address=0x50000\n");
  startCore();
  auto& a = control("a");
  const auto loads = only(a.records(), "Load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].payload(), fallbackIdentity());
  EXPECT_EQ(fallbackIdentity().size(), 65u);
}

TEST_F(ServicesTest, CryptoRequestsInParallel) {
  startCore();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string text = "thread " + std::to_string(t) + " text " + std::to_string(i);
        std::vector<char> buf(128, 0);
        std::memcpy(buf.data(), text.data(), text.size());
        if (crypto(buf, static_cast<uint32_t>(text.size()), CryptoPlain) != 0) ++failures;
        uint32_t content = 0;
        const size_t len = text.size();
        const size_t pad = len <= 16 ? 16 - len : 16 - len % 16;
        if (crypto(buf, static_cast<uint32_t>(16 + len + pad), CryptoProtected, nullptr, &content) != 0 ||
            std::string(buf.data(), content) != text) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ServicesTest, SupervisorPacketsReachPluginsAndBack) {
  addPlugin("a", "tp_full", "address=0x50000\npostOnIpc=type:8192 hex:1400000000005000010000000000000070696e67\n");
  addPlugin("core", "tp_full", "address=0x80000000\n");  // never addressed
  addPlugin("r", "tp_records", "address=0x60000\n");      // IOCTL code 4 instead
  startCore();
  auto& a = control("a");
  auto& r = control("r");
  auto& c = control("core");
  const int fd = pair_[0];
  // Two packets in one record, the second for id 6; then one with bit 28 set,
  // one for a missing id, one for the core's own address.
  const std::string two = packet(IpcRouteTo(5), 1, "one") + packet(IpcRouteTo(6), 2, "two");
  ASSERT_EQ(send(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
  for (const std::string& p : {packet(IpcRouteTo(5) | 0x10000000, 1, "x"), packet(IpcRouteTo(9), 1, "x"),
                               packet(IpcRouteTo(0), 1, "x")}) {
    ASSERT_EQ(send(fd, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
  }
  // a answers every packet with a 20-byte packet of its own.
  char reply[100];
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(recv(fd, reply, sizeof reply, 0), 20);
  EXPECT_EQ(std::string(reply + 16, 4), "ping");
  // r also gets configuration documents through IOCTL (code 2), in any order
  // with the packet.
  const auto packetsOf = [](const auto& records) {
    size_t n = 0;
    for (const auto& rec : only(records, "IOCTL")) n += rec.code == IoctlIpcResult ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return packetsOf(r.records()) != 0; }));
  const auto got = only(a.records(), "OnIpcResult");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload().substr(16), "one");
  EXPECT_EQ(packetsOf(r.records()), 1u);
  EXPECT_TRUE(only(c.records(), "OnIpcResult").empty());
}

TEST_F(ServicesTest, DeltaDocumentChangesThresholdAndRewritesSettings) {
  const std::string delta =
      "<?xml?><Nvrx><Modules Delta=\"1\"><Module ID=\"-2147483648\"><Plugin ID=\"327680\" "
      "LogLevel=\"50\"/></Module></Modules></Nvrx>";
  addPlugin("a", "tp_full", "address=0x50000\n");
  startCore();
  auto& a = control("a");
  EXPECT_EQ(a("post type:64 flags:1"), 25);  // threshold query: unset reads 25
  ASSERT_EQ(a("post type:256 flags:0x1000010 text:" + delta), 0);
  ASSERT_TRUE(eventually([&] { return a("post type:64 flags:1") == 50; }));
  ASSERT_TRUE(eventually([&] { return readFile(dir_ / "core.xml").find("LogLevel=\"50\"") != std::string::npos; }));
  const std::string xml = readFile(dir_ / "core.xml");
  const size_t plugin = xml.find("ID=\"327680\"");
  EXPECT_NE(xml.find("LogLevel=\"50\"", plugin), std::string::npos) << xml;
  // The first publication and the one after the change reach the plugin.
  auto statusDocsOf = [&] {
    size_t n = 0;
    for (const auto& rec : only(a.records(), "OnEvent")) n += rec.source == CoreAddress;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return statusDocsOf() == 2; }));
  // The same delta again changes nothing and publishes nothing.
  ASSERT_EQ(a("post type:256 flags:0x1000010 text:" + delta), 0);
  ASSERT_EQ(a("post type:4 flags:0x1000010 text:after"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(statusDocsOf(), 2u);
}

TEST_F(ServicesTest, MemoryOverTheLimitRefusesLiveMedia) {
  addPlugin("LogPI", "tp_full", "address=0x80000\nlog=0x2000000\n");
  tp::install(dir_ / "plugins/LogPI.so", "tp_full", "address=0x80000\nlog=0x2000000\n");
  addPlugin("a", "tp_full", "address=0x50000\n");
  // Throttle 24 MiB above what the process uses now.
  startCore(getHeapAlloc() + (24 << 20));
  auto& a = control("a");
  auto& log = control("LogPI");
  EXPECT_EQ(a("post type:1 flags:0x1000000 text:v"), 0);
  // Mapped directly, so that giving it back lowers the resident memory at
  // once whatever the allocator (or a sanitizer's quarantine) does.
  constexpr size_t kBig = 64 << 20;
  char* big = static_cast<char*>(mmap(nullptr, kBig, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(big, MAP_FAILED);
  for (size_t i = 0; i < kBig; i += 4096) big[i] = 1;
  ASSERT_TRUE(eventually([&] { return a("post type:1 flags:0x1000000 text:v") == 5; }));
  EXPECT_EQ(a("post type:2 flags:0x1000000 text:a"), 5);
  EXPECT_EQ(a("post type:0x4001 flags:0x1000000 text:v"), 0);  // the modifier is not throttled
  EXPECT_EQ(a("post type:1 flags:0x4000000 text:v"), 0);       // stored records are not throttled
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : only(log.records(), "OnEvent")) {
      if (r.payload() == "available system memory is low, throttling audio/video") return true;
    }
    return false;
  }));
  munmap(big, kBig);
  ASSERT_TRUE(eventually([&] { return a("post type:1 flags:0x1000000 text:v") == 0; }));
}

}  // namespace
}  // namespace dvr::test
