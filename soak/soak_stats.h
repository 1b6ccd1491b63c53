// The soak program's verdict: the list of checks, the resident-memory trend,
// and the figures read back from the soak plugins' summary files.
//
// Thread safety: distinct objects safe, shared objects unsafe.

#ifndef DVR_SOAK_SOAK_STATS_H_
#define DVR_SOAK_SOAK_STATS_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace soak {

// Named pass/fail results, printed in order.
class Checks {
 public:
  bool expect(bool passed, const std::string& what) {
    results_.emplace_back(passed, what);
    return passed;
  }
  bool ok() const;
  void print() const;

 private:
  std::vector<std::pair<bool, std::string>> results_;
};

struct RssSample {
  double seconds;  // since the load started
  double kib;
};

// Least-squares slope of the samples taken at or after `fromSeconds`, in KiB
// per minute; 0 with fewer than two such samples.
double rssSlopeKiBPerMinute(const std::vector<RssSample>& samples, double fromSeconds);

// The floor of the samples: for each sample taken at least `window` seconds
// after `fromSeconds`, the lowest one of the `window` seconds up to it (from
// `fromSeconds` on). Resident memory swings with the payloads in flight when
// the dispatcher falls behind for a moment; memory kept after such a swing
// (or leaked) lifts the floor, a swing alone does not. A window of 0 returns
// the samples from `fromSeconds` on.
std::vector<RssSample> rssFloor(const std::vector<RssSample>& samples, double fromSeconds,
                                double window);

struct Figures {
  double seconds = 0;
  uint64_t posted = 0, throttled = 0, delivered = 0, postedBytes = 0;
  uint64_t searches = 0, completed = 0, cancelled = 0, overdue = 0, results = 0;
  uint64_t packetsSent = 0, packetsAnswered = 0;
  double rssStart = 0, rssEnd = 0, rssMax = 0, slope = 0, warmup = 0, floorWindow = 0;
  double floorStart = 0, floorEnd = 0;  // first and last floor samples
  size_t slopeSamples = 0;
};

// Reads the summaries in `dir`, checks them (into `checks`) and returns the
// figures, the resident-memory slope included: the slope of the floor (over
// `floorWindow` seconds) after the warm-up, failing above `maxSlope`; a
// negative `maxSlope` reports the slope without checking it. `searches`
// false: the run had no search load, whose checks are left out.
Figures evaluate(const std::filesystem::path& dir, double seconds, uint64_t packetsSent,
                 uint64_t packetsAnswered, const std::vector<RssSample>& samples, double warmup,
                 double floorWindow, double maxSlope, bool searches, Checks& checks);

void printFigures(const Figures& f);

}  // namespace soak

#endif  // DVR_SOAK_SOAK_STATS_H_
