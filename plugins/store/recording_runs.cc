#include "recording_runs.h"

#include <optional>

#include "frame.h"

namespace dvr::rec {

namespace {

// The codec a stored frame names: from the media header of a version 2
// frame; "jpeg" and "pcm" for the pictures and sound of version 1 frames.
std::string CodecOf(StoreReader& reader, const IndexedRecord& record) {
  std::string body;
  if (!reader.Read(record, body)) return "unknown";
  FrameHeader header;
  if (!ParseFrame(body.data(), body.size(), header)) return "unknown";
  if (header.version == kFrameVersion) return header.kind == kVideo ? "jpeg" : "pcm";
  MediaFrame media;
  if (!ParseMediaFrame(body.data(), body.size(), media)) return "unknown";
  return CodecName(media.media.codec);
}

constexpr int64_t kQueryWindowUs = 8'000'000;

}  // namespace

bool QueryInWindows(StoreReader& reader, const SearchQuery& query,
                    const std::function<bool(const IndexedRecord&)>& each, std::string& error) {
  SearchQuery q = query;
  q.limit = 0;
  bool stopped = false;
  for (int64_t at = query.fromUs; at < query.toUs && !stopped;) {
    const int64_t end = at >= query.toUs - kQueryWindowUs ? query.toUs : at + kQueryWindowUs;
    q.fromUs = at;
    q.toUs = end;
    bool any = false;
    if (!reader.Query(q, [&](const IndexedRecord& r) {
          any = true;
          if (each(r)) return true;
          stopped = true;
          return false;
        }, error)) {
      return false;
    }
    at = end;
    if (!any && !stopped && at < query.toUs) {
      // Nothing recorded there: on at the next record.
      SearchQuery next = q;
      next.fromUs = at;
      next.toUs = query.toUs;
      next.limit = 1;
      bool found = false;
      if (!reader.Query(next, [&](const IndexedRecord& r) {
            at = r.captureUs;
            found = true;
            return false;
          }, error)) {
        return false;
      }
      if (!found) break;
    }
  }
  return true;
}

bool ListRuns(StoreReader& reader, uint32_t stream, int64_t fromUs, int64_t toUs, int64_t gapUs,
              std::vector<RecordedRun>& runs, std::string& error) {
  runs.clear();
  if (fromUs >= toUs) return true;
  SearchQuery q;
  q.stream = stream;
  q.fromUs = fromUs;
  q.toUs = toUs;
  q.kinds = kVideo | kAudio;

  // The run being gathered, and its first frames of each kind: the codec is
  // read once per run, from its video when it has some.
  std::optional<RecordedRun> run;
  std::optional<IndexedRecord> firstVideo, firstAudio;
  auto finish = [&] {
    if (!run) return;
    if (firstVideo) {
      run->codec = CodecOf(reader, *firstVideo);
    } else if (firstAudio) {
      run->codec = CodecOf(reader, *firstAudio);
    }
    runs.push_back(std::move(*run));
    run.reset();
    firstVideo.reset();
    firstAudio.reset();
  };
  const bool ok = QueryInWindows(reader, q, [&](const IndexedRecord& r) {
    if (run && r.captureUs - run->toUs >= gapUs) finish();
    if (!run) {
      run.emplace();
      run->fromUs = r.captureUs;
    }
    run->toUs = r.captureUs;
    run->bytes += r.length;
    ++run->frames;
    if (r.kind == kVideo && !firstVideo) firstVideo = r;
    if (r.kind == kAudio && !firstAudio) firstAudio = r;
    return true;
  }, error);
  if (!ok) {
    runs.clear();
    return false;
  }
  finish();
  return true;
}

}  // namespace dvr::rec
