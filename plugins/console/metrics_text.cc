/*
 * Builds one text in the Prometheus exposition format from a snapshot its caller has gathered.
 * metricsText() writes the core's own numbers, then hands the same output string to
 * writeDeliveryTimes(), writeCameras() and writeRecorder(), which append to it. They read plugin
 * answers in XML, JSON or structs, and leave out what is absent or malformed while the rest still
 * goes out. Samples pass through Writer, one object per metric family, because the format wants a
 * family's lines together under a single header.
 */
#include "metrics_text.h"

#include <charconv>
#include <cmath>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "rapidxml.hpp"

namespace admin {
namespace {

using nlohmann::json;

// Gives the shortest digits that read back as the same double, whatever the locale; they fit in 32
// characters, so the result is not checked. Infinities and NaN are spelled as the format wants
// them.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Integers have their own overloads because a double is exact only up to 2^53, which a byte
// counter may pass.
std::string number(int64_t v) { return std::to_string(v); }
std::string number(uint64_t v) { return std::to_string(v); }

// Appends families one at a time; a family's HELP and TYPE lines go out
// with its first sample, so a family without samples leaves no trace.
class Writer {
 public:
  // Keeps a reference and bare pointers, so the output and the three texts must outlive it; the
  // callers pass string literals.
  Writer(std::string& out, const char* name, const char* type, const char* help)
      : out_(out), name_(name), type_(type), help_(help) {}

  // `labels`: name="value" pairs joined with commas (values escaped), or "".
  void sample(const std::string& labels, const std::string& value, const char* suffix = "") {
    if (!started_) {
      out_ += std::string("# HELP ") + name_ + " " + help_ + "\n# TYPE " + name_ + " " + type_ + "\n";
      started_ = true;
    }
    out_ += name_;
    // The suffix goes on the sample alone: a histogram's _bucket, _sum and _count lines share the
    // header of the plain name.
    out_ += suffix;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += " " + value + "\n";
  }

