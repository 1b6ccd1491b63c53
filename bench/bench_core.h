// A core running in the benchmark process with K counting sink plugins and
// P search providers (real shared objects copied into a temporary runtime
// folder), and the events the benchmarks post through PostEvent. Other
// benchmark plugins come as {library in the test plugin folder, copies}.

#ifndef DVR_BENCH_BENCH_CORE_H_
#define DVR_BENCH_BENCH_CORE_H_

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/dvr_core.h"

namespace dvr::bench {

class BenchCore {
 public:
  struct Copies {
    std::string library;             // file name in the test plugin folder
    std::vector<std::string> names;  // file names in plugins/
  };

  // `deliveryTimes`: whether the dispatcher keeps its delivery times.
  BenchCore(int sinks, int providers = 0, const std::vector<Copies>& others = {}, bool deliveryTimes = true) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/dvrcore-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/plugins");
    fs::create_directories(dir_ + "/scripts");
    for (int i = 1; i <= sinks; ++i) {
      const std::string path = dir_ + "/plugins/sink" + std::to_string(i) + ".so";
      fs::copy_file(std::string(DVR_TEST_PLUGIN_DIR) + "/bench_sink.so", path);
      handles_.push_back(dlopen(path.c_str(), RTLD_NOW));
      delivered_.push_back(static_cast<std::atomic<uint64_t>*>(dlsym(handles_.back(), "bench_delivered")));
      results_.push_back(static_cast<std::atomic<uint64_t>*>(dlsym(handles_.back(), "bench_results")));
    }
    for (int i = 1; i <= providers; ++i) {
      fs::copy_file(std::string(DVR_TEST_PLUGIN_DIR) + "/bench_provider.so",
                    dir_ + "/plugins/provider" + std::to_string(i) + ".so");
    }
    for (const Copies& c : others) {
      for (const std::string& name : c.names) {
        fs::copy_file(std::string(DVR_TEST_PLUGIN_DIR) + "/" + c.library, dir_ + "/plugins/" + name);
      }
    }
    oldCwd_ = fs::current_path();
    fs::current_path(dir_);
    std::ofstream(dir_ + "/scripts/get_id.sh") << "#!/bin/sh\necho bench\n";
    fs::permissions(dir_ + "/scripts/get_id.sh", fs::perms::owner_all);
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair_);
    core_ = std::make_unique<DvrCore>(dir_ + "/dvrcore");
    g_core = core_.get();
    setLogTarget(core_.get());
    core_->logger().setBackground();
    core_->Init(pair_[1]);
    core_->setDeliveryTimesKept(deliveryTimes);
    runner_ = std::thread([this] { core_->Run(); });
    while (!core_->dispatching()) std::this_thread::yield();
  }

  ~BenchCore() {
    close(pair_[0]);  // the supervisor goes away: the core stops
    runner_.join();
    setLogTarget(nullptr);
    core_.reset();
    for (void* h : handles_) dlclose(h);
    std::filesystem::current_path(oldCwd_);
    std::filesystem::remove_all(dir_);
  }

  uint64_t delivered() const { return sum(delivered_); }
  std::string pluginPath(const std::string& name) const { return dir_ + "/plugins/" + name; }
  uint64_t results() const { return sum(results_); }

  // A live serial event of `size` bytes from plugin id 0x30.
  static void postSerial(size_t size) {
    thread_local std::vector<char> payload;
    payload.resize(size, 'x');
    lm::core::EventParms e = lm::core::MakeEvent(lm::core::SerialType,
                                                 lm::core::LiveFlag | lm::core::TextFlag, 0x30u << 16);
    e.data = payload.data();
    e.dataLen = static_cast<uint32_t>(size);
    PostEvent(&e);
  }

  // A search request for `count` results of `size` bytes, answered to sink 1.
  static void postSearch(uint32_t search, long count, size_t size) {
    std::string query = std::to_string(count) + ":" + std::to_string(size);
    lm::core::EventParms e = lm::core::MakeEvent(lm::core::AlarmType, lm::core::LiveFlag, 0);
    e.target = (0x41u << 16) | (search & 0xFFFFu);
    e.data = query.data();
    e.dataLen = static_cast<uint32_t>(query.size());
    PostEvent(&e);
  }

 private:
  static uint64_t sum(const std::vector<std::atomic<uint64_t>*>& counters) {
    uint64_t n = 0;
    for (auto* c : counters) n += c->load(std::memory_order_relaxed);
    return n;
  }

  std::string dir_;
  std::filesystem::path oldCwd_;
  int pair_[2] = {-1, -1};
  std::vector<void*> handles_;
  std::vector<std::atomic<uint64_t>*> delivered_;
  std::vector<std::atomic<uint64_t>*> results_;
  std::unique_ptr<DvrCore> core_;
  std::thread runner_;
};

}  // namespace dvr::bench

#endif  // DVR_BENCH_BENCH_CORE_H_
