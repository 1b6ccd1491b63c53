// A stall of the store for the recorder's end-to-end test: once the
// recorder's index (recorder.root, "recordings") holds records, this plugin
// takes the index's write lock through a connection of its own, as a long
// write of another user of the index would, holds it for `indexlock.hold_ms`
// (3500, shorter than the index's busy time-out of 5 s: the writer is
// slowed, not failed) and gives it back, logging "index lock: taken" and
// "index lock: released". The index can only be opened from the recorder's
// own process (sqlite_db.h), hence a plugin. Name its copy so that it sorts
// after recorder.so (zz_...).

#include <chrono>
#include <string>

#include "dvrcore/plugin.hpp"
#include "plugin_settings.h"
#include "sqlite_db.h"

namespace {

using dvr::plugins::Settings;

class IndexLock : public dvrcore::Plugin {
 public:
  int32_t onLoad(lm::core::PluginInfo& info) override {
    const Settings s = Settings::Load();
    root_ = s.Text("recorder.root", "recordings");
    holdMs_ = s.Number("indexlock.hold_ms", 3500, 0, 60'000);
    info.moduleAddress = dvrcore::PluginAddress(0x3F);
    info.provideWorker = 1;
    return 0;
  }

  void runWorker() override {
    if (!waitForOpen(std::chrono::hours(24))) return;
    dvr::rec::Db db;
    std::string error;
    // Until the recorder's first records are indexed.
    for (;;) {
      if (db.get() != nullptr || db.Open(root_ + "/index.db", false, error)) {
        dvr::rec::Stmt count;
        if (count.Prepare(db, "SELECT (SELECT count(*) FROM runs) + (SELECT count(*) FROM open_runs)",
                          error) &&
            count.Step() == SQLITE_ROW && count.Int(0) > 0) {
          break;
        }
      }
      if (waitForClose(std::chrono::milliseconds(20))) return;
    }
    if (!db.Exec("BEGIN IMMEDIATE", error)) {
      log(dvrcore::LogError, "index lock: not taken: " + error);
      return;
    }
    log(dvrcore::LogInfo, "index lock: taken");
    waitForClose(std::chrono::milliseconds(holdMs_));
    db.Exec("ROLLBACK", error);
    log(dvrcore::LogInfo, "index lock: released");
    waitForClose(std::chrono::hours(24));
  }

 private:
  std::string root_;
  int64_t holdMs_ = 3500;
};

}  // namespace

DVRCORE_PLUGIN(IndexLock)
