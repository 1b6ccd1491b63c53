// A DvrCore running in the test process: a runtime folder with test plugins
// (each with its configuration), the core started with one end of a socket
// pair so that it runs until the test lets it stop, and helpers to wait for
// what the plugins record.

#ifndef DVR_TESTS_CORE_CORE_FIXTURE_H_
#define DVR_TESTS_CORE_CORE_FIXTURE_H_

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/dvr_core.h"
#include "events/payload_block.h"
#include "test_plugin_client.h"

namespace dvr::test {

// The test side of an installed holder_plugin (holder_plugin.cc): keeps the
// library mapped while the test holds it, so its figures outlive the core.
class Holder {
 public:
  explicit Holder(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    if (handle_ == nullptr) throw std::runtime_error("holder plugin not loaded: " + path);
  }
  ~Holder() { dlclose(handle_); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  int32_t kept() { return call<int32_t()>("holder_kept")(); }
  void* payload(int32_t i) { return call<void*(int32_t)>("holder_payload")(i); }
  int32_t changed() { return call<int32_t()>("holder_changed")(); }
  int32_t givenBack() { return call<int32_t()>("holder_given_back")(); }
  int32_t giveBack(void* payload) { return call<int32_t(void*)>("holder_give_back")(payload); }
  int32_t delivered(const std::string& prefix) {
    return call<int32_t(const char*)>("holder_delivered")(prefix.c_str());
  }
  // The held payload whose bytes start with `text`, or null.
  void* find(const std::string& text) {
    for (int32_t i = 0, n = kept(); i < n; ++i) {
      void* p = payload(i);
      if (p != nullptr && std::memcmp(p, text.data(), text.size()) == 0) return p;
    }
    return nullptr;
  }

 private:
  template <typename Fn>
  Fn* call(const char* name) {
    auto* fn = reinterpret_cast<Fn*>(dlsym(handle_, name));
    if (fn == nullptr) throw std::runtime_error(std::string("holder plugin lacks ") + name);
    return fn;
  }
  void* handle_;
};

class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override {
    stopCore();
    controls_.clear();
    std::filesystem::current_path(oldCwd_);
  }

  // Installs a test plugin variant as plugins/NAME.so with its configuration.
  std::string addPlugin(const std::string& name, const std::string& variant,
                        const std::string& config) {
    return tp::install(dir_ / ("plugins/" + name + ".so"), variant, config);
  }

  // Starts the core (`configure` may set it up before it runs); returns once
  // the plugins are open.
  void startCore(int64_t throttleThreshold = kThrottleThreshold,
                 const std::function<void(DvrCore&)>& configure = nullptr) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair_), 0);
    core_ = std::make_unique<DvrCore>(dir_ / "dvrcore", throttleThreshold);
    if (configure) configure(*core_);
    g_core = core_.get();
    setLogTarget(core_.get());
    core_->logger().setBackground();
    ASSERT_TRUE(core_->Init(pair_[1]));
    runner_ = std::thread([this] { core_->Run(); });
    ASSERT_TRUE(eventually([this] { return core_->dispatching(); }));
  }

  // Lets the core stop (the supervisor goes away) and waits for Run and the
  // destructor. Idempotent.
  void stopCore() {
    if (!core_) return;
    if (pair_[0] >= 0) close(pair_[0]);
    pair_[0] = -1;
    runner_.join();
    core_.reset();
    setLogTarget(nullptr);
  }

  // Installs the holder plugin as plugins/NAME.so with its configuration.
  std::string addHolder(const std::string& name, const std::string& config) {
    return tp::install(dir_ / ("plugins/" + name + ".so"), "holder_plugin", config);
  }

  // The control of an installed plugin (valid while the core has it loaded;
  // keeps the library mapped while the test holds it).
  tp::Control& control(const std::string& name) {
    controls_.push_back(std::make_unique<tp::Control>(dir_ / ("plugins/" + name + ".so")));
    return *controls_.back();
  }

  // Polls `condition` until it holds or ten seconds pass.
  static bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  }

  static std::vector<tp::Record> only(const std::vector<tp::Record>& records, const std::string& entry) {
    std::vector<tp::Record> out;
    for (const auto& r : records) {
      if (r.entry == entry) out.push_back(r);
    }
    return out;
  }

  tp::TempDir dir_;
  std::filesystem::path oldCwd_;
  int pair_[2] = {-1, -1};
  std::unique_ptr<DvrCore> core_;
  std::thread runner_;
  std::vector<std::unique_ptr<tp::Control>> controls_;
};

}  // namespace dvr::test

#endif  // DVR_TESTS_CORE_CORE_FIXTURE_H_
