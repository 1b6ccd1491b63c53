/*
 * Turns a finished soak run into a verdict: it reads the plugins' summary counters, compares them
 * with one another and with the packet totals passed in, and fits a trend to the resident-memory
 * samples. In evaluate, summary loads a plugin's counters, get picks them out, and the comparisons
 * go into the caller's Checks while the same numbers fill the Figures. Producers are read before
 * consumers, because the consumer check needs the dispatched total summed over the producers.
 * Memory passes through rssFloor before the slope is fitted. The summaries must be written before
 * evaluate runs.
 */
#include "soak_stats.h"

#include <algorithm>
#include <cstdio>

#include "soak_common.h"

namespace soak {

// True when nothing has been recorded, as all_of holds for an empty range, so ask only after the
// checks have been added.
bool Checks::ok() const {
  return std::all_of(results_.begin(), results_.end(), [](const auto& r) { return r.first; });
}

void Checks::print() const {
  for (const auto& r : results_) std::printf("  [%s] %s\n", r.first ? " ok " : "FAIL", r.second.c_str());
}

double rssSlopeKiBPerMinute(const std::vector<RssSample>& samples, double fromSeconds) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const RssSample& s : samples) {
    if (s.seconds < fromSeconds) continue;
    n += 1;
    sx += s.seconds;
    sy += s.kib;
    sxx += s.seconds * s.seconds;
    sxy += s.seconds * s.kib;
  }
  // This is zero when all samples share one time, where no line can be fitted. For (0 s, 100 KiB)
  // and (60 s, 160 KiB): n 2, sx 60, sy 260, sxx 3600, sxy 9600, so d is 3600 and the slope (19200
  // - 15600) / 3600 = 1 KiB/s, returned as 60 KiB/min.
  const double d = n * sxx - sx * sx;
  if (n < 2 || d <= 0) return 0;
  return (n * sxy - sx * sy) / d * 60.0;
}

std::vector<RssSample> rssFloor(const std::vector<RssSample>& samples, double fromSeconds,
                                double window) {
  std::vector<RssSample> out;
  for (size_t i = 0; i < samples.size(); ++i) {
    const RssSample& s = samples[i];
    // Samples without a full window behind them give no output: from 60 s with a window of 30 s,
    // the first floor sample is at 90 s.
    if (s.seconds < fromSeconds + window) continue;
    double low = s.kib;
    // Walks back from the sample and stops at the first one too old, so the samples must be in
    // ascending time order. The test comes before the decrement, which ends the walk at index 0
    // without wrapping. With a window of 10 s and samples (0, 100), (5, 180), (10, 120), (15,
    // 150), the floor is 100 at 10 s and 120 at 15 s.
    for (size_t j = i; j-- > 0 && samples[j].seconds >= s.seconds - window &&
                       samples[j].seconds >= fromSeconds;) {
      low = std::min(low, samples[j].kib);
    }
    out.push_back({s.seconds, low});
  }
  return out;
}

namespace {

Settings summary(const std::filesystem::path& dir, const std::string& name, Checks& checks) {
  const std::filesystem::path p = dir / (std::string(kSummaryPrefix) + name + ".txt");
  Settings s = readSettings(p.string());
  // An empty summary is recorded as a failure but does not end the evaluation; the later checks
  // then see 0 for its counters.
  checks.expect(!s.empty(), name + " wrote its summary");
  return s;
}

uint64_t get(const Settings& s, const char* key) { return setting(s, key, 0); }

std::string n(uint64_t v) { return std::to_string(v); }

}  // namespace

