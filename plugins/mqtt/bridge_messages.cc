/*
 * Translates between the recorder's own texts and what an MQTT broker carries. Alarm frames,
 * status XML, camera lists and summary lines are parsed into plain structs or maps, an empty
 * optional meaning unusable input, and then written as one-line JSON. In the other direction
 * ParseCommand checks a payload against the latest CoreStatus, and its Command supplies the values
 * for DeltaDocument or MarkAlarmXml and for ReplyJson. The discovery functions describe topics and
 * JSON members by name, so a renamed member has to change there too. No function keeps state
 * between calls.
 */
#include "bridge_messages.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "frame.h"
#include "plugin_settings.h"
#include "rapidxml.hpp"

namespace dvr::mqtt {
namespace {

using json = nlohmann::ordered_json;

// Writes one line without indentation. Names and notes can hold bytes that are not valid UTF-8;
// the replace handler puts U+FFFD in their place, where the default handler would throw.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Accepts a text only if all of it is the number, so "12x" gives nothing instead of 12. Twenty
// characters are enough for the longest 64-bit value, -9223372036854775808. The copy supplies the
// terminating NUL that strtoll needs and a string_view lacks.
std::optional<int64_t> WholeNumber(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  const std::string text(s);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> RealNumber(std::string_view s) {
  if (s.empty() || s.size() > 40) return std::nullopt;
  const std::string text(s);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod also reads "nan" and "inf" and turns 1e999 into infinity. JSON has no number for these,
  // so they are refused.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The attributes of the first element named `element` in `text`.
std::optional<std::map<std::string, std::string>> Attributes(std::string_view text,
                                                             const char* element) {
  // The parser wants a writable, NUL-terminated buffer, and its nodes point into it. The copy must
  // live as long as doc is read, which is why the results are built as strings of their own.
  std::string copy(text);
  rapidxml::xml_document<char> doc;
  try {
    // In this mode the parser writes no NUL behind names and values, so each of them must be read
    // together with its size.
    doc.parse<rapidxml::parse_non_destructive>(&copy[0]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The element at the top or one level down (<Nvrx><Alarm/></Nvrx>).
  const rapidxml::xml_node<char>* node = doc.first_node(element);
  // Runs only when there was no match at the top, and stops at the first child found in document
  // order.
  for (auto* n = doc.first_node(); node == nullptr && n != nullptr; n = n->next_sibling()) {
    node = n->first_node(element);
  }
  if (node == nullptr) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto* a = node->first_attribute(); a != nullptr; a = a->next_attribute()) {
    std::string value(a->value(), a->value_size());
    // Non-destructive parsing leaves entities as they are.
    static const std::pair<const char*, const char*> kEntities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    // &amp; has to come last. "&amp;lt;" stands for the text "&lt;"; with &amp; decoded first, the
    // result would be decoded again into "<".
    for (const auto& [from, to] : kEntities) {
      // The search resumes behind the character just put in, so "&amp;amp;" becomes "&amp;" and
      // not "&".
      for (size_t at = value.find(from); at != std::string::npos; at = value.find(from, at + 1)) {
        value.replace(at, strlen(from), to);
      }
    }
    // If an attribute is given twice, the later value wins.
    out[std::string(a->name(), a->name_size())] = std::move(value);
  }
  return out;
}

// Makes text fit for an attribute in double quotes, which is why the single quote is left alone.
// The cast to unsigned char matters: where char is signed, the bytes of UTF-8 letters are negative
// and would be taken for control characters.
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Control characters have no place in an attribute.
        out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
  }
  return out;
}

// via_device is the same text RecorderDiscovery uses as the recorder's identifier, and that match
// is how Home Assistant links a camera to its recorder. Change both together.
json Device(const std::string& prefix, const std::string& id, const std::string& name) {
  return json{{"identifiers", json::array({id})},
              {"name", name},
              {"manufacturer", "dvrcore"},
              {"model", "network video recorder"},
              {"via_device", TopicLevel(prefix)}};
}

}  // namespace

std::optional<BrokerUrl> ParseBrokerUrl(std::string_view url, std::string* why) {
  auto fail = [&](const char* text) -> std::optional<BrokerUrl> {
    if (why != nullptr) *why = text;
    return std::nullopt;
  };
  BrokerUrl out;
  if (url.rfind("mqtt://", 0) == 0) {
    url.remove_prefix(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    url.remove_prefix(8);
    out.tls = true;
    out.port = 8883;
  } else {
    return fail("is not an mqtt://host[:port] or mqtts://host[:port] address");
  }
  // One closing slash is tolerated. It must go before the next check, which refuses any slash that
  // is left.
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.find_first_of("/@?# \t") != std::string_view::npos) {
    return fail("has more than host and port (user and password are mqtt.user and mqtt.password)");
  }
  std::string_view port;
  // An IPv6 address holds colons itself, so it needs brackets to set the port apart: "[::1]:1884"
  // gives host ::1 and port 1884, with the brackets removed.
  if (!url.empty() && url.front() == '[') {
    const size_t close = url.find(']');
    if (close == std::string_view::npos) return fail("has an unclosed '['");
    out.host = std::string(url.substr(1, close - 1));
    const std::string_view rest = url.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("has text after the address");
      port = rest.substr(1);
      if (port.empty()) return fail("has an empty port");
    }
  } else {
    // The first colon ends the host. An IPv6 address without brackets fails further down:
    // "fe80::1" becomes host fe80 with port ":1", which is not a number.
    const size_t colon = url.find(':');
    out.host = std::string(url.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = url.substr(colon + 1);
      if (port.empty()) return fail("has an empty port");
    }
  }
  if (out.host.empty()) return fail("names no host");
  // An empty port can only mean that none was given, because a colon with nothing behind it has
  // already been refused.
  if (!port.empty()) {
    const std::optional<int64_t> p = WholeNumber(port);
    if (!p || *p < 1 || *p > 65535) return fail("has a port that is not a number from 1 to 65535");
    out.port = static_cast<int>(*p);
  }
  return out;
}

// Turns any text into exactly one topic level: '/', '+' and '#' have a meaning in MQTT topics and
// become '_', so "dvrcore/ab" gives "dvrcore_ab". Different texts can end up equal. Only the first
// 64 bytes count, and each byte of a non-ASCII letter becomes its own '_'.
std::string TopicLevel(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 64)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    out += plain ? c : '_';
  }
  return out.empty() ? "unknown" : out;
}

