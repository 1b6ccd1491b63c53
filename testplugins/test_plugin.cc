// A plugin for tests. One source, built into several variants that differ
// only in the entry points they export: a variant compiled with
// TP_NO_<ENTRY> (TP_NO_LOAD, TP_NO_UNLOAD, TP_NO_OPEN, TP_NO_CLOSE,
// TP_NO_ONEVENT, TP_NO_ONSEARCH, TP_NO_READ, TP_NO_WRITE, TP_NO_ONIPCRESULT,
// TP_NO_IOCTL) leaves that entry point out. Its behaviour is set at run time.
//
// Configuration: when the library is opened it reads "<its own path>.cfg",
// one key=value a line ('#' starts a comment line). Numbers take a 0x prefix.
//   address=N        PluginInfo.moduleAddress (default 0)
//   video= audio= alarm= ptz= serial= log= pos= analytic=
//                    subscription words (e.g. 0x2000000 receives, 0x4000000
//                    provides)
//   closeOrder=N  provideWorker=0|1  asyncReader=0|1  acceptsWrite=0|1
//   loadResult=N     the result of Load (default 0)
//   keep=0|1         OnEvent, Write and IOCTL code 2 keep the payload
//   release=next|close|never
//                    when kept payloads are given back by posting a decref:
//                    at the start of the next delivery, in Close (default),
//                    or never
//   report=PATH      append every record line to PATH as well
//   workerUntilClose=1, readerUntilClose=1
//                    the worker (IOCTL code 1) / reader (Read) call returns
//                    only once Close has been called; otherwise at once
//   postOnLoad= postOnOpen= postOnClose= postOnUnload= postOnWorker=
//   postOnReader= postOnEvent= postOnSearch= postOnIpc=
//                    events to post from that call (format below)
//   postOnEventType=N
//                    postOnEvent only for delivered events of this type
//                    (type modifier cleared); default: every event
//
// Event format: events separated by ';', each a list of space-separated
// name:value fields: type: flags: source: (default: own address) target:
// level: (first body word) count: (post it that many times) len: (dataLen,
// after the payload is set) hex: (payload bytes) and text: (the payload; takes
// the rest of the event). The values "@source" and "@target" stand for the
// delivered event's source and target (a search request's reply address).
//
// Records: every call appends one line to the plugin's record list:
//   <Entry> name=<file> tid=<id> code=<n> type=<n> flags=<n> source=<n>
//   target=<n> len=<n> body0=<n> hex=<payload bytes, at most 4096>
// Entry is Load, Unload, Open, Close, OnEvent, Write, IOCTL (code 1, 2 or 4),
// OnSearch, Read (reader thread: len 0 and target 0), OnIpcResult (type =
// the packet header's type, hex = the whole packet), WorkerEnd and ReaderEnd
// (the worker / reader call returns), and Post (an event the plugin posted:
// code = the post result; Load's hex is the machine identity).
//
// Control: tests in the same process reach the plugin with
//   int32_t tp_control(const char* command, char* reply, uint32_t replyLen)
// through dlopen of the same path (RTLD_NOLOAD gives the same instance):
//   "records"        the record lines, '\n'-separated, into reply; returns
//                    their full length
//   "clear"          forgets the records
//   "set key=value"  changes a configuration key
//   "post <events>"  posts now, on the calling thread; returns the last
//                    post result
//   "release"        posts a decref for every kept payload; returns how many
//   "kept"           returns the number of kept payloads
// Unknown commands return -1.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dvrcore/plugin_api.h"

#define TP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace lm::core;

struct State {
  std::mutex mutex;
  std::condition_variable closedChanged;
  std::map<std::string, std::string> config;
  std::vector<std::string> records;
  std::vector<void*> kept;
  bool closed = false;
  PostEventFn post = nullptr;
  uint32_t address = 0;
  std::string name;
};

State& state() {
  static State s;
  return s;
}

std::string setting(const std::string& key) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.config.find(key);
  return it == s.config.end() ? std::string() : it->second;
}

long long number(const std::string& key, long long otherwise = 0) {
  const std::string v = setting(key);
  return v.empty() ? otherwise : std::strtoll(v.c_str(), nullptr, 0);
}