Figures evaluate(const std::filesystem::path& dir, double seconds, uint64_t packetsSent,
                 uint64_t packetsAnswered, const std::vector<RssSample>& samples, double warmup,
                 double floorWindow, double maxSlope, bool searches, Checks& checks) {
  Figures f;
  f.seconds = seconds;
  f.packetsSent = packetsSent;
  f.packetsAnswered = packetsAnswered;

  // Producers: every accepted post comes back to its producer once.
  uint64_t dispatched = 0;
  for (const char* name : {"soak_producer_1", "soak_producer_2", "soak_producer_3"}) {
    const Settings s = summary(dir, name, checks);
    checks.expect(get(s, "posted") > 0 && get(s, "corrupt") == 0,
                  std::string(name) + ": posted " + n(get(s, "posted")) + ", corrupt " +
                      n(get(s, "corrupt")));
    // Fewer returned than posted passes. The consumers are held to the returned total, so an event
    // that was posted but never returned is not demanded of them.
    checks.expect(get(s, "returned") <= get(s, "posted"),
                  std::string(name) + ": delivered " + n(get(s, "returned")) + " <= posted");
    f.posted += get(s, "posted");
    f.postedBytes += get(s, "bytes");
    f.throttled += get(s, "throttled");
    dispatched += get(s, "returned");
  }
  // Consumers: each gets every dispatched event, intact and in order, and
  // gives back all it kept.
  for (const char* name : {"soak_consumer_1", "soak_consumer_2"}) {
    const Settings s = summary(dir, name, checks);
    checks.expect(get(s, "received") == dispatched,
                  std::string(name) + ": received " + n(get(s, "received")) + " of " +
                      n(dispatched) + " dispatched events");
    checks.expect(get(s, "corrupt") == 0 && get(s, "out_of_order") == 0,
                  std::string(name) + ": corrupt " + n(get(s, "corrupt")) + ", out of order " +
                      n(get(s, "out_of_order")));
    // Requiring kept above 0 shows that events were really held; otherwise a run that kept none
    // would pass with 0 equal to 0.
    checks.expect(get(s, "kept") > 0 && get(s, "still_kept") == 0 &&
                      get(s, "given_back") == get(s, "kept"),
                  std::string(name) + ": kept " + n(get(s, "kept")) + ", gave back " +
                      n(get(s, "given_back")));
    // Summed over the consumers, so 1000 dispatched events received by both count as 2000
    // delivered.
    f.delivered += get(s, "received");
  }
  // Searches.
  if (searches) {
    uint64_t provided = 0;
    for (const char* name : {"soak_provider_1", "soak_provider_2"}) {
      provided += get(summary(dir, name, checks), "results");
    }
    const Settings s = summary(dir, "soak_requester", checks);
    f.searches = get(s, "searches");
    f.completed = get(s, "completed");
    f.cancelled = get(s, "cancelled");
    f.overdue = get(s, "overdue");
    f.results = get(s, "results");
    // The requester counts a search as completed only when exactly count x providers results
    // arrived, so no further count is compared here. Both numbers must be above 0 so that each way
    // of ending was exercised.
    checks.expect(f.completed > 0 && f.cancelled > 0,
                  "searches: " + n(f.searches) + " started, " + n(f.completed) +
                      " complete (exact result count), " + n(f.cancelled) + " cancelled");
    // Posted is an upper bound, not an exact match: a cancelled search need not receive all that
    // was posted for it. The received figure includes late results, which the requester counts
    // before it looks up their search.
    checks.expect(f.results > 0 && f.results <= provided,
                  "search results: " + n(f.results) + " received of " + n(provided) + " posted");
    checks.expect(get(s, "corrupt") == 0 && get(s, "out_of_order") == 0,
                  "search results: corrupt " + n(get(s, "corrupt")) + ", out of order " +
                      n(get(s, "out_of_order")));
    checks.expect(get(s, "still_kept") == 0 && get(s, "given_back") == get(s, "kept"),
                  "search results: kept " + n(get(s, "kept")) + ", gave back " +
                      n(get(s, "given_back")));
  }
  {
    const Settings s = summary(dir, "soak_echo", checks);
    // Sent, routed and answered must all agree, so a packet lost in either direction fails the
    // check.
    checks.expect(get(s, "packets") == packetsSent && packetsAnswered == packetsSent &&
                      get(s, "bad_length") == 0 && get(s, "refused") == 0,
                  "supervisor packets: " + n(packetsSent) + " sent, " + n(get(s, "packets")) +
                      " routed to the echo plugin, " + n(packetsAnswered) + " answered");
  }

  // Resident memory.
  f.warmup = warmup;
  f.floorWindow = floorWindow;
  const std::vector<RssSample> floor = rssFloor(samples, warmup, floorWindow);
  if (!samples.empty()) {
    // Start, end and maximum come from the raw samples, warm-up included; only the floor figures
    // leave the warm-up out.
    f.rssStart = samples.front().kib;
    f.rssEnd = samples.back().kib;
    for (const RssSample& s : samples) f.rssMax = std::max(f.rssMax, s.kib);
  }
  if (!floor.empty()) {
    f.floorStart = floor.front().kib;
    f.floorEnd = floor.back().kib;
  }
  f.slopeSamples = floor.size();
  // The floor already starts at warm-up plus window, so 0 here keeps all of its samples.
  f.slope = rssSlopeKiBPerMinute(floor, 0);
  // Needed beside the slope check: with fewer than two floor samples the slope is 0, which would
  // pass any bound of 0 or more.
  checks.expect(f.slopeSamples >= 2, "resident memory sampled after the warm-up (" +
                                         n(f.slopeSamples) + " floor samples)");
  char text[160];
  std::snprintf(text, sizeof text,
                "resident memory flat after %.0f s: floor over %.0f s %+.1f KiB/min (bound %.0f)",
                warmup, floorWindow, f.slope, maxSlope);
  if (maxSlope >= 0) {
    // Only growth is bounded; a falling floor has a negative slope and passes.
    checks.expect(f.slope <= maxSlope, text);
  } else {
    std::printf("  [ -- ] resident memory slope %+.1f KiB/min, not checked\n", f.slope);
  }
  return f;
}

void printFigures(const Figures& f) {
  // Stands in for a run of no length, so the rates below never divide by zero. As a double it also
  // makes the divisions of the integer counters floating-point.
  const double s = f.seconds > 0 ? f.seconds : 1;
  std::printf("dvrsoak: %.1f s of load\n", f.seconds);
  std::printf("  events:   %.0f/s posted (%.1f MiB/s), %.0f/s delivered to consumers, %llu throttled\n",
              f.posted / s, f.postedBytes / s / 1048576.0, f.delivered / s,
              static_cast<unsigned long long>(f.throttled));
  std::printf("  searches: %.1f/s started (%llu complete, %llu cancelled, %llu overdue), %.0f results/s\n",
              f.searches / s, static_cast<unsigned long long>(f.completed),
              static_cast<unsigned long long>(f.cancelled), static_cast<unsigned long long>(f.overdue),
              f.results / s);
  std::printf("  packets:  %.0f/s to the core, %.0f/s back\n", f.packetsSent / s,
              f.packetsAnswered / s);
  std::printf("  RSS:      start %.0f KiB, end %.0f KiB, max %.0f KiB; floor over %.0f s after "
              "%.0f s: %.0f KiB, at the end %.0f KiB, slope %+.1f KiB/min (%zu samples)\n",
              f.rssStart, f.rssEnd, f.rssMax, f.floorWindow, f.warmup, f.floorStart, f.floorEnd,
              f.slope, f.slopeSamples);
}

}  // namespace soak
