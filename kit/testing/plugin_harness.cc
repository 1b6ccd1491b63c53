// The plugin harness: the library calls, the stand-in PostEvent and the
// payload blocks the plugin holds.

#include "dvrcore/testing/plugin_harness.h"

#include <dlfcn.h>
#include <string.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace dvrcore {
namespace testing {

using namespace lm::core;

namespace {

constexpr char kDefaultMachineId[] =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A payload block lent to the plugin by deliver().
struct Block {
  // The array's address is the key in State::blocks and the pointer the plugin sees. Moving a
  // Block moves only the unique_ptr, so the address stays the same.
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  bool held = false;  // the plugin returned "kept" and has not given it back
  // During the delivery call the plugin holds a reference already (another
  // of its threads may give it back before the call returns "kept").
  bool delivering = false;
  // Set by answer() when a decref arrives while `delivering` is true. deliver() settles it once it
  // knows whether the plugin said "kept".
  bool givenBackEarly = false;
};

// A search run by search(): results are accepted from its thread only.
struct SearchRun {
  std::thread::id thread;
  uint32_t replyTo = 0;
  size_t accept = 0;
  std::vector<Posted> results;
};

}  // namespace

// What the plugin's posts and the test's calls share. post() runs on the plugin's threads and
// holds mu while it calls answer() and crypto(), so neither may lock mu again.
struct PluginHarness::State {
  // Everything below is guarded by mu.
  mutable std::mutex mu;
  // Notified by post() only; a change made through cancel() or the answer setters wakes no waiter.
  mutable std::condition_variable changed;
  bool live = false;  // from Load on until Unload returned
  std::vector<Posted> posted;
  int32_t threshold = 25;
  bool cryptoFixed = false;
  int32_t cryptoResult = 0;
  std::string cryptoContent;
  bool throttled = false;
  // Nothing erases from this set, so a cancelled reply address stays refused for later searches
  // that use it again.
  std::set<uint32_t> cancelled;
  std::map<const void*, Block> blocks;
  // Points at SearchRun objects on the stack of search(), which removes its entry before it
  // returns.
  std::vector<SearchRun*> searches;
  size_t strayDecrefs = 0;
  size_t outsideLifetime = 0;