void setKey(const std::string& line) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.config[line.substr(0, eq)] = line.substr(eq + 1);
}

__attribute__((constructor)) void readConfig() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&readConfig), &self) == 0 || self.dli_fname == nullptr) {
    return;
  }
  const std::string path = self.dli_fname;
  state().name = path.substr(path.rfind('/') + 1);
  std::ifstream in(path + ".cfg");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    setKey(line);
  }
}

std::string hex(const void* data, uint32_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  if (data == nullptr) return out;
  const auto* p = static_cast<const unsigned char*>(data);
  for (uint32_t i = 0; i < len && i < 4096; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

struct Rec {
  const char* entry;
  uint32_t code = 0, type = 0, flags = 0, source = 0, target = 0, len = 0, body0 = 0;
  const void* data = nullptr;
};

void record(const Rec& r) {
  char head[320];
  std::snprintf(head, sizeof(head),
                "%s name=%s tid=%ld code=%u type=%u flags=0x%x source=0x%x target=0x%x len=%u "
                "body0=%u hex=",
                r.entry, state().name.c_str(), static_cast<long>(syscall(SYS_gettid)), r.code,
                r.type, r.flags, r.source, r.target, r.len, r.body0);
  const std::string line = head + hex(r.data, r.len);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.records.push_back(line);
  auto report = s.config.find("report");
  if (report == s.config.end() || report->second.empty()) return;
  const int fd = ::open(report->second.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string out = line + "\n";
  ssize_t ignored = ::write(fd, out.data(), out.size());
  (void)ignored;
  ::close(fd);
}

Rec fromEvent(const char* entry, const EventParms& e) {
  Rec r{entry};
  r.type = e.type;
  r.flags = e.flags;
  r.source = e.source;
  r.target = e.target;
  r.len = e.dataLen;
  r.body0 = e.body[0];
  r.data = e.data;
  return r;
}

// What a posted event may refer to with "@source" and "@target".
struct Context {
  uint32_t source = 0;
  uint32_t target = 0;
};

uint32_t value(const std::string& v, const Context& ctx) {
  if (v == "@source") return ctx.source;
  if (v == "@target") return ctx.target;
  return static_cast<uint32_t>(std::strtoull(v.c_str(), nullptr, 0));
}

std::vector<unsigned char> unhex(const std::string& h) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

int32_t postOne(const std::string& spec, const Context& ctx) {
  State& s = state();
  EventParms e = MakeEvent(0, 0, s.address);
  std::string payload;
  bool havePayload = false;
  long long count = 1;
  long long len = -1;
  size_t pos = 0;
  while (pos < spec.size()) {
    while (pos < spec.size() && spec[pos] == ' ') ++pos;
    const size_t colon = spec.find(':', pos);
    if (colon == std::string::npos) break;
    const std::string name = spec.substr(pos, colon - pos);
    if (name == "text") {
      payload = spec.substr(colon + 1);
      havePayload = true;
      break;
    }
    size_t end = spec.find(' ', colon);
    if (end == std::string::npos) end = spec.size();
    const std::string v = spec.substr(colon + 1, end - colon - 1);
    pos = end;
    if (name == "type") e.type = value(v, ctx);
    else if (name == "flags") e.flags = value(v, ctx);
    else if (name == "source") e.source = value(v, ctx);
    else if (name == "target") e.target = value(v, ctx);
    else if (name == "level") e.body[0] = value(v, ctx);
    else if (name == "count") count = std::strtoll(v.c_str(), nullptr, 0);
    else if (name == "len") len = std::strtoll(v.c_str(), nullptr, 0);
    else if (name == "hex") {
      const auto bytes = unhex(v);
      payload.assign(bytes.begin(), bytes.end());
      havePayload = true;
    }
  }
  int32_t result = -1;
  for (long long i = 0; i < count; ++i) {
    EventParms copy = e;
    copy.data = havePayload ? const_cast<char*>(payload.data()) : nullptr;
    copy.dataLen = havePayload ? static_cast<uint32_t>(payload.size()) : 0;
    if (len >= 0) copy.dataLen = static_cast<uint32_t>(len);
    Rec r = fromEvent("Post", copy);
    result = s.post != nullptr ? s.post(&copy) : -1;
    r.code = static_cast<uint32_t>(result);
    record(r);
  }
  return result;
}

int32_t postEvents(const std::string& specs, const Context& ctx = Context()) {
  int32_t result = 0;
  size_t start = 0;
  while (start < specs.size()) {
    size_t end = specs.find(';', start);
    if (end == std::string::npos) end = specs.size();
    const std::string one = specs.substr(start, end - start);
    if (one.find_first_not_of(' ') != std::string::npos) result = postOne(one, ctx);
    start = end + 1;
  }
  return result;
}

void postFrom(const char* key, const Context& ctx = Context()) {
  const std::string specs = setting(key);
  if (!specs.empty()) postEvents(specs, ctx);
}

int32_t releaseKept() {
  State& s = state();
  std::vector<void*> kept;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    kept.swap(s.kept);
  }
  for (void* data : kept) {
    EventParms e = MakeEvent(DecrefType, 0, s.address);
    e.data = data;
    Rec r = fromEvent("Post", e);
    r.len = 0;
    r.code = static_cast<uint32_t>(s.post != nullptr ? s.post(&e) : -1);
    record(r);
  }
  return static_cast<int32_t>(kept.size());
}

[[maybe_unused]] void waitForClose(const char* key) {
  if (number(key) == 0) return;
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.closedChanged.wait(lock, [&] { return s.closed; });
}

// OnEvent, Write and IOCTL code 2.
[[maybe_unused]] int32_t delivered(Rec r, void* data) {
  if (setting("release") == "next") releaseKept();
  // Kept before it is recorded: a test that sees the record and then asks
  // for a release must find the payload there to give back.
  const bool keep = number("keep") != 0;
  if (keep && data != nullptr) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().kept.push_back(data);
  }
  record(r);
  const long long only = number("postOnEventType", -1);
  if (only < 0 || static_cast<uint32_t>(only) == (r.type & ~TypeModifier)) {
    postFrom("postOnEvent", Context{r.source, r.target});
  }
  return keep ? 1 : 0;
}

[[maybe_unused]] void searched(const Rec& r) {
  record(r);
  postFrom("postOnSearch", Context{r.source, r.target});
}

[[maybe_unused]] void ipcPacket(Rec r, const void* packet, uint32_t length) {
  r.len = length;
  r.data = packet;
  if (packet != nullptr && length >= sizeof(IpcHeader)) {
    r.type = static_cast<const IpcHeader*>(packet)->type;
  }
  record(r);
  postFrom("postOnIpc");
}

}  // namespace

