// For tests: a log target that records every message the core logs.
//
// Thread safety: single-threaded tests only.

#ifndef DVR_CONFIG_CONFIG_TEST_LOG_H_
#define DVR_CONFIG_CONFIG_TEST_LOG_H_

#include <string>
#include <utility>
#include <vector>

#include "log/log.h"

namespace dvr {

class RecordingLog : public LogTarget {
 public:
  RecordingLog() { setLogTarget(this); }
  ~RecordingLog() override { setLogTarget(nullptr); }

  int32_t logThreshold(uint32_t) const override { return Debug; }
  int32_t postLog(int32_t level, size_t length, const char* text) override {
    messages.emplace_back(level, std::string(text, length));
    return 0;
  }

  std::vector<std::pair<int32_t, std::string>> messages;
};

}  // namespace dvr

#endif  // DVR_CONFIG_CONFIG_TEST_LOG_H_
