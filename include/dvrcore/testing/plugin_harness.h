// A test harness that drives one plugin shared object in-process.
//
// The harness opens the library, calls its entry points the way the core
// does and stands in for the core behind PostEvent: it records every posted
// record with a copy of its payload, answers log-threshold, cancel and crypto
// requests with results the test chose, accepts search results only from the
// search threads it runs, and tracks each delivered payload the plugin keeps
// until the plugin gives it back with a decref.
//
//   dvrcore::testing::PluginHarness h(PLUGIN_PATH);
//   ASSERT_EQ(h.load(), 0) << h.error();
//   ASSERT_EQ(h.open(), 0);
//   h.deliver(lm::core::MakeEvent(lm::core::AlarmType, lm::core::LiveFlag, 0), "<a/>");
//   EXPECT_TRUE(h.waitForPosted(lm::core::LogType, 1, std::chrono::seconds(5)));
//   h.close();
//   h.unload();
//   EXPECT_EQ(h.faults(), "");
//
// Why a stand-in and not the real core run in-process: a plugin test wants
// fixed answers to its queries and crypto requests, every record the plugin
// posted (the core would route, filter by log threshold and free them), and a
// list of the payload references it did not give back, which the core only
// prints at exit. It should also not need the core's own libraries and their
// dependencies installed. What the core does with a plugin's posts is the
// core's own suite's business; the harness checks the plugin's side of the
// contract in plugin_api.h.
//
// Threads: the harness calls Load, Open, Close, Unload, OnEvent/Write/IOCTL(2)
// and OnIpcResult/IOCTL(4) on the calling thread, runs the worker (IOCTL 1),
// the reader (Read) and each search (OnSearch or Read) on threads of its own,
// as the core does. A plugin may post from any thread; every query method is
// safe from any thread. Only one PluginHarness may exist at a time in a
// process, because PostEvent carries no context: a second one throws
// std::logic_error. Harnesses may follow one another.

#ifndef DVRCORE_TESTING_PLUGIN_HARNESS_H_
#define DVRCORE_TESTING_PLUGIN_HARNESS_H_

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dvrcore/log_level.h"
#include "dvrcore/plugin_api.h"

namespace dvrcore {
namespace testing {

// One record the plugin posted. `event` is the record as posted, except that
// `data` is null: the payload copy is `payload`.
struct Posted {
  lm::core::EventParms event;
  std::string payload;
  std::thread::id thread;  // the posting thread
  int32_t answer = 0;      // what PostEvent returned

  uint32_t type() const { return event.type & ~lm::core::TypeModifier; }
  int32_t level() const { return event.level(); }
};

class PluginHarness {
 public:
  // Opens the library (dlopen RTLD_NOW | RTLD_LOCAL); error() says why it
  // could not.
  explicit PluginHarness(const std::string& path);
  // Runs Close and Unload when the test did not, joins the harness's
  // threads and closes the library.
  ~PluginHarness();
  PluginHarness(const PluginHarness&) = delete;
  PluginHarness& operator=(const PluginHarness&) = delete;

  // The last failure of the harness itself (library, missing entry point).
  std::string error() const;
  bool exports(const char* entry) const;
  void* symbol(const char* name) const;

  // ---- Lifecycle ------------------------------------------------------------

  // The machine identity text handed to Load (64 hex digits by default).
  void setMachineId(std::string id);
  // Calls Load. On 0 starts the worker thread (IOCTL 1) when the plugin set
  // provideWorker and exports IOCTL. -100 when the library or Load is missing.
  int32_t load();
  const lm::core::PluginInfo& info() const { return info_; }
  // Calls Open; starts the reader thread (Read) when asyncReader is set.
  int32_t open();
  // Calls Close, once after a successful load() (the core closes every
  // loaded plugin, opened or not).
  void close();
  // Closes if that has not happened, joins the worker and reader threads,
  // then calls Unload (once; a no-op unless load() returned 0).
  void unload();

  // ---- Input ----------------------------------------------------------------

  // Delivers `event` with a copy of `payload` in a payload block, as the
  // dispatcher would: OnEvent; else IOCTL 2 for type ConfigType; else Write
  // when acceptsWrite is set. True when the plugin keeps the payload; the
  // block then stays alive until the plugin posts a decref for it (one
  // posted by another of its threads while the call still runs counts too).
  bool deliver(lm::core::EventParms event, std::string_view payload = {});
  // A configuration document from the core (ConfigType, LiveFlag | XmlFlag).
  bool deliverConfig(std::string_view xml);
  // A supervisor packet as it arrived (header included): OnIpcResult, else
  // IOCTL 4.
  void deliverPacket(std::string_view packet);
  // A packet framed from its header fields; `length` is filled in.
  static std::string packet(uint32_t route, uint32_t type, uint32_t extra,
                            std::string_view payload);

  // Runs one search request on a thread of its own (OnSearch, else Read when
  // asyncReader is set) and returns once the plugin returned. The plugin's
  // results are the records it posted to `replyTo` on that thread; the one
  // after `accept` results is refused (answer 1), as are all after
  // cancel(replyTo).
  std::vector<Posted> search(uint32_t type, std::string_view query, uint32_t replyTo = 0x00FF0001,
                             size_t accept = std::numeric_limits<size_t>::max());

  // ---- Answers --------------------------------------------------------------

  // The answer to log-threshold queries (25 by default).
  void answerLogThreshold(int32_t threshold);
  // A fixed answer to crypto requests. With result 0 the buffer receives
  // `content` (the request answers content.size() instead when the buffer
  // is smaller), its content length and state are updated; any other result
  // leaves the buffer alone. By default a request answers 0 and keeps the
  // content as it is, with the state flipped.
  void answerCrypto(int32_t result, std::string content = {});
  // Marks the search answering to `replyTo` cancelled (cancel queries answer
  // 1, its results are refused). A plugin's own cancel does the same.
  void cancel(uint32_t replyTo);
  // Live video and audio posts answer 5 (throttled) while set.
  void setThrottled(bool on);

  // ---- Output ---------------------------------------------------------------

  std::vector<Posted> posted() const;
  std::vector<Posted> posted(uint32_t type) const;
  // Texts of the log records at `minLevel` (dvrcore::LogDebug ..
  // LogCritical, dvrcore/log_level.h) or above.
  std::vector<std::string> logs(int32_t minLevel = 0) const;
  void clearPosted();
  // Waits until `done` holds for the records posted so far, at most `limit`.
  bool waitFor(const std::function<bool(const std::vector<Posted>&)>& done,
               std::chrono::milliseconds limit) const;
  // Waits until at least `count` records of `type` were posted.
  bool waitForPosted(uint32_t type, size_t count, std::chrono::milliseconds limit) const;

  // ---- References -----------------------------------------------------------

  // Payloads the plugin kept and has not given back (copies).
  std::vector<std::string> heldPayloads() const;
  size_t heldReferences() const;
  // What went wrong on the plugin's side, one line each, empty when nothing
  // did: references not given back, decrefs of payloads it did not hold,
  // posts before Load or after Unload.
  std::string faults() const;

  struct State;  // shared with the PostEvent function

 private:
  void startThreads(bool worker);
  void joinThreads();

  void* library_ = nullptr;
  std::string error_;
  std::string machineId_;
  lm::core::PluginInfo info_{};
  bool loaded_ = false;
  bool closed_ = false;
  std::thread worker_;
  std::thread reader_;
  std::unique_ptr<State> state_;
};

}  // namespace testing
}  // namespace dvrcore

#endif  // DVRCORE_TESTING_PLUGIN_HARNESS_H_