  int32_t post(EventParms& e);
  int32_t answer(EventParms& e, Posted& record);
  int32_t crypto(EventParms& e);
};

namespace {

// The instance PostEvent reaches. g_instanceMu is held for a whole post, so
// a harness cannot go away under a posting thread; it is taken before the
// state's own mutex, never after.
std::mutex g_instanceMu;
PluginHarness::State* g_instance = nullptr;

// Entry point handed to the plugin in LoadParms. It answers 1 for a null record or when no harness
// is registered, and sets dataLen to 0 when there is no data, so later code can rely on the pair.
int32_t PostEvent(EventParms* e) {
  if (e == nullptr) return 1;
  if (e->data == nullptr) e->dataLen = 0;
  std::lock_guard<std::mutex> hold(g_instanceMu);
  return g_instance == nullptr ? 1 : g_instance->post(*e);
}

}  // namespace

// Copies the record and its payload before answering. A crypto request is therefore stored as the
// plugin sent it, although crypto() then changes the caller's flags and buffer.
int32_t PluginHarness::State::post(EventParms& e) {
  std::lock_guard<std::mutex> hold(mu);
  Posted record;
  record.event = e;
  record.event.data = nullptr;
  record.thread = std::this_thread::get_id();
  if (e.data != nullptr) {
    uint32_t n = e.dataLen;
    // A crypto buffer may be larger than its content, and only the content is recorded: with
    // dataLen 64 and a content length of 20, the payload copy is 20 bytes.
    if ((e.type & ~TypeModifier) == CryptoType && e.contentLen() < n) n = e.contentLen();
    record.payload.assign(static_cast<const char*>(e.data), n);
  }
  // Outside the lifetime a post is still recorded, but it is answered 1 without reaching answer(),
  // so a decref sent then releases nothing.
  if (!live) {
    ++outsideLifetime;
    record.answer = 1;
  } else {
    record.answer = answer(e, record);
  }
  const int32_t result = record.answer;
  posted.push_back(std::move(record));
  changed.notify_all();
  return result;
}

int32_t PluginHarness::State::answer(EventParms& e, Posted& record) {
  const uint32_t type = e.type & ~TypeModifier;
  const bool query = (e.flags & QueryFlag) != 0;
  switch (type) {
    case LogType:
      return query ? threshold : 0;
    case DecrefType: {
      // Looked up by address in the caller's record, because the stored copy already has its data
      // pointer cleared.
      auto it = blocks.find(e.data);
      if (e.data == nullptr || it == blocks.end()) {
        ++strayDecrefs;
      } else if (it->second.held) {
        // Erasing frees the bytes. A second decref for the same address finds no block and is
        // counted as stray, so "give back twice" in the layer plugin adds one stray decref.
        blocks.erase(it);
      } else if (it->second.delivering && !it->second.givenBackEarly) {
        // The block is only marked here, not freed, because the delivery call is still running and
        // may be reading the bytes. deliver() erases it afterwards.
        it->second.givenBackEarly = true;
      } else {
        ++strayDecrefs;
      }
      return 0;
    }
    case CancelType:
      if (query) return cancelled.count(e.target) != 0 ? 1 : 0;
      cancelled.insert(e.target);
      return 0;
    case IpcType:
      return 0;
    case CryptoType:
      return crypto(e);
    default:
      break;
  }
  const bool fromModule = e.source == CoreAddress || PluginIdOf(e.source) != 0;
  if (e.target != 0 && fromModule) {
    // A search result: only from a search thread, for its own reply address.
    for (SearchRun* run : searches) {
      if (run->thread != std::this_thread::get_id()) continue;
      // The run belonging to the posting thread decides. With accept = 2, the first two posts see
      // sizes 0 and 1 and are taken; the third sees 2 >= 2 and is answered 1.
      if (run->replyTo != e.target || cancelled.count(e.target) != 0 ||
          run->results.size() >= run->accept) {
        return 1;
      }
      // An accepted result goes both into the run and, through post(), into the general list. A
      // refused one appears only in the general list, with answer 1.
      Posted copy = record;
      copy.answer = 0;
      run->results.push_back(std::move(copy));
      return 0;
    }
    return 1;
  }
  const bool live = (e.flags & LiveFlag) != 0;
  // Targeted posts from the core address or a plugin address have returned above, so search
  // results are not throttled.
  if (throttled && live && (e.type == VideoType || e.type == AudioType)) return 5;
  return 0;
}

int32_t PluginHarness::State::crypto(EventParms& e) {
  const uint32_t state = e.flags & 0xFFFFFFu;
  if (state != CryptoPlain && state != CryptoProtected) return -1;
  // Both request checks come before the fixed answer, so a malformed request gets -1 or -2 even
  // when the test has set a result with answerCrypto().
  if (e.data == nullptr || e.contentLen() > e.dataLen) return -2;
  if (cryptoFixed && cryptoResult != 0) return cryptoResult;
  if (cryptoFixed) {
    // Tells the caller the size it needs and leaves everything as it was: 40 bytes of content for
    // a 32-byte buffer answers 40, with buffer, content length and flags untouched.
    if (cryptoContent.size() > e.dataLen) return static_cast<int32_t>(cryptoContent.size());
    char* buffer = static_cast<char*>(e.data);
    memset(buffer, 0, e.dataLen);
    memcpy(buffer, cryptoContent.data(), cryptoContent.size());
    e.setContentLen(static_cast<uint32_t>(cryptoContent.size()));
  }
  e.flags = state == CryptoPlain ? CryptoProtected : CryptoPlain;
  return 0;
}

// ---- Library and lifecycle ---------------------------------------------------

PluginHarness::PluginHarness(const std::string& path)
    : machineId_(kDefaultMachineId), state_(new State) {
  {
    std::lock_guard<std::mutex> hold(g_instanceMu);
    // The check comes before registration, so a second harness that throws here leaves the first
    // one's registration in place; its own destructor does not run.
    if (g_instance != nullptr) {
      throw std::logic_error("PluginHarness: another harness is alive in this process");
    }
    g_instance = state_.get();
  }
  info_.size = sizeof info_;
  info_.version = PluginInfoVersion;
  // With RTLD_NOW, unresolved functions make the open fail here instead of at a later call.
  // Failure does not throw: symbol() then returns null and load() answers -100.
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    const char* why = dlerror();
    error_ = "cannot open " + path + ": " + (why != nullptr ? why : "unknown error");
  }
}

