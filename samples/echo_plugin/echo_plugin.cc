// echo: a sample plugin that answers the supervisor. Every packet routed to
// its plugin id (0x20) comes back to the supervisor as an "ipc" event: the
// same header (route, type and extra kept, length adjusted) with "echo: "
// before the payload, cut to the 65536-byte packet limit. Each packet also
// yields an Info log record "echo: got N bytes".
//
// OnIpcResult runs on the core's I/O thread; the plugin keeps no state but
// the PostEvent callback, so nothing else needs locking.

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "dvrcore/plugin_api.h"

using namespace lm::core;

namespace {

constexpr uint32_t kPluginId = 0x20;
constexpr uint32_t kAddress = kPluginId << 16;
constexpr char kPrefix[] = "echo: ";
constexpr uint32_t kPrefixLen = sizeof kPrefix - 1;

std::atomic<PostEventFn> g_post{nullptr};

int32_t post(EventParms& e) {
  const PostEventFn fn = g_post.load(std::memory_order_acquire);
  return fn == nullptr ? 1 : fn(&e);
}

void postInfo(const char* text, uint32_t len) {
  EventParms e = MakeEvent(LogType, LiveFlag | TextFlag, kAddress);
  e.setLevel(25);
  e.data = const_cast<char*>(text);
  e.dataLen = len;
  post(e);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t Load(const LoadParms* in, PluginInfo* info) {
  g_post.store(in->callback, std::memory_order_release);
  info->moduleAddress = kAddress;
  return 0;
}

__attribute__((visibility("default"))) int32_t Unload(const ParmsHeader*, ResultParms*) {
  g_post.store(nullptr, std::memory_order_release);
  return 0;
}

__attribute__((visibility("default"))) int32_t Open(const OpenParms*, OpenParms*) { return 0; }

__attribute__((visibility("default"))) int32_t Close(const ResultParms*, ResultParms*) { return 0; }

__attribute__((visibility("default"))) int32_t OnIpcResult(const void* packet, uint32_t length) {
  if (packet == nullptr || length < sizeof(IpcHeader)) return 0;
  IpcHeader head;
  memcpy(&head, packet, sizeof head);
  const uint8_t* payload = static_cast<const uint8_t*>(packet) + sizeof head;
  uint32_t payloadLen = length - static_cast<uint32_t>(sizeof head);
  if (payloadLen > IpcMaxPacket - sizeof head - kPrefixLen) {
    payloadLen = IpcMaxPacket - static_cast<uint32_t>(sizeof head) - kPrefixLen;
  }

  std::vector<uint8_t> reply(sizeof head + kPrefixLen + payloadLen);
  head.length = static_cast<uint32_t>(reply.size());
  memcpy(reply.data(), &head, sizeof head);
  memcpy(reply.data() + sizeof head, kPrefix, kPrefixLen);
  if (payloadLen > 0) memcpy(reply.data() + sizeof head + kPrefixLen, payload, payloadLen);

  EventParms e = MakeEvent(IpcType, 0, kAddress);
  e.data = reply.data();
  e.dataLen = head.length;
  post(e);  // the core copies the payload before it returns

  char text[48];
  const int n = snprintf(text, sizeof text, "echo: got %u bytes", length);
  postInfo(text, static_cast<uint32_t>(n));
  return 0;
}

}  // extern "C"
