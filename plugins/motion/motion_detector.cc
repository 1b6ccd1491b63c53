/*
 * Finds motion episodes from compressed frame sizes and key-frame luma grids. OnFrame only looks
 * for the moment when sizes grew; OnKeyFrame compares the grid with the reference, scores the
 * zones, and opens or extends an episode using that moment. Both run the cooldown check before
 * using the frame, so an expired episode is closed before a new one can open. Events, notes and
 * scores pile up until the caller takes them.
 */
#include "motion_detector.h"

#include <algorithm>
#include <cmath>

namespace dvr::motion {

namespace {

constexpr double kSizeRatio = 1.08;
constexpr double kSizeMargin = 64;
constexpr float kCellDelta = 8.0f;
constexpr float kDarkLuma = 20.0f;
constexpr float kLightJump = 40.0f;
constexpr float kBusyRate = 0.5f;
constexpr float kBusyWeight = 0.2f;

// Takes a copy because nth_element reorders it. An even count gives the upper of the two middle
// values.
float Median(std::vector<float> v) {
  if (v.empty()) return 0;
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + mid, v.end());
  return v[mid];
}

}  // namespace

MotionDetector::MotionDetector(const MotionConfig& config) : config_(config) {
  constexpr int kCells = kGridWidth * kGridHeight;
  excluded_.assign(kCells, 0);
  busy_.assign(kCells, 0.0f);
  // A cell is excluded when any of its corners or its centre is in an
  // excluded zone; it belongs to an included zone when its centre is in it.
  const auto at = [](int i, double f, int n) { return (i + f) / n; };
  // Excluded zones go first, since the included zones below leave out the cells marked here.
  for (const Zone& z : config_.zones) {
    if (!z.excluded) continue;
    for (int y = 0; y < kGridHeight; ++y) {
      for (int x = 0; x < kGridWidth; ++x) {
        static const double kProbe[5][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0.5, 0.5}};
        for (const auto& p : kProbe) {
          if (z.Contains(at(x, p[0], kGridWidth), at(y, p[1], kGridHeight))) {
            excluded_[y * kGridWidth + x] = 1;
          }
        }
      }
    }
  }
  for (const Zone& z : config_.zones) {
    if (z.excluded) continue;
    ZoneCells zc{z.name, std::vector<uint8_t>(kCells, 0), 0};
    for (int y = 0; y < kGridHeight; ++y) {
      for (int x = 0; x < kGridWidth; ++x) {
        const int i = y * kGridWidth + x;
        if (!excluded_[i] && z.Contains(at(x, 0.5, kGridWidth), at(y, 0.5, kGridHeight))) {
          zc.in[i] = 1;
          ++zc.count;
        }
      }
    }
    // A zone without cells is dropped, which keeps the score's division by `count` from being by
    // zero.
    if (zc.count > 0) zones_.push_back(std::move(zc));
  }
  // Asks the configuration, not zones_: when included zones exist but cover no cell, the whole
  // picture does not take their place.
  const bool anyIncluded = std::any_of(config_.zones.begin(), config_.zones.end(),
                                       [](const Zone& z) { return !z.excluded; });
  if (!anyIncluded) {
    ZoneCells all{"all", std::vector<uint8_t>(kCells, 0), 0};
    for (int i = 0; i < kCells; ++i) {
      all.in[i] = excluded_[i] ? 0 : 1;
      all.count += all.in[i];
    }
    if (all.count > 0) zones_.push_back(std::move(all));
  }
}

void MotionDetector::OnConnection(int64_t us) {
  (void)us;
  if (haveRef_ || active_) Restart("new connection");
  EndEpisode();
  previousGop_.clear();
  gop_.clear();
}

// Lost frames would shift the positions in the group, so the collected sizes can no longer be
// compared and are dropped.
void MotionDetector::OnGap() {
  haveRef_ = false;
  onsetUs_ = -1;
  previousGop_.clear();
  gop_.clear();
  gopUs_.clear();
}

void MotionDetector::Restart(const std::string& note) {
  notes_.push_back(note + ": detection resumes at the next key frame");
  haveRef_ = false;
  onsetUs_ = -1;
}

void MotionDetector::OnFrame(int64_t us, size_t bytes) {
  CheckCooldown(us);
  if (!haveRef_) return;
  // The frame against the one at the same place in the group of pictures
  // before (the frames after a key frame are larger, by the same pattern in
  // every group), three frames at a time against sensor noise.
  const size_t at = gop_.size();
  gop_.push_back(static_cast<uint32_t>(std::min<size_t>(bytes, UINT32_MAX)));
  gopUs_.push_back(us);
  // The size is stored before this return because the next group needs it as its peer. Only the
  // first growth since a key frame is kept.
  if (onsetUs_ >= 0 || at < 2 || at >= previousGop_.size()) return;
  double now = 0, before = 0;
  for (size_t i = at - 2; i <= at; ++i) {
    now += gop_[i];
    before += previousGop_[i];
  }
  // Both limits must be passed. Against 3000 bytes before, three frames need more than 3240;
  // against 1500 the ratio asks for 1620, but the margin of 192 raises that to 1692.
  if (now > before * kSizeRatio && now - before > 3 * kSizeMargin) {
    // The first frame of the three that grew.
    size_t first = at;
    for (size_t i = at - 2; i < at; ++i) {
      if (gop_[i] > previousGop_[i] * kSizeRatio) {
        first = i;
        break;
      }
    }
    onsetUs_ = gopUs_[first];
  }
}

void MotionDetector::NewGop(int64_t us) {
  (void)us;
  previousGop_.swap(gop_);
  gop_.clear();
  gopUs_.clear();
}