// The order matters. Close lets the plugin's loops end, the threads are joined, and the library is
// unmapped last, because any thread still running its code would crash. The state, with any blocks
// still held, is freed after this body.
PluginHarness::~PluginHarness() {
  close();
  unload();
  joinThreads();
  {
    // Taking the lock waits for a post in progress to finish; posts after that are answered 1 by
    // PostEvent.
    std::lock_guard<std::mutex> hold(g_instanceMu);
    g_instance = nullptr;
  }
  if (library_ != nullptr) dlclose(library_);
}

std::string PluginHarness::error() const { return error_; }

bool PluginHarness::exports(const char* entry) const { return symbol(entry) != nullptr; }

void* PluginHarness::symbol(const char* name) const {
  return library_ == nullptr ? nullptr : dlsym(library_, name);
}

void PluginHarness::setMachineId(std::string id) { machineId_ = std::move(id); }

int32_t PluginHarness::load() {
  const auto load = reinterpret_cast<LoadFn>(symbol("Load"));
  if (load == nullptr) {
    if (library_ != nullptr) error_ = "the plugin exports no Load";
    return -100;
  }
  LoadParms in{};
  in.size = sizeof in;
  in.version = LoadParmsVersion;
  in.callback = &PostEvent;
  // The pointer refers to machineId_ itself, so it holds only until setMachineId() is called again
  // or the harness is destroyed.
  in.machineId = machineId_.c_str();
  in.machineIdLength = static_cast<uint32_t>(machineId_.size());
  info_ = PluginInfo{};
  info_.size = sizeof info_;
  info_.version = PluginInfoVersion;
  {
    std::lock_guard<std::mutex> hold(state_->mu);
    // Set before the call because the plugin may post from inside Load. The mutex is released
    // first, since post() takes it on the same thread.
    state_->live = true;
  }
  const int32_t r = load(&in, &info_);
  // Any nonzero result counts as failure. If the layer plugin answers 7, then 7 is returned, no
  // thread starts, and close() and unload() do nothing.
  loaded_ = r == 0;
  closed_ = false;
  if (!loaded_) {
    std::lock_guard<std::mutex> hold(state_->mu);
    state_->live = false;
    return r;
  }
  startThreads(true);
  return r;
}

int32_t PluginHarness::open() {
  const auto open = reinterpret_cast<OpenFn>(symbol("Open"));
  if (!loaded_ || open == nullptr) {
    error_ = loaded_ ? "the plugin exports no Open" : "open() before a successful load()";
    return -100;
  }
  OpenParms in{};
  in.size = sizeof in;
  in.version = 1;
  OpenParms out = in;
  const int32_t r = open(&in, &out);
  startThreads(false);
  return r;
}

void PluginHarness::close() {
  if (!loaded_ || closed_) return;
  // Set before calling the plugin, so that unload() and the destructor do not call Close again.
  closed_ = true;
  if (const auto close = reinterpret_cast<CloseFn>(symbol("Close"))) {
    ResultParms in{};
    in.size = sizeof in;
    in.version = 1;
    ResultParms out = in;
    close(&in, &out);
  }
}