// Reads the mqtt.* settings. An entry in problems is only a warning, while error keeps the bridge
// disabled. The first error found is kept, because the later checks set one only while it is
// empty.
BridgeSettings ReadBridgeSettings(const plugins::Settings& s, std::string_view machineId) {
  BridgeSettings out;
  out.queue = static_cast<size_t>(s.Number("mqtt.queue", 1000, 1, 1000000));
  out.pollS = static_cast<int>(s.Number("mqtt.poll_s", 10, 1, 3600));
  out.motionHoldS = static_cast<int>(s.Number("mqtt.motion_hold_s", 10, 1, 3600));
  out.discoveryPrefix = s.Text("mqtt.discovery_prefix", "homeassistant");
  while (!out.discoveryPrefix.empty() && out.discoveryPrefix.back() == '/') {
    out.discoveryPrefix.pop_back();
  }
  // '+' and '#' are allowed in subscriptions only; a topic that is published to must not contain
  // them.
  if (out.discoveryPrefix.find_first_of("+#") != std::string::npos) {
    s.Reject("mqtt.discovery_prefix", "holds a wildcard ('+' or '#'); using homeassistant");
    out.discoveryPrefix = "homeassistant";
  }
  out.prefix = s.Text("mqtt.prefix", "");
  while (!out.prefix.empty() && out.prefix.back() == '/') out.prefix.pop_back();
  // Has tells a missing prefix, which quietly takes the default, from one that was set but is
  // empty once its slashes are cut, such as "/". The latter is reported.
  if (out.prefix.find_first_of("+#") != std::string::npos ||
      (s.Has("mqtt.prefix") && out.prefix.empty())) {
    s.Reject("mqtt.prefix",
             "is empty or holds a wildcard ('+' or '#'); using dvrcore/<machine id>");
    out.prefix.clear();
  }
  // The default for both cases, a prefix never set and one rejected above.
  if (out.prefix.empty()) out.prefix = "dvrcore/" + TopicLevel(machineId);
  // Closing slashes are cut below because AlarmJson appends "/#cam=..." to this address.
  out.consoleUrl = s.Text("mqtt.console_url", "");
  while (!out.consoleUrl.empty() && out.consoleUrl.back() == '/') out.consoleUrl.pop_back();
  out.user = s.Text("mqtt.user", "");
  out.caFile = s.Text("mqtt.ca_file", "");
  out.password = s.Text("mqtt.password", "");
  if (s.Has("mqtt.password_file")) {
    const std::string path = s.Text("mqtt.password_file", "");
    std::ifstream in(path);
    std::string line;
    // Only the first line is the password. An empty file fails here as well, since there is no
    // line to get.
    if (!in || !std::getline(in, line)) {
      out.error =
          s.Where("mqtt.password_file") + ": mqtt.password_file " + path + " cannot be read";
    } else {
      // getline removes the '\n' but leaves the '\r' of a file with Windows line ends, which would
      // become part of the password.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.password = line;
      if (s.Has("mqtt.password")) {
        out.problems.push_back(s.Where("mqtt.password") +
                               ": mqtt.password is set beside mqtt.password_file; the file wins");
      }
    }
  }
  if (!out.password.empty() && out.user.empty() && out.error.empty()) {
    out.error = "mqtt.password is set without mqtt.user";
  }
  if (s.Has("mqtt.url")) {
    const std::string url = s.Text("mqtt.url", "");
    std::string why;
    if (const std::optional<BrokerUrl> b = ParseBrokerUrl(url, &why)) {
      out.broker = *b;
      // A good address is not enough: an error from the password settings above still keeps the
      // bridge off.
      out.enabled = out.error.empty();
    } else if (out.error.empty()) {
      out.error = s.Where("mqtt.url") + ": mqtt.url=" + url + " " + why;
    }
  } else {
    out.error.clear();  // no broker: nothing else matters
  }
  if (!out.caFile.empty() && !out.broker.tls) {
    out.problems.push_back(s.Where("mqtt.ca_file") +
                           ": mqtt.ca_file is set but mqtt.url is not mqtts://; not used");
  }
  for (const std::string& p : s.Problems("mqtt.")) {
    // A malformed line's text is quoted in its problem: never a password's.
    out.problems.push_back(p.find("password") == std::string::npos
                               ? p
                               : p.substr(0, p.find(':')) +
                                     ": a mqtt.password line (not shown) is not name=value");
  }
  return out;
}

