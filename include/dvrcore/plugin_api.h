// Public interface between the dvrcore plugin host and its plugins.
//
// A plugin is a shared object that exports a few C entry points by name. The
// core finds the plugin files beside its executable (protected-plugins/ first,
// then plugins/), opens each with dlopen(RTLD_NOW | RTLD_LOCAL) and looks the
// entry points up with dlsym. Everything a plugin produces or asks for goes
// back to the core through the one callback it receives at load time,
// PostEvent, as an lm::core::EventParms record.
//
// Entry points (all return a signed 32-bit result):
//
//   Name         Needed                   Called by / thread
//   ----------   ----------------------   ----------------------------------------
//   Load         required (with Unload)   main thread, once, right after dlopen.
//                                         0 = loaded; anything else is the load code.
//   Unload       required                 main thread, once, in the unload phase (at
//                                         once for a duplicate plugin id). Never after
//                                         a failed Load. The worker and reader
//                                         threads have returned by then.
//   Open         required (with Close)    main thread, once, in the open phase.
//   Close        required                 main thread, once, in the close phase.
//                                         Only when another plugin's Close or Unload
//                                         is stuck past the shut-down limit does the
//                                         core's watcher thread make the remaining
//                                         Close and Unload calls instead.
//   OnEvent      optional                 dispatcher (main thread), per event; during
//                                         shut-down the logging plugin also gets log
//                                         records on the posting thread. Nonzero =
//                                         the plugin keeps a payload reference and
//                                         must post a decref later.
//   Write        optional                 as OnEvent, for plugins without OnEvent whose
//                                         PluginInfo.acceptsWrite is set.
//   IOCTL        optional                 code 1 on the plugin's worker thread; code 2
//                                         (config events, no OnEvent) on the
//                                         dispatcher; code 4 (supervisor packets, no
//                                         OnIpcResult) on the I/O thread.
//   OnSearch     optional                 a search thread of its own, per request.
//   Read         optional                 once on the reader thread (asyncReader set),
//                                         and per search request when there is no
//                                         OnSearch and a `provides` bit is set.
//   OnIpcResult  optional                 the I/O thread, per supervisor packet routed
//                                         to the plugin; the packet (header included)
//                                         is valid during the call only.
//
// Entry points of one plugin may run at the same time on several threads; the
// core serialises none of them. PostEvent may be called from any thread, from
// Load on until Unload returns, including from inside any entry point.
//
// Ownership: every record passed to an entry point is built by the caller for
// the duration of that call; keep no pointer to it afterwards. Event payloads
// delivered to OnEvent/Write/IOCTL(2) live in core-owned, reference-counted
// blocks: return nonzero to keep the payload and release it later by posting
// an event of type DecrefType whose `data` is the payload pointer.
//
// Records are plain, naturally aligned, native byte order. The sizes and
// offsets in the comments are those of 32-bit targets (pinned below by static
// assertions); on 64-bit hosts the natural layout applies and the `size`
// fields carry it.

#ifndef DVRCORE_PLUGIN_API_H_
#define DVRCORE_PLUGIN_API_H_

#include <stddef.h>
#include <stdint.h>

