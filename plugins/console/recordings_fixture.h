// Test helper: recordings of real H.264 or H.265 for the console's tests,
// written into a store before the core starts (the console reads it beside
// the recorder). The access units come from an Annex B file (the recorder's
// export fixtures, e.g. DVR_H264_FIXTURE: 320x240, 45 frames, a key frame
// every 15, no B frames).
//
// Thread safety: plain functions.

#ifndef DVR_SAMPLES_ADMIN_RECORDINGS_FIXTURE_H_
#define DVR_SAMPLES_ADMIN_RECORDINGS_FIXTURE_H_

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "frame.h"
#include "store.h"

namespace admin::test {

struct AccessUnit {
  std::string params;  // parameter sets (Annex B) of a key frame
  std::string data;    // the rest, Annex B
  bool key = false;
};

// The access units of an Annex B file: a new one at each parameter set,
// SEI or delimiter after a slice, and at each slice after a slice that
// starts a picture (first_mb_in_slice 0 or first_slice_segment_in_pic_flag:
// the first bit after the NAL header).
inline std::vector<AccessUnit> readAnnexB(const std::string& path,
                                          uint16_t codec = dvr::rec::kCodecH264) {
  const bool h264 = codec == dvr::rec::kCodecH264;
  const size_t header = h264 ? 1 : 2;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string d = ss.str();
  if (d.empty()) throw std::runtime_error("no video in " + path);
  std::vector<size_t> starts;  // of the NAL units, after their start codes
  for (size_t i = 0; i + 3 <= d.size(); ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<AccessUnit> units;
  bool sliceSeen = false;  // in the unit being gathered
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
    while (end > starts[k] && d[end - 1] == 0) --end;  // a 4-byte start code's zero
    const std::string nal = std::string("\0\0\0\1", 4) + d.substr(starts[k], end - starts[k]);
    const int type = h264 ? d[starts[k]] & 0x1f : (d[starts[k]] >> 1) & 0x3f;
    const bool slice = h264 ? type == 1 || type == 5 : type <= 31;
    const bool picture = slice && starts[k] + header < end && (d[starts[k] + header] & 0x80) != 0;
    if (units.empty() || (sliceSeen && (!slice || picture))) {
      units.emplace_back();
      sliceSeen = false;
    }
    sliceSeen = sliceSeen || slice;
    AccessUnit& u = units.back();
    if (h264 ? type == 7 || type == 8 : type >= 32 && type <= 34) {
      u.params += nal;
    } else {
      u.data += nal;
    }
    if (h264 ? type == 5 : type >= 16 && type <= 21) u.key = true;
  }
  return units;
}

// The store at `root`, opened for writing with segments of `segmentUs`.
inline std::unique_ptr<dvr::rec::Store> openStore(const std::string& root, int64_t segmentUs) {
  dvr::rec::StoreOptions o;
  o.root = root;
  o.segmentUs = segmentUs;
  std::string error;
  auto store = dvr::rec::Store::Open(o, error);
  if (!store) throw std::runtime_error("store: " + error);
  return store;
}

// Appends `units` of `codec` to `stream` of the store at `root` as version 2
// frames, one every `frameUs` from `startUs`; the parameter sets go with each
// key frame, or with the first frame only (`paramsOnce`, as many cameras
// send them: once per connection).
inline void writeRecording(const std::string& root, uint32_t stream, int64_t startUs, int64_t frameUs,
                           const std::vector<AccessUnit>& units, uint32_t firstSequence = 0,
                           uint16_t codec = dvr::rec::kCodecH264, bool paramsOnce = false) {
  std::string error;
  auto store = openStore(root, 10'000'000);
  for (size_t i = 0; i < units.size(); ++i) {
    dvr::rec::MediaHeader m;
    m.codec = codec;
    m.flags = units[i].key ? dvr::rec::kKeyFrame : 0;
    if (i == 0) m.flags |= dvr::rec::kFirstOfConnection;
    m.ptsUs = static_cast<int64_t>(i) * frameUs;
    const std::string f = dvr::rec::MakeMediaFrame(
        stream, firstSequence + static_cast<uint32_t>(i), startUs + static_cast<int64_t>(i) * frameUs, m,
        units[i].key && (i == 0 || !paramsOnce) ? units[i].params : std::string(), units[i].data);
    if (!store->Append(f.data(), f.size(), error)) throw std::runtime_error("append: " + error);
  }
  if (!store->Commit(error)) throw std::runtime_error("commit: " + error);
}

// Appends `units` again and again to `stream` from `startUs` to before
// `endUs`, one frame every `frameUs` (times and sequence numbers going on,
// the parameter sets with each key frame): a long recording from a short
// clip that starts with a key frame.
inline void writeLongRecording(const std::string& root, uint32_t stream, int64_t startUs, int64_t endUs,
                               int64_t frameUs, const std::vector<AccessUnit>& units, uint32_t firstSequence = 0) {
  std::string error;
  auto store = openStore(root, 60'000'000);
  uint32_t i = 0;
  for (int64_t at = startUs; at < endUs; at += frameUs, ++i) {
    const AccessUnit& u = units[i % units.size()];
    dvr::rec::MediaHeader m;
    m.codec = dvr::rec::kCodecH264;
    m.flags = u.key ? dvr::rec::kKeyFrame : 0;
    if (i == 0) m.flags |= dvr::rec::kFirstOfConnection;
    m.ptsUs = at - startUs;
    const std::string f = dvr::rec::MakeMediaFrame(stream, firstSequence + i, at, m, u.key ? u.params : std::string(), u.data);
    if (!store->Append(f.data(), f.size(), error)) throw std::runtime_error("append: " + error);
  }
  if (!store->Commit(error)) throw std::runtime_error("commit: " + error);
}

// Appends alarm frames (the camera's text, as the recorder stores them) to
// `stream` of the store at `root`: one per (capture time, text).
inline void writeAlarms(const std::string& root, uint32_t stream,
                        const std::vector<std::pair<int64_t, std::string>>& alarms) {
  std::string error;
  auto store = openStore(root, 10'000'000);
  uint32_t sequence = 0;
  for (const auto& [at, text] : alarms) {
    const std::string f = dvr::rec::MakeFrame(dvr::rec::kAlarm, stream, sequence++, at, text.data(), text.size());
    if (!store->Append(f.data(), f.size(), error)) throw std::runtime_error("append: " + error);
  }
  if (!store->Commit(error)) throw std::runtime_error("commit: " + error);
}

}  // namespace admin::test

#endif  // DVR_SAMPLES_ADMIN_RECORDINGS_FIXTURE_H_
