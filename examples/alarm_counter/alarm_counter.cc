// alarm_counter: counts live alarms, keeps the latest one until the next one
// arrives, and reports the count to the supervisor when asked.
//
//   plugin id 0xa0 (the first of the ids for plugins made outside the
//   product); receives live alarms
//   every alarm      an Info log record "alarm N: <first 40 bytes of its XML>"; the
//                    core's memory notices (also live alarms) are skipped
//   the latest       kept (onEvent answers true) and given back when the next
//                    one arrives or the plugin closes
//   any packet       answered with a packet "count=N" of the same type
//
// onEvent runs on the dispatcher, onIpcPacket on the I/O thread and onClose
// on the main thread: the count is atomic and the kept payload has a mutex.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "dvrcore/plugin.hpp"

namespace {

using namespace lm::core;

// Where the XML document in `payload` starts: the first '<' followed by a
// letter or '?'; 0 when there is none.
size_t xmlStart(std::string_view payload) {
  for (size_t i = payload.find('<'); i != std::string_view::npos && i + 1 < payload.size();
       i = payload.find('<', i + 1)) {
    const char next = payload[i + 1];
    if (next == '?' || (next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z')) return i;
  }
  return 0;
}

class AlarmCounter : public dvrcore::Plugin {
  int32_t onLoad(PluginInfo& info) override {
    info.moduleAddress = dvrcore::PluginAddress(0xa0);
    info.alarmSubscription = receives;
    return 0;
  }

  bool onEvent(const EventParms& e) override {
    if ((e.type & ~TypeModifier) != AlarmType || e.data == nullptr) return false;
    if (dvrcore::isMemoryNotice(e)) return false;  // the core's, not a camera's
    const uint64_t n = count_.fetch_add(1) + 1;
    // The alarm's XML text (a camera may put a binary frame header before
    // it), at most 40 bytes.
    std::string_view text(static_cast<const char*>(e.data), e.dataLen);
    text.remove_prefix(xmlStart(text));
    text = text.substr(0, 40);
    log(dvrcore::LogInfo, "alarm " + std::to_string(n) + ": " + std::string(text));
    std::lock_guard<std::mutex> hold(mu_);
    if (latest_ != nullptr) decref(latest_);
    latest_ = e.data;
    return true;
  }

  void onIpcPacket(const IpcHeader& header, const uint8_t*, uint32_t) override {
    const std::string reply = "count=" + std::to_string(count_.load());
    sendIpc(header.type, header.extra, reply.data(), static_cast<uint32_t>(reply.size()));
  }

  void onClose() override {
    std::lock_guard<std::mutex> hold(mu_);
    if (latest_ != nullptr) decref(latest_);
    latest_ = nullptr;
  }

  std::atomic<uint64_t> count_{0};
  std::mutex mu_;
  const void* latest_ = nullptr;  // guarded by mu_
};

}  // namespace

DVRCORE_PLUGIN(AlarmCounter)
