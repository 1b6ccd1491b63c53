// What the MQTT bridge reads and writes, without the network: its settings,
// the JSON it publishes for the core's documents, the cameras' state, the
// recorder's summary and alarms, the commands it accepts on <prefix>/cmd,
// and the discovery documents of a home-automation hub.
//
// Every parser here reads outside input (plugins.conf, other plugins'
// payloads, broker messages): bad input gives nothing or an error text,
// never an exception.
//
// Thread safety: pure functions; any thread.

#ifndef DVR_PLUGINS_MQTT_BRIDGE_MESSAGES_H_
#define DVR_PLUGINS_MQTT_BRIDGE_MESSAGES_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dvr::plugins {
class Settings;
}

namespace dvr::mqtt {

// ---- Settings ---------------------------------------------------------------

struct BrokerUrl {
  bool tls = false;  // mqtts://
  std::string host;
  int port = 1883;
};

// mqtt://host[:port] or mqtts://host[:port] (1883 and 8883 by default);
// an IPv6 address in brackets. Nothing, with the reason in `why`, otherwise.
std::optional<BrokerUrl> ParseBrokerUrl(std::string_view url, std::string* why = nullptr);

struct BridgeSettings {
  bool enabled = false;  // mqtt.url is set and usable
  BrokerUrl broker;
  std::string user, password;  // password never logged
  std::string prefix;          // topic prefix, no trailing '/'
  std::string caFile;
  std::string consoleUrl;                         // no trailing '/'; empty: events carry no link
  size_t queue = 1000;                            // events waiting for the broker
  std::string discoveryPrefix = "homeassistant";  // empty: no discovery
  int pollS = 10;                                 // cameras' and recorder's state asked this often
  int motionHoldS = 10;                           // an instant motion alarm shows this long
  std::vector<std::string> problems;              // Warnings: values replaced by defaults
  std::string error;  // set when mqtt.url is there but the bridge cannot run
};

// The mqtt.* settings; `machineId` makes the default prefix dvrcore/<id>.
BridgeSettings ReadBridgeSettings(const plugins::Settings& s, std::string_view machineId);

// `text` as one topic level: characters other than letters, digits, '-',
// '_' and '.' become '_', at most 64 of them; "unknown" when empty.
std::string TopicLevel(std::string_view text);

// ---- Published documents ----------------------------------------------------

// "2026-12-15T03:12:00Z": whole seconds (rounded down) of µs since 1970 UTC,
// as the console's bookmarks write them.
std::string IsoUtc(int64_t us);

// A live alarm frame (kind 4) with an <Alarm .../> text, as the cameras and
// motion detectors post it.
struct Alarm {
  uint32_t stream = 0;
  uint32_t sequence = 0;
  int64_t captureUs = 0;
  std::string kind;   // Type, "alarm" when absent
  std::string state;  // State: "on", "off", or "" (an instant)
  std::optional<int64_t> start, end;
  std::optional<double> score;
  std::string zone;
};
std::optional<Alarm> ParseAlarm(const void* frame, size_t length);

// The event JSON of an alarm: stream, kind, state, start and end (µs; an
// alarm without Start is an instant: both its capture time; an "on" has no
// end), score and zone when given, seq, source (plugin id), time (ISO), and
// link (<consoleUrl>/#cam=N&t=<ISO start>) when consoleUrl is set.
std::string AlarmJson(const Alarm& a, uint32_t sourcePluginId, const std::string& consoleUrl);

// The core's memory notice: its Throttling value, nothing for another text.
std::optional<bool> MemoryNoticeThrottling(std::string_view xml);
std::string MemoryJson(bool throttling, int64_t atUs);

// The module status document of the core.
struct ModuleEntry {
  int64_t id = 0;
  std::string name;  // file name as the document has it
  bool opened = false;
  int64_t logLevel = -1;
};
struct CoreStatus {
  std::string version;
  bool throttling = true;
  std::vector<ModuleEntry> modules;
  std::vector<std::string> failed;  // file names of plugins that failed
};
// Nothing for a text that is not a status document (a delta among them).
std::optional<CoreStatus> ParseCoreStatus(std::string_view xml);
std::string CoreJson(const CoreStatus& status);

// The camera plugin's state list: each camera's object as compact JSON by
// stream, with any password left in a URL masked. Nothing when the text is
// not a JSON list of camera objects.
std::optional<std::map<uint32_t, std::string>> CameraStates(std::string_view text);

// The recorder's summary texts ("summary stream=1 first=.. bytes=..", then
// "summary streams=.. bytes=.. free=.."): name=value pairs, nothing for
// another text.
std::optional<std::map<std::string, int64_t>> SummaryLine(std::string_view text);
// The recorder's JSON from its store line and its stream lines: disk use,
// free space, oldest recording (µs and ISO), and per stream first/last and
// bytes.
std::string RecorderJson(const std::map<std::string, int64_t>& store,
                         const std::vector<std::map<std::string, int64_t>>& streams);

// ---- Commands -----------------------------------------------------------------

// {"cmd":"log_level","module":"recorder"|<id>,"level":0..100|-1} and
// {"cmd":"mark","stream":N,"note":"..."}; "id" (any JSON value) is echoed in
// the reply.
struct Command {
  enum What { kLogLevel, kMark } what = kLogLevel;
  std::string name;       // "log_level" or "mark"
  std::string requestId;  // the request's "id" as JSON, or empty
  int64_t moduleId = 0;   // log_level: the status document's ID
  std::string moduleName;
  int32_t level = -1;
  uint32_t stream = 0;  // mark
  std::string note;
};
// The command, or the error text for the reply (`error` set). `status` is
// the latest status document, which names the modules.
Command ParseCommand(std::string_view payload, const CoreStatus* status, std::string& error);
// The reply: {"cmd":..,"id":..,"ok":true|false, "error":.. or what was done}.
std::string ReplyJson(const Command& c, bool ok, const std::string& text);

// The module delta document that sets a module's log level.
std::string DeltaDocument(int64_t moduleId, int32_t level);
// The alarm text of a mark: <Alarm Stream="N" Type="mark" [Note="..."]/>.
std::string MarkAlarmXml(uint32_t stream, std::string_view note);

// ---- Discovery ----------------------------------------------------------------

struct Retained {
  std::string topic, payload;
};
// Per camera a device with availability and a motion binary sensor (state
// on <prefix>/camera/N/motion, ON/OFF); the recorder's disk use and oldest
// recording sensors. Unique ids and the node level come from the prefix.
std::vector<Retained> CameraDiscovery(const std::string& discoveryPrefix, const std::string& prefix,
                                      uint32_t stream, const std::string& cameraName);
std::vector<Retained> RecorderDiscovery(const std::string& discoveryPrefix,
                                        const std::string& prefix);

}  // namespace dvr::mqtt

#endif  // DVR_PLUGINS_MQTT_BRIDGE_MESSAGES_H_