// Formats microseconds since 1970 as UTC with whole seconds. Times before 1970 are rounded down,
// not towards zero: -1 gives 1969-12-31T23:59:59Z, where a plain division would give
// 1970-01-01T00:00:00Z.
std::string IsoUtc(int64_t us) {
  const int64_t seconds = us >= 0 ? us / 1'000'000 : -((-us + 999'999) / 1'000'000);
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  if (gmtime_r(&t, &parts) == nullptr) return "1970-01-01T00:00:00Z";
  char text[40];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Reads a version-checked alarm frame and the attributes of its Alarm element. Gives nothing for
// another kind of frame, another version or a text without that element; single missing attributes
// are accepted.
std::optional<Alarm> ParseAlarm(const void* frame, size_t length) {
  rec::FrameHeader h;
  if (frame == nullptr || !rec::ParseFrame(frame, length, h) || h.kind != rec::kAlarm ||
      h.version != rec::kFrameVersion) {
    return std::nullopt;
  }
  const std::string_view text(static_cast<const char*>(frame) + rec::kFrameHeaderSize, h.dataLen);
  const auto attributes = Attributes(text, "Alarm");
  if (!attributes) return std::nullopt;
  // A missing attribute reads as empty text, which the number parsers turn into no value. A
  // missing Start and an unreadable one therefore look the same afterwards.
  const auto get = [&](const char* name) -> std::string {
    const auto it = attributes->find(name);
    return it == attributes->end() ? std::string() : it->second;
  };
  Alarm a;
  a.stream = h.stream;
  a.sequence = h.sequence;
  a.captureUs = h.captureUs;
  a.kind = get("Type").empty() ? "alarm" : get("Type");
  a.state = get("State");
  a.start = WholeNumber(get("Start"));
  a.end = WholeNumber(get("End"));
  a.score = RealNumber(get("Score"));
  a.zone = get("Zone");
  return a;
}

// Start decides the form. With it the alarm is an episode: end is null while it lasts, and an
// "off" takes End or, failing that, the capture time. Without it the alarm is a single moment
// whose start and end are both the capture time.
std::string AlarmJson(const Alarm& a, uint32_t sourcePluginId, const std::string& consoleUrl) {
  json j{{"stream", a.stream}, {"kind", a.kind}};
  int64_t start = a.captureUs;
  std::optional<int64_t> end;
  if (a.start) {
    start = *a.start;
    // An episode without a State counts as begun.
    j["state"] = a.state.empty() ? "on" : a.state;
    if (a.state == "off") end = a.end.value_or(a.captureUs);
  } else {
    j["state"] = "instant";  // no Start: from = to = its capture time
    end = a.captureUs;
  }
  j["start"] = start;
  // end is written even when it is null, so a reader can tell an open episode; score and zone are
  // left out when there are none.
  j["end"] = end ? json(*end) : json(nullptr);
  if (a.score) j["score"] = *a.score;
  if (!a.zone.empty()) j["zone"] = a.zone;
  j["time"] = IsoUtc(a.captureUs);
  j["seq"] = a.sequence;
  j["source"] = sourcePluginId;
  if (!consoleUrl.empty()) {
    // The link goes to the start of the episode, not to the time of the message, so an "off" alarm
    // leads to where the motion began.
    j["link"] = consoleUrl + "/#cam=" + std::to_string(a.stream) + "&t=" + IsoUtc(start);
  }
  return Dump(j);
}

// No value means the text says nothing about memory, which is different from false. Only the first
// 4096 bytes are looked at.
std::optional<bool> MemoryNoticeThrottling(std::string_view xml) {
  const auto attributes = Attributes(xml.substr(0, 4096), "Memory");
  if (!attributes) return std::nullopt;
  const auto it = attributes->find("Throttling");
  if (it == attributes->end()) return std::nullopt;
  return it->second == "1" || it->second == "true";
}

std::string MemoryJson(bool throttling, int64_t atUs) {
  return Dump(
      json{{"kind", "memory"}, {"throttling", throttling}, {"time", IsoUtc(atUs)}, {"at", atUs}});
}

// Takes a full status document apart into version, throttling, running modules and failed plugins.
// No value means the document is unusable, not that the core has no modules.
std::optional<CoreStatus> ParseCoreStatus(std::string_view xml) {
  std::string copy(xml);
  rapidxml::xml_document<char> doc;
  try {
    doc.parse<rapidxml::parse_non_destructive>(&copy[0]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  using Node = rapidxml::xml_node<char>;
  const Node* root = doc.first_node("Nvrx");
  const Node* modules = root == nullptr ? nullptr : root->first_node("Modules");
  // A document marked Delta, like the one DeltaDocument builds, carries only changes. Read as a
  // full status, it would make the modules it does not name disappear.
  if (modules == nullptr || modules->first_attribute("Delta") != nullptr) return std::nullopt;
  const auto attribute = [](const Node* n, const char* name) {
    const auto* a = n->first_attribute(name);
    return a == nullptr ? std::string() : std::string(a->value(), a->value_size());
  };
  CoreStatus out;
  if (const Node* memory = root->first_node("Memory")) {
    const std::string t = attribute(memory, "Throttling");
    // Unlike in MemoryNoticeThrottling, all values but "0" and "false" count as throttling here, a
    // missing attribute included. Without a Memory element the default stays.
    out.throttling = !(t == "0" || t == "false");
  }
  for (const Node* m = modules->first_node("Module"); m != nullptr; m = m->next_sibling("Module")) {
    const std::optional<int64_t> id = WholeNumber(attribute(m, "ID"));
    // The plugins are listed under this one module, the same id that DeltaDocument addresses.
    if (id && *id == -2147483648LL) {
      out.version = attribute(m, "Version");
      for (const Node* p = m->first_node("Plugin"); p != nullptr; p = p->next_sibling("Plugin")) {
        ModuleEntry e;
        const std::optional<int64_t> pid = WholeNumber(attribute(p, "ID"));
        if (!pid) continue;
        e.id = *pid;
        e.name = attribute(p, "Filename");
        e.opened = attribute(p, "Opened") == "1";
        // -1 stands for a level that is missing or unreadable.
        e.logLevel = WholeNumber(attribute(p, "LogLevel")).value_or(-1);
        // Of a failed plugin only the name is kept. It is not in modules, so ParseCommand cannot
        // find it as the target of a log_level command.
        if (e.id > 0 && e.id < 65536) {
          out.failed.push_back(e.name);  // failed plugins are numbered 1, 2, ...
        } else {
          out.modules.push_back(std::move(e));
        }
      }
    }
  }
  return out;
}

std::string CoreJson(const CoreStatus& status) {
  json modules = json::array();
  for (const ModuleEntry& m : status.modules) {
    modules.push_back(
        json{{"id", m.id}, {"name", m.name}, {"opened", m.opened}, {"log_level", m.logLevel}});
  }
  return Dump(json{{"version", status.version},
                   {"throttling", status.throttling},
                   {"modules", modules},
                   {"failed", status.failed}});
}

// Maps each stream number to its camera object as JSON text. One unusable entry refuses the whole
// list, so a caller never gets a partial map that looks complete.
std::optional<std::map<uint32_t, std::string>> CameraStates(std::string_view text) {
  if (text.size() > (1u << 20)) return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value, which is not an array and
  // so fails the next check.
  json list = json::parse(text, nullptr, false);
  if (!list.is_array()) return std::nullopt;
  std::map<uint32_t, std::string> out;
  for (json& camera : list) {
    if (!camera.is_object()) return std::nullopt;
    const auto stream = camera.find("stream");
    if (stream == camera.end() || !stream->is_number_unsigned()) return std::nullopt;
    const uint64_t n = stream->get<uint64_t>();
    if (n < 1 || n > rec::kMaxStream) return std::nullopt;
    // The text members are masked before the object is dumped, because the dumped text is what the
    // caller gets.
    for (auto& member : camera.items()) {
      if (member.value().is_string()) {
        member.value() = dvr::plugins::MaskPasswords(member.value().get<std::string>());
      }
    }
    out[static_cast<uint32_t>(n)] = Dump(camera);
  }
  return out;
}

// Reads "summary stream=3 first=10 bytes=20" into a map of names and numbers. One word without '='
// or with a value that is no whole number refuses the whole line, and so does a line with neither
// stream nor streams.
std::optional<std::map<std::string, int64_t>> SummaryLine(std::string_view text) {
  if (text.rfind("summary ", 0) != 0 || text.size() > 4096) return std::nullopt;
  text.remove_prefix(8);
  std::map<std::string, int64_t> out;
  while (!text.empty()) {
    const size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    // Moves on before the word is looked at, so the continue for a double space cannot loop
    // forever. Without a further space the rest becomes empty and ends the loop.
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (word.empty()) continue;
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::optional<int64_t> v = WholeNumber(word.substr(eq + 1));
    if (!v) return std::nullopt;
    out[std::string(word.substr(0, eq))] = *v;
  }
  if (out.count("stream") == 0 && out.count("streams") == 0) return std::nullopt;
  return out;
}

// Builds the recorder's state from maps such as SummaryLine returns, one for the store and one per
// stream. A key that is missing counts as 0.
std::string RecorderJson(const std::map<std::string, int64_t>& store,
                         const std::vector<std::map<std::string, int64_t>>& streams) {
  const auto value = [](const std::map<std::string, int64_t>& m, const char* key) -> int64_t {
    const auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
  };
  std::optional<int64_t> oldest;
  json list = json::array();
  for (const auto& s : streams) {
    const int64_t first = value(s, "first");
    // A first of 0 means the stream has no earliest time and must not win the comparison: from 0,
    // 500 and 300 the oldest is 300. If no stream has one, both oldest members are null.
    if (first > 0 && (!oldest || first < *oldest)) oldest = first;
    list.push_back(json{{"stream", value(s, "stream")},
                        {"first", first},
                        {"last", value(s, "last")},
                        {"bytes", value(s, "bytes")},
                        {"not_written", value(s, "not_written")},
                        {"dropped", value(s, "dropped")}});
  }
  // The index counts as disk use too. disk_mb is in units of 1 << 20 bytes, so 3145728 bytes give
  // 3.0, in line with the MiB that RecorderDiscovery announces.
  const int64_t bytes = value(store, "bytes") + value(store, "index_bytes");
  return Dump(json{{"bytes", bytes},
                   {"disk_mb", static_cast<double>(bytes) / (1 << 20)},
                   {"limit", value(store, "limit")},
                   {"free", value(store, "free")},
                   {"oldest", oldest ? json(*oldest) : json(nullptr)},
                   {"oldest_time", oldest ? json(IsoUtc(*oldest)) : json(nullptr)},
                   {"streams", list}});
}

// The result counts only if error is empty. On a failure the command still holds what was read up
// to then, so that ReplyJson can name the command and repeat its id.
Command ParseCommand(std::string_view payload, const CoreStatus* status, std::string& error) {
  Command c;
  error.clear();
  if (payload.size() > 4096) {
    error = "a command is at most 4096 bytes";
    return c;
  }
  const json j = json::parse(payload, nullptr, false);
  if (!j.is_object()) {
    error = "not a JSON object";
    return c;
  }
  // Read before everything else so that refusals carry the id too. It is kept as JSON text, which
  // preserves its type: 7 and "7" stay different in the reply.
  if (const auto id = j.find("id"); id != j.end()) c.requestId = Dump(*id);
  const auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) {
    error = "no \"cmd\" text";
    return c;
  }
  c.name = cmd->get<std::string>();
  if (c.name == "log_level") {
    c.what = Command::kLogLevel;
    const auto level = j.find("level");
    if (level == j.end() || !level->is_number_integer() || level->get<int64_t>() < -1 ||
        level->get<int64_t>() > 100) {
      error = "\"level\" is not a whole number from -1 to 100";
      return c;
    }
    c.level = level->get<int32_t>();
    // Module names and ids can be checked only against a status. Without one the command is
    // refused, not passed on unchecked.
    if (status == nullptr) {
      error = "the core has not published its modules yet";
      return c;
    }
    const auto module = j.find("module");
    const ModuleEntry* found = nullptr;
    if (module != j.end() && module->is_number_integer()) {
      for (const ModuleEntry& m : status->modules) {
        if (m.id == module->get<int64_t>()) found = &m;
      }
    } else if (module != j.end() && module->is_string()) {
      const std::string name = module->get<std::string>();
      for (const ModuleEntry& m : status->modules) {
        // A module may be named with or without its ending: "motion" and "motion.so" both find
        // motion.so. For a name without ".so", rfind gives npos and the stem is the whole name.
        const std::string stem = m.name.substr(0, m.name.rfind(".so"));
        if (m.name == name || stem == name) found = &m;
      }
    } else {
      error = "\"module\" is neither a module's id nor its name";
      return c;
    }
    if (found == nullptr) {
      error = "no running module " + Dump(*module);
      return c;
    }
    // found points into the caller's status, so id and name are copied and the command does not
    // depend on how long the status lives.
    c.moduleId = found->id;
    c.moduleName = found->name;
    return c;
  }
  if (c.name == "mark") {
    c.what = Command::kMark;
    const auto stream = j.find("stream");
    // The type is tested before the value is read, because get throws on a text or another type
    // that is not a number. Negative numbers and fractions are not unsigned and fail here.
    if (stream == j.end() || !stream->is_number_unsigned() || stream->get<uint64_t>() < 1 ||
        stream->get<uint64_t>() > rec::kMaxStream) {
      error = "\"stream\" is not a stream number from 1 to 999";
      return c;
    }
    c.stream = static_cast<uint32_t>(stream->get<uint64_t>());
    if (const auto note = j.find("note"); note != j.end()) {
      // The limit counts bytes, so a note with non-ASCII letters may hold fewer than 256
      // characters.
      if (!note->is_string() || note->get<std::string>().size() > 256) {
        error = "\"note\" is not a text of at most 256 bytes";
        return c;
      }
      c.note = note->get<std::string>();
    }
    return c;
  }
  error = "unknown command \"" + c.name + "\" (log_level, mark)";
  return c;
}

// A command whose name could not be read is answered with a null cmd. The text goes under "done"
// or "error" depending on ok, so a reply has just one of the two.
std::string ReplyJson(const Command& c, bool ok, const std::string& text) {
  json j;
  j["cmd"] = c.name.empty() ? json(nullptr) : json(c.name);
  // requestId is the JSON text ParseCommand dumped, so parsing it brings back the value as the
  // sender wrote it.
  if (!c.requestId.empty()) j["id"] = json::parse(c.requestId, nullptr, false);
  j["ok"] = ok;
  j[ok ? "done" : "error"] = text;
  return Dump(j);
}

// Builds the change document that sets one plugin's log level. Both values are integers, so
// nothing needs escaping.
std::string DeltaDocument(int64_t moduleId, int32_t level) {
  return "<?xml?><Nvrx><Modules Delta=\"1\"><Module ID=\"-2147483648\"><Plugin ID=\"" +
         std::to_string(moduleId) + "\" LogLevel=\"" + std::to_string(level) +
         "\"/></Module></Modules></Nvrx>";
}

// The alarm has no Start, so AlarmJson reports it as "instant". The note comes from outside and
// must be escaped to stay inside its attribute.
std::string MarkAlarmXml(uint32_t stream, std::string_view note) {
  std::string xml = "<Alarm Stream=\"" + std::to_string(stream) + "\" Type=\"mark\"";
  if (!note.empty()) xml += " Note=\"" + XmlEscape(note) + "\"";
  return xml + "/>";
}

// Gives the two discovery messages for a camera, a motion sensor and a state sensor. Their ids are
// built from the topic prefix and the stream number, which keeps recorders with different prefixes
// apart. Home Assistant knows an entity by its unique_id, so a changed scheme would create new
// entities beside the old ones.
std::vector<Retained> CameraDiscovery(const std::string& discoveryPrefix, const std::string& prefix,
                                      uint32_t stream, const std::string& cameraName) {
  const std::string node = TopicLevel(prefix);
  const std::string id = node + "_camera_" + std::to_string(stream);
  // What is published on this state topic must be exactly ON or OFF, as the payload members say.
  json motion{{"name", "Motion"},
              {"unique_id", id + "_motion"},
              {"object_id", id + "_motion"},
              {"device_class", "motion"},
              {"state_topic", prefix + "/camera/" + std::to_string(stream) + "/motion"},
              {"payload_on", "ON"},
              {"payload_off", "OFF"},
              {"availability_topic", prefix + "/availability"},
              {"payload_available", "online"},
              {"payload_not_available", "offline"},
              {"device", Device(prefix, id, cameraName)}};
  // State and attributes come from the same topic: the template picks the object's state member,
  // and the whole object becomes the attributes.
  json state{{"name", "State"},
             {"unique_id", id + "_state"},
             {"object_id", id + "_state"},
             {"state_topic", prefix + "/camera/" + std::to_string(stream)},
             {"value_template", "{{ value_json.state }}"},
             {"json_attributes_topic", prefix + "/camera/" + std::to_string(stream)},
             {"availability_topic", prefix + "/availability"},
             {"payload_available", "online"},
             {"payload_not_available", "offline"},
             {"device", Device(prefix, id, cameraName)}};
  return {
      {discoveryPrefix + "/binary_sensor/" + node + "/camera_" + std::to_string(stream) +
           "_motion/config",
       Dump(motion)},
      {discoveryPrefix + "/sensor/" + node + "/camera_" + std::to_string(stream) + "_state/config",
       Dump(state)}};
}

std::vector<Retained> RecorderDiscovery(const std::string& discoveryPrefix,
                                        const std::string& prefix) {
  const std::string node = TopicLevel(prefix);
  const std::string id = node + "_recorder";
  // The identifier must stay equal to the via_device that Device writes for the cameras.
  json device{{"identifiers", json::array({node})},
              {"name", "dvrcore " + prefix},
              {"manufacturer", "dvrcore"},
              {"model", "network video recorder"}};
  // The template reads the disk_mb member that RecorderJson writes, so the two names belong
  // together.
  json disk{{"name", "Disk use"},
            {"unique_id", id + "_disk"},
            {"object_id", id + "_disk"},
            {"state_topic", prefix + "/recorder"},
            {"value_template", "{{ value_json.disk_mb | round(1) }}"},
            {"unit_of_measurement", "MiB"},
            {"state_class", "measurement"},
            {"availability_topic", prefix + "/availability"},
            {"payload_available", "online"},
            {"payload_not_available", "offline"},
            {"device", device}};
  // A timestamp sensor needs a time with its zone, so it reads oldest_time, which IsoUtc ends with
  // 'Z', and not the microseconds in oldest.
  json oldest{{"name", "Oldest recording"},
              {"unique_id", id + "_oldest"},
              {"object_id", id + "_oldest"},
              {"device_class", "timestamp"},
              {"state_topic", prefix + "/recorder"},
              {"value_template", "{{ value_json.oldest_time }}"},
              {"availability_topic", prefix + "/availability"},
              {"payload_available", "online"},
              {"payload_not_available", "offline"},
              {"device", device}};
  return {{discoveryPrefix + "/sensor/" + node + "/recorder_disk/config", Dump(disk)},
          {discoveryPrefix + "/sensor/" + node + "/recorder_oldest/config", Dump(oldest)}};
}

}  // namespace dvr::mqtt