// CheckCooldown runs only when a frame arrives, so a silent camera's episode has to be ended from
// here.
void MotionDetector::OnIdle(int64_t nowUs) {
  if (active_ && nowUs - lastFrameUs_ >= config_.cooldownUs) EndEpisode();
}

void MotionDetector::CheckCooldown(int64_t us) {
  lastFrameUs_ = us;
  // A camera whose clock went back (set, or a new time source) ends the
  // episode too, rather than keeping it open until its clock catches up.
  if (active_ &&
      (us - lastMotionUs_ >= config_.cooldownUs || us < lastMotionUs_ - config_.cooldownUs)) {
    EndEpisode();
  }
}

void MotionDetector::OnKeyFrame(int64_t us, const LumaGrid* grid) {
  CheckCooldown(us);
  constexpr size_t kCells = kGridWidth * kGridHeight;
  // The note is written only while a reference exists, so a run of undecodable key frames is
  // logged once. An open episode stays open until its cooldown.
  if (grid == nullptr || grid->cells.size() != kCells) {
    if (haveRef_) Restart("a key frame did not decode");
    return;
  }
  float mean = 0;
  for (float v : grid->cells) mean += v;
  mean /= kCells;
  if (mean < kDarkLuma) {
    if (!dark_) notes_.push_back("the picture is dark: no detection until it is not");
    dark_ = true;
    haveRef_ = false;
    return;
  }
  if (dark_) notes_.push_back("the picture is no longer dark");
  dark_ = false;
  const bool resized = haveRef_ && (grid->width != ref_.width || grid->height != ref_.height);
  if (resized) {
    notes_.push_back("picture size changed from " + std::to_string(ref_.width) + "x" +
                     std::to_string(ref_.height) + " to " + std::to_string(grid->width) + "x" +
                     std::to_string(grid->height) + ": comparison starts again");
  }
  if (!haveRef_ || resized) {
    ref_ = *grid;
    refUs_ = us;
    haveRef_ = true;
    onsetUs_ = -1;
    previousGop_.clear();
    NewGop(us);
    // The change rates belong to the old comparison and would wrongly mute cells in the new one.
    std::fill(busy_.begin(), busy_.end(), 0.0f);
    return;
  }
  std::vector<float> diff(kCells);
  std::vector<float> counted;
  counted.reserve(kCells);
  for (size_t i = 0; i < kCells; ++i) {
    diff[i] = grid->cells[i] - ref_.cells[i];
    if (!excluded_[i]) counted.push_back(diff[i]);
  }
  // If the whole picture brightens by 6 and an object's cells by 30, the median is 6 and the
  // object still differs by 24. Excluded cells are left out so that they cannot shift it.
  const float offset = Median(std::move(counted));
  // The old key time and the onset are saved before they are overwritten. The new grid becomes the
  // reference even if the light check below returns, so the next key frame is compared under the
  // new light.
  const int64_t previousKeyUs = refUs_;
  ref_ = *grid;
  refUs_ = us;
  const int64_t onset = onsetUs_;
  onsetUs_ = -1;
  NewGop(us);
  if (std::fabs(offset) > kLightJump) {
    notes_.push_back("the light changed at once: comparison starts again");
    return;
  }
  double best = 0;
  const std::string* bestZone = zones_.empty() ? nullptr : &zones_.front().name;
  std::vector<uint8_t> changed(kCells, 0);
  for (size_t i = 0; i < kCells; ++i) {
    const bool moved = std::fabs(diff[i] - offset) > kCellDelta;
    // Uses the rate from before this key frame. A cell changing each time has rates 0, 0.2, 0.36,
    // 0.488 and then 0.59, so it counts four times and is left out from the fifth.
    changed[i] = moved && busy_[i] <= kBusyRate;
    busy_[i] = busy_[i] * (1 - kBusyWeight) + (moved ? kBusyWeight : 0.0f);
  }
  for (const ZoneCells& z : zones_) {
    int n = 0;
    for (size_t i = 0; i < kCells; ++i) n += z.in[i] & changed[i];
    // With all 576 cells in the zone, 6 changed cells score 0.102 and 5 score 0.093, so at
    // sensitivity 50 (threshold 0.1) it takes 6.
    const double score = std::min(1.0, std::sqrt(static_cast<double>(n) / z.count));
    if (score > best) {
      best = score;
      bestZone = &z.name;
    }
  }
  // Scores under the threshold are kept too, so the history also shows what did not trigger.
  scores_.emplace_back(us, best);
  if (best < config_.Threshold()) return;
  if (!active_) {
    active_ = true;
    posted_ = false;
    // Without a moment from the sizes, the middle between the two key
    // frames is the best guess: half a group of pictures off at most.
    startUs_ = onset > previousKeyUs ? onset : previousKeyUs + (us - previousKeyUs) / 2;
    maxScore_ = 0;
  }
  lastMotionUs_ = us;
  if (best > maxScore_) {
    maxScore_ = best;
    maxZone_ = bestZone != nullptr ? *bestZone : "all";
  }
  // Start at 4.0 s and min_s=1: motion at 4.5 s is too early to report, motion at 5.5 s posts the
  // event, still stamped with the start.
  if (!posted_ && lastMotionUs_ - startUs_ >= config_.minUs) {
    posted_ = true;
    events_.push_back({true, startUs_, 0, startUs_, maxScore_, maxZone_});
  }
}

// An end is posted only if its start was, so events come in pairs. The end is the last motion,
// without the cooldown, and a call with no open episode does nothing.
void MotionDetector::EndEpisode() {
  if (active_ && posted_) {
    events_.push_back({false, startUs_, lastMotionUs_, lastMotionUs_, maxScore_, maxZone_});
  }
  active_ = false;
  posted_ = false;
}

void MotionDetector::Finish() { EndEpisode(); }

}  // namespace dvr::motion
