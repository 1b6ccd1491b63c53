// Loads the built echo.so and drives its entry points with a recording
// PostEvent.

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dvrcore/plugin_api.h"

namespace {

using namespace lm::core;

struct Posted {
  uint32_t type, flags, source;
  int32_t level;
  std::string payload;
};
std::vector<Posted> g_posted;

int32_t record(EventParms* e) {
  g_posted.push_back({e->type, e->flags, e->source, e->level(),
                      std::string(static_cast<const char*>(e->data), e->dataLen)});
  return 0;
}

std::string packet(uint32_t route, uint32_t type, uint32_t extra, const std::string& payload) {
  const IpcHeader h{static_cast<uint32_t>(16 + payload.size()), route, type, extra};
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + payload;
}

class EchoPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("DVR_TEST_PLUGIN_DIR");
    ASSERT_NE(dir, nullptr);
    lib_ = dlopen((std::string(dir) + "/echo.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    onIpc_ = reinterpret_cast<OnIpcResultFn>(dlsym(lib_, "OnIpcResult"));
    auto load = reinterpret_cast<LoadFn>(dlsym(lib_, "Load"));
    ASSERT_NE(onIpc_, nullptr);
    ASSERT_NE(load, nullptr);
    LoadParms lp{sizeof lp, LoadParmsVersion, 0, &record, "id", 2};
    PluginInfo info{};
    info.size = sizeof info;
    info.version = PluginInfoVersion;
    ASSERT_EQ(load(&lp, &info), 0);
    EXPECT_EQ(PluginIdOf(info.moduleAddress), 0x20u);
    g_posted.clear();
  }
  void TearDown() override {
    if (lib_ != nullptr) {
      auto unload = reinterpret_cast<UnloadFn>(dlsym(lib_, "Unload"));
      ParmsHeader in{sizeof in, 1};
      ResultParms out{sizeof out, 1, 0};
      unload(&in, &out);
      dlclose(lib_);
    }
  }
  void deliver(const std::string& p) { onIpc_(p.data(), static_cast<uint32_t>(p.size())); }

  void* lib_ = nullptr;
  OnIpcResultFn onIpc_ = nullptr;
};

TEST_F(EchoPluginTest, AnswersWithPrefixedPacketAndLogs) {
  const uint32_t route = IpcRouteTo(0x20) | 0x1234;
  deliver(packet(route, 3, 77, "hello"));
  ASSERT_EQ(g_posted.size(), 2u);
  EXPECT_EQ(g_posted[0].type, IpcType);
  EXPECT_EQ(g_posted[0].flags, 0u);
  EXPECT_EQ(PluginIdOf(g_posted[0].source), 0x20u);
  EXPECT_EQ(g_posted[0].payload, packet(route, 3, 77, "echo: hello"));
  EXPECT_EQ(g_posted[1].type, LogType);
  EXPECT_EQ(g_posted[1].level, 25);
  EXPECT_EQ(g_posted[1].payload, "echo: got 21 bytes");
}

TEST_F(EchoPluginTest, ReplyStaysWithinThePacketLimit) {
  deliver(packet(IpcRouteTo(0x20), 1, 0, std::string(IpcMaxPacket - 16, 'x')));
  ASSERT_FALSE(g_posted.empty());
  const std::string& reply = g_posted[0].payload;
  ASSERT_EQ(reply.size(), IpcMaxPacket);
  uint32_t length;
  std::memcpy(&length, reply.data(), 4);
  EXPECT_EQ(length, IpcMaxPacket);
  EXPECT_EQ(reply.substr(16, 8), "echo: xx");

  g_posted.clear();
  deliver(std::string(10, '\0'));  // shorter than a header: ignored
  EXPECT_TRUE(g_posted.empty());
}

}  // namespace
