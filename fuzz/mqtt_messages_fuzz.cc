// Any bytes as what the MQTT bridge reads from others: the first byte picks
// a command from the broker, an alarm text in a frame, a status document, a
// camera list or a recorder summary line. Nothing may crash; a command is
// either an error or one whose reply is JSON, and a mark's alarm text
// parses back as a mark of its stream.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bridge_messages.h"
#include "frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dvr::mqtt;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      CoreStatus status;
      status.modules = {{-2147483648LL, "dvrcore", true, -1}, {3276800, "recorder.so", true, 25}};
      std::string error;
      const Command c = ParseCommand(text, &status, error);
      if (nlohmann::json::parse(ReplyJson(c, error.empty(), error), nullptr, false)
              .is_discarded()) {
        std::abort();
      }
      if (error.empty() && c.what == Command::kMark) {
        const std::string xml = MarkAlarmXml(c.stream, c.note);
        const std::string frame =
            dvr::rec::MakeFrame(dvr::rec::kAlarm, c.stream, 0, 1, xml.data(), xml.size());
        const auto a = ParseAlarm(frame.data(), frame.size());
        if (!a || a->kind != "mark" || a->stream != c.stream) std::abort();
      }
      break;
    }
    case 1: {
      const std::string frame =
          dvr::rec::MakeFrame(dvr::rec::kAlarm, 1, 0, 1, text.data(), text.size());
      if (const auto a = ParseAlarm(frame.data(), frame.size())) {
        if (nlohmann::json::parse(AlarmJson(*a, 1, "http://x"), nullptr, false).is_discarded())
          std::abort();
      }
      ParseAlarm(data, size);
      break;
    }
    case 2:
      if (const auto s = ParseCoreStatus(text)) {
        if (nlohmann::json::parse(CoreJson(*s), nullptr, false).is_discarded()) std::abort();
      }
      MemoryNoticeThrottling(text);
      break;
    case 3:
      CameraStates(text);
      break;
    default:
      if (const auto line = SummaryLine(text)) RecorderJson(*line, {*line});
  }
  return 0;
}
