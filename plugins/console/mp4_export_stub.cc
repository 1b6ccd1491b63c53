// Stand-in for the recorder's MP4 export until it is merged: writes the
// version 2 frames of the range one after another (not an MP4).
#include <fstream>

#include "frame.h"
#include "mp4_export.h"

namespace dvr::rec {

// Runs one query over the stream and range and appends each frame body that reads and parses,
// unchanged. The file is opened with trunc, so what was at outPath is gone even when the export is
// then cancelled or finds nothing.
ExportStatus ExportMp4(StoreReader& reader, const ExportRequest& request, const std::string& outPath,
                       ExportInfo& info, std::string& error, const std::atomic<bool>* cancel) {
  SearchQuery q;
  q.stream = request.stream;
  q.fromUs = request.fromUs;
  q.toUs = request.toUs;
  q.kinds = kVideo | kAudio;
  std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
  std::string body;
  bool cancelled = false;
  const bool ok = reader.Query(q, [&](const IndexedRecord& r) {
    if (cancel != nullptr && cancel->load()) {
      cancelled = true;
      return false;
    }
    MediaFrame m;
    if (!reader.Read(r, body) || !ParseMediaFrame(body.data(), body.size(), m)) return true;
    // The count doubles as the first-frame test: startUs is set once, endUs moves with each frame,
    // so info must come in with videoFrames at 0.
    if (info.videoFrames == 0) info.startUs = r.captureUs;
    info.endUs = r.captureUs;
    ++info.videoFrames;
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    return true;
  }, error);
  if (!ok) return ExportStatus::kFailed;
  if (cancelled) return ExportStatus::kCancelled;
  if (info.videoFrames == 0) return ExportStatus::kNothingRecorded;
  // Closed before the stream is tested, so that a failure to flush the last bytes still gives
  // kFailed.
  out.close();
  info.bytes = static_cast<int64_t>(info.videoFrames);
  return out ? ExportStatus::kOk : ExportStatus::kFailed;
}

}  // namespace dvr::rec
