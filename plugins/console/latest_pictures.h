// The console's latest picture of a stream from the recorder's store, for
// cameras that record H.264 or H.265 (frame.h version 2): the newest stored
// key frame at or before a given time (the newest video frame the recorder
// reported), with the codec parameters in force for it (video_params.h),
// decoded once into a JPEG (key_frame_picture.h). A key frame stored as an
// old JPEG frame (version 1) is its own picture.
//
// The outcome is kept per stream, keyed by the key frame's place in the store
// (segment and offset): asked again while no newer key frame was stored, the
// answer comes from memory without decoding, and a key frame that failed to
// decode is not decoded again. The outcomes of the kStreams streams asked
// most recently are kept. Per stream the codec parameters found last are
// kept too, with how far the frames were read for them, so a key frame that
// carries no parameters costs the frames since the previous one, not the
// whole connection again.
//
// Answers are HTTP statuses with a message: 200 with the picture; 404 when
// the stream has no key frame at or before the time; 415 for a picture the
// console cannot show (too large, another pixel format); 500 when the store
// cannot be read, a key frame cannot be read or decoded, or no parameters
// are stored for it; 501 where the console is built without libavcodec.
//
// Thread safety: picture() and nearest() from one thread at a time (the console's picture
// thread); decoded() from any thread. `cancel` (may be null) ends a long
// search for parameters when set.

#ifndef DVR_SAMPLES_ADMIN_LATEST_PICTURES_H_
#define DVR_SAMPLES_ADMIN_LATEST_PICTURES_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "video_params.h"

namespace admin {

class LatestPictures {
 public:
  static constexpr size_t kStreams = 4;

  struct Answer {
    int status = 200;
    std::string message;                     // the error (status other than 200)
    std::shared_ptr<const std::string> jpeg;  // status 200
    int64_t captureUs = 0;                   // of the key frame shown
    uint32_t sequence = 0;
  };

  LatestPictures(std::string storeRoot, const std::atomic<bool>* cancel);

  // The picture of the newest key frame of `stream` captured at or before
  // `atUs`.
  Answer picture(uint32_t stream, int64_t atUs);
  // The picture of the key frame of `stream` nearest `atUs`, before or after
  // it (an alarm's thumbnail); the outcomes of the kThumbnails key frames
  // asked most recently are kept.
  Answer nearest(uint32_t stream, int64_t atUs);
  static constexpr size_t kThumbnails = 64;
  // Key frames decoded so far (each answer not from memory).
  uint64_t decoded() const { return decoded_.load(std::memory_order_relaxed); }

 private:
  struct Kept {
    uint32_t stream = 0;
    int64_t segment = -1;  // the key frame of `answer`
    int64_t offset = -1;
    Answer answer;
    dvr::rec::StoredParams params;  // newest parameters seen at or before paramsReadUs
    int64_t paramsReadUs = 0;       // frames before this were read for parameters
  };
  Kept& keptFor(uint32_t stream);
  // The picture of `key`, read and decoded.
  // `keep`: false for a failure that may pass (the answer is not kept).
  Answer make(dvr::rec::StoreReader& reader, const dvr::rec::IndexedRecord& key, Kept& kept,
              bool& keep);

  const std::string root_;
  const std::atomic<bool>* const cancel_;
  std::list<Kept> kept_;  // most recently asked first
  std::list<Kept> thumbnails_;  // by key frame, most recently asked first
  std::atomic<uint64_t> decoded_{0};
};

}  // namespace admin

#endif  // DVR_SAMPLES_ADMIN_LATEST_PICTURES_H_
