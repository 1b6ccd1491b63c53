// The module status document the core publishes, read into plain fields, and
// its JSON form for the console.
//
// Document shape: Nvrx/Memory(Throttling), Nvrx/Modules(TotalLoadTimeMs,
// TotalOpenTimeMs)/Module. The Module with ID -2147483648 is the core: its
// Version is the core's version, its Plugin children are the core itself and
// every plugin (loaded ones with their plugin id in bits 16..23 of ID, failed
// ones numbered 1, 2, ...), its Library child the supervisor library. Every
// failed plugin also has a Module of its own with that number, whose Version
// is the reason. Nvrx/Product(Family, Version).
//
// Thread safety: distinct objects safe, shared objects unsafe.

#ifndef DVR_SAMPLES_ADMIN_STATUS_VIEW_H_
#define DVR_SAMPLES_ADMIN_STATUS_VIEW_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace admin {

constexpr int64_t kCoreId = -2147483648LL;

struct ModuleView {
  int64_t id = 0;  // the ID of the status document
  std::string filename;
  bool opened = false;
  int64_t loadTimeMs = 0;
  int64_t openTimeMs = 0;
  int64_t openCode = 0;
  int64_t logLevel = -1;
  int64_t logLevelDefault = -1;
};

struct FailedView {
  int64_t id = 0;
  std::string filename;
  int64_t code = 0;
  std::string reason;
};

struct StatusView {
  std::string version;
  std::string productFamily;
  std::string productVersion;
  bool haveLibrary = false;
  std::string libraryName, libraryFilename, libraryVersion;
  bool throttlingEnabled = true;
  int64_t totalLoadTimeMs = 0;
  int64_t totalOpenTimeMs = 0;
  std::vector<ModuleView> modules;  // the core first, then the loaded plugins
  std::vector<FailedView> failed;

  // Throws std::exception when the text is not a status document.
  static StatusView parse(const std::string& xml);

  const ModuleView* module(int64_t id) const;
  // The console's name of a sender: "core", a plugin's file name without
  // its extension, or "PIxx".
  std::string tagOf(uint32_t pluginId) const;
};

// Plugin id (0 for the core) of a document ID.
uint32_t pluginIdOf(int64_t id);

struct Runtime {
  bool throttlingActive = false;
  std::optional<int64_t> memoryInUse;  // bytes
};
nlohmann::json toJson(const StatusView& s, const Runtime& r);

// Resident memory of this process in bytes, if /proc tells it.
std::optional<int64_t> residentBytes();

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_STATUS_VIEW_H_