void PluginHarness::unload() {
  if (!loaded_) return;
  close();
  loaded_ = false;
  // Joined after Close and before Unload, so no worker or reader is in the plugin when Unload
  // runs. A worker that ignores Close blocks here for good.
  joinThreads();
  if (const auto unload = reinterpret_cast<UnloadFn>(symbol("Unload"))) {
    ParmsHeader in{sizeof in, 1};
    ResultParms out{sizeof out, 1, 0};
    unload(&in, &out);
  }
  std::lock_guard<std::mutex> hold(state_->mu);
  // Cleared only after Unload has returned, so posts made inside Unload are still answered
  // normally.
  state_->live = false;
}

void PluginHarness::startThreads(bool worker) {
  if (worker && info_.provideWorker != 0) {
    if (const auto ioctl = reinterpret_cast<IoctlFn>(symbol("IOCTL"))) {
      worker_ = std::thread([ioctl] {
        IoctlParms in{};
        in.size = sizeof in;
        in.version = 1;
        in.code = IoctlRunWorker;
        IoctlParms out = in;
        ioctl(&in, &out);
      });
    }
  }
  // The joinable check keeps a repeated open() from assigning over a running thread, which would
  // terminate the process.
  if (!worker && info_.asyncReader != 0 && !reader_.joinable()) {
    if (const auto read = reinterpret_cast<ReadFn>(symbol("Read"))) {
      reader_ = std::thread([read] {
        ReadParms in{};
        in.size = sizeof in;
        in.version = 1;
        in.mode = 1;
        read(&in, nullptr);
      });
    }
  }
}

// Must be called without the state's mutex, because the threads being joined may still need it to
// post. Calling it again is harmless.
void PluginHarness::joinThreads() {
  if (reader_.joinable()) reader_.join();
  if (worker_.joinable()) worker_.join();
}

// ---- Input -------------------------------------------------------------------

bool PluginHarness::deliver(EventParms event, std::string_view payload) {
  if (!loaded_) return false;
  const void* block = nullptr;
  // An empty payload gets no block and a null data pointer, so nothing is tracked for it even if
  // the plugin answers "kept".
  if (!payload.empty()) {
    Block b;
    b.bytes.reset(new char[payload.size()]);
    memcpy(b.bytes.get(), payload.data(), payload.size());
    b.size = payload.size();
    b.delivering = true;
    // Read before b is moved into the map. The block is registered before the plugin is called, so
    // a decref from another of its threads finds it.
    block = b.bytes.get();
    std::lock_guard<std::mutex> hold(state_->mu);
    state_->blocks.emplace(block, std::move(b));
  }
  event.data = const_cast<void*>(block);
  event.dataLen = static_cast<uint32_t>(payload.size());

  bool kept = false;
  if (const auto onEvent = reinterpret_cast<OnEventFn>(symbol("OnEvent"))) {
    kept = onEvent(&event) != 0;
  } else if (const auto ioctl = reinterpret_cast<IoctlFn>(symbol("IOCTL"));
             ioctl != nullptr && event.type == ConfigType) {
    IoctlParms in{};
    in.size = sizeof in;
    in.version = 1;
    in.code = IoctlConfigEvent;
    in.dataLen = event.dataLen;
    in.data = event.data;
    IoctlParms out = in;
    out.dataLen = 0;
    out.data = nullptr;
    ioctl(&in, &out);
    kept = out.result != 0;
  } else if (const auto write = reinterpret_cast<WriteFn>(symbol("Write"));
             write != nullptr && info_.acceptsWrite != 0) {
    const WriteParms in = MakeWriteParms(event);
    WriteResult out{};
    out.size = sizeof out;
    out.version = 1;
    write(&in, &out);
    kept = out.result != 0;
  }

  // Kept and not yet given back becomes held. Kept but already given back is balanced, so the
  // block is freed while true is still returned. A block that was not kept is freed too. A decref
  // that lands between the plugin's return and this lock is still seen as early.
  if (block != nullptr) {
    std::lock_guard<std::mutex> hold(state_->mu);
    auto it = state_->blocks.find(block);
    if (it != state_->blocks.end()) {
      if (kept && !it->second.givenBackEarly) {
        it->second.held = true;
        it->second.delivering = false;
      } else {
        // Not kept but given back anyway: one decref too many.
        if (!kept && it->second.givenBackEarly) ++state_->strayDecrefs;
        state_->blocks.erase(it);
      }
    }
  }
  return kept;
}