#ifndef TP_NO_LOAD
TP_EXPORT int32_t Load(const LoadParms* in, PluginInfo* info) {
  State& s = state();
  s.post = in->callback;
  s.address = static_cast<uint32_t>(number("address"));
  info->moduleAddress = s.address;
  info->videoSubscription = static_cast<uint32_t>(number("video"));
  info->audioSubscription = static_cast<uint32_t>(number("audio"));
  info->alarmSubscription = static_cast<uint32_t>(number("alarm"));
  info->ptzSubscription = static_cast<uint32_t>(number("ptz"));
  info->serialSubscription = static_cast<uint32_t>(number("serial"));
  info->logSubscription = static_cast<uint32_t>(number("log"));
  info->posSubscription = static_cast<uint32_t>(number("pos"));
  info->analyticSubscription = static_cast<uint32_t>(number("analytic"));
  info->closeOrder = static_cast<uint32_t>(number("closeOrder"));
  info->provideWorker = static_cast<uint8_t>(number("provideWorker"));
  info->asyncReader = static_cast<uint8_t>(number("asyncReader"));
  info->acceptsWrite = static_cast<uint8_t>(number("acceptsWrite"));
  Rec r{"Load"};
  r.code = in->version;
  r.len = in->machineIdLength;
  r.data = in->machineId;
  record(r);
  postFrom("postOnLoad");
  return static_cast<int32_t>(number("loadResult"));
}
#endif

#ifndef TP_NO_UNLOAD
TP_EXPORT int32_t Unload(const ParmsHeader* in, ResultParms*) {
  Rec r{"Unload"};
  r.code = in->size;
  record(r);
  postFrom("postOnUnload");
  return 0;
}
#endif

