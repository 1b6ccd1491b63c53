// A plugin on the C++ layer for the layer's own tests, built twice: with
// DVRCORE_PLUGIN (layer_plugin.so) and, with LAYER_PROVIDER defined, with
// DVRCORE_PROVIDER_PLUGIN (layer_provider.so).
//
// The test names the one entry point that throws by writing its name into
// the exported `layer_throw_in` before Load ("ctor", "onLoad", "onOpen",
// "onEvent", "onSearch", "onIpcPacket", "onClose", "onUnload"); "fail" makes
// onLoad answer 7. `layer_instances` counts live instances.
//
// Events: payload "keep" is kept; "give back" gives back the oldest kept
// payload; "give back twice" gives the oldest back twice (a plugin fault the
// harness reports). The worker logs "worker saw open" once the plugin is
// open and returns when it closes.

#include <stdexcept>
#include <string>
#include <vector>

#include "dvrcore/plugin.hpp"

extern "C" {
__attribute__((visibility("default"))) char layer_throw_in[32];
__attribute__((visibility("default"))) std::atomic<int> layer_instances{0};
}

namespace {

void throwIf(const char* entry) {
  if (std::string(layer_throw_in) == entry) throw std::runtime_error(std::string("boom in ") + entry);
}

class LayerPlugin : public dvrcore::Plugin {
 public:
  LayerPlugin() {
    throwIf("ctor");
    layer_instances.fetch_add(1);
  }
  ~LayerPlugin() override { layer_instances.fetch_sub(1); }

  int32_t onLoad(lm::core::PluginInfo& info) override {
    info.moduleAddress = dvrcore::PluginAddress(0x31);
    info.alarmSubscription = lm::core::receives;
    info.provideWorker = 1;
    throwIf("onLoad");
    return std::string(layer_throw_in) == "fail" ? 7 : 0;
  }
  int32_t onOpen() override {
    throwIf("onOpen");
    return 0;
  }
  void runWorker() override {
    if (waitForOpen(std::chrono::seconds(10))) log(dvrcore::LogInfo, "worker saw open");
    waitForClose(std::chrono::seconds(10));
  }
  bool onEvent(const lm::core::EventParms& e) override {
    throwIf("onEvent");
    const std::string text(static_cast<const char*>(e.data), e.dataLen);
    std::lock_guard<std::mutex> hold(mu_);
    if (text == "keep") {
      kept_.push_back(e.data);
      return true;
    }
    if ((text == "give back" || text == "give back twice") && !kept_.empty()) {
      decref(kept_.front());
      if (text == "give back twice") decref(kept_.front());
      kept_.erase(kept_.begin());
    }
    return false;
  }
#ifdef LAYER_PROVIDER
  void onSearch(const lm::core::EventParms& request) override {
    throwIf("onSearch");
    for (int i = 0; i < 3; ++i) {
      const std::string r = "<r i=\"" + std::to_string(i) + "\"/>";
      if (postResult(request, lm::core::AlarmType, lm::core::XmlFlag, r.data(),
                     static_cast<uint32_t>(r.size())) != 0) {
        break;
      }
    }
  }
#endif
  void onIpcPacket(const lm::core::IpcHeader&, const uint8_t*, uint32_t) override {
    throwIf("onIpcPacket");
  }
  void onClose() override { throwIf("onClose"); }
  void onUnload() override { throwIf("onUnload"); }

 private:
  std::mutex mu_;
  std::vector<const void*> kept_;  // guarded by mu_
};

}  // namespace

#ifdef LAYER_PROVIDER
DVRCORE_PROVIDER_PLUGIN(LayerPlugin)
#else
DVRCORE_PLUGIN(LayerPlugin)
#endif