namespace lm {
namespace core {

// ---------------------------------------------------------------------------
// Module addresses

// The core's own address. Any other address carries the 8-bit plugin id in
// bits 16..23; the remaining bits travel with events untouched.
constexpr uint32_t CoreAddress = 0x80000000u;

// Plugin id of an address, as per-module tables use it (CoreAddress -> 0).
constexpr uint32_t PluginIdOf(uint32_t address) {
  return address == CoreAddress ? 0u : (address >> 16) & 0xFFu;
}

// Two addresses denote the same module when both are CoreAddress, or when
// neither is and their plugin ids are equal.
constexpr bool SameModule(uint32_t a, uint32_t b) {
  return (a == CoreAddress || b == CoreAddress)
             ? (a == CoreAddress && b == CoreAddress)
             : ((a >> 16) & 0xFFu) == ((b >> 16) & 0xFFu);
}

// Plugin ids. The product's own plugins hold 0x08 (LogPI, the logging
// plugin), 0x20-0x22 (the echo, search provider and search requester
// samples), 0x30 (the web console), 0x31 (the test camera), 0x32 (the
// recorder), 0x33 (playback), 0x34 (RTSP cameras), 0x35 (heartbeat, which
// answers the supervisor's pings), 0x36 (motion detection), 0x37 (mqtt, the
// bridge to an MQTT broker). Ids 0xa0-0xdf are for plugins made outside the
// product; the rest belong to the product and its tests. The core enforces
// none of this: it refuses only a second plugin with an id already loaded.

// ---------------------------------------------------------------------------
// Event type codes (the `type` word, with TypeModifier cleared)
//
// Besides what plugins post, the core posts two documents of its own, both
// with source CoreAddress and flags LiveFlag | XmlFlag:
//   ConfigType  the module status document (<Nvrx><Memory/><Modules>..), to
//               every plugin once all are open and after each change of a
//               log threshold;
//   AlarmType   the memory notice, to every plugin that receives live alarms:
//               <?xml?><Nvrx><Memory ID="-2147483648" Throttling="0|1"
//               Time="s" mseTime="ms"/></Nvrx>, once at start (unless
//               throttling is off in core.xml) and whenever throttling of
//               live video and audio starts or ends. It is not a camera
//               alarm; the C++ layer tells it apart with
//               dvrcore::isMemoryNotice.

constexpr uint32_t UnspecifiedEvt = 0;
constexpr uint32_t VideoType = 1;
constexpr uint32_t AudioType = 2;
constexpr uint32_t AlarmType = 4;
constexpr uint32_t PtzType = 8;
constexpr uint32_t SerialType = 16;
constexpr uint32_t WatchdogType = 32;
constexpr uint32_t LogType = 64;
constexpr uint32_t ConfigType = 256;
constexpr uint32_t DecrefType = 512;
constexpr uint32_t PosType = 1024;
constexpr uint32_t CancelType = 4096;
constexpr uint32_t IpcType = 8192;
constexpr uint32_t CryptoType = 32768;
constexpr uint32_t AnalyticType = 65536;

// Bit 14 of `type`: ignored when the type is identified; changes the routing
// of video and audio (see the core's routing rules).
constexpr uint32_t TypeModifier = 0x4000u;

// Flag bits (`flags`).
constexpr uint32_t QueryFlag = 0x1u;       // log/cancel: answer a question
constexpr uint32_t TextFlag = 0x2u;        // payload is text
constexpr uint32_t XmlFlag = 0x10u;        // payload is an XML document
constexpr uint32_t LiveFlag = 0x1000000u;  // event of the running system
constexpr uint32_t StoredFlag = 0x4000000u;  // search result, for `target` only

// Crypto request content states (`flags` bits 0..23 of a CryptoType record).
constexpr uint32_t CryptoPlain = 2;
constexpr uint32_t CryptoProtected = 1024;

// Subscription word bits (PluginInfo).
constexpr uint32_t receives = 0x2000000u;  // deliver live events of this type
constexpr uint32_t provides = 0x4000000u;  // answers searches for this type

// Name text of a type code ("video", "log", ..., "unknown").
inline const char* TypeName(uint32_t type) {
  switch (type & ~TypeModifier) {
    case 0: return "unspecified";
    case VideoType: return "video";
    case AudioType: return "audio";
    case AlarmType: return "alarm";
    case PtzType: return "ptz";
    case SerialType: return "serial";
    case WatchdogType: return "watchdog";
    case LogType: return "log";
    case ConfigType: return "config";
    case DecrefType: return "decref";
    case PosType: return "pos";
    case CancelType: return "cancel";
    case IpcType: return "ipc";
    case CryptoType: return "crypto";
    case AnalyticType: return "analytic";
    default: return "unknown";
  }
}

// ---------------------------------------------------------------------------
// The event record (184 bytes on 32-bit targets)

struct EventParms {
  uint32_t size;         //  0: size of the whole record
  uint32_t version;      //  4: 1
  uint32_t dataLen;      //  8: payload length; 0 = none
  void* data;            // 12: payload (no terminating NUL); null = none
  uint32_t source;       // 16: sender's module address
  uint32_t target;       // 20: addressee; reply address for searches; 0 = none
  uint32_t type;         // 24: type code, maybe with TypeModifier
  uint32_t flags;        // 28: flag bits
  uint32_t bodySize;     // 32: size of the body from here on (152)
  uint32_t bodyVersion;  // 36: 1
  uint32_t body[36];     // 40: type-specific fields

