// motion_quality DIR...: the detector on every labelled clip (make_clips.sh)
// in the folders, with the clip's zones and the default settings; prints a
// table per clip and the totals: recall and precision of episodes against
// the labelled crossings (an episode matches a crossing it overlaps, each
// once), the start error of the matched ones, and the episodes of the clips
// without a crossing (noise, dusk, the masked corner, the clock).

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "clip_replay.h"

using namespace dvr::motion;

int main(int argc, char** argv) {
  std::vector<std::string> clips;
  for (int i = 1; i < argc; ++i) {
    if (DIR* d = opendir(argv[i])) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 3 && name.substr(name.size() - 3) == ".ts") {
          clips.push_back(std::string(argv[i]) + "/" + name.substr(0, name.size() - 3));
        }
      }
      closedir(d);
    }
  }
  std::sort(clips.begin(), clips.end());
  if (clips.empty()) {
    fprintf(stderr, "motion_quality: no clips (make_clips.sh DIR --full)\n");
    return 2;
  }
  int labelled = 0, matched = 0, episodes = 0, quietEpisodes = 0;
  double errorSum = 0, errorMax = 0;
  printf("%-24s %8s %8s %8s %10s %10s\n", "clip", "labels", "episodes", "matched", "start err",
         "max score");
  for (const std::string& clip : clips) {
    ClipLabels labels;
    std::string why;
    MotionConfig config;
    config.stream = 1;
    if (!ReadLabels(clip + ".labels", labels, why) ||
        !ParseZones(labels.zones, config.zones, why)) {
      fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
    const Replay r = ReplayClip(clip + ".ts", config);
    if (!r.error.empty()) {
      fprintf(stderr, "%s\n", r.error.c_str());
      return 1;
    }
    std::vector<std::pair<double, double>> found;  // episodes, seconds
    for (const MotionEvent& e : r.events) {
      if (!e.on)
        found.emplace_back((e.startUs - kReplayBaseUs) / 1e6, (e.endUs - kReplayBaseUs) / 1e6);
    }
    std::vector<bool> used(found.size(), false);
    int m = 0;
    double clipError = 0;
    for (const auto& [a, b] : labels.events) {
      for (size_t i = 0; i < found.size(); ++i) {
        if (used[i] || found[i].second < a - 1 || found[i].first > b + 1) continue;
        used[i] = true;
        ++m;
        const double err = std::fabs(found[i].first - a);
        clipError = std::max(clipError, err);
        errorSum += err;
        errorMax = std::max(errorMax, err);
        break;
      }
    }
    labelled += static_cast<int>(labels.events.size());
    matched += m;
    episodes += static_cast<int>(found.size());
    if (labels.events.empty()) quietEpisodes += static_cast<int>(found.size());
    const std::string name = clip.substr(clip.rfind('/') + 1);
    printf("%-24s %8zu %8zu %8d %9.2fs %10.3f\n", name.c_str(), labels.events.size(), found.size(),
           m, clipError, r.maxScore);
  }
  printf(
      "\nrecall %.3f (%d of %d crossings), precision %.3f (%d of %d episodes), "
      "start error mean %.2f s, max %.2f s; episodes in clips without a crossing: %d\n",
      labelled ? static_cast<double>(matched) / labelled : 1.0, matched, labelled,
      episodes ? static_cast<double>(matched) / episodes : 1.0, matched, episodes,
      matched ? errorSum / matched : 0.0, errorMax, quietEpisodes);
  return 0;
}