bool PluginHarness::deliverConfig(std::string_view xml) {
  return deliver(MakeEvent(ConfigType, LiveFlag | XmlFlag, CoreAddress), xml);
}

void PluginHarness::deliverPacket(std::string_view packet) {
  if (!loaded_) return;
  // The packet lives in a buffer of its own size, valid during the call.
  std::unique_ptr<char[]> copy(new char[packet.size() + 1]);
  memcpy(copy.get(), packet.data(), packet.size());
  const uint32_t length = static_cast<uint32_t>(packet.size());
  if (const auto onIpc = reinterpret_cast<OnIpcResultFn>(symbol("OnIpcResult"))) {
    onIpc(copy.get(), length);
  } else if (const auto ioctl = reinterpret_cast<IoctlFn>(symbol("IOCTL"))) {
    IoctlParms in{};
    in.size = sizeof in;
    in.version = 1;
    in.code = IoctlIpcResult;
    in.dataLen = length;
    in.data = copy.get();
    IoctlParms out = in;
    out.dataLen = 0;
    out.data = nullptr;
    ioctl(&in, &out);
  }
}

std::string PluginHarness::packet(uint32_t route, uint32_t type, uint32_t extra,
                                  std::string_view payload) {
  // The length field counts the header as well as the payload, and the header is copied as it lies
  // in memory, in host byte order.
  const IpcHeader h{static_cast<uint32_t>(sizeof(IpcHeader) + payload.size()), route, type, extra};
  std::string p(reinterpret_cast<const char*>(&h), sizeof h);
  p.append(payload.data(), payload.size());
  return p;
}

std::vector<Posted> PluginHarness::search(uint32_t type, std::string_view query, uint32_t replyTo,
                                          size_t accept) {
  const auto onSearch = reinterpret_cast<OnSearchFn>(symbol("OnSearch"));
  const auto read = reinterpret_cast<ReadFn>(symbol("Read"));
  if (!loaded_ || (onSearch == nullptr && (read == nullptr || info_.asyncReader == 0))) {
    error_ = "the plugin answers no searches";
    return {};
  }
  // The request points into this copy, which lives until the search thread has been joined.
  const std::string text(query);
  EventParms request = MakeEvent(type, LiveFlag, 0);
  request.target = replyTo;
  request.data = text.empty() ? nullptr : const_cast<char*>(text.data());
  request.dataLen = static_cast<uint32_t>(text.size());

  SearchRun run;
  run.replyTo = replyTo;
  run.accept = accept;
  std::thread searcher;
  {
    // Registered before the thread can post.
    std::lock_guard<std::mutex> hold(state_->mu);
    // Started while the mutex is held: a post by the new thread waits in post() until its id and
    // run are registered below. Capturing locals by reference works because search() joins before
    // leaving.
    searcher = std::thread([&] {
      if (onSearch != nullptr) {
        onSearch(&request);
      } else {
        ReadParms in{};
        in.size = sizeof in;
        in.version = 1;
        in.mode = 1;
        in.dataLen = request.dataLen;
        in.data = request.data;
        in.target = replyTo;
        read(&in, nullptr);
      }
    });
    run.thread = searcher.get_id();
    state_->searches.push_back(&run);
  }
  // Joined without the mutex, which the search thread needs for each of its posts.
  searcher.join();
  std::lock_guard<std::mutex> hold(state_->mu);
  auto& list = state_->searches;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == &run) {
      list.erase(it);
      break;
    }
  }
  return std::move(run.results);
}

// ---- Answers -----------------------------------------------------------------

void PluginHarness::answerLogThreshold(int32_t threshold) {
  std::lock_guard<std::mutex> hold(state_->mu);
  state_->threshold = threshold;
}

