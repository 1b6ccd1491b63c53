// Settings at start-up, the module status document, and the log-threshold
// deltas that plugins post back.

#include <filesystem>
#include <mutex>

#include <boost/asio/post.hpp>

#include "config/file_store.h"
#include "config/module_delta.h"
#include "config/module_status.h"
#include "core/dvr_core.h"

namespace dvr {

using namespace lm::core;

void DvrCore::loadConfig() { dvr::loadConfig(product_, throttlingEnabled_, logger_.thresholds()); }

void DvrCore::postXml(uint32_t type, const std::string& text) {
  EventParms record = MakeEvent(type, LiveFlag | XmlFlag, CoreAddress);
  record.data = const_cast<char*>(text.data());
  record.dataLen = static_cast<uint32_t>(text.size());
  queueEvent(record);
}

void DvrCore::publishModuleStatus() {
  const std::string executableName = std::filesystem::path(executablePath_).filename().string();
  const std::string supervisorFilename = ipc_.supervisorFilename();
  const std::string supervisorVersion = ipc_.supervisorVersion();

  ModuleStatusInputs in;
  in.executableName = executableName;
  in.productFamily = product_.family;
  in.productVersion = product_.version;
  in.throttlingEnabled = throttlingEnabled_.load();
  in.thresholds = &logger_.thresholds();
  in.supervisorFilename = supervisorFilename;
  in.supervisorVersion = supervisorVersion;
  for (const auto& p : plugins_.plugins()) {
    in.loaded.push_back({p->moduleAddress(), p->Filename(), p->LoadTime(), p->OpenTime(), p->OpenCode()});
  }
  for (const auto& p : plugins_.failedPlugins()) {
    in.failed.push_back({p->Filename(), p->LoadCode(), p->ErrorText()});
  }

  ModuleStatusDocument doc(in);
  postXml(ConfigType, doc.printCompact());
  doc.removeProduct();
  {
    std::lock_guard<std::mutex> hold(statusFileMutex_);
    statusFileText_ = doc.printIndented();
  }
  // The synchronous write happens on the I/O thread, so that neither posters
  // nor the dispatcher wait for it; Run stores what is still pending before
  // the I/O thread stops.
  boost::asio::post(io_, [this] { storeStatusFile(); });
}

void DvrCore::storeStatusFile() {
  // The lock spans the write: a document is taken only once the one before
  // it is stored, and only the newest pending one is, so an older document
  // never overwrites a newer one.
  std::lock_guard<std::mutex> hold(statusFileMutex_);
  if (statusFileText_.empty()) return;
  const std::string text = std::move(statusFileText_);
  statusFileText_.clear();
  try {
    writeXmlFile("core.xml", text);
  } catch (const std::exception& e) {
    logMessage(Error, "{}", e.what());
  }
}

void DvrCore::onConfigDelta(const EventParms& record) {
  if (stopping() || !looksLikeModuleDelta(record)) return;
  if (applyLogLevels(record.data, record.dataLen, logger_.thresholds())) publishModuleStatus();
}

}  // namespace dvr
