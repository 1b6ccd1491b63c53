// The latest picture of a stream (see latest_pictures.h for the contract).

#include "latest_pictures.h"

#include "frame.h"
#include "key_frame_picture.h"
#include "recording_request.h"
#include "recording_runs.h"
#include "store.h"

namespace admin {

namespace rec = dvr::rec;

namespace {

// How far after a time the nearest key frame is looked for.
constexpr int64_t kAfterUs = 20'000'000;

// An answer made here leaves the picture null and the capture time and sequence at 0, even where
// the key frame at fault is known; only the message names it.
LatestPictures::Answer failure(int status, std::string message) {
  LatestPictures::Answer a;
  a.status = status;
  a.message = std::move(message);
  return a;
}

std::string keyFrameText(const rec::IndexedRecord& key) {
  return "the key frame of stream " + std::to_string(key.stream) + " captured " +
         utcText(key.captureUs, false) + " (sequence " + std::to_string(key.sequence) + ")";
}

}  // namespace

LatestPictures::LatestPictures(std::string storeRoot, const std::atomic<bool>* cancel)
    : root_(std::move(storeRoot)), cancel_(cancel) {}

// The list's order is its record of use: a stream that is found moves to the front by relinking
// its node, so nothing is copied and references to entries stay valid.
LatestPictures::Kept& LatestPictures::keptFor(uint32_t stream) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->stream == stream) {
      kept_.splice(kept_.begin(), kept_, it);
      return kept_.front();
    }
  }
  // Room is made before the new entry goes in, so the list stays within kStreams. The stream
  // dropped loses its parameters too: asked again, it searches from time 0.
  if (kept_.size() >= kStreams) kept_.pop_back();
  kept_.emplace_front();
  kept_.front().stream = stream;
  return kept_.front();
}

LatestPictures::Answer LatestPictures::picture(uint32_t stream, int64_t atUs) {
  std::string error;
  std::unique_ptr<rec::StoreReader> reader = rec::StoreReader::Open(root_, error);
  if (!reader) return failure(500, "the recordings cannot be read: " + error);
  rec::IndexedRecord key;
  if (!reader->KeyFrameAtOrBefore(stream, atUs, key, error)) {
    // False with an empty error means that no key frame was found; with a text, that the index
    // could not be read.
    if (!error.empty()) return failure(500, "the recordings index cannot be read: " + error);
    return failure(404, "no key frame of stream " + std::to_string(stream) +
                            " is stored: no picture of it can be shown yet");
  }
  // Taken only once a key frame is known, so asking for a stream with nothing stored pushes no
  // other stream out.
  Kept& kept = keptFor(stream);
  if (kept.segment == key.segment && kept.offset == key.offset) return kept.answer;
  bool keep = true;
  Answer a = make(*reader, key, kept, keep);
  decoded_.fetch_add(1, std::memory_order_relaxed);
  // Otherwise the entry keeps the place and answer of the key frame before, and the next request
  // tries this one again.
  if (keep) {
    kept.segment = key.segment;
    kept.offset = key.offset;
    kept.answer = a;
  }
  return a;
}

LatestPictures::Answer LatestPictures::nearest(uint32_t stream, int64_t atUs) {
  std::string error;
  std::unique_ptr<rec::StoreReader> reader = rec::StoreReader::Open(root_, error);
  if (!reader) return failure(500, "the recordings cannot be read: " + error);
  rec::IndexedRecord before, after, key;
  const bool hasBefore = reader->KeyFrameAtOrBefore(stream, atUs, before, error);
  if (!error.empty()) return failure(500, "the recordings index cannot be read: " + error);
  // The first key frame after it, within a key frame interval of any camera.
  bool hasAfter = false;
  rec::SearchQuery q;
  q.stream = stream;
  // A key frame at exactly atUs is already found as `before`, so the search forward starts a
  // microsecond later.
  q.fromUs = atUs + 1;
  q.toUs = atUs + kAfterUs;
  q.kinds = rec::kVideo;
  const bool read = rec::QueryInWindows(*reader, q, [&](const rec::IndexedRecord& r) {
    // True goes on to the next record; false ends the search at the first key frame.
    if ((r.flags & rec::kKeyFrame) == 0) return true;
    after = r;
    hasAfter = true;
    return false;
  }, error);
  if (!read) return failure(500, "the recordings index cannot be read: " + error);
  if (!hasBefore && !hasAfter) {
    return failure(404, "no key frame of stream " + std::to_string(stream) + " is stored near " +
                            utcText(atUs, false));
  }
  // A tie goes to the earlier one. With atUs at 10 s, key frames at 7 s and 12 s give the later (3
  // s against 2 s), and 8 s and 12 s the earlier.
  key = !hasAfter || (hasBefore && atUs - before.captureUs <= after.captureUs - atUs) ? before : after;
  for (auto it = thumbnails_.begin(); it != thumbnails_.end(); ++it) {
    if (it->stream == stream && it->segment == key.segment && it->offset == key.offset) {
      thumbnails_.splice(thumbnails_.begin(), thumbnails_, it);
      return it->answer;
    }
  }
  // A separate entry also leaves the stream's own in kept_ alone, so a thumbnail of an old time
  // does not set back how far picture() has read for parameters.
  Kept fresh;  // parameters looked for back from this key frame
  fresh.stream = stream;
  bool keep = true;
  Answer a = make(*reader, key, fresh, keep);
  decoded_.fetch_add(1, std::memory_order_relaxed);
  if (keep) {
    if (thumbnails_.size() >= kThumbnails) thumbnails_.pop_back();
    fresh.segment = key.segment;
    fresh.offset = key.offset;
    fresh.answer = a;
    // A thumbnail is found again by its place and only its answer is used, so the parameters need
    // not stay in memory.
    fresh.params = {};
    thumbnails_.push_front(std::move(fresh));
  }
  return a;
}