 private:
  std::string& out_;
  const char* name_;
  const char* type_;
  const char* help_;
  bool started_ = false;
};

std::string label(const char* name, std::string_view value) {
  return std::string(name) + "=\"" + escapeLabelValue(value) + "\"";
}

std::string streamLabel(uint32_t stream) { return label("stream", std::to_string(stream)); }

// Bucket bounds in seconds from nanoseconds, written exactly (no exponent).
std::string secondsOfNs(uint64_t ns) {
  std::string s = std::to_string(ns / 1'000'000'000u);
  const uint64_t fraction = ns % 1'000'000'000u;
  if (fraction == 0) return s;
  char digits[16];
  // The padding keeps the place value: 2500000 ns leaves the fraction 2500000, which becomes
  // 002500000 and, without its trailing zeros, 0.0025. Unpadded it would read 0.25.
  snprintf(digits, sizeof digits, "%09llu", static_cast<unsigned long long>(fraction));
  std::string f(digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}

// Reads decimal numbers separated by spaces, all or nothing: "3 4x", a minus sign or a value over
// 64 bits gives an empty list, the same as an empty text. Callers therefore check the count they
// expect, which rejects missing and malformed attributes alike.
std::vector<uint64_t> numbers(const char* text) {
  std::vector<uint64_t> out;
  const char* p = text;
  const char* end = text + strlen(text);
  while (p < end) {
    while (p < end && *p == ' ') ++p;
    if (p == end) break;
    uint64_t v = 0;
    const auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc() || (r.ptr != end && *r.ptr != ' ')) return {};
    out.push_back(v);
    p = r.ptr;
  }
  return out;
}

// A missing attribute reads as an empty text. The pointer leads into the parsed buffer and is good
// only as long as that is.
const char* attribute(const rapidxml::xml_node<char>* n, const char* name) {
  const auto* a = n->first_attribute(name);
  return a == nullptr ? "" : a->value();
}

// The core's delivery times: the queue, the records taken and a histogram
// per plugin. A document that does not read leaves these families out.
void writeDeliveryTimes(std::string& out, std::string_view xml) {
  if (xml.empty()) return;
  // RapidXML parses in place: it writes into the text, needs a closing NUL, and its nodes point
  // into the buffer. Hence a private copy, which must live as long as the document.
  std::vector<char> buffer(xml.begin(), xml.end());
  buffer.push_back('\0');
  rapidxml::xml_document<char> doc;
  try {
    doc.parse<0>(buffer.data());
  } catch (const std::exception&) {
    return;
  }
  const auto* nvrx = doc.first_node("Nvrx");
  const auto* dispatch = nvrx != nullptr ? nvrx->first_node("Dispatch") : nullptr;
  if (dispatch == nullptr) return;
  const std::vector<uint64_t> queued = numbers(attribute(dispatch, "Queued"));
  const std::vector<uint64_t> taken = numbers(attribute(dispatch, "Taken"));
  const std::vector<uint64_t> bounds = numbers(attribute(dispatch, "BoundsNs"));
  if (queued.size() == 1) {
    Writer(out, "dvr_core_queued_events", "gauge",
           "Events waiting in the core's queue for the dispatcher")
        .sample("", number(queued[0]));
  }
  if (taken.size() == 1) {
    Writer(out, "dvr_core_dispatched_events_total", "counter",
           "Events the core's dispatcher has taken from its queue since the core started")
        .sample("", number(taken[0]));
  }
  // One writer for all plugins, outside the loop, so that the header is written once.
  Writer h(out, "dvr_plugin_delivery_seconds", "histogram",
           "Time a plugin took to take an event from the dispatcher");
  std::set<std::string> seen;
  for (const auto* d = dispatch->first_node("Delivery"); d != nullptr; d = d->next_sibling("Delivery")) {
    const std::string name = attribute(d, "Name");
    const std::vector<uint64_t> count = numbers(attribute(d, "Count"));
    const std::vector<uint64_t> sum = numbers(attribute(d, "SumNs"));
    const std::vector<uint64_t> buckets = numbers(attribute(d, "Buckets"));
    // There is one bucket more than bounds, for times above the last bound. The name is tested
    // last, so a malformed entry does not take the place of a later good one with the same name;
    // after a good one, repeats are skipped, as they would give duplicate series.
    if (name.empty() || count.size() != 1 || sum.size() != 1 || buckets.size() != bounds.size() + 1 ||
        !seen.insert(name).second) {
      continue;
    }
    const std::string plugin = label("plugin", name);
    uint64_t cumulative = 0;
    for (size_t b = 0; b < bounds.size(); ++b) {
      // The format wants each bucket to include the smaller ones: counts of 5, 2 and 1 over two
      // bounds give 5 and 7.
      cumulative += buckets[b];
      h.sample(plugin + "," + label("le", secondsOfNs(bounds[b])), number(cumulative), "_bucket");
    }
    // Takes the total from Count and not from the running sum, so this bucket and _count always
    // agree. The last element of the buckets is not used here.
    h.sample(plugin + ",le=\"+Inf\"", number(count[0]), "_bucket");
    h.sample(plugin, number(static_cast<double>(sum[0]) / 1e9), "_sum");
    h.sample(plugin, number(count[0]), "_count");
  }
}

void writeRecorder(std::string& out, const MetricsInput& a) {
  // Written even without an answer, so that a silent recorder shows as 0 and not as a gap.
  Writer(out, "dvr_recorder_up", "gauge", "Whether the recorder answered the console's summary search in time")
      .sample("", a.recorderAnswered ? "1" : "0");
  if (!a.recorderAnswered) return;
  struct Column {
    const char* name;
    const char* type;
    const char* help;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    double (*value)(const RecordedStream&);
  };
  static const Column kColumns[] = {
      {"dvr_recorder_stream_stored_bytes", "gauge", "Bytes of a stream's recordings on disk",
       [](const RecordedStream& s) { return static_cast<double>(s.bytes); }},
      {"dvr_recorder_stream_stored_seconds", "gauge", "Recorded time of a stream on disk, pauses left out",
       [](const RecordedStream& s) { return static_cast<double>(s.storedUs) / 1e6; }},
      {"dvr_recorder_stream_newest_frame_timestamp_seconds", "gauge",
       "Capture time of a stream's newest stored frame, seconds since 1970 UTC",
       [](const RecordedStream& s) { return static_cast<double>(s.lastUs) / 1e6; }},
      {"dvr_recorder_stream_oldest_frame_timestamp_seconds", "gauge",
       "Capture time of a stream's oldest stored frame, seconds since 1970 UTC",
       [](const RecordedStream& s) { return static_cast<double>(s.firstUs) / 1e6; }},
      {"dvr_recorder_stream_frames_dropped_total", "counter",
       "Frames of a stream the recorder dropped for a slow store since it started",
       [](const RecordedStream& s) { return static_cast<double>(s.dropped); }},
      {"dvr_recorder_stream_frames_not_written_total", "counter",
       "Frames of a stream the recorder could not write since it started",
       [](const RecordedStream& s) { return static_cast<double>(s.notWritten); }},
  };
  // Columns outside and streams inside, as all samples of one family must stand together. With no
  // stream list the loop ends before its first sample, so no header appears either.
  for (const Column& c : kColumns) {
    Writer w(out, c.name, c.type, c.help);
    if (a.streams == nullptr) break;
    for (const RecordedStream& s : *a.streams) w.sample(streamLabel(s.stream), number(c.value(s)));
  }
  const RecorderDisk& d = a.disk;
  Writer(out, "dvr_recorder_disk_used_bytes", "gauge", "Bytes of the recordings' segment files")
      .sample("", number(d.bytes));
  Writer(out, "dvr_recorder_index_bytes", "gauge", "Bytes of the recordings' index")
      .sample("", number(d.indexBytes));
  // Zero free bytes is a real reading and is written; a negative value is left out. The limit and
  // the reserve below are left out at zero too.
  if (d.freeBytes >= 0) {
    Writer(out, "dvr_recorder_disk_free_bytes", "gauge", "Free bytes of the recordings' file system")
        .sample("", number(d.freeBytes));
  }
  if (d.limitBytes > 0) {
    Writer(out, "dvr_recorder_disk_limit_bytes", "gauge", "Room the recordings may use now")
        .sample("", number(d.limitBytes));
  }
  if (d.reserveBytes > 0) {
    Writer(out, "dvr_recorder_disk_reserve_bytes", "gauge", "Free space the recorder keeps on its disk")
        .sample("", number(d.reserveBytes));
  }
}

// The camera plugin's list (camera_list.h): members of another type than
// expected leave their sample out; a stream listed twice counts once.
void writeCameras(std::string& out, const MetricsInput& a) {
  Writer(out, "dvr_camera_plugin_up", "gauge", "Whether the camera plugin answered the console's search in time")
      .sample("", a.camerasAnswered ? "1" : "0");
  if (!a.camerasAnswered) return;
  // With exceptions off, a text that does not parse gives a discarded value, which is no array and
  // ends the function at the next test.
  const json list = json::parse(a.cameras, nullptr, false);
  if (!list.is_array()) return;
  struct Camera {
    std::string labels;
    // Points into `list`, which is not changed and outlives the cameras.
    const json* item;
  };
  std::vector<Camera> cameras;
  std::set<int64_t> streams;
  for (const json& c : list) {
    const auto stream = c.find("stream");
    // find() on a value that is no object gives its end, so calling it before the type test does
    // no harm.
    if (!c.is_object() || stream == c.end() || !stream->is_number_integer()) continue;
    // The first entry of a stream wins; a second would repeat the same series with perhaps another
    // name.
    if (!streams.insert(stream->get<int64_t>()).second) continue;
    const auto name = c.find("name");
    // The labels are built once per camera and used for each column. A missing name, or one that
    // is not a string, becomes an empty label.
    cameras.push_back({label("stream", std::to_string(stream->get<int64_t>())) + "," +
                           label("name", name != c.end() && name->is_string() ? name->get<std::string>() : ""),
                       &c});
  }
  struct Column {
    const char* name;
    const char* type;
    const char* help;
    const char* key;
    // Turns the list's unit into the metric's: 1 kbit/s is 1000 / 8 = 125 bytes a second, so 4000
    // kbps is written as 500000.
    double scale;
  };
  static const Column kColumns[] = {
      {"dvr_camera_connected", "gauge", "Whether the camera plugin is connected to the camera", "connected", 1},
      {"dvr_camera_frames_per_second", "gauge", "Frames a second the camera sent over the last second", "fps", 1},
      {"dvr_camera_bitrate_bytes_per_second", "gauge", "Bytes a second the camera sent over the last second", "kbps",
       125},
      {"dvr_camera_reconnects_total", "counter", "Connections to the camera after the first", "reconnects", 1},
      {"dvr_camera_frames_total", "counter", "Frames received from the camera", "frames", 1},
      {"dvr_camera_frames_dropped_total", "counter", "Frames of the camera the plugin dropped", "dropped", 1},
  };
  for (const Column& col : kColumns) {
    Writer w(out, col.name, col.type, col.help);
    for (const Camera& c : cameras) {
      const auto v = c.item->find(col.key);
      // A member the plugin did not send leaves out this sample alone; the camera's other columns
      // are still written.
      if (v == c.item->end()) continue;
      // JSON booleans are not numbers to the library, so they need a branch of their own; the
      // scale does not apply to them.
      if (v->is_boolean()) {
        w.sample(c.labels, v->get<bool>() ? "1" : "0");
      } else if (v->is_number()) {
        w.sample(c.labels, number(v->get<double>() * col.scale));
      }
    }
  }
}

}  // namespace

// A cheap look at the first 64 characters, without parsing. A document that passes may still be
// malformed further on, which writeDeliveryTimes() handles.
bool isDeliveryTimes(std::string_view xml) {
  return xml.substr(0, 64).find("<Nvrx><Dispatch Number=") != std::string_view::npos;
}

// Escapes the three characters the format reserves inside quotes. Going through the value once
// keeps the added backslashes from being escaped again: a"b becomes a\"b.
std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string metricsText(const MetricsInput& in) {
  std::string out;
  if (in.status != nullptr) {
    Writer(out, "dvr_core_info", "gauge", "The core's version, always 1")
        .sample(label("version", in.status->version), "1");
    size_t opened = 0;
    // The count starts at index 1, so the first module is not part of it; an empty list gives 0.
    for (size_t i = 1; i < in.status->modules.size(); ++i) opened += in.status->modules[i].opened ? 1 : 0;
    // The braces make it a uint64_t, which picks one overload of number() on platforms where
    // size_t is another type.
    Writer(out, "dvr_plugins_opened", "gauge", "Plugins loaded and opened").sample("", number(uint64_t{opened}));
    Writer(out, "dvr_plugins_failed", "gauge", "Plugins that failed to load or open")
        .sample("", number(uint64_t{in.status->failed.size()}));
    Writer(out, "dvr_memory_throttling_enabled", "gauge",
           "Whether the core refuses live video and audio while its memory is high")
        .sample("", in.status->throttlingEnabled ? "1" : "0");
    // Reported as active only while throttling is also enabled, so the two gauges cannot
    // contradict each other.
    Writer(out, "dvr_memory_throttling_active", "gauge", "Whether live video and audio are being refused now")
        .sample("", in.status->throttlingEnabled && in.runtime.throttlingActive ? "1" : "0");
  }
  // Tests whether there is a reading, not its value: an unknown size is left out and not shown as
  // 0.
  if (in.runtime.memoryInUse) {
    Writer(out, "dvr_memory_resident_bytes", "gauge", "Resident memory of the core process")
        .sample("", number(*in.runtime.memoryInUse));
  }
  if (in.events != nullptr) {
    Writer w(out, "dvr_events_total", "counter", "Events the dispatcher delivered to the console, by type");
    for (size_t t = 0; t < EventRates::kTypes; ++t) {
      w.sample(label("type", EventRates::typeName(t)), number(in.events->totals[t]));
    }
  }
  writeDeliveryTimes(out, in.deliveryTimes);
  // Without a search both "up" gauges are missing, which a reader can tell from the 0 of a plugin
  // that was asked and did not answer.
  if (in.searched) {
    writeCameras(out, in);
    writeRecorder(out, in);
  }
  return out;
}

}  // namespace admin
