/*
 * Drives Plugin against real libraries on disk and judges it by what those libraries recorded. A
 * test installs a library variant with a few config lines, loads it, makes calls through the
 * Plugin object, then reads the report file that the library's entry points wrote and compares
 * entry names, codes and payloads. The fixture holds the temporary folder, the report path and the
 * identity string that these steps share. Table-driven tests delete the report before each case
 * and read it after the last call that may add to it.
 */
#include "plugins/plugin.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "test_plugin_client.h"

namespace dvr {
namespace {

using namespace lm::core;

// The event callback handed to Plugin::Load: it answers 0 for whatever event arrives and never
// looks at it.
int32_t acceptAll(EventParms*) { return 0; }

// The kernel's id of the calling thread, in the form the records carry as tid. A record with
// another value was written on a different thread.
long threadId() { return static_cast<long>(syscall(SYS_gettid)); }

class PluginTest : public ::testing::Test {
 protected:
  // Installs a test plugin variant as `name` with the report file configured.
  std::string install(const std::string& variant, const std::string& config,
                      const std::string& name = "p.so") {
    // The report setting comes first and ends its own line, so `config` may be empty or hold
    // several lines.
    return tp::install(dir_ / name, variant, "report=" + report_ + "\n" + config);
  }
  std::shared_ptr<Plugin> load(const std::string& path) {
    return Plugin::Load(path, acceptAll, identity_);
  }
  std::vector<tp::Record> records() { return tp::readReport(report_); }
  std::vector<std::string> entries() { return tp::entries(records()); }

