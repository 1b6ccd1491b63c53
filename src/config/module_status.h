// The module status document: which modules run, their load and open times,
// the failed plugins with their reasons, every module's log threshold, the
// supervisor and the product. The core posts it compact (with Product) as a
// config event and stores it indented (without Product) as core.xml.
//
// Built from plain inputs, so it does not depend on the core's objects. The
// texts named in the inputs are copied into the document, except those that
// a Module's Version refers to (the product version and each failed
// plugin's error text): they must outlive the document.
//
// Thread safety: distinct objects safe, shared objects unsafe.

#ifndef DVR_CONFIG_MODULE_STATUS_H_
#define DVR_CONFIG_MODULE_STATUS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/xml.h"
#include "log/log_thresholds.h"

namespace dvr {

// A plugin that loaded.
struct LoadedModule {
  uint32_t moduleAddress = 0;  // from its info record
  std::string_view filename;
  int64_t loadTimeNs = 0;
  int64_t openTimeNs = 0;
  int32_t openCode = 0;
};

// A plugin that failed to load.
struct FailedModule {
  std::string_view filename;
  int32_t loadCode = 0;
  std::string_view errorText;  // referred to, not copied
};

struct ModuleStatusInputs {
  std::string_view executableName;  // last component of the executable path
  std::string_view productFamily;
  std::string_view productVersion;  // referred to, not copied
  bool throttlingEnabled = true;
  const LogThresholds* thresholds = nullptr;
  std::string_view supervisorFilename;
  std::string_view supervisorVersion;  // no Library element when empty
  std::vector<LoadedModule> loaded;    // plugin list order
  std::vector<FailedModule> failed;    // failed list order
};

class ModuleStatusDocument {
 public:
  // Builds the whole document. REQUIRES: inputs.thresholds is set.
  explicit ModuleStatusDocument(const ModuleStatusInputs& inputs);
  ModuleStatusDocument(const ModuleStatusDocument&) = delete;
  ModuleStatusDocument& operator=(const ModuleStatusDocument&) = delete;

  std::string printCompact() const { return printXml(doc_, XmlForm::Compact); }
  std::string printIndented() const { return printXml(doc_, XmlForm::Indented); }
  // Takes the Product element out (core.xml does not carry it).
  void removeProduct();

  // A Module element under Modules: ID, Name (nameSource up to its first
  // '.'), Version (referred to, not copied).
  XmlNode* appendModule(int64_t id, std::string_view nameSource, std::string_view version);
  // A Plugin element under module: ID, Filename, Opened "1", LoadTimeMs,
  // OpenTimeMs, OpenCode, LogLevel, LogLevelDefault "-1".
  XmlNode* appendPlugin(XmlNode* module, int64_t id, std::string_view filename, int64_t loadMs,
                        int64_t openMs, int32_t openCode, int32_t logLevel);

  const XmlDocument& document() const { return doc_; }

 private:
  XmlDocument doc_;
  XmlNode* nvrx_ = nullptr;
  XmlNode* modules_ = nullptr;
  XmlNode* product_ = nullptr;
};

}  // namespace dvr

#endif  // DVR_CONFIG_MODULE_STATUS_H_