void PluginHarness::answerCrypto(int32_t result, std::string content) {
  std::lock_guard<std::mutex> hold(state_->mu);
  state_->cryptoFixed = true;
  state_->cryptoResult = result;
  state_->cryptoContent = std::move(content);
}

// Does not stop a running search. The plugin learns of it when its next result is refused or when
// it asks.
void PluginHarness::cancel(uint32_t replyTo) {
  std::lock_guard<std::mutex> hold(state_->mu);
  state_->cancelled.insert(replyTo);
}

void PluginHarness::setThrottled(bool on) {
  std::lock_guard<std::mutex> hold(state_->mu);
  state_->throttled = on;
}

// ---- Output ------------------------------------------------------------------

std::vector<Posted> PluginHarness::posted() const {
  std::lock_guard<std::mutex> hold(state_->mu);
  return state_->posted;
}

// Compared with the type after its modifier bits are removed, so pass `type` without them.
std::vector<Posted> PluginHarness::posted(uint32_t type) const {
  std::lock_guard<std::mutex> hold(state_->mu);
  std::vector<Posted> out;
  for (const Posted& p : state_->posted) {
    if (p.type() == type) out.push_back(p);
  }
  return out;
}

std::vector<std::string> PluginHarness::logs(int32_t minLevel) const {
  std::lock_guard<std::mutex> hold(state_->mu);
  std::vector<std::string> out;
  for (const Posted& p : state_->posted) {
    // Threshold queries share the log type and are left out by the flag test.
    if (p.type() == LogType && (p.event.flags & QueryFlag) == 0 && p.level() >= minLevel) {
      out.push_back(p.payload);
    }
  }
  return out;
}

// Held payloads and fault counts stay; waitForPosted() counts from zero again.
void PluginHarness::clearPosted() {
  std::lock_guard<std::mutex> hold(state_->mu);
  state_->posted.clear();
}

bool PluginHarness::waitFor(const std::function<bool(const std::vector<Posted>&)>& done,
                            std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> hold(state_->mu);
  // `done` is tested at once, so earlier records count, and again after each post. It runs with
  // the mutex held and must not call the harness's own query methods, which would deadlock.
  return state_->changed.wait_for(hold, limit, [&] { return done(state_->posted); });
}

bool PluginHarness::waitForPosted(uint32_t type, size_t count,
                                  std::chrono::milliseconds limit) const {
  return waitFor(
      [&](const std::vector<Posted>& all) {
        size_t n = 0;
        // Queries and refused posts count too: a log-threshold query alone satisfies a wait for
        // one LogType record.
        for (const Posted& p : all) n += p.type() == type ? 1 : 0;
        return n >= count;
      },
      limit);
}

// ---- References --------------------------------------------------------------

std::vector<std::string> PluginHarness::heldPayloads() const {
  std::lock_guard<std::mutex> hold(state_->mu);
  std::vector<std::string> out;
  for (const auto& entry : state_->blocks) {
    if (entry.second.held) out.emplace_back(entry.second.bytes.get(), entry.second.size);
  }
  return out;
}

size_t PluginHarness::heldReferences() const { return heldPayloads().size(); }

std::string PluginHarness::faults() const {
  std::string out;
  // heldPayloads() locks the mutex itself, so this loop has to finish before the lock below is
  // taken.
  for (const std::string& p : heldPayloads()) {
    // Shows at most 40 bytes: a 45-byte payload is cut after 40 and marked with dots, a 40-byte
    // one is shown whole.
    out += "payload of " + std::to_string(p.size()) + " bytes not given back: \"" +
           p.substr(0, 40) + (p.size() > 40 ? "...\"\n" : "\"\n");
  }
  std::lock_guard<std::mutex> hold(state_->mu);
  if (state_->strayDecrefs != 0) {
    out += std::to_string(state_->strayDecrefs) + " decref(s) of payloads the plugin did not hold\n";
  }
  if (state_->outsideLifetime != 0) {
    out += std::to_string(state_->outsideLifetime) + " post(s) before Load or after Unload\n";
  }
  return out;
}

}  // namespace testing
}  // namespace dvrcore