  // Must stay ahead of report_: members are initialised in declaration order, and report_ is built
  // from this folder.
  tp::TempDir dir_;
  const std::string report_ = dir_ / "report";
  const std::string identity_ = "0123abcd";
};

// Covers three stages of failure: the library does not open (79), it lacks Load or Unload (-101),
// or its Load returns non-zero, which becomes the load code. The last row returns 79 itself, so
// the error text is what tells it from a loader failure. A Load that fails is not followed by
// Unload.
TEST_F(PluginTest, LoadFailures) {
  struct Case {
    const char* variant;  // null: a path that does not exist
    const char* config;
    int32_t loadCode;
    const char* errorText;  // null: the loader's own text
    std::vector<std::string> calls;
  } cases[] = {
      {"tp_bad", "", 79, nullptr, {}},
      {nullptr, "", 79, nullptr, {}},
      {"tp_no_load", "", -101, "missing Load()/Unload()", {}},
      {"tp_load_only", "", -101, "missing Load()/Unload()", {}},
      {"tp_full", "loadResult=-5", -5, "load code -5", {"Load"}},
      {"tp_full", "loadResult=79", 79, "load code 79", {"Load"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variant ? c.variant : "missing") + " " + c.config);
    // A case that reaches no entry point writes nothing, so a report left by the case before would
    // be taken for its own.
    std::remove(report_.c_str());
    // A new name for each case (f0.so, f1.so and so on) ties the Filename() and error text checks
    // to this case's file.
    const std::string name = "f" + std::to_string(n++) + ".so";
    const std::string path = c.variant ? install(c.variant, c.config, name) : dir_ / name;
    // Load() must return an object even when it fails, since the code and text of the failure are
    // read from it.
    std::shared_ptr<Plugin> p = load(path);
    EXPECT_FALSE(p->hasHandle());
    EXPECT_EQ(p->LoadCode(), c.loadCode);
    EXPECT_EQ(p->Filename(), name);
    if (c.errorText != nullptr) {
      EXPECT_EQ(p->ErrorText(), c.errorText);
    } else {
      EXPECT_NE(p->ErrorText(), "");
      // The loader's wording varies between systems, so the test asks just that it names the file.
      EXPECT_NE(p->ErrorText().find(name), std::string::npos) << p->ErrorText();
    }
    // A failed plugin has no entry points: nothing below reaches the library.
    p->Open();
    EXPECT_EQ(p->OpenCode(), -102);
    EXPECT_FALSE(p->DeliverEvent(MakeEvent(VideoType, LiveFlag, 0)));
    p->ProvideWorkerThreadIf();
    // Dropped before the report is read, so that an Unload wrongly made by the destructor would
    // show up in the calls.
    p.reset();
    EXPECT_EQ(entries(), c.calls);
  }
}

TEST_F(PluginTest, LifecycleAndInfo) {
  const std::string path = install("tp_full",
                                   "address=0x002a0105\nvideo=0x6000000\ncloseOrder=7\n"
                                   "asyncReader=0\nacceptsWrite=1\n",
                                   "Mixed.Name.so");
  std::shared_ptr<Plugin> p = load(path);
  ASSERT_TRUE(p->hasHandle());
  EXPECT_EQ(p->LoadCode(), 0);
  EXPECT_EQ(p->ErrorText(), "");
  EXPECT_GT(p->LoadTime(), 0);
  EXPECT_EQ(p->OpenTime(), 0);
  EXPECT_EQ(p->info().size, sizeof(PluginInfo));
  EXPECT_EQ(p->info().version, 3u);
  EXPECT_EQ(p->moduleAddress(), 0x002a0105u);
  // The id is the upper half of the module address: 0x002a0105 >> 16 = 0x2a.
  EXPECT_EQ(p->pluginId(), 0x2au);
  EXPECT_EQ(p->info().closeOrder, 7u);
  // The short name ends at the first dot, not at the extension: "Mixed.Name.so" gives "Mixed".
  EXPECT_EQ(p->shortName(), "Mixed");
  EXPECT_FALSE(p->answersSearches());  // OnSearch is looked up at open time

  p->Open();
  EXPECT_EQ(p->OpenCode(), 0);
  EXPECT_GT(p->OpenTime(), 0);
  EXPECT_TRUE(p->answersSearches());
  p->Open();  // already open: nothing
  p->Close();
  EXPECT_FALSE(p->DeliverEvent(MakeEvent(VideoType, LiveFlag, 0)));  // OnEvent forgotten
  EXPECT_FALSE(p->answersSearches());
  p.reset();  // the destructor unloads

  const std::vector<tp::Record> r = records();
  // One Open although Open() was called twice, and one Close although the destructor ran after
  // Close().
  EXPECT_EQ(tp::entries(r), (std::vector<std::string>{"Load", "Open", "Close", "Unload"}));
  // What `code` holds depends on the entry: the parameter version for Load, the size of the
  // parameter header for Unload.
  EXPECT_EQ(r[0].code, LoadParmsVersion);
  EXPECT_EQ(r[0].payload(), identity_);
  EXPECT_EQ(r[3].code, sizeof(ParmsHeader));
}

// Load and Unload are enough to load, but Open() needs both Open and Close. With Close missing,
// the library's own Open is not called either, as the second row's calls show.
TEST_F(PluginTest, MissingOpenOrClose) {
  struct Case {
    const char* variant;
    std::vector<std::string> calls;
  } cases[] = {
      {"tp_no_open", {"Load", "Close", "Unload"}},  // a Close that exists is still called
      {"tp_no_close", {"Load", "Unload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    std::remove(report_.c_str());
    std::shared_ptr<Plugin> p = load(install(c.variant, "asyncReader=1\nacceptsWrite=1\n"));
    p->Open();
    EXPECT_EQ(p->OpenCode(), -102);
    EXPECT_EQ(p->ErrorText(), "missing Open()/Close()");
    EXPECT_EQ(p->OpenTime(), 0);
    // A second try must not reach the library either; the expected calls hold no Open.
    p->Open();
    EXPECT_FALSE(p->DeliverEvent(MakeEvent(VideoType, LiveFlag, 0)));  // not looked up
    EXPECT_FALSE(p->answersSearches());
    p->Close();
    p->Unload();
    EXPECT_FALSE(p->hasHandle());
    EXPECT_EQ(entries(), c.calls);
  }
}

// OnEvent takes the event where the library has it. Otherwise a plain ConfigType goes to IOCTL,
// while other types, ConfigType with TypeModifier included, go to Write if acceptsWrite is set.
// ConfigType does not fall back to Write when IOCTL is missing. DeliverEvent returns true when an
// entry point was reached and kept the event, so keep=1 without a delivery still gives false.
TEST_F(PluginTest, EventDeliveryChoosesEntryPoint) {
  struct Case {
    const char* variant;
    const char* config;
    uint32_t type;
    const char* entry;  // empty: not delivered
    bool kept;
  } cases[] = {
      {"tp_full", "acceptsWrite=1\nkeep=1", VideoType, "OnEvent", true},
      {"tp_full", "acceptsWrite=1", ConfigType, "OnEvent", false},
      {"tp_records", "acceptsWrite=1\nkeep=1", ConfigType, "IOCTL", true},
      {"tp_records", "acceptsWrite=1", ConfigType, "IOCTL", false},
      {"tp_records", "acceptsWrite=1", ConfigType | TypeModifier, "Write", false},
      {"tp_records", "acceptsWrite=1\nkeep=1", AlarmType, "Write", true},
      {"tp_records", "acceptsWrite=0\nkeep=1", AlarmType, "", false},
      {"tp_write_only", "acceptsWrite=1\nkeep=1", ConfigType, "", false},
      {"tp_basic", "acceptsWrite=1\nkeep=1", VideoType, "", false},
  };
  const char text[] = "payload bytes";
  EventParms e = MakeEvent(0, LiveFlag | XmlFlag, 0x00120000);
  e.target = 0x00340000;
  e.data = const_cast<char*>(text);
  // Leaves out the terminating null: 13 bytes, which is also what the payload comparison expects.
  e.dataLen = sizeof(text) - 1;
  e.setLevel(77);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " " + c.config + " type " + std::to_string(c.type));
    std::remove(report_.c_str());
    // The rows' config text has no final newline, so the separator goes in front of the added
    // setting.
    const std::string config = std::string(c.config) + "\nrelease=never";
    std::shared_ptr<Plugin> p = load(install(c.variant, config, std::to_string(n++) + ".so"));
    p->Open();
    e.type = c.type;
    EXPECT_EQ(p->DeliverEvent(e), c.kept);
    p->Close();
    p->Unload();

    std::vector<tp::Record> r = records();
    ASSERT_GE(r.size(), 3u);
    // One delivery makes five records and leaves one here; no delivery makes four and leaves none.
    std::vector<tp::Record> got(r.begin() + 2, r.end() - 2);  // between Open and Close
    if (*c.entry == '\0') {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    const tp::Record& d = got[0];
    EXPECT_EQ(d.entry, c.entry);
    EXPECT_EQ(d.len, e.dataLen);
    EXPECT_EQ(d.payload(), text);
    // An IOCTL record is checked by its request code and payload; the event's header fields are
    // compared for OnEvent and Write.
    if (d.entry == "IOCTL") {
      EXPECT_EQ(d.code, IoctlConfigEvent);
      continue;
    }
    EXPECT_EQ(d.type, c.type);
    EXPECT_EQ(d.flags, e.flags);
    EXPECT_EQ(d.source, e.source);
    EXPECT_EQ(d.target, e.target);
    EXPECT_EQ(d.body0, 77u);
  }
}

// Read serves searches when asyncReader=1, and the same setting starts the reader thread if the
// library has Read. With OnSearch the plugin answers searches whatever its masks; with Read it
// needs 0x4000000 in a mask such as video or log, and ptz does not count. The fourth row therefore
// does not answer searches, yet DeliverSearch still calls Read: the caller has to check
// answersSearches() first.
TEST_F(PluginTest, SearchDeliveryAndReaderThread) {
  struct Case {
    const char* variant;
    const char* config;
    const char* entry;  // the search call; empty: none
    bool answers;
    bool reader;
  } cases[] = {
      {"tp_full", "asyncReader=1\nvideo=0x4000000", "OnSearch", true, true},
      {"tp_full", "asyncReader=0", "OnSearch", true, false},
      {"tp_records", "asyncReader=1\nlog=0x4000000", "Read", true, true},
      {"tp_records", "asyncReader=1\nptz=0x4000000\nvideo=0x2000000", "Read", false, true},
      {"tp_records", "asyncReader=0\nvideo=0x4000000", "", false, false},
      {"tp_write_only", "asyncReader=1\nvideo=0x4000000", "", false, false},
  };
  const char request[] = "<Search/>";
  EventParms e = MakeEvent(VideoType, 0, 0x00070000);
  // Must not be zero: a Read with target 0 is counted below as the reader thread's call.
  e.target = 0x1234;
  e.data = const_cast<char*>(request);
  e.dataLen = sizeof(request) - 1;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " " + c.config);
    std::remove(report_.c_str());
    std::shared_ptr<Plugin> p = load(install(c.variant, c.config, std::to_string(n++) + ".so"));
    p->Open();
    EXPECT_EQ(p->answersSearches(), c.answers);
    p->DeliverSearch(e);
    p->Close();
    // The reader records from its own thread, so the report is read after Unload(), by which time
    // that thread has ended.
    p->Unload();

    std::vector<tp::Record> searches, readers;
    for (const tp::Record& r : records()) {
      if (r.entry == "OnSearch" || (r.entry == "Read" && r.target != 0)) searches.push_back(r);
      if (r.entry == "Read" && r.target == 0) readers.push_back(r);
    }
    if (*c.entry != '\0') {
      ASSERT_EQ(searches.size(), 1u);
      EXPECT_EQ(searches[0].entry, c.entry);
      EXPECT_EQ(searches[0].target, 0x1234u);
      EXPECT_EQ(searches[0].payload(), request);
      if (searches[0].entry == "Read") {
        EXPECT_EQ(searches[0].code, 1u);  // mode
      }
    } else {
      EXPECT_TRUE(searches.empty());
    }
    ASSERT_EQ(readers.size(), c.reader ? 1u : 0u);
    if (c.reader) {
      EXPECT_NE(readers[0].tid, threadId());
      EXPECT_EQ(readers[0].len, 0u);
    }
  }
}

// IPC delivery depends on the library being loaded, not on the plugin being open. Of the three
// packets sent per case, the first two arrive and the one after Unload() is dropped.
TEST_F(PluginTest, IpcDeliveryFromLoadUntilUnload) {
  struct Case {
    const char* variant;
    const char* entry;  // empty: dropped
  } cases[] = {{"tp_full", "OnIpcResult"}, {"tp_records", "IOCTL"}, {"tp_basic", ""}};
  IpcHeader packet[2] = {};
  // The length covers the header and the second, zeroed element that serves as the body; the
  // plugin is expected to receive both.
  packet[0].length = sizeof(packet);
  packet[0].route = IpcRouteTo(0x12);
  packet[0].type = 99;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    std::remove(report_.c_str());
    std::shared_ptr<Plugin> p = load(install(c.variant, "", std::to_string(n++) + ".so"));
    p->DeliverIpcResult(packet, sizeof(packet));  // loaded, not yet opened
    p->Open();
    p->Close();
    p->DeliverIpcResult(packet, sizeof(packet));  // closed, not yet unloaded
    p->Unload();
    p->DeliverIpcResult(packet, sizeof(packet));  // gone: dropped

    std::vector<tp::Record> got;
    for (const tp::Record& r : records()) {
      if (r.entry != "Load" && r.entry != "Open" && r.entry != "Close" && r.entry != "Unload") {
        got.push_back(r);
      }
    }
    ASSERT_EQ(got.size(), *c.entry ? 2u : 0u);
    for (const tp::Record& r : got) {
      EXPECT_EQ(r.entry, c.entry);
      EXPECT_EQ(r.type, 99u);
      EXPECT_EQ(r.len, sizeof(packet));
      EXPECT_EQ(r.payload(), std::string(reinterpret_cast<const char*>(packet), sizeof(packet)));
      if (r.entry == "IOCTL") {
        EXPECT_EQ(r.code, IoctlIpcResult);
      }
    }
  }
}