#ifndef TP_NO_OPEN
TP_EXPORT int32_t Open(const OpenParms*, OpenParms*) {
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().closed = false;
  }
  record(Rec{"Open"});
  postFrom("postOnOpen");
  return 0;
}
#endif

#ifndef TP_NO_CLOSE
TP_EXPORT int32_t Close(const ResultParms*, ResultParms*) {
  record(Rec{"Close"});
  postFrom("postOnClose");
  if (setting("release").empty() || setting("release") == "close") releaseKept();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.closed = true;
  s.closedChanged.notify_all();
  return 0;
}
#endif

#ifndef TP_NO_ONEVENT
TP_EXPORT int32_t OnEvent(const EventParms* e) {
  return delivered(fromEvent("OnEvent", *e), e->data);
}
#endif

#ifndef TP_NO_WRITE
TP_EXPORT int32_t Write(const WriteParms* in, WriteResult* out) {
  Rec r{"Write"};
  r.type = in->event.type;
  r.flags = in->event.flags;
  r.source = in->event.source;
  r.target = in->event.target;
  r.len = in->event.dataLen;
  r.body0 = in->event.body[0];
  r.data = in->event.data;
  out->result = static_cast<uint32_t>(delivered(r, in->event.data));
  return 0;
}
#endif

#ifndef TP_NO_IOCTL
TP_EXPORT int32_t IOCTL(const IoctlParms* in, IoctlParms* out) {
  Rec r{"IOCTL"};
  r.code = in->code;
  switch (in->code) {
    case IoctlRunWorker:
      record(r);
      postFrom("postOnWorker");
      waitForClose("workerUntilClose");
      record(Rec{"WorkerEnd"});
      break;
    case IoctlConfigEvent:
      r.type = ConfigType;
      r.len = in->dataLen;
      r.data = in->data;
      out->result = static_cast<uint32_t>(delivered(r, const_cast<void*>(in->data)));
      break;
    case IoctlIpcResult:
      ipcPacket(r, in->data, in->dataLen);
      break;
    default:
      record(r);
      break;
  }
  return 0;
}
#endif

#ifndef TP_NO_ONSEARCH
TP_EXPORT int32_t OnSearch(const EventParms* e) {
  searched(fromEvent("OnSearch", *e));
  return 0;
}
#endif

#ifndef TP_NO_READ
TP_EXPORT int32_t Read(const ReadParms* in, void*) {
  Rec r{"Read"};
  r.code = in->mode;
  r.target = in->target;
  r.len = in->dataLen;
  r.data = in->data;
  if (in->data == nullptr && in->target == 0) {  // the reader thread
    record(r);
    postFrom("postOnReader");
    waitForClose("readerUntilClose");
    record(Rec{"ReaderEnd"});
  } else {
    searched(r);
  }
  return 0;
}
#endif

#ifndef TP_NO_ONIPCRESULT
TP_EXPORT int32_t OnIpcResult(const void* packet, uint32_t length) {
  ipcPacket(Rec{"OnIpcResult"}, packet, length);
  return 0;
}
#endif

TP_EXPORT int32_t tp_control(const char* command, char* reply, uint32_t replyLen) {
  const std::string cmd = command != nullptr ? command : "";
  State& s = state();
  if (cmd == "records") {
    std::string all;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      for (const std::string& line : s.records) all += line + "\n";
    }
    if (reply != nullptr && replyLen > 0) {
      const size_t n = all.size() < replyLen - 1 ? all.size() : replyLen - 1;
      std::memcpy(reply, all.data(), n);
      reply[n] = '\0';
    }
    return static_cast<int32_t>(all.size());
  }
  if (cmd == "clear") {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.records.clear();
    return 0;
  }
  if (cmd.rfind("set ", 0) == 0) {
    setKey(cmd.substr(4));
    return 0;
  }
  if (cmd.rfind("post ", 0) == 0) return postEvents(cmd.substr(5));
  if (cmd == "release") return releaseKept();
  if (cmd == "kept") {
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int32_t>(s.kept.size());
  }
  return -1;
}
