// One module status publication with 50 plugins (build, compact print,
// Product removal, indented print, core.xml write), and the cost of the
// delta recognition that the dispatcher runs for every record.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <dvrcore/plugin_api.h>

#include "config/file_store.h"
#include "config/module_delta.h"
#include "config/module_status.h"

namespace {

// Feeds two kinds of measurement: publishing a module status for a fixed set of plugins, and
// testing single records for a delta. The fixture here fills the status inputs once, before timing
// starts, and both publication benchmarks build a fresh document from them in each iteration. The
// difference between those two is the file write. The delta benchmarks skip the fixture and share
// checkDelta, varying only record type, flags and payload.
struct Plugins {
  Plugins() {
    for (int i = 0; i < 50; ++i) names.push_back("Plugin" + std::to_string(i) + ".so");
    for (int i = 0; i < 50; ++i) {
      // The cast comes before the shift, and the number lands in the upper 16 bits: i = 0 gives
      // 131072, i = 3 gives 327680 and i = 49 gives 3342336.
      in.loaded.push_back({static_cast<uint32_t>(i + 2) << 16, names[i], 1'234'567 * (i + 1),
                           7'654'321, 0});
    }
    in.failed.push_back({"Broken.so", 79, error});
    in.executableName = "dvrcore";
    in.productFamily = "Lumetra";
    in.productVersion = version;
    // Points into this same object, so a copied Plugins would still refer to the original's
    // thresholds.
    in.thresholds = &thresholds;
    in.supervisorFilename = "lumetrad";
    in.supervisorVersion = "4.1.0";
  }
  std::vector<std::string> names;
  std::string version = "23.09.9.0";
  std::string error = "cannot open shared object file";
  dvr::LogThresholds thresholds;
  // Declared last, so it is destroyed first, while the thresholds it points to still exist.
  dvr::ModuleStatusInputs in;
};

void BM_PublishModuleStatus50Plugins(benchmark::State& state) {
  Plugins plugins;
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/dvr-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string file = std::string(dir) + "/core.xml";
  size_t bytes = 0;
  for (auto _ : state) {
    dvr::ModuleStatusDocument doc(plugins.in);
    // Has to come before removeProduct, which changes the document; this print still includes
    // Product.
    const std::string compact = doc.printCompact();
    doc.removeProduct();
    const std::string indented = doc.printIndented();
    dvr::writeXmlFile(file, indented);
    bytes = compact.size() + indented.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // Runs after the loop, so the cleanup is not timed.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PublishModuleStatus50Plugins)->Unit(benchmark::kMicrosecond);

// The same without the synchronous file write: the document work alone.
void BM_BuildAndPrintModuleStatus50Plugins(benchmark::State& state) {
  Plugins plugins;
  for (auto _ : state) {
    dvr::ModuleStatusDocument doc(plugins.in);
    std::string compact = doc.printCompact();
    doc.removeProduct();
    std::string indented = doc.printIndented();
    benchmark::DoNotOptimize(compact.data());
    benchmark::DoNotOptimize(indented.data());
  }
}
BENCHMARK(BM_BuildAndPrintModuleStatus50Plugins)->Unit(benchmark::kMicrosecond);

// Times the delta recognition of one live record from plugin 5 of `type` and
// `flags` carrying `payload`.
void checkDelta(benchmark::State& state, uint32_t type, uint32_t flags, std::string payload) {
  auto e = lm::core::MakeEvent(type, flags, 0x00050000u);
  // The record only borrows the bytes; payload is this function's own copy and outlives the loop.
  e.data = payload.data();
  e.dataLen = static_cast<uint32_t>(payload.size());
  for (auto _ : state) {
    // Makes the compiler assume the record may have changed, so the check is not computed once and
    // reused across iterations.
    benchmark::DoNotOptimize(&e);
    benchmark::DoNotOptimize(dvr::looksLikeModuleDelta(e));
  }
}

void BM_DeltaCheckVideoRecord(benchmark::State& state) {
  checkDelta(state, lm::core::VideoType, lm::core::LiveFlag, std::string(16384, 'v'));
}
BENCHMARK(BM_DeltaCheckVideoRecord);

void BM_DeltaCheckConfigRecord(benchmark::State& state) {
  checkDelta(state, lm::core::ConfigType, lm::core::LiveFlag | lm::core::XmlFlag,
             "<?xml?><Nvrx><Modules Delta=\"1\"><Module ID=\"-2147483648\"><Plugin ID=\"327680\" "
             "LogLevel=\"50\"/></Module></Modules></Nvrx>");
}
BENCHMARK(BM_DeltaCheckConfigRecord);

// A status document from another plugin: XML, type config, but no marker.
void BM_DeltaCheckConfigRecordWithoutMarker(benchmark::State& state) {
  std::string payload(2048, ' ');
  // The 39 characters of XML replace 40 spaces, which leaves 2047 bytes, nearly all of them
  // padding.
  payload.replace(0, 40, "<?xml?><Nvrx><Memory ID=\"-2147483648\"/>");
  checkDelta(state, lm::core::ConfigType, lm::core::LiveFlag | lm::core::XmlFlag, std::move(payload));
}
BENCHMARK(BM_DeltaCheckConfigRecordWithoutMarker);

}  // namespace

BENCHMARK_MAIN();