// The worker may start before Open(), while the reader is started by Open() itself. The repeated
// start calls must add no second thread.
TEST_F(PluginTest, WorkerAndReaderEndBeforeUnload) {
  std::shared_ptr<Plugin> p = load(install(
      "tp_full", "provideWorker=1\nasyncReader=1\nworkerUntilClose=1\nreaderUntilClose=1\n"));
  p->ProvideWorkerThreadIf();
  p->ProvideWorkerThreadIf();  // at most one worker
  p->Open();
  p->StartAsyncReaderIf();  // at most one reader
  p->Close();
  p->Unload();

  const std::vector<tp::Record> r = records();
  const std::vector<std::string> e = tp::entries(r);
  EXPECT_EQ(std::count(e.begin(), e.end(), "WorkerEnd"), 1);
  EXPECT_EQ(std::count(e.begin(), e.end(), "ReaderEnd"), 1);
  // Unload has to come after both thread ends: a thread still running library code when it is
  // unmapped would crash.
  ASSERT_EQ(e.back(), "Unload");
  // Records of different threads have no fixed order, so they are picked by entry name rather than
  // by position.
  for (const tp::Record& x : r) {
    if (x.entry == "IOCTL") {
      EXPECT_EQ(x.code, IoctlRunWorker);
      EXPECT_NE(x.tid, threadId());
    }
    if (x.entry == "Read") {
      EXPECT_NE(x.tid, threadId());
    }
  }
}

// Each row lacks one of the two conditions: the first has IOCTL but does not ask for a worker, the
// second asks but has no IOCTL.
TEST_F(PluginTest, WorkerNeedsIoctlAndProvideWorker) {
  struct Case {
    const char* variant;
    const char* config;
  } cases[] = {{"tp_records", "provideWorker=0"}, {"tp_write_only", "provideWorker=1"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    std::remove(report_.c_str());
    std::shared_ptr<Plugin> p = load(install(c.variant, c.config, std::to_string(n++) + ".so"));
    p->ProvideWorkerThreadIf();
    p->Unload();
    // No IOCTL means no worker ran. It also shows that Unload() does not call Close on a plugin
    // that was never opened.
    EXPECT_EQ(entries(), (std::vector<std::string>{"Load", "Unload"}));
  }
}

}  // namespace
}  // namespace dvr
