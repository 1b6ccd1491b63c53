// alarm_counter: counts live alarms, keeps the latest one until the next one
// arrives, and reports the count to the supervisor when asked.
//
//   plugin id 0xa0 (the first of the ids for plugins made outside the
//   product); receives live alarms
//   every alarm      an Info log record "alarm N: <first 40 bytes>"; the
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

#include "dvrcore/plugin.hpp"

namespace {

using namespace lm::core;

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
    const std::string text(static_cast<const char*>(e.data), e.dataLen < 40 ? e.dataLen : 40);
    log(dvrcore::LogInfo, "alarm " + std::to_string(n) + ": " + text);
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