  // First body word: log level (LogType), returnToSource (ConfigType,
  // AnalyticType), contentLen (CryptoType).
  int32_t level() const { return static_cast<int32_t>(body[0]); }
  uint32_t returnToSource() const { return body[0]; }
  uint32_t contentLen() const { return body[0]; }
  void setLevel(int32_t l) { body[0] = static_cast<uint32_t>(l); }
  void setContentLen(uint32_t n) { body[0] = n; }

  // Video/audio: bit 29 of the body word at record offset 48 (bit 5 of the
  // byte at offset 51) marks the output views.
  static constexpr uint32_t OutputBit = 1u << 29;
  bool output() const { return (body[2] & OutputBit) != 0; }
  void setOutput(bool on) {
    body[2] = on ? (body[2] | OutputBit) : (body[2] & ~OutputBit);
  }
};

// Size and version values of the records the core creates.
constexpr uint32_t EventParmsVersion = 1;
constexpr uint32_t EventBodySize = sizeof(EventParms) - offsetof(EventParms, bodySize);
constexpr uint32_t EventBodyVersion = 1;

// An empty record with the header fields set, as the core builds its own.
inline EventParms MakeEvent(uint32_t type, uint32_t flags, uint32_t source) {
  EventParms e{};
  e.size = sizeof(EventParms);
  e.version = EventParmsVersion;
  e.source = source;
  e.type = type;
  e.flags = flags;
  e.bodySize = EventBodySize;
  e.bodyVersion = EventBodyVersion;
  return e;
}

// ---------------------------------------------------------------------------
// Typed views. Plain layouts over EventParms (no data of their own, no
// virtual functions): cast a record to the view that ViewOf() names.
// F is the live or stored flag value, T the type code.

template <uint32_t F, uint32_t T>
class TxtEvt : public EventParms {
 public:
  static constexpr uint32_t kFlag = F;
  static constexpr uint32_t kType = T;
  const char* text() const { return static_cast<const char*>(data); }
  uint32_t textLen() const { return dataLen; }
};

template <uint32_t F, uint32_t T>
class XmlEvt : public EventParms {
 public:
  static constexpr uint32_t kFlag = F;
  static constexpr uint32_t kType = T;
  const char* xml() const { return static_cast<const char*>(data); }
  uint32_t xmlLen() const { return dataLen; }
};

template <uint32_t F, uint32_t T>
class VideoBase : public EventParms {
 public:
  static constexpr uint32_t kFlag = F;
  static constexpr uint32_t kType = T;
};

template <uint32_t F, uint32_t T>
class AudioBase : public EventParms {
 public:
  static constexpr uint32_t kFlag = F;
  static constexpr uint32_t kType = T;
};

class VideoEvt : public VideoBase<16777216u, 1u> {};
class VideoOutEvt : public VideoEvt {};
class StoredVideoEvt : public VideoBase<67108864u, 1u> {};
class AudioEvt : public AudioBase<16777216u, 2u> {};
class AudioOutEvt : public AudioEvt {};
class StoredAudioEvt : public AudioBase<67108864u, 2u> {};
class AlarmEvt : public XmlEvt<16777216u, 4u> {};
class StoredAlarmEvt : public XmlEvt<67108864u, 4u> {};
class PTZEvt : public XmlEvt<16777216u, 8u> {};
class SerialEvt : public TxtEvt<16777216u, 16u> {};
class WatchdogEvt : public EventParms {};
class LogEvt : public TxtEvt<16777216u, 64u> {};
class StoredLogEvt : public XmlEvt<67108864u, 64u> {};
class ConfigEvt : public XmlEvt<16777216u, 256u> {};
class POSEvt : public TxtEvt<16777216u, 1024u> {};
class StoredPOSEvt : public XmlEvt<67108864u, 1024u> {};
class AnalyticEvt : public XmlEvt<16777216u, 65536u> {};
class StoredAnalyticEvt : public XmlEvt<67108864u, 65536u> {};

// Which view describes a record.
enum class View {
  None, Video, VideoOut, StoredVideo, Audio, AudioOut, StoredAudio, Alarm,
  StoredAlarm, PTZ, Serial, Watchdog, Log, StoredLog, Config, POS, StoredPOS,
  Analytic, StoredAnalytic,
};

inline View ViewOf(const EventParms& e) {
  const uint32_t t = e.type & ~TypeModifier;
  const bool stored = (e.flags & StoredFlag) != 0;
  const bool modifier = (e.type & TypeModifier) != 0;
  switch (t) {
    case VideoType:
      if (stored) return View::StoredVideo;
      return (!modifier && e.output()) ? View::VideoOut : View::Video;
    case AudioType:
      if (stored) return View::StoredAudio;
      return (!modifier && e.output()) ? View::AudioOut : View::Audio;
    case AlarmType: return stored ? View::StoredAlarm : View::Alarm;
    case PtzType: return View::PTZ;
    case SerialType: return View::Serial;
    case WatchdogType: return View::Watchdog;
    case LogType: return stored ? View::StoredLog : View::Log;
    case ConfigType: return View::Config;
    case PosType: return stored ? View::StoredPOS : View::POS;
    case AnalyticType: return stored ? View::StoredAnalytic : View::Analytic;
    default: return View::None;
  }
}

// ---------------------------------------------------------------------------
// Plugin call records

// The one callback the core hands to every plugin. Sets `dataLen` to 0 when
// `data` is null, then posts the record. Results: 0 accepted, 1 refused,
// 5 throttled (live video/audio under memory pressure), or a query/crypto
// answer.
typedef int32_t (*PostEventFn)(EventParms* event);

struct ParmsHeader {
  uint32_t size;
  uint32_t version;
};

struct LoadParms {            // 24 bytes, version 4
  uint32_t size;
  uint32_t version;
  uint32_t reserved;
  PostEventFn callback;       // 12
  const char* machineId;      // 16: NUL-terminated machine identity text
  uint32_t machineIdLength;   // 20: without the NUL
};
constexpr uint32_t LoadParmsVersion = 4;

struct PluginInfo {           // 68 bytes, version 3; zeroed by the core
  uint32_t size;
  uint32_t version;
  uint32_t moduleAddress;     //  8: plugin id in bits 16..23; CoreAddress = none
  uint32_t videoSubscription;    // 12: receives | provides
  uint32_t audioSubscription;    // 16: receives | provides
  uint32_t alarmSubscription;    // 20: receives | provides
  uint32_t ptzSubscription;      // 24: receives
  uint32_t serialSubscription;   // 28: receives
  uint32_t closeOrder;           // 32: larger closes first
  uint32_t logSubscription;      // 36: receives | provides
  uint32_t reserved40;           // 40
  uint32_t posSubscription;      // 44: receives | provides
  uint32_t analyticSubscription; // 48: receives | provides
  uint8_t provideWorker;         // 52: run IOCTL code 1 on a worker thread
  uint8_t reserved53;            // 53
  uint8_t asyncReader;           // 54: run Read on a reader thread; Read-based searches
  uint8_t acceptsWrite;          // 55: deliver through Write when there is no OnEvent
  uint8_t reserved56[12];        // 56
};
constexpr uint32_t PluginInfoVersion = 3;

struct OpenParms {            // 16 bytes, version 1
  uint32_t size;
  uint32_t version;
  uint32_t reserved[2];
};

struct ResultParms {          // 12 bytes, version 1
  uint32_t size;
  uint32_t version;
  uint32_t reserved;
};

// IOCTL request codes.
constexpr uint32_t IoctlRunWorker = 1;
constexpr uint32_t IoctlConfigEvent = 2;
constexpr uint32_t IoctlIpcResult = 4;

struct IoctlParms {           // 28 bytes, version 1
  uint32_t size;
  uint32_t version;
  uint32_t code;              //  8
  uint32_t reserved;          // 12
  uint32_t result;            // 16: set by the plugin in the output record
  uint32_t dataLen;           // 20
  const void* data;           // 24
};

struct ReadParms {            // 28 bytes, version 1
  uint32_t size;
  uint32_t version;
  uint32_t reserved;
  uint8_t mode;               // 12: always 1
  uint8_t pad[3];
  uint32_t dataLen;           // 16: search request payload, or 0
  const void* data;           // 20
  uint32_t target;            // 24: search reply address, or 0
};

// The delivered event from its dataLen word to its end.
struct WriteEvent {
  uint32_t dataLen;
  void* data;
  uint32_t source;
  uint32_t target;
  uint32_t type;
  uint32_t flags;
  uint32_t bodySize;
  uint32_t bodyVersion;
  uint32_t body[36];
};

struct WriteParms {           // 192 bytes, version 1
  uint32_t size;
  uint32_t version;
  uint32_t reserved[2];
  WriteEvent event;           // 16
};

struct WriteResult {          // 24 bytes, version 1
  uint32_t size;
  uint32_t version;
  uint32_t reserved[3];
  uint32_t result;            // 20: nonzero = the plugin keeps the payload
};

// The Write arguments for a delivered event, as the core builds them: version
// 1, the event copied from its dataLen word on (the payload pointer too, not
// the payload).
inline WriteParms MakeWriteParms(const EventParms& e) {
  WriteParms p{};
  p.size = sizeof(WriteParms);
  p.version = 1;
  p.event.dataLen = e.dataLen;
  p.event.data = e.data;
  p.event.source = e.source;
  p.event.target = e.target;
  p.event.type = e.type;
  p.event.flags = e.flags;
  p.event.bodySize = e.bodySize;
  p.event.bodyVersion = e.bodyVersion;
  static_assert(sizeof p.event.body == sizeof e.body, "WriteEvent.body");
  for (size_t i = 0; i < sizeof e.body / sizeof e.body[0]; ++i) p.event.body[i] = e.body[i];
  return p;
}

// Entry point signatures, by exported name.
typedef int32_t (*LoadFn)(const LoadParms*, PluginInfo*);
typedef int32_t (*UnloadFn)(const ParmsHeader*, ResultParms*);
typedef int32_t (*OpenFn)(const OpenParms*, OpenParms*);
typedef int32_t (*CloseFn)(const ResultParms*, ResultParms*);
typedef int32_t (*OnEventFn)(const EventParms*);
typedef int32_t (*OnSearchFn)(const EventParms*);
typedef int32_t (*ReadFn)(const ReadParms*, void*);
typedef int32_t (*WriteFn)(const WriteParms*, WriteResult*);
typedef int32_t (*OnIpcResultFn)(const void* packet, uint32_t length);
typedef int32_t (*IoctlFn)(const IoctlParms*, IoctlParms*);

// ---------------------------------------------------------------------------
// Supervisor packets. A packet is this header followed by its payload; plugins
// that post IpcType events frame the payload themselves.

struct IpcHeader {
  uint32_t length;  // whole packet, header included: 16..65536
  uint32_t route;   // bits 20..27: addressee plugin id; bits 28..31 zero
  uint32_t type;    // IpcStartup, IpcStop, or anything else (routed)
  uint32_t extra;   // passed through
};
constexpr uint32_t IpcStartup = 7;
constexpr uint32_t IpcStop = 8;
constexpr uint32_t IpcMaxPacket = 65536;

constexpr uint32_t IpcRouteTo(uint32_t pluginId) { return (pluginId & 0xFFu) << 20; }

// ---------------------------------------------------------------------------
// Layout of the 32-bit target.

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(EventParms) == 184, "EventParms");
static_assert(offsetof(EventParms, dataLen) == 8, "EventParms.dataLen");
static_assert(offsetof(EventParms, data) == 12, "EventParms.data");
static_assert(offsetof(EventParms, source) == 16, "EventParms.source");
static_assert(offsetof(EventParms, target) == 20, "EventParms.target");
static_assert(offsetof(EventParms, type) == 24, "EventParms.type");
static_assert(offsetof(EventParms, flags) == 28, "EventParms.flags");
static_assert(offsetof(EventParms, bodySize) == 32, "EventParms.bodySize");
static_assert(offsetof(EventParms, body) == 40, "EventParms.body");
static_assert(offsetof(EventParms, body) + 2 * 4 == 48, "output word at 48");
static_assert(EventBodySize == 152, "body size");
static_assert(sizeof(ParmsHeader) == 8, "ParmsHeader");
static_assert(sizeof(LoadParms) == 24, "LoadParms");
static_assert(offsetof(LoadParms, callback) == 12, "LoadParms.callback");
static_assert(offsetof(LoadParms, machineId) == 16, "LoadParms.machineId");
static_assert(offsetof(LoadParms, machineIdLength) == 20, "LoadParms.machineIdLength");
static_assert(sizeof(PluginInfo) == 68, "PluginInfo");
static_assert(offsetof(PluginInfo, closeOrder) == 32, "PluginInfo.closeOrder");
static_assert(offsetof(PluginInfo, logSubscription) == 36, "PluginInfo.logSubscription");
static_assert(offsetof(PluginInfo, posSubscription) == 44, "PluginInfo.posSubscription");
static_assert(offsetof(PluginInfo, analyticSubscription) == 48, "PluginInfo.analytic");
static_assert(offsetof(PluginInfo, provideWorker) == 52, "PluginInfo.provideWorker");
static_assert(offsetof(PluginInfo, asyncReader) == 54, "PluginInfo.asyncReader");
static_assert(offsetof(PluginInfo, acceptsWrite) == 55, "PluginInfo.acceptsWrite");
static_assert(sizeof(OpenParms) == 16, "OpenParms");
static_assert(sizeof(ResultParms) == 12, "ResultParms");
static_assert(sizeof(IoctlParms) == 28, "IoctlParms");
static_assert(offsetof(IoctlParms, result) == 16, "IoctlParms.result");
static_assert(offsetof(IoctlParms, data) == 24, "IoctlParms.data");
static_assert(sizeof(ReadParms) == 28, "ReadParms");
static_assert(offsetof(ReadParms, mode) == 12, "ReadParms.mode");
static_assert(offsetof(ReadParms, dataLen) == 16, "ReadParms.dataLen");
static_assert(offsetof(ReadParms, target) == 24, "ReadParms.target");
static_assert(sizeof(WriteParms) == 192, "WriteParms");
static_assert(offsetof(WriteParms, event) == 16, "WriteParms.event");
static_assert(sizeof(WriteEvent) == 176, "WriteEvent");
static_assert(sizeof(WriteResult) == 24, "WriteResult");
static_assert(offsetof(WriteResult, result) == 20, "WriteResult.result");
static_assert(sizeof(IpcHeader) == 16, "IpcHeader");
#endif

}  // namespace core
}  // namespace lm

#endif  // DVRCORE_PLUGIN_API_H_