// Failures that leave `keep` true are remembered by the callers like pictures are. `kept` is both
// input and output: its parameters and paramsReadUs narrow the search here and are moved on for
// the next key frame.
LatestPictures::Answer LatestPictures::make(rec::StoreReader& reader, const rec::IndexedRecord& key,
                                            Kept& kept, bool& keep) {
  std::string body;
  if (!reader.Read(key, body)) {
    keep = false;  // retention may have removed it since; the next key frame will do
    return failure(500, keyFrameText(key) +
                            " cannot be read: removed by retention meanwhile, or damaged on disk");
  }
  rec::FrameHeader h;
  std::string why;
  if (!rec::ParseFrame(body.data(), body.size(), h, &why)) {
    return failure(500, keyFrameText(key) + " is damaged: " + why);
  }
  Answer a;
  a.captureUs = h.captureUs;
  a.sequence = h.sequence;
  if (h.version == rec::kFrameVersion) {
    // An old frame: one JPEG picture.
    a.jpeg = std::make_shared<const std::string>(body.substr(rec::kFrameHeaderSize));
    return a;
  }
  rec::MediaFrame m;
  if (!rec::ParseMediaFrame(body.data(), body.size(), m, &why)) {
    return failure(500, keyFrameText(key) + " is damaged: " + why);
  }
  const uint16_t codec = m.media.codec;
  std::string params;
  // Parameters stored with the frame come first. Without them, sets inside the frame's own data
  // leave `params` empty and `kept` untouched; only when both are missing are earlier frames
  // searched.
  if (!m.params.empty()) {
    params.assign(m.params);
    kept.params = rec::StoredParams{true, key.captureUs, codec, params};
    kept.paramsReadUs = key.captureUs;
  } else if (rec::InBandParameterSets(codec, m.data).empty()) {
    // The newest frame before it that carried parameters: those read for
    // an earlier key frame stand unless a frame since then carries others.
    if (kept.paramsReadUs > key.captureUs) {
      // An earlier time was asked for than last time, so the parameters kept may come from after
      // this key frame. The search starts again from 0.
      kept.params = rec::StoredParams{};
      kept.paramsReadUs = 0;
    }
    rec::StoredParams found;
    std::string error;
    if (!rec::NewestVideoParamsBefore(reader, key.stream, kept.paramsReadUs, key.captureUs, found,
                                      error, cancel_)) {
      // paramsReadUs is not moved on, so the next request covers the same span again.
      keep = false;
      return failure(500, "the codec parameters for " + keyFrameText(key) +
                              " cannot be found: " + error);
    }
    // Finding none in the span leaves the earlier parameters in force.
    if (found.found) kept.params = std::move(found);
    // Moved on even when nothing was found: after key frames at 10 s and 12 s, the second search
    // reads only the 2 s between them.
    kept.paramsReadUs = key.captureUs;
    // Parameters of another codec do not count, as when a stream changed from H.264 to H.265 and
    // none were stored since.
    if (!kept.params.found || kept.params.codec != codec) {
      return failure(500, "no " + std::string(rec::CodecName(codec)) +
                              " codec parameters are stored for " + keyFrameText(key) +
                              " (the start of the camera's connection is no longer stored)");
    }
    params = kept.params.params;
  }
  KeyFramePicture picture;
  std::string error;
  switch (DecodeKeyFrame(codec, params, m.data, picture, error)) {
    case PictureStatus::kOk:
      a.jpeg = std::make_shared<const std::string>(std::move(picture.jpeg));
      return a;
    case PictureStatus::kUndecodable:
      return failure(500, keyFrameText(key) + " cannot be shown: " + error);
    case PictureStatus::kUnsupported:
      return failure(415, keyFrameText(key) + " cannot be shown: " + error);
    case PictureStatus::kNotBuilt:
      // Goes on to the 501 after the switch, which also gives the function a return value on every
      // path.
      break;
  }
  return failure(501, error);
}

}  // namespace admin
