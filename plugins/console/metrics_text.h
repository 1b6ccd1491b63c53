// GET /metrics: what the console knows of the running core, in the text
// exposition format that Prometheus scrapes (version 0.0.4): every family
// with its HELP and TYPE lines, names with their units, counters ending in
// _total, label values escaped. Families without a sample are left out.
//
// Sources: the console's own event counts (every event the dispatcher
// delivers to it), the module status document and the memory notices, the
// core's delivery times (kDeliveryTimesRequest below), the recorder's
// summary and the camera plugin's state, each as the console's searches
// read them.
//
// Thread safety: pure functions; any thread.

#ifndef DVR_SAMPLES_ADMIN_METRICS_TEXT_H_
#define DVR_SAMPLES_ADMIN_METRICS_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

#include "event_rates.h"
#include "recorder_results.h"
#include "status_view.h"

namespace admin {

// The config document with which a plugin asks the core for its delivery
// times; the core answers every plugin with a document whose root holds a
// Dispatch element (Queued, Taken, BoundsNs, and a Delivery per plugin with
// Plugin, Name, Count, SumNs and Buckets).
inline constexpr char kDeliveryTimesRequest[] = "<?xml?><Nvrx><Dispatch Request=\"1\"/></Nvrx>";
// Whether a config document from the core is that answer.
bool isDeliveryTimes(std::string_view xml);

struct MetricsInput {
  const EventRates::Snapshot* events = nullptr;
  const StatusView* status = nullptr;  // null: no status document yet
  Runtime runtime;
  std::string_view deliveryTimes;        // the core's answer; empty: none came
  // The searches' answers (recorder_searches.h); nothing of them when not
  // `searched`.
  bool searched = false;
  bool recorderAnswered = false;
  const std::vector<RecordedStream>* streams = nullptr;  // null: none
  RecorderDisk disk;
  bool camerasAnswered = false;
  std::string_view cameras;  // the camera list's JSON
};

std::string metricsText(const MetricsInput& in);

// A label value as the format writes it between its quotes.
std::string escapeLabelValue(std::string_view value);

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_METRICS_TEXT_H_
